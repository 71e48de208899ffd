#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The qvmedia elements against GStreamer's own, in the same pipelines and the same run.
#
#   bench/gst_bench.sh [BUILD_DIR] [FRAMES]     (default build/release, 1500 frames)
#
# Overlay: a millisecond clock and two 20-character texts on NV12 frames at 720p and 1080p:
#   qvoverlay (text + clock) ! qvoverlay (text)            against
#   timeoverlay (text + running time, changes every frame) ! textoverlay (text)   (gstreamer1.0-x)
# and, for reference, clockoverlay (text + %H:%M:%S, changes once a second) ! textoverlay.
# Each pipeline runs FRAMES frames from videotestsrc into fakesink; the CPU time (user + system)
# of gst-launch-1.0 minus that of the same pipeline without overlays is the overlay's CPU; the
# best of five runs is kept. The ratio is the peer's overlay CPU per frame over qvoverlay's.
#
# Echo: 8 s of audio at 8000 Hz (QV_BENCH_ECHO_SECONDS), speech-like noise played and its echo
# captured 30 ms later at half the amplitude, through qvechoprobe/qvechocancel (AECM and the
# audio processing module) against webrtcechoprobe/webrtcdsp (gstreamer1.0-plugins-bad) on the
# same files: ERLE of the last second and CPU time of the pipeline minus the one without a
# canceller (real time, one run each).
#
# Needs: scripts/install-deps.sh --bench (gstreamer1.0-x, gstreamer1.0-plugins-bad).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
frames=${2:-1500}
echo_s=${QV_BENCH_ECHO_SECONDS:-8}
runs=5
plugin_dir="$PWD/$build/gst"
[[ -f "$plugin_dir/libgstqvmedia.so" ]] || { echo "gst_bench: no $plugin_dir/libgstqvmedia.so (build first)" >&2; exit 1; }
export GST_PLUGIN_PATH_1_0="$plugin_dir"
export GST_REGISTRY_1_0="$PWD/$build/gst/bench-registry.bin"
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
for e in timeoverlay textoverlay clockoverlay webrtcdsp; do
  gst-inspect-1.0 "$e" >/dev/null 2>&1 || { echo "gst_bench: $e missing (scripts/install-deps.sh --bench)" >&2; exit 1; }
done

# CPU seconds (user + system, microsecond resolution) of one gst-launch-1.0 run, best of $runs.
cpu() {
  python3 - "$runs" "$@" <<'PY'
import resource, subprocess, sys
runs, args = int(sys.argv[1]), sys.argv[2:]
best = None
for _ in range(runs):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["gst-launch-1.0", "-q"] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    best = t if best is None else min(best, t)
print(f"{best:.6f}")
PY
}

text1="Front door camera 01"   # 20 characters
text2="Intercom line open 2"   # 20 characters
echo "Overlay, $frames NV12 frames, ms clock + two 20-character texts (CPU ms per frame, overlay only)"
printf '%-6s %12s %12s %12s %10s %14s\n' size qvoverlay timeoverlay clockoverlay ratio ratio-clock
for size in 1280x720 1920x1080; do
  w=${size%x*}; h=${size#*x}
  # A solid grey picture: the source costs little, so that the overlays' share stands out.
  src=(videotestsrc num-buffers="$frames" pattern=solid-color foreground-color=0xff808080 !
       "video/x-raw,format=NV12,width=$w,height=$h,framerate=30/1")
  base=$(cpu "${src[@]}" ! fakesink)
  qv=$(cpu "${src[@]}" ! qvoverlay text="$text1" time-format="%H:%M:%S.%L" time-source=running-time \
           font-file="$font" font-size=24 ! qvoverlay text="$text2" valignment=bottom font-file="$font" \
           font-size=24 ! fakesink)
  peer=$(cpu "${src[@]}" ! timeoverlay text="$text1" time-mode=running-time font-desc="DejaVu Sans 18" \
             ! textoverlay text="$text2" valignment=bottom font-desc="DejaVu Sans 18" ! fakesink)
  clock=$(cpu "${src[@]}" ! clockoverlay text="$text1" time-format="%H:%M:%S" font-desc="DejaVu Sans 18" \
              ! textoverlay text="$text2" valignment=bottom font-desc="DejaVu Sans 18" ! fakesink)
  awk -v s="${h}p" -v b="$base" -v q="$qv" -v p="$peer" -v c="$clock" -v n="$frames" 'BEGIN {
      qo = (q - b) * 1000 / n; po = (p - b) * 1000 / n; co = (c - b) * 1000 / n;
      if (qo < 0.001) qo = 0.001;
      printf "%-6s %12.3f %12.3f %12.3f %9.1fx %13.1fx\n", s, qo, po, co, po / qo, co / qo }'
