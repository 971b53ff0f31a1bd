#!/usr/bin/env bash
# One entry point for people and CI.
#   ./build.sh run            install what is needed, build the 64-bit tree, run the main job
#   ./build.sh test           install what is needed, build both trees, run all tests
#   ./build.sh test --asan    the same in the sanitizer builds (build-asan/, build32-asan/)
#   ./build.sh build [--asan] install and build both trees only
# The trees: the 64-bit one (build/), and the 32-bit one of the
# button-application plug-in (build32/), a cross build made after it, whose
# tests also run 64-bit programs of the first. Where the kernel runs no
# 32-bit program, the 32-bit tests run through qemu-i386 (Debian's
# qemu-user, installed only then).
set -euo pipefail
cd "$(dirname "$0")"
# FV_JOBS caps the parallel jobs of the build and the tests (default: all cores).
jobs=${FV_JOBS:-$(nproc)}

PACKAGES=(
  cmake ninja-build g++ pkg-config python3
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

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
updated=""

install_packages() {  # install_packages <package...>: those not installed yet
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "Adding the i386 architecture for the 32-bit tree"
    $sudo dpkg --add-architecture i386
  fi
  echo "Installing: ${missing[*]}"
  [ -n "$updated" ] || { $sudo apt-get update -qq; updated=yes; }
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# True when this kernel executes a 32-bit x86 program (some run none).
i386_runs_natively() {
  local probe
  probe=$(mktemp -d)
  printf 'int main(void) { return 0; }\n' > "$probe/probe.c"
  gcc -m32 "$probe/probe.c" -o "$probe/probe" && "$probe/probe" 2>/dev/null
  local status=$?
  rm -rf "$probe"
  return $status
}

install_deps() {
  install_packages "${PACKAGES[@]}" "${PACKAGES_I386[@]}"
  i386_runs_natively || install_packages qemu-user
}

build_tree() {  # build_tree <dir> [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# GCC 12's leak checker takes static TLS reached through __tls_get_addr
# (glibc 2.36) for dynamic TLS and can crash at exit walking it, failing
# a test without a report; so it does not follow that call.
asan_default=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0

cmd=${1:-}
variant=${2:-}
case "$variant" in
  --asan) dir=build-asan; dir32=build32-asan; cmake_args=(-DFV_SANITIZE=ON -DFV_BUILD_BENCHMARKS=OFF) ;;
  "") dir=build; dir32=build32; cmake_args=() ;;
  *) echo "unknown option: $variant" >&2; exit 2 ;;
esac
cmake_args32=(-DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake -DFV_BUILD_BENCHMARKS=OFF
              -DFV_HOST_BIN="$PWD/$dir/bin" "${cmake_args[@]}")

# Under the emulator the 32-bit sanitizer tree cannot run: LeakSanitizer
# needs ptrace, which qemu-user lacks, and AddressSanitizer's allocator runs
# out of the emulated address space (its mmap answers 0) in the larger tests.
# There the plain 32-bit tree's tests are what runs (./build.sh test).
skip32=""
if [ "$variant" = --asan ] && [ "$cmd" != run ]; then
  install_deps
  i386_runs_natively || skip32=yes
fi

build_both() {
  build_tree "$dir" "${cmake_args[@]}"
  [ -n "$skip32" ] || build_tree "$dir32" "${cmake_args32[@]}"
}

case "$cmd" in
  build)
    install_deps
    build_both
    ;;
  test)
    install_deps
    build_both
    export ASAN_OPTIONS=${ASAN_OPTIONS:-$asan_default}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    status=0
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 || status=1
    if [ -n "$skip32" ]; then
      echo "The 32-bit sanitizer tree is not run: its sanitizers cannot run under qemu-i386 (docs/32-bit.md); ./build.sh test runs the plain 32-bit tests."
    else
      if i386_runs_natively; then
        echo "The 32-bit tree ($dir32), run natively:"
      else
        echo "The 32-bit tree ($dir32), run through qemu-i386:"
      fi
      ctest --test-dir "$dir32" --output-on-failure -j "$jobs" --timeout 300 || status=1
    fi
    exit $status
    ;;
  run)
    # The main job needs only the 64-bit tree.
    install_deps
    build_tree "$dir" "${cmake_args[@]}"
    exec tools/main-job.sh "$dir"
    ;;
  *)
    sed -n '2,11p' "$0" >&2
    exit 2
    ;;
esac
