#!/usr/bin/env bash
# The main job of ./build.sh run: a simulated scanner with a few duplex
# sheets, its device key installed, the batch scanned through the driver to
# image files (with their metadata beside them), the simulator stopped.
#
#   tools/main-job.sh [BUILD_DIR] [OUTPUT_DIR]
set -euo pipefail
dir=$(cd "${1:-build}" && pwd)
out=${2:-scan-output}
bin=$dir/bin
mkdir -p "$out"
out=$(cd "$out" && pwd)

# A machine of its own: registry, device table and named objects.
export FV2650_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/fv2650-main-job.XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$FV2650_ROOT"
}
trap cleanup EXIT

echo "Starting the simulated scanner with 3 duplex sheets..."
coproc SIM { exec "$bin/fv2650sim" --sheets 3; }
sim_pid=$SIM_PID
read -r -u "${SIM[0]}" device
read -r -u "${SIM[0]}" ready
[ "$ready" = ready ] || { echo "the simulator did not start" >&2; exit 1; }
echo "  device $device"

echo "Installing its device key..."
"$bin/fv2650install" >/dev/null

echo "Scanning the batch (duplex, colour, 150 dpi) to $out ..."
"$bin/fv2650scan" --driver "$bin/FV2650LD.so" --device "$device" --source duplex --mode color \
  --resolution 150 --output "$out"

echo "Stopping the simulator."
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=
ls -l "$out"
