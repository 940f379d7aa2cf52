#!/usr/bin/env bash
# Builds Quelt Desktop (release) and starts it in the current desktop session. Extra arguments go to
# the program (--background, --version, a deep link).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target quelt-desktop
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [[ " $* " != *" --version "* ]]; then
  echo "run: no display (DISPLAY or WAYLAND_DISPLAY): start it from a desktop session" >&2
  exit 1
fi
exec build/release/linux/quelt-desktop "$@"
