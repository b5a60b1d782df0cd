# The framework as an installed package: `cmake --install` puts the layers'
# libraries and public headers, the platform layer, the embedded runtime, the
# picture events module and the picture-events program under a prefix, with
# a CMake package (find_package(Qiro), targets Qiro::<layer>) and pkg-config
# files, and the documentation and the examples' sources beside them. Every
# installed path is relative to the prefix, so the tree can be moved.
#
# The same Qiro:: names exist in this build as aliases, so a filter project
# (examples/) builds unchanged here and against the installed package.
include(CMakePackageConfigHelpers)

# target:export name. Static layers get file names of the package's own
# (libqiro_<name>.a).
set(_qiro_package_targets
  pe_platform_headers:platform_headers
  pe_platform:platform
  pe_loader_entry:loader_entry
  pe_runtime:runtime
  pe_com:com
  pe_module_core:module_core
  pe_module_entry:module_entry
  pe_filter_core:filter_core
  pe_pins:pins
  pe_transform:transform
  pe_picture_events_ids:picture_events
  pe_embedded_runtime:embedded_runtime
  pe_module:picture_events_module
  picture-events:picture-events)

set(_qiro_installed "")
set(_qiro_linked "")
foreach(entry IN LISTS _qiro_package_targets)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 target)
  list(GET parts 1 name)
  if(NOT TARGET ${target})
    continue()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    add_executable(Qiro::${name} ALIAS ${target})
  else()
    add_library(Qiro::${name} ALIAS ${target})
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  if(type STREQUAL "STATIC_LIBRARY")
    set_target_properties(${target} PROPERTIES OUTPUT_NAME qiro_${name})
  endif()
  if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "EXECUTABLE")
    list(APPEND _qiro_linked ${target})
  endif()
  list(APPEND _qiro_installed ${target})
endforeach()

# Installed programs find the libraries in the library folder beside theirs;
# the libraries find each other in their own folder.
file(RELATIVE_PATH _qiro_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(${_qiro_linked} PROPERTIES INSTALL_RPATH "$ORIGIN")
if(TARGET picture-events)
  set_target_properties(picture-events PROPERTIES INSTALL_RPATH "$ORIGIN/${_qiro_bin_to_lib}")
endif()

set(_qiro_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Qiro)
install(TARGETS ${_qiro_installed}
  EXPORT QiroTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qiro)
install(EXPORT QiroTargets NAMESPACE Qiro:: DESTINATION ${_qiro_cmake_dir})

# Public headers keep their include paths ("pins/pin_base.h") under
# include/qiro. The platform's failure switches are for this repository's
# tests, and the test pattern and its video formats are the runtime's own:
# none of them is installed.
foreach(layer runtime com module filter_core pins transform embedded_runtime)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${layer}/include/${layer}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qiro
          PATTERN video_test_pattern.h EXCLUDE
          PATTERN video_format.h EXCLUDE)
endforeach()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/platform DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qiro
        PATTERN test_hooks.h EXCLUDE)
# Of the picture events filter, applications see its identity only.
install(FILES ${PROJECT_SOURCE_DIR}/picture_events/include/picture_events/picture_events_ids.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qiro/picture_events)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QiroConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/QiroConfig.cmake INSTALL_DESTINATION ${_qiro_cmake_dir})
# The major version is the interface: a 1.x filter builds against any 1.y.
# The pointer size is checked too, so a 64-bit build never takes the 32-bit
# tree.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/QiroConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/QiroConfig.cmake ${PROJECT_BINARY_DIR}/package/QiroConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/QiroFilterModule.cmake ${PROJECT_SOURCE_DIR}/cmake/filter_module_exports.map
        DESTINATION ${_qiro_cmake_dir})

# pkg-config: the prefix is found from the .pc file's own folder.
file(RELATIVE_PATH _qiro_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" _qiro_pc_to_prefix "${_qiro_pc_to_prefix}")
set(QIRO_PC_PREFIX "\${pcfiledir}/${_qiro_pc_to_prefix}")
foreach(pc qiro qiro-embedded-runtime)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The documentation and the examples' sources, so that the installed tree
# alone is enough to start a filter: the README and docs/ keep their layout
# (the README's links stay good) under share/doc/qiro, the examples go to
# share/qiro/examples.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qiro)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qiro/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.svg")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/qiro/examples)
