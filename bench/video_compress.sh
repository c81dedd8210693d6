#!/usr/bin/env bash
# Builds bench_video_compress if needed and times the video worker's tasks
# against plain ffmpeg with the same arguments in the same run (ratios; the
# target is at most 1.05 x). The join probes its inputs in process; compression
# still starts one ffprobe, a fixed cost that shrinks as the clip grows.
# Usage: bench/video_compress.sh [repetitions] [main clip seconds] [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build folder: --build DIR, $BEXLO_BUILD_DIR or build/ (bench/build_dir.sh).
source "$root/bench/build_dir.sh"
bench_parse "$@"
set -- "${bench_args[@]}"
bench_build bench_video_compress
"$build/bench/video_compress/bench_video_compress" "${1:-3}" "${2:-6}"
