# Included by the top-level CMakeLists before any library when
# TAVRIX_BUILD_FUZZ is on: the whole build then carries libFuzzer's coverage
# instrumentation and the address and undefined-behaviour sanitizers, which
# stop at the first fault. libFuzzer exists for clang only.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TAVRIX_BUILD_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++; scripts/fuzz does)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
