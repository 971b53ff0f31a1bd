#!/usr/bin/env bash
# One entry point for people and CI.
#   ./build.sh run            install what is needed, build, run the main job
#   ./build.sh test           install what is needed, build, run all tests
#   ./build.sh test --asan    the same in the sanitizer build (build-asan/)
#   ./build.sh build [--asan] install and build only
set -euo pipefail
cd "$(dirname "$0")"
# FV_JOBS caps the parallel jobs of the build and the tests (default: all cores).
jobs=${FV_JOBS:-$(nproc)}

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libxml2-dev libsqlite3-dev libjpeg62-turbo-dev
  clang-14 libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools fonts-dejavu-core
)

install_deps() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build_tree() {  # build_tree <dir> [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

cmd=${1:-}
variant=${2:-}
case "$variant" in
  --asan) dir=build-asan; cmake_args=(-DFV_SANITIZE=ON -DFV_BUILD_BENCHMARKS=OFF) ;;
  "") dir=build; cmake_args=() ;;
  *) echo "unknown option: $variant" >&2; exit 2 ;;
esac

case "$cmd" in
  build)
    install_deps
    build_tree "$dir" "${cmake_args[@]}"
    ;;
  test)
    install_deps
    build_tree "$dir" "${cmake_args[@]}"
    # GCC 12's leak checker takes static TLS reached through __tls_get_addr
    # (glibc 2.36) for dynamic TLS and can crash at exit walking it, failing
    # a test without a report; so it does not follow that call.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
    ;;
  run)
    install_deps
    build_tree "$dir" "${cmake_args[@]}"
    exec tools/main-job.sh "$dir"
    ;;
  *)
    sed -n '2,6p' "$0" >&2
    exit 2
    ;;
esac
