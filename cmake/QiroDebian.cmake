# `cpack -G DEB` in a build configured with CMAKE_INSTALL_PREFIX=/usr: one
# Debian package, qiro-picture-events, holding everything `cmake --install`
# installs (the platform library, the embedded runtime, the picture events
# module, the program, the GStreamer plugin in the system's plugin folder,
# the headers, the CMake and pkg-config files) and the documentation. With
# the prefix /usr, GNUInstallDirs gives the multiarch library folder
# (lib/x86_64-linux-gnu), which is also where Debian's GStreamer looks for
# plugins. The shared libraries' dependencies are declared by dpkg-shlibdeps.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CONTRIBUTING.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qiro-picture-events)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qiro-picture-events/docs)

set(CPACK_PACKAGE_NAME qiro-picture-events)
set(CPACK_PACKAGE_VENDOR "QIRO")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "QIRO Picture Events Embedded: filter module, runtime, picture-events program and GStreamer plugin")
set(CPACK_PACKAGE_DESCRIPTION
    "The picture events filter module with its COM filter framework, the portable platform layer and the embedded \
streaming runtime; the program picture-events that registers and plays it; the GStreamer plugin qirofilters \
(pictureevents, comfilter); the headers, CMake package and pkg-config files to write filters against it.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The QIRO project maintainers <maintainers@example.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own libraries satisfy each other.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/bin)
# What the GStreamer plugin's pipelines need beyond its libraries.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-base, gstreamer1.0-tools")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/")
include(CPack)
