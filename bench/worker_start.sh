#!/usr/bin/env bash
# Worker cold start: from starting a PDF worker (worker-merge, worker-split,
# worker-compress) to its first BLMOVE arriving at Redis (libraries loaded,
# settings read, both Redis connections made, interrupted tasks put back),
# against starting `redis-cli` for one PING on the same server: the cost of
# any program that starts and speaks to Redis once. Both are seen through
# MONITOR on a private Redis started here; rounds are interleaved, medians
# and spread are printed with the ratio (target: at most 10 ms).
# Usage: bench/worker_start.sh [rounds] [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build folder: --build DIR, $BEXLO_BUILD_DIR or build/ (bench/build_dir.sh).
source "$root/bench/build_dir.sh"
bench_parse "$@"
set -- "${bench_args[@]}"
rounds=${1:-5}
workers=(worker-merge worker-split worker-compress)
bench_build "${workers[@]}"
for w in "${workers[@]}"; do bench_program "$build/workers/$w" >/dev/null; done

work=$(mktemp -d)
redis_pid="" monitor_pid=""
cleanup() {
  [[ -n $monitor_pid ]] && kill "$monitor_pid" 2>/dev/null
  [[ -n $redis_pid ]] && kill "$redis_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" >"$work/redis.log" 2>&1 &
redis_pid=$!
for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done
redis-cli -p "$port" ping >/dev/null
redis-cli -p "$port" monitor >"$work/monitor.txt" &
monitor_pid=$!
until grep -q OK "$work/monitor.txt" 2>/dev/null; do sleep 0.02; done

export TASK_BROKER_URL=redis://127.0.0.1:$port/0 TASK_RESULT_URL=redis://127.0.0.1:$port/0 WORKER_IDLE_TIMEOUT=600
unset WORKER_QUEUE

# Milliseconds from starting the command to the first matching command at Redis.
cold_start() {  # pattern command...
  local pattern=$1 seen start at="" pid
  shift
  seen=$(wc -l <"$work/monitor.txt")
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1000); do
    at=$(tail -n +"$((seen + 1))" "$work/monitor.txt" | grep -m1 -i "\"$pattern\"" | awk '{print $1}') || true
    [[ -n $at ]] && break
    sleep 0.01
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [[ -n $at ]] || { echo "bench: $1 sent no $pattern" >&2; exit 1; }
  awk -v a="$start" -v b="$at" 'BEGIN {printf "%.2f\n", (b - a) * 1000}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s-%s", lo, hi}'; }

declare -A times
for _ in $(seq "$rounds"); do
  for w in "${workers[@]}"; do times[$w]+="$(cold_start BLMOVE "$build/workers/$w") "; done
  times[redis-cli]+="$(cold_start PING redis-cli -p "$port" ping) "
done

# shellcheck disable=SC2086
reference=$(median ${times[redis-cli]})
echo "Cold start to the first BLMOVE, median of $rounds interleaved rounds on $(nproc) cores, $(date -u '+%F %H:%M UTC')"
# shellcheck disable=SC2086
printf '  %-16s %6.2f ms (%s)\n' redis-cli "$reference" "$(spread ${times[redis-cli]})"
for w in "${workers[@]}"; do
  # shellcheck disable=SC2086
  ms=$(median ${times[$w]})
  # shellcheck disable=SC2086
  printf '  %-16s %6.2f ms (%s)  %.2f x redis-cli\n' "$w" "$ms" "$(spread ${times[$w]})" \
    "$(awk -v a="$ms" -v b="$reference" 'BEGIN {print a / b}')"
done
