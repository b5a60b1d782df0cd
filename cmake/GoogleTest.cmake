# GoogleTest and GoogleMock come from the machine's packages: the installed
# libraries for a native build, Debian's sources (libgtest-dev ships them in
# /usr/src/googletest) for a cross build such as -m32.
option(PE_GTEST_FROM_SOURCE "Compile GoogleTest from /usr/src/googletest" OFF)
if(PE_GTEST_FROM_SOURCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Newer googletest sources define the GTest:: aliases themselves.
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# pe_add_test(NAME SOURCES files... LIBS targets... [PROPERTIES name value...])
# One test program; every test in it becomes a CTest test with a time-out
# and the given CTest properties (RUN_SERIAL TRUE for one that loads the
# machine).
function(pe_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} pe_test_support GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 ${ARG_PROPERTIES})
endfunction()
