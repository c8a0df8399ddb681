#include "TileQueue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>

#include <xmmintrin.h>

#include "ClearOps.h"
#include "PixelProgram.h"
#include "Rasterizer.h"
#include "VertexProcessing.h"
#include "WorkerPool.h"
#include "platform_test.h"

namespace softd3d {
namespace {

// Work is cut into pieces whose size depends only on what the flush holds, never on the
// worker count, so the same primitives land in the same order whatever the pool looks like:
// about kPieces pieces of vertices and of primitives, each at least the smallest grain (below
// it the cost of handing a piece out dominates) and at most the largest.
constexpr std::size_t kPieces = 64;
constexpr std::size_t kMinVertexGrain = 256, kMaxVertexGrain = 2048;
constexpr std::size_t kMinPrimitiveGrain = 256, kMaxPrimitiveGrain = 1024;
// A draw whose primitives fit one set-up item and that has at most this many vertices runs its
// vertex work in that item (it is fused): set-up then reads the results from the cache of the
// thread that wrote them, and they never travel to another core. This many vertices' results,
// at about 76 bytes a vertex with the projected form, stay within a 512 KiB L2 cache.
constexpr std::size_t kMaxFusedVertices = 4096;
std::size_t Grain(std::size_t total, std::size_t least, std::size_t most) {
  return std::clamp(total / kPieces, least, most);
}
// Working memory before a flush is forced: the bytes of queued work (vertex copies and
// results, and per primitive an estimate of its set-up triangle, planes and bin entries)
// together with the lit colours kept for later passes, at what they hold plus what the queued
// draws may light into them (up to their own limit). Queued work gets what the colours leave,
// at least 40 MiB: a frame with few colours to keep runs more of its passes in each flush, and
// a tile runs them one after another while its pixels are in cache.
constexpr std::size_t kMaxWorkingBytes = (std::size_t{40} << 20) + LitVertexCache::kMaxBytes;
constexpr std::size_t kSetupBytesPerPrimitive = 160;
constexpr std::uint32_t kRectBit = 0x80000000u;
// Jobs kept for later draws: about a full flush of them, none that is large.
constexpr std::size_t kMaxSpareBytes = std::size_t{8} << 20;
constexpr std::size_t kMaxSpareJobBytes = std::size_t{256} << 10;
// Flushes over which the vertex result arrays must have been needed to stay as large.
constexpr unsigned kResultsWindow = 32;
// Memory of larger flushes that stays beyond the working-memory limit, of each kind.
constexpr std::size_t kMaxKeptBytes = std::size_t{4} << 20;

struct Counters {
  std::atomic<unsigned long long> flushes{0};
  std::atomic<unsigned long long> binned{0};
  std::atomic<unsigned long long> tiles{0};
  std::atomic<unsigned long long> perWorker[64]{};
  std::atomic<unsigned long long> peakBytes{0};
  std::atomic<unsigned long long> litReused{0};
};

Counters& GlobalCounters() {
  static Counters counters;
  return counters;
}

// Hands a vector's memory back. Assigning `{}` would not: that assigns an empty list and keeps
// the capacity.
template <class Vector>
void Release(Vector& v) {
  Vector().swap(v);
}

bool Contains(const std::vector<const std::uint8_t*>& v, const std::uint8_t* p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

}  // namespace

void CountFlush() { GlobalCounters().flushes.fetch_add(1, std::memory_order_relaxed); }

// A piece of the flush: a range of one draw's primitives (or one clear) with its set-up
// output and the output binned by tile.
// Items are set up in parallel and their arrays grow as they are filled: each has cache lines
// of its own, so that the threads filling neighbouring items do not pull the same line back and
// forth.
struct alignas(64) TileQueue::Item {
  std::size_t command = 0;
  std::size_t firstPrimitive = 0, endPrimitive = 0;
  SetupOutput setup;
  std::vector<std::uint32_t> tileStart;  // entries of tile t: [tileStart[t], tileStart[t + 1])
  std::vector<std::uint32_t> entries;    // triangle index, or kRectBit | rect index
  std::vector<std::uint32_t> tiles;      // the tiles with entries, in increasing order

