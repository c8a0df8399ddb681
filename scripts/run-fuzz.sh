#!/usr/bin/env bash
# Builds the image-decoder fuzz targets with clang (libFuzzer + AddressSanitizer) and runs each
# for a bounded time on a generated seed corpus. Exits non-zero on any finding.
#   scripts/run-fuzz.sh [seconds-per-target (default 20)] [build-dir (default build-fuzz)]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
build="${2:-$root/build-fuzz}"
targets=(png_fuzz jpeg_fuzz stb_fuzz scene_loader_fuzz)

# Every object is instrumented for coverage; the targets add the fuzzer's main.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DR3D_BUILD_FUZZ=ON -DR3D_BUILD_TOOLS=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address" >/dev/null
cmake --build "$build" --target "${targets[@]}" make_fuzz_seeds

corpus="$build/fuzz-corpus"
mkdir -p "$corpus"/{png,jpeg,stb,scene_loader}
"$build/tests/fuzz/make_fuzz_seeds" "$corpus"
# Scene seeds: the examples (JSON) and the example glTF model.
cp "$root"/examples/*.json "$root"/examples/models/*.gltf "$corpus/scene_loader/"

status=0
for target in "${targets[@]}"; do
  dir="$corpus/${target%_fuzz}"
  echo "== $target: ${seconds}s on $dir"
  # -rss_limit_mb bounds memory; -max_len keeps inputs near the size of real small files.
  if ! "$build/tests/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
      -max_len=65536 -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$build/$target-" "$dir"; then
    echo "!! $target found a problem (artifacts: $build/$target-*)"
    status=1
  fi
done
exit $status
