#!/usr/bin/env bash
# Summarization of a 5000-character text end to end against the bare
# generation of the same tokens (same prompt, sampling and seed) on the same
# model: the cost of everything around the model. The model is a
# Qwen2-architecture GGUF with random weights of a realistic width (the shape
# of the 0.5B Qwen2.5, Q8_0), written into a temporary folder and removed
# afterwards. Random weights never stop early, so each run generates up to the
# summary's token ceiling.
# Usage: bench/summarize/run.sh [threads (4)] [repetitions (2)]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
threads=${1:-4}
reps=${2:-2}

llama=$(bash "$root/scripts/deps-llama" --root) || {
  echo "summarize bench: llama.cpp is not built; run scripts/setup" >&2
  exit 1
}
bash "$root/scripts/build" >/dev/null
cmake --build "$build" --target bench_summarize >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
model=$tmp/wide-qwen2.gguf
PYTHONPATH=$llama/source/gguf-py /usr/bin/python3 "$root/tests/ml/make_gguf.py" \
  --vocab "$llama/source/models/ggml-vocab-qwen2.gguf" --out "$model" \
  --embd 896 --layers 24 --ff 4864 --heads 14 --kv-heads 2 --type q8_0 --untied-output
echo "model: $(du -h "$model" | cut -f1) (Q8_0, 24 layers, width 896)"

"$build/bench/summarize/bench_summarize" "$model" "$threads" "$reps" >"$tmp/runs.txt"
best() { sort -g | head -1; }
task=$(awk '{print $1}' "$tmp/runs.txt" | best)
bare=$(awk '{print $2}' "$tmp/runs.txt" | best)
printf 'threads %s, best of %s: summary task %.2f s, bare generation %.2f s, ratio %.3f (target <= 1.1)\n' \
  "$threads" "$reps" "$task" "$bare" "$(awk -v a="$task" -v b="$bare" 'BEGIN { print a / b }')"
