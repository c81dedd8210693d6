#!/usr/bin/env bash
# Builds bench_kvkk if needed and runs it: a generated 50-page text PDF
# redacted with the patterns only against MuPDF's own text extraction of the
# same file, and the recogniser's words per second on a BERT at the
# published model's width (hidden 768, 12 layers, 12 heads, 32000-token
# vocabulary) with random weights, against its bare forward passes.
# The model (about 440 MB) is written once into the build folder (into the
# user's cache for a read-only build); pass --no-model to skip that part.
# Usage: bench/kvkk.sh [repetitions] [--no-model] [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build folder: --build DIR, $BEXLO_BUILD_DIR or build/ (bench/build_dir.sh).
source "$root/bench/build_dir.sh"
bench_parse "$@"
set -- "${bench_args[@]}"
reps=${1:-5}
bench_build bench_kvkk
data=$(bench_data_dir kvkk)
mkdir -p "$data"
[[ -f $data/text-50.pdf ]] || /usr/bin/python3 "$root/bench/kvkk/make_text_pdf.py" "$data/text-50.pdf" 50
model=""
if [[ ${2:-} != --no-model ]]; then
  model=$data/wide-bert
  [[ -f $model/model.safetensors ]] || /usr/bin/python3 "$root/bench/kvkk/make_wide_bert.py" "$model"
fi
"$build/bench/kvkk/bench_kvkk" "$data/text-50.pdf" "$model" "$reps"
