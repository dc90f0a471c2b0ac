#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/ui-deps.sh"
"$root/scripts/build.sh"
# The fuzz targets' sanitized tree builds beside the tests at the lowest priority: most tests wait on
# processes, sockets and timers, and the compiler takes only the CPU time they leave.
# A session of its own, so that a failed ctest step stops the whole build (its process group).
fuzz_log=$(mktemp)
setsid nice -n 19 "$root/scripts/fuzz.sh" build >"$fuzz_log" 2>&1 </dev/null &
fuzz_build=$!
trap 'kill -- -"$fuzz_build" 2>/dev/null || true; rm -f "$fuzz_log"' EXIT
"$root/scripts/ctest-step.sh" "$@"
wait "$fuzz_build" || { cat "$fuzz_log" >&2; echo "the fuzz targets did not build" >&2; exit 1; }
# The fuzz targets over their seed corpora only, so they keep compiling and their findings stay fixed.
"$root/scripts/fuzz.sh" seeds
