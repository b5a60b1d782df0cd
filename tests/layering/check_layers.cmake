# Fails when a file of a layer includes a header of a layer above it.
# Usage: cmake -DROOT=<source dir> -P check_layers.cmake
#
# The order, bottom up. A layer may include its own headers and those of the
# layers below it.
cmake_policy(VERSION 3.25)
set(layers platform runtime com module filter_core pins transform picture_events)
# The one sanctioned exception: the filter base drives its pins through the
# pin base's declaration, and the pin base in turn builds on the filter core.
set(allowed_upward "filter_core:pins/pin_base.h")

set(violations "")
list(LENGTH layers layer_count)
math(EXPR last "${layer_count} - 1")
foreach(index RANGE ${last})
  list(GET layers ${index} layer)
  list(SUBLIST layers 0 ${index} below)
  list(APPEND below ${layer})
  file(GLOB_RECURSE files ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
      string(REGEX REPLACE "/.*$" "" target_layer "${header}")
      if(NOT target_layer IN_LIST layers)
        continue()  # not a layer (tests/, tools/)
      endif()
      if(target_layer IN_LIST below OR "${layer}:${header}" IN_LIST allowed_upward)
        continue()
      endif()
      file(RELATIVE_PATH shown ${ROOT} ${file})
      string(APPEND violations "  ${shown} includes ${header} (${layer} is below ${target_layer})\n")
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes that point up the layers:\n${violations}")
endif()
message(STATUS "Every include points down the layers.")
