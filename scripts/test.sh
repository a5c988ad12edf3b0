#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the release build, then the
# same tests under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh

echo "== release build"
scripts/build.sh build
ctest --test-dir build --output-on-failure -j2

echo "== address + undefined sanitizers"
scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DTAVRISK_SANITIZE=address;undefined" -DTAVRISK_BENCH=OFF
ctest --test-dir build-asan --output-on-failure -j2

echo "== thread sanitizer"
scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRISK_SANITIZE=thread -DTAVRISK_BENCH=OFF
ctest --test-dir build-tsan --output-on-failure -j2
