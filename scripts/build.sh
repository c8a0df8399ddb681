#!/usr/bin/env bash
# Configures and builds one configuration. Usage: build.sh BUILD_DIR [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
jobs=$(nproc)
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DR3D_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
