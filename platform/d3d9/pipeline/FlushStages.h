// The stages of TileQueue::Flush (internal to the tile queue), in the order they run:
//   vertex work     ChooseFusedDraws, SizeWorkingMemory, LayOutVertexPieces, RunVertexPieces
//   set-up          LayOutItems, RunSetUp (each item sets up and bins its primitives)
//   binning         FindGrid, BinByTile, ListTileItems
//   balancing       FindFlushKind, BalanceTiles
//   tile run        RunTiles
// Every stage cuts its work into pieces whose size depends only on what the flush holds, never
// on the worker count, and each piece writes only memory of its own, so pictures are the same
// whatever the pool looks like; the order in which pieces run changes nothing but speed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "PixelProgram.h"
#include "TileQueue.h"
#include "WorkerPool.h"

namespace softd3d {

// Working memory before a flush is forced: the bytes of queued work (vertex copies and
// results, and per primitive an estimate of its set-up triangle, planes and bin entries)
// together with the lit colours kept for later passes, at what they hold plus what the queued
// draws may light into them (up to their own limit). Queued work gets what the colours leave,
// at least 40 MiB: a frame with few colours to keep runs more of its passes in each flush, and
// a tile runs them one after another while its pixels are in cache.
constexpr std::size_t kMaxWorkingBytes = (std::size_t{40} << 20) + LitVertexCache::kMaxBytes;

// Entries of a tile bin: a triangle index, or this bit with a rectangle index.
constexpr std::uint32_t kRectBit = 0x80000000u;

struct Grid {
  int tilesX = 0, tilesY = 0;
  std::size_t Count() const { return static_cast<std::size_t>(tilesX) * tilesY; }
};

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

// What the stages of one flush hand on to the next.
struct TileQueue::FlushPlan {
  struct VertexPiece {
    DrawJob* job;
    std::size_t begin, end;
  };
  // Pieces of the draws not fused; `laterPieces` copy colours another piece lights.
  std::vector<VertexPiece> vertexPieces, laterPieces;
  std::size_t totalVertices = 0, totalPrimitives = 0, totalFloats = 0, totalProjected = 0;
  std::size_t primitiveGrain = 0;
  unsigned long long litReused = 0;
  // Items [0, itemCount) of items_; `laterItems` are those of fused draws that copy colours
  // another item lights, set up after all others.
  std::size_t itemCount = 0;
  std::vector<std::uint32_t> laterItems;
  Grid grid;
  // The pool's worker count, taken once: every part list of the flush has this many parts.
  unsigned parts = 1;
  // The timings of this flush's kind; `repeated` when they are from an earlier flush.
  TileTimes* kind = nullptr;
  bool repeated = false;
  // The tiles in the order they run: worker w's part is order[partBegin[w], partBegin[w + 1]).
  std::vector<std::size_t> partBegin;
  std::vector<std::uint32_t> order;
};

// Counters behind platform::GetPipelineCounters.
struct FlushCounters {
  std::atomic<unsigned long long> flushes{0};
  std::atomic<unsigned long long> binned{0};
  std::atomic<unsigned long long> tiles{0};
  std::atomic<unsigned long long> perWorker[64]{};
  std::atomic<unsigned long long> peakBytes{0};
  std::atomic<unsigned long long> litReused{0};
};
FlushCounters& GlobalCounters();

// Hands a vector's memory back. Assigning `{}` would not: that assigns an empty list and keeps
// the capacity.
template <class Vector>
void Release(Vector& v) {
  Vector().swap(v);
}

// Whether a draw's vertices are projected once each before set-up: worth it only when
// vertices are shared between triangles or clipped ones are rare.
inline bool Projects(const DrawJob& job) {
  return !job.state->raster.pretransformed && job.primitiveCount >= 16;
}

// A fused draw that copies colours another draw of the flush lights: it sets up (and runs its
// vertex work) after every other item.
inline bool SetsUpLater(const DrawJob* job) {
  return job != nullptr && job->fused && job->lit.pending;
}

// The vertex results of `job`'s vertices [begin, end) into `processed` and `projected` (null:
// none), the arrays of its whole draw.
void ProcessVertexRange(const DrawJob& job, std::size_t begin, std::size_t end, float* processed,
                        ProjectedVertex* projected);

// Assembles primitives [first, end) of `job` into triangles and sets them up, from its vertex
// results `base` and `projectedBase` (the projected forms, when the draw has them).
void AssembleAndSetUp(const DrawJob& job, const float* base, const ProjectedVertex* projectedBase,
                      std::size_t first, std::size_t end, SetupOutput& out);

// Bins the primitives of `s` by tile: entries [start[t], start[t + 1]) are tile t's, triangles
// in order, then rectangles (kRectBit); `tiles` lists the tiles with any.
void BinByTile(const SetupOutput& s, const Grid& g, std::vector<std::uint32_t>& start,
               std::vector<std::uint32_t>& entries, std::vector<std::uint32_t>& tiles);

}  // namespace softd3d
