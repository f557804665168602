# fwk_module(name [TARGET t] LIBS ...): the static library fwk_<name> (or t)
# from src/<name>/*.cpp.
function(fwk_module name)
  cmake_parse_arguments(M "" "TARGET" "LIBS" ${ARGN})
  if(NOT M_TARGET)
    set(M_TARGET fwk_${name})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp
       ${PROJECT_SOURCE_DIR}/src/${name}/*.c)
  if(NOT sources)
    message(STATUS "module ${name}: no sources yet")
    return()
  endif()
  add_library(${M_TARGET} STATIC ${sources})
  target_include_directories(${M_TARGET} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${M_TARGET} PUBLIC ${M_LIBS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY FWK_MODULES ${M_TARGET})
endfunction()

# fwk_test_support(): the helpers every test program may use, from
# tests/support, included as "support/<name>.h".
function(fwk_test_support)
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  add_library(fwk_test_support STATIC ${sources})
  target_include_directories(fwk_test_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(fwk_test_support PUBLIC fwk_base GTest::gtest)
  # Every test program's own code is built unoptimised: optimising it was
  # most of the build's time, and the code under test keeps the build's
  # flags. Fortified headers warn without optimisation, so they are off here.
  target_compile_options(fwk_test_support PUBLIC -O0 -U_FORTIFY_SOURCE)
endfunction()

# fwk_tests(name [TARGET t] [LIBS ...]): one GoogleTest binary from
# tests/<name>/*.cpp, linked with fwk_<name> (or t).
# Tests find the build's programs and the shared test data through the
# environment that ctest gives them.
function(fwk_tests name)
  cmake_parse_arguments(T "" "TARGET" "LIBS" ${ARGN})
  if(NOT T_TARGET)
    set(T_TARGET fwk_${name})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT sources OR NOT TARGET ${T_TARGET})
    return()
  endif()
  add_executable(${name}_test ${sources})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${T_TARGET} ${T_LIBS} fwk_test_support GTest::gtest GTest::gtest_main
                        GTest::gmock)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "FWK_BUILD_DIR=${PROJECT_BINARY_DIR};FWK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# fwk_bench(name libs...): bench/<name>.cpp becomes bench_<name>; scripts/bench
# runs bench/<name>.sh, which drives it.
# No test needs them, so they are built only when asked (scripts/bench does).
function(fwk_bench name)
  add_executable(bench_${name} ${PROJECT_SOURCE_DIR}/bench/${name}.cpp)
  target_link_libraries(bench_${name} PRIVATE ${ARGN})
  set_target_properties(bench_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endfunction()
