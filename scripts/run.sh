#!/usr/bin/env bash
# Builds Quelt Desktop (release) and starts it. Extra arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELT_BUILD_TESTS=OFF >/dev/null
cmake --build build/release --target quelt-desktop
exec build/release/linux/quelt-desktop "$@"
