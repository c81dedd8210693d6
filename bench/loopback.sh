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
