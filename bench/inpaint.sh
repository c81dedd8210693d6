#!/usr/bin/env bash
# Builds bench_inpaint if needed and runs it on a generated 4000 x 3000
# photograph: first, in interleaved rounds, the whole task with the network's
# own time left out against libvips doing the same open, resizes and
# composite; then the steps' shares with the LaMa-shaped test module (made by
# tests/inpaint/make_lama_fixture.py with Debian's python3-torch) and, with
# BEXLO_LAMA_MODEL=/path/to/big-lama.pt, the real network.
# Usage: bench/inpaint.sh [repetitions] [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build folder: --build DIR, $BEXLO_BUILD_DIR or build/ (bench/build_dir.sh).
source "$root/bench/build_dir.sh"
bench_parse "$@"
set -- "${bench_args[@]+"${bench_args[@]}"}"
bench_build bench_inpaint
program=$(bench_program "$build/bench/inpaint/bench_inpaint")
fixture=$build/tests/inpaint/lama_fixture.pt
if [[ ! -f $fixture ]]; then
  data=$(bench_data_dir inpaint)
  mkdir -p "$data"
  fixture=$data/lama_fixture.pt
  [[ -f $fixture ]] || /usr/bin/python3 "$root/tests/inpaint/make_lama_fixture.py" "$fixture"
fi
"$program" "$fixture" "${BEXLO_LAMA_MODEL:-}" "${1:-3}"
