#!/usr/bin/env bash
# Renders every panel of the configuration plug-in against a simulated
# scanner, offscreen, one PNG per panel:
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
export QT_QPA_PLATFORM=offscreen
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$FV2650_ROOT"
}
trap cleanup EXIT

# A front imprinter, so the imprinter panel is offered too.
coproc SIM { exec "$bin/fv2650sim" --imprinters front; }
sim_pid=$SIM_PID
read -r -t 30 -u "${SIM[0]}" device
read -r -t 30 -u "${SIM[0]}" ready
[ "$ready" = ready ] || { echo "the simulator did not start" >&2; exit 1; }

"$bin/fv2650install" >/dev/null
# The HAL service's registration names the device's service class.
key='HKLM\SYSTEM\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\0000'
"$bin/fvreg" add "$key" -v HAL_CLSID -d '{5E0C2650-7A41-4B1D-9C3E-0F2650A10010}' >/dev/null
"$bin/fvreg" add "$key" -v COLOR_QA -d 'MonitorColorQA.xml' >/dev/null
# The model's colour profiles and the ScanMinder utility, as the product's
# installer leaves them.
models="$FV2650_ROOT/Program Files (x86)/Quendrale"
mkdir -p "$models/FV2650" "$models/ScanMinder"
for profile in ColorQA MonitorColorQA PrinterColorQA; do echo '<ColorQA/>' > "$models/FV2650/$profile.xml"; done
cp "$bin/ScanMinder" "$models/ScanMinder/ScanMinder"

timeout 120 "$bin/fv2650config" --key 0000 --screenshots "$out"
