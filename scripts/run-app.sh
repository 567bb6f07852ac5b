#!/usr/bin/env bash
# Starts the application; on a machine without a display it runs under Xvfb.
set -euo pipefail
build=${1:-build}
exe="$build/quellora-raza"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Quellora under Xvfb (a virtual screen)."
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$exe" "${@:2}"
fi
exec "$exe" "${@:2}"
