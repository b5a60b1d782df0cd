# Fails unless the module's file carries exactly the version string that
# add_filter_module was asked for. Run as:
#   cmake -DMODULE=<file> -DWANT=<text> -P check_module_version.cmake
file(STRINGS ${MODULE} found REGEX "FileVersion")
if(NOT found STREQUAL WANT)
  message(FATAL_ERROR "version strings in ${MODULE}: \"${found}\"\nwanted: \"${WANT}\"")
endif()
message(STATUS "version: ${found}")
