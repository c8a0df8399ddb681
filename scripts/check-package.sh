#!/usr/bin/env bash
# Installs the library into a scratch prefix and checks it as a host sees it, from the installed
# files alone:
#   - the headers are exactly the interface's; <renderer3d/I3DRenderer.h> compiles clean with
#     -Wall -Wextra -Wpedantic -Werror in C++17 and C++20 (GCC and Clang) from
#     -I<prefix>/include; it defines no macro but R3D_API and R3D_CALL, and declares exactly
#     the functions the library exports;
#   - tests/package/host.cpp, built the same strict way through pkg-config (C++17 and C++20) and
#     through find_package, and the installed example host, built through its own CMake file
#     and through pkg-config, link and run.
#   scripts/check-package.sh [BUILD_DIR]     HOST_CXXFLAGS adds flags to every host build
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
libdir=$(pkg-config --variable=libdir renderer3d)
extra=${HOST_CXXFLAGS:-}
strict="-Wall -Wextra -Wpedantic -Werror"
scratch="$prefix/scratch"
mkdir -p "$scratch"
fail() {
  echo "package: $*" >&2
  exit 1
}
# Runs a command quietly; on failure shows its output and stops.
quiet() {
  "$@" >"$scratch/step.log" 2>&1 || {
    cat "$scratch/step.log" >&2
    fail "failed: $*"
  }
}

# The installed headers: the interface, its records and the platform types it names.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
expected="./renderer3d/HostTypes.h ./renderer3d/I3DRenderer.h ./renderer3d/RendererTypes.h ./renderer3d/SceneDesc.h "
[ "$headers" = "$expected" ] || fail "installed headers are [$headers], expected [$expected]"

tu="$scratch/include-only.cpp"
printf '#include <renderer3d/I3DRenderer.h>\n' >"$tu"
for cxx in g++ clang++; do
  for std in 17 20; do
    # shellcheck disable=SC2086
    $cxx -std=c++$std $strict -I"$prefix/include" -fsyntax-only "$tu" ||
      fail "<renderer3d/I3DRenderer.h> does not compile cleanly with $cxx -std=c++$std"
  done
done

# Macros defined by the installed files (the preprocessor's line markers name each file).
macros=$(g++ -std=c++17 -E -dD -I"$prefix/include" "$tu" |
  awk -v dir="$prefix/include/" '
    /^# [0-9]+ "/ { file = $3; gsub(/"/, "", file); next }
    /^#define / && index(file, dir) == 1 { name = $2; sub(/\(.*/, "", name); print name }' |
  sort -u | tr '\n' ' ')
[ "$macros" = "R3D_API R3D_CALL " ] ||
  fail "the installed headers define the macros [$macros], expected only R3D_API and R3D_CALL"

# Functions declared at namespace scope by the installed files against the library's exports.
# Clang's AST dump names a node's file only when it differs from the one printed before it.
declared=$(clang++ -std=c++17 -fsyntax-only -fno-color-diagnostics -Xclang -ast-dump \
  -I"$prefix/include" "$tu" |
  awk -v dir="$prefix/include/" '
    {
      decl = file
      if (match($0, /<[^ ]/) && substr($0, RSTART + 1, 1) == "/") {
        decl = substr($0, RSTART + 1)
        sub(/:.*/, "", decl)
      }
      if ($0 ~ /-FunctionDecl / && index(decl, dir) == 1 && match($0, /[A-Za-z_][A-Za-z_0-9]* \047/))
        print substr($0, RSTART, RLENGTH - 2)
      rest = $0
      while (match(rest, /[<, ]\/[^:>, ]+:[0-9]/)) {
        file = substr(rest, RSTART + 1, RLENGTH - 3)
        rest = substr(rest, RSTART + RLENGTH)
      }
    }' | sort -u | tr '\n' ' ')
exported=$(nm -D --defined-only "$libdir/librenderer3d.so" | awk '$2 ~ /^[TW]$/ { print $3 }' |
  sort -u | tr '\n' ' ')
[ "$exported" = "Allocate3DRenderer Release3DRenderer " ] ||
  fail "librenderer3d.so exports [$exported], expected exactly Allocate3DRenderer and Release3DRenderer"
[ "$declared" = "$exported" ] ||
  fail "the installed headers declare the functions [$declared]; the library exports [$exported]"

# Hosts. The library is outside the loader's search path: each host records it (the note in
# the .pc file says so).
rpath="-Wl,-rpath,$libdir"
host="$root/tests/package/host.cpp"
for std in 17 20; do
  # shellcheck disable=SC2046,SC2086
  g++ -std=c++$std $strict $extra -o "$scratch/host-pc-$std" "$host" \
    $(pkg-config --cflags --libs renderer3d) $rpath
  "$scratch/host-pc-$std"
done
quiet cmake -S "$root/tests/package" -B "$scratch/host-cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_FLAGS="$strict $extra"
quiet cmake --build "$scratch/host-cmake"
"$scratch/host-cmake/host"

example="$prefix/share/renderer3d/examples/host"
[ -f "$example/render_triangle.cpp" ] && [ -f "$example/CMakeLists.txt" ] ||
  fail "the example host is not installed in share/renderer3d/examples/host"
quiet cmake -S "$example" -B "$scratch/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$strict $extra"
quiet cmake --build "$scratch/example"
quiet "$scratch/example/render_triangle" "$scratch/example.ppm"
# shellcheck disable=SC2046,SC2086
g++ -std=c++20 $strict $extra -o "$scratch/example-pc" "$example/render_triangle.cpp" \
  $(pkg-config --cflags --libs renderer3d) $rpath
quiet "$scratch/example-pc" "$scratch/example-pc.ppm"
cmp -s "$scratch/example.ppm" "$scratch/example-pc.ppm" ||
  fail "the example host's two builds wrote different pictures"
[ "$(head -c 15 "$scratch/example.ppm")" = "$(printf 'P6\n320 240\n255\n')" ] ||
  fail "the example host wrote no 320x240 PPM picture"

echo "package: installed headers clean (C++17, C++20, GCC, Clang; macros R3D_API R3D_CALL;" \
  "functions $declared); hosts through pkg-config and find_package and the example host ran"
