#!/usr/bin/env bash
# Installs the library into a scratch prefix and builds hosts against the installed package
# only: one through pkg-config, one through find_package. Runs both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
host="$root/tests/package/host.cpp"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
extra=${HOST_CXXFLAGS:-}
# shellcheck disable=SC2046,SC2086
g++ -std=c++20 $extra -o "$prefix/host-pc" "$host" $(pkg-config --cflags --libs renderer3d) \
  -Wl,-rpath,"$prefix/lib"
"$prefix/host-pc"
cmake -S "$root/tests/package" -B "$prefix/host-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$extra" >/dev/null
cmake --build "$prefix/host-cmake" >/dev/null
"$prefix/host-cmake/host"
echo "package: hosts built against the installed package ran"
