#!/usr/bin/env bash
# Builds bench_video_translate if needed and runs it: a video translation
# task through a real queue against the bare FFmpeg and recogniser runs it
# makes, on the same clip, as a ratio. With BEXLO_BENCH_WHISPER_BIN (a folder
# holding whisper-cli) and BEXLO_BENCH_WHISPER_MODEL the real recogniser runs.
# Usage: bench/video_translate.sh [repetitions] [seconds of video] [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build folder: --build DIR, $BEXLO_BUILD_DIR or build/ (bench/build_dir.sh).
source "$root/bench/build_dir.sh"
bench_parse "$@"
set -- "${bench_args[@]}"
bench_build bench_video_translate
"$build/bench/video_translate/bench_video_translate" "${1:-3}" "${2:-20}"
