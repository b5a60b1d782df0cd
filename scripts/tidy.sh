#!/usr/bin/env bash
# tidy.sh [BUILD_DIR [FILE_REGEX]]: clang-tidy with the project's .clang-tidy on every
# translation unit of the tree (the native build's compile_commands.json), in
# parallel; any finding fails. Configures the build folder when it has no
# compile_commands.json yet. PE_TIDY_JOBS sets the parallelism (default: every
# core). FILE_REGEX narrows the run to the matching files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-${PE_BUILD_DIR:-$root/build}}
if [[ ! -f $dir/compile_commands.json ]]; then
  PE_BOOTSTRAP_GSTREAMER=1 "$root/scripts/bootstrap.sh"
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPE_BUILD_GSTREAMER=ON >/dev/null
fi
# The tree's own sources only: not the generated translation units of the
# build folders (their headers are checked through the sources that use them).
work=$(mktemp -d "${TMPDIR:-/tmp}/pe-tidy.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/log
# g++'s own options that clang does not know (the test module's
# -fno-gnu-unique) would stop clang-tidy on that file: left out of its copy
# of the compile commands.
sed -e 's/ -fno-gnu-unique//g' "$dir/compile_commands.json" >"$work/compile_commands.json"
status=0
run-clang-tidy-14 -p "$work" -quiet -j "${PE_TIDY_JOBS:-$(nproc)}" \
  "${2:-^$root/(?!build)}" >"$log" 2>&1 || status=$?
# The commands run and clang-tidy's counts of what it left out are noise;
# findings stay.
grep -v -e '^clang-tidy-14 ' -e '^[0-9]* warnings\? \(and [0-9]* errors\? \)\?generated\.$' -e '^Suppressed [0-9]* warnings' \
  -e '^Use -header-filter' -e '^Use -system-headers' -e '^$' "$log" || true
if [[ $status -ne 0 ]]; then
  echo "tidy.sh: clang-tidy has findings (above)" >&2
  exit "$status"
fi
echo "tidy.sh: no findings"
