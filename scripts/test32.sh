#!/usr/bin/env bash
# Builds everything for 32-bit x86 (the target's pointer size and __stdcall)
# and runs every test there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${PE_BUILD_DIR:-$root/build-i386}
"$root/scripts/build.sh" "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i386.cmake" \
  -DPE_GTEST_FROM_SOURCE=ON -DPE_BUILD_BENCH=OFF "$@"
ctest --test-dir "$dir" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
