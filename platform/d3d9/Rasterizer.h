// Rasterization of set-up primitives inside one tile: 8x8 blocks with trivial accept and
// reject, rows of 8 pixels handed to the draw's pixel routine.
#pragma once

#include "PipelineTypes.h"

namespace softd3d {

// Pixels [x0, x1) x [y0, y1).
struct TileRect {
  int x0, y0, x1, y1;
};

void RasterizeTriangle(const SetupTriangle& t, const Plane* planes, const DrawState& draw,
                       const TileRect& tile);
void RasterizeRect(const SetupRect& r, const Plane* planes, const DrawState& draw,
                   const TileRect& tile);

}  // namespace softd3d
