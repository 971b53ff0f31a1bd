#!/usr/bin/env bash
# Renders every panel of the configuration plug-in against a simulated
# scanner, offscreen, one PNG per panel (panel-*.png, from the Qt host),
# and each page of the scanner's property sheet (propsheet-<N>.png):
#
#   tools/screenshots.sh DIR [BUILD_DIR]
set -euo pipefail
out=${1:?usage: tools/screenshots.sh DIR [BUILD_DIR]}
dir=$(cd "${2:-build}" && pwd)
bin=$dir/bin
mkdir -p "$out"
out=$(cd "$out" && pwd)

# A machine of its own: registry, device table and named objects.
export FV2650_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/fv2650-screenshots.XXXXXX")
# Offscreen unless the caller names a platform (xcb under xvfb-run, say).
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
# The device's service copy finds the driver through the DLL search path.
export Path=$bin
sim_pid=
present_pid=
cleanup() {
  for pid in $present_pid $sim_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  # The service's local server ends by itself once idle.
  for _ in $(seq 100); do ls "$FV2650_ROOT"/com/*.sock >/dev/null 2>&1 || break; sleep 0.1; done
  rm -rf "$FV2650_ROOT"
}
trap cleanup EXIT

# A front imprinter, so the imprinter panel is offered too.
coproc SIM { exec "$bin/fv2650sim" --imprinters front; }
sim_pid=$SIM_PID
read -r -t 30 -u "${SIM[0]}" device
read -r -t 30 -u "${SIM[0]}" ready
[ "$ready" = ready ] || { echo "the simulator did not start" >&2; exit 1; }

# The device key, the device's HAL service (a local server COM starts), the
# in-process HAL, and what the configuration panel lists and starts (colour
# profiles, firmware updater, ScanMinder); the device counts as present
# while --present runs. fv2650config reaches the scanner through them all.
"$bin/fv2650install" --service --local-server --folder "$FV2650_ROOT/Package" >/dev/null
"$bin/fv2650install" --present > "$FV2650_ROOT/present.out" &
present_pid=$!
for _ in $(seq 300); do grep -qx ready "$FV2650_ROOT/present.out" && break; sleep 0.1; done
grep -qx ready "$FV2650_ROOT/present.out" || { echo "the device is not present" >&2; exit 1; }

timeout 120 "$bin/fv2650config" --key 0000 --screenshots "$out"
timeout 120 "$bin/fvpropsheet" --key 0000 --screenshots "$out" | grep '\.png$' 
