#!/bin/sh
# Builds the benchmarks (Release, -DR3D_BUILD_BENCH=ON) and runs the software device on the
# peer's workload. Extra arguments go to device_bench (see device_bench --help); by default the
# 1e5-triangle, 16-pass 1080p row with 1 worker and min(8, cores) workers.
#   bench/run.sh [device_bench options]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${R3D_BENCH_BUILD:-"$root/build-bench"}
if [ -f "$build/CMakeCache.txt" ]; then
  # An existing folder keeps its own settings (its tests, its build type).
  cmake -S "$root" -B "$build" -DR3D_BUILD_BENCH=ON >/dev/null
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DR3D_BUILD_BENCH=ON \
    -DR3D_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target device_bench >/dev/null
cores=$(nproc)
workers=$(( cores < 8 ? cores : 8 ))
if [ "$#" -eq 0 ]; then
  set -- --config 1e5:16:1920x1080 --threads "1,$workers"
fi
exec "$build/bench/device_bench" "$@"
