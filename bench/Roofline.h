// The roofline of one frame: each pipeline stage's measured time beside a lower bound from
// first principles, the bytes it must move at the machine's measured bandwidth or the
// operations it must do at the machine's measured peak vector throughput, whichever is more.
//
// The machine is measured with the frame's worker count: copy bandwidth of buffers far larger
// than the caches (memory) and of 256 KiB per thread (cache), and fused multiply-adds in the
// widest vectors the CPU has (lane operations per second). Work counts come from the pipeline's
// stage profile. The operations and bytes each unit of work needs at the least:
//   vertex      36 input bytes and the results it writes; 20 lane operations to transform and
//               project, 40 more to light (one directional light with specular)
//   set-up      12 index bytes a primitive, the records, planes and bin entries it writes;
//               15 lane operations a primitive, 60 more a triangle kept (edges and planes)
//   raster      the record and planes a bin entry reads; 20 lane operations a bin entry and
//               3 a pixel (one edge step each)
//   shading     colour and depth read and written (16 bytes a pixel, in cache: a tile's pixels
//               stay there); 80 lane operations a pixel (perspective interpolation of 9
//               values, bilinear texel fetch and filtering, modulation, specular, blend, depth)
//   clears etc. bytes cleared, copied (read and written) and rectangles' pixels (texel, colour
//               read and written)
//   host copy   the picture read and written once
// Set-up and rasterization count their bytes at cache bandwidth when a flush's share fits in
// 16 MiB, at memory bandwidth when not; vertex results and the host copy at memory bandwidth;
// the tile run's pixels (shading, clears, copies, rectangles) at cache bandwidth, since a
// tile's pixels stay in cache through its commands.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "d3d9/pipeline/StageProfile.h"

namespace bench {

struct Machine {
  unsigned threads = 1;
  double memoryBytesPerS = 0;  // copy, bytes read plus bytes written
  double cacheBytesPerS = 0;
  double laneOpsPerS = 0;  // 32-bit fused multiply-adds in the widest vectors
  int lanes = 4;
};

namespace roofline_detail {

using Clock = std::chrono::steady_clock;

template <class Work>
double BestSeconds(unsigned threads, int repeats, Work&& work) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    std::vector<std::thread> pool;
    const auto start = Clock::now();
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&work, t] { work(t); });
    for (std::thread& th : pool) th.join();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

constexpr long kFmaIterations = 4000000;

#define R3D_FMA_LOOP(VEC, SET1, FMA, ADD, STORE)                                  \
  VEC a[12];                                                                      \
  for (int i = 0; i < 12; ++i) a[i] = SET1(1.0f + static_cast<float>(i) * 1e-3f); \
  const VEC m = SET1(0.999999f), c = SET1(1e-7f);                                 \
  for (long k = 0; k < kFmaIterations; ++k)                                       \
    for (int i = 0; i < 12; ++i) a[i] = FMA(a[i], m, c);                          \
  VEC s = a[0];                                                                   \
  for (int i = 1; i < 12; ++i) s = ADD(s, a[i]);                                  \
  float out[16];                                                                  \
  STORE(out, s);                                                                  \
  return out[0]

__attribute__((target("avx512f"))) inline float Fma16() {
  R3D_FMA_LOOP(__m512, _mm512_set1_ps, _mm512_fmadd_ps, _mm512_add_ps, _mm512_storeu_ps);
}
__attribute__((target("avx2,fma"))) inline float Fma8() {
  R3D_FMA_LOOP(__m256, _mm256_set1_ps, _mm256_fmadd_ps, _mm256_add_ps, _mm256_storeu_ps);
}
#undef R3D_FMA_LOOP

}  // namespace roofline_detail

inline Machine MeasureMachine(unsigned threads) {
  using namespace roofline_detail;
  Machine m;
  m.threads = threads;
  // Memory: 64 MiB a thread each way, at least 256 MiB in all, far beyond the caches.
  const std::size_t bigBytes =
      std::max<std::size_t>((std::size_t{256} << 20) / threads, std::size_t{64} << 20);
  std::vector<std::vector<std::uint8_t>> src(threads), dst(threads);
  for (unsigned t = 0; t < threads; ++t) {
    src[t].assign(bigBytes, 1);
    dst[t].assign(bigBytes, 2);
  }
  const double big = BestSeconds(
      threads, 3, [&](unsigned t) { std::memcpy(dst[t].data(), src[t].data(), bigBytes); });
  m.memoryBytesPerS = 2.0 * static_cast<double>(bigBytes) * threads / big;
  constexpr std::size_t kSmall = 128 << 10;  // 2 x 128 KiB a thread
  constexpr int kSmallRepeats = 2000;
  const double small = BestSeconds(threads, 3, [&](unsigned t) {
    std::uint8_t* s = src[t].data();
    std::uint8_t* d = dst[t].data();
    for (int r = 0; r < kSmallRepeats; ++r) {
      std::memcpy(d, s, kSmall);
      std::swap(s, d);
    }
  });
  m.cacheBytesPerS = 2.0 * static_cast<double>(kSmall) * kSmallRepeats * threads / small;
  m.lanes = __builtin_cpu_supports("avx512f") ? 16 : __builtin_cpu_supports("avx2") ? 8 : 4;
  volatile float sink = 0;
  const double fma = BestSeconds(threads, 3, [&](unsigned) {
    sink = m.lanes == 16 ? Fma16() : m.lanes == 8 ? Fma8() : 0.0f;
  });
  m.laneOpsPerS =
      m.lanes >= 8 ? static_cast<double>(kFmaIterations) * 12 * m.lanes * threads / fma : 0;
  return m;
}

