# Every target this repository defines for itself is named pe_<name>, so an
# internal target is told at a glance from a published one. Left out: the
# program and the plugin, which keep the names their users type and load
# (picture-events, gstqirofilters), the examples, which are filter authors'
# own projects written against the installed package, and what the build
# takes from outside the tree (GoogleTest's sources in a cross build).
set(_pe_target_names_allowed picture-events gstqirofilters)

function(_pe_check_target_names directory)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${directory})
  if(folder STREQUAL "")
    set(folder .)
  endif()
  if(folder MATCHES "^\\.\\." OR folder MATCHES "^examples(/|$)")
    return()
  endif()
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    if(NOT target MATCHES "^pe_[a-z0-9_]+$" AND NOT target IN_LIST _pe_target_names_allowed)
      message(FATAL_ERROR "target ${target} (in ${folder}/CMakeLists.txt) is not named pe_<snake_case>: "
                          "internal build targets are (CONTRIBUTING.md, Names)")
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    _pe_check_target_names(${subdirectory})
  endforeach()
endfunction()

# Called once, at the end of the top-level CMakeLists.txt, when every target
# is known.
function(pe_check_target_names)
  _pe_check_target_names(${PROJECT_SOURCE_DIR})
endfunction()
