#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/ui-deps.sh"
"$root/scripts/build.sh"
"$root/scripts/ctest-step.sh" "$@"
# The fuzz targets over their seed corpora only (a sanitized tree of their own), so they keep compiling.
"$root/scripts/fuzz.sh" seeds
