# GoogleTest and GoogleMock come from the machine's packages: the installed
# libraries for a native build, Debian's sources (libgtest-dev ships them in
# /usr/src/googletest) for a cross build such as -m32.
option(PE_GTEST_FROM_SOURCE "Compile GoogleTest from /usr/src/googletest" OFF)
if(PE_GTEST_FROM_SOURCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
  add_library(GTest::gmock ALIAS gmock)
  add_library(GTest::gmock_main ALIAS gmock_main)
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# pe_add_test(NAME SOURCES files... LIBS targets...)
# One test program; every test in it becomes a CTest test with a time-out.
function(pe_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} pe_test_support GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
