// Rasterization of set-up primitives inside one tile: 8x8 blocks with trivial accept and
// reject, rows of 8 pixels handed to the draw's pixel routine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PipelineTypes.h"
#include "PixelProgram.h"

namespace softd3d {

// Pixels [x0, x1) x [y0, y1).
struct TileRect {
  int x0, y0, x1, y1;
};

// Decides whether `t` (edges and bounds set) is rasterized from a coverage mask: sets
// t.hasCoverage, and with it t.coverage and t.fullBlock, exactly as RasterizeTriangle would find
// the pixels from the edges. Returns false when no pixel centre is covered.
bool CoverSmallTriangle(SetupTriangle& t);

void RasterizeTriangle(const SetupTriangle& t, const Plane* planes, const DrawState& draw,
                       const TileRect& tile);

// Collects the pixels of consecutive small triangles of one draw in one tile so that the
// draw's routine shades the pixels of many of them at once (PixelProgram::ShadeBatch) instead of
// a few at a time. A pixel that a collected triangle already covers first runs what was
// collected: each pixel still sees the draw's triangles in submission order, so the picture is
// the one RasterizeTriangle gives.
class TriangleBatcher {
 public:
  explicit TriangleBatcher(const TileRect& tile) : tile_(tile) {}
  // Starts collecting for `draw`, whose planes are planes[0, planeCount): false when its
  // routine has no batch form (Add must not be called until the next Begin).
  bool Begin(const DrawState& draw, const Plane* planes, std::size_t planeCount);
  // Adds the pixels of `t` inside the tile; `t.hasCoverage` must be set.
  void Add(const SetupTriangle& t);
  // Shades what was collected.
  void Flush();

 private:
  TileRect tile_;
  const DrawState* draw_ = nullptr;
  const Plane* planes_ = nullptr;
  PixelBatch pixels_;
  std::uint64_t collected_[kTileSize] = {};  // bit x of row y: pixel (x0 + x, y0 + y) collected
  std::uint64_t rows_ = 0;                   // bit y: row y of collected_ has bits
};

void RasterizeRect(const SetupRect& r, const Plane* planes, const DrawState& draw,
                   const TileRect& tile);

}  // namespace softd3d
