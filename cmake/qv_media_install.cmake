# SPDX-License-Identifier: MIT
# Install: headers, the versioned shared library, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS qv_media_library EXPORT qv_media_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/qv DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h")
install(EXPORT qv_media_targets
    NAMESPACE qv::
    FILE qv_mediaTargets.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qv_media)
if(BUILD_SHARED_LIBS)
    set(QV_MEDIA_SHARED ON)
else()
    set(QV_MEDIA_SHARED OFF)
endif()
configure_package_config_file(cmake/qv_mediaConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/qv_mediaConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qv_media)
# While the major version is 0 every minor version may change the interface: 0.1.x satisfies a
# request for 0.1, 0.2.0 does not.
if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(_qv_compat SameMinorVersion)
else()
    set(_qv_compat SameMajorVersion)
endif()
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qv_mediaConfigVersion.cmake
    COMPATIBILITY ${_qv_compat})
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/qv_mediaConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/qv_mediaConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qv_media)

# pkg-config: the dependencies that have a .pc file go to Requires.private (a static link needs
# them; a shared one does not). asio has none: it is found on the compiler's default include path.
set(QV_PC_REQUIRES_PRIVATE "portaudio-2.0 webrtc-audio-processing freetype2 harfbuzz fribidi spandsp opencore-amrnb opencore-amrwb vo-amrwbenc opus speexdsp")
list(TRANSFORM QV_MEDIA_PUBLIC_DEFINITIONS PREPEND "-D" OUTPUT_VARIABLE _qv_pc_defs)
string(REPLACE ";" " " QV_PC_DEFINITIONS "${_qv_pc_defs}")
# Relative to the .pc file, so that an installed tree can be moved (or installed with --prefix).
file(RELATIVE_PATH QV_PC_PREFIX_FROM_PCDIR "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
configure_file(cmake/qv_media.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qv_media.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qv_media.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
