#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Tavrisk
# need. Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libopencv-dev libasound2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg sox alsa-utils iproute2
  xvfb xauth xdotool openbox wmctrl x11-utils
  # Windows cross-build, run under Wine: the -posix compiler (std::thread),
  # GoogleTest's sources to build for it, the 64-bit Wine loader alone.
  g++-mingw-w64-x86-64-posix googletest wine64
  # The whole Windows program (scripts/build-windows.sh): zlib for mingw-w64,
  # dpkg-source for Debian's source packages of libpng, FFmpeg and OpenCV.
  libz-mingw-w64-dev dpkg-dev xz-utils
  # The OpenCV-free Windows parts built with clang as well (mingw-w64 headers).
  clang
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
