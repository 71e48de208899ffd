#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (preset fuzz: clang, AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every target for <seconds> on its committed corpus fuzz/corpus/<target>/ plus the new
# inputs it finds. Fails when any target reports a crash, a leak, a sanitizer finding or a timeout.
#
#   scripts/fuzz.sh <seconds> [target...]      (default: every target)
#   FUZZ_PARALLEL=<n>   targets run at once (default: half the cores, at least 1)
#
# New inputs go to build/fuzz/corpus-new/<target>/ (never into the committed corpus); crash
# reproducers go to build/fuzz/artifacts/<target>/, logs to build/fuzz/logs/<target>.log.
# A target listed in fuzz/skip.txt ("<target> <reason>") is not run; its reason is printed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: scripts/fuzz.sh <seconds> [target...]}
shift
parallel=${FUZZ_PARALLEL:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --parallel "$(nproc)"

out=build/fuzz
bin=$out/fuzz
if [ $# -gt 0 ]; then
    targets=("$@")
else
    mapfile -t targets < <(find "$bin" -maxdepth 1 -type f -name 'fuzz_*' -executable -printf '%f\n' | sed 's/^fuzz_//' | sort)
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz.sh: no fuzz targets built" >&2; exit 1; }

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"

run_one() {
    local t=$1
    local corpus=fuzz/corpus/$t new=$out/corpus-new/$t art=$out/artifacts/$t log=$out/logs/$t.log
    mkdir -p "$new" "$art" "$corpus" "$(dirname "$log")"
    # Inputs in the committed corpus are run first, then mutated for the rest of the time.
    if "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$art/" "$new" "$corpus" >"$log" 2>&1; then
        echo "fuzz: $t passed: $(grep -E '^#[0-9]+' "$log" | tail -1)"
        echo pass >"$out/status/$t"
        return 0
    fi
    echo fail >"$out/status/$t"
    echo "fuzz: $t FAILED (log $log, reproducers in $art/):"
    grep -E 'ERROR:|SUMMARY:|runtime error|Test unit written' "$log" | head -20
    return 1
}

rm -rf "$out/status"; mkdir -p "$out/status"
failed=0
ran=()
for t in "${targets[@]}"; do
    if [ ! -x "$bin/fuzz_$t" ]; then echo "fuzz: no target $t" >&2; failed=1; continue; fi
    if [ -f fuzz/skip.txt ] && grep -q "^$t " fuzz/skip.txt; then
        echo "fuzz: $t SKIPPED: $(grep "^$t " fuzz/skip.txt | cut -d' ' -f2-)"
        continue
    fi
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    run_one "$t" &
    ran+=("$t")
done
wait
for t in "${ran[@]}"; do
    [ "$(cat "$out/status/$t" 2>/dev/null)" = pass ] || failed=1
done
[ $failed -eq 0 ] && echo "fuzz: all targets passed ($seconds s each)"
exit $failed
