#!/usr/bin/env bash
# The orchestrator's figures, each against a reference measured in this run:
#   1. a 1 GiB upload to /tasks/compress-pdf against `cp` of the same bytes,
#      and the orchestrator's resident memory during the upload against idle;
#   2. GET /tasks/{id} under wrk against GET /health of the same server;
#   3. a merge from POST to SUCCESS seen through GET /tasks/{id} against the
#      bare queue round trip of bench/queue/run.sh.
# Everything runs on loopback with a private Redis on a Unix socket; every
# process and file it makes goes when it ends.
#   Usage: bench/orchestrator/run.sh   (BEXLO_BUILD_DIR picks the build folder)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
export BEXLO_BUILD_DIR=$build  # bench/queue/run.sh builds into the same folder

upload_mib=1024
upload_runs=3
merge_rounds=50
wrk_args=(-t4 -c100 -d10s --latency)

for tool in redis-server curl wrk mutool; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/setup installs it)" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target bexlo-orchestrator worker-merge bench-orchestrator-submit >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/bexlo-orchestrator-bench.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

source "$root/bench/loopback.sh"
# free_port serves both the orchestrator (it binds its port straight away)
# and the host control port, which must stay closed.

rss_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
now_ns() { date +%s%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mib_per_s() { awk -v mib="$1" -v ns="$2" 'BEGIN { printf "%.1f", mib / (ns / 1e9) }'; }

shared=$work/shared
mkdir -p "$shared" "$work/frontend"
start_orchestrator "$work" "$shared" "$build/src/orchestrator/bexlo-orchestrator"
orchestrator=$orchestrator_pid
base=http://127.0.0.1:$port

echo "== 1. Upload of $upload_mib MiB to /tasks/compress-pdf against cp to the same disk (median of $upload_runs)"
head -c "$((upload_mib * 1024 * 1024))" /dev/urandom >"$work/big.pdf"
idle_kib=$(rss_kib "$orchestrator" VmRSS)
copy_ns=()
upload_ns=()
peak_kib=0
for run in $(seq "$upload_runs"); do
  # Without fsync on either side, so both land in the page cache alike.
  start=$(now_ns)
  cp --reflink=never "$work/big.pdf" "$work/copy.pdf"
  copy_ns+=($(($(now_ns) - start)))
  rm -f "$work/copy.pdf"

  (while kill -0 "$orchestrator" 2>/dev/null; do rss_kib "$orchestrator" VmRSS; sleep 0.02; done) >"$work/rss.log" &
  sampler=$!
  pids+=("$sampler")
  start=$(now_ns)
  code=$(curl -sS -o "$work/answer.json" -w '%{http_code}' -F "file=@$work/big.pdf;type=application/pdf" \
    "$base/tasks/compress-pdf")
  upload_ns+=($(($(now_ns) - start)))
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  if [[ $code != 200 ]] || ! grep -q '"task_id"' "$work/answer.json"; then
    echo "upload $run answered $code: $(cat "$work/answer.json")" >&2
    exit 1
  fi
  stored=$(find "$shared/inputs" -type f -size "$((upload_mib * 1024 * 1024))c" | wc -l)
  [[ $stored == 1 ]] || { echo "upload $run: the stored input is missing or has the wrong size" >&2; exit 1; }
  rm -f "$shared/inputs"/*
  run_peak=$(sort -n "$work/rss.log" | tail -1)
  if ((run_peak > peak_kib)); then peak_kib=$run_peak; fi
done
hwm_kib=$(rss_kib "$orchestrator" VmHWM)
rm -f "$work/big.pdf"
copy_median=$(printf '%s\n' "${copy_ns[@]}" | median)
upload_median=$(printf '%s\n' "${upload_ns[@]}" | median)
copy_rate=$(mib_per_s "$upload_mib" "$copy_median")
upload_rate=$(mib_per_s "$upload_mib" "$upload_median")
seconds() { awk '{ for (i = 1; i <= NF; i++) printf "%s%.2f", (i > 1 ? " " : ""), $i / 1e9 }' <<<"$*"; }
awk -v up="$upload_rate" -v cp="$copy_rate" -v upr="$(seconds "${upload_ns[@]}")" -v cpr="$(seconds "${copy_ns[@]}")" 'BEGIN {
  printf "  cp (reference)     %8.1f MiB/s   runs (s): %s\n", cp, cpr
  printf "  curl upload        %8.1f MiB/s   runs (s): %s, until the JSON answer\n", up, upr
  printf "  ratio              %8.2f of cp   (target >= 0.80)\n", up / cp
}'
awk -v idle="$idle_kib" -v peak="$peak_kib" -v hwm="$hwm_kib" 'BEGIN {
  printf "  orchestrator RSS   idle %.1f MiB, peak sampled every 20 ms during uploads %.1f MiB (+%.1f MiB), VmHWM %.1f MiB (target: flat, < 64 MiB)\n",
    idle / 1024, peak / 1024, (peak - idle) / 1024, hwm / 1024
}'
echo "  page cache: warm (the file was just written and fits in RAM; caches are not dropped)"

echo "== 3. Merge of two one-page PDFs, POST to SUCCESS through GET /tasks/{id} (median of $merge_rounds)"
for name in a b; do
  printf '%%%%MediaBox 0 0 595 842\nBT /F1 24 Tf 72 720 Td (page %s) Tj ET\n%%%%Font F1 Helvetica\n' "$name" \
    >"$work/$name.txt"
  mutool create -o "$work/$name.pdf" "$work/$name.txt"
done
WORKER_IDLE_TIMEOUT=600 "$build/workers/worker-merge" >"$work/worker.log" 2>&1 &
pids+=($!)
if ! "$build/bench/orchestrator/bench-orchestrator-submit" "$port" "$work/a.pdf" "$work/b.pdf" "$merge_rounds" \
  "$work/task_id" >"$work/submit.txt"; then
  tail -20 "$work/worker.log" "$work/orchestrator.log" >&2
  exit 1
fi
figure() { awk -v key="$1" '$1 == key { print $2 }' "$work/submit.txt"; }
submit_ms=$(figure submit_to_success_median_ms)
queue_out=$(bash "$root/bench/queue/run.sh")
queue_ms=$(awk '/^queue round trip/ { for (i = 1; i <= NF; i++) if ($(i + 1) == "ms") { print $i; exit } }' <<<"$queue_out")
[[ -n $queue_ms ]] || { echo "no queue round trip line in bench/queue/run.sh output:" >&2; echo "$queue_out" >&2; exit 1; }
awk -v s="$submit_ms" -v q="$queue_ms" -v p10="$(figure submit_to_success_p10_ms)" \
  -v p90="$(figure submit_to_success_p90_ms)" -v polls="$(figure status_polls_median)" 'BEGIN {
  printf "  queue round trip (reference, bench/queue/run.sh) %8.3f ms\n", q
  printf "  POST to SUCCESS                                  %8.3f ms   (p10 %.3f, p90 %.3f; %d status polls)\n", s, p10, p90, polls
  printf "  ratio                                            %8.1fx the queue round trip\n", s / q
}'

echo "== 2. Status under load: wrk ${wrk_args[*]}"
task_id=$(cat "$work/task_id")
run_wrk() {  # run_wrk <path>: prints "<requests/s> <p99 ms> <errors>"
  wrk "${wrk_args[@]}" "$base$1" | awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /s$/) return v * 1000
      if (v ~ /m$/) return v * 60000
      return v + 0
    }
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx or 3xx responses:/ { errors += $NF }
    /Socket errors:/ { for (i = 3; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) errors += $i }
    END { printf "%s %.3f %d\n", rps, p99, errors + 0 }'
}
read -r health_rps health_p99 health_errors < <(run_wrk /health)
read -r task_rps task_p99 task_errors < <(run_wrk "/tasks/$task_id")
awk -v hr="$health_rps" -v hp="$health_p99" -v he="$health_errors" -v tr="$task_rps" -v tp="$task_p99" \
  -v te="$task_errors" 'BEGIN {
  printf "  GET /health (reference)   %10.0f req/s   p99 %8.3f ms   errors %d\n", hr, hp, he
  printf "  GET /tasks/{id} (SUCCESS) %10.0f req/s   p99 %8.3f ms   errors %d\n", tr, tp, te
  printf "  ratio                     %10.2f of /health req/s, p99 %.1fx\n", tr / hr, tp / hp
}'
