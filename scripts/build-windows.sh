#!/usr/bin/env bash
# Builds the Windows program: scripts/build-windows.sh [BUILD_DIR]
#
# 1. The static libraries tavrisk.exe needs, built with the -posix mingw-w64
#    compiler from Debian's own source packages: zlib (Debian's mingw-w64
#    zlib package), libpng, a minimal FFmpeg (the MPEG-4 encoder and the MP4
#    muxer: the .mp4 clips of the Windows program) and OpenCV (core,
#    imgproc, imgcodecs, videoio, highgui with its Win32 window). They go
#    into a cache folder outside the clone, named after the package versions
#    and the build options, so a second run reuses them:
#      ${TAVRISK_CACHE:-$HOME/.cache/tavrisk}/windows-<key>
#    libsndfile (the 16-channel clip audio and the offline sound files) with
#    libogg, libFLAC, libvorbis and libopus for its FLAC, Ogg and Opus
#    formats goes into a cache folder of its own, so that it can change
#    without OpenCV being built again:
#      ${TAVRISK_CACHE:-$HOME/.cache/tavrisk}/windows-sndfile-<key>
# 2. tavrisk.exe (static: no compiler runtime DLLs), PUCLIB.dll (the virtual
#    camera, for the Wine test of the real camera loader) in BUILD_DIR
#    (default build-windows), and the zip
#    BUILD_DIR/Tavrisk-<version>-win64.zip.
#
# The sources come through apt with a private configuration (source lines,
# lists and downloads of its own in the cache folder; the machine's own
# sources list is never touched). apt checks them against the signed index
# of the Debian archive, as for any package.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(realpath -m "${1:-$here/build-windows}")
jobs=$(nproc)

host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix
mingw_root=/usr/$host

# The Debian source packages, newest first where a listed one is missing.
opencv_version=4.6.0+dfsg-12
libpng_version=1.6.39-2+deb12u5
ffmpeg_version=7:5.1.9-0+deb12u1

# OpenCV without the parts whose sources the +dfsg package leaves out (ITT,
# OpenCL, QUIRC, protobuf, IPP), without plugins (all is linked in), OpenMP
# for parallel_for_ (its only back end under mingw), the Win32 window.
# Media Foundation is left out: its writer needs DLLs that Windows N
# editions lack, and the exe must start there; FFmpeg writes the MP4.
opencv_options=(
  -DBUILD_SHARED_LIBS=OFF -DBUILD_LIST=core,imgproc,imgcodecs,videoio,highgui
  -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_opencv_apps=OFF
  -DBUILD_DOCS=OFF -DBUILD_JAVA=OFF -DBUILD_opencv_python2=OFF -DBUILD_opencv_python3=OFF
  -DWITH_ITT=OFF -DWITH_OPENCL=OFF -DWITH_QUIRC=OFF -DBUILD_PROTOBUF=OFF -DWITH_PROTOBUF=OFF
  -DWITH_IPP=OFF -DWITH_ADE=OFF -DWITH_EIGEN=OFF -DWITH_LAPACK=OFF -DWITH_VTK=OFF
  -DWITH_OPENMP=ON -DWITH_WIN32UI=ON -DWITH_GTK=OFF -DWITH_QT=OFF
  -DWITH_MSMF=OFF -DWITH_DSHOW=OFF -DWITH_OBSENSOR=OFF -DWITH_DIRECTX=OFF -DWITH_GSTREAMER=OFF
  -DVIDEOIO_ENABLE_PLUGINS=OFF -DHIGHGUI_ENABLE_PLUGINS=OFF
  -DWITH_JPEG=OFF -DWITH_TIFF=OFF -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF -DWITH_JASPER=OFF
  -DWITH_OPENEXR=OFF -DWITH_PNG=ON -DBUILD_PNG=OFF -DBUILD_ZLIB=OFF
  -DWITH_FFMPEG=ON -DOPENCV_FFMPEG_SKIP_DOWNLOAD=ON -DOPENCV_FFMPEG_SKIP_BUILD_CHECK=ON
  -DOPENCV_FFMPEG_USE_FIND_PACKAGE=FFMPEG
  -DENABLE_PRECOMPILED_HEADERS=OFF -DOPENCV_GENERATE_PKGCONFIG=OFF
)
# FFmpeg with what the MP4 clip needs (and reading it back), nothing found
# on the build machine, no assembler.
ffmpeg_options=(
  --target-os=mingw32 --arch=x86_64 --enable-cross-compile --cc=$cc --cxx=$cxx
  --ar=$host-ar --ranlib=$host-ranlib --nm=$host-nm --strip=$host-strip
  --windres=$host-windres
  --enable-static --disable-shared --disable-autodetect --disable-programs --disable-doc
  --disable-network --disable-debug --disable-x86asm --enable-w32threads
  --disable-everything --disable-avdevice --disable-avfilter --disable-swresample
  --disable-postproc --enable-swscale
  --enable-encoder=mpeg4 --enable-decoder=mpeg4 --enable-muxer=mp4 --enable-demuxer=mov
  --enable-parser=mpeg4video --enable-protocol=file
)

