# Fuzz targets: fuzz/<name>.cpp each becomes fuzz_<name>, built with clang's
# libFuzzer and the address sanitizer (scripts/fuzz configures this build).
file(GLOB fuzzers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*.cpp)
get_property(modules GLOBAL PROPERTY FWK_MODULES)
foreach(src ${fuzzers})
  get_filename_component(name ${src} NAME_WE)
  add_executable(fuzz_${name} ${src})
  target_link_libraries(fuzz_${name} PRIVATE ${modules})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endforeach()
