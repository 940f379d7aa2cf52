#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UBSan and runs every test.
# Options: --tsan (ThreadSanitizer build instead), then any ctest arguments (e.g. -L drive, -R TaskTest).
# QUELT_UNITY_BUILD=OFF builds file by file (see the README's build settings).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --tests

sanitize="address,undefined"
dir=build/asan
if [ "${1:-}" = "--tsan" ]; then
  sanitize="thread"
  dir=build/tsan
  shift
fi

jobs=$(nproc)
# A full disk shows up as a compiler error far from its cause: say it first.
free_mb=$(df -Pm . | awk 'NR == 2 { print $4 }')
if [ "${free_mb:-0}" -lt 5000 ]; then
  echo "test.sh: only ${free_mb} MB free here; the test build needs about 4 GB." >&2
fi
export CCACHE_DIR="${CCACHE_DIR:-$PWD/build/ccache}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUELT_SANITIZE="$sanitize" \
  -DQUELT_BUILD_TESTS=ON -DQUELT_BUILD_BENCH=OFF \
  -DQUELT_SHARED_LIBS=ON -DQUELT_UNITY_BUILD="${QUELT_UNITY_BUILD:-ON}" >/dev/null
cmake --build "$dir" -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
cd "$dir"
# One test process per core: more only adds CPU time, not speed.
ctest --output-on-failure -j "$jobs" --timeout 300 "$@"
