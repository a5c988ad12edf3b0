#!/usr/bin/env bash
# Installs the Debian 12 packages that Tavrisk needs. Safe to run again:
# apt-get skips what is already there.
#   scripts/setup.sh          building and running the program (what the demo needs)
#   scripts/setup.sh --package  that, and what making the Debian package needs
#   scripts/setup.sh --test   that, and everything the test suite, the benchmarks
#                             and the Windows cross-build need
set -euo pipefail

# Building and running: the compiler, CMake, the OpenCV parts the program
# links (not the libopencv-dev meta package, which pulls in VTK, GDAL, speech
# recognition and more), FFmpeg's libraries for the saves' video writer,
# ALSA, Eigen's headers for the map methods, nlohmann-json's for the saved
# clips' side files, and the virtual display the headless demo runs on.
packages=(
  build-essential cmake pkg-config
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
  libopencv-videoio-dev libopencv-highgui-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libasound2-dev libx11-dev libsndfile1-dev libeigen3-dev nlohmann-json3-dev
  xvfb xauth x11-utils
)
if [ "${1:-}" = "--package" ] || [ "${1:-}" = "--test" ]; then
  # cpack's DEB generator: dpkg-shlibdeps and file.
  packages+=(dpkg-dev file)
fi
if [ "${1:-}" = "--test" ]; then
  packages+=(
    # The meta package gives OpenCV's CMake configuration; the build also
    # works without it (cmake/opencv_components.cmake).
    libopencv-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    ffmpeg sox alsa-utils iproute2
    xdotool openbox wmctrl x11-utils
    # xwd: what a real window shows, read back by the window tests.
    x11-apps
    # The Debian package's install test.
    xdg-user-dirs
    # Windows cross-build, run under Wine: the -posix compiler (std::thread),
    # GoogleTest's sources to build for it, the 64-bit Wine loader alone.
    g++-mingw-w64-x86-64-posix googletest wine64
    # The whole Windows program (scripts/build-windows.sh): zlib for mingw-w64,
    # dpkg-source for Debian's source packages of libpng, FFmpeg and OpenCV.
    libz-mingw-w64-dev xz-utils
    # The OpenCV-free Windows parts built with clang as well (mingw-w64 headers).
    clang
  )
fi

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
