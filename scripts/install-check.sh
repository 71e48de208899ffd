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
lib=$(find "$prefix" -name 'libqv_media.so' -o -name 'libqv_media.a' | head -1)
test -n "$lib" || { echo "install-check: libqv_media not installed" >&2; exit 1; }
libdir=$(dirname "$lib")
if [[ $lib == *.so ]]; then
  soname=$(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
  echo "install-check: installed $soname in $libdir"
  static=()
else
  echo "install-check: installed the static libqv_media.a in $libdir"
  static=(--static)
fi
test -f "$prefix/include/qv/media/qv_media.h"
# The paced virtual card, where the build has the examples: the tool and its ALSA configuration,
# and the tool runs from the prefix (its room for a moment, the configuration it writes being
# the one installed).
if [[ -x "$build/examples/qv_paced_card" ]]; then
  card="$prefix/bin/qv_paced_card"
  conf="$prefix/share/qv_media/qv_paced_asound.conf"
  test -x "$card" || { echo "install-check: qv_paced_card not installed" >&2; exit 1; }
  test -f "$conf" || { echo "install-check: qv_paced_asound.conf not installed" >&2; exit 1; }
  mkdir "$work/room"
  "$card" "$work/room" --seconds 0.3 | grep -q "^export QV_PACED_DIR=$work/room\$" ||
    { echo "install-check: qv_paced_card did not start its room" >&2; exit 1; }
  cmp -s "$conf" "$work/room/qv_paced_asound.conf" ||
    { echo "install-check: the installed ALSA configuration is not the one qv_paced_card writes" >&2; exit 1; }
  echo "install-check: installed qv_paced_card and share/qv_media/qv_paced_asound.conf"
fi
# Nothing of the building machine is baked into the package: no absolute include directory
# (other than the package's own, computed from its location) in the CMake targets or the .pc.
if grep -n 'INTERFACE_INCLUDE_DIRECTORIES' "$libdir/cmake/qv_media/qv_mediaTargets.cmake" | grep -v '${_IMPORT_PREFIX}/include"'; then
  echo "install-check: the exported target names an absolute include directory" >&2; exit 1
fi
if grep -n '^Cflags:.*-I/' "$libdir/pkgconfig/qv_media.pc"; then
  echo "install-check: the .pc names an absolute include directory" >&2; exit 1
fi

# CMake package. While the major version is 0 a minor version is not compatible with another.
version=$(sed -n 's/^Version: //p' "$libdir/pkgconfig/qv_media.pc")
other_minor=$(echo "$version" | awk -F. '{ printf "%d.%d", $1, $2 + 1 }')
if cmake -S tests/install_check -B "$work/cmake-refused" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
     -DQV_MEDIA_REQUEST="$other_minor" >/dev/null 2>&1; then
  echo "install-check: the package $version accepted a request for $other_minor" >&2; exit 1
fi
cmake -S tests/install_check -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-host" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake-host/host_cmake"

# pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
c++ -std=c++17 tests/install_check/host.cpp -o "$work/host_pc" $(pkg-config "${static[@]}" --cflags --libs qv_media)
LD_LIBRARY_PATH="$libdir" "$work/host_pc"
echo "install-check: ok (CMake package and pkg-config)"
