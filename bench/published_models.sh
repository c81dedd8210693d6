#!/usr/bin/env bash
# Builds bench_published_models if needed and runs it: our BERT on the
# published English recogniser (fetched by name through the hub client into
# HF_HOME, by default the models tests' cache in the build folder) against
# the hub's own implementation on the same sentences and threads
# (BEXLO_CPU_THREADS, 1 to 4), with the model's size on disk and in memory;
# with --blip also the published large captioner (about 1.9 GB) on three
# photographs of opencv-doc against the hub's own captions.
# Usage: bench/published_models.sh [repetitions] [--blip]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BEXLO_BUILD_DIR:-$root/build}
reps=${1:-3}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_published_models >/dev/null
python=$(bash "$root/scripts/reference-venv-vision" --python)
export HF_HOME=${HF_HOME:-$build/models-hub}
blip=()
[[ ${2:-} == --blip ]] && blip=("$root/tests/models/blip_reference.py")
"$build/bench/published_models/bench_published_models" "$python" "$root/tests/models/bert_reference.py" "$reps" "${blip[@]}"
