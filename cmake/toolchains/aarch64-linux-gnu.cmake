# Cross build for Debian arm64 (aarch64-linux-gnu) with Debian's cross toolchain and multiarch packages:
#   scripts/install-deps.sh --cross arm64
#   cmake --preset cross-arm64 && cmake --build --preset cross-arm64 && ctest --preset cross-arm64
# The target's libraries are found beside the host's (/usr/lib/aarch64-linux-gnu, no sysroot); the
# tests run under qemu-user against that multiarch C library. Do not give qemu "-L /usr/aarch64-linux-gnu":
# the cross toolchain's loader with the multiarch libc hangs threaded programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(QV_DEBIAN_ARCH arm64 CACHE INTERNAL "Debian architecture of the cross build")

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Target programs and libraries only from the target's directories; build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config reads the target's .pc files (and the architecture-independent ones), never the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})

find_program(QV_CROSS_EMULATOR qemu-aarch64-static)
if(QV_CROSS_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_CROSS_EMULATOR})
else()
    message(WARNING "qemu-aarch64-static not found: the arm64 tests cannot run here (install qemu-user-static)")
endif()

# After project(qv_media): every target dependency checked, the missing ones named as packages.
set(CMAKE_PROJECT_qv_media_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/target-deps.cmake)
