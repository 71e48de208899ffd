#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what libqv_media exports against the list kept in the tree, so that an export added or
# lost by accident, or a changed signature or virtual table, fails CI.
#
#   scripts/check-abi.sh [BUILD_DIR]            compare (default build/release, the g++ release preset)
#   scripts/check-abi.sh [BUILD_DIR] --update   rewrite the list after an intended change
#   scripts/check-abi.sh [BUILD_DIR] --against OLD.so
#                                               also run abidiff (abigail-tools) against an
#                                               older build, e.g. the last release
#
# The list (abi/libqv_media.<machine>.symbols) holds one line per exported symbol, demangled:
# "function NAME" or "object SIZE NAME" (a virtual table's size changes with its slots), after a
# first line with the SONAME. It is made from the release preset's build (g++) on x86-64; other
# compilers or machines may emit other inline copies, sizes or manglings, so compare the same
# build. Every exported name must also belong to the public API: namespace qv (with its classes'
# type information, virtual tables and thunks), the x_log_ functions, or one of WebRTC's option
# identifiers (see below). And every class defined and every free function declared in
# include/qv/media must be marked QV_MEDIA_API.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/release
update=0
against=
while [[ $# -gt 0 ]]; do
  case $1 in
    --update) update=1 ;;
    --against) against=$2; shift ;;
    *) build=$1 ;;
  esac
  shift
done

# Public classes and out-of-line free functions of include/qv/media must carry QV_MEDIA_API: an
# unmarked one is hidden, and a host cannot link it although every test (which links the static
# qv_media_testing) passes. Class definitions and function declarations start at column 0.
unmarked=$( { grep -nE '^class [A-Za-z_]' include/qv/media/*.h | grep -v 'QV_MEDIA_API' |
                grep -vE ';[[:space:]]*(//.*)?$' || true
              grep -nE '^[A-Za-z_][A-Za-z0-9_:<>*&, ]* [*&]*[A-Za-z_][A-Za-z0-9_]*\(' include/qv/media/*.h |
                grep -vE '^[^:]+:[0-9]+:(QV_MEDIA_API|static_assert|typedef|template|inline|constexpr|using|return|namespace)' |
                grep -v '{' || true; } )
if [[ -n "$unmarked" ]]; then
  echo "check-abi: public declarations without QV_MEDIA_API:" >&2
  echo "$unmarked" | sed 's/^/  /' >&2
  exit 1
fi

lib="$build/libqv_media.so"
test -e "$lib" || { echo "check-abi: $lib not found (build the release preset first)" >&2; exit 1; }
lib=$(readlink -f "$lib")
# The machine the library was built for (a cross build is checked against its own list).
case $(readelf -h "$lib" | sed -n 's/^ *Machine: *//p') in
  *X86-64*) machine=x86_64 ;;
  AArch64) machine=aarch64 ;;
  ARM) machine=arm ;;
  *) machine=unknown ;;
esac
list="abi/libqv_media.$machine.symbols"
current=$(mktemp)
trap 'rm -f "$current" "$current.names"' EXIT

{
  echo "soname $(readelf -d "$lib" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')"
  # readelf: Num: Value Size Type Bind Vis Ndx Name. Defined, global, weak or unique (g++'s
  # STB_GNU_UNIQUE for the statics of inline functions and templates, which the dynamic linker
  # keeps once per process), not the linker's own version symbols.
  readelf --dyn-syms -W "$lib" |
    awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK" || $5 == "UNIQUE") && $4 != "NOTYPE" && $8 != "" {
           name = $8; sub(/@.*/, "", name)
           if ($4 == "FUNC" || $4 == "IFUNC") print "function", name; else print "object", $3, name
         }' |
    c++filt | LC_ALL=C sort
} >"$current"

# Names outside the public API. WebRTC's configuration option identifiers are exported on
# purpose: the address of each is the key under which the audio processing module looks an
# option up, so the library's copy must be the module's (src/qv_media.version, apm_engine.cpp).
sed -E 's/^(function|object [0-9]+) //' "$current" | tail -n +2 >"$current.names"
stray=$(grep -Ev '^((typeinfo( name)?|vtable|VTT|guard variable) for |(non-)?virtual thunk to )?qv::|^x_log_(entry|set_sink|set_threshold)\(|^webrtc::Config::identifier<webrtc::[A-Za-z]+>\(\)::id_placeholder$' \
        "$current.names" || true)
if [[ -n "$stray" ]]; then
  echo "check-abi: libqv_media exports symbols outside its public API:" >&2
  echo "$stray" | sed 's/^/  /' >&2
  echo "check-abi: mark only public declarations with QV_MEDIA_API; see src/qv_media.version" >&2
  exit 1
fi

count=$(($(wc -l <"$current") - 1))
if [[ $update -eq 1 ]]; then
  cp "$current" "$list"
  echo "check-abi: wrote $list ($count symbols)"
elif [[ ! -f "$list" ]]; then
  echo "check-abi: no list for $machine ($list); make one with: scripts/check-abi.sh $build --update" >&2
  exit 1
elif ! diff -u --label "$list (kept)" --label "$lib (built)" "$list" "$current"; then
  cat >&2 <<MSG
check-abi: the exported symbols differ from $list (- kept, + built).
  An unintended change: a declaration lost or gained QV_MEDIA_API, a signature or a virtual
  function changed. If the change is intended (new public API, or an ABI change that comes with
  a new minor version while the major version is 0), update the list and commit it:
    scripts/check-abi.sh $build --update
MSG
  exit 1
else
  echo "check-abi: $count exported symbols, as listed in $list"
fi

if [[ -n "$against" ]]; then
  command -v abidiff >/dev/null || { echo "check-abi: abidiff missing (abigail-tools)" >&2; exit 1; }
  abidiff --headers-dir2 include --no-added-syms "$against" "$lib"
  echo "check-abi: abidiff found no incompatible change against $against"
fi
