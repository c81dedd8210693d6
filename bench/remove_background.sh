#!/usr/bin/env bash
# Background removal of a 24-megapixel photograph: wall time and peak memory
# against libvips decoding the same JPEG and writing it as PNG (the input and
# output work every removal does), measured in the same run, as ratios.
# Usage: bench/remove_background.sh [path/to/real/u2net.onnx] [--build DIR]
# Without a path the generated fixture model runs (it has the real input and
# output shapes but few weights, so the figures are mostly our pre- and
# post-processing and matting); with one, the real network as well.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build folder: --build DIR, $BEXLO_BUILD_DIR or build/ (bench/build_dir.sh).
source "$root/bench/build_dir.sh"
bench_parse "$@"
set -- "${bench_args[@]}"
command -v vips >/dev/null && /usr/bin/python3 -c 'import onnx' 2>/dev/null || bash "$root/scripts/setup"
bench_build bench_remove_background
tool=$build/bench/background/bench_remove_background

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/fixture" "$work/real" "$work/out"
/usr/bin/python3 "$root/tests/background/make_u2net_fixture.py" "$work/fixture/u2net.onnx"
if [[ $# -ge 1 ]]; then ln -s "$(realpath "$1")" "$work/real/u2net.onnx"; fi

# A 6000 x 4000 photograph stand-in: a bright disc (the subject) on a smooth
# colour gradient, with fine noise so the JPEG is not trivially compressible.
vips xyz "$work/xy.v" 6000 4000
vips extract_band "$work/xy.v" "$work/x.v" 0
vips extract_band "$work/xy.v" "$work/y.v" 1
vips linear "$work/x.v" "$work/r.v" 0.04 10
vips linear "$work/y.v" "$work/g.v" 0.05 20
vips gaussnoise "$work/n.v" 6000 4000 --mean 128 --sigma 30
vips bandjoin "$work/r.v $work/g.v $work/n.v" "$work/bg.v"
vips cast "$work/bg.v" "$work/bg8.v" uchar
vips black "$work/disc.v" 6000 4000
vips draw_circle "$work/disc.v" 255 3000 2000 1400 --fill
vips bandjoin "$work/disc.v $work/disc.v $work/disc.v" "$work/disc3.v"
vips ifthenelse "$work/disc.v" "$work/disc3.v" "$work/bg8.v" "$work/photo8.v"
vips jpegsave "$work/photo8.v" "$work/photo.jpg" --Q 92
rm -f "$work"/*.v

# measure COMMAND...: prints "seconds peak_kib" of the best of three runs.
measure() {
  local best_t="" best_m=""
  for _ in 1 2 3; do
    /usr/bin/time -o "$work/time.txt" -f '%e %M' "$@" >/dev/null
    local line t m
    line=$(tail -1 "$work/time.txt")
    t=${line% *} m=${line#* }
    if [[ -z $best_t ]] || awk -v a="$t" -v b="$best_t" 'BEGIN{exit !(a<b)}'; then best_t=$t; fi
    if [[ -z $best_m ]] || (( m < best_m )); then best_m=$m; fi
  done
  echo "$best_t $best_m"
}

read -r ref_t ref_m < <(measure vips copy "$work/photo.jpg" "$work/out/reference.png")
echo "reference (vips: JPEG in, PNG out): ${ref_t} s, peak $((ref_m / 1024)) MiB"
for model in fixture real; do
  [[ -e $work/$model/u2net.onnx ]] || continue
  read -r t m < <(measure "$tool" "$work/photo.jpg" "$work/out" "$work/$model")
  [[ -s $work/out/photo_nobg.png ]] || { echo "no output with the $model model" >&2; exit 1; }
  awk -v n="$model" -v t="$t" -v m="$m" -v rt="$ref_t" -v rm="$ref_m" 'BEGIN {
    printf "remove_background (%s model): %.2f s, peak %d MiB; time %.2f x reference, peak memory %.2f x reference\n",
           n, t, m / 1024, t / rt, m / rm }'
done
