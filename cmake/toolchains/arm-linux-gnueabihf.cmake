# Cross build for Debian armhf (arm-linux-gnueabihf) with Debian's cross toolchain and multiarch packages:
#   scripts/install-deps.sh --cross armhf
#   cmake --preset cross-armhf && cmake --build --preset cross-armhf && ctest --preset cross-armhf
# The target's libraries are found beside the host's (/usr/lib/arm-linux-gnueabihf, no sysroot); the
# tests run under qemu-user against that multiarch C library. Do not give qemu "-L /usr/arm-linux-gnueabihf":
# the cross toolchain's loader with the multiarch libc hangs threaded programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(QV_DEBIAN_ARCH armhf CACHE INTERNAL "Debian architecture of the cross build")

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Target programs and libraries only from the target's directories; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads the target's .pc files (and the architecture-independent ones), never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

find_program(QV_CROSS_EMULATOR qemu-arm-static)
if(QV_CROSS_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_CROSS_EMULATOR})
else()
    message(WARNING "qemu-arm-static not found: the armhf tests cannot run here (install qemu-user-static)")
endif()

# After project(qv_media): every target dependency checked, the missing ones named as packages.
set(CMAKE_PROJECT_qv_media_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/target-deps.cmake)
