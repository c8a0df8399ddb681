#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the project's main job: render3d renders the
# example scene examples/textured.json to examples/out/example.png through the renderer's
# public interface; then r3d-caps prints the device's capability report.
#   scripts/run-example.sh [render3d options...]   (e.g. --size 1280x720 --aa 4)
# build/tools/r3d-example renders a scene built in code the same way (no scene file).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
# A fresh build/ leaves the tests out to build faster; one that has them keeps them.
tests=()
[ -f "$root/build/CMakeCache.txt" ] || tests=(-DR3D_BUILD_TESTS=OFF)
bash "$root/scripts/build.sh" "$root/build" "${tests[@]}"
mkdir -p "$root/examples/out"
"$root/build/tools/render3d/render3d" render "$root/examples/textured.json" \
  -o "$root/examples/out/example.png" "$@"
echo "rendered examples/textured.json to $root/examples/out/example.png"
"$root/build/tools/r3d-caps"
