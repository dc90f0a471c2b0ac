#!/usr/bin/env bash
# Configures and builds the tree into build/. CORVANE_BUILD_TYPE picks the build type on the first
# configure: Check by default (-O0 with line tables, the test command's tree), Release for a package
# (CORVANE_BUILD_TYPE=Release CORVANE_BUILD_DIR=build-release scripts/build.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
# ccache (when installed) keys on paths below the checkout, so a clone elsewhere still hits the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
if [[ ! -f "$build/build.ninja" ]]; then
  # clang 19: g++ 12 miscompiles temporaries inside co_await expressions (double destruction).
  # CORVANE_PCH=off builds without precompiled headers: slower once, but ccache then serves every
  # unchanged object to a second checkout (a precompiled header embeds its build folder's path).
  pch=()
  [[ "${CORVANE_PCH:-on}" == off ]] && pch=(-DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON)
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${CORVANE_BUILD_TYPE:-Check}" \
    -DCMAKE_CXX_COMPILER="${CXX:-clang++-19}" "${pch[@]}" >/dev/null
fi
jobs=${CORVANE_JOBS:-$(nproc)}
cmake --build "$build" -j "$jobs"
