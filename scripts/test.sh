#!/usr/bin/env bash
# Installs the dependencies, builds and runs all tests. The tests are switched on whatever an
# earlier configuration of build/ chose (the example script leaves them off), and a run in
# which no test ran fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build" -DR3D_BUILD_TESTS=ON
ctest --test-dir "$root/build" -j "$(nproc)" --output-on-failure --no-tests=error
