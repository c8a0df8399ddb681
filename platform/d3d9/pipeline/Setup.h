// Clipping, culling and triangle set-up: from vertex outputs to set-up triangles and
// rectangles in 8-bit sub-pixel fixed point.
#pragma once

#include <vector>

#include "PipelineTypes.h"

namespace softd3d {

struct SetupOutput {
  std::vector<SetupTriangle, UninitialisedAllocator<SetupTriangle>> triangles;
  std::vector<SetupRect> rects;
  std::vector<Plane, UninitialisedAllocator<Plane>> planes;
  void Clear() {
    triangles.clear();
    rects.clear();
    planes.clear();
  }
};

// Planes per primitive: depth, rhw, then one per varying.
inline unsigned PlanesPerPrimitive(unsigned varyings) { return 2 + varyings; }

// What set-up derives from one clip-space vertex alone, computed once per vertex instead of
// once per triangle that uses it: where it lies against the clip planes and its screen
// position.
struct ProjectedVertex {
  // Screen position, x and y on set-up's grid of 1/256 pixel; valid for a vertex in front of
  // the camera whose floats are all finite.
  std::int32_t x, y;
  float z, rhw;
  std::uint32_t code;  // kProjected* bits
};
static_assert(sizeof(ProjectedVertex) == 5 * 4);

// Computes the ProjectedVertex of `count` clip-space vertices of VertexOutputFloats(varyings)
// floats each (not for pre-transformed vertices).
void ProjectVertices(const RasterState& rs, const float* vertices, std::size_t count,
                     ProjectedVertex* out);

// Sets up triangle (v0, v1, v2); v0 is the provoking vertex of flat shading. Each vertex is
// x, y, z, w and `rs.varyings` floats (clip space, or pixels and rhw when pre-transformed).
// `projected` (null, or one per vertex from ProjectVertices) lets a triangle that needs no
// clipping skip the per-vertex work; the result is the same either way.
void SetupTriangleFromVertices(const RasterState& rs, const float* v0, const float* v1,
                               const float* v2, SetupOutput& out,
                               const ProjectedVertex* const* projected = nullptr);

// Sets up the `count` triangles of a clip-space triangle list (not pre-transformed) whose
// corners are the vertices slots[3 t], slots[3 t + 1], slots[3 t + 2] of `vertices`, each of
// them with its ProjectedVertex in `projected` (slots below 2^26): the records and planes, in
// order, of SetupTriangleFromVertices on each. Where the CPU has AVX2 eight triangles are
// tested at once, and those that draw nothing (most of all the culled half of a closed mesh)
// leave before any of their own work.
void SetupTriangleList(const RasterState& rs, const float* vertices,
                       const ProjectedVertex* projected, const std::uint32_t* slots,
                       std::size_t count, SetupOutput& out);

// Recognises two pre-transformed triangles (v0, v1, v2) and (v3, v4, v5) that tile an
// axis-aligned rectangle with one rhw and attributes affine over it, and appends it as a
// rectangle. Returns false (and appends nothing) for anything else.
bool SetupRectFromTriangles(const RasterState& rs, const float* const* v, SetupOutput& out);

}  // namespace softd3d
