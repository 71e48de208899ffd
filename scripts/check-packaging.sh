#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what can be checked offline of the Buildroot package (packaging/buildroot) and the Yocto
# recipe (packaging/yocto):
#  1. the licence checksums in the recipes match LICENSE;
#  2. the recipes name the dependencies of CMakeLists.txt (required ones always, optional ones
#     behind an option) and the build options CMakeLists.txt declares, and nothing else;
#  3. a DESTDIR staged install of an arm64 cross build serves a host built against the stage with
#     PKG_CONFIG_SYSROOT_DIR set, as Buildroot and Yocto build their packages' users; the host
#     runs under qemu-user.
#
#   scripts/check-packaging.sh            all three (3 needs the arm64 cross packages:
#                                         scripts/install-deps.sh --cross arm64)
#   scripts/check-packaging.sh --no-cross 1 and 2 only
set -euo pipefail
cd "$(dirname "$0")/.."

cross=1
[[ "${1:-}" == "--no-cross" ]] && cross=""

br_mk=packaging/buildroot/package/qv-media/qv-media.mk
br_cfg=packaging/buildroot/package/qv-media/Config.in
br_hash=packaging/buildroot/package/qv-media/qv-media.hash
bb=$(ls packaging/yocto/recipes-multimedia/qv-media/qv-media_*.bb)
failed=0
fail() { echo "check-packaging: $*" >&2; failed=1; }

# 1. Licence checksums.
md5=$(md5sum LICENSE | cut -d' ' -f1)
sha=$(sha256sum LICENSE | cut -d' ' -f1)
grep -q "LIC_FILES_CHKSUM = \"file://LICENSE;md5=$md5\"" "$bb" || fail "$bb: LIC_FILES_CHKSUM is not LICENSE's md5 $md5"
grep -Eq "^sha256 +$sha +LICENSE$" "$br_hash" || fail "$br_hash: LICENSE's sha256 is not $sha"
grep -q '^QV_MEDIA_LICENSE = MIT$' "$br_mk" || fail "$br_mk: QV_MEDIA_LICENSE is not MIT"
grep -q '^LICENSE = "MIT"$' "$bb" || fail "$bb: LICENSE is not MIT"
grep -q 'SPDX-License-Identifier: MIT' gst/gstqvmedia.cpp || fail "the sources do not say MIT"
[[ $failed -eq 0 ]] && echo "check-packaging: licence checksums match LICENSE"

# 2. Dependencies and options. CMakeLists.txt names its dependencies by pkg-config module
# (pkg_check_modules), CMake package (find_package) or header (find_path); the table maps each
# to its Debian, Buildroot and Yocto names. A dependency found with REQUIRED is required; one
# found QUIET is optional and must sit behind a recipe option.
python3 - "$br_mk" "$br_cfg" "$bb" <<'PY' || failed=1
import re, sys
br_mk, br_cfg, bb = (open(p).read() for p in sys.argv[1:4])
cmake = open("CMakeLists.txt").read()

