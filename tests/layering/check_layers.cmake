# Fails when a file of a layer includes a header of a layer above it. The
# build already refuses such an include (a layer's include path holds only
# its own headers and those below); this names every offender at once.
# Usage: cmake -DROOT=<source dir> -P check_layers.cmake
#
# The order, bottom up. A layer may include its own headers and those of the
# layers below it.
cmake_policy(VERSION 3.25)
set(layers platform runtime com module filter_core pins transform picture_events)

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
      if(target_layer IN_LIST below)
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
