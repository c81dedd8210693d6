#!/usr/bin/env bash
# Builds bench_blur if needed and runs it on a generated 720p clip (5 s at
# 30 fps) with the generated detector graphs, against FFmpeg decoding and
# re-encoding the same clip with the same codec settings in the same run.
# With BEXLO_YOLO_POSE_MODEL and BEXLO_YOLO_DETECT_MODEL it runs the real
# ONNX exports instead.
# Usage: bench/blur.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_blur >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pose=${BEXLO_YOLO_POSE_MODEL:-$work/pose.onnx}
detect=${BEXLO_YOLO_DETECT_MODEL:-$work/detect.onnx}
/usr/bin/python3 "$root/tests/blur/make_yolo_fixtures.py" "$work/pose.onnx" "$work/detect.onnx"
ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=${1:-5}" \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/clip.mp4"
"$build/bench/blur/bench_blur" "$work/clip.mp4" "$pose" "$detect" /usr/share/opencv4/haarcascades "$work"