key_text="$opencv_version $libpng_version $ffmpeg_version $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev) \
$($cxx -dumpfullversion) ${opencv_options[*]} ${ffmpeg_options[*]}"
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
cache=$(realpath -m "${TAVRISK_CACHE:-$HOME/.cache/tavrisk}/windows-$key")
prefix=$cache/prefix
mkdir -p "$cache"

log() { echo "build-windows: $*"; }

# use_cache DIR: the cache folder that fetch and the builds below work in
# (sources, build trees, downloads and apt's lists of its own).
use_cache() {
  cache=$1
  prefix=$cache/prefix
  mkdir -p "$cache"
  apt_options=(
    -o Dir::Etc::SourceList="$cache/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o Dir::State::Lists="$cache/apt/lists" -o Dir::Cache="$cache/apt/cache"
    -o Debug::NoLocking=1 -o APT::Get::Only-Source=1
  )
  apt_ready=
}
use_cache "$cache"
apt_prepare() {
  [ -n "$apt_ready" ] && return
  mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$cache/apt/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
EOF
  apt-get "${apt_options[@]}" -q update >"$cache/apt/update.log" 2>&1 ||
    { cat "$cache/apt/update.log"; exit 1; }
  apt_ready=1
}

# fetch PACKAGE VERSION: unpacks the source package into $cache/src/PACKAGE
# (dpkg-source applies Debian's patches); tries the older listed versions
# when the archive no longer has this one.
fetch() {
  local package=$1 wanted=$2 dir=$cache/src/$1
  [ -f "$dir.unpacked" ] && return
  apt_prepare
  rm -rf "$dir" "$cache/src/download-$package"
  mkdir -p "$cache/src/download-$package"
  local versions version
  versions=$( (echo "$wanted"; apt-cache "${apt_options[@]}" showsrc "$package" |
               sed -n 's/^Version: //p' | sort -ruV) | awk '!seen[$0]++')
  for version in $versions; do
    dpkg --compare-versions "$version" le "$wanted" || continue
    if (cd "$cache/src/download-$package" &&
        apt-get "${apt_options[@]}" -q source --download-only "$package=$version") \
        >"$cache/src/download-$package.log" 2>&1; then
      log "$package $version"
      echo "$package $version" >>"$cache/VERSIONS"
      (cd "$cache/src/download-$package" && dpkg-source -x ./*.dsc "$dir") >"$cache/src/unpack-$package.log" 2>&1
      touch "$dir.unpacked"
      return
    fi
    log "$package $version is not in the archive; trying an older one"
  done
  cat "$cache/src/download-$package.log"
  exit 1
}

build_libpng() {
  [ -f "$cache/libpng.done" ] && return
  fetch libpng1.6 "$libpng_version"
  rm -rf "$cache/build/libpng"
  cmake -S "$cache/src/libpng1.6" -B "$cache/build/libpng" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$cc -DCMAKE_RC_COMPILER=$host-windres \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF \
    -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=ON \
    -DZLIB_LIBRARY=$mingw_root/lib/libz.a -DZLIB_INCLUDE_DIR=$mingw_root/include \
    >"$cache/build-libpng.log" 2>&1
  cmake --build "$cache/build/libpng" -j"$jobs" >>"$cache/build-libpng.log" 2>&1
  cmake --install "$cache/build/libpng" >>"$cache/build-libpng.log" 2>&1
  touch "$cache/libpng.done"
}

build_ffmpeg() {
  [ -f "$cache/ffmpeg.done" ] && return
  fetch ffmpeg "$ffmpeg_version"
  rm -rf "$cache/build/ffmpeg"
  mkdir -p "$cache/build/ffmpeg"
  (cd "$cache/build/ffmpeg" &&
   "$cache/src/ffmpeg/configure" --prefix="$prefix" "${ffmpeg_options[@]}" &&
   make -j"$jobs" && make install) >"$cache/build-ffmpeg.log" 2>&1 ||
    { tail -30 "$cache/build-ffmpeg.log"; exit 1; }
  touch "$cache/ffmpeg.done"
}

# OpenCV asks pkg-config for FFmpeg on Unix targets only; for Windows it
# would download a prebuilt DLL. Instead it is told where our static FFmpeg
# is through a find module made from FFmpeg's own .pc files.
write_ffmpeg_find_module() {
  local module=$cache/cmake/FindFFMPEG.cmake lib pc version libs=() extra=()
  mkdir -p "$cache/cmake"
  {
    echo "set(FFMPEG_FOUND TRUE)"
    echo "set(FFMPEG_INCLUDE_DIRS \"$prefix/include\")"
    for lib in libavformat libavcodec libswscale libavutil; do
      pc=$prefix/lib/pkgconfig/$lib.pc
      version=$(sed -n 's/^Version: //p' "$pc")
      echo "set(FFMPEG_${lib}_VERSION $version)"
      libs+=("$prefix/lib/$lib.a")
      # The system libraries each one needs (-lm -lbcrypt ...), in order.
      for flag in $(sed -n 's/^Libs: //p' "$pc"); do
        case $flag in -l*) extra+=("${flag#-l}") ;; esac
      done
    done
    echo "set(FFMPEG_LIBRARIES ${libs[*]} $(printf '%s\n' "${extra[@]}" | grep -vx 'av.*\|swscale' | awk '!seen[$0]++' | tr '\n' ' '))"
  } >"$module"
}

build_opencv() {
  [ -f "$cache/opencv.done" ] && return
  fetch opencv "$opencv_version"
  rm -rf "$cache/build/opencv"
  write_ffmpeg_find_module
  (export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= &&
   cmake -S "$cache/src/opencv" -B "$cache/build/opencv" -DCMAKE_BUILD_TYPE=Release \
     -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
     -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_RC_COMPILER=$host-windres \
     -DCMAKE_FIND_ROOT_PATH="$mingw_root;$prefix" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
     -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
     -DCMAKE_INSTALL_PREFIX="$prefix" "${opencv_options[@]}" -DCMAKE_MODULE_PATH="$cache/cmake" \
     -DPNG_LIBRARY="$prefix/lib/libpng16.a" -DPNG_PNG_INCLUDE_DIR="$prefix/include" \
     -DZLIB_LIBRARY=$mingw_root/lib/libz.a -DZLIB_INCLUDE_DIR=$mingw_root/include &&
   cmake --build "$cache/build/opencv" -j"$jobs" &&
   cmake --install "$cache/build/opencv") >"$cache/build-opencv.log" 2>&1 ||
    { tail -40 "$cache/build-opencv.log"; exit 1; }
  touch "$cache/opencv.done"
}

# libsndfile and its codecs, static, with nothing found on the build machine
# (the find root is the mingw-w64 system and the prefix). libFLAC's headers
# declare DLL imports unless told otherwise.
libogg_version=1.3.5-3
flac_version=1.4.2+ds-2
libvorbis_version=1.3.7-1
opus_version=1.3.1-3
libsndfile_version=1.2.0-1+deb12u1
ogg_options=(-DBUILD_TESTING=OFF -DINSTALL_DOCS=OFF)
flac_options=(
  -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF
  -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DWITH_OGG=ON -DWITH_STACK_PROTECTOR=OFF
  -DWITH_FORTIFY_SOURCE=OFF
)
vorbis_options=(-DBUILD_TESTING=OFF)
# Opus's release tarball lacks files its CMake build includes: autotools.
# Its configure adds -D_FORTIFY_SOURCE=2 unless the flags define it already;
# with mingw-w64 that needs libssp's checked functions at the program's link.
opus_options=(
  --host=$host --enable-static --disable-shared --disable-doc --disable-extra-programs
  --disable-stack-protector --disable-hardening "CFLAGS=-O2 -D_FORTIFY_SOURCE=0"
)
# The licence text each library's source package holds, by package.
declare -A licence_files=(
  [libogg]=COPYING [flac]=COPYING.Xiph [libvorbis]=COPYING [opus]=COPYING [libsndfile]=COPYING
)
# keep_licence PACKAGE: its licence into the cache folder's licences/.
keep_licence() {
  mkdir -p "$cache/licences"
  cp "$cache/src/$1/${licence_files[$1]}" "$cache/licences/$1-${licence_files[$1]}.txt"
}
sndfile_options=(
  -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DBUILD_REGTEST=OFF
  -DENABLE_EXTERNAL_LIBS=ON -DENABLE_MPEG=OFF -DENABLE_CPACK=OFF -DENABLE_PACKAGE_CONFIG=ON
  -DINSTALL_PKGCONFIG_MODULE=OFF -DINSTALL_MANPAGES=OFF -DCMAKE_C_FLAGS=-DFLAC__NO_DLL
)
sndfile_key_text="$libogg_version $flac_version $libvorbis_version $opus_version $libsndfile_version \
$($cc -dumpfullversion) ${ogg_options[*]} ${flac_options[*]} ${vorbis_options[*]} ${opus_options[*]} \
${sndfile_options[*]}"
sndfile_key=$(printf '%s' "$sndfile_key_text" | sha256sum | cut -c1-16)
sndfile_cache=$(realpath -m "${TAVRISK_CACHE:-$HOME/.cache/tavrisk}/windows-sndfile-$sndfile_key")
sndfile_prefix=$sndfile_cache/prefix

# cmake_library NAME SOURCE_PACKAGE VERSION OPTIONS...: fetches, builds and
# installs one CMake project into the prefix.
cmake_library() {
  local name=$1 package=$2 version=$3
  shift 3
  [ -f "$cache/$name.done" ] && return
  fetch "$package" "$version"
  rm -rf "$cache/build/$name"
  cmake -S "$cache/src/$package" -B "$cache/build/$name" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
    -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_RC_COMPILER=$host-windres \
    -DCMAKE_FIND_ROOT_PATH="$mingw_root;$prefix" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF "$@" \
    >"$cache/build-$name.log" 2>&1 ||
    { tail -40 "$cache/build-$name.log"; exit 1; }
  (cmake --build "$cache/build/$name" -j"$jobs" && cmake --install "$cache/build/$name") \
    >>"$cache/build-$name.log" 2>&1 ||
    { tail -40 "$cache/build-$name.log"; exit 1; }
  keep_licence "$package"
  touch "$cache/$name.done"
}

build_opus() {
  [ -f "$cache/opus.done" ] && return
  fetch opus "$opus_version"
  rm -rf "$cache/build/opus"
  mkdir -p "$cache/build/opus"
  (cd "$cache/build/opus" &&
   CC=$cc AR=$host-ar RANLIB=$host-ranlib "$cache/src/opus/configure" --prefix="$prefix" "${opus_options[@]}" &&
   make -j"$jobs" && make install) >"$cache/build-opus.log" 2>&1 ||
    { tail -30 "$cache/build-opus.log"; exit 1; }
  keep_licence opus
  touch "$cache/opus.done"
}

opencv_cache=$cache
use_cache "$sndfile_cache"
if [ ! -f "$cache/complete" ]; then
  log "building libsndfile and its codecs into $cache (once)"
  start=$SECONDS
  cmake_library ogg libogg "$libogg_version" "${ogg_options[@]}"
  cmake_library flac flac "$flac_version" "${flac_options[@]}"
  cmake_library vorbis libvorbis "$libvorbis_version" "${vorbis_options[@]}"
  build_opus
  cmake_library sndfile libsndfile "$libsndfile_version" "${sndfile_options[@]}"
  if [ -f "$cache/src/libsndfile/cmake/FindOpus.cmake" ]; then
    mkdir -p "$cache/cmake"
    cp "$cache/src/libsndfile/cmake/FindOpus.cmake" "$cache/cmake/"
  fi
  rm -rf "$cache/build" "$cache/src" "$cache/apt"
  touch "$cache/complete"
  log "libsndfile built in $((SECONDS - start)) s"
else
  log "reusing libsndfile in $cache"
fi
# libsndfile's CMake package asks for Opus by name, and Opus built with
# autotools has no package of its own: libsndfile's find module for it is
# kept in the cache folder (fetched again for a folder made without it).
if [ ! -f "$cache/cmake/FindOpus.cmake" ]; then
  use_cache "$cache"
  fetch libsndfile "$libsndfile_version"
  mkdir -p "$cache/cmake"
  cp "$cache/src/libsndfile/cmake/FindOpus.cmake" "$cache/cmake/"
  rm -rf "$cache/src" "$cache/apt"
fi
use_cache "$opencv_cache"

if [ ! -f "$cache/complete" ]; then
  log "building the static libraries into $cache (once)"
  start=$SECONDS
  build_libpng
  build_ffmpeg
  build_opencv
  # The sources and build trees are not needed again; the licences are.
  mkdir -p "$cache/licences"
  cp "$cache/src/opencv/LICENSE" "$cache/licences/OpenCV-LICENSE.txt"
  cp "$cache/src/libpng1.6/LICENSE" "$cache/licences/libpng-LICENSE.txt"
  cp "$cache/src/ffmpeg/COPYING.LGPLv2.1" "$cache/licences/FFmpeg-COPYING.LGPLv2.1.txt"
  cp /usr/share/doc/libz-mingw-w64-dev/copyright "$cache/licences/zlib-copyright.txt"
  rm -rf "$cache/build" "$cache/src" "$cache/apt"
  touch "$cache/complete"
  log "static libraries built in $((SECONDS - start)) s"
else
  log "reusing the static libraries in $cache"
fi
[ "${TAVRISK_WINDOWS_LIBRARIES_ONLY:-}" = 1 ] && exit 0

# The program, the virtual camera as PUCLIB.dll and the Windows test programs
# that need OpenCV.
opencv_config=$(find "$prefix" -name OpenCVConfig.cmake | head -1)
[ -n "$opencv_config" ] || { echo "build-windows: no OpenCVConfig.cmake in $prefix"; exit 1; }
opencv_dir=$(dirname "$opencv_config")
sndfile_config=$(find "$sndfile_prefix" -name SndFileConfig.cmake | head -1)
[ -n "$sndfile_config" ] || { echo "build-windows: no SndFileConfig.cmake in $sndfile_prefix"; exit 1; }
sndfile_dir=$(dirname "$sndfile_config")
mkdir -p "$build_dir"
# CMake keeps the libraries it found in its cache: a build tree made against
# other cache folders starts afresh.
if [ "$(cat "$build_dir/libraries" 2>/dev/null)" != "$cache $sndfile_cache" ]; then
  rm -rf "$build_dir/CMakeCache.txt" "$build_dir/CMakeFiles"
  echo "$cache $sndfile_cache" >"$build_dir/libraries"
fi
cmake -S "$here" -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTAVRISK_BENCH=OFF -DOpenCV_DIR="$opencv_dir" \
  -DTAVRISK_WINDOWS_PREFIXES="$sndfile_prefix" -DSndFile_DIR="$sndfile_dir" \
  -DCMAKE_MODULE_PATH="$sndfile_cache/cmake;$cache/cmake" \
  >"$build_dir/configure.log" 2>&1 ||
  { cat "$build_dir/configure.log"; exit 1; }
cmake --build "$build_dir" -j"$jobs" --target tavrisk puclib render_map_threads_test

version=$(sed -n 's/^project(Tavrisk VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
package=Tavrisk-$version-win64
stage=$build_dir/$package
rm -rf "$stage" "$build_dir/$package.zip"
mkdir -p "$stage/licences"
cp "$build_dir/tavrisk.exe" "$stage/"
$host-strip "$stage/tavrisk.exe"
sed 's/$/\r/' "$here/scripts/README-Windows.txt" >"$stage/README-Windows.txt"
for f in "$cache"/licences/* "$sndfile_cache"/licences/*; do sed 's/$/\r/' "$f" >"$stage/licences/$(basename "$f")"; done
(cd "$build_dir" && cmake -E tar cf "$package.zip" --format=zip "$package")
log "$build_dir/$package.zip"
