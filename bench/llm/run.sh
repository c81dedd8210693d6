#!/usr/bin/env bash
# Language model speed through our wrapper against llama-bench on the same
# model, threads and lengths. The model is a Qwen2-architecture GGUF with
# random weights of a realistic width (about 490 million parameters, the
# shape of the 0.5B Qwen2.5, Q8_0), written into a temporary folder and
# removed afterwards. BEXLO_LLM_BENCH_MODEL=/path/to/model.gguf measures a
# published model instead (build/fixtures/models/smollm2-135m-instruct-q8_0.gguf
# once the models tests have prepared it).
# Usage: bench/llm/run.sh [threads (4)] [prompt words (100)] [new tokens (64)] [repetitions (3)]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
threads=${1:-4}
words=${2:-100}
new_tokens=${3:-64}
reps=${4:-3}

llama=$(bash "$root/scripts/deps-llama" --root) || {
  echo "llm bench: llama.cpp is not built; run scripts/setup" >&2
  exit 1
}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON -DBEXLO_LLAMA_ROOT="$llama" >/dev/null
fi
cmake --build "$build" --target bench_llm >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
model=${BEXLO_LLM_BENCH_MODEL:-}
if [[ -n $model ]]; then
  echo "model: $model ($(du -hL "$model" | cut -f1))"
else
  model=$tmp/wide-qwen2.gguf
  PYTHONPATH=$llama/source/gguf-py /usr/bin/python3 "$root/tests/ml/make_gguf.py" \
    --vocab "$llama/source/models/ggml-vocab-qwen2.gguf" --out "$model" \
    --embd 896 --layers 24 --ff 4864 --heads 14 --kv-heads 2 --type q8_0 --untied-output
  echo "model: $(du -h "$model" | cut -f1) (Q8_0, 24 layers, width 896)"
fi

# llama-bench's generation test starts from an empty context unless given a
# depth; ours follows its prompt, so the reference generates at the prompt's
# depth. Batch sizes as ours (512).
bench() { "$llama/bin/llama-bench" -m "$model" -t "$threads" -b 512 -ub 512 -r "$reps" -o csv "$@" 2>/dev/null; }
# The avg_ts column of llama-bench's CSV output, found by its header.
avg_ts() {
  awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) { gsub(/"/, "", $i); if ($i == "avg_ts") c = i }; next }
    { gsub(/"/, ""); print $c }'
}
mean() { awk '{ s += $1 } END { print s / NR }'; }

# Ours and the reference take turns, so a busy machine's load falls on both.
# Ours goes first: its prompt's token count is what llama-bench is asked for.
: >"$tmp/ours.txt"
: >"$tmp/ref_pp.txt"
: >"$tmp/ref_tg.txt"
for round in 1 2; do
  "$build/bench/llm/bench_llm" "$model" "$threads" "$words" "$new_tokens" "$reps" >>"$tmp/ours.txt"
  read -r prompt_tokens _ generated _ < <(tail -1 "$tmp/ours.txt")
  bench -p "$prompt_tokens" -n 0 | avg_ts >>"$tmp/ref_pp.txt"
  bench -p 0 -n "$generated" -d "$prompt_tokens" | avg_ts >>"$tmp/ref_tg.txt"
done
ours_pp=$(awk '{print $2}' "$tmp/ours.txt" | mean)
ours_tg=$(awk '{print $4}' "$tmp/ours.txt" | mean)
ref_pp=$(mean <"$tmp/ref_pp.txt")
ref_tg=$(mean <"$tmp/ref_tg.txt")

printf 'threads %s, prompt %s tokens, generation %s tokens, mean of 2 x %s\n' "$threads" "$prompt_tokens" "$generated" "$reps"
printf 'prompt processing: ours %.1f tokens/s, llama-bench %.1f tokens/s, ratio %.3f (target >= 0.95)\n' \
  "$ours_pp" "$ref_pp" "$(awk -v a="$ours_pp" -v b="$ref_pp" 'BEGIN { print a / b }')"
printf 'generation:        ours %.1f tokens/s, llama-bench %.1f tokens/s, ratio %.3f (target >= 0.95)\n' \
  "$ours_tg" "$ref_tg" "$(awk -v a="$ours_tg" -v b="$ref_tg" 'BEGIN { print a / b }')"
