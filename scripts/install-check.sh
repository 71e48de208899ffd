#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds a host outside the tree against it,
# once through the CMake package and once through pkg-config.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libqv_media.so' | head -1)")
test -n "$libdir" || { echo "install-check: libqv_media.so not installed" >&2; exit 1; }
soname=$(readelf -d "$libdir/libqv_media.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
echo "install-check: installed $soname in $libdir"
test -f "$prefix/include/qv/media/qv_media.h"

# CMake package
cmake -S tests/install_check -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake-host/host_cmake"

# pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
c++ -std=c++17 tests/install_check/host.cpp -o "$work/host_pc" $(pkg-config --cflags --libs qv_media)
LD_LIBRARY_PATH="$libdir" "$work/host_pc"
echo "install-check: ok (CMake package and pkg-config)"
