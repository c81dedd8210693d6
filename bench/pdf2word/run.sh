#!/usr/bin/env bash
# Builds bench_pdf2word if needed and runs it: our PDF-to-DOCX conversion
# against LibreOffice's PDF import. Usage: bench/pdf2word/run.sh [repetitions]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
command -v soffice >/dev/null || bash "$root/scripts/setup"
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_pdf2word >/dev/null
"$build/bench/pdf2word/bench_pdf2word" "$@"
