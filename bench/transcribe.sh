#!/usr/bin/env bash
# Transcription: worker-whisper's task against bare whisper-cli on the same
# WAV, model and threads, printed as ratios. The model is our random-weight
# generator at the published base model's width (generated into a temporary
# folder, never kept); the audio is about twenty seconds of espeak-ng speech.
# BEXLO_WHISPER_BENCH_MODEL=/path/to/a/real/ggml-model.bin uses that instead.
# Usage: bench/transcribe.sh [repetitions] [threads] [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build folder: --build DIR, $BEXLO_BUILD_DIR or build/ (bench/build_dir.sh).
source "$root/bench/build_dir.sh"
bench_parse "$@"
set -- "${bench_args[@]}"
bench_build --full bench_transcribe worker-whisper
# The programs of the dependency build, as the native runtime gives them to the worker.
whisper_root=$(bash "$root/scripts/deps-whisper" --root)
export BEXLO_WHISPER_BIN=${BEXLO_WHISPER_BIN:-$whisper_root/bin}
export BEXLO_WHISPER_DIR=${BEXLO_WHISPER_DIR:-$whisper_root/source}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
model=${BEXLO_WHISPER_BENCH_MODEL:-}
if [[ -z $model ]]; then
  model=$tmp/base-width.bin
  /usr/bin/python3 "$root/tests/speech/make_tiny_whisper.py" --base-dims --out "$model"
fi
espeak-ng -v en -s 150 -w "$tmp/speech.wav" \
  "The meeting starts at nine. We review the budget, the schedule for the new office, and the hiring plan. \
Each team lead gives a short update, then we agree on the next steps and who owns them. \
Please send your notes before Friday so that the summary can go out on Monday morning."
ffmpeg -hide_banner -loglevel error -y -i "$tmp/speech.wav" -c:a libmp3lame -q:a 4 "$tmp/speech.mp3"
"$build/bench/transcribe/bench_transcribe" "$model" "$tmp/speech.mp3" "${1:-3}" "${2:-4}"
