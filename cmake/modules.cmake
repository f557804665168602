# fwk_module(name LIBS ...): the static library fwk_<name> from src/<name>/*.cpp.
function(fwk_module name)
  cmake_parse_arguments(M "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp
       ${PROJECT_SOURCE_DIR}/src/${name}/*.c)
  if(NOT sources)
    message(STATUS "module ${name}: no sources yet")
    return()
  endif()
  add_library(fwk_${name} STATIC ${sources})
  target_include_directories(fwk_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(fwk_${name} PUBLIC ${M_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY FWK_MODULES fwk_${name})
endfunction()

# fwk_test_support(): the helpers every test program may use, from
# tests/support, included as "support/<name>.h".
function(fwk_test_support)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  add_library(fwk_test_support STATIC ${sources})
  target_include_directories(fwk_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(fwk_test_support PUBLIC fwk_base GTest::gtest)
endfunction()

# fwk_tests(name [LIBS ...]): one GoogleTest binary from tests/<name>/*.cpp.
# Tests find the build's programs and the shared test data through the
# environment that ctest gives them.
function(fwk_tests name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources OR NOT TARGET fwk_${name})
    return()
  endif()
  add_executable(${name}_test ${sources})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE fwk_${name} ${T_LIBS} fwk_test_support GTest::gtest GTest::gtest_main
                        GTest::gmock)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "FWK_BUILD_DIR=${PROJECT_BINARY_DIR};FWK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# fwk_bench(name libs...): bench/<name>.cpp becomes bench_<name>; scripts/bench
# runs bench/<name>.sh, which drives it.
function(fwk_bench name)
  add_executable(bench_${name} ${PROJECT_SOURCE_DIR}/bench/${name}.cpp)
  target_link_libraries(bench_${name} PRIVATE ${ARGN})
endfunction()
