#!/usr/bin/env bash
# How well each map method finds sources: makes 4 s recordings of known
# scenes, analyses each with every method
#   BUILD_DIR/tavrisk --offline REC --video --method M --map-data
# scores the maps of each run against the true cells and prints a Markdown
# table, recording by method:
#   tools/method_table.sh BUILD_DIR OUT_DIR
# BUILD_DIR holds tavrisk, tavrisk_make_scene_recording and
# tavrisk_score_map_data. OUT_DIR gets the recordings, each run's output and
# map data, and the table (method_table.md). TAVRISK_METHODS="a b" replaces
# the list of methods.
#
# The sound files come from Debian's sound-theme-freedesktop package
# (/usr/share/sounds/freedesktop/stereo), which this script does not
# install; a file that is missing is left out of the table.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR OUT_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
read -r -a methods <<<"${TAVRISK_METHODS:-srp-phat steady functional}"
program="$build/tavrisk"
make_scene="$build/tavrisk_make_scene_recording"
score="$build/tavrisk_score_map_data"
for tool in "$program" "$make_scene" "$score"; do
  if [ ! -x "$tool" ]; then
    echo "$tool: not built" >&2
    exit 1
  fi
done
sounds=/usr/share/sounds/freedesktop/stereo

# name | kind | where. The synthetic sources are plane waves from cells; the
# sound files play from points 1.8 to 3 m away, all inside the picture,
# over a floor 1.2 m below the array.
scenes=(
  "broadband|broadband|--cell 26,11"
  "hum|hum|--cell 12,20"
  "tone 3 kHz|tone|--cell 30,8"
  "two broadband|two|--cell 10,15 --cell 30,15"
  "alarm-clock-elapsed|file:$sounds/alarm-clock-elapsed.oga|--point -0.45,0.20,1.80 --floor"
  "phone-incoming-call|file:$sounds/phone-incoming-call.oga|--point 0.60,-0.30,2.40 --floor"
  "complete|file:$sounds/complete.oga|--point 0.00,0.35,2.00 --floor"
  "bell|file:$sounds/bell.oga|--point -0.70,-0.45,2.70 --floor"
  "message|file:$sounds/message.oga|--point 0.30,0.10,2.90 --floor"
)

mkdir -p "$out/runs"
header="| recording | true cells |"
rule="|---|---|"
for m in "${methods[@]}"; do
  header+=" $m |"
  rule+="---|"
done
rows=()
for scene in "${scenes[@]}"; do
  IFS='|' read -r name kind where <<<"$scene"
  case "$kind" in
    file:*)
      if [ ! -f "${kind#file:}" ]; then
        echo "${kind#file:} is missing (Debian: sound-theme-freedesktop); left out" >&2
        continue
      fi
      ;;
  esac
  file=${name// /_}
  rec="$out/$file.wav"
  # shellcheck disable=SC2086 # the options are words
  if ! made=$("$make_scene" "$rec" "$kind" $where --seconds 4); then
    echo "$name: the recording could not be made" >&2
    continue
  fi
  echo "$made" >&2
  cells=${made##*; cells }
  cell_args=()
  for c in $cells; do cell_args+=(--cell "$c"); done
  row="| $name | ${cells// / + } |"
  for m in "${methods[@]}"; do
    runlog="$out/runs/$file.$m.txt"
    status=0
    "$program" --offline "$rec" --video --method "$m" --map-data >"$runlog" 2>&1 || status=$?
    # The run's summary names its map data ("map data PATH"), absolute or
    # relative to where the program ran.
    csv=$(sed -n 's/.*map data \(.*\.csv\).*/\1/p' "$runlog" | tail -n 1)
    if [ "$status" -ne 0 ]; then
      row+=" failed (exit $status) |"
    elif [ -z "$csv" ] || [ ! -f "$csv" ]; then
      row+=" no map data |"
    else
      cp "$csv" "$out/runs/$file.$m.csv"
      # Maps more than 20 dB below the loudest (a sound's gaps) and maxima
      # more than 20 dB below the peak do not count.
      line=$("$score" "$csv" "${cell_args[@]}" --loud 20 --maxima-within 20) || line=""
      if [[ "$line" =~ within\ 1\ cell\ ([0-9.]+)\ % ]]; then
        row+=" ${BASH_REMATCH[1]} |"
      elif [[ "$line" =~ near\ either\ ([0-9.]+)\ %\ +both\ found\ ([0-9.]+)\ % ]]; then
        row+=" ${BASH_REMATCH[1]} / ${BASH_REMATCH[2]} |"
      else
        row+=" not scored |"
      fi
    fi
    echo "$name, $m: ${csv:-no map data} (exit $status)" >&2
  done
  rows+=("$row")
done

{
  echo "Maps (one per 1,024 frames) whose peak is within 1 cell of the source, in %;"
  echo "two sources: the peak near either / the two highest maxima near both, one each."
  echo "Maps more than 20 dB below the loudest are left out."
  echo
  echo "$header"
  echo "$rule"
  for row in "${rows[@]}"; do echo "$row"; done
} | tee "$out/method_table.md"
