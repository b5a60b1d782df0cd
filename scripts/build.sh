#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures (once) and builds the project.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
"$root/scripts/bootstrap.sh"
# In CI (CI=true) warnings are errors; said each time, so a build folder
# configured once in CI does not keep it.
werror=OFF
[[ ${CI:-} == true ]] && werror=ON
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPE_WERROR=$werror "$@" >/dev/null
cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
