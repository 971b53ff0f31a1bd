#!/usr/bin/env bash
# The main job of ./build.sh run: a simulated scanner with a few duplex
# sheets, its HAL service and the in-process HAL installed as the product's
# installer would, the batch scanned through every layer a front end uses
# (fv2650scan -> FV2650IP.so -> the service FV2650HS_0000_0 -> FV2650LD.so
# -> the simulator) to image files with their metadata beside them, and
# everything it installed and started removed again.
#
#   tools/main-job.sh [BUILD_DIR] [OUTPUT_DIR]
set -euo pipefail
dir=$(cd "${1:-build}" && pwd)
out=${2:-scan-output}
bin=$dir/bin
mkdir -p "$out"
out=$(cd "$out" && pwd)

# A machine of its own: registry, services, device table and named objects.
export FV2650_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/fv2650-main-job.XXXXXX")
package="$FV2650_ROOT/Program Files/Brelt/FV2650"
sim_pid=
installed=
cleanup() {
  # Removing the service stops it; the simulator goes last.
  if [ -n "$installed" ]; then "$bin/fv2650install" --service --folder "$package" --remove >/dev/null || true; fi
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

echo "Installing its HAL service and the in-process HAL..."
installed=yes
"$bin/fv2650install" --service --folder "$package" >/dev/null
"$bin/fvsvc" start FV2650HS_0000_0 >/dev/null
echo "  service FV2650HS_0000_0 running"

echo "Scanning the batch (duplex, colour, 150 dpi) through the service to $out ..."
"$bin/fv2650scan" --device "$device" --source duplex --mode color --resolution 150 --output "$out"

echo "Removing the service and stopping the simulator."
"$bin/fv2650install" --service --folder "$package" --remove >/dev/null
installed=
kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=
ls -l "$out"
