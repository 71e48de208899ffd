# Install: headers, the versioned shared library, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS qv_media EXPORT qv_media_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/qv DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h")
install(EXPORT qv_media_targets
    NAMESPACE qv::
    FILE qv_mediaTargets.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qv_media)
configure_package_config_file(cmake/qv_mediaConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/qv_mediaConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qv_media)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qv_mediaConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/qv_mediaConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/qv_mediaConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qv_media)

set(QV_PC_ASIO_CFLAGS "-I${ASIO_INCLUDE_DIR}")
# Relative to the .pc file, so that an installed tree can be moved (or installed with --prefix).
file(RELATIVE_PATH QV_PC_PREFIX_FROM_PCDIR "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
configure_file(cmake/qv_media.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qv_media.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qv_media.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
