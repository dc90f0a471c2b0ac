#!/usr/bin/env bash
# The test command's ctest step (scripts/test.sh runs it; scripts/stress-tests.sh runs it under load),
# in the build tree. Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "${CORVANE_BUILD_DIR:-$root/build}"
# ctest starts the longest tests first when it knows their times from an earlier run of this tree;
# a fresh tree starts from the times of a two-core run kept in tests/ctest-costs.txt, so that a
# long test does not start last and run on alone.
if [[ ! -f Testing/Temporary/CTestCostData.txt ]]; then
  mkdir -p Testing/Temporary
  cp "$root/tests/ctest-costs.txt" Testing/Temporary/CTestCostData.txt
fi
# The tests start the Python fakes a few thousand times: their bytecode is kept in the build tree
# (never beside the sources) rather than compiled again at every start.
export PYTHONPYCACHEPREFIX=$PWD/python-bytecode
unset PYTHONDONTWRITEBYTECODE
# Twice the cores and two more: most tests spend their time waiting on child processes, sockets and
# timers, so as many jobs as cores leave half the CPU idle, and on two cores four jobs still left a
# third of it idle (the step took 562 s at four, 489 s at six). A page file counts as two (see
# tests/CMakeLists.txt).
exec ctest --output-on-failure -j "$((2 * $(nproc) + 2))" --timeout 300 "$@"
