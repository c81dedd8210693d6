#!/usr/bin/env bash
# Builds bench_ocr_quality if needed and runs it: the text recognition tool's
# character error rate against plain tesseract on pages of Debian's own PDF
# documentation rendered at 70 to 300 dpi, and the time of a scanned PDF
# against rendering plus plain tesseract.
# Usage: bench/ocr_quality/run.sh [repetitions]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
command -v tesseract >/dev/null && command -v mutool >/dev/null || bash "$root/scripts/setup"
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_ocr_quality >/dev/null
# Tesseract's OpenMP threads wait badly on a loaded machine; one thread gives
# steadier figures, and both sides of every ratio run with the same setting.
export OMP_THREAD_LIMIT=${OMP_THREAD_LIMIT:-1}
"$build/bench/ocr_quality/bench_ocr_quality" "$@"
