#!/usr/bin/env bash
# The tests that use more than one thread, under ThreadSanitizer. Usage: test-tsan.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$root/build-tsan"}
# Executables whose tests run work on a second thread: the Win32 threads and waits, the device
# thread of every renderer (also in a library loaded and unloaded), the registry test that adds
# and removes textures while another thread looks them up, the software device's worker pool,
# and its tiles run in parallel (the deferred pipeline and whole frames, among them textures
# added from four threads while frames render).
tests=(win32_test renderer_lifecycle_test library_unload_test render_context_test
       texture_registry_test worker_pool_test pipeline_deferred_test frame_test)
flags="-fsanitize=thread -fno-omit-frame-pointer -g"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DR3D_WERROR=ON \
  -DR3D_BUILD_TOOLS=OFF -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${tests[@]}"
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
for test in "${tests[@]}"; do
  echo "== $test"
  "$dir/tests/$test"
done
