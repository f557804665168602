# BLAKE3 from the official C sources that Debian ships with its Rust crate,
# with the x86-64 assembly kernels; dispatch picks the best at run time.
file(GLOB FWK_BLAKE3_DIR LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(GET FWK_BLAKE3_DIR -1 FWK_BLAKE3_DIR)
if(NOT EXISTS ${FWK_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
add_library(blake3 STATIC
  ${FWK_BLAKE3_DIR}/blake3.c ${FWK_BLAKE3_DIR}/blake3_dispatch.c ${FWK_BLAKE3_DIR}/blake3_portable.c
  ${FWK_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S ${FWK_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${FWK_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S ${FWK_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${FWK_BLAKE3_DIR})
target_compile_options(blake3 PRIVATE -w)
