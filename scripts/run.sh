#!/usr/bin/env bash
# Builds everything, registers the module into a registry file and plays a
# short run through the filter, printing the summary. Extra arguments go to
# play (e.g. scripts/run.sh --frames 1000 --read-only).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${PE_BUILD_DIR:-$root/build}
"$root/scripts/build.sh" "$dir"
registry=${PICTURE_EVENTS_REGISTRY:-$dir/picture-events.reg}
"$dir/bin/picture-events" --registry "$registry" register
exec "$dir/bin/picture-events" --registry "$registry" play --frames 300 "$@"
