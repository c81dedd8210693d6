#!/usr/bin/env bash
# Our whisper-server against whisper.cpp's own example server (from the
# dependency build, only run) on the same model, threads and 8-second WAV
# window: median time of /inference, interleaved, and the ratio. Then our
# server's resident memory before and after 1,000 requests with its model
# loaded once.
# The model is our random-weight generator at the published base model's
# width in its quiet form: random weights decode a different, arbitrary
# number of tokens under two programs' slightly different defaults, while the
# quiet model ends each window at once, so both servers do the same work
# (reading the upload, the spectrogram, the encoder, one decoder step).
# BEXLO_WHISPER_BENCH_MODEL=/path/to/a/real/ggml-model.bin uses a real model,
# where both decode the same words.
# Usage: bench/live_server.sh [repetitions] [threads] [memory requests] [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build folder: --build DIR, $BEXLO_BUILD_DIR or build/ (bench/build_dir.sh).
source "$root/bench/build_dir.sh"
bench_parse "$@"
set -- "${bench_args[@]}"
bench_build --full whisper-server
reps=${1:-10}
threads=${2:-4}
memory_requests=${3:-1000}
reference=$(bash "$root/scripts/deps-whisper" --root)/bin/whisper-server
ours=$build/workers/whisper-server
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

model=${BEXLO_WHISPER_BENCH_MODEL:-}
if [[ -z $model ]]; then
  model=$tmp/base-width.bin
  /usr/bin/python3 "$root/tests/speech/make_tiny_whisper.py" --base-dims --quiet --out "$model"
fi
espeak-ng -v en -s 150 -w "$tmp/speech.wav" \
  "The meeting starts at nine. We review the budget and the schedule for the new office, then the hiring plan."
# Exactly eight seconds of 16 kHz mono 16-bit audio, as the live service sends.
ffmpeg -hide_banner -loglevel error -y -i "$tmp/speech.wav" -af apad -t 8 -ar 16000 -ac 1 -c:a pcm_s16le "$tmp/window.wav"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start() {  # program port log
  "$1" --host 127.0.0.1 --port "$2" -m "$model" -t "$threads" -l en -nf -fa >"$3" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 600); do
    curl -s -o /dev/null "http://127.0.0.1:$2/" && return 0
    sleep 0.1
  done
  echo "server $1 did not start; see $3" >&2
  exit 1
}
ask() { curl -s -o /dev/null -w '%{time_total}\n' -F file=@"$tmp/window.wav" -F response_format=json \
  -F no_timestamps=true "http://127.0.0.1:$1/inference"; }

our_port=$(free_port)
start "$ours" "$our_port" "$tmp/ours.log"
our_pid=${pids[-1]}
ref_port=$(free_port)
start "$reference" "$ref_port" "$tmp/reference.log"
ask "$our_port" >/dev/null
ask "$ref_port" >/dev/null
for _ in $(seq 1 "$reps"); do
  ask "$our_port" >>"$tmp/ours.times"
  ask "$ref_port" >>"$tmp/reference.times"
done
median() { sort -g "$1" | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
ours_median=$(median "$tmp/ours.times")
ref_median=$(median "$tmp/reference.times")
echo "model $(basename "$model"), $threads threads, 8 s window, $reps requests each"
printf 'whisper-server (ours)       median %.3f s\n' "$ours_median"
printf 'whisper.cpp example server  median %.3f s\n' "$ref_median"
awk -v a="$ours_median" -v b="$ref_median" 'BEGIN {printf "ratio ours / example: %.3f (target <= 1.05)\n", a / b}'

# Memory: a server of its own on the small quiet model, so that 1,000
# requests take minutes, not an hour; what could leak per request (the
# upload, the decoded samples, whisper.cpp's state, the answer) is the same.
/usr/bin/python3 "$root/tests/speech/make_tiny_whisper.py" --quiet --out "$tmp/small-quiet.bin"
model=$tmp/small-quiet.bin
memory_port=$(free_port)
start "$ours" "$memory_port" "$tmp/memory.log"
memory_pid=${pids[-1]}
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
for _ in $(seq 1 20); do ask "$memory_port" >/dev/null; done
before=$(rss "$memory_pid")
for _ in $(seq 1 "$memory_requests"); do ask "$memory_port" >/dev/null; done
after=$(rss "$memory_pid")
echo "our resident memory: $before kB after 20 warm-up requests, $after kB after $memory_requests more"
awk -v a="$after" -v b="$before" 'BEGIN {printf "ratio end / start: %.3f\n", a / b}'
