// The tile run: every tile's commands in submission order, tiles in parallel in the order and
// parts the balancing chose.
#include <algorithm>
#include <chrono>
#include <cstring>

#include <xmmintrin.h>

#include "ClearOps.h"
#include "FlushStages.h"
#include "Rasterizer.h"
#include "StageProfile.h"

namespace softd3d {
namespace {

// The part of `r` inside the tile and inside an image of `width` x `height`; false when empty.
bool InTile(const RECT& r, const TileRect& tile, UINT width, UINT height, RECT* out) {
  *out = RECT{std::max<LONG>(r.left, tile.x0), std::max<LONG>(r.top, tile.y0),
              std::min<LONG>({r.right, tile.x1, static_cast<LONG>(width)}),
              std::min<LONG>({r.bottom, tile.y1, static_cast<LONG>(height)})};
  return out->left < out->right && out->top < out->bottom;
}

std::size_t Bytes(const RECT& r, const PixelImage& image) {
  return static_cast<std::size_t>(r.right - r.left) * static_cast<std::size_t>(r.bottom - r.top) *
         image.bytesPerPixel;
}

void RunClearInTile(const ClearJob& c, const TileRect& tile) {
  RECT t;
  std::size_t bytes = 0;
  for (const RECT& r : c.rects) {
    if (c.target.bits != nullptr && InTile(r, tile, c.target.width, c.target.height, &t)) {
      ClearRect(c.target, t, c.color);
      bytes += Bytes(t, c.target);
    }
    if (c.depth.bits != nullptr && c.depthFlags != 0 &&
        InTile(r, tile, c.depth.width, c.depth.height, &t)) {
      ClearDepthStencil(c.depth, t, c.depthFlags, c.z, c.stencil);
      bytes += Bytes(t, c.depth);
    }
  }
  if (StageProfilingFast()) {
    StageWork work;
    work.clearBytes = bytes;
    AddStageWork(work);
  }
}

// The copy's rectangle lies inside both images (the caller checked it).
void RunCopyInTile(const CopyJob& c, const TileRect& tile) {
  RECT t;
  if (!InTile(c.rect, tile, c.destination.width, c.destination.height, &t)) return;
  const std::size_t offset = static_cast<std::size_t>(t.left) * c.source.bytesPerPixel;
  const std::size_t bytes = static_cast<std::size_t>(t.right - t.left) * c.source.bytesPerPixel;
  for (LONG y = t.top; y < t.bottom; ++y)
    std::memcpy(c.destination.Row(static_cast<UINT>(y)) + offset,
                c.source.Row(static_cast<UINT>(y)) + offset, bytes);
  if (StageProfilingFast()) {
    StageWork work;
    work.copyBytes = bytes * static_cast<std::size_t>(t.bottom - t.top);
    AddStageWork(work);
  }
}

// A rectangle with its shading in the profile's own bucket, apart from the primitives'.
void RunRectInTile(const SetupRect& r, const Plane* planes, const DrawState& st,
                   const TileRect& tile) {
  if (!StageProfilingFast()) return RasterizeRect(r, planes, st, tile);
  const profile_detail::ThreadShade before = profile_detail::shade;
  const std::uint64_t start = __rdtsc();
  RasterizeRect(r, planes, st, tile);
  AddStageTicks(StageBucket::kRect, __rdtsc() - start);
  StageWork work;
  work.rectPixels = static_cast<unsigned long long>(
      std::max(0, std::min(r.x1, tile.x1) - std::max(r.x0, tile.x0)) *
      std::max(0, std::min(r.y1, tile.y1) - std::max(r.y0, tile.y0)));
  AddStageWork(work);
  // The rectangle's calls still cost their timers.
  const std::uint64_t calls = profile_detail::shade.calls;
  profile_detail::shade = before;
  profile_detail::shade.calls = calls;
}

void HandOnShadeTime() {
  AddStageTicks(StageBucket::kShade, profile_detail::shade.ticks);
  StageWork work;
  work.pixels = profile_detail::shade.pixels;
  work.shadeCalls = profile_detail::shade.calls;
  AddStageWork(work);
  profile_detail::shade = {};
}

}  // namespace

// Runs every tile. Relies on: each tile touches only its own pixels, so the order in which
// tiles run cannot change the picture; every stage before has finished (records, bins and
// lists are only read here).
void TileQueue::RunTiles(const FlushPlan& plan) const {
  WorkerPool::Instance().RunParts(
      plan.partBegin.data(), plan.parts,
      [&](std::size_t slot, unsigned worker) { RunTile(plan, plan.order[slot], worker); });
}

// One tile's commands in submission order. Relies on: a tile's entries of an item are in the
// order set-up wrote them (triangles, then rectangles), and the batcher's pixels are shaded
// before anything else of the tile runs, so batching small triangles changes no pixel's order
// of writes; prefetching is a hint and reads only records and planes the loop reads anyway.
void TileQueue::RunTile(const FlushPlan& plan, std::size_t tile, unsigned worker) const {
  const auto started = std::chrono::steady_clock::now();
  const StageTimer tileTimer(StageBucket::kTileRun);
  const Grid& grid = plan.grid;
  const int tx = static_cast<int>(tile % grid.tilesX), ty = static_cast<int>(tile / grid.tilesX);
  const TileRect rect{tx << kTileShift, ty << kTileShift, (tx + 1) << kTileShift,
                      (ty + 1) << kTileShift};
  bool any = false;
  TriangleBatcher batcher(rect);
  for (std::uint32_t k = tileItemStart_[tile]; k < tileItemStart_[tile + 1]; ++k) {
    const Item& item = *items_[tileItems_[k]];
    const Command& c = commands_[item.command];
    if (!c.draw) {
      const StageTimer timer(StageBucket::kClearCopy);
      if (c.isCopy) {
        RunCopyInTile(c.copy, rect);
      } else {
        RunClearInTile(c.clear, rect);
      }
      any = true;
      continue;
    }
    const DrawState& st = *c.draw->state;
    const Plane* planes = item.setup.planes.data();
    const SetupTriangle* triangles = item.setup.triangles.data();
    const std::uint32_t* entries = item.entries.data();
    const std::uint32_t begin = item.tileStart[tile], end = item.tileStart[tile + 1];
    // Small triangles go to the batcher, whose pixels must be shaded before anything else
    // of the tile runs.
    const bool batching =
        begin < end && PipelineFastPaths() && batcher.Begin(st, planes, item.setup.planes.size());
    for (std::uint32_t e = begin; e < end; ++e) {
      // Set-up wrote these records long before (the whole flush's set-up runs first), so
      // they are rarely still in cache: the record kAhead entries on, and the planes of the
      // one half as far, whose record was asked for kAhead / 2 entries ago.
      constexpr std::uint32_t kAhead = 8;
      if (e + kAhead < end && !(entries[e + kAhead] & kRectBit)) {
        const auto* record = reinterpret_cast<const char*>(triangles + entries[e + kAhead]);
        _mm_prefetch(record, _MM_HINT_T0);
        _mm_prefetch(record + kCoveredRecordBytes - 1, _MM_HINT_T0);
      }
      if (e + kAhead / 2 < end && !(entries[e + kAhead / 2] & kRectBit)) {
        const SetupTriangle& next = triangles[entries[e + kAhead / 2]];
        const auto* p = reinterpret_cast<const char*>(planes + next.planes);
        _mm_prefetch(p, _MM_HINT_T0);
        _mm_prefetch(p + 64, _MM_HINT_T0);
        _mm_prefetch(p + 128, _MM_HINT_T0);
        // A triangle without coverage is rasterized from its edges, past the covered part.
        if (!next.hasCoverage) {
          const auto* edges = reinterpret_cast<const char*>(&next) + kCoveredRecordBytes;
          _mm_prefetch(edges, _MM_HINT_T0);
          _mm_prefetch(edges + (sizeof(SetupTriangle) - kCoveredRecordBytes) - 1, _MM_HINT_T0);
        }
      }
      const std::uint32_t entry = entries[e];
      any = true;
      if (entry & kRectBit) {
        batcher.Flush();
        RunRectInTile(item.setup.rects[entry & ~kRectBit], planes, st, rect);
        continue;
      }
      const SetupTriangle& t = triangles[entry];
      if (!batching) {
        RasterizeTriangle(t, planes, st, rect);  // the batcher holds nothing
      } else if (t.hasCoverage) {
        batcher.Add(t);
      } else {
        batcher.Rasterize(t);
      }
    }
    batcher.Flush();
  }
  if (StageProfilingFast()) HandOnShadeTime();
  if (any) {
    FlushCounters& counters = GlobalCounters();
    counters.tiles.fetch_add(1, std::memory_order_relaxed);
    counters.perWorker[std::min(worker, 63u)].fetch_add(1, std::memory_order_relaxed);
  }
  // Averaged with the last time, so that one tile slowed once (its thread preempted, say)
  // does not move the bands.
  const float took =
      std::chrono::duration<float, std::micro>(std::chrono::steady_clock::now() - started).count();
  float* const times = plan.kind->times.data();
  times[tile] = plan.repeated ? 0.5f * (times[tile] + took) : took;
}

}  // namespace softd3d
