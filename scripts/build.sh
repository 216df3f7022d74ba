#!/usr/bin/env bash
# Configures and builds one CMake preset: scripts/build.sh dev|asan|tsan|release [extra cmake args]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-dev}
shift || true
if [ ! -f "build/$preset/build.ninja" ] || [ $# -gt 0 ]; then
  cmake --preset "$preset" "$@" >/dev/null
fi
cmake --build --preset "$preset"
