#!/usr/bin/env bash
# Builds bench_vision if needed and runs it: BLIP caption latency at the
# published base model's width with random weights made in the run (nothing
# downloaded), against the bare forward pass of the same network.
# BEXLO_CPU_THREADS sets libtorch's threads (1 to 4, as the worker has them).
# Usage: bench/vision.sh [repetitions]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_vision >/dev/null
"$build/bench/vision/bench_vision" "${1:-3}"
