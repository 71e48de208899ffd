#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo command: installs what is missing, builds the library and the demo host with the
# release preset, and runs the demo (examples/qv_media_demo) with no arguments, or with the
# arguments given here (for example --help). Output goes to demo-out/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release --parallel "$(nproc)" --target qv_media_demo
exec build/release/examples/qv_media_demo "$@"
