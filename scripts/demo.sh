#!/usr/bin/env bash
# The main job: sets up, builds, and runs Tavrisk on a recording of a burst
# from a known direction (offline analysis), then prints where the results
# are.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh
scripts/build.sh build

out="$here/build"
sample="$out/sample_burst.raw"
echo "== offline analysis of a burst from map cell (30, 8), picture pixel (610, 170)"
"$out/tavrisk_make_recording" "$sample" 30 8
"$out/tavrisk" --offline "$sample"
echo
echo "log:     $(ls -t "$out"/logs/*.log | head -n 1)"
echo "picture: $(ls -t "$out"/logs/offline_*.png | head -n 1)"
