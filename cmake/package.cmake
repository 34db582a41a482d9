# SPDX-License-Identifier: Apache-2.0
# Debian packages of the build (cpack -G DEB, in the build tree): the
# library (libvarnel0, with its logging stand-in), what builds against it
# (libvarnel-dev) and the tool (varnel), each depending on what dpkg-shlibdeps
# finds its programs need, and the tool and the development files on the
# library of the same version. As Debian makes them: stripped, with the
# debug information in a -dbgsym package of each, a copyright file and a
# changelog in each one's /usr/share/doc, ldconfig run by trigger.
set(VARNEL_MAINTAINER "libvarnel developers <varnel-dev@varnel.invalid>" CACHE STRING
  "The packages' Maintainer field: a name and an address")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package has a description of its own, summary first.
set(CPACK_PACKAGE_CONTACT "${VARNEL_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_COMPONENTS_ALL runtime dev)
if(TARGET varnel_tool)
  list(APPEND CPACK_COMPONENTS_ALL tool)
endif()
# Checked when cpack runs, where its tools are.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_checks.cmake)
set(CPACK_VARNEL_BUILD_TYPE "${CMAKE_BUILD_TYPE}")
set(CPACK_VARNEL_SANITIZE "${VARNEL_SANITIZE}")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# dpkg-shlibdeps finds the library the tool needs in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
# Each program is stripped, its debug information kept in <package>-dbgsym.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

set(VARNEL_RUNTIME_PACKAGE libvarnel${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VARNEL_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "Android boot message record and partition utilities (library)
libvarnel reads and rewrites the boot message record in the misc partition
of an Android device, and gives boot-time and recovery tools one set of
partition utilities: the block partitions the kernel lists, buffered
reading, read-back-verified writing, erasing by discard or zero-fill,
mounting with a read-only fall-back and formatting as ext3.
.
This package holds the shared library and its logging library.")
# CPack writes maintainer scripts that call ldconfig for a library below
# /usr/lib unless the package brings its own. Naming scripts that are not
# there leaves them out (CPack adds only the files it finds), and the
# trigger has ldconfig run once, after dpkg is done.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/triggers
  ${CMAKE_BINARY_DIR}/debian/no-maintainer-script/postinst
  ${CMAKE_BINARY_DIR}/debian/no-maintainer-script/postrm)
# The control files get the modes Debian's policy gives them (the trigger
# 0644), not those of the source tree's files.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvarnel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "Android boot message record and partition utilities (development)
libvarnel reads and rewrites the boot message record in the misc partition
of an Android device, and gives boot-time and recovery tools one set of
partition utilities.
.
This package holds what builds against the library: its C header, the
development link, a pkg-config file and a CMake package.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME varnel)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_TOOL_DEPENDS runtime)
set(CPACK_DEBIAN_TOOL_DESCRIPTION
  "flash, back up and verify Android partitions and boot records
varnel writes raw, Android sparse, compressed and block-mapped images to
the partitions of an Android device or of disk images, verified from the
device; backs partitions up; reads and sets the boot message record and
the A/B slots; erases, mounts and formats.")

# What Debian asks of every package in /usr/share/doc/<package>: the
# licence in its machine-readable form, and, for a package that is its own
# upstream, the changelog, gzipped.
find_program(VARNEL_GZIP gzip REQUIRED)
set(VARNEL_DEBIAN_DIR ${CMAKE_BINARY_DIR}/debian)
configure_file(cmake/debian/copyright ${VARNEL_DEBIAN_DIR}/copyright @ONLY)
configure_file(cmake/debian/changelog ${VARNEL_DEBIAN_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${VARNEL_DEBIAN_DIR}/changelog.gz
  COMMAND ${VARNEL_GZIP} -9nkf ${VARNEL_DEBIAN_DIR}/changelog
  DEPENDS ${VARNEL_DEBIAN_DIR}/changelog
  COMMENT "Compressing the packages' changelog")
add_custom_target(varnel_debian_changelog ALL DEPENDS ${VARNEL_DEBIAN_DIR}/changelog.gz)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${VARNEL_DEBIAN_DIR}/copyright ${VARNEL_DEBIAN_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} PERMISSIONS ${VARNEL_FILE_MODE}
    COMPONENT ${component})
endforeach()

include(CPack)
