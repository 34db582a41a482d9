# SPDX-License-Identifier: Apache-2.0
# Installing: the library with its soname and development link, the logging
# stand-in in a folder of the library's own, the header, a pkg-config file
# and a CMake package. Components: runtime (the library), dev (what builds
# against it) and tool (the varnel tool), one Debian package each.
include(CMakePackageConfigHelpers)

install(TARGETS varnel EXPORT varnelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} PERMISSIONS ${VARNEL_FILE_MODE}
  COMPONENT runtime NAMELINK_COMPONENT dev)
# Below the library, found through its RUNPATH ($ORIGIN/varnel): where no
# other program looks for a liblog.so.
install(TARGETS log EXPORT varnelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/varnel PERMISSIONS ${VARNEL_FILE_MODE}
  COMPONENT runtime NAMELINK_COMPONENT runtime)
install(FILES include/varnel.h ${VARNEL_GENERATED_INCLUDE}/varnel_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} PERMISSIONS ${VARNEL_FILE_MODE} COMPONENT dev)

install(EXPORT varnelTargets NAMESPACE varnel::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnel PERMISSIONS ${VARNEL_FILE_MODE} COMPONENT dev)
configure_package_config_file(cmake/varnel-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/varnel-config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnel)
# Any later version of the same major is compatible: the names only grow.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/varnel-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varnel-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/varnel-config-version.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnel PERMISSIONS ${VARNEL_FILE_MODE} COMPONENT dev)

# The pkg-config file names the prefix the tree is installed to (cmake
# --install --prefix, or a package's), so that its flags are plain paths.
# It is made for that prefix in the build tree, in a folder of the
# prefix's own (a package and an install of the same build may be made at
# once), and installed from there as every other file is: with its mode
# and its folders' modes, not the source's or the umask's, and in the
# list of what was installed.
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(VARNEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(VARNEL_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(VARNEL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  foreach(dir VARNEL_PC_LIBDIR VARNEL_PC_INCLUDEDIR)
    if(NOT IS_ABSOLUTE \"\${\${dir}}\")
      set(\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
    endif()
  endforeach()
  string(MD5 prefix_key \"\${VARNEL_PC_PREFIX}\")
  set(made \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/\${prefix_key}/varnel.pc\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/cmake/varnel.pc.in\" \"\${made}\" @ONLY)
  file(INSTALL DESTINATION \"\${VARNEL_PC_LIBDIR}/pkgconfig\" TYPE FILE
    PERMISSIONS ${VARNEL_FILE_MODE} FILES \"\${made}\")
" COMPONENT dev)
