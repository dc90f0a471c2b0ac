#!/usr/bin/env bash
# Formats the tracked sources in place: C++ with clang-format-19 (.clang-format), Python with
# black (pyproject.toml), JavaScript with prettier from the page tests' packages (.prettierrc.json),
# after eslint's fixes to the page's modules (tests/ui/eslint.config.mjs). With --check nothing is
# changed: the files that are not formatted are listed, the page's lint findings printed, and the
# script fails.
# Further arguments limit the run to those files.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
check=0
files=()
for arg in "$@"; do
  if [[ $arg == --check ]]; then check=1; else files+=("$arg"); fi
done
if [[ ${#files[@]} -eq 0 ]]; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc' '*.py' '*.js' '*.mjs')
fi
cxx=() py=() js=() page=()
for f in "${files[@]}"; do
  [[ -f $f ]] || continue
  case $f in
    *.cpp | *.hpp | *.h | *.cc) cxx+=("$f") ;;
    *.py) py+=("$f") ;;
    *.js | *.mjs)
      js+=("$f")
      [[ $f == app/ui/* ]] && page+=("$f")
      ;;
  esac
done
prettier=$root/tests/ui/node_modules/.bin/prettier
eslint=$root/tests/ui/node_modules/.bin/eslint
lint() { "$eslint" --config "$root/tests/ui/eslint.config.mjs" --no-warn-ignored "$@"; }
need() { command -v "$1" >/dev/null 2>&1 || [[ -x $1 ]] || { echo "format: $1 is missing ($2)" >&2; exit 2; }; }
[[ ${#cxx[@]} -eq 0 ]] || need clang-format-19 "scripts/install-deps.sh installs it"
[[ ${#py[@]} -eq 0 ]] || need black "scripts/install-deps.sh installs it"
[[ ${#js[@]} -eq 0 ]] || need "$prettier" "scripts/ui-deps.sh installs it"
[[ ${#page[@]} -eq 0 ]] || need "$eslint" "scripts/ui-deps.sh installs it"

bad=()
if [[ $check == 1 ]]; then
  if [[ ${#cxx[@]} -gt 0 ]]; then
    # One clang-format for 40 files (a start per file was most of the check's time); the files it
    # names are the ones not formatted, and a batch that fails without naming one is listed whole.
    mapfile -t -O "${#bad[@]}" bad < <(printf '%s\0' "${cxx[@]}" | xargs -0 -n 40 -P "$(nproc)" sh -c '
      out=$(clang-format-19 --dry-run -Werror "$@" 2>&1) && exit 0
      named=$(printf "%s\n" "$out" | sed -n "s/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p" | sort -u)
      if [ -n "$named" ]; then printf "%s\n" "$named"; else printf "%s\n" "$@"; fi' format)
  fi
  if [[ ${#py[@]} -gt 0 ]]; then
    mapfile -t -O "${#bad[@]}" bad < <(black --check --quiet "${py[@]}" 2>&1 | sed -n 's/^would reformat //p')
  fi
  if [[ ${#js[@]} -gt 0 ]]; then
    mapfile -t -O "${#bad[@]}" bad < <("$prettier" --list-different "${js[@]}" || true)
  fi
  linted=0
  if [[ ${#page[@]} -gt 0 ]]; then
    lint "${page[@]}" >&2 || linted=1
  fi
  if [[ ${#bad[@]} -gt 0 ]]; then
    printf 'not formatted: %s\n' "${bad[@]}" >&2
    echo "run scripts/format.sh to format them" >&2
    exit 1
  fi
  [[ $linted == 0 ]] || { echo "the page's lint findings above: scripts/format.sh fixes some" >&2; exit 1; }
  exit 0
fi
# Lint fixes first (var to let/const), so that prettier formats what they wrote; the rest is reported.
[[ ${#page[@]} -eq 0 ]] || lint --fix "${page[@]}" >&2 || true
[[ ${#cxx[@]} -eq 0 ]] || printf '%s\0' "${cxx[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format-19 -i
[[ ${#py[@]} -eq 0 ]] || black --quiet "${py[@]}"
[[ ${#js[@]} -eq 0 ]] || "$prettier" --write --log-level warn "${js[@]}" >/dev/null