inline void PrintMachine(const Machine& m) {
  std::printf(
      "# machine at %u threads: memory copy %.1f GB/s, cache copy %.1f GB/s, %.1f G lane-FMA/s "
      "(%d lanes)\n",
      m.threads, m.memoryBytesPerS / 1e9, m.cacheBytesPerS / 1e9, m.laneOpsPerS / 1e9, m.lanes);
}

// Prints the stage table of one profiled frame. `frameMs` is the frame's wall time with the
// profile on, `medianMs` without it; `pictureBytes` the host's picture.
inline void PrintRoofline(const Machine& m, const softd3d::StageProfile& p, double frameMs,
                          double medianMs, double pictureBytes) {
  using softd3d::StageBucket;
  const softd3d::StageWork& w = p.work;
  auto thread = [&](StageBucket b) {
    return p.threadNs[static_cast<int>(b)] / 1e6 / static_cast<double>(m.threads);
  };
  const double flushes = std::max<double>(1.0, static_cast<double>(p.flushes));
  auto setBw = [&](double bytes) {
    return bytes / flushes < (16 << 20) ? m.cacheBytesPerS : m.memoryBytesPerS;
  };
  auto bound = [&](double bytes, double bandwidth, double ops) {
    return 1e3 * std::max(bytes / bandwidth, m.laneOpsPerS > 0 ? ops / m.laneOpsPerS : 0.0);
  };
  const double vertices = static_cast<double>(w.vertices), lit = static_cast<double>(w.litVertices);
  const double prims = static_cast<double>(w.primitives), tris = static_cast<double>(w.triangles);
  const double entries = static_cast<double>(w.binEntries), pixels = static_cast<double>(w.pixels);
  const double recordBytes = tris > 0 ? static_cast<double>(w.setupBytes) / tris : 0;
  const double vertexBytes = vertices * 36 + static_cast<double>(w.vertexBytes);
  const double setupBytes = prims * 12 + static_cast<double>(w.setupBytes) + entries * 4;
  const double rasterBytes = entries * recordBytes;
  const double clearBytes = static_cast<double>(w.clearBytes) +
                            2.0 * static_cast<double>(w.copyBytes) +
                            12.0 * static_cast<double>(w.rectPixels);
  const double shade = thread(StageBucket::kShade),
               clears = thread(StageBucket::kClearCopy) + thread(StageBucket::kRect);
  const double raster = thread(StageBucket::kTileRun) - shade - clears;
  const double flushMs = p.flushNs / 1e6;
  struct Line {
    const char* stage;
    double work;
    const char* unit;
    double ms, boundMs;
  } lines[] = {
      {"vertex", vertices, "vertices", thread(StageBucket::kVertex),
       bound(vertexBytes, m.memoryBytesPerS, vertices * 20 + lit * 40)},
      {"set-up+binning", prims, "primitives", thread(StageBucket::kSetup) + p.binWallNs / 1e6,
       bound(setupBytes, setBw(setupBytes), prims * 15 + tris * 60)},
      {"rasterization", entries, "bin entries", raster,
       bound(rasterBytes, setBw(rasterBytes), entries * 20 + pixels * 3)},
      {"pixel shading", pixels, "pixels", shade, bound(pixels * 16, m.cacheBytesPerS, pixels * 80)},
      {"clears/copies/comp", clearBytes, "bytes", clears, bound(clearBytes, m.cacheBytesPerS, 0)},
      {"host (outside flushes)", pictureBytes, "bytes", frameMs - flushMs,
       bound(2 * pictureBytes, m.memoryBytesPerS, 0)},
  };
  std::printf("#   %-22s %14s %-11s %9s %9s %7s\n", "stage", "work", "", "ms", "bound_ms",
              "x_bound");
  double total = 0, totalBound = 0;
  for (const Line& l : lines) {
    std::printf("#   %-22s %14.0f %-11s %9.2f %9.3f %7.1f\n", l.stage, l.work, l.unit, l.ms,
                l.boundMs, l.boundMs > 0 ? l.ms / l.boundMs : 0.0);
    total += l.ms;
    totalBound += l.boundMs;
  }
  std::printf("#   %-22s %14s %-11s %9.2f %9.3f %7.1f\n", "sum", "", "", total, totalBound,
              totalBound > 0 ? total / totalBound : 0.0);
  std::printf(
      "#   frame %.2f ms profiled (%.2f ms median unprofiled, %.2f ms of pixel-routine timers "
      "taken off rasterization); %llu flushes, wall: vertex pieces %.2f, set-up %.2f, "
      "bins+balance %.2f, tile run %.2f, flushes %.2f ms; ms above are thread time / %u "
      "workers\n",
      frameMs, medianMs, p.shadeTimerNs / 1e6 / m.threads,
      static_cast<unsigned long long>(p.flushes), p.vertexWallNs / 1e6, p.setupWallNs / 1e6,
      p.binWallNs / 1e6, p.tileWallNs / 1e6, flushMs, m.threads);
}

}  // namespace bench
