#!/usr/bin/env bash
# The soak: 1,000 small merges from 20 clients through the orchestrator and
# worker-merge, three times in this run: first with Redis keeping nothing
# (the reference), then with the append-only file the native runtime gives
# it (synced before each reply), then with the file synced every second. Prints the p50/p99 submission-to-SUCCESS latency of
# each, the second as a ratio of the first, the failed tasks, and the
# resident memory of the orchestrator and of Redis after warm-up and at the
# end, as the end's ratio to the start.
# Everything runs on loopback with a private Redis on a Unix socket; every
# process and file it makes goes when it ends.
#   Usage: bench/survival/run.sh [tasks] [clients]   (BEXLO_BUILD_DIR picks the build folder)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
tasks=${1:-1000}
clients=${2:-20}
warm_up=40

for tool in redis-server redis-cli curl mutool; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/setup installs it)" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bexlo-orchestrator worker-merge bench-soak >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/bexlo-soak-bench.XXXXXX")
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

source "$root/bench/loopback.sh"
rss_kib() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }

for name in a b; do
  printf '%%%%MediaBox 0 0 595 842\nBT /F1 24 Tf 72 720 Td (page %s) Tj ET\n%%%%Font F1 Helvetica\n' "$name" \
    >"$work/$name.txt"
  mutool create -o "$work/$name.pdf" "$work/$name.txt"
done

# soak <label> <redis persistence arguments...>: prints "<p50> <p99> <rate> <failed> <orch start> <orch end>
# <redis start> <redis end>" (memory in KiB)
soak() {
  local label=$1
  shift
  local dir=$work/$label
  mkdir -p "$dir/shared" "$dir/frontend" "$dir/redis"
  redis-server --port 0 --unixsocket "$dir/redis.sock" --unixsocketperm 700 --save "" --dir "$dir/redis" "$@" \
    >"$dir/redis.log" 2>&1 &
  local redis=$!
  pids+=("$redis")
  wait_until "Redis" redis-cli -s "$dir/redis.sock" ping
  local port
  port=$(free_port)
  TASK_BROKER_URL="unix://$dir/redis.sock?db=0" TASK_RESULT_URL="unix://$dir/redis.sock?db=0" \
    BEXLO_SHARED_DATA=$dir/shared BEXLO_ORCHESTRATOR_ADDRESS=127.0.0.1 BEXLO_ORCHESTRATOR_PORT=$port \
    BEXLO_FRONTEND_DIR=$dir/frontend BEXLO_HOST_CONTROL_PORT=$(free_port) BEXLO_PODMAN_HOST_NAME=127.0.0.1 \
    BEXLO_DOCKER_HOST_NAME=127.0.0.1 "$build/src/orchestrator/bexlo-orchestrator" >"$dir/orchestrator.log" 2>&1 &
  local orchestrator=$!
  pids+=("$orchestrator")
  wait_until "The orchestrator" curl -sf "http://127.0.0.1:$port/health" || { cat "$dir/orchestrator.log" >&2; exit 1; }
  TASK_BROKER_URL="unix://$dir/redis.sock?db=0" TASK_RESULT_URL="unix://$dir/redis.sock?db=0" \
    BEXLO_SHARED_DATA=$dir/shared WORKER_IDLE_TIMEOUT=600 "$build/workers/worker-merge" >"$dir/worker.log" 2>&1 &
  pids+=($!)

  "$build/bench/survival/bench-soak" "$port" "$work/a.pdf" "$work/b.pdf" "$warm_up" "$clients" >/dev/null
  local orch_start redis_start
  orch_start=$(rss_kib "$orchestrator")
  redis_start=$(rss_kib "$redis")
  "$build/bench/survival/bench-soak" "$port" "$work/a.pdf" "$work/b.pdf" "$tasks" "$clients" >"$dir/soak.txt"
  local orch_end redis_end
  orch_end=$(rss_kib "$orchestrator")
  redis_end=$(rss_kib "$redis")
  grep -q soak_first_error "$dir/soak.txt" && grep soak_first_error "$dir/soak.txt" >&2
  awk -v os="$orch_start" -v oe="$orch_end" -v rs="$redis_start" -v re="$redis_end" '
    { v[$1] = $2 }
    END { printf "%s %s %s %s %s %s %s %s\n", v["soak_p50_ms"], v["soak_p99_ms"], v["soak_tasks_per_s"], v["soak_failed"], os, oe, rs, re }' \
    "$dir/soak.txt"
  stop_all
}

echo "== Soak: $tasks merges of two one-page PDFs from $clients clients, after $warm_up to warm up"
read -r ref_p50 ref_p99 ref_rate ref_failed ref_os ref_oe ref_rs ref_re < <(soak reference --appendonly no)
read -r aof_p50 aof_p99 aof_rate aof_failed aof_os aof_oe aof_rs aof_re < <(soak aof --appendonly yes --appendfsync always)
read -r sec_p50 sec_p99 sec_rate sec_failed _ _ _ _ < <(soak everysec --appendonly yes --appendfsync everysec)
awk -v rp50="$ref_p50" -v rp99="$ref_p99" -v rr="$ref_rate" -v rf="$ref_failed" -v ros="$ref_os" -v roe="$ref_oe" \
  -v rrs="$ref_rs" -v rre="$ref_re" -v ap50="$aof_p50" -v ap99="$aof_p99" -v ar="$aof_rate" -v af="$aof_failed" \
  -v aos="$aof_os" -v aoe="$aof_oe" -v ars="$aof_rs" -v are="$aof_re" \
  -v sp50="$sec_p50" -v sp99="$sec_p99" -v sr="$sec_rate" -v sf="$sec_failed" 'BEGIN {
  printf "  no persistence (reference)  p50 %8.2f ms   p99 %8.2f ms   %7.1f tasks/s   failed %d\n", rp50, rp99, rr, rf
  printf "  append-only, synced always  p50 %8.2f ms   p99 %8.2f ms   %7.1f tasks/s   failed %d\n", ap50, ap99, ar, af
  printf "  append-only cost            p50 %.2fx, p99 %.2fx, throughput %.2fx of the reference\n", ap50 / rp50, ap99 / rp99, ar / rr
  printf "  synced every second         p50 %8.2f ms   p99 %8.2f ms   %7.1f tasks/s   failed %d (p50 %.2fx, p99 %.2fx, throughput %.2fx)\n", sp50, sp99, sr, sf, sp50 / rp50, sp99 / rp99, sr / rr
  printf "  orchestrator RSS            reference %.1f -> %.1f MiB (end/start %.2f); append-only %.1f -> %.1f MiB (%.2f)\n",
    ros / 1024, roe / 1024, roe / ros, aos / 1024, aoe / 1024, aoe / aos
  printf "  Redis RSS                   reference %.1f -> %.1f MiB (end/start %.2f); append-only %.1f -> %.1f MiB (%.2f)\n",
    rrs / 1024, rre / 1024, rre / rrs, ars / 1024, are / 1024, are / ars
}'
