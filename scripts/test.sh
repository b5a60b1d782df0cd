#!/usr/bin/env bash
# Builds everything (native 64-bit) and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${PE_BUILD_DIR:-$root/build}
# The native build has the GStreamer plugin and its tests.
PE_BOOTSTRAP_GSTREAMER=1 "$root/scripts/build.sh" "$dir" -DPE_BUILD_GSTREAMER=ON "$@"
ctest --test-dir "$dir" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
