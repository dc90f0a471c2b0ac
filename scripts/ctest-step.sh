#!/usr/bin/env bash
# The test command's ctest step (scripts/test.sh runs it; scripts/stress-tests.sh runs it under load),
# in the build tree. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "${CORVANE_BUILD_DIR:-$root/build}"
exec ctest --output-on-failure -j "$(nproc)" --timeout 300 "$@"
