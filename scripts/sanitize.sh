#!/usr/bin/env bash
# sanitize.sh address|thread: builds with clang and the sanitizer
# (address means address+undefined) and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:?usage: sanitize.sh address|thread}
PE_BOOTSTRAP_SANITIZERS=1 "$root/scripts/bootstrap.sh"
# Under ASan the GStreamer plugin and its tests are built too (the tests
# load the plugin in their own process); TSan leaves them out.
if [[ $kind == address ]]; then PE_BOOTSTRAP_GSTREAMER=1 "$root/scripts/bootstrap.sh"; fi
dir=$root/build-$kind
# Asserts stay on here (no -DNDEBUG): a check that only debug builds compile
# is compiled and run by CI somewhere.
"$root/scripts/build.sh" "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DPE_SANITIZE="$kind" \
  -DPE_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g"
ctest --test-dir "$dir" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}"
