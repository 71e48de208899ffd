#!/usr/bin/env bash
# The live echo benchmark: calls on the paced virtual card in real time (qv_echo_live_bench), over
# the grid of hidden latencies (buffering in the room that the card does not report), engines and
# frames per buffer, with 30 s of espeak-ng speech as the far end; plus the clocks of capture and
# playback ±500 ppm apart over 60 s, and three runs of one case for the run-to-run spread. Every
# case prints its per-second echo reduction, blocks paired and measured against true echo delay,
# and a RESULT line with PASS or FAIL; the summary at the end lists them all.
#
#   bench/echo_live.sh [options]
#     --build DIR        the bench build (default build/bench; cmake --preset bench first)
#     --jobs N           cases run at once, each on its own card (default 6)
#     --seconds S        length of a grid case (default 30; the drift cases run twice as long)
#     --hidden "MS ..."  hidden latencies (default "0 60 150 250")
#     --engines "E ..."  aecm, apm (default both)
#     --frames "N ..."   frames per buffer (default "160 320 800")
#     --no-grid | --no-drift | --no-repeat   leave that part out
#     --out DIR          where the speech, the rooms and each case's output go (default a temporary
#                        directory, removed at the end)
#
# One case alone: bench/echo_live.sh --hidden 150 --engines apm --frames 320 --seconds 10 --no-drift --no-repeat
# Exit status 0 when every case passes, 1 when one fails, 2 on a usage or set-up error.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
jobs=6
seconds=30
hidden="0 60 150 250"
engines="aecm apm"
frames="160 320 800"
grid=1 drift=1 repeat=1
out=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --hidden) hidden=$2; shift ;;
    --engines) engines=$2; shift ;;
    --frames) frames=$2; shift ;;
    --no-grid) grid="" ;;
    --no-drift) drift="" ;;
    --no-repeat) repeat="" ;;
    --out) out=$2; shift ;;
    *) echo "echo_live: unknown option $1 (see the top of $0)" >&2; exit 2 ;;
  esac
  shift
done

bench=$build/bench/qv_echo_live_bench
if [[ ! -x $bench ]]; then
  echo "echo_live: $bench is missing (cmake --preset bench && cmake --build --preset bench --target qv_echo_live_bench)" >&2
  exit 2
fi
for tool in espeak-ng sox; do
  command -v $tool >/dev/null || { echo "echo_live: $tool is missing (scripts/install-deps.sh --bench)" >&2; exit 2; }
done
if [[ -z $out ]]; then
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
mkdir -p "$out/rooms" "$out/cases"

# The far end: about 32 s of English speech at 8000 Hz, peaks at -3 dBFS (the calls repeat it).
speech=$out/speech.raw
espeak-ng -v en-us -s 150 -f tests/aec/echo_live_speech.txt --stdout |
  sox -t wav - -t raw -r 8000 -e signed -b 16 -c 1 "$speech" gain -n -3

# The cases, one line each: name, then the bench's arguments.
cases=$out/cases.txt
: >"$cases"
if [[ -n $grid ]]; then
  for h in $hidden; do for e in $engines; do for f in $frames; do
    echo "grid-$e-$f-h$h --engine $e --frames $f --hidden $h --seconds $seconds" >>"$cases"
  done; done; done
fi
if [[ -n $drift ]]; then
  for p in 500 -500; do
    echo "drift-apm-320-h60-p$p --engine apm --frames 320 --hidden 60 --drift $p --seconds $((seconds * 2))" >>"$cases"
  done
fi
if [[ -n $repeat ]]; then
  for run in 1 2 3; do
    echo "repeat-apm-320-h150-r$run --engine apm --frames 320 --hidden 150 --seconds $seconds" >>"$cases"
  done
fi
n=$(wc -l <"$cases")
echo "echo_live: $n cases, $jobs at a time, in real time"

run_case() {
  local name=$1; shift
  "$bench" --speech "$speech" --dir "$out/rooms" --label "$name" "$@" >"$out/cases/$name.txt" 2>"$out/cases/$name.err" || true
  grep '^RESULT' "$out/cases/$name.txt" || echo "RESULT $name FAIL (no result: see $out/cases/$name.err)"
}
export -f run_case
export bench speech out
xargs -P "$jobs" -L 1 bash -c 'run_case "$@"' _ <"$cases" >/dev/null

# Every case in the order of the list, then the summary.
status=0
summary=()
while read -r name _; do
  cat "$out/cases/$name.txt" 2>/dev/null || true
  line=$(grep '^RESULT' "$out/cases/$name.txt" 2>/dev/null || echo "RESULT $name FAIL (no result)")
  summary+=("$line")
  [[ $line == *" PASS" ]] || status=1
done <"$cases"

# Three runs of one case: their mean echo reduction within 3 dB of each other.
if [[ -n $repeat ]]; then
  means=$(grep -h '^RESULT repeat-' "$out"/cases/repeat-*.txt 2>/dev/null | sed -n 's/.*erle_mean=\([-0-9.na]*\).*/\1/p')
  spread=$(echo "$means" | awk 'BEGIN { lo = 1e9; hi = -1e9; n = 0 }
    $1 != "nan" && $1 != "" { n++; if ($1 < lo) lo = $1; if ($1 > hi) hi = $1 }
    END { if (n < 3) print "n/a"; else printf "%.1f", hi - lo }')
  if [[ $spread != n/a ]] && awk -v s="$spread" 'BEGIN { exit !(s <= 3.0) }'; then verdict=PASS; else verdict=FAIL; status=1; fi
  summary+=("RESULT repeat spread of the mean ERLE over 3 runs: ${spread} dB (goal <= 3 dB) $verdict")
fi

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
