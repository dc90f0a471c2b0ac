#!/usr/bin/env bash
# Writes docs/configuration.md from the field tables of config.toml and live-debug.toml and the
# meanings in docs/configuration-notes.toml (the configuration_doc test checks that it is current).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
[[ -f "$build/build.ninja" ]] || "$root/scripts/build.sh" >/dev/null
cmake --build "$build" --target corvane_config_reference >/dev/null
"$build/tools/corvane_config_reference" "$root/docs/configuration-notes.toml" --out "$root/docs/configuration.md"
