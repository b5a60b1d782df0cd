#!/usr/bin/env bash
# format_check.sh: fails when a tracked C++ file is not as clang-format writes
# it (.clang-format at the root), naming each line. `clang-format -i FILE`
# fixes one file.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.h' '*.cc' '*.hpp' | xargs -0 -r clang-format-14 --dry-run -Werror
echo "format_check.sh: every C++ file is formatted"
