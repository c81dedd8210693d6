# Sourced by the benchmark scripts: which build folder they run from, and
# bringing their programs up to date there.
#
# The folder is the one given as `--build DIR` (anywhere among the script's
# arguments), else $BEXLO_BUILD_DIR, else the checkout's own build/. A build
# folder that can be written is brought up to date for the script's targets.
# One that cannot (an installed tree, a read-only checkout or mount) is used
# as it is: its programs must already be built, and the scripts write their
# scratch files elsewhere. A folder without a build is configured first.
#
#   source "$root/bench/build_dir.sh"
#   bench_parse "$@"; set -- "${bench_args[@]}"
#   bench_build bench_kvkk            # or: bench_build --full worker-whisper
#   "$build/bench/kvkk/bench_kvkk" ...

# Sets `build` and `bench_args` (the arguments without --build DIR).
bench_parse() {
  build=${BEXLO_BUILD_DIR:-$root/build}
  bench_args=()
  while (($#)); do
    case $1 in
      --build)
        [[ $# -ge 2 && -n $2 ]] || { echo "bench: --build needs a folder" >&2; exit 2; }
        build=$2
        shift 2
        ;;
      --build=*)
        build=${1#--build=}
        shift
        ;;
      *)
        bench_args+=("$1")
        shift
        ;;
    esac
  done
  # Absolute, as some scripts change folder before running the programs.
  if [[ $build != /* && -d $(dirname "$build") ]]; then build=$(cd "$(dirname "$build")" && pwd)/$(basename "$build"); fi
}

# True when the build folder can be brought up to date here.
bench_build_writable() {
  [[ -f $build/build.ninja && -w $build && -w $build/build.ninja ]]
}

# bench_build [--full] target...: builds the targets where the folder can be
# written; --full configures a missing build with scripts/build (everything,
# with the dependency caches) rather than a plain configure.
bench_build() {
  local full=""
  if [[ ${1:-} == --full ]]; then
    full=1
    shift
  fi
  if [[ ! -f $build/build.ninja ]]; then
    if [[ -e $build && ! -w $build ]] || [[ ! -e $build && ! -w $(dirname "$build") ]]; then
      echo "bench: $build holds no build and cannot be written; build first or pass --build DIR" >&2
      exit 2
    fi
    if [[ -n $full ]]; then
      BEXLO_BUILD_DIR=$build bash "$root/scripts/build"
    else
      cmake -S "$root" -B "$build" -G Ninja -DBEXLO_WERROR=ON >/dev/null
    fi
  fi
  if bench_build_writable; then
    cmake --build "$build" --target "$@" >/dev/null
  else
    echo "bench: $build is read-only; running the programs already built there" >&2
  fi
}

# bench_program PATH: PATH when it is an executable, else a clear failure.
bench_program() {
  if [[ ! -x $1 ]]; then
    echo "bench: $1 is not built" >&2
    exit 2
  fi
  printf '%s\n' "$1"
}

# bench_data_dir NAME: a folder for inputs a script makes once and keeps;
# inside the build folder where it can be written, else in the user's cache.
bench_data_dir() {
  if bench_build_writable; then
    printf '%s\n' "$build/bench/$1/data"
  else
    printf '%s\n' "${XDG_CACHE_HOME:-$HOME/.cache}/bexlo-bench/$1"
  fi
}
