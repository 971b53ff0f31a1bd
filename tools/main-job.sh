#!/usr/bin/env bash
# The main job of ./build.sh run. The scan path does not exist yet, so this
# runs the most complete thing there is: the platform layer's test suite.
set -euo pipefail
dir=${1:-build}
echo "The scan of simulated sheets is not built yet; running the platform tests instead."
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" -R '^(Codec|Base)'
