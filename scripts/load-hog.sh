# shellcheck shell=bash
# Sourced by scripts/test.sh (--under-load) and scripts/stress-tests.sh: the load a busy machine puts
# beside the tests. hog_start starts one busy loop per core the caller may use (nproc follows taskset)
# at normal priority, and one writer that writes 4 MiB and fsyncs it, over and over, in the temporary
# folder the tests use (so their own file writes and fsyncs queue behind it; in the checkout when that
# folder is a tmpfs, where fsync waits for nothing). hog_stop ends them; the caller traps EXIT to call it.
hog_pids=()
hog_file=

hog_start() {
  local cores i
  cores=$(nproc)
  for ((i = 0; i < cores; i++)); do
    (while :; do :; done) &
    hog_pids+=($!)
  done
  local dir=${TMPDIR:-/tmp}
  [[ $(stat -f -c %T "$dir") != tmpfs ]] || dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  hog_file=$(mktemp "$dir/corvane-hog.XXXXXX")
  (while :; do dd if=/dev/zero of="$hog_file" bs=1M count=4 conv=fsync status=none || exit; done) &
  hog_pids+=($!)
  echo "load: $cores busy loops and an fsync writer ($hog_file)" >&2
}

hog_stop() {
  [[ ${#hog_pids[@]} -eq 0 ]] || kill "${hog_pids[@]}" 2>/dev/null || true
  [[ ${#hog_pids[@]} -eq 0 ]] || wait "${hog_pids[@]}" 2>/dev/null || true
  hog_pids=()
  [[ -z $hog_file ]] || rm -f "$hog_file"
  hog_file=
}
