#!/usr/bin/env bash
# Builds the Debian package of the program: build/tavrisk_<version>_amd64.deb
# (/usr/bin/tavrisk, desktop entry, icon, man page). Its dependencies are
# declared from the libraries the program links (dpkg-shlibdeps): OpenCV,
# ALSA, libsndfile1 ...
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh --package

options=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr)
# A new build tree gets the program alone; an existing one (the demo's or the
# test suite's) keeps its settings.
[ -f build/CMakeCache.txt ] || options+=(-DTAVRISK_TESTS=OFF -DTAVRISK_BENCH=OFF)
cmake -S . -B build "${options[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target tavrisk
(cd build && cpack -G DEB >/dev/null)
ls build/tavrisk_*_amd64.deb
