#!/usr/bin/env bash
# Builds the hub in release mode and runs the benchmarks: one Markdown table of the local API and
# device paths and of the in-process library paths (corvane_bench_inproc), each next to its floor
# measured in the same run, and bench/results/latest.json.
#   scripts/bench.sh            all rows (row 6 times two clean builds: several minutes)
#   scripts/bench.sh --short    a few requests per path, no build row
#   scripts/bench.sh --no-build all rows but the build row, and nothing built: the programs of an
#                               earlier build in build-bench/ are measured as they are
# BENCH_CPUS (a taskset list such as "13,14") pins the measuring programs, and every process they
# start, to those cores; rows 28, 28b (the live view glass to glass) and 28s (its start) stay
# unpinned. BENCH_BUILD_CPUS pins the build step and the build row the same way (unpinned without
# it), so that a build keeps off the measuring cores; BENCH_JOBS sets their parallel jobs (default:
# the cores they may use). Each group of rows starts with a line of the load average and the disk's
# fsync time (also in the notes under the table).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
short=0
build_row=1
no_build=0
for arg in "$@"; do
  case "$arg" in
    --short) short=1; build_row=0 ;;
    --no-build) build_row=0; no_build=1 ;;
    *) echo "usage: scripts/bench.sh [--short] [--no-build]" >&2; exit 2 ;;
  esac
done
build_pin=()
if [[ -n "${BENCH_BUILD_CPUS:-}" ]]; then
  taskset -c "$BENCH_BUILD_CPUS" true || { echo "bench: BENCH_BUILD_CPUS=$BENCH_BUILD_CPUS is not a usable core list" >&2; exit 2; }
  build_pin=(taskset -c "$BENCH_BUILD_CPUS")
fi
jobs=${BENCH_JOBS:-$("${build_pin[@]}" nproc)}
build=${CORVANE_BENCH_BUILD_DIR:-$root/build-bench}
# As scripts/build.sh: ccache keys on paths below the checkout, so another checkout's objects serve.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
programs=(bench/corvane_bench bench/corvane_bench_host bench/corvane_bench_echo bench/corvane_bench_inproc
          bench/corvane_bench_redaction app/quillory_corvane)
if (( ! no_build )); then
  "$root/scripts/install-deps.sh"
  if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_COMPILER="${CXX:-clang++-19}" >/dev/null
  fi
  "${build_pin[@]}" cmake --build "$build" -j "$jobs" --target "${programs[@]##*/}" >&2
else
  for program in "${programs[@]}"; do
    [[ -x "$build/$program" ]] || { echo "bench: --no-build, and $build/$program is not built" >&2; exit 2; }
  done
fi
pin=()
if [[ -n "${BENCH_CPUS:-}" ]]; then
  taskset -c "$BENCH_CPUS" true || { echo "bench: BENCH_CPUS=$BENCH_CPUS is not a usable core list" >&2; exit 2; }
  pin=(taskset -c "$BENCH_CPUS")
  echo "bench: measuring on cores $BENCH_CPUS" >&2
fi
mkdir -p "$root/bench/results"
# The ONNX models of the detection rows (made here: no weights can be fetched).
/usr/bin/python3 -B "$root/tests/fakes/models/make_models.py" "$build/models"
figures="$root/bench/results/client.json"
client_args=(--host "$build/bench/corvane_bench_host" --echo "$build/bench/corvane_bench_echo"
             --app "$build/app/quillory_corvane" --camera "$root/tests/fakes/rtsp_camera/rtsp_camera.py"
             --models "$build/models" --out "$figures")
(( short )) && client_args+=(--short)
"${pin[@]}" "$build/bench/corvane_bench" "${client_args[@]}"
inproc="$root/bench/results/inproc.json"
inproc_args=(--out "$inproc" --models "$build/models")
(( short )) && inproc_args+=(--short)
report_inproc=(--inproc "$inproc")
if (( ${#pin[@]} )); then
  # Rows 28, 28b and 28s run on every core: camera, recorder, hub and viewer share a station's
  # cores, and the decoders' delay depends on how many there are.
  "${pin[@]}" "$build/bench/corvane_bench_inproc" "${inproc_args[@]}" --skip 28 --skip 28b --skip 28s
  live="$root/bench/results/inproc-live.json"
  live_args=(--out "$live" --models "$build/models" --row 28 --row 28b --row 28s)
  (( short )) && live_args+=(--short)
  "$build/bench/corvane_bench_inproc" "${live_args[@]}"
  report_inproc+=(--inproc "$live")
else
  "$build/bench/corvane_bench_inproc" "${inproc_args[@]}"
fi
redaction_args=(--merge "$figures")
(( short )) && redaction_args+=(--short)
"${pin[@]}" "$build/bench/corvane_bench_redaction" "${redaction_args[@]}"
report_args=(--client "$figures" "${report_inproc[@]}" --out "$root/bench/results/latest.json")
report=(/usr/bin/python3 "$root/bench/report.py")
if (( build_row )); then
  report_args+=(--build-row "$root" "$jobs")
  report=("${build_pin[@]}" "${report[@]}")
fi
"${report[@]}" "${report_args[@]}"
