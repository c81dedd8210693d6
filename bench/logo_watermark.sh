#!/usr/bin/env bash
# Logo watermark on a 24-megapixel photograph (6000 x 4000 JPEG): the whole
# logo_watermark.process task (upright load, logo sized and turned, over,
# JPEG at quality 100 4:4:4, the 800 x 800 preview) against the vips program
# composing the same prepared logo at the same place and writing the same
# JPEG (one pipeline); and against that plus the vips program's own preview. Wall time and
# peak resident memory (GNU time), best of N runs, as ratios.
# Usage: bench/logo_watermark.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
runs=${1:-3}
command -v vips >/dev/null && [[ -x /usr/bin/time ]] || bash "$root/scripts/setup"
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_logo_watermark >/dev/null
bench=$build/bench/logo_watermark/bench_logo_watermark

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/inputs" "$work/outputs" "$work/ref"
cd "$work"
keep=${BEXLO_BENCH_KEEP:-}  # a folder to copy the outputs to, for a look

# A photograph-like picture: smooth noise in three bands, written as a camera would.
for band in 1 2 3; do vips perlin "p$band.v" 6000 4000 --cell-size $((64 * band)) --seed "$band"; done
vips bandjoin "p1.v p2.v p3.v" joined.v
vips linear joined.v photo.v 127 128 --uchar
vips copy photo.v "inputs/photo.jpg[Q=90]"
# A 1000 x 500 logo with a transparent border.
vips black logo_a.v 1000 500 --bands 3
vips linear logo_a.v logo_rgb.v 1 200 --uchar
vips black alpha_a.v 800 400
vips linear alpha_a.v alpha_b.v 1 255 --uchar
vips embed alpha_b.v alpha.v 100 50 1000 500
vips bandjoin "logo_rgb.v alpha.v" inputs/logo.png
rm -f p?.v joined.v photo.v logo_a.v logo_rgb.v alpha_?.v alpha.v

# The placement the task gets: 20 % wide (1200 px), turned 30 degrees, at 40 % / 60 %.
cx=40 cy=60 width=20 degrees=30
# The same prepared logo for the vips program: resized to 1200 x 600 and turned.
vips resize inputs/logo.png logo_sized.v 1.2 --kernel lanczos3
vips rotate logo_sized.v logo_prepared.v $degrees
lw=$(vipsheader -f width logo_prepared.v)
lh=$(vipsheader -f height logo_prepared.v)
x=$(( 6000 * cx / 100 - lw / 2 ))
y=$(( 4000 * cy / 100 - lh / 2 ))

measure() {  # prints "seconds kilobytes" of one run of the command
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >/dev/null
  cat "$work/time.txt"
}
best() {  # best time and lowest peak of $runs runs
  local best_s="" best_k=""
  for _ in $(seq "$runs"); do
    read -r s k < <(measure "$@")
    if [[ -z $best_s ]] || awk "BEGIN{exit !($s < $best_s)}"; then best_s=$s; fi
    if [[ -z $best_k ]] || (( k < best_k )); then best_k=$k; fi
  done
  echo "$best_s $best_k"
}
reference() {
  # One pipeline, as ours is: the photograph is opaque, so the saver
  # dropping the composed alpha is the same as laying it on white.
  vips composite2 inputs/photo.jpg logo_prepared.v "ref/out.jpg[Q=100,subsample-mode=off]" over --x "$x" --y "$y"
}
reference_with_preview() {
  reference
  vips thumbnail ref/out.jpg "ref/preview.jpg[Q=85]" 800 --size down
}
export -f reference reference_with_preview
export x y

read -r ours_s ours_k < <(best "$bench" inputs outputs photo.jpg logo.png $cx $cy $width $degrees)
read -r ref_s ref_k < <(best bash -c reference)
read -r refp_s refp_k < <(best bash -c reference_with_preview)

if [[ -n $keep ]]; then mkdir -p "$keep" && cp outputs/* ref/*.jpg "$keep/"; fi

echo "Logo watermark, 6000 x 4000 JPEG, logo 1200 x 600 turned ${degrees} degrees, best of $runs"
printf '  task (watermark + preview): %6.2f s %7d KiB\n' "$ours_s" "$ours_k"
printf '  vips composite2:            %6.2f s %7d KiB\n' "$ref_s" "$ref_k"
printf '  same + vips thumbnail:      %6.2f s %7d KiB\n' "$refp_s" "$refp_k"
awk -v a="$ours_s" -v b="$ref_s" -v c="$ours_k" -v d="$ref_k" -v e="$refp_s" -v f="$refp_k" 'BEGIN {
  printf "  time ratio   %.2f x vips composite, %.2f x with its preview\n", a / b, a / e
  printf "  memory ratio %.2f x vips composite, %.2f x with its preview\n", c / d, c / f
}'
