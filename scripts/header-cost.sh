#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Measures what including one public header costs a host: for each header, a one-line host file
# (the include and an empty main) is compiled RUNS times (-std=c++17 -O2 -c, the package's
# definitions) and the median wall time is printed with the preprocessed line count. A
# measurement, not a test: the figures depend on the machine and its load.
#
#   scripts/header-cost.sh [RUNS] [HEADER...]     default 9 runs, every public header
#   CXX=clang++ scripts/header-cost.sh            another compiler
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-9}
shift || true
cxx=${CXX:-c++}
headers=("$@")
if [[ ${#headers[@]} -eq 0 ]]; then
  # The umbrella header, the light platform header and one header per component family.
  headers=(qv_media.h qv_platform.h qv_platform_base.h qv_frame.h qv_media_dev_base.h
           qv_acodec.h qv_audio_codec.h qv_audio_param.h qv_audio_hw.h qv_audio_input.h
           qv_audio_output.h qv_audio_aec.h qv_overlay.h qv_nv12.h qv_font_cache.h
           qv_overlay_config.h qv_time_ctx.h)
fi
flags=(-std=c++17 -O2 -Iinclude -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_DISABLE_STD_ALIGNED_ALLOC)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "$($cxx --version | head -1), $runs runs each, median wall time"
printf '%-24s %10s %12s\n' header seconds lines
for h in "${headers[@]}"; do
  printf '#include <qv/media/%s>\nint main() { return 0; }\n' "$h" >"$work/host.cpp"
  lines=$("$cxx" "${flags[@]}" -E "$work/host.cpp" | wc -l)
  times=()
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$cxx" "${flags[@]}" -c "$work/host.cpp" -o "$work/host.o"
    times+=($(( $(date +%s%N) - start )))
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
  printf '%-24s %10.2f %12d\n' "$h" "$(echo "$median / 1000000000" | bc -l)" "$lines"
done
