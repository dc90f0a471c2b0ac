#!/usr/bin/env bash
# Installs what is missing, builds, and starts the hub. Extra arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${CORVANE_BUILD_DIR:-$root/build}
exec "$build/app/quillory_corvane" "$@"
