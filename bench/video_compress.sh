#!/usr/bin/env bash
# Builds bench_video_compress if needed and times the video worker's tasks
# against plain ffmpeg with the same arguments in the same run (ratios; the
# target is at most 1.05 x). The worker's extra cost is its ffprobe runs, a
# fixed few tens of milliseconds, so the ratio falls as the clip grows.
# Usage: bench/video_compress.sh [repetitions] [main clip seconds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_video_compress >/dev/null
"$build/bench/video_compress/bench_video_compress" "${1:-3}" "${2:-6}"