done

echo
echo "Echo cancellation, $echo_s s at 8000 Hz: ERLE of the last second and CPU per second of audio"
# The played signal (speech-like noise in syllables) and the microphone's: the played signal at
# half the amplitude, 30 ms later. Both branches run on the pipeline clock in real time, the
# played one ahead through a queue as a sound card's buffer would be; the cleaned capture goes to
# a WAV file whose last second is compared with the echo.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" "$echo_s" <<'PY'
import math, struct, sys, wave
work, seconds = sys.argv[1], int(sys.argv[2])
rate, n = 8000, 8000 * int(sys.argv[2])
seed, lp, far = 12345, 0.0, []
for i in range(n):
    seed = (seed * 1664525 + 1013904223) & 0xffffffff
    white = ((seed >> 8) - (1 << 23)) / float(1 << 23)
    lp = 0.6 * lp + 0.4 * white
    t = i / rate
    syl = 0.5 + 0.5 * math.sin(2 * math.pi * 3.1 * t) * math.sin(2 * math.pi * 0.7 * t + 1)
    far.append(int(lp * 9000 * syl))
delay = rate * 30 // 1000
near = [0] * delay + [int(v * 0.5) for v in far[:n - delay]]
for name, data in (("far", far), ("near", near)):
    with wave.open(f"{work}/{name}.wav", "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
        w.writeframes(struct.pack(f"<{n}h", *data))
PY
# 20 ms buffers, as a sound card delivers them (wavparse would push whole pages of the file, and
# the played branch may run at most 500 ms ahead of the capture).
split=(audiobuffersplit output-buffer-duration=1/50)
far_branch=(filesrc location="$work/far.wav" ! wavparse ! "${split[@]}" !)
far_tail=(! queue max-size-time=100000000 max-size-buffers=0 max-size-bytes=0 ! fakesink sync=true)
near_branch=(filesrc location="$work/near.wav" ! wavparse ! "${split[@]}" !)
near_tail=(! wavenc ! filesink sync=true location="$work/out.wav")
erle() {
  python3 - "$work" <<'PY'
import math, struct, sys, wave
work = sys.argv[1]
def samples(path):
    with wave.open(path, "rb") as w:
        return struct.unpack(f"<{w.getnframes()}h", w.readframes(w.getnframes()))
near, out = samples(f"{work}/near.wav"), samples(f"{work}/out.wav")
e_in = sum(v * v for v in near[-8000:]); e_out = max(1, sum(v * v for v in out[-8000:]))
print(f"{10 * math.log10(e_in / e_out):.1f}")
PY
}
runs=1
base=$(cpu "${far_branch[@]}" identity "${far_tail[@]}" "${near_branch[@]}" identity "${near_tail[@]}")
printf '%-28s %10s %14s\n' canceller "ERLE dB" "CPU ms/s"
for engine in aecm apm; do
  t=$(cpu "${far_branch[@]}" qvechoprobe name=p "${far_tail[@]}" "${near_branch[@]}" qvechocancel probe=p engine=$engine "${near_tail[@]}")
  printf '%-28s %10s %14.2f\n' "qvechocancel engine=$engine" "$(erle)" "$(awk -v t="$t" -v b="$base" -v s="$echo_s" 'BEGIN { print (t - b) * 1000 / s }')"
done
t=$(cpu "${far_branch[@]}" webrtcechoprobe name=p "${far_tail[@]}" "${near_branch[@]}" webrtcdsp probe=p delay-agnostic=true "${near_tail[@]}")
printf '%-28s %10s %14.2f\n' "webrtcdsp (defaults, DA on)" "$(erle)" "$(awk -v t="$t" -v b="$base" -v s="$echo_s" 'BEGIN { print (t - b) * 1000 / s }')"
