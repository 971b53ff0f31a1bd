#!/usr/bin/env bash
# One entry point for people and CI.
#   ./build.sh run            install what is needed, build, run the main job
#   ./build.sh test           install what is needed, build, run all tests
#   ./build.sh test --asan    the same in the sanitizer builds (build-asan/, build32-asan/)
#   ./build.sh build [--asan] install and build only
# Each builds two trees: the 64-bit one (build/) and the 32-bit one of the
# button-application plug-in (build32/), whose tests also run 64-bit
# programs of the first.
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
  g++-multilib
)
# The 32-bit tree's libraries, from Debian's i386 multiarch.
PACKAGES_I386=(
  libgtest-dev:i386 libgmock-dev:i386 libxml2-dev:i386 libsqlite3-dev:i386
)

install_deps() {
  local missing=()
  for p in "${PACKAGES[@]}" "${PACKAGES_I386[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "Adding the i386 architecture for the 32-bit tree"
    $sudo dpkg --add-architecture i386
  fi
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
  --asan) dir=build-asan; dir32=build32-asan; cmake_args=(-DFV_SANITIZE=ON -DFV_BUILD_BENCHMARKS=OFF) ;;
  "") dir=build; dir32=build32; cmake_args=() ;;
  *) echo "unknown option: $variant" >&2; exit 2 ;;
esac
cmake_args32=(-DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake -DFV_BUILD_BENCHMARKS=OFF
              -DFV_HOST_BIN="$PWD/$dir/bin" "${cmake_args[@]}")

build_both() {
  build_tree "$dir" "${cmake_args[@]}"
  build_tree "$dir32" "${cmake_args32[@]}"
}

case "$cmd" in
  build)
    install_deps
    build_both
    ;;
  test)
    install_deps
    build_both
    # GCC 12's leak checker takes static TLS reached through __tls_get_addr
    # (glibc 2.36) for dynamic TLS and can crash at exit walking it, failing
    # a test without a report; so it does not follow that call.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    status=0
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 || status=1
    echo "The 32-bit tree ($dir32):"
    ctest --test-dir "$dir32" --output-on-failure -j "$jobs" --timeout 300 || status=1
    exit $status
    ;;
  run)
    install_deps
    build_both
    exec tools/main-job.sh "$dir"
    ;;
  *)
    sed -n '2,9p' "$0" >&2
    exit 2
    ;;
esac
