#!/usr/bin/env bash
# Builds the benchmarks (optimised, no sanitizer) and runs them, or the one named.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --tests
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELT_BUILD_TESTS=ON -DQUELT_BUILD_BENCH=ON >/dev/null
cmake --build build/bench
for b in build/bench/bench/*_bench; do
  if [ -z "${1:-}" ] || [ "$(basename "$b")" = "$1" ]; then "$b"; fi
done
