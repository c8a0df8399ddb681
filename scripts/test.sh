#!/usr/bin/env bash
# Installs the dependencies, builds and runs all tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" -j "$(nproc)" --output-on-failure
