// Rasterization of set-up primitives inside one tile: 8x8 blocks with trivial accept and
// reject, rows of 8 pixels handed to the draw's pixel routine.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "PipelineTypes.h"
#include "PixelProgram.h"

namespace softd3d {

// Pixels [x0, x1) x [y0, y1).
struct TileRect {
  int x0, y0, x1, y1;
};

// The coverage bits (8 r + i) of rows 0..h from 32-bit lanes: lo[k] and hi[k] hold edge k's
// values at columns 0-3 and 4-7 of row 0 (hi only read when `wide`), step[k] its change from
// one row to the next.
inline std::uint64_t LaneCoverage(__m128i* lo, __m128i* hi, const __m128i* step, int h, bool wide,
                                  unsigned columns) {
  std::uint64_t coverage = 0;
  for (int r = 0; r <= h; ++r) {
    // A lane is outside an edge when its value is negative: the sign bits.
    unsigned outside = static_cast<unsigned>(
        _mm_movemask_ps(_mm_castsi128_ps(_mm_or_si128(_mm_or_si128(lo[0], lo[1]), lo[2]))));
    if (wide)
      outside |= static_cast<unsigned>(_mm_movemask_ps(
                     _mm_castsi128_ps(_mm_or_si128(_mm_or_si128(hi[0], hi[1]), hi[2]))))
                 << 4;
    coverage |= static_cast<std::uint64_t>(~outside & columns) << (8 * r);
    for (int k = 0; k < 3; ++k) {
      lo[k] = _mm_add_epi32(lo[k], step[k]);
      hi[k] = _mm_add_epi32(hi[k], step[k]);
    }
  }
  return coverage;
}

// Decides whether `t` (edges and bounds set) is rasterized from a coverage mask: sets
// t.hasCoverage, and with it t.coverage and t.fullBlock, exactly as RasterizeTriangle would find
// the pixels from the edges. Returns false when no pixel centre is covered.
bool CoverSmallTriangle(SetupTriangle& t);

// The coverage CoverSmallTriangle finds for a triangle whose vertices lie less than 8 pixels
// apart each way and whose bounds from (px0, py0) span columns 0..w (w < 7) and rows 0..h: bit
// 8 r + i for pixel (px0 + i, py0 + r). The edges are oriented (inside positive): e[k] is edge
// k's function at (px0, py0), dx (256 py - y) - dy (256 px - x) less the fill rule's bias, for
// the edge running from (x, y) by (dx[k], dy[k]). Each value is the 64-bit edge function's,
// formed in 32 bits: a lane lies less than 2^12 sub-pixels from a vertex each way and an edge
// spans less than 2^11, so no product or sum reaches 2^25.
inline std::uint64_t CoverTinyTriangle(const std::int32_t* e, const std::int32_t* dx,
                                       const std::int32_t* dy, int w, int h) {
  __m128i lo[3], hi[3], step[3];
  for (int k = 0; k < 3; ++k) {
    const __m128i a = _mm_set1_epi32(-256 * dy[k]);
    const __m128i pairs = _mm_unpacklo_epi32(_mm_setzero_si128(), a);  // 0, a, 0, a
    const __m128i columns = _mm_unpacklo_epi64(pairs, _mm_add_epi32(pairs, _mm_add_epi32(a, a)));
    lo[k] = _mm_add_epi32(_mm_set1_epi32(e[k]), columns);
    hi[k] = _mm_add_epi32(lo[k], _mm_slli_epi32(a, 2));
    step[k] = _mm_set1_epi32(256 * dx[k]);
  }
  return LaneCoverage(lo, hi, step, h, w >= 4, (2u << w) - 1u);
}

void RasterizeTriangle(const SetupTriangle& t, const Plane* planes, const DrawState& draw,
                       const TileRect& tile);

// Collects the pixels of consecutive small triangles of one draw in one tile so that the
// draw's routine shades the pixels of many of them at once (PixelProgram::ShadeBatch) instead of
// a few at a time. A pixel that a collected triangle already covers first runs what was
// collected, and so does a triangle shaded on its own: each pixel still sees the draw's
// triangles in submission order, so the picture is the one RasterizeTriangle gives. Batches
// are cut at PixelBatch::kCapacity pixels, within a row if need be, so that all but the last
// fill every lane.
class TriangleBatcher {
 public:
  explicit TriangleBatcher(const TileRect& tile) : tile_(tile) {}
  // Starts collecting for `draw`, whose planes are planes[0, planeCount): false when its
  // routine has no batch form (Add must not be called until the next Begin).
  bool Begin(const DrawState& draw, const Plane* planes, std::size_t planeCount);
  // Adds the pixels of `t` inside the tile; `t.hasCoverage` must be set.
  void Add(const SetupTriangle& t);
  // Rasterizes `t` (without `hasCoverage`) in the tile: its pixels join the batch when they
  // are few (kBatchedPixels), else it is shaded on its own after what was collected.
  void Rasterize(const SetupTriangle& t);
  // Shades what was collected.
  void Flush();

 private:
  // Adds the pixels (left + i, y) for the bits i of `mask`, inside the tile, of the triangle
  // whose planes start at float planeAt, at (refX, refY).
  void AddRow(int left, int y, unsigned mask, std::int32_t planeAt, float refX, float refY);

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
