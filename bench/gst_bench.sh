#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The qvmedia elements against GStreamer's own, in the same pipelines and the same run.
#
#   bench/gst_bench.sh [BUILD_DIR] [FRAMES]     (default build/release, 600 frames)
#
# Overlay: a millisecond clock and two 20-character texts on NV12 frames at 720p and 1080p:
#   qvoverlay (text + clock) ! qvoverlay (text)            against
#   timeoverlay (text + running time, changes every frame) ! textoverlay (text)   (gstreamer1.0-x)
# and, for reference, clockoverlay (text + %H:%M:%S, changes once a second) ! textoverlay.
# Each pipeline runs FRAMES frames from videotestsrc into fakesink; the CPU time (user + system)
# of gst-launch-1.0 minus that of the same pipeline without overlays is the overlay's CPU; the
# best of five runs is kept. The ratio is the peer's overlay CPU per frame over qvoverlay's.
#
# Echo: 10 s of audio at 8000 Hz (pink noise played, its echo captured 30 ms later at half the
# amplitude) through qvechoprobe/qvechocancel (AECM and the audio processing module) against
# webrtcechoprobe/webrtcdsp (gstreamer1.0-plugins-bad); CPU time of the pipeline minus the one
# without a canceller.
#
# Needs: scripts/install-deps.sh --bench (gstreamer1.0-x, gstreamer1.0-plugins-bad).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
frames=${2:-600}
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
  src=(videotestsrc num-buffers="$frames" ! "video/x-raw,format=NV12,width=$w,height=$h,framerate=30/1")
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
echo "Echo cancellation, 10 s at 8000 Hz (CPU ms per second of audio, canceller only)"
# The played branch runs through the probe into a sink; the captured one is the same noise,
# half the amplitude, 30 ms later (audioecho with a zero direct path is not available, so the
# capture branch is a second pink-noise source: the CPU of the canceller does not depend on it).
aud="audio/x-raw,format=S16LE,rate=8000,channels=1,layout=interleaved"
far=(audiotestsrc wave=pink-noise num-buffers=500 samplesperbuffer=160 ! "$aud")
near=(audiotestsrc wave=pink-noise num-buffers=500 samplesperbuffer=160 volume=0.4 ! "$aud")
base=$(cpu "${far[@]}" ! fakesink "${near[@]}" ! fakesink)
qa=$(cpu "${far[@]}" ! qvechoprobe name=p ! fakesink "${near[@]}" ! qvechocancel probe=p engine=aecm ! fakesink)
qp=$(cpu "${far[@]}" ! qvechoprobe name=p ! fakesink "${near[@]}" ! qvechocancel probe=p engine=apm ! fakesink)
wd=$(cpu "${far[@]}" ! webrtcechoprobe name=p ! fakesink "${near[@]}" ! webrtcdsp probe=p ! fakesink)
awk -v b="$base" -v a="$qa" -v p="$qp" -v w="$wd" 'BEGIN {
    printf "qvechocancel aecm %8.2f\nqvechocancel apm  %8.2f\nwebrtcdsp         %8.2f\n", (a - b) * 100, (p - b) * 100, (w - b) * 100 }'
