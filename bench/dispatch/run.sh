#!/usr/bin/env bash
# Queue dispatch: a two-page merge from POST to SUCCESS through the real
# orchestrator, a private Redis on a Unix socket and worker-merge, against a
# bare Redis round trip in the same interleaved rounds, then traced through
# Redis' MONITOR (see bench_dispatch.cpp). Every process and file it makes
# goes when it ends.
#   Usage: bench/dispatch/run.sh [rounds] [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/bench/build_dir.sh"
source "$root/bench/loopback.sh"
bench_parse "$@"
set -- "${bench_args[@]}"
rounds=${1:-60}

for tool in redis-server curl mutool gs python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/setup installs it)" >&2; exit 1; }
done
bench_build bexlo-orchestrator worker-merge worker-compress bench_dispatch
orchestrator=$(bench_program "$build/src/orchestrator/bexlo-orchestrator")
worker=$(bench_program "$build/workers/worker-merge")
compressor=$(bench_program "$build/workers/worker-compress")
bench=$(bench_program "$build/bench/dispatch/bench_dispatch")

work=$(mktemp -d "${TMPDIR:-/tmp}/bexlo-dispatch-bench.XXXXXX")
pids=()
cleanup() {
  local pid
  local i
  # Last started first: the workers end before the Redis they wait on.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/shared" "$work/frontend" "$work/scratch"
start_orchestrator "$work" "$work/shared" "$orchestrator"
for name in a b; do
  printf '%%%%MediaBox 0 0 595 842\nBT /F1 24 Tf 72 720 Td (page %s) Tj ET\n%%%%Font F1 Helvetica\n' "$name" \
    >"$work/$name.txt"
  mutool create -o "$work/$name.pdf" "$work/$name.txt"
done
# A small PDF for the compression rows: three pages, each a 170 x 170
# picture stored raw (about 260 KB).
python3 - "$work/small.pdf" <<'PY'
import sys
objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"", b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
kids = []
for page in range(3):
    first = len(objects) + 1
    kids.append(b"%d 0 R" % first)
    content = b"BT /F1 18 Tf 60 780 Td (Page %d) Tj ET q 300 0 0 300 150 300 cm /Im0 Do Q" % (page + 1)
    objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> "
                   b"/XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>" % (first + 2, first + 1))
    objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    pixels = bytes(((x * 3 + page * 40) & 255) if c == 0 else (y if c == 1 else ((x // 8 + y // 8) % 2) * 200)
                   for y in range(170) for x in range(170) for c in range(3))
    objects.append(b"<< /Type /XObject /Subtype /Image /Width 170 /Height 170 /ColorSpace /DeviceRGB "
                   b"/BitsPerComponent 8 /Length %d >>\nstream\n" % len(pixels) + pixels + b"\nendstream")
objects[1] = b"<< /Type /Pages /Kids [" + b" ".join(kids) + b"] /Count 3 >>"
out = bytearray(b"%PDF-1.4\n")
offsets = []
for number, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
for offset in offsets:
    out += b"%010d 00000 n \n" % offset
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
open(sys.argv[1], "wb").write(out)
PY
WORKER_IDLE_TIMEOUT=600 "$worker" >"$work/worker.log" 2>&1 &
pids+=($!)
WORKER_IDLE_TIMEOUT=600 "$compressor" >"$work/compressor.log" 2>&1 &
pids+=($!)
echo "cores: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
if ! "$bench" "$port" "$work/redis.sock" "$work/a.pdf" "$work/b.pdf" "$work/scratch" "$work/small.pdf" "$rounds"; then
  tail -20 "$work/worker.log" "$work/compressor.log" "$work/orchestrator.log" >&2
  exit 1
fi
