# SPDX-License-Identifier: MIT
# The part of a Debian cross build that every target architecture shares. The toolchain file of an
# architecture sets QV_CROSS_TRIPLE (GNU triple, e.g. aarch64-linux-gnu), QV_DEBIAN_ARCH (e.g.
# arm64), QV_CROSS_QEMU (e.g. qemu-aarch64-static) and CMAKE_SYSTEM_PROCESSOR, then includes it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${QV_CROSS_TRIPLE})
set(QV_DEBIAN_ARCH ${QV_DEBIAN_ARCH} CACHE INTERNAL "Debian architecture of the cross build")

set(CMAKE_C_COMPILER ${QV_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QV_CROSS_TRIPLE}-g++)

# Target programs and libraries only from the target's directories; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QV_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads the target's .pc files (and the architecture-independent ones), never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QV_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

find_program(QV_CROSS_EMULATOR ${QV_CROSS_QEMU})
if(QV_CROSS_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_CROSS_EMULATOR})
else()
    message(WARNING "${QV_CROSS_QEMU} not found: the ${QV_DEBIAN_ARCH} tests cannot run here (install qemu-user-static)")
endif()

# After project(qv_media): every target dependency checked, the missing ones named as packages.
set(CMAKE_PROJECT_qv_media_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/target-deps.cmake)
