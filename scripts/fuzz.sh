#!/usr/bin/env bash
# The libFuzzer targets of tests/fuzz, in a build tree of their own (sanitizers on the whole core).
#   scripts/fuzz.sh seeds            builds every target and runs each over its seed corpus once
#   scripts/fuzz.sh TARGET SECONDS   fuzzes one target (e.g. fuzz_json_value) for that long
# Long runs keep their growing corpus and any crashing input under fuzz-out/TARGET/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}
# ccache (when installed) keys on paths below the checkout, so a clone elsewhere still hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
jobs=${CORVANE_FUZZ_JOBS:-$(nproc)}
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON \
    -DCMAKE_CXX_COMPILER="${CXX:-clang++-19}" >/dev/null
fi
corpus=$root/tests/fuzz/corpus
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

case "${1:-}" in
  seeds)
    cmake --build "$build" -j "$jobs" --target fuzz_all
    for dir in "$corpus"/*/; do
      target=$(basename "$dir")
      "$build/tests/fuzz/$target" -runs=0 -artifact_prefix="$build/" "$dir" >"$build/$target.seeds.log" 2>&1 ||
        { cat "$build/$target.seeds.log" >&2; echo "fuzz seeds failed: $target" >&2; exit 1; }
    done
    echo "fuzz seeds: every target ran its corpus"
    ;;
  fuzz_*)
    target=$1
    seconds=${2:?usage: scripts/fuzz.sh TARGET SECONDS}
    cmake --build "$build" -j "$jobs" --target "$target"
    out=$root/fuzz-out/$target
    mkdir -p "$out/corpus" "$out/artifacts"
    cp -n "$corpus/$target"/* "$out/corpus/" 2>/dev/null || true
    exec "$build/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$out/artifacts/" "$out/corpus"
    ;;
  *)
    echo "usage: scripts/fuzz.sh seeds | scripts/fuzz.sh TARGET SECONDS" >&2
    exit 2
    ;;
esac
