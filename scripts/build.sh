#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh DIR [cmake options...]
set -euo pipefail
dir=${1:-build}
shift || true
here=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$here" -B "$here/$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$here/$dir" -j"$(nproc)"
