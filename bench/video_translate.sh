#!/usr/bin/env bash
# Builds bench_video_translate if needed and runs it: a video translation
# task through a real queue against the bare FFmpeg and recogniser runs it
# makes, on the same clip, as a ratio. With BEXLO_BENCH_WHISPER_BIN (a folder
# holding whisper-cli) and BEXLO_BENCH_WHISPER_MODEL the real recogniser runs.
# Usage: bench/video_translate.sh [repetitions] [seconds of video]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_video_translate >/dev/null
"$build/bench/video_translate/bench_video_translate" "${1:-3}" "${2:-20}"
