# cmake -DSOURCE=<dir> -DOUT=<header> -DVERSION=<x.y> -P version.cmake
# The version of the build for the About window: the project's version and
# the source revision, "-modified" when tracked files had changes.
set(build "")
execute_process(COMMAND git -C ${SOURCE} rev-parse HEAD OUTPUT_VARIABLE rev
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(NOT failed AND rev)
  string(SUBSTRING "${rev}" 0 7 build)
  execute_process(COMMAND git -C ${SOURCE} status --porcelain --untracked-files=no OUTPUT_VARIABLE dirty
                  ERROR_QUIET)
  if(dirty)
    string(APPEND build "-modified")
  endif()
endif()
file(WRITE ${OUT}.tmp "#define FWK_VERSION \"${VERSION}\"\n#define FWK_BUILD \"${build}\"\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
