#!/usr/bin/env bash
# The tests under a sanitizer, in a tree of its own:
#   scripts/sanitize.sh asan [ctest args]   AddressSanitizer and UndefinedBehaviorSanitizer (every report
#                                           fatal) over the whole suite but the page tests, in build-asan/
#   scripts/sanitize.sh tsan [ctest args]   ThreadSanitizer over the areas that run threads (runtime,
#                                           ws, net, cloud, live, lumetra, vision), in build-tsan/
# Configures the tree the first time, builds it (CORVANE_SANITIZE_JOBS jobs, default 5, at nice 10),
# runs ctest (extra arguments go to it, e.g. -R BindingsSync or --rerun-failed; -j from
# CORVANE_SANITIZE_TEST_JOBS, default 4), then prints every sanitizer report with the test it came
# from and exits non-zero when a test failed or a report was found.
# What the sanitizers themselves need (not the code under test) is set here and in tests/sanitize/:
# suppressions for libraries' lifetime caches, and the tests that need options of their own
# (tests/sanitize/<kind>_tests.cmake, read by ctest in the sanitized tree only).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:-}
case "$kind" in
  asan | tsan) shift ;;
  *)
    echo "usage: scripts/sanitize.sh asan|tsan [ctest args]" >&2
    exit 2
    ;;
esac
build=${CORVANE_SANITIZE_BUILD_DIR:-$root/build-$kind}
jobs=${CORVANE_SANITIZE_JOBS:-5}
test_jobs=${CORVANE_SANITIZE_TEST_JOBS:-4}
supp=$root/tests/sanitize
# The reports name functions, files and lines.
symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
sym=${symbolizer:+:external_symbolizer_path=$symbolizer}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

# The areas whose tests run under ThreadSanitizer: the ones that start threads or share state
# across them.
tsan_areas=(runtime ws net cloud live lumetra vision)

if [[ ! -f "$build/build.ninja" ]]; then
  # Check with light optimisation (the sanitizers' slowdown on unoptimised code would double the
  # run) and line tables: the sanitizers' stacks still name files and lines.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Check -DCORVANE_SANITIZE="$kind" \
    -DCMAKE_CXX_FLAGS_CHECK="-O1 -gline-tables-only -DNDEBUG" -DCMAKE_CXX_COMPILER="${CXX:-clang++-19}" >/dev/null
fi

if [[ "$kind" == asan ]]; then
  nice -n 10 cmake --build "$build" -j "$jobs"
  select=(-LE page)
  # Leaks are reported at exit; every other report ends the process at once (-fno-sanitize-recover).
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1$sym}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:report_error_type=1$sym}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$supp/lsan.supp:print_suppressions=0}
else
  targets=(onnx_test_models)
  for area in "${tsan_areas[@]}"; do targets+=("test_$area"); done
  nice -n 10 cmake --build "$build" -j "$jobs" --target "${targets[@]}"
  select=(-L "^area_($(
    IFS='|'
    echo "${tsan_areas[*]}"
  ))\$")
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$supp/tsan.supp$sym}
fi
status=0
cd "$build"
# Sanitizer reports make long outputs: keep them whole in the log, passing tests' too (a report
# from a child process need not fail its test).
ctest --timeout 900 -j "$test_jobs" --output-on-failure --test-output-size-passed 262144 \
  --test-output-size-failed 4194304 "${select[@]}" "$@" || status=$?

# Every report in the log, under the name of the test it came from.
log=$build/Testing/Temporary/LastTest.log
reports=0
if [[ -f "$log" ]]; then
  reports=$(awk '
    /^[0-9]+\/[0-9]+ Test: / { test = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", test); inside = 0; next }
    /^==[0-9]+==ERROR: |^WARNING: ThreadSanitizer|: runtime error: |^==[0-9]+==WARNING: ASan/ {
      if (!inside) { print "---- sanitizer report in " test > "/dev/stderr"; n++ }
      inside = 1
    }
    inside { print > "/dev/stderr" }
    inside && /^SUMMARY: [A-Za-z]+Sanitizer/ { inside = 0; print "" > "/dev/stderr" }
    /^<end of output>/ { inside = 0 }
    END { print n + 0 }
  ' "$log")
fi
echo "sanitize $kind: ctest exit $status, $reports sanitizer report(s)"
[[ "$status" == 0 && "$reports" == 0 ]] || exit 1
