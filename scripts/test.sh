#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/ui-deps.sh"
"$root/scripts/build.sh"
# The fuzz targets' sanitized tree builds beside the tests at the lowest priority: most tests wait on
# processes, sockets and timers, and the compiler takes only the CPU time they leave.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
fuzz_log=$(mktemp)
nice -n 19 "$root/scripts/fuzz.sh" build >"$fuzz_log" 2>&1 &
fuzz_build=$!
trap 'kill_tree "$fuzz_build"; rm -f "$fuzz_log"' EXIT
"$root/scripts/ctest-step.sh" "$@"
wait "$fuzz_build" || { cat "$fuzz_log" >&2; echo "the fuzz targets did not build" >&2; exit 1; }
# The fuzz targets over their seed corpora only, so they keep compiling and their findings stay fixed.
"$root/scripts/fuzz.sh" seeds
