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

# The pkg-config file names its paths relative to its own folder (${pcfiledir}), so that it stays
# right wherever the files are installed (`cmake --install build --prefix DIR`) or moved later.
# Absolute install directories cannot follow the prefix and are written as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QV_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QV_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  # Relative paths between folders of one prefix; "/prefix" stands for any prefix.
  file(RELATIVE_PATH qv_pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" qv_pc_up "${qv_pc_up}")
  set(QV_PC_PREFIX "\${pcfiledir}/${qv_pc_up}")
  set(QV_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/quorvantelix_vextil.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quorvantelix_vextil.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quorvantelix_vextil.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
