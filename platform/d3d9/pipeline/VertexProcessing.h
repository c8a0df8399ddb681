// Fixed-function vertex processing: transform to clip space and per-vertex lighting in camera
// space, producing positions and varyings for clipping and set-up.
#pragma once

#include "DeviceState.h"
#include "LitVertexCache.h"
#include "PipelineTypes.h"

namespace softd3d {

// Derives the vertex state of a draw. `stride` is the stream's vertex stride;
// `texSlots[k]` names the vertex coordinate set texture slot k reads (from TEXCOORDINDEX).
void DeriveVertexState(const DeviceState& state, const VertexLayout& layout, UINT stride,
                       bool specularUsed, unsigned texSlotCount, const int* texSlotSets,
                       VertexState* out);

// Output floats per vertex: x, y, z, w, then the varyings.
inline unsigned VertexOutputFloats(unsigned varyings) { return 4 + varyings; }

// Processes `count` vertices starting at `vertices` (`stride` bytes apart). Transformed
// vertices get clip-space positions; pre-transformed ones keep (x, y, z, rhw) in pixels.
// With lighting on, `litIn` (kLitColorFloats per vertex) supplies colours lit before with the
// same inputs instead of lighting again, and `litOut` receives the colours computed; either may
// be null.
void ProcessVertices(const VertexState& state, const std::uint8_t* vertices, std::size_t count,
                     float* out, const float* litIn = nullptr, float* litOut = nullptr);

// ProcessVertices one vertex at a time with every decision taken per vertex. ProcessVertices
// keeps it for lighting and takes loops specialised for the state otherwise, which must give
// the same bits.
void ProcessVerticesGeneral(const VertexState& state, const std::uint8_t* vertices,
                            std::size_t count, float* out, const float* litIn = nullptr,
                            float* litOut = nullptr);

// Transforms the 3x3 inverse transpose of `m`'s upper part; false when it is singular.
bool NormalMatrix(const D3DMATRIX& m, float out[3][3]);

D3DMATRIX MultiplyMatrices(const D3DMATRIX& a, const D3DMATRIX& b);

}  // namespace softd3d
