#!/usr/bin/env bash
# The libFuzzer targets of tests/fuzz, in a build tree of their own (sanitizers on the core sources they use).
#   scripts/fuzz.sh build            builds every target
#   scripts/fuzz.sh seeds            builds every target and runs each over its seed corpus once
#   scripts/fuzz.sh TARGET SECONDS   fuzzes one target (e.g. fuzz_json_value) for that long
#   scripts/fuzz.sh soak SECONDS [TARGET...]
#                                    fuzzes each target (all by default) for that long, a few at a time
#                                    (CORVANE_FUZZ_PARALLEL, default 3), and ends with one line per target
# build and seeds compile in build-fuzz/ (unoptimised), the other two in build-fuzz-soak/ (optimised).
# Long runs keep their growing corpus and any crashing input under fuzz-out/TARGET/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Two trees: the test command's run over the seeds compiles unoptimised (the seeds take seconds
# either way, the compile half the time); fuzzing for a set time compiles optimised.
case "${1:-}" in
  build | seeds) build=${CORVANE_FUZZ_BUILD_DIR:-$root/build-fuzz} opt=-O0 ;;
  *) build=${CORVANE_FUZZ_SOAK_BUILD_DIR:-$root/build-fuzz-soak} opt=-O1 ;;
esac
# ccache (when installed) keys on paths below the checkout, so a clone elsewhere still hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
jobs=${CORVANE_FUZZ_JOBS:-$(nproc)}
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Check -DCORVANE_FUZZ=ON \
    -DCMAKE_CXX_FLAGS_CHECK="$opt -gline-tables-only -DNDEBUG" -DCMAKE_CXX_COMPILER="${CXX:-clang++-19}" >/dev/null
fi
corpus=$root/tests/fuzz/corpus
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One long run of a target: its corpus grows in fuzz-out/TARGET/corpus (seeded from the checked-in one),
# a failing input lands in fuzz-out/TARGET/artifacts/. A single input running past the timeout is a
# finding too.
run_target() {
  local target=$1 seconds=$2
  local out=$root/fuzz-out/$target
  mkdir -p "$out/corpus" "$out/artifacts"
  cp -n "$corpus/$target"/* "$out/corpus/" 2>/dev/null || true
  "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout="${CORVANE_FUZZ_TIMEOUT:-25}" \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/" "$out/corpus"
}

all_targets() {
  local src
  for src in "$root"/tests/fuzz/fuzz_*.cpp; do basename "$src" .cpp; done
}

# The summary line of one soaked target, read from its log and exit status.
soak_line() {
  local target=$1 out=$root/fuzz-out/$1
  local log=$out/soak.log rc runs added cov_from cov_to input what result
  rc=$(cat "$out/soak.rc" 2>/dev/null || echo "?")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [[ -n "$runs" ]] || runs=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
  added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -n 1)
  cov_from=$(grep -oE 'INITED cov: [0-9]+' "$log" | head -n 1 | grep -oE '[0-9]+$' || true)
  cov_to=$(grep -oE '^#[0-9]+.* cov: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$' || true)
  input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
  input=${input#"$root/"}
  if [[ "$rc" == 0 && -z "$input" ]]; then
    result=ok
  else
    what=$(grep -m 1 -E '^property failed: |^SUMMARY: |^==[0-9]+== ?ERROR: |ALARM: working on the last Unit|out-of-memory' "$log" || true)
    result="FAILED (exit $rc): ${what:-see $log}${input:+; input $input}"
  fi
  printf '%-26s runs %-11s new coverage %s units, cov %s -> %s  %s\n' "$target" "${runs:-?}" \
    "${added:-?}" "${cov_from:-?}" "${cov_to:-?}" "$result"
}

case "${1:-}" in
  build)
    cmake --build "$build" -j "$jobs" --target fuzz_all
    ;;
  seeds)
    cmake --build "$build" -j "$jobs" --target fuzz_all
    for dir in "$corpus"/*/; do
      target=$(basename "$dir")
      "$build/tests/fuzz/$target" -runs=0 -artifact_prefix="$build/" "$dir" >"$build/$target.seeds.log" 2>&1 ||
        { cat "$build/$target.seeds.log" >&2; echo "fuzz seeds failed: $target" >&2; exit 1; }
    done
    echo "fuzz seeds: every target ran its corpus"
    ;;
  soak)
    seconds=${2:?usage: scripts/fuzz.sh soak SECONDS [TARGET...]}
    shift 2
    targets=("$@")
    [[ ${#targets[@]} -gt 0 ]] || mapfile -t targets < <(all_targets)
    for target in "${targets[@]}"; do
      [[ -f "$root/tests/fuzz/$target.cpp" ]] || { echo "no fuzz target $target in tests/fuzz/" >&2; exit 2; }
    done
    cmake --build "$build" -j "$jobs" --target "${targets[@]}"
    parallel=${CORVANE_FUZZ_PARALLEL:-3}
    running=0
    for target in "${targets[@]}"; do
      if ((running >= parallel)); then
        wait -n || true
        running=$((running - 1))
      fi
      out=$root/fuzz-out/$target
      mkdir -p "$out"
      rm -f "$out/soak.rc"
      echo "soaking $target for $seconds s (log fuzz-out/$target/soak.log)" >&2
      ( rc=0; run_target "$target" "$seconds" >"$out/soak.log" 2>&1 || rc=$?; echo "$rc" >"$out/soak.rc" ) &
      running=$((running + 1))
    done
    wait
    failed=0
    for target in "${targets[@]}"; do
      soak_line "$target"
      [[ "$(cat "$root/fuzz-out/$target/soak.rc")" == 0 ]] || failed=1
    done
    exit "$failed"
    ;;
  fuzz_*)
    target=$1
    seconds=${2:?usage: scripts/fuzz.sh TARGET SECONDS}
    cmake --build "$build" -j "$jobs" --target "$target"
    run_target "$target" "$seconds"
    ;;
  *)
    echo "usage: scripts/fuzz.sh build | scripts/fuzz.sh seeds | scripts/fuzz.sh TARGET SECONDS | scripts/fuzz.sh soak SECONDS [TARGET...]" >&2
    exit 2
    ;;
esac
