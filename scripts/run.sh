#!/usr/bin/env bash
# Sets everything up, builds and starts Tovrand. Without a display it runs under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Tovrand under Xvfb."
  exec xvfb-run -a -s "-screen 0 1280x900x24" ./build/tovrand
fi
exec ./build/tovrand
