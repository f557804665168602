# cmake -DFRONTEND=<frontend dir> -DOUT=<dir> -DNPM=<npm> -P webui_build.cmake
# Installs the web UI's packages from its lock file when they are missing or
# older than it, then builds the page into OUT.
set(lock ${FRONTEND}/package-lock.json)
set(installed ${FRONTEND}/node_modules/.package-lock.json)
if(NOT EXISTS ${installed} OR ${lock} IS_NEWER_THAN ${installed})
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${FRONTEND}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "web UI: npm ci failed")
  endif()
endif()
execute_process(COMMAND ${NPM} run build -- --outDir ${OUT} --emptyOutDir --logLevel warn
                WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "web UI: the build failed")
endif()
