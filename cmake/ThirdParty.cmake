# Libraries that programs and tests use, from Debian's packages. The module
# itself uses none of them.
#
# CLI11 and nlohmann-json are header-only. fmt is used header-only in every
# build, so the 32-bit build needs no 32-bit fmt library.
find_package(CLI11 CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_path(PE_FMT_INCLUDE_DIR fmt/format.h REQUIRED)
add_library(pe_fmt INTERFACE)
target_include_directories(pe_fmt SYSTEM INTERFACE ${PE_FMT_INCLUDE_DIR})
target_compile_definitions(pe_fmt INTERFACE FMT_HEADER_ONLY=1)