# key: (Debian -dev package, Buildroot package, Yocto recipe)
table = {
    "portaudio-2.0": ("portaudio19-dev", "portaudio", "portaudio-v19"),
    "webrtc-audio-processing": ("libwebrtc-audio-processing-dev", "webrtc-audio-processing", "webrtc-audio-processing"),
    "freetype2": ("libfreetype-dev", "freetype", "freetype"),
    "spandsp": ("libspandsp-dev", "spandsp", "spandsp"),
    "opencore-amrnb": ("libopencore-amrnb-dev", "opencore-amr", "opencore-amr"),
    "opencore-amrwb": ("libopencore-amrwb-dev", "opencore-amr", "opencore-amr"),
    "vo-amrwbenc": ("libvo-amrwbenc-dev", "vo-amrwbenc", "vo-amrwbenc"),
    "opus": ("libopus-dev", "opus", "libopus"),
    "speexdsp": ("libspeexdsp-dev", "speexdsp", "speexdsp"),
    "soxr": ("libsoxr-dev", "libsoxr", "soxr"),
    "harfbuzz": ("libharfbuzz-dev", "harfbuzz", "harfbuzz"),
    "fribidi": ("libfribidi-dev", "libfribidi", "fribidi"),
    "date": ("libhowardhinnant-date-dev", "howard-hinnant-date", "date"),
    "asio": ("libasio-dev", "asio", "asio"),
    "concurrentqueue": ("libconcurrentqueue-dev", "concurrentqueue", "concurrentqueue"),
    "gstreamer-1.0": ("libgstreamer1.0-dev", "gstreamer1", "gstreamer1.0"),
    "gstreamer-base-1.0": ("libgstreamer1.0-dev", "gstreamer1", "gstreamer1.0"),
    "gstreamer-video-1.0": ("libgstreamer-plugins-base1.0-dev", "gst1-plugins-base", "gstreamer1.0-plugins-base"),
    "gstreamer-audio-1.0": ("libgstreamer-plugins-base1.0-dev", "gst1-plugins-base", "gstreamer1.0-plugins-base"),
}
ignored = {"PkgConfig", "Threads"}
headers = {"asio.hpp": "asio", "concurrentqueue/concurrentqueue.h": "concurrentqueue"}

required, optional, errors = set(), set(), []
for m in re.finditer(r"pkg_check_modules\(\s*(\w+)([^)]*)\)", cmake):
    words = m.group(2).split()
    mods = [re.sub(r"[<>=].*", "", w) for w in words if w not in ("REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL", "NO_CMAKE_PATH", "NO_CMAKE_ENVIRONMENT_PATH")]
    (required if "REQUIRED" in words else optional).update(mods)
for m in re.finditer(r"find_package\(\s*(\w+)([^)]*)\)", cmake):
    if m.group(1) not in ignored:
        (required if "REQUIRED" in m.group(2) else optional).add(m.group(1))
for m in re.finditer(r"find_path\(\s*\w+\s+(\S+)([^)]*)\)", cmake):
    key = headers.get(m.group(1), m.group(1))
    (required if "REQUIRED" in m.group(2) else optional).add(key)

for k in sorted(required | optional):
    if k not in table:
        errors.append(f"CMakeLists.txt depends on {k}, which the table in scripts/check-packaging.sh does not map; "
                      "add its Debian, Buildroot and Yocto names there and to the recipes")

def br_deps(text, optional_block):
    deps = set()
    for m in re.finditer(r"^QV_MEDIA_DEPENDENCIES\s*\+?=\s*((?:.*\\\n)*.*)$", text, re.M):
        inside = text[:m.start()].count("\nifeq") > text[:m.start()].count("\nendif")
        if inside == optional_block:
            deps.update(m.group(1).replace("\\\n", " ").split())
    return deps - {"host-pkgconf"}

def bb_var(name):
    m = re.search(r'^' + re.escape(name) + r'\s*=\s*"([^"]*)"', bb, re.M)
    return set(m.group(1).split()) if m else set()

br_required, br_optional = br_deps(br_mk, False), br_deps(br_mk, True)
bb_required = bb_var("DEPENDS")
bb_optional = set()
for m in re.finditer(r'^PACKAGECONFIG\[\w+\]\s*=\s*"([^"]*)"', bb, re.M):
    fields = m.group(1).split(",")
    if len(fields) > 2:
        bb_optional.update(fields[2].split())
br_selects = set(re.findall(r"^\s*select (BR2_PACKAGE_\w+)", br_cfg, re.M))

def want(keys, column):
    return {table[k][column] for k in keys if k in table}

for kind, keys, br_have, bb_have in (("required", required, br_required, bb_required),
                                     ("optional", optional - required, br_optional, bb_optional)):
    if want(keys, 1) != br_have:
        errors.append(f"Buildroot {kind} dependencies {sorted(br_have)} != CMakeLists.txt's {sorted(want(keys, 1))}")
    if want(keys, 2) != bb_have:
        errors.append(f"Yocto {kind} dependencies {sorted(bb_have)} != CMakeLists.txt's {sorted(want(keys, 2))}")
