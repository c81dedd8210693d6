#!/usr/bin/env bash
# Logo watermark on a 24-megapixel photograph (6000 x 4000 JPEG): the whole
# logo_watermark.process task (upright load, logo sized and turned, over,
# JPEG at quality 100 4:4:4, the 800 x 800 preview) against the vips program
# composing the same prepared logo at the same place and writing the same
# JPEG (one pipeline); and against that plus the vips program's own preview. Wall time and
# peak resident memory (GNU time), medians of N interleaved rounds, as ratios.
# Usage: bench/logo_watermark.sh [runs] [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build folder: --build DIR, $BEXLO_BUILD_DIR or build/ (bench/build_dir.sh).
source "$root/bench/build_dir.sh"
bench_parse "$@"
set -- "${bench_args[@]}"
runs=${1:-3}
command -v vips >/dev/null && [[ -x /usr/bin/time ]] || bash "$root/scripts/setup"
bench_build bench_logo_watermark
bench=${BEXLO_LOGO_BENCH:-$build/bench/logo_watermark/bench_logo_watermark}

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
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%s-%s", lo, hi}'; }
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

# Interleaved rounds, so that the load of a shared machine falls on all three alike.
ours_t=() ours_m=() ref_t=() ref_m=() refp_t=() refp_m=()
for _ in $(seq "$runs"); do
  read -r s k < <(measure "$bench" inputs outputs photo.jpg logo.png $cx $cy $width $degrees)
  ours_t+=("$s") ours_m+=("$k")
  read -r s k < <(measure bash -c reference)
  ref_t+=("$s") ref_m+=("$k")
  read -r s k < <(measure bash -c reference_with_preview)
  refp_t+=("$s") refp_m+=("$k")
done
ours_s=$(median "${ours_t[@]}") ours_k=$(median "${ours_m[@]}")
ref_s=$(median "${ref_t[@]}") ref_k=$(median "${ref_m[@]}")
refp_s=$(median "${refp_t[@]}") refp_k=$(median "${refp_m[@]}")

if [[ -n $keep ]]; then mkdir -p "$keep" && cp outputs/* ref/*.jpg "$keep/"; fi

echo "Logo watermark, 6000 x 4000 JPEG, logo 1200 x 600 turned ${degrees} degrees, median of $runs interleaved rounds"
printf '  task (watermark + preview): %6.2f s (%s) %7d KiB\n' "$ours_s" "$(spread "${ours_t[@]}")" "$ours_k"
printf '  vips composite2:            %6.2f s (%s) %7d KiB\n' "$ref_s" "$(spread "${ref_t[@]}")" "$ref_k"
printf '  same + vips thumbnail:      %6.2f s (%s) %7d KiB\n' "$refp_s" "$(spread "${refp_t[@]}")" "$refp_k"
awk -v a="$ours_s" -v b="$ref_s" -v c="$ours_k" -v d="$ref_k" -v e="$refp_s" -v f="$refp_k" 'BEGIN {
  printf "  time ratio   %.2f x vips composite, %.2f x with its preview\n", a / b, a / e
  printf "  memory ratio %.2f x vips composite, %.2f x with its preview\n", c / d, c / f
}'
