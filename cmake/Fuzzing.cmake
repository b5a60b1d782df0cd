# libFuzzer targets (fuzz/): only with clang and PE_BUILD_FUZZ=ON, and then
# every library is built with the fuzzer's coverage instrumentation, as the
# sanitizer build adds its own; the fuzz programs link -fsanitize=fuzzer.
# scripts/fuzz.sh configures such a build in build-fuzz/.
option(PE_BUILD_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)
set(PE_FUZZ_ENABLED OFF)
if(PE_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "PE_BUILD_FUZZ needs clang (libFuzzer): the fuzz targets are left out")
  elseif(NOT PE_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "PE_BUILD_FUZZ needs PE_SANITIZE=address: a fuzz run checks memory as it goes")
  else()
    add_compile_options(-fsanitize=fuzzer-no-link)
    set(PE_FUZZ_ENABLED ON)
  endif()
endif()
