#!/usr/bin/env bash
# Cross-builds the renderer DLL against the real Direct3D 9 / D3DX 9 SDK of mingw-w64 and
# checks its exports and imports.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-windows"
bash "$root/scripts/build.sh" "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DR3D_BUILD_TESTS=OFF -DR3D_BUILD_TOOLS=OFF
dll="$dir/renderer3d.dll"
dump=$(x86_64-w64-mingw32-objdump -p "$dll")

exports=$(printf '%s\n' "$dump" |
  awk '/\[Ordinal\/Name Pointer\] Table/{t=1; next} t && /^[ \t]*\[/{print $NF; next} {t=0}' |
  sort | tr '\n' ' ')
if [ "$exports" != "Allocate3DRenderer Release3DRenderer " ]; then
  echo "renderer3d.dll exports [$exports], expected exactly Allocate3DRenderer and Release3DRenderer" >&2
  exit 1
fi

imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/{print tolower($3)}' | sort -u)
allowed='^(kernel32|user32|gdi32|advapi32|msvcrt|ucrtbase|ntdll|ws2_32|shell32|ole32|api-ms-win-[a-z0-9-]+|d3d9|d3dx9_42)\.dll$'
bad=$(printf '%s\n' "$imports" | grep -Ev "$allowed" || true)
if [ -n "$bad" ]; then
  echo "renderer3d.dll imports non-system DLLs: $bad" >&2
  exit 1
fi
echo "windows: renderer3d.dll exports: $exports"
echo "windows: renderer3d.dll imports: $(printf '%s ' $imports)"
