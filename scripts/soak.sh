#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The soak run: builds the release preset and streams capture and playback on a paced virtual
# sound card for <minutes> with echo cancellation, the codecs and the overlay running; reports
# lost frames (sequence gaps), resident memory growth, CPU time per second of audio, the queue
# depths (playback audio waiting, capture frames in flight) and what the bounds dropped or refused,
# every 10 s and at the end. Fails when a frame was lost or dropped, a playback write was refused,
# or memory grew past the limit after warm-up.
#
#   scripts/soak.sh <minutes> [no-echo] [no-codecs] [no-overlay]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:?usage: scripts/soak.sh <minutes> [no-echo] [no-codecs] [no-overlay]}
shift
cmake --preset release >/dev/null
cmake --build --preset release --parallel "$(nproc)" --target qv_soak
exec build/release/tests/hardening/qv_soak "$minutes" "$@"
