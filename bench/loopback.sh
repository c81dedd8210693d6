# Helpers for the benchmarks that start servers on loopback; sourced by their
# run.sh scripts.

# A loopback port nobody listens on, below the kernel's range for outgoing
# connections, so a busy machine's client sockets cannot hold it meanwhile.
free_port() {
  local port
  local low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  for _ in $(seq 200); do
    port=$((10000 + RANDOM % (low > 10000 ? low - 10000 : 20000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  echo "no free port found" >&2
  return 1
}

wait_until() {  # wait_until <what> <command...>: up to 10 s
  local what=$1
  shift
  for _ in $(seq 200); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "$what did not come up" >&2
  return 1
}

# start_orchestrator <work> <shared> <program>: a private Redis on a Unix
# socket in <work> and the orchestrator <program> against it on a free
# loopback port, both added to pids. Sets port and orchestrator_pid and
# exports the queue's addresses and BEXLO_SHARED_DATA=<shared>. The host
# control port stays closed: the secondary wake-up fails at once, as it does
# where no desktop host listens.
start_orchestrator() {
  local work=$1
  local shared=$2
  local program=$3
  redis-server --port 0 --unixsocket "$work/redis.sock" --unixsocketperm 700 --save "" --appendonly no \
    --dir "$work" >"$work/redis.log" 2>&1 &
  pids+=($!)
  wait_until "Redis" test -S "$work/redis.sock" || return 1
  port=$(free_port) || return 1
  export TASK_BROKER_URL="unix://$work/redis.sock?db=0"
  export TASK_RESULT_URL=$TASK_BROKER_URL
  export BEXLO_SHARED_DATA=$shared
  BEXLO_ORCHESTRATOR_ADDRESS=127.0.0.1 BEXLO_ORCHESTRATOR_PORT=$port BEXLO_FRONTEND_DIR=$work/frontend \
    BEXLO_HOST_CONTROL_PORT=$(free_port) BEXLO_PODMAN_HOST_NAME=127.0.0.1 BEXLO_DOCKER_HOST_NAME=127.0.0.1 \
    "$program" >"$work/orchestrator.log" 2>&1 &
  orchestrator_pid=$!
  pids+=("$orchestrator_pid")
  if ! wait_until "The orchestrator" curl -sf "http://127.0.0.1:$port/health"; then
    cat "$work/orchestrator.log" >&2
    return 1
  fi
}
