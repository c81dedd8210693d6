#!/usr/bin/env bash
# Throughput of one queue with workers on two hosts against one host: hosts
# are network namespaces (needs root), each host's worker pinned to a core of
# its own, the broker on a third host. Arguments: tasks per run, rounds per task.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bench-cluster >/dev/null
"$build/bench/cluster/bench-cluster" "$@"