  std::size_t Bytes() const {
    return setup.triangles.capacity() * sizeof(SetupTriangle) +
           setup.rects.capacity() * sizeof(SetupRect) + setup.planes.capacity() * sizeof(Plane) +
           (tileStart.capacity() + entries.capacity() + tiles.capacity()) * 4;
  }
};

void DrawJob::Reset() {
  state.reset();
  vertices.clear();
  sourceVertices = nullptr;
  sourceBuffer = nullptr;
  vertexCount = 0;
  indices.clear();
  sourceIndices = nullptr;
  indexBuffer = nullptr;
  indexBias = 0;
  type = D3DPT_TRIANGLELIST;
  primitiveCount = 0;
  sourceStamp = 0;
  sourceOffset = 0;
  processed = nullptr;
  projected = nullptr;
  fused = false;
  lit = {};
}

std::size_t DrawJob::ArrayBytes() const { return vertices.capacity() + indices.capacity() * 4; }

TileQueue::TileQueue() = default;
TileQueue::~TileQueue() = default;

std::unique_ptr<DrawJob> TileQueue::NewDrawJob() {
  if (spareJobs_.empty()) return std::make_unique<DrawJob>();
  std::unique_ptr<DrawJob> job = std::move(spareJobs_.back());
  spareJobs_.pop_back();
  spareBytes_ -= job->ArrayBytes();
  return job;
}

void TileQueue::Push(Command&& c) {
  // The flush that runs this work follows within the time the workers keep looking for work
  // after a wake-up (for a frame's first command, as a rule), so they are up when it comes.
  if (commands_.empty()) WorkerPool::Instance().WakeWorkers();
  commands_.push_back(std::move(c));
}

void TileQueue::QueueDraw(std::unique_ptr<DrawJob> job) {
  queuedBytes_ += job->vertices.size() + job->indices.size() * 4 +
                  job->vertexCount * (VertexOutputFloats(job->state->raster.varyings) * 4 +
                                      sizeof(ProjectedVertex)) +
                  static_cast<std::size_t>(job->primitiveCount) * kSetupBytesPerPrimitive;
  // Whether the draw lights colours into the cache is known when the flush looks it up; until
  // then every draw of stamped vertices may.
  if (job->sourceStamp != 0) litQueuedBytes_ += job->vertexCount * kLitColorFloats * sizeof(float);
  Command c;
  c.draw = std::move(job);
  Push(std::move(c));
}

void TileQueue::QueueClear(ClearJob job) {
  Command c;
  c.clear = std::move(job);
  Push(std::move(c));
}

void TileQueue::QueueCopy(const CopyJob& job) {
  Command c;
  c.copy = job;
  c.isCopy = true;
  Push(std::move(c));
}

void TileQueue::NoteObject(const void* object) {
  if (object != nullptr && std::find(objects_.begin(), objects_.end(), object) == objects_.end())
    objects_.push_back(object);
}

void TileQueue::NoteWritten(const std::uint8_t* bits) {
  if (bits != nullptr && !Contains(written_, bits)) written_.push_back(bits);
}

void TileQueue::NoteRead(const std::uint8_t* bits) {
  if (bits != nullptr && !Contains(read_, bits)) read_.push_back(bits);
}

bool TileQueue::ReferencesObject(const void* object) const {
  return std::find(objects_.begin(), objects_.end(), object) != objects_.end();
}

bool TileQueue::Writes(const std::uint8_t* bits) const { return Contains(written_, bits); }
bool TileQueue::Reads(const std::uint8_t* bits) const { return Contains(read_, bits); }

bool TileQueue::Full() const {
  const std::size_t lit = std::min(litCache_.Bytes(), LitVertexCache::kMaxBytes);
  return queuedBytes_ + lit + std::min(LitVertexCache::kMaxBytes - lit, litQueuedBytes_) >
         kMaxWorkingBytes;
}

namespace {

// Assembles primitives [first, end) of `job` into triangles and sets them up, from its vertex
// results `base` and `projectedBase` (the projected forms, when the draw has them).
void AssembleAndSetUp(const DrawJob& job, const float* base, const ProjectedVertex* projectedBase,
                      std::size_t first, std::size_t end, SetupOutput& out) {
  const RasterState& rs = job.state->raster;
  const unsigned floats = VertexOutputFloats(rs.varyings);
  // The place of corner i in the processed (and projected) arrays.
  const bool indexed = job.Indexed();
  auto slot = [&](std::size_t i) -> std::size_t { return indexed ? job.Index(i) : i; };
  auto vertex = [&](std::size_t i) -> const float* { return base + slot(i) * floats; };
  if (job.primitiveCount == 2 && first == 0 && rs.pretransformed && PipelineFastPaths()) {
    const float* v[6];
    for (int t = 0; t < 2; ++t) {
      for (int k = 0; k < 3; ++k) {
        std::size_t i;
        if (job.type == D3DPT_TRIANGLELIST) {
          i = 3 * t + k;
        } else if (job.type == D3DPT_TRIANGLESTRIP) {
          static constexpr int kOdd[3] = {0, 2, 1};
          i = static_cast<std::size_t>(t + (t == 0 ? k : kOdd[k]));
        } else {
          static constexpr int kFan[3] = {1, 2, 0};
          const int f = kFan[k];
          i = f == 0 ? 0 : static_cast<std::size_t>(t + f);
        }
        v[3 * t + k] = vertex(i);
      }
    }
    if (SetupRectFromTriangles(rs, v, out)) return;
  }
  const bool projected = projectedBase != nullptr;
  if (projected && job.type == D3DPT_TRIANGLELIST && PipelineFastPaths() &&
      job.vertexCount < (std::size_t{1} << 26)) {
    // A few dozen triangles' vertex slots at a time, for the list form of set-up.
    constexpr std::size_t kChunk = 64;
    std::uint32_t slots[3 * kChunk];
    for (std::size_t p = first; p < end; p += kChunk) {
      const std::size_t n = std::min(kChunk, end - p);
      job.Slots(3 * p, 3 * n, slots);
      SetupTriangleList(rs, base, projectedBase, slots, n, out);
    }
    return;
  }
  for (std::size_t p = first; p < end; ++p) {
    std::size_t i0, i1, i2;
    if (job.type == D3DPT_TRIANGLELIST) {
      i0 = 3 * p, i1 = 3 * p + 1, i2 = 3 * p + 2;
    } else if (job.type == D3DPT_TRIANGLESTRIP) {
      // Odd triangles swap their last two vertices: one winding, first vertex provoking.
      i0 = p;
      i1 = p % 2 == 0 ? p + 1 : p + 2;
      i2 = p % 2 == 0 ? p + 2 : p + 1;
    } else {  // fan: the provoking vertex is p + 1
      i0 = p + 1, i1 = p + 2, i2 = 0;
    }
    // Each index read once, for the processed and the projected vertex.
    const std::size_t s0 = slot(i0), s1 = slot(i1), s2 = slot(i2);
    const float *v0 = base + s0 * floats, *v1 = base + s1 * floats, *v2 = base + s2 * floats;
    if (projected) {
      const ProjectedVertex* pv[3] = {&projectedBase[s0], &projectedBase[s1], &projectedBase[s2]};
      SetupTriangleFromVertices(rs, v0, v1, v2, out, pv);
    } else {
      SetupTriangleFromVertices(rs, v0, v1, v2, out);
    }
  }
}

struct Grid {
  int tilesX = 0, tilesY = 0;
  std::size_t Count() const { return static_cast<std::size_t>(tilesX) * tilesY; }
};

// Whether triangle `t` can cover any pixel of the tile at (tx, ty).
bool TouchesTile(const SetupTriangle& t, int tx, int ty) {
  if (t.hasCoverage) {
    // Exact, and from the record's first fields: the bounds' columns and rows in the tile.
    constexpr std::uint64_t kBytes = 0x0101010101010101ull;
    const int x0 = std::max(t.minX, tx << kTileShift) - t.minX;
    const int x1 = std::min(t.maxX, ((tx + 1) << kTileShift) - 1) - t.minX;
    const int y0 = std::max(t.minY, ty << kTileShift) - t.minY;
    const int y1 = std::min(t.maxY, ((ty + 1) << kTileShift) - 1) - t.minY;
    const std::uint64_t columns = ((0xFFu >> (7 - (x1 - x0))) << x0) * kBytes;
    const std::uint64_t rows =
        (~std::uint64_t{0} >> (8 * (7 - y1))) & (~std::uint64_t{0} << (8 * y0));
    return (t.coverage & columns & rows) != 0;
  }
  const std::int64_t x = tx << kTileShift, y = ty << kTileShift;
  const std::int64_t span = kTileSize - 1;
  for (int k = 0; k < 3; ++k) {
    const std::int64_t e = t.a[k] * x + t.b[k] * y + t.c[k];
    const std::int64_t hi =
        e + std::max<std::int64_t>(0, span * t.a[k]) + std::max<std::int64_t>(0, span * t.b[k]);
    if (hi < 0) return false;
  }
  return true;
}

int ClampTile(int v, int n) { return std::max(0, std::min(v >> kTileShift, n - 1)); }

// Visits the tiles of [tx0, tx1] x [ty0, ty1] that triangle `t` can cover.
template <typename Visit>
void ForEachTriangleTile(const SetupTriangle& t, int tx0, int tx1, int ty0, int ty1, const Grid& g,
                         Visit&& visit) {
  const bool test = t.hasCoverage ? tx1 > tx0 || ty1 > ty0 : tx1 > tx0 && ty1 > ty0;
  for (int ty = ty0; ty <= ty1; ++ty)
    for (int tx = tx0; tx <= tx1; ++tx)
      if (!test || TouchesTile(t, tx, ty)) visit(static_cast<std::size_t>(ty) * g.tilesX + tx);
}

template <typename Visit>
void ForEachRectTile(const SetupRect& r, const Grid& g, Visit&& visit) {
  if (r.x0 >= r.x1 || r.y0 >= r.y1) return;
  const int tx0 = ClampTile(r.x0, g.tilesX), tx1 = ClampTile(r.x1 - 1, g.tilesX);
  const int ty0 = ClampTile(r.y0, g.tilesY), ty1 = ClampTile(r.y1 - 1, g.tilesY);
  for (int ty = ty0; ty <= ty1; ++ty)
    for (int tx = tx0; tx <= tx1; ++tx) visit(static_cast<std::size_t>(ty) * g.tilesX + tx);
}

// Bins the primitives of `s` by tile: entries [start[t], start[t + 1]) are tile t's, triangles
// in order, then rectangles (kRectBit); `tiles` lists the tiles with any. A counting sort: the
// second pass places the triangles of one tile (most small ones) without finding it again.
void BinByTile(const SetupOutput& s, const Grid& g, std::vector<std::uint32_t>& start,
               std::vector<std::uint32_t>& entries, std::vector<std::uint32_t>& tiles) {
  constexpr std::uint32_t kManyTiles = 0xFFFFFFFFu;
  // Scratch that stays with the thread: an item holds at most a bounded number of primitives.
  thread_local std::vector<std::uint32_t> oneTile, fill;
  const std::size_t tileCount = g.Count();
  start.assign(tileCount + 1, 0);
  entries.clear();
  tiles.clear();
  const std::size_t n = s.triangles.size();
  oneTile.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const SetupTriangle& t = s.triangles[i];
    const int tx0 = ClampTile(t.minX, g.tilesX), tx1 = ClampTile(t.maxX, g.tilesX);
    const int ty0 = ClampTile(t.minY, g.tilesY), ty1 = ClampTile(t.maxY, g.tilesY);
    if (tx0 == tx1 && ty0 == ty1) {
      const std::size_t tile = static_cast<std::size_t>(ty0) * g.tilesX + tx0;
      oneTile[i] = static_cast<std::uint32_t>(tile);
      ++start[tile + 1];
    } else {
      oneTile[i] = kManyTiles;
      ForEachTriangleTile(t, tx0, tx1, ty0, ty1, g, [&](std::size_t tile) { ++start[tile + 1]; });
    }
  }
  for (const SetupRect& r : s.rects)
    ForEachRectTile(r, g, [&](std::size_t tile) { ++start[tile + 1]; });
  for (std::size_t t = 0; t < tileCount; ++t) {
    if (start[t + 1] != 0) tiles.push_back(static_cast<std::uint32_t>(t));
    start[t + 1] += start[t];
  }
  entries.resize(start[tileCount]);
  fill.assign(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const auto entry = static_cast<std::uint32_t>(i);
    if (oneTile[i] != kManyTiles) {
      entries[fill[oneTile[i]]++] = entry;
      continue;
    }
    const SetupTriangle& t = s.triangles[i];
    ForEachTriangleTile(t, ClampTile(t.minX, g.tilesX), ClampTile(t.maxX, g.tilesX),
                        ClampTile(t.minY, g.tilesY), ClampTile(t.maxY, g.tilesY), g,
                        [&](std::size_t tile) { entries[fill[tile]++] = entry; });
  }
  for (std::size_t i = 0; i < s.rects.size(); ++i) {
    const std::uint32_t entry = kRectBit | static_cast<std::uint32_t>(i);
    ForEachRectTile(s.rects[i], g, [&](std::size_t tile) { entries[fill[tile]++] = entry; });
  }
}

// The part of `r` inside the tile and inside an image of `width` x `height`; false when empty.
bool InTile(const RECT& r, const TileRect& tile, UINT width, UINT height, RECT* out) {
  *out = RECT{std::max<LONG>(r.left, tile.x0), std::max<LONG>(r.top, tile.y0),
              std::min<LONG>({r.right, tile.x1, static_cast<LONG>(width)}),
              std::min<LONG>({r.bottom, tile.y1, static_cast<LONG>(height)})};
  return out->left < out->right && out->top < out->bottom;
}

void RunClearInTile(const ClearJob& c, const TileRect& tile) {
  RECT t;
  for (const RECT& r : c.rects) {
    if (c.target.bits != nullptr && InTile(r, tile, c.target.width, c.target.height, &t))
      ClearRect(c.target, t, c.color);
    if (c.depth.bits != nullptr && c.depthFlags != 0 &&
        InTile(r, tile, c.depth.width, c.depth.height, &t))
      ClearDepthStencil(c.depth, t, c.depthFlags, c.z, c.stencil);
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
}

}  // namespace

void TileQueue::Flush() {
  if (commands_.empty()) return;
  CountFlush();
  WorkerPool& pool = WorkerPool::Instance();

  // Vertex work, in pieces of a fixed size. Draws that copy colours another draw of this
  // flush lights run after it.
  ++flushes_;
  struct VertexPiece {
    DrawJob* job;
    std::size_t begin, end;
  };
  std::vector<VertexPiece> vertexPieces, laterPieces;
  Grid grid;
  int maxW = 0, maxH = 0;
  LitVertexCache::Key litKey;
  unsigned long long litReused = 0;
  std::size_t totalVertices = 0, totalPrimitives = 0, totalFloats = 0, totalProjected = 0;
  // Worth it only when vertices are shared between triangles or clipped ones are rare.
  auto projects = [](const DrawJob& job) {
    return !job.state->raster.pretransformed && job.primitiveCount >= 16;
  };
  for (const Command& c : commands_) totalPrimitives += c.draw ? c.draw->primitiveCount : 1;
  const std::size_t primitiveGrain = Grain(totalPrimitives, kMinPrimitiveGrain, kMaxPrimitiveGrain);
  // Colours copied in the vertex phase must be lit before it ends, so a draw lighting them
  // for such a copy is not fused (fused draws light theirs during set-up).
  std::vector<const LitVertexCache::Colors*> copiedEarly;
  for (const Command& c : commands_) {
    if (!c.draw) continue;
    DrawJob& job = *c.draw;
    job.lit = {};
    if (!job.state->programs && PipelineFastPaths() &&
        LitVertexCache::MakeKey(job.state->vertex, job.sourceStamp, job.sourceOffset,
                                job.vertexCount, &litKey))
      job.lit = litCache_.Find(litKey, flushes_);
    if (job.lit.colors && !job.lit.fill) litReused += job.vertexCount;
    job.fused = job.primitiveCount <= primitiveGrain && job.vertexCount <= kMaxFusedVertices;
    if (!job.fused && job.lit.pending) copiedEarly.push_back(job.lit.colors.get());
  }
  std::sort(copiedEarly.begin(), copiedEarly.end(), std::less<>());
  for (const Command& c : commands_) {
    if (!c.draw) continue;
    DrawJob& job = *c.draw;
    if (job.fused && job.lit.fill &&
        std::binary_search(copiedEarly.begin(), copiedEarly.end(), job.lit.colors.get(),
                           std::less<>()))
      job.fused = false;
    if (job.fused) continue;
    totalVertices += job.vertexCount;
    totalFloats += job.vertexCount * VertexOutputFloats(job.state->raster.varyings);
    if (projects(job)) totalProjected += job.vertexCount;
  }
  // The set-up and binning items, pieces of a fixed number of primitives. Fused draws that
  // copy colours a draw of this flush lights run after it.
  std::size_t itemCount = 0;
  auto nextItem = [&]() -> Item& {
    if (itemCount == items_.size()) items_.push_back(std::make_unique<Item>());
    return *items_[itemCount++];
  };
  auto setsUpLater = [](const DrawJob* job) {
    return job != nullptr && job->fused && job->lit.pending;
  };
  std::vector<std::uint32_t> laterItems;
  for (std::size_t ci = 0; ci < commands_.size(); ++ci) {
    const Command& c = commands_[ci];
    const std::size_t prims = c.draw ? c.draw->primitiveCount : 1;
    const bool later = setsUpLater(c.draw.get());
    for (std::size_t b = 0; b < prims; b += primitiveGrain) {
      if (later) laterItems.push_back(static_cast<std::uint32_t>(itemCount));
      Item& item = nextItem();
      item.command = ci;
      item.firstPrimitive = b;
      item.endPrimitive = std::min(prims, b + primitiveGrain);
    }
  }
  // What larger flushes left beyond this one's needs (vertex result arrays, items beyond its
  // count) stays for the flushes of a window, but not past the working-memory limit: a scene
  // whose colours fill the cache after one whose flushes were large would hold both. A few
  // MiB stay whatever the limit: the flushes of a frame differ a little in size, and dropping
  // that much each time would have the next flush allocate it again.
  std::size_t itemsBeyond = 0, resultsBeyond = 0;
  for (std::size_t i = itemCount; i < items_.size(); ++i) itemsBeyond += items_[i]->Bytes();
  if (processed_.capacity() > totalFloats)
    resultsBeyond += (processed_.capacity() - totalFloats) * sizeof(float);
  if (projected_.capacity() > totalProjected)
    resultsBeyond += (projected_.capacity() - totalProjected) * sizeof(ProjectedVertex);
  const bool over =
      queuedBytes_ + litCache_.Bytes() + itemsBeyond + resultsBeyond > kMaxWorkingBytes;
  if (over && itemsBeyond > kMaxKeptBytes) items_.resize(itemCount);
  const bool trimResults = over && resultsBeyond > kMaxKeptBytes;
  // Grown to what this flush needs, not more (their contents need not survive).
  if (totalFloats > processed_.capacity() || (trimResults && totalFloats < processed_.capacity())) {
    Release(processed_);
    processed_.reserve(totalFloats);
  }
  if (totalProjected > projected_.capacity() ||
      (trimResults && totalProjected < projected_.capacity())) {
    Release(projected_);
    projected_.reserve(totalProjected);
  }
  processed_.resize(totalFloats);
  projected_.resize(totalProjected);
  float* nextProcessed = processed_.data();
  ProjectedVertex* nextProjected = projected_.data();
  const std::size_t vertexGrain = Grain(totalVertices, kMinVertexGrain, kMaxVertexGrain);
  for (Command& c : commands_) {
    const PixelImage* target = c.draw     ? &c.draw->state->target
                               : c.isCopy ? &c.copy.destination
                                          : &c.clear.target;
    const PixelImage* depth = c.draw ? &c.draw->state->depth : &c.clear.depth;
    maxW = std::max({maxW, static_cast<int>(target->width), static_cast<int>(depth->width)});
    maxH = std::max({maxH, static_cast<int>(target->height), static_cast<int>(depth->height)});
    if (!c.draw || c.draw->fused) continue;
    DrawJob& job = *c.draw;
    job.processed = nextProcessed;
    nextProcessed += job.vertexCount * VertexOutputFloats(job.state->raster.varyings);
    job.projected = projects(job) ? nextProjected : nullptr;
    if (job.projected != nullptr) nextProjected += job.vertexCount;
    auto& pieces = job.lit.pending ? laterPieces : vertexPieces;
    for (std::size_t b = 0; b < job.vertexCount; b += vertexGrain)
      pieces.push_back({&job, b, std::min(job.vertexCount, b + vertexGrain)});
  }
  grid.tilesX = (maxW + kTileSize - 1) >> kTileShift;
  grid.tilesY = (maxH + kTileSize - 1) >> kTileShift;
  const std::size_t tileCount = grid.Count();

  // The vertex results of piece `p` into `processed` and `projected` (null: none), the arrays
  // of its whole draw.
  auto processPiece = [](const VertexPiece& p, float* processed, ProjectedVertex* projected) {
    const DrawState& st = *p.job->state;
    const unsigned floats = VertexOutputFloats(st.raster.varyings);
    const std::uint8_t* src = p.job->Vertices() + p.begin * st.vertex.stride;
    float* out = processed + p.begin * floats;
    if (st.programs) {
      VertexProgramArgs args{src,
                             st.vertex.stride,
                             p.end - p.begin,
                             st.constants->programConstants.data(),
                             st.constants->programConstants.size(),
                             out,
                             floats};
      st.programs->vertex(args);
    } else {
      const LitVertexCache::Use& lit = p.job->lit;
      float* colors = lit.colors ? lit.colors->values.data() + p.begin * kLitColorFloats : nullptr;
      ProcessVertices(st.vertex, src, p.end - p.begin, out, lit.fill ? nullptr : colors,
                      lit.fill ? colors : nullptr);
    }
    // Once per vertex what set-up would otherwise derive for every triangle using it.
    if (projected != nullptr) ProjectVertices(st.raster, out, p.end - p.begin, projected + p.begin);
  };
  // Affine runs: a piece, an item and a tile stand for the same work from one frame to the
  // next, so their memory stays with one thread.
  auto processOwnPiece = [&](const VertexPiece& p) {
    processPiece(p, p.job->processed, p.job->projected);
  };
  pool.RunAffine(vertexPieces.size(),
                 [&](std::size_t i, unsigned) { processOwnPiece(vertexPieces[i]); });
  pool.RunAffine(laterPieces.size(),
                 [&](std::size_t i, unsigned) { processOwnPiece(laterPieces[i]); });

  while (fusedResults_.size() < pool.WorkerCount())
    fusedResults_.push_back(std::make_unique<FusedResults>());
  auto setUp = [&](Item& item, unsigned worker) {
    const Command& c = commands_[item.command];
    item.setup.Clear();
    if (c.draw && c.draw->fused) {
      const DrawJob& job = *c.draw;
      FusedResults& results = *fusedResults_[worker];
      const std::size_t floats = job.vertexCount * VertexOutputFloats(job.state->raster.varyings);
      if (results.processed.size() < floats) results.processed.resize(floats);
      ProjectedVertex* projected = nullptr;
      if (projects(job)) {
        if (results.projected.size() < job.vertexCount) results.projected.resize(job.vertexCount);
        projected = results.projected.data();
      }
      processPiece({c.draw.get(), 0, job.vertexCount}, results.processed.data(), projected);
      AssembleAndSetUp(job, results.processed.data(), projected, item.firstPrimitive,
                       item.endPrimitive, item.setup);
    } else if (c.draw) {
      AssembleAndSetUp(*c.draw, c.draw->processed, c.draw->projected, item.firstPrimitive,
                       item.endPrimitive, item.setup);
    }
    BinByTile(item.setup, grid, item.tileStart, item.entries, item.tiles);
  };
  // The flush's kind (see the tiles below), found before set-up: one seen before says on which
  // worker each item's tiles ran.
  TileTimes* kind = nullptr;
  for (TileTimes& k : tileTimes_)
    if (k.tilesX == grid.tilesX && k.tilesY == grid.tilesY && k.commands == commands_.size() &&
        k.primitives == totalPrimitives)
      kind = &k;
  const bool repeated = kind != nullptr;
  const unsigned parts = pool.WorkerCount();
  auto setUpFirst = [&](std::size_t i, unsigned worker) {
    Item& item = *items_[i];
    if (!setsUpLater(commands_[item.command].draw.get())) setUp(item, worker);
  };
  if (repeated && parts > 1 && kind->itemWorkers == parts && kind->itemWorker.size() == itemCount) {
    // Each worker's part is the items whose entries lay mostly in its band of tiles last time:
    // their records and bins go into memory that its own tiles read last, where another
    // worker would first have to take the lines from that cache. A worker done with its part
    // still takes the others'.
    std::vector<std::size_t> begin(parts + 1, 0);
    for (std::uint32_t w : kind->itemWorker) ++begin[w + 1];
    for (unsigned w = 0; w < parts; ++w) begin[w + 1] += begin[w];
    std::vector<std::uint32_t> order(itemCount);
    {
      std::vector<std::size_t> fill(begin.begin(), begin.end() - 1);
      for (std::size_t i = 0; i < itemCount; ++i)
        order[fill[kind->itemWorker[i]]++] = static_cast<std::uint32_t>(i);
    }
    pool.RunParts(begin.data(), parts,
                  [&](std::size_t slot, unsigned worker) { setUpFirst(order[slot], worker); });
  } else {
    pool.RunAffine(itemCount, setUpFirst);
  }
  pool.RunAffine(laterItems.size(),
                 [&](std::size_t i, unsigned worker) { setUp(*items_[laterItems[i]], worker); });
  litCache_.Finish(flushes_);
  GlobalCounters().litReused.fetch_add(litReused, std::memory_order_relaxed);
  unsigned long long binned = 0;
  for (std::size_t i = 0; i < itemCount; ++i)
    binned += items_[i]->setup.triangles.size() + items_[i]->setup.rects.size();
  Counters& counters = GlobalCounters();
  counters.binned.fetch_add(binned, std::memory_order_relaxed);

  // Tiles in parallel; inside a tile, commands in submission order. Each tile only touches its
  // own pixels, so the order in which tiles run cannot change the picture. Each tile gets its
  // items listed in order (clears and copies are in every tile): a flush of many small draws
  // would otherwise look at every draw in every tile.
  std::vector<std::uint32_t> cost(tileCount, 0);
  tileItemStart_.assign(tileCount + 1, 0);
  auto forEachItemTile = [&](auto&& visit) {
    for (std::size_t i = 0; i < itemCount; ++i) {
      const Item& item = *items_[i];
      if (commands_[item.command].draw) {
        for (std::uint32_t t : item.tiles) visit(t, i);
      } else {
        for (std::size_t t = 0; t < tileCount; ++t) visit(t, i);
      }
    }
  };
  forEachItemTile([&](std::size_t t, std::size_t i) {
    ++tileItemStart_[t + 1];
    const Item& item = *items_[i];
    cost[t] += item.tileStart[t + 1] - item.tileStart[t];
  });
  for (std::size_t t = 0; t < tileCount; ++t) tileItemStart_[t + 1] += tileItemStart_[t];
  tileItems_.resize(tileItemStart_[tileCount]);
  {
    std::vector<std::uint32_t> fill(tileItemStart_.begin(), tileItemStart_.end() - 1);
    forEachItemTile([&](std::size_t t, std::size_t i) {
      tileItems_[fill[t]++] = static_cast<std::uint32_t>(i);
    });
  }
  // Each worker's part is a band of tiles of about equal cost, the busiest first so that no
  // long tile starts last (thieves take the least busy from the back). A tile's cost is its
  // time in the last flush of this kind, which the next frame repeats closely (the number of
  // its entries says little of its pixels); without one, its entries. The bands then move
  // little from one frame to the next, so a tile mostly runs on the thread whose cache holds
  // its pixels, and little is left to steal: a stolen tile's pixels are in another core's
  // cache.
  std::vector<float> tileCost(tileCount);
  for (std::size_t t = 0; t < tileCount; ++t)
    tileCost[t] = repeated ? kind->times[t] : static_cast<float>(cost[t]) + 1.0f;
  if (!repeated) {
    if (tileTimes_.size() < kTimedKinds) {
      kind = &tileTimes_.emplace_back();
    } else {
      kind = &*std::min_element(
          tileTimes_.begin(), tileTimes_.end(),
          [](const auto& a, const auto& b) { return a.lastFlush < b.lastFlush; });
    }
    *kind = {grid.tilesX, grid.tilesY, commands_.size(), totalPrimitives, 0, {}, {}, 0};
    kind->times.resize(tileCount);
  }
  kind->lastFlush = flushes_;
  float* const times = kind->times.data();
  std::vector<std::size_t> partBegin(parts + 1, tileCount);
  {
    double total = 0.0;
    for (float c : tileCost) total += c;
    double before = 0.0;
    unsigned part = 0;
    for (std::size_t t = 0; t < tileCount; ++t) {
      // Tile t opens every part whose share of the cost starts before its middle.
      while (part < parts && before + 0.5 * tileCost[t] >= total * part / parts)
        partBegin[part++] = t;
      before += tileCost[t];
    }
    partBegin[0] = 0;
  }
  std::vector<std::uint32_t> order(tileCount);
  for (std::size_t t = 0; t < tileCount; ++t) order[t] = static_cast<std::uint32_t>(t);
  for (unsigned w = 0; w < parts; ++w)
    std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(partBegin[w]),
                     order.begin() + static_cast<std::ptrdiff_t>(partBegin[w + 1]),
                     [&](std::uint32_t a, std::uint32_t b) { return tileCost[a] > tileCost[b]; });
  if (parts > 1) {
    std::vector<std::uint32_t> tileWorker(tileCount);
    for (unsigned w = 0; w < parts; ++w)
      for (std::size_t slot = partBegin[w]; slot < partBegin[w + 1]; ++slot)
        tileWorker[order[slot]] = w;
    kind->itemWorker.resize(itemCount);
    kind->itemWorkers = parts;
    std::vector<std::uint32_t> entriesOf(parts);  // an item's entries in each worker's band
    for (std::size_t i = 0; i < itemCount; ++i) {
      const Item& item = *items_[i];
      std::fill(entriesOf.begin(), entriesOf.end(), 0u);
      for (std::uint32_t t : item.tiles)
        entriesOf[tileWorker[t]] += item.tileStart[t + 1] - item.tileStart[t];
      kind->itemWorker[i] = static_cast<std::uint32_t>(
          std::max_element(entriesOf.begin(), entriesOf.end()) - entriesOf.begin());
    }
  }
  pool.RunParts(partBegin.data(), parts, [&](std::size_t slot, unsigned worker) {
    const std::size_t tile = order[slot];
    const auto started = std::chrono::steady_clock::now();
    const int tx = static_cast<int>(tile % grid.tilesX), ty = static_cast<int>(tile / grid.tilesX);
    const TileRect rect{tx << kTileShift, ty << kTileShift, (tx + 1) << kTileShift,
                        (ty + 1) << kTileShift};
    bool any = false;
    TriangleBatcher batcher(rect);
    for (std::uint32_t k = tileItemStart_[tile]; k < tileItemStart_[tile + 1]; ++k) {
      const Item& item = *items_[tileItems_[k]];
      const Command& c = commands_[item.command];
      if (!c.draw) {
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
          const auto* p =
              reinterpret_cast<const char*>(planes + triangles[entries[e + kAhead / 2]].planes);
          _mm_prefetch(p, _MM_HINT_T0);
          _mm_prefetch(p + 64, _MM_HINT_T0);
          _mm_prefetch(p + 128, _MM_HINT_T0);
        }
        const std::uint32_t entry = entries[e];
        any = true;
        if (entry & kRectBit) {
          batcher.Flush();
          RasterizeRect(item.setup.rects[entry & ~kRectBit], planes, st, rect);
          continue;
        }
        const SetupTriangle& t = triangles[entry];
        if (batching && t.hasCoverage) {
          batcher.Add(t);
        } else {
          batcher.Flush();
          RasterizeTriangle(t, planes, st, rect);
        }
      }
      batcher.Flush();
    }
    if (any) {
      counters.tiles.fetch_add(1, std::memory_order_relaxed);
      counters.perWorker[std::min(worker, 63u)].fetch_add(1, std::memory_order_relaxed);
    }
    // Averaged with the last time, so that one tile slowed once (its thread preempted, say)
    // does not move the bands.
    const float took =
        std::chrono::duration<float, std::micro>(std::chrono::steady_clock::now() - started)
            .count();
    times[tile] = repeated ? 0.5f * (times[tile] + took) : took;
  });

