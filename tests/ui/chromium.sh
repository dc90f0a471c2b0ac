#!/usr/bin/env bash
# Starts Debian's headless Chromium for the page tests: the same engine without the browser's own
# windows, tab strip and address bar, which the full browser draws even headless and which cost
# about a third of a page test's CPU. Chromium honours only the last --disable-features switch, so
# the ones given (Playwright's own list, then the harness's) are merged into one.
set -euo pipefail
args=()
disabled=()
for arg in "$@"; do
  case $arg in
    --disable-features=*) disabled+=("${arg#--disable-features=}") ;;
    *) args+=("$arg") ;;
  esac
done
if ((${#disabled[@]})); then
  joined=$(IFS=,; echo "${disabled[*]}")
  args+=("--disable-features=$joined")
fi
exec /usr/bin/chromium-headless-shell "${args[@]}"
