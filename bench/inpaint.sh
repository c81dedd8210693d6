#!/usr/bin/env bash
# Builds bench_inpaint if needed and runs it on a generated 4000 x 3000
# photograph: the steps' shares with the LaMa-shaped test module (made by
# tests/inpaint/make_lama_fixture.py with Debian's python3-torch) and, with
# BEXLO_LAMA_MODEL=/path/to/big-lama.pt, the real network; all against a
# plain libvips load and save of the same photograph in the same run.
# Usage: bench/inpaint.sh [repetitions]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_inpaint >/dev/null
fixture=$build/tests/inpaint/lama_fixture.pt
if [[ ! -f $fixture ]]; then
  /usr/bin/python3 "$root/tests/inpaint/make_lama_fixture.py" "$fixture"
fi
"$build/bench/inpaint/bench_inpaint" "$fixture" "${BEXLO_LAMA_MODEL:-}" "${1:-3}"
