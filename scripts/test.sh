#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/ui-deps.sh"
"$root/scripts/build.sh"
build=${CORVANE_BUILD_DIR:-$root/build}
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
# The fuzz targets over their seed corpora only (a sanitized tree of their own), so they keep compiling.
"$root/scripts/fuzz.sh" seeds
