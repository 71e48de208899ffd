#!/usr/bin/env bash
# Installs the Debian packages that libqv_media needs to build, test and run its demo.
# Safe to run again: packages already present are skipped, and nothing is installed when
# everything is there. Needs root (or sudo) only when something is missing.
#
#   scripts/install-deps.sh           library, tests, demo
#   scripts/install-deps.sh --bench   also the peers the benchmarks compare against
#   scripts/install-deps.sh --cross arm64|armhf
#                                     a cross build for that Debian architecture: adds the
#                                     architecture to dpkg, installs crossbuild-essential-ARCH,
#                                     qemu-user-static (the tests run under qemu-user) and the
#                                     target's -dev packages (PKG:ARCH) beside the host's
#   scripts/install-deps.sh --cross ARCH --bench
#                                     also the benchmarks' peers for the target (for a board)
set -euo pipefail

cross=""
bench=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --bench) bench=1 ;;
    --cross)
      cross=${2:-}
      shift
      if [[ "$cross" != arm64 && "$cross" != armhf ]]; then
        echo "install-deps: --cross takes arm64 or armhf" >&2
        exit 2
      fi
      ;;
    *) echo "install-deps: unknown option $1 (--bench, --cross arm64|armhf)" >&2; exit 2 ;;
  esac
  shift
done

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # library dependencies
  portaudio19-dev libwebrtc-audio-processing-dev libfreetype-dev libasio-dev
  libconcurrentqueue-dev libhowardhinnant-date-dev libspandsp-dev libopencore-amrnb-dev
  libspeexdsp-dev
  # tests, benchmarks, demo
  libgtest-dev libgmock-dev libbenchmark-dev fonts-dejavu-core libpng-dev libsndfile1-dev libyuv-dev
  # ABI checks (scripts/check-abi.sh --against runs abidiff)
  abigail-tools
  # the overlay's CJK glyph cache test and benchmark
  fonts-wqy-zenhei
  # the DTMF tests (tones made by sox, speech by espeak-ng) and the far
  # end's speech of the live echo test and benchmark
  sox espeak-ng
)
if [[ -n "$bench" ]]; then
  packages+=(libavfilter-dev libavformat-dev libavutil-dev)
fi
if [[ -n "$cross" ]]; then
  # Header-only packages of architecture "all" (asio, concurrentqueue) and the fonts serve every
  # architecture once; everything with a library or an architecture-specific header (date's
  # tz support among them) is installed for the target too.
  packages+=(crossbuild-essential-"$cross" qemu-user-static)
  for p in portaudio19-dev libwebrtc-audio-processing-dev libfreetype-dev libhowardhinnant-date-dev \
           libspandsp-dev libopencore-amrnb-dev libspeexdsp-dev libgtest-dev libgmock-dev libbenchmark-dev \
           libpng-dev libsndfile1-dev libyuv-dev; do
    packages+=("$p:$cross")
  done
  if [[ -n "$bench" ]]; then
    packages+=(libavfilter-dev:"$cross" libavformat-dev:"$cross" libavutil-dev:"$cross")
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root=(sudo -n)
else
  echo "install-deps: these packages are missing and I cannot install them (not root, no sudo):" >&2
  printf '  %s\n' "${missing[@]}" >&2
  echo "install-deps: run as root: apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [[ -n "$cross" ]] && ! dpkg --print-foreign-architectures | grep -qx "$cross"; then
  "${as_root[@]}" dpkg --add-architecture "$cross"
  "${as_root[@]}" apt-get update </dev/null
fi
if ! "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}" </dev/null; then
  "${as_root[@]}" apt-get update </dev/null
  if ! "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}" </dev/null; then
    echo "install-deps: apt-get could not install: ${missing[*]}" >&2
    exit 1
  fi
fi
echo "install-deps: done"
