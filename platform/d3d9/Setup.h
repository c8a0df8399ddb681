// Clipping, culling and triangle set-up: from vertex outputs to set-up triangles and
// rectangles in 8-bit sub-pixel fixed point.
#pragma once

#include <vector>

#include "PipelineTypes.h"

namespace softd3d {

struct SetupOutput {
  std::vector<SetupTriangle> triangles;
  std::vector<SetupRect> rects;
  std::vector<Plane> planes;
  void Clear() {
    triangles.clear();
    rects.clear();
    planes.clear();
  }
};

// Planes per primitive: depth, rhw, then one per varying.
inline unsigned PlanesPerPrimitive(unsigned varyings) { return 2 + varyings; }

// Sets up triangle (v0, v1, v2); v0 is the provoking vertex of flat shading. Each vertex is
// x, y, z, w and `rs.varyings` floats (clip space, or pixels and rhw when pre-transformed).
void SetupTriangleFromVertices(const RasterState& rs, const float* v0, const float* v1,
                               const float* v2, SetupOutput& out);

// Recognises two pre-transformed triangles (v0, v1, v2) and (v3, v4, v5) that tile an
// axis-aligned rectangle with one rhw and attributes affine over it, and appends it as a
// rectangle. Returns false (and appends nothing) for anything else.
bool SetupRectFromTriangles(const RasterState& rs, const float* const* v, SetupOutput& out);

}  // namespace softd3d