  std::size_t held = 0;
  for (const Command& c : commands_)
    if (c.draw) held += c.draw->ArrayBytes();
  for (const auto& job : spareJobs_) held += job->ArrayBytes();
  held += litCache_.Bytes();
  // Items beyond this flush's count keep their memory too.
  for (const auto& item : items_) held += item->Bytes();
  held += (tileItemStart_.capacity() + tileItems_.capacity()) * 4;
  for (const TileTimes& k : tileTimes_)
    held += k.times.capacity() * sizeof(float) + k.itemWorker.capacity() * sizeof(std::uint32_t);
  const std::size_t resultBytes =
      processed_.capacity() * sizeof(float) + projected_.capacity() * sizeof(ProjectedVertex);
  held += resultBytes;
  for (const auto& results : fusedResults_)
    held += results->processed.capacity() * sizeof(float) +
            results->projected.capacity() * sizeof(ProjectedVertex);
  unsigned long long peak = counters.peakBytes.load(std::memory_order_relaxed);
  while (held > peak && !counters.peakBytes.compare_exchange_weak(peak, held)) {
  }

  // Jobs go back for later draws (a bounded amount, none that is large): allocating and
  // freeing their arrays for every draw is work on the thread that queues them.
  for (Command& c : commands_) {
    if (!c.draw) continue;
    DrawJob& job = *c.draw;
    const std::size_t bytes = job.ArrayBytes();
    if (bytes > kMaxSpareJobBytes || spareBytes_ + bytes > kMaxSpareBytes) continue;
    job.Reset();
    spareBytes_ += bytes;
    spareJobs_.push_back(std::move(c.draw));
  }
  commands_.clear();
  objects_.clear();
  written_.clear();
  read_.clear();
  queuedBytes_ = 0;
  litQueuedBytes_ = 0;
  // Keep the memory of the items this flush used for the next one but drop what is large. The
  // items beyond them go once no flush of a window needed them: a few large flushes would
  // otherwise hold their memory for good, while the flushes of a frame differ in size and every
  // frame repeats them. Dropping the items beyond each smaller flush would have the next larger
  // one allocate and grow them again, and the queueing thread spend its time between flushes
  // freeing memory that the workers filled.
  for (std::size_t i = 0; i < itemCount; ++i) {
    if (items_[i]->entries.capacity() > (std::size_t{1} << 20)) Release(items_[i]->entries);
  }
  itemsWanted_ = std::max(itemsWanted_, itemCount);
  // The vertex result arrays likewise: released when, over a window of flushes, none needed
  // half of what they hold (the next flush allocates what it needs).
  resultsWanted_ = std::max(resultsWanted_,
                            totalFloats * sizeof(float) + totalProjected * sizeof(ProjectedVertex));
  if (++resultsWindow_ == kResultsWindow) {
    if (resultBytes > 2 * resultsWanted_) {
      Release(processed_);
      Release(projected_);
    }
    // Only ever shrinks: the limit above may have dropped items a flush of the window had.
    if (items_.size() > itemsWanted_) items_.resize(itemsWanted_);
    itemsWanted_ = 0;
    resultsWanted_ = 0;
    resultsWindow_ = 0;
  }
}

}  // namespace softd3d

namespace platform {

PipelineCounters GetPipelineCounters() {
  auto& c = softd3d::GlobalCounters();
  PipelineCounters out{};
  out.flushes = c.flushes.load();
  out.primitivesBinned = c.binned.load();
  out.tilesRun = c.tiles.load();
  for (int i = 0; i < 64; ++i) out.tilesPerWorker[i] = c.perWorker[i].load();
  out.peakQueueBytes = c.peakBytes.load();
  out.litVerticesReused = c.litReused.load();
  return out;
}

void ResetPipelineCounters() {
  auto& c = softd3d::GlobalCounters();
  c.flushes = 0;
  c.binned = 0;
  c.tiles = 0;
  for (auto& w : c.perWorker) w = 0;
  c.peakBytes = 0;
  c.litReused = 0;
}

void SetPipelineFastPaths(bool enabled) { softd3d::SetPipelineFastPaths(enabled); }

void SetPipelineWideLanes(bool enabled) { softd3d::SetPipelineWideLanes(enabled); }

}  // namespace platform
