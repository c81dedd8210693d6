#!/usr/bin/env bash
# Builds bench_blur if needed and runs it on a generated 720p clip (5 s at
# 30 fps by default) with the generated detector graphs, against FFmpeg
# decoding and re-encoding the same clip with the same codec settings in the
# same run (interleaved rounds, medians). --clip FILE runs it on a video of
# your own instead (OpenCV's Megamind.avi sample holds real faces). With
# BEXLO_YOLO_POSE_MODEL and BEXLO_YOLO_DETECT_MODEL it runs the real ONNX
# exports instead of the generated graphs. BEXLO_CPU_THREADS (1 to 4) sets
# the detector threads.
# Usage: bench/blur.sh [seconds] [rounds] [--clip FILE] [--build DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The build folder: --build DIR, $BEXLO_BUILD_DIR or build/ (bench/build_dir.sh).
source "$root/bench/build_dir.sh"
clip=""
args=()
while (($#)); do
  case $1 in
    --clip) clip=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
bench_parse "${args[@]+"${args[@]}"}"
set -- "${bench_args[@]+"${bench_args[@]}"}"
bench_build bench_blur
program=$(bench_program "$build/bench/blur/bench_blur")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pose=${BEXLO_YOLO_POSE_MODEL:-$work/pose.onnx}
detect=${BEXLO_YOLO_DETECT_MODEL:-$work/detect.onnx}
/usr/bin/python3 "$root/tests/blur/make_yolo_fixtures.py" "$work/pose.onnx" "$work/detect.onnx"
if [[ -z $clip ]]; then
  clip=$work/clip.mp4
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=${1:-5}" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$clip"
fi
"$program" "$clip" "$pose" "$detect" /usr/share/opencv4/haarcascades "$work" "${2:-3}"
