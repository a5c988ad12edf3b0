#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the Windows program
# (scripts/build-windows.sh, static libraries from a cache outside the clone),
# the release build (with the Windows cross-build of the OpenCV-free parts
# and the whole Windows program run under Wine), then every test again under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the tests of the
# threaded parts (capture, camera, virtual devices, clip assembly, save job,
# log, the live program, the map video) under ThreadSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh --test

echo "== Windows program"
scripts/build-windows.sh build-windows
# The OpenCV-free Windows parts with a compiler that is not GCC.
cmake -S . -B build-clang-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-clang.cmake \
  -DTAVRISK_CORE_ONLY=ON -DTAVRISK_TESTS=OFF -DTAVRISK_BENCH=OFF >/dev/null
cmake --build build-clang-win -j"$(nproc)" --target tavrisk_core >/dev/null

echo "== release build"
scripts/build.sh build -DTAVRISK_TESTS=ON -DTAVRISK_BENCH=ON -DTAVRISK_WINDOWS_BUILD="$here/build-windows"
ctest --test-dir build --output-on-failure -j2

# The sanitizer builds are optimised without debug information: frame
# pointers still give readable stacks, and they build in half the time.
echo "== address + undefined sanitizers"
scripts/build.sh build-asan "-DTAVRISK_SANITIZE=address;undefined" -DTAVRISK_BENCH=OFF
ctest --test-dir build-asan --output-on-failure -j2

echo "== thread sanitizer"
threaded=(tavrisk audio_ring_test audio_capture_test capture_alsa_linux_test camera_test
          sim_devices_test clip_assembly_test save_job_test log_test sound_trigger_test live_e2e_test
          trigger_replay_test device_loss_linux_test offline_video_test second_save_test unattended_test)
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Release -DTAVRISK_SANITIZE=thread -DTAVRISK_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$(nproc)" --target "${threaded[@]}"
ctest --test-dir build-tsan --output-on-failure -j2 -E '_NOT_BUILT$'
