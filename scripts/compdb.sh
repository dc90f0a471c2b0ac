#!/usr/bin/env bash
# Writes compile_commands.json at the checkout's root with one entry per source file, for clangd and
# clang-tidy (scripts/tidy.sh). The build tree's own list names the unity groups, not the files
# inside them, so the tools would guess most files' flags: this configures a side tree without unity
# groups or precompiled headers (CORVANE_COMPDB_DIR, build-compdb/ by default) and builds nothing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
side=${CORVANE_COMPDB_DIR:-$root/build-compdb}
cmake -S "$root" -B "$side" -G Ninja -DCMAKE_BUILD_TYPE="${CORVANE_BUILD_TYPE:-Check}" \
  -DCMAKE_CXX_COMPILER="${CXX:-clang++-19}" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_UNITY_BUILD=OFF \
  -DCORVANE_CORE_UNITY=OFF -DCORVANE_APP_UNITY=OFF -DCORVANE_TEST_UNITY=OFF \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
cp "$side/compile_commands.json" "$root/compile_commands.json"
echo "$root/compile_commands.json: $(grep -c '"file"' "$root/compile_commands.json") files"
