#!/usr/bin/env bash
# Short form of the frame benchmark for CI: builds the benchmarks (Release) and runs a few rows
# of bench/scene_bench, including the extra feature rows, so that the runner keeps working. It
# prints figures and asserts nothing about speed; it fails only when the runner fails.
#   scripts/bench-short.sh [build folder]          (default: build-bench)
# The peer runs too when R3D_PEER names its executable (see shared/peer); otherwise not.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-bench"}
if [ -f "$build/CMakeCache.txt" ]; then
  # An existing folder keeps its own settings (its tests, its build type).
  cmake -S "$root" -B "$build" -DR3D_BUILD_BENCH=ON >/dev/null
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DR3D_BUILD_BENCH=ON \
    -DR3D_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target scene_bench >/dev/null
peer=${R3D_PEER:-none}
cores=$(nproc)
workers=$((cores < 4 ? cores : 4))
"$build/bench/scene_bench" --peer "$peer" --tris 1e3,1e4 --levels 0,2 --size 640x360 \
  --threads "1,$workers" --frames 3 --warmup 1
"$build/bench/scene_bench" --peer none --no-table --extras --size 640x360 --threads "$workers" \
  --frames 2 --warmup 1
