#!/usr/bin/env bash
# Builds bench_upscale if needed and runs it on a 600 x 400 picture: the
# generated test graph and, with BEXLO_EDSR_MODEL=/path/to/EDSR_x4.pb, the
# real model, each against OpenCV's bicubic x4 in the same run.
# Usage: bench/upscale.sh [repetitions]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_upscale >/dev/null
"$build/bench/upscale/bench_upscale" "$build/fixtures/EDSR_x4.pb" "${BEXLO_EDSR_MODEL:-}" "${1:-5}"
