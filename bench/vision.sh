#!/usr/bin/env bash
# Builds bench_vision if needed and runs it: BLIP caption latency at the
# published base model's width with random weights made in the run (nothing
# downloaded), against the bare forward pass of the same network.
# BEXLO_CPU_THREADS sets libtorch's threads (1 to 4, as the worker has them).
# Usage: bench/vision.sh [repetitions] [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build folder: --build DIR, $BEXLO_BUILD_DIR or build/ (bench/build_dir.sh).
source "$root/bench/build_dir.sh"
bench_parse "$@"
set -- "${bench_args[@]}"
bench_build bench_vision
"$build/bench/vision/bench_vision" "${1:-3}"
