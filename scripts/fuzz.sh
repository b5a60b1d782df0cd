#!/usr/bin/env bash
# fuzz.sh [--time SECONDS] [--parallel] [target...]: builds the libFuzzer
# targets (clang, address+undefined sanitizers) in build-fuzz/ and runs each
# for SECONDS (default 60) on a scratch copy of its seeds in
# fuzz/corpus/<target>/, so nothing is written into the repository. Prints
# the executions of each target; a crash or a broken property fails the
# script and names the reproducer. With no target named, all of them run:
# one after the other, or with --parallel all at once (one core each).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
all_targets=(pe_registry_file_fuzzer pe_media_type_fuzzer pe_sample_path_fuzzer pe_y4m_fuzzer)
seconds=60
parallel=0
targets=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --time) seconds=${2:?--time needs SECONDS}; shift 2 ;;
    --time=*) seconds=${1#--time=}; shift ;;
    --parallel) parallel=1; shift ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[[ ${#targets[@]} -gt 0 ]] || targets=("${all_targets[@]}")
for target in "${targets[@]}"; do
  [[ -d $root/fuzz/corpus/$target ]] || { echo "fuzz.sh: no such target: $target" >&2; exit 2; }
done

PE_BOOTSTRAP_SANITIZERS=1 "$root/scripts/bootstrap.sh"
dir=$root/build-fuzz
werror=OFF
[[ ${CI:-} == true ]] && werror=ON
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DPE_WERROR=$werror -DPE_SANITIZE=address -DPE_BUILD_FUZZ=ON -DPE_BUILD_TESTS=OFF -DPE_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pe-fuzz.XXXXXX")

# One target's run; its log, exit code and reproducers stay in its folder.
run_target() {
  local target=$1 work=$scratch/$1
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -r "$root/fuzz/corpus/$target/." "$work/corpus/"
  local status=0
  # LSan checks every input (detect_leaks). The memory limit leaves room for
  # the largest frame that a YUV4MPEG2 header may name.
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    "$dir/bin/$target" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=4096 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/fuzz.log" 2>&1 || status=$?
  echo "$status" >"$work/status"
}

report_target() {
  local target=$1 work=$scratch/$1
  local status executions artifacts
  status=$(cat "$work/status")
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -n 1)
  echo "$target: ${executions:-?} executions in ${seconds}s"
  artifacts=$(find "$work/artifacts" -type f | sort)
  if [[ $status -ne 0 || -n $artifacts ]]; then
    failed=$((failed + 1))
    echo "$target: FAILED (exit $status); the end of its log ($work/fuzz.log):"
    tail -n 60 "$work/fuzz.log"
    for artifact in $artifacts; do echo "$target: reproducer: $artifact (run: $dir/bin/$target $artifact)"; done
  fi
}

failed=0
if [[ $parallel -eq 1 ]]; then
  echo "== ${targets[*]}: ${seconds}s each, all at once"
  for target in "${targets[@]}"; do run_target "$target" & done
  wait
  for target in "${targets[@]}"; do report_target "$target"; done
else
  for target in "${targets[@]}"; do
    echo "== $target: ${seconds}s"
    run_target "$target"
    report_target "$target"
  done
fi
echo "fuzz: $((${#targets[@]} - failed)) passed, $failed failed"
if [[ $failed -ne 0 ]]; then
  echo "fuzz.sh: a target failed; logs and reproducers are in $scratch"
  exit 1
fi
rm -rf "$scratch"
