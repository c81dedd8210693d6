#!/usr/bin/env bash
# Builds bench_tts if needed and times the offline voice (espeak-ng and
# FFmpeg through our code) against the same programs run bare, in one run.
# Usage: bench/tts.sh [repetitions]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_tts >/dev/null
"$build/bench/tts/bench_tts" "${1:-3}"
