# The web UI's tests: unit tests of the page's rules (Vitest) and browser tests of the built page in Debian's
# headless Chromium. Both run on the packages fwk_webui installs from the lock file. They do not depend on the
# C++ build type, so the sanitizer build leaves them out.
if(NOT CMAKE_BUILD_TYPE STREQUAL "Asan")
  find_program(NODE node REQUIRED)
  set(webui_test_env FWK_WEBUI_DIR=${FWK_WEBUI_DIR} FWK_SCREENSHOTS=${CMAKE_BINARY_DIR}/webui-screenshots)
  add_test(NAME webui_rules COMMAND ${NPM} test WORKING_DIRECTORY ${FWK_FRONTEND})
  add_test(NAME webui_preview
           COMMAND ${CMAKE_COMMAND} -E env ${webui_test_env} ${NODE} --test ${FWK_FRONTEND}/tests/browser/preview.test.mjs
           WORKING_DIRECTORY ${FWK_FRONTEND})
  set_tests_properties(webui_preview PROPERTIES TIMEOUT 300)
  # A host and a member over a relay, driven through their pages in the browser mode.
  add_test(NAME webui_daemons
           COMMAND ${CMAKE_COMMAND} -E env ${webui_test_env} FWK_BIN_DIR=$<TARGET_FILE_DIR:fwkd>
                   ${NODE} --test ${FWK_FRONTEND}/tests/browser/daemons.test.mjs
           WORKING_DIRECTORY ${FWK_FRONTEND})
  set_tests_properties(webui_daemons PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
endif()
