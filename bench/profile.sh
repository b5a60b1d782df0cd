#!/usr/bin/env bash
# Callgrind profiles of the per-sample path: instructions (Ir) and locked
# read-modify-write operations (Ge, callgrind's global bus events) per
# sample, as a call tree by step, for the floor, the direct path and the
# filter with events off and on.
#   bench/profile.sh [OUT_DIR]   (default build-profile/profiles)
# Builds pe_sample_path_bench in Release with debug information (build-profile/,
# the same code as bench/run's) and writes one callgrind file and one tree
# (CASE.txt) per case into OUT_DIR. Run it as a benchmark:
#   flock /work/bench.lock taskset -c 12-14 bench/profile.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-profile"
out=${1:-$build/profiles}
command -v valgrind >/dev/null || { echo "bench/profile.sh: valgrind is needed" >&2; exit 2; }

"$root/scripts/bootstrap.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-6}" --target pe_sample_path_bench >/dev/null
mkdir -p "$out"

# name, benchmark filter, root function, a function called once per sample
cases=(
  "floor|^1_floor_required_without_receive$|BM_FloorRequired<false>|QueryInterface"
  "direct|^2_direct$|BM_Direct|GetBuffer"
  "events_off|^3_filter_events_off|BM_ThroughFilter|GetBuffer"
  "events_on|^4_filter_events_on|BM_ThroughFilter|GetBuffer"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name filter function per_sample <<<"$entry"
  profile="$out/$name.callgrind"
  # Callers kept apart six deep, so that a function called from two steps
  # (a sample's Release inside and after Receive) is counted in each.
  valgrind --tool=callgrind --collect-bus=yes --separate-callers=6 --callgrind-out-file="$profile" \
    "$build/bin/pe_sample_path_bench" --benchmark_filter="$filter" --benchmark_min_time=0.2 >/dev/null 2>&1
  python3 "$root/bench/profile_tree.py" "$profile" --root "$function" --per-sample "$per_sample" \
    --depth 4 >"$out/$name.txt"
  echo "== $name ($out/$name.txt)"
  sed -n '1,4p' "$out/$name.txt"
done
