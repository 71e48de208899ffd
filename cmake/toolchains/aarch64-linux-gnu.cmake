# SPDX-License-Identifier: MIT
# Cross build for Debian arm64 (aarch64-linux-gnu) with Debian's cross toolchain and multiarch packages:
#   scripts/install-deps.sh --cross arm64
#   cmake --preset cross-arm64 && cmake --build --preset cross-arm64 && ctest --preset cross-arm64
# The target's libraries are found beside the host's (/usr/lib/aarch64-linux-gnu, no sysroot); the
# tests run under qemu-user against that multiarch C library. Do not give qemu "-L /usr/aarch64-linux-gnu":
# the cross toolchain's loader with the multiarch libc hangs threaded programs.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QV_CROSS_TRIPLE aarch64-linux-gnu)
set(QV_DEBIAN_ARCH arm64)
set(QV_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
