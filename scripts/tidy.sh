#!/usr/bin/env bash
# clang-tidy (the checks of .clang-tidy) over C++ sources: the files given, else the sources changed
# against main (committed on this branch, staged or not). A changed header is checked through the
# source of the same name beside it, if there is one. Uses the per-file compile_commands.json of
# scripts/compdb.sh, written first when it is missing. Exits 1 when any check reports something.
# Usage: scripts/tidy.sh [-j N] [--fix] [--base <ref>] [file...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
tidy=${CLANG_TIDY:-clang-tidy-19}
jobs=3
base=main
fix=()
files=()
while (($#)); do
  case "$1" in
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    --fix) fix=(--fix); shift ;;
    --base) base=$2; shift 2 ;;
    -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
    *) files+=("$1"); shift ;;
  esac
done
[[ -f compile_commands.json ]] || scripts/compdb.sh

if ((${#files[@]} == 0)); then
  mapfile -t changed < <({ git diff --name-only --diff-filter=d "$(git merge-base "$base" HEAD)"; git diff --name-only --diff-filter=d HEAD; } | sort -u)
  for f in "${changed[@]}"; do
    case "$f" in
      *.cpp) files+=("$f") ;;
      *.hpp) [[ -f "${f%.hpp}.cpp" ]] && files+=("${f%.hpp}.cpp") ;;
    esac
  done
  mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u | sed '/^$/d')
fi
# Only files the compilation database knows (a generated or unbuilt file has no flags).
known=()
for f in "${files[@]}"; do
  if grep -qF "\"file\": \"$root/$f\"" compile_commands.json || grep -qF "\"file\": \"$f\"" compile_commands.json; then
    known+=("$f")
  else
    echo "tidy: $f is not in compile_commands.json; skipped" >&2
  fi
done
((${#known[@]})) || { echo "tidy: no C++ sources to check"; exit 0; }
echo "tidy: ${#known[@]} file(s), $jobs at a time"
printf '%s\n' "${known[@]}" | xargs -P "$jobs" -n 1 "$tidy" -p "$root" --quiet "${fix[@]}" || exit 1