for pkg in want(required | optional, 1):
    sym = "BR2_PACKAGE_" + pkg.upper().replace("-", "_")
    if pkg == "gstreamer1":
        continue  # the plugin's option depends on GStreamer rather than selecting it
    if sym not in br_selects:
        errors.append(f"{sys.argv[2]}: no 'select {sym}'")

# Options: every QV_MEDIA_BUILD_* option is set by both recipes, and they set no other.
options = set(re.findall(r"option\(\s*(QV_MEDIA_BUILD_\w+)", cmake))
for name, text in (("Buildroot", br_mk), ("Yocto", bb)):
    used = set(re.findall(r"-D(QV_MEDIA_\w+)=", text))
    if options - used:
        errors.append(f"{name} recipe does not set {sorted(options - used)}")
    unknown = {u for u in used if u not in options and u not in re.findall(r"(QV_MEDIA_\w+)", cmake)}
    if unknown:
        errors.append(f"{name} recipe sets options CMakeLists.txt does not have: {sorted(unknown)}")

for e in errors:
    print("check-packaging: " + e, file=sys.stderr)
if errors:
    sys.exit(1)
print(f"check-packaging: recipes name the {len(required)} required and {len(optional - required)} optional "
      f"dependencies and the {len(options)} build options of CMakeLists.txt")
PY

# 3. A staged install for arm64 serves a host built against the stage.
if [[ -n "$cross" ]]; then
  triple=aarch64-linux-gnu
  command -v $triple-g++ >/dev/null || { fail "no $triple-g++: scripts/install-deps.sh --cross arm64"; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  stage="$work/stage"
  cmake -S . -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$triple.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DQV_MEDIA_BUILD_TESTS=OFF \
    -DQV_MEDIA_BUILD_EXAMPLES=OFF -DQV_MEDIA_BUILD_BENCH=OFF -DQV_MEDIA_BUILD_FUZZ=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "arm64 configure failed"; exit 1; }
  nice cmake --build "$work/build" --parallel "${QV_JOBS:-4}" >"$work/build.log" 2>&1 ||
    { tail -30 "$work/build.log" >&2; fail "arm64 build failed"; exit 1; }
  DESTDIR="$stage" cmake --install "$work/build" >/dev/null
  pc=$(find "$stage" -name qv_media.pc | head -1)
  [[ -n "$pc" ]] || { fail "the staged install has no qv_media.pc"; exit 1; }
  lib=$(find "$stage" -name 'libqv_media.so.*' -type f | head -1)
  file -b "$lib" | grep -q 'ARM aarch64' || fail "$lib is not an aarch64 library"
  # As a build system's sysroot: the stage's .pc first, the target's system .pc files after.
  export PKG_CONFIG_SYSROOT_DIR="$stage"
  export PKG_CONFIG_LIBDIR="$(dirname "$pc"):/usr/lib/$triple/pkgconfig:/usr/share/pkgconfig"
  unset PKG_CONFIG_PATH
  flags=$(pkg-config --cflags --libs qv_media)
  case "$flags" in
    *"-I$stage/"*) ;;
    *) fail "pkg-config --cflags does not point into the stage: $flags" ;;
  esac
  if echo "$flags" | grep -q -- "-I$stage$stage"; then fail "the sysroot is applied twice: $flags"; fi
  # shellcheck disable=SC2086
  $triple-g++ -std=c++17 tests/install_check/host.cpp -o "$work/host" $flags
  libdir=$(dirname "$lib")
  emulator=$(command -v qemu-aarch64-static || command -v qemu-aarch64 || true)
  if [[ -z "$emulator" ]]; then
    fail "no qemu-aarch64: cannot run the staged host"
  else
    LD_LIBRARY_PATH="$libdir" "$emulator" "$work/host" >"$work/host.log" 2>&1 ||
      { cat "$work/host.log" >&2; fail "the host built against the stage did not run"; }
    echo "check-packaging: the arm64 staged install ($(basename "$lib")) serves a host built with PKG_CONFIG_SYSROOT_DIR"
  fi
fi

if [[ $failed -ne 0 ]]; then
  echo "check-packaging: FAILED" >&2
  exit 1
fi
echo "check-packaging: ok"
