#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer,
# every finding fatal) and runs each for a bounded time on its own seed corpus, several at once.
# A crashing, leaking, hanging or memory-hungry input is copied into
# tests/fuzz/regressions/TARGET/, where the normal test run replays it once committed; the run
# then exits non-zero.
#   scripts/run-fuzz.sh [seconds-per-target (default 20)] [build-dir (default build-fuzz)]
#   FUZZ_JOBS     targets run at once (default 2)
#   FUZZ_TARGETS  space-separated subset of the targets (default all)
#   FUZZ_KEEP_GOING=1  a target goes on after a finding (libFuzzer's fork mode), for long runs
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
build="${2:-$root/build-fuzz}"
jobs="${FUZZ_JOBS:-2}"
all=(png_fuzz jpeg_fuzz bmp_fuzz tga_fuzz render3d_image_fuzz scene_fuzz gltf_fuzz)
read -r -a targets <<<"${FUZZ_TARGETS:-${all[*]}}"

# Every object is instrumented for coverage and both sanitizers; the targets add the fuzzer's
# main.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DR3D_BUILD_FUZZ=ON -DR3D_BUILD_TOOLS=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-4}" --target "${targets[@]}" make_fuzz_seeds

corpus="$build/fuzz-corpus"
for t in "${all[@]}"; do mkdir -p "$corpus/${t%_fuzz}"; done
"$build/tests/fuzz/make_fuzz_seeds" "$corpus"
cp "$root"/examples/*.json "$corpus/scene/"
cp "$root"/examples/models/*.gltf "$corpus/gltf/"

dictionary() {
  case "$1" in
    scene_fuzz) echo "-dict=$root/tests/fuzz/scene.dict" ;;
    gltf_fuzz) echo "-dict=$root/tests/fuzz/gltf.dict" ;;
  esac
}

# One target: its log goes to $build/fuzz-logs/TARGET.log, findings to $build/fuzz-artifacts.
run_target() {
  local target=$1 name=${1%_fuzz}
  local regressions="$root/tests/fuzz/regressions/$target"
  rm -rf "$build/fuzz-artifacts/$target"
  mkdir -p "$build/fuzz-artifacts/$target" "$build/fuzz-logs"
  local inputs=("$corpus/$name")
  [[ -d $regressions ]] && inputs+=("$regressions")
  local keepGoing=()
  [[ ${FUZZ_KEEP_GOING:-0} == 1 ]] &&
    keepGoing=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  # -rss_limit_mb bounds memory; -max_len keeps inputs near the size of real small files.
  # shellcheck disable=SC2046
  "$build/tests/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -max_len=65536 -timeout=10 -print_final_stats=1 "${keepGoing[@]}" $(dictionary "$target") \
    -artifact_prefix="$build/fuzz-artifacts/$target/" "${inputs[@]}" \
    >"$build/fuzz-logs/$target.log" 2>&1
}
export -f run_target dictionary
export build corpus root seconds FUZZ_KEEP_GOING

echo "== ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target {}' || status=1

for target in "${targets[@]}"; do
  log="$build/fuzz-logs/$target.log"
  # The last status line: "#RUNS KIND cov: ..." (fork mode: "#RUNS: cov: ...").
  last=$(grep -E '^#[0-9]+:?[[:space:]].*cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -1 || true)
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 ||
    true)
  [[ -n $runs ]] || runs=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$last")
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' <<<"$last" || true)
  echo "$target: ${runs:-?} runs, ${cov:-no coverage line}"
  for artifact in "$build/fuzz-artifacts/$target"/*; do
    [[ -f $artifact ]] || continue
    mkdir -p "$root/tests/fuzz/regressions/$target"
    cp "$artifact" "$root/tests/fuzz/regressions/$target/"
    echo "!! $target: $(basename "$artifact") (log: $log), kept in tests/fuzz/regressions/$target/"
    status=1
  done
done
exit $status
