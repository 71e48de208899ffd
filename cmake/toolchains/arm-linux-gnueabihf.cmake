# SPDX-License-Identifier: MIT
# Cross build for Debian armhf (arm-linux-gnueabihf) with Debian's cross toolchain and multiarch packages:
#   scripts/install-deps.sh --cross armhf
#   cmake --preset cross-armhf && cmake --build --preset cross-armhf && ctest --preset cross-armhf
# The target's libraries are found beside the host's (/usr/lib/arm-linux-gnueabihf, no sysroot); the
# tests run under qemu-user against that multiarch C library. Do not give qemu "-L /usr/arm-linux-gnueabihf":
# the cross toolchain's loader with the multiarch libc hangs threaded programs.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QV_CROSS_TRIPLE arm-linux-gnueabihf)
set(QV_DEBIAN_ARCH armhf)
set(QV_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
