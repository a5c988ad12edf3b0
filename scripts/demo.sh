#!/usr/bin/env bash
# The main job: sets up, builds and runs Tavrisk on the virtual scene
# (--simulate): in a window when a display exists, otherwise on a private
# virtual display for a fixed time with the automatic replay-and-save test.
# Then it analyses a recording of a burst from a known direction offline.
# At the end it prints where the log, the screenshots and the saved clip are.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh
scripts/build.sh build

out="$here/build"
mkdir -p "$out/logs"
before=$(( $(date +%s) - 1 ))

# A display that is named but cannot be reached counts as none: the program
# would run without a window and never end.
display_reachable() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then return 0; fi
  case "${WAYLAND_DISPLAY:-}" in
    "") return 1 ;;
    /*) [ -S "$WAYLAND_DISPLAY" ] ;;
    *) [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/$WAYLAND_DISPLAY" ] ;;
  esac
}

if display_reachable && [ -z "${TAVRISK_HEADLESS:-}" ]; then
  echo "== live demo on the virtual scene: close the window or press Q to end"
  "$out/tavrisk" --simulate
else
  echo "== live demo on the virtual scene, on a virtual display: 15 s with automatic replay and save"
  xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" \
    "$out/tavrisk" --simulate --run-seconds 15 --auto-save-test
fi

echo
sample="$out/sample_burst.raw"
echo "== offline analysis of a burst from map cell (30, 8), picture pixel (610, 170)"
"$out/tavrisk_make_recording" "$sample" 30 8
"$out/tavrisk" --offline "$sample"

echo
echo "== results"
newer() { find "$1" -maxdepth 1 -name "$2" -newermt "@$before" 2>/dev/null | sort; }
for f in $(newer "$out/logs" '*.log'); do echo "log:        $f"; done
for f in $(newer "$out/logs" 'shot_*.png'); do echo "screenshot: $f"; done
for f in $(newer "$out/logs" 'offline_*.png'); do echo "offline:    $f"; done
for f in $(newer "$out/recordings" 'Tavrisk_*'); do echo "saved clip: $f"; done
