// Rasterization of set-up primitives inside one tile: 8x8 blocks with trivial accept and
// reject, rows of 8 pixels handed to the draw's pixel routine.
#pragma once

#include "PipelineTypes.h"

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
void RasterizeRect(const SetupRect& r, const Plane* planes, const DrawState& draw,
                   const TileRect& tile);

}  // namespace softd3d
