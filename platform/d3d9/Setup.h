// Clipping, culling and triangle set-up: from vertex outputs to set-up triangles and
// rectangles in 8-bit sub-pixel fixed point.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "PipelineTypes.h"

namespace softd3d {

// Leaves the elements that resize and emplace_back add uninitialised, for arrays whose every
// element is written before it is read (set-up records, vertex results, widened indices):
// value-initialising them first would write them twice, and on the thread queueing the work.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) {}
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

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
  float x, y, z, rhw;  // screen position; valid when `code` has no kProjectedUnusable bit
  std::uint32_t code;  // kProjected* bits
};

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

// Recognises two pre-transformed triangles (v0, v1, v2) and (v3, v4, v5) that tile an
// axis-aligned rectangle with one rhw and attributes affine over it, and appends it as a
// rectangle. Returns false (and appends nothing) for anything else.
bool SetupRectFromTriangles(const RasterState& rs, const float* const* v, SetupOutput& out);

}  // namespace softd3d
