# Fails when a file of a folder includes a header of a folder above it. The
# build already refuses such an include (a target's include path holds only
# its own headers and those of what it links); this names every offender at
# once, in every folder of the tree.
# Usage: cmake -DROOT=<source dir> -P check_layers.cmake
#
# The order, bottom up. A folder may include its own headers and those of the
# folders on the levels below it; folders on one level (separated by commas)
# are peers and include none of each other's headers. tests/ sits below the
# fuzz targets, which reuse its doubles.
cmake_policy(VERSION 3.25)
set(levels
  platform runtime com module filter_core pins transform picture_events embedded_runtime
  tools gstreamer tests "bench,fuzz,examples")

# An include names a folder by its first path component: the folder itself
# ("fuzz/filter_rig.h" from the source root) or the name of one of its
# include/ folders ("registry_location/registry_location.h" is tools/'s).
set(level 0)
foreach(entry IN LISTS levels)
  string(REPLACE "," ";" peers "${entry}")
  foreach(folder IN LISTS peers)
    set(level_of_${folder} ${level})
    set(folder_of_prefix_${folder} ${folder})
    file(GLOB_RECURSE include_dirs LIST_DIRECTORIES true ${ROOT}/${folder}/*/include/* ${ROOT}/${folder}/include/*)
    foreach(dir IN LISTS include_dirs)
      if(IS_DIRECTORY ${dir} AND dir MATCHES "/include/[^/]+$")
        get_filename_component(prefix ${dir} NAME)
        set(folder_of_prefix_${prefix} ${folder})
      endif()
    endforeach()
  endforeach()
  math(EXPR level "${level} + 1")
endforeach()

set(violations "")
foreach(entry IN LISTS levels)
  string(REPLACE "," ";" peers "${entry}")
  foreach(folder IN LISTS peers)
    file(GLOB_RECURSE files ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
    foreach(file IN LISTS files)
      file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_0-9]+/")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
        string(REGEX REPLACE "/.*$" "" prefix "${header}")
        if(NOT DEFINED folder_of_prefix_${prefix})
          continue()  # not a folder of the tree
        endif()
        set(target_folder ${folder_of_prefix_${prefix}})
        if(target_folder STREQUAL folder)
          continue()
        endif()
        if(level_of_${target_folder} LESS level_of_${folder})
          continue()
        endif()
        if(level_of_${target_folder} EQUAL level_of_${folder})
          set(why "${folder} and ${target_folder} are peers")
        else()
          set(why "${folder} is below ${target_folder}")
        endif()
        file(RELATIVE_PATH shown ${ROOT} ${file})
        string(APPEND violations "  ${shown} includes ${header} (${why})\n")
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes that point up the layers:\n${violations}")
endif()
message(STATUS "Every include points down the layers.")
