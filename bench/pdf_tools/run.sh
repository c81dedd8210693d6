#!/usr/bin/env bash
# Builds bench_pdf_tools if needed and runs it: our PDF merge and split
# against mutool and qpdf. Usage: bench/pdf_tools/run.sh [repetitions]
#   or bench/pdf_tools/run.sh large [pages] [reference limit in seconds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
command -v mutool >/dev/null && command -v qpdf >/dev/null || bash "$root/scripts/setup"
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_pdf_tools >/dev/null
"$build/bench/pdf_tools/bench_pdf_tools" "$@"
