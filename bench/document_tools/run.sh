#!/usr/bin/env bash
# Builds bench_document_tools if needed and runs it: compression against gs,
# text recognition against tesseract, PDF to PowerPoint against mutool draw.
# Usage: bench/document_tools/run.sh [repetitions]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
command -v gs >/dev/null && command -v tesseract >/dev/null && command -v mutool >/dev/null || bash "$root/scripts/setup"
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_document_tools >/dev/null
"$build/bench/document_tools/bench_document_tools" "$@"
