#!/usr/bin/env bash
# Builds bench_upscale if needed and runs it on a 600 x 400 picture: the
# generated test graph and, with BEXLO_EDSR_MODEL=/path/to/EDSR_x4.pb, the
# real model, each against OpenCV's bicubic x4 in the same run. Then the peak
# memory of one task on 512 x 512 and 1024 x 1024 pictures against the `vips
# resize` program (the real model when given, else the test graph).
# Usage: bench/upscale.sh [repetitions] [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build folder: --build DIR, $BEXLO_BUILD_DIR or build/ (bench/build_dir.sh).
source "$root/bench/build_dir.sh"
bench_parse "$@"
set -- "${bench_args[@]}"
bench_build bench_upscale
program=$(bench_program "$build/bench/upscale/bench_upscale")
"$program" "$build/fixtures/EDSR_x4.pb" "${BEXLO_EDSR_MODEL:-}" "${1:-5}"
"$program" --memory "${BEXLO_EDSR_MODEL:-$build/fixtures/EDSR_x4.pb}" "${1:-5}"
