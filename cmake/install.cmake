# Installing: the library, the logging stand-in, the header, a pkg-config
# file and a CMake package, so that callers can use either.
include(CMakePackageConfigHelpers)

install(TARGETS varnel log EXPORT varnelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/varnel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT varnelTargets NAMESPACE varnel::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnel)
configure_package_config_file(cmake/varnel-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/varnel-config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnel)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/varnel-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varnel-config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/varnel-config-version.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/varnel)

# The pkg-config file finds its prefix from where it lies, so that the tree
# can be installed anywhere (cmake --install --prefix).
file(RELATIVE_PATH VARNEL_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/varnel.pc.in ${CMAKE_CURRENT_BINARY_DIR}/varnel.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varnel.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
