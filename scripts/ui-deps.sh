#!/usr/bin/env bash
# Installs the page tests' npm packages (tests/ui, pinned by its package-lock.json)
# when they are missing or the lock file changed. Never stops the run: without the
# registry the page tests themselves report what is missing.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$root/tests/ui"
stamp="$dir/node_modules/.installed-lock.json"

if [[ -d "$dir/node_modules/playwright-core" ]] && cmp -s "$dir/package-lock.json" "$stamp"; then
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm >&2 ||
    { echo "warning: npm is missing; the page tests cannot run" >&2; exit 0; }
fi
echo "installing the page tests' npm packages" >&2
# playwright-core drives the system's Chromium; nothing may fetch a browser of its own.
if (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefer-offline --no-audit --no-fund \
      --ignore-scripts --loglevel=error >&2); then
  cp "$dir/package-lock.json" "$stamp"
else
  echo "warning: npm ci in tests/ui failed; the page tests need playwright-core" >&2
fi
exit 0
