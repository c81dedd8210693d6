#!/usr/bin/env bash
# Builds bench_kvkk if needed and runs it: a generated 50-page text PDF
# redacted with the patterns only against MuPDF's own text extraction of the
# same file, and the recogniser's words per second on a BERT at the
# published model's width (hidden 768, 12 layers, 12 heads, 32000-token
# vocabulary) with random weights, against its bare forward passes.
# The model (about 440 MB) is written once into the build folder; pass
# --no-model to skip that part.
# Usage: bench/kvkk.sh [repetitions] [--no-model]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
reps=${1:-5}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_kvkk >/dev/null
data=$build/bench/kvkk/data
mkdir -p "$data"
[[ -f $data/text-50.pdf ]] || /usr/bin/python3 "$root/bench/kvkk/make_text_pdf.py" "$data/text-50.pdf" 50
model=""
if [[ ${2:-} != --no-model ]]; then
  model=$data/wide-bert
  [[ -f $model/model.safetensors ]] || /usr/bin/python3 "$root/bench/kvkk/make_wide_bert.py" "$model"
fi
"$build/bench/kvkk/bench_kvkk" "$data/text-50.pdf" "$model" "$reps"
