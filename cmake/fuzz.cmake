# fwk_fuzz(name libs...): fuzz/<name>.cpp becomes fuzz_<name>, built with
# clang's libFuzzer and the address sanitizer (scripts/fuzz configures this).
function(fwk_fuzz name)
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp)
    return()
  endif()
  add_executable(fuzz_${name} ${PROJECT_SOURCE_DIR}/fuzz/${name}.cpp)
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()
