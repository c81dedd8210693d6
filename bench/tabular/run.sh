#!/usr/bin/env bash
# Builds bench_tabular if needed and runs it: the table generator's styled
# workbook and its preview against a bare libxlsxwriter write of the same
# cells. Usage: bench/tabular/run.sh [rows] [repetitions]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
if [[ ! -f $build/build.ninja ]]; then
  bash "$root/scripts/build" >/dev/null
fi
cmake --build "$build" --target bench_tabular >/dev/null
"$build/bench/tabular/bench_tabular" "$@"
