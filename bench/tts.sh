#!/usr/bin/env bash
# Builds bench_tts if needed and times the offline voice (espeak-ng and
# FFmpeg through our code) against the same programs run bare, in one run.
# Usage: bench/tts.sh [repetitions] [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build folder: --build DIR, $BEXLO_BUILD_DIR or build/ (bench/build_dir.sh).
source "$root/bench/build_dir.sh"
bench_parse "$@"
set -- "${bench_args[@]}"
bench_build bench_tts
"$build/bench/tts/bench_tts" "${1:-3}"
