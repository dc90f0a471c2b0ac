#!/usr/bin/env bash
# Installs what is missing, builds everything and runs all tests. --under-load (or CORVANE_UNDER_LOAD=1)
# runs the ctest step beside the load of scripts/load-hog.sh (one busy loop per core at normal
# priority and an fsync writer), to show that no test passes only on an idle machine. Other arguments
# go to ctest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
under_load=${CORVANE_UNDER_LOAD:-0}
args=()
for arg in "$@"; do
  if [[ $arg == --under-load ]]; then under_load=1; else args+=("$arg"); fi
done
"$root/scripts/install-deps.sh"
"$root/scripts/ui-deps.sh"
# Fails early on a file that is not formatted: scripts/format.sh formats it.
"$root/scripts/format.sh" --check
"$root/scripts/build.sh"
# shellcheck source=scripts/load-hog.sh
source "$root/scripts/load-hog.sh"
# The fuzz targets' sanitized tree builds beside the tests at the lowest priority: most tests wait on
# processes, sockets and timers, and the compiler takes only the CPU time they leave.
# A session of its own, so that a failed ctest step stops the whole build (its process group).
fuzz_log=$(mktemp)
setsid nice -n 19 "$root/scripts/fuzz.sh" build >"$fuzz_log" 2>&1 </dev/null &
fuzz_build=$!
trap 'hog_stop; kill -- -"$fuzz_build" 2>/dev/null || true; rm -f "$fuzz_log"' EXIT
# clang-tidy over the C++ files the last change touched (its diff against its first parent), beside
# the tests at the lowest priority too; a finding fails the run.
tidy_log=$(mktemp)
tidy_run=
if git -C "$root" rev-parse -q --verify HEAD~1 >/dev/null; then
  setsid nice -n 19 "$root/scripts/tidy.sh" -j 2 --base HEAD~1 >"$tidy_log" 2>&1 </dev/null &
  tidy_run=$!
fi
trap 'hog_stop; kill -- -"$fuzz_build" 2>/dev/null || true; [[ -z $tidy_run ]] || kill -- -"$tidy_run" 2>/dev/null || true; rm -f "$fuzz_log" "$tidy_log"' EXIT
[[ $under_load == 0 ]] || hog_start
started=$(date +%s)
"$root/scripts/ctest-step.sh" ${args[@]+"${args[@]}"}
[[ $under_load == 0 ]] || echo "ctest step under load: $(($(date +%s) - started)) s" >&2
hog_stop
wait "$fuzz_build" || { cat "$fuzz_log" >&2; echo "the fuzz targets did not build" >&2; exit 1; }
if [[ -n $tidy_run ]]; then
  wait "$tidy_run" || { cat "$tidy_log" >&2; echo "clang-tidy found something in the last change" >&2; exit 1; }
  tail -n 1 "$tidy_log"
fi
# The fuzz targets over their seed corpora only, so they keep compiling and their findings stay fixed.
"$root/scripts/fuzz.sh" seeds
