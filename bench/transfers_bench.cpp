// Full-surface transfers of the software device against the memory bandwidth they stand for:
// a same-size 1920x1080 A8R8G8B8 StretchRect (POINT) against a multithreaded memcpy of the same
// bytes, and a full-target Clear against a multithreaded memset, measured in the same run on the
// same worker pool. Prints milliseconds and the two ratios (target: at most 1.5).
//   transfers_bench [repetitions (default 50)] [workers (default: one per hardware thread)]
#include <d3d9.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "d3d9/pipeline/WorkerPool.h"
#include "platform_test.h"

namespace {

constexpr UINT kWidth = 1920;
constexpr UINT kHeight = 1080;

template <typename F>
double MedianMs(int repetitions, F&& f) {
  f();  // warm caches, pages and workers
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Row-chunked like the device's own transfers, so the comparison is about per-pixel work.
void ParallelRows(std::size_t rows, std::size_t rowBytes,
                  void (*op)(std::uint8_t*, const std::uint8_t*, std::size_t), std::uint8_t* dst,
                  const std::uint8_t* src) {
  const std::size_t grain = std::max<std::size_t>(1, (64 * 1024) / rowBytes);
  softd3d::WorkerPool::Instance().RunChunked(
      rows, grain, [&](std::size_t b, std::size_t e, unsigned) {
        op(dst + b * rowBytes, src == nullptr ? nullptr : src + b * rowBytes, (e - b) * rowBytes);
      });
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  if (argc > 2) platform::SetWorkerCount(static_cast<unsigned>(std::atoi(argv[2])));

  IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
  D3DPRESENT_PARAMETERS pp{};
  pp.BackBufferWidth = kWidth;
  pp.BackBufferHeight = kHeight;
  pp.BackBufferFormat = D3DFMT_A8R8G8B8;
  pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
  pp.Windowed = TRUE;
  IDirect3DDevice9* device = nullptr;
  if (d3d == nullptr ||
      FAILED(d3d->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr,
                               D3DCREATE_HARDWARE_VERTEXPROCESSING, &pp, &device))) {
    std::fprintf(stderr, "no device\n");
    return 1;
  }
  IDirect3DSurface9 *source = nullptr, *target = nullptr;
  device->CreateRenderTarget(kWidth, kHeight, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE,
                             &source, nullptr);
  device->CreateRenderTarget(kWidth, kHeight, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE,
                             &target, nullptr);
  device->SetRenderTarget(0, target);

  const std::size_t rowBytes = std::size_t{kWidth} * 4;
  std::vector<std::uint8_t> a(rowBytes * kHeight, 1), b(rowBytes * kHeight, 2);

  const double memcpyMs = MedianMs(repetitions, [&] {
    ParallelRows(
        kHeight, rowBytes,
        [](std::uint8_t* d, const std::uint8_t* s, std::size_t n) { std::memcpy(d, s, n); },
        b.data(), a.data());
  });
  const double stretchMs = MedianMs(
      repetitions, [&] { device->StretchRect(source, nullptr, target, nullptr, D3DTEXF_POINT); });
  const double memsetMs = MedianMs(repetitions, [&] {
    ParallelRows(
        kHeight, rowBytes,
        [](std::uint8_t* d, const std::uint8_t*, std::size_t n) { std::memset(d, 0x5A, n); },
        b.data(), nullptr);
  });
  const double clearMs = MedianMs(
      repetitions, [&] { device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF336699u, 1.0f, 0); });

  std::printf("workers %u, %ux%u A8R8G8B8, median of %d\n", platform::GetWorkerCount(), kWidth,
              kHeight, repetitions);
  std::printf("memcpy      %8.3f ms\n", memcpyMs);
  std::printf("StretchRect %8.3f ms   ratio %.2f\n", stretchMs, stretchMs / memcpyMs);
  std::printf("memset      %8.3f ms\n", memsetMs);
  std::printf("Clear       %8.3f ms   ratio %.2f\n", clearMs, clearMs / memsetMs);

  source->Release();
  target->Release();
  device->Release();
  d3d->Release();
  return 0;
}
