#!/usr/bin/env bash
# Queue dispatch latency, worker cold start and idle memory. Starts its own
# private Redis on a Unix socket.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bench-queue >/dev/null
dir=$(mktemp -d)
trap 'kill "$redis_pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
redis-server --port 0 --unixsocket "$dir/redis.sock" --unixsocketperm 700 --save "" --appendonly no --dir "$dir" >/dev/null &
redis_pid=$!
for _ in $(seq 100); do [ -S "$dir/redis.sock" ] && break; sleep 0.05; done
"$build/bench/queue/bench-queue" "$dir/redis.sock"
