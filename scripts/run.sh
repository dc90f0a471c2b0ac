#!/usr/bin/env bash
# Installs what is missing, builds, and starts the hub. Extra arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${CORVANE_BUILD_DIR:-$root/build}
hub="$build/app/quillory_corvane"
# Headless machines: a virtual display and a private session bus (the tray needs one).
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a dbus-run-session -- "$hub" "$@"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
  exec dbus-run-session -- "$hub" "$@"
fi
exec "$hub" "$@"
