# SPDX-License-Identifier: MIT
# Included right after project(qv_media) by the cross toolchain files: looks for every
# dependency of what is being built for the target architecture and, when some are missing, stops
# with the Debian packages to install for that architecture (instead of a bare "not found" for
# the first one).
find_package(PkgConfig REQUIRED)

set(_qv_missing "")
# qv_cross_need_pc(<pkg-config module> <Debian package>)
macro(qv_cross_need_pc module package)
    pkg_check_modules(_qv_probe QUIET ${module})
    if(NOT _qv_probe_FOUND)
        list(APPEND _qv_missing "${package}:${QV_DEBIAN_ARCH}")
    endif()
endmacro()
# qv_cross_need_file(<file under the target's library or include directories> <Debian package>)
macro(qv_cross_need_file file package)
    unset(_qv_file CACHE)
    find_file(_qv_file ${file} PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/include NO_DEFAULT_PATH
              NO_CMAKE_FIND_ROOT_PATH)
    if(NOT _qv_file)
        list(APPEND _qv_missing "${package}")
    endif()
    unset(_qv_file CACHE)
endmacro()

qv_cross_need_pc(portaudio-2.0 portaudio19-dev)
qv_cross_need_pc(webrtc-audio-processing libwebrtc-audio-processing-dev)
qv_cross_need_pc(freetype2 libfreetype-dev)
qv_cross_need_pc(spandsp libspandsp-dev)
qv_cross_need_pc(opencore-amrnb libopencore-amrnb-dev)
qv_cross_need_pc(speexdsp libspeexdsp-dev)
qv_cross_need_pc(opencore-amrwb libopencore-amrwb-dev)
qv_cross_need_pc(vo-amrwbenc libvo-amrwbenc-dev)
qv_cross_need_pc(opus libopus-dev)
# date's CMake package and its time-zone library are per architecture.
qv_cross_need_file(cmake/date/dateConfig.cmake "libhowardhinnant-date-dev:${QV_DEBIAN_ARCH}")
# Header-only, architecture "all": installed once for every architecture.
qv_cross_need_file(asio.hpp libasio-dev)
qv_cross_need_file(concurrentqueue/concurrentqueue.h libconcurrentqueue-dev)
# (This runs before the project's options are declared: an unset option has its default.)
if(NOT DEFINED QV_MEDIA_BUILD_TESTS OR QV_MEDIA_BUILD_TESTS)
    qv_cross_need_file(libgtest.a "libgtest-dev:${QV_DEBIAN_ARCH}")
    qv_cross_need_file(libgmock.a "libgmock-dev:${QV_DEBIAN_ARCH}")
    qv_cross_need_pc(libpng libpng-dev)
endif()
if(QV_MEDIA_BUILD_BENCH)
    qv_cross_need_file(cmake/benchmark/benchmarkConfig.cmake "libbenchmark-dev:${QV_DEBIAN_ARCH}")
endif()
if(NOT DEFINED QV_MEDIA_BUILD_EXAMPLES OR QV_MEDIA_BUILD_EXAMPLES)
    qv_cross_need_pc(sndfile libsndfile1-dev)
endif()
unset(_qv_probe_FOUND)

if(_qv_missing)
    list(REMOVE_DUPLICATES _qv_missing)
    list(JOIN _qv_missing " " _qv_list)
    message(FATAL_ERROR "The ${QV_DEBIAN_ARCH} build misses these Debian packages for the target:\n"
                        "  apt-get install ${_qv_list}\n"
                        "or run: scripts/install-deps.sh --cross ${QV_DEBIAN_ARCH}")
endif()
