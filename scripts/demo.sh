#!/usr/bin/env bash
# The main job: sets up and builds Tavrisk (the program and the recording
# tool only) and runs it on the virtual scene (--simulate): in a window when a
# display exists, otherwise on a private virtual display until the first
# knock has been replayed, shot at the sound and saved (--demo-knock). Then
# it analyses a recording of a burst from a known direction offline. At the
# end it prints where the knock's screenshot and clip are, then the rest.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh
scripts/build.sh build -DTAVRISK_TESTS=OFF -DTAVRISK_BENCH=OFF

out="$here/build"
runlog=$(mktemp)
trap 'rm -f "$runlog"' EXIT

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
  stdbuf -oL "$out/tavrisk" --simulate | tee "$runlog"
else
  # The first knock comes 8 s into the scene; its replay reaches the sound
  # 5 s later at 1/10 speed, then the clip is saved. 60 s is only a limit.
  echo "== live demo on the virtual scene, on a virtual display: until the first knock is saved"
  xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" \
    stdbuf -oL "$out/tavrisk" --simulate --run-seconds 60 --demo-knock | tee "$runlog"
fi

echo
sample="$out/sample_burst.raw"
echo "== offline analysis of a burst from map cell (30, 8), picture pixel (610, 170)"
"$out/tavrisk_make_recording" "$sample" 30 8
"$out/tavrisk" --offline "$sample" | tee -a "$runlog"

# Every path comes from the program's own log lines ("<time>  <message>"),
# wherever it wrote; the knock's screenshot and clip first.
messages() { sed 's/^[^ ]* [^ ]*  //' "$runlog"; }
echo
echo "== results"
messages | sed -n 's/^screenshot (knock): /knock screenshot: /p'
messages | sed -n 's/^saved \(.*\) ([0-9]* frames) and \(.*\)$/knock clip:       \1\nits sound:        \2/p'
messages | sed -n 's/^16-channel audio: \(.*\) and \(.*\)$/its 16 channels:  \1\nits settings:     \2/p'
# The live run logs first, the offline analysis second.
messages | awk '/^log file: / { sub(/^log file: /, ""); n++;
  print (n == 1 ? "live run log:     " : "offline log:      ") $0 }'
messages | sed -n '/^screenshot (knock): /d; s/^screenshot\( ([a-z-]*)\)\{0,1\}: /screenshot:       /p'
messages | sed -n 's/^offline .*, saved \(.*\)$/offline picture:  \1/p'
