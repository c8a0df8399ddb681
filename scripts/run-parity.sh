#!/usr/bin/env bash
# Renders the parity scenes twice, with the Linux build on the software device and with the
# Windows build under Wine on Wine's own Direct3D 9, and compares the frames: per 8-bit channel
# within 2, at most 0.1% of the pixels beyond. Prints one line per scene and a closing
# "N passed, N failed" line; exits non-zero when a scene fails. Difference images (reference,
# Wine, marked pixels side by side) go to build-parity-win/parity/diff/.
#
# Installs the Debian packages it needs when they are missing (as root).
# Environment: PARITY_SCENE_TIMEOUT seconds per scene and build (default 120);
# PARITY_INCLUDE_PENDING=1 also runs scenes whose feature is marked pending.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux_dir="$root/build-parity"
win_dir="$root/build-parity-win"
out="$win_dir/parity"
scene_timeout=${PARITY_SCENE_TIMEOUT:-120}

# Scenes whose difference is the platform's, each with the reason (at most three, single scenes).
declare -A known=(
  [text_3d]="Wine's D3DXCreateTextW makes glyphs about 1/1.17 of an em (DejaVu Sans: em 2048 over ascent plus descent 2384); documented: outlines at the em square divided by it, one unit one em, which the Linux frame matches by hand computation"
)

# Mesa's softpipe has no multisampling, so Wine reports no multisample type, as the software
# device does. With llvmpipe Wine offers 4 samples and the renderer's capability test picks
# D3DMULTISAMPLE_NONMASKABLE for every context (request 0 counts as 1), which smooths every edge.
export GALLIUM_DRIVER=softpipe
# Wine's error messages stay on, so that a render that fails says why in its log.
export WINEDEBUG=fixme-all,warn-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="$win_dir/wineprefix"
export WINEARCH=win64

# Inner step, run under xvfb-run: renders each named scene in its own Wine process.
if [ "${1:-}" = "--wine-scenes" ]; then
  shift
  cd "$win_dir"
  # A new prefix must exist before the server starts in it; wineboot fills it once.
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    timeout 300 wineboot -i >/dev/null 2>&1 || true
  fi
  wineserver -p 30 || true
  # A scene that ends without its image gets one more try, its first log kept beside the
  # second: a Wine process under Xvfb now and then ends having drawn nothing (seen
  # once in CI, exit 1 with an empty log). A frame that differs is never tried again.
  for scene in "$@"; do
    log="parity/log/$scene.wine.log"
    for try in 1 2; do
      if timeout "$scene_timeout" wine parity_host.exe render parity/wine "$scene" \
        >"$log" 2>&1; then
        :
      else
        echo "exit $?" >>"$log"
      fi
      if [ -f "parity/wine/$scene.pam" ]; then break; fi
      if [ "$try" = 1 ]; then mv "$log" "$log.first"; fi
    done
  done
  wineserver -k || true
  exit 0
fi

packages=(wine wine64 xvfb xauth libgl1 libglx-mesa0 libgl1-mesa-dri)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "parity: missing packages ${missing[*]}; run as root or install them" >&2
    exit 2
  fi
  # Only the 64-bit Wine: the DLL and the host are 64-bit, so no i386 architecture is needed.
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >/dev/null
fi

# Linux build: only the host and the library it links.
cmake -S "$root" -B "$linux_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DR3D_WERROR=ON \
  -DR3D_BUILD_TOOLS=OFF >/dev/null
cmake --build "$linux_dir" --target parity_host -j "$(nproc)" >/dev/null
linux_host="$linux_dir/tests/windows/parity_host"

# Windows build: the DLL against the real SDK, then the host with a direct compile line
# (-static: it needs no MinGW DLL). dxguid carries the interface ids the renderer queries.
win_libs="-ldxguid -lkernel32 -luser32 -lgdi32 -lwinspool -lshell32 -lole32 -loleaut32 -luuid"
win_libs+=" -lcomdlg32 -ladvapi32"
cmake -S "$root" -B "$win_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DR3D_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DR3D_BUILD_TESTS=OFF \
  -DR3D_BUILD_TOOLS=OFF "-DCMAKE_CXX_STANDARD_LIBRARIES=$win_libs" >/dev/null
cmake --build "$win_dir" --target renderer3d -j "$(nproc)" >/dev/null
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -Werror -static \
  -DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN -DD3DX_SDK_VERSION=42 \
  -I"$root/renderer" -I"$root/scene" \
  "$root/tests/windows/parity_host.cpp" "$root/tests/windows/ParityScenes.cpp" \
  -o "$win_dir/parity_host.exe"

rm -rf "$out"
mkdir -p "$out/linux" "$out/wine" "$out/diff" "$out/log"

run=()
declare -A pending=()
while IFS=$'\t' read -r name reason; do
  if [ -n "$reason" ] && [ "${PARITY_INCLUDE_PENDING:-0}" != 1 ]; then
    pending[$name]=$reason
  else
    run+=("$name")
  fi
done < <("$linux_host" list)

for scene in "${run[@]}"; do
  if ! timeout "$scene_timeout" "$linux_host" render "$out/linux" "$scene" \
    >"$out/log/$scene.linux.log" 2>&1; then
    echo "exit $?" >>"$out/log/$scene.linux.log"
  fi
done

trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
xvfb-run -a "$0" --wine-scenes "${run[@]}"

passed=0
failed=0
known_count=0
while IFS=$'\t' read -r scene _; do
  if [ -n "${pending[$scene]+set}" ]; then
    printf 'SKIP  %-32s pending: %s\n' "$scene" "${pending[$scene]}"
    continue
  fi
  if [ ! -f "$out/linux/$scene.pam" ]; then
    result="linux render failed: $(tail -n 2 "$out/log/$scene.linux.log" | tr '\n' ' ')"
    status=1
  elif [ ! -f "$out/wine/$scene.pam" ]; then
    result="wine render failed twice: $(tail -n 4 "$out/log/$scene.wine.log" | tr '\n' ' ')"
    status=1
  else
    status=0
    result=$("$linux_host" compare "$out/linux/$scene.pam" "$out/wine/$scene.pam" \
      "$out/diff/$scene.ppm") || status=$?
    if [ -f "$out/log/$scene.wine.log.first" ]; then
      result+=" (on the second try; the first: $(tail -n 4 "$out/log/$scene.wine.log.first" |
        tr '\n' ' '))"
    fi
  fi
  if [ -n "${known[$scene]+set}" ]; then
    known_count=$((known_count + 1))
    if [ "$status" -eq 0 ]; then
      printf 'KNOWN %-32s now passes, take it off the list: %s\n' "$scene" "$result"
    else
      printf 'KNOWN %-32s %s (%s)\n' "$scene" "${known[$scene]}" "$result"
    fi
  elif [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    printf 'PASS  %-32s %s\n' "$scene" "$result"
  else
    failed=$((failed + 1))
    printf 'FAIL  %-32s %s\n' "$scene" "$result"
  fi
done < <("$linux_host" list)

echo "parity: ${#pending[@]} skipped (pending), $known_count known differences"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
