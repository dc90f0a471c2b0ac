#!/usr/bin/env bash
# The whole test suite under load, to show that no test passes only on an idle machine. Three passes,
# each stopping at its first failure (the next pass still runs):
#   loaded:   the test command's ctest step (scripts/ctest-step.sh: -j twice the cores and two, its timeouts)
#             beside the load of scripts/load-hog.sh (one busy loop per core and an fsync writer), as
#             on a user's machine or a shared CI host (scripts/test.sh --under-load: one such run);
#             repeated three times in a row;
#   repeated: every test three times at -j (twice the cores) beside the same load;
#   pinned:   every test three times pinned to two cores (taskset -c 0,1) at -j4.
# STRESS_PASSES picks passes (e.g. STRESS_PASSES=loaded); STRESS_REPEAT sets the repetitions. Run the
# script itself under taskset (taskset -c 6,7 scripts/stress-tests.sh) to load only those cores: the
# job count and the busy loops follow the cores it may use. Not run by CI (it takes a multiple of
# the test command's time). Extra arguments go to ctest (e.g. -R test_ws to stress one area). Builds
# first, like scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
repeat=${STRESS_REPEAT:-3}
passes=${STRESS_PASSES:-loaded repeated pinned}
"$root/scripts/install-deps.sh"
"$root/scripts/ui-deps.sh"
"$root/scripts/build.sh"
cd "$build"
cores=$(nproc)

# shellcheck source=scripts/load-hog.sh
source "$root/scripts/load-hog.sh"
trap hog_stop EXIT

status=0
summary=()
run_pass() {
  local name=$1 started rc=0
  shift
  started=$(date +%s)
  "$@" || rc=1
  [[ $rc -eq 0 ]] || status=1
  summary+=("$name $(($(date +%s) - started))s $([[ $rc -eq 0 ]] && echo passed || echo FAILED)")
}

loaded() {
  local i
  for ((i = 1; i <= repeat; i++)); do
    echo "stress pass loaded, run $i of $repeat: the ctest step at -j$((2 * cores)) beside the load" >&2
    "$root/scripts/ctest-step.sh" "$@" || return 1
  done
}

for pass in $passes; do
  case $pass in
    loaded)
      hog_start
      run_pass loaded loaded "$@"
      hog_stop
      ;;
    repeated)
      hog_start
      echo "stress pass repeated: -j$((2 * cores)) beside the load, repeat until-fail:$repeat" >&2
      run_pass repeated ctest -j "$((2 * cores))" --timeout 900 --repeat "until-fail:$repeat" --output-on-failure "$@"
      hog_stop
      ;;
    pinned)
      echo "stress pass pinned: taskset -c 0,1, -j4, repeat until-fail:$repeat" >&2
      run_pass pinned taskset -c 0,1 ctest -j 4 --timeout 900 --repeat "until-fail:$repeat" --output-on-failure "$@"
      ;;
    *)
      echo "unknown stress pass: $pass (loaded, repeated, pinned)" >&2
      exit 2
      ;;
  esac
done

echo "stress: $(IFS=';'; echo "${summary[*]}"); $([[ $status -eq 0 ]] && echo passed || echo FAILED)"
exit "$status"
