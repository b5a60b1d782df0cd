#!/usr/bin/env bash
# Builds everything (native 64-bit) and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${PE_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$dir" "$@"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
