#!/usr/bin/env bash
# The Debian package on this machine: made by cpack from the build tree,
# installed with apt, run by a normal user (an offline analysis, and the
# virtual scene for 12 s under Xvfb with the automatic save), whose log,
# screenshot and recording must be in the user's XDG folders, then removed.
#   deb_install_test.sh BUILD_DIR MAKE_RECORDING
# Needs root (it installs a package and switches users); skips otherwise
# (exit 77). Skips too when a tavrisk package is installed already, which
# it must not replace.
set -uo pipefail
build=$1
make_recording=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)
user=tavrisk-deb-test

fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "not root"
for tool in cpack apt-get dpkg-deb runuser useradd xvfb-run ffprobe; do
  command -v "$tool" >/dev/null || skip "$tool missing"
done
dpkg-query -W -f='${Status}' tavrisk 2>/dev/null | grep -q "install ok installed" &&
  skip "a tavrisk package is installed already"

work=$(mktemp -d /tmp/tavrisk-deb-test.XXXXXX)
chmod 755 "$work"
created_user=0
cleanup() {
  dpkg-query -W -f='${Status}' tavrisk 2>/dev/null | grep -q "installed" &&
    apt-get remove -y -q tavrisk >/dev/null 2>&1
  [ "$created_user" -eq 1 ] && userdel -r "$user" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

echo "== package"
cpack -G DEB -B "$work" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/tavrisk_*_amd64.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no tavrisk_<version>_amd64.deb in $(ls "$work")"
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/tavrisk ./usr/share/applications/tavrisk.desktop \
         ./usr/share/icons/hicolor/scalable/apps/tavrisk.svg ./usr/share/man/man1/tavrisk.1.gz; do
  grep -q " $f\$" <<<"$contents" || fail "$f not in the package"
done
# The compressed man page is the manual, whole.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/tavrisk.1.gz | gzip -dc |
  cmp -s - "$source_dir/packaging/tavrisk.1" || fail "the packaged man page is not packaging/tavrisk.1"
# Declared from the linked libraries, not by hand.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libasound2 libsndfile1 libopencv-core406 libopencv-highgui406 libopencv-videoio406; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

echo "== install"
apt-get install -y -q "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install"; }
[ -x /usr/bin/tavrisk ] || fail "/usr/bin/tavrisk missing after install"

if ! id "$user" >/dev/null 2>&1; then
  useradd -m -s /bin/sh "$user" || fail "useradd"
  created_user=1
fi
home=$(getent passwd "$user" | cut -d: -f6)
state="$home/.local/state/tavrisk"
videos="$home/Videos/Tavrisk"
rm -rf "$state" "$videos"
as_user() { runuser -u "$user" -- env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"; }

echo "== offline analysis as $user"
"$make_recording" "$work/burst.raw" 30 8 >/dev/null || fail "make_recording"
chmod 644 "$work/burst.raw"
(cd "$work" && as_user tavrisk --offline "$work/burst.raw") >"$work/offline.out" 2>&1 ||
  { cat "$work/offline.out"; fail "offline run"; }
log=$(ls "$state"/*.log 2>/dev/null | head -1)
[ -n "$log" ] || { cat "$work/offline.out"; fail "no log in $state"; }
first=$(head -1 "$log" | sed 's/^[^ ]* [^ ]*  //')
[ "$first" = "log file: $log (recordings: $videos)" ] || fail "first log line: $first"
[ -f "$state/burst_map.png" ] || fail "no offline picture burst_map.png in $state"

# The automatic test ends the run itself once its clip is saved; 60 s is only
# a limit for a busy machine (the test then fails, as it did not finish).
echo "== virtual scene with the automatic save test as $user"
before=$(ls "$state"/*.log | wc -l)
(cd "$work" && as_user xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" \
   tavrisk --simulate --run-seconds 60 --auto-save-test) >"$work/live.out" 2>&1 ||
  { tail -20 "$work/live.out"; fail "live run"; }
[ "$(ls "$state"/*.log | wc -l)" -gt "$before" ] || fail "the live run left no log in $state"
ls "$state"/shot_*.png >/dev/null 2>&1 || fail "no screenshot in $state"
video=$(ls "$videos"/Tavrisk_*.mp4 2>/dev/null | head -1)
[ -n "$video" ] || fail "no video in $videos: $(ls -R "$home")"
ls "$videos"/Tavrisk_*.wav >/dev/null 2>&1 || fail "no WAV file in $videos"
frames=$(ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames \
         -of csv=p=0 "$video")
[ "${frames:-0}" -gt 100 ] || fail "video has ${frames:-no} frames"
[ "$(stat -c %U "$video")" = "$user" ] || fail "video not owned by $user"
[ ! -e /usr/bin/logs ] && [ ! -e /usr/bin/recordings ] || fail "wrote beside /usr/bin/tavrisk"

echo "== root runs it too, and still not into /usr/bin"
help=$(env -i HOME="$work/roothome" PATH=/usr/bin:/bin /usr/bin/tavrisk --help)
grep -qF "This run: logs in $work/roothome/.local/state/tavrisk, clips in $work/roothome/Videos/Tavrisk." \
  <<<"$help" || fail "root's --help: $(tail -1 <<<"$help")"

echo "== remove"
apt-get remove -y -q tavrisk >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "remove"; }
dpkg-query -W -f='${Status}' tavrisk 2>/dev/null | grep -q "install ok installed" && fail "still installed"
for f in /usr/bin/tavrisk /usr/share/applications/tavrisk.desktop /usr/share/man/man1/tavrisk.1.gz \
         /usr/share/icons/hicolor/scalable/apps/tavrisk.svg; do
  [ ! -e "$f" ] || fail "$f left behind"
done
echo "PASS"
