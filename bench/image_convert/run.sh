#!/usr/bin/env bash
# Builds bench_image_convert if needed and runs it: crop and resize, JPEG to
# PNG and PNG to JPEG of a generated 24-megapixel photograph, our worker's
# code path against the `vips` program doing the same operations.
# Usage: bench/image_convert/run.sh [repetitions]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
command -v vips >/dev/null || bash "$root/scripts/setup"
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_image_convert >/dev/null
"$build/bench/image_convert/bench_image_convert" "$@"
