# The web UI: frontend/ built by Vite into ${CMAKE_BINARY_DIR}/webui (target
# fwk_webui), then every file of it embedded as a C++ table (fwk_assets).
find_program(NPM npm REQUIRED)
set(FWK_FRONTEND ${PROJECT_SOURCE_DIR}/frontend)
set(FWK_WEBUI_DIR ${CMAKE_BINARY_DIR}/webui)
file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS ${FWK_FRONTEND}/src/* ${FWK_FRONTEND}/public/*)
file(GLOB frontend_config CONFIGURE_DEPENDS ${FWK_FRONTEND}/*.json ${FWK_FRONTEND}/*.ts ${FWK_FRONTEND}/*.html)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/webui.stamp
  COMMAND ${CMAKE_COMMAND} -DFRONTEND=${FWK_FRONTEND} -DOUT=${FWK_WEBUI_DIR} -DNPM=${NPM}
          -P ${PROJECT_SOURCE_DIR}/cmake/webui_build.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/webui.stamp
  DEPENDS ${frontend_sources} ${frontend_config} ${PROJECT_SOURCE_DIR}/cmake/webui_build.cmake
  COMMENT "Building the web UI"
  VERBATIM)
add_custom_target(fwk_webui DEPENDS ${CMAKE_BINARY_DIR}/webui.stamp)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/webui_assets.cpp
  COMMAND ${CMAKE_COMMAND} -DDIR=${FWK_WEBUI_DIR} -DOUT=${CMAKE_BINARY_DIR}/webui_assets.cpp
          -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
  DEPENDS ${CMAKE_BINARY_DIR}/webui.stamp ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
  COMMENT "Embedding the web UI"
  VERBATIM)
add_library(fwk_assets STATIC ${CMAKE_BINARY_DIR}/webui_assets.cpp)
target_include_directories(fwk_assets PUBLIC ${PROJECT_SOURCE_DIR}/src)
