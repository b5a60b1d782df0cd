#!/usr/bin/env bash
# Builds everything and runs the main program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${PE_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$dir"
exec "$dir/bin/platform_smoke" "$@"
