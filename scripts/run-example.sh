#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the project's main job: a host that creates a
# renderer and its device and prints the capability report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build" -DR3D_BUILD_TESTS=OFF
"$root/build/tools/r3d-caps" "$@"
