#!/usr/bin/env bash
# The whole test suite under load, to show that no test passes only on an idle machine. Two passes,
# each stopping at the first failing repetition:
#   1. every test three times at -j (twice the cores) while one busy loop per core runs beside it;
#   2. every test three times pinned to two cores (taskset -c 0,1) at -j4.
# Not run by CI (it takes a multiple of the test command's time). Extra arguments go to ctest
# (e.g. -R test_ws to stress one area). Builds first, like scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
repeat=${STRESS_REPEAT:-3}
"$root/scripts/install-deps.sh"
"$root/scripts/ui-deps.sh"
"$root/scripts/build.sh"
cd "$build"
cores=$(nproc)

busy=()
stop_busy() {
  [[ ${#busy[@]} -eq 0 ]] || kill "${busy[@]}" 2>/dev/null || true
  busy=()
}
trap stop_busy EXIT

status=0
start=$(date +%s)
for ((i = 0; i < cores; i++)); do
  (while :; do :; done) &
  busy+=($!)
done
echo "stress pass 1: -j$((2 * cores)), $cores busy loops, repeat until-fail:$repeat" >&2
ctest -j "$((2 * cores))" --timeout 900 --repeat "until-fail:$repeat" --output-on-failure "$@" || status=1
stop_busy
pass1=$(($(date +%s) - start))

start=$(date +%s)
echo "stress pass 2: taskset -c 0,1, -j4, repeat until-fail:$repeat" >&2
taskset -c 0,1 ctest -j 4 --timeout 900 --repeat "until-fail:$repeat" --output-on-failure "$@" || status=1
pass2=$(($(date +%s) - start))

echo "stress: pass 1 ${pass1}s, pass 2 ${pass2}s, $([[ $status -eq 0 ]] && echo passed || echo FAILED)"
exit "$status"
