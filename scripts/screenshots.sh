#!/bin/sh
# The README's pictures of a fresh station (docs/screenshots/fresh-*.png), made again from a build:
# the built station_replies records the program's own replies for a fresh station, then the page
# test of a fresh station draws each card in headless Chromium and keeps the pictures.
#
# usage: scripts/screenshots.sh [build folder]   (default: build; run scripts/ui-deps.sh once)
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

"$build/tests/station_replies" "$work/replies"
cd "$repo/tests/ui"
CORVANE_UI_DIR="$build/app/ui/page" CORVANE_STATION_REPLIES="$work/replies" CORVANE_UI_ARTEFACTS="$work/pictures" \
  node --test --test-name-pattern='every card and the first-run dialogs' fresh-station.test.js >"$work/test.txt" ||
  { cat "$work/test.txt" >&2; exit 1; }
set -- "$work"/pictures/fresh-*.png
[ "$#" -eq 6 ] && [ -f "$1" ] || { echo "screenshots.sh: expected six pictures, got: $*" >&2; exit 1; }
cp "$@" "$repo/docs/screenshots/"
echo "screenshots.sh: $# pictures in docs/screenshots/"
