# Installs the shared library (extension-module file name plus the libquorvantelix_vextil.so
# links), the public header, a CMake package config and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS quorvantelix_vextil
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
  $<TARGET_FILE_DIR:quorvantelix_vextil>/libquorvantelix_vextil.so.1
  $<TARGET_FILE_DIR:quorvantelix_vextil>/libquorvantelix_vextil.so
  DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/quorvantelix_vextil.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

configure_package_config_file(cmake/quorvantelix_vextilConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quorvantelix_vextilConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvantelix_vextil)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quorvantelix_vextilConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/quorvantelix_vextilConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/quorvantelix_vextilConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/quorvantelix_vextil)

configure_file(cmake/quorvantelix_vextil.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quorvantelix_vextil.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvantelix_vextil.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
