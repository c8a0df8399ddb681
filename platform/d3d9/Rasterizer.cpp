#include "Rasterizer.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "PixelProgram.h"

namespace softd3d {
namespace {

inline unsigned SpanMask(int lo, int hi) {
  // Bits [lo, hi] of a row of 8.
  return ((2u << hi) - 1u) & ~((1u << lo) - 1u);
}

// The lanes of row y of the block at column bx inside all three edges, of `columns`.
inline unsigned RowMask(const SetupTriangle& t, int bx, int y, unsigned columns) {
  std::int64_t e[3];
  for (int k = 0; k < 3; ++k) e[k] = t.a[k] * bx + t.b[k] * y + t.c[k];
  unsigned mask = 0;
  for (unsigned i = 0; i < 8; ++i) {
    const std::int64_t d = static_cast<std::int64_t>(i);
    const bool inside =
        (e[0] + d * t.a[0]) >= 0 && (e[1] + d * t.a[1]) >= 0 && (e[2] + d * t.a[2]) >= 0;
    mask |= static_cast<unsigned>(inside) << i;
  }
  return mask & columns;
}

// An edge the block at (bx, by) straddles: its value at the block's corner and its range over
// the block, lo < 0 <= hi.
struct StraddledEdge {
  std::int64_t e, a, b, lo, hi;
};

// RowMask for the rows [rowLo, rowHi] of the block at (bx, by) into rowMask[y - by] (the other
// rows get no lanes), testing only the `count` edges the block straddles (the others hold the
// whole block). Every value of an edge over the block lies in [lo, hi], so when hi - lo fits
// 32 bits the values are formed exactly in 32-bit lanes; otherwise RowMask runs. Returns the
// union of the masks.
unsigned BlockMasks(const SetupTriangle& t, const StraddledEdge* edges, int count, int bx, int by,
                    int rowLo, int rowHi, unsigned columns, std::uint8_t* rowMask) {
  std::memset(rowMask, 0, 8);
  bool narrow = true;
  for (int k = 0; k < count; ++k)
    narrow = narrow && edges[k].hi - edges[k].lo <= std::numeric_limits<std::int32_t>::max();
  unsigned any = 0;
  if (!narrow) {
    for (int y = rowLo; y <= rowHi; ++y) {
      const unsigned mask = RowMask(t, bx, y, columns);
      rowMask[y - by] = static_cast<std::uint8_t>(mask);
      any |= mask;
    }
    return any;
  }
  __m128i lo[3], hi[3], step[3];
  for (int k = 0; k < count; ++k) {
    const StraddledEdge& g = edges[k];
    const auto a = static_cast<std::int32_t>(g.a);
    const auto e = static_cast<std::int32_t>(g.e + g.b * (rowLo - by));
    lo[k] = _mm_add_epi32(_mm_set1_epi32(e), _mm_setr_epi32(0, a, 2 * a, 3 * a));
    hi[k] = _mm_add_epi32(lo[k], _mm_set1_epi32(4 * a));
    step[k] = _mm_set1_epi32(static_cast<std::int32_t>(g.b));
  }
  for (int y = rowLo; y <= rowHi; ++y) {
    unsigned outside = 0;
    for (int k = 0; k < count; ++k) {
      // A lane is outside the edge when its value is negative: the sign bits.
      outside |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(lo[k]))) |
                 static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(hi[k]))) << 4;
      lo[k] = _mm_add_epi32(lo[k], step[k]);
      hi[k] = _mm_add_epi32(hi[k], step[k]);
    }
    const unsigned mask = ~outside & columns;
    rowMask[y - by] = static_cast<std::uint8_t>(mask);
    any |= mask;
  }
  return any;
}

}  // namespace

void RasterizeTriangle(const SetupTriangle& t, const Plane* planes, const DrawState& draw,
                       const TileRect& tile) {
  const int x0 = std::max(t.minX, tile.x0), x1 = std::min(t.maxX, tile.x1 - 1);
  const int y0 = std::max(t.minY, tile.y0), y1 = std::min(t.maxY, tile.y1 - 1);
  if (x0 > x1 || y0 > y1) return;
  const PixelProgram& program = *draw.program;
  const ShadeContext ctx{&draw, planes + t.planes, t.refX, t.refY, t.counterClockwise};
  const bool wholeBlocks = PipelineFastPaths();
  const bool blocks = program.HasBlock();
  for (int by = y0 & ~7; by <= y1; by += 8) {
    const int rowLo = std::max(y0, by), rowHi = std::min(y1, by + 7);
    for (int bx = x0 & ~7; bx <= x1; bx += 8) {
      bool full = true, reject = false;
      StraddledEdge straddled[3];
      int count = 0;
      for (int k = 0; k < 3 && !reject; ++k) {
        const std::int64_t e = t.a[k] * bx + t.b[k] * by + t.c[k];
        const std::int64_t ax = 7 * t.a[k], by7 = 7 * t.b[k];
        const std::int64_t lo = e + std::min<std::int64_t>(0, ax) + std::min<std::int64_t>(0, by7);
        const std::int64_t hi = e + std::max<std::int64_t>(0, ax) + std::max<std::int64_t>(0, by7);
        if (hi < 0) reject = true;
        if (lo < 0) {
          full = false;
          straddled[count++] = StraddledEdge{e, t.a[k], t.b[k], lo, hi};
        }
      }
      if (reject) continue;
      const unsigned columns = SpanMask(std::max(x0 - bx, 0), std::min(x1 - bx, 7));
      if (blocks) {
        std::uint8_t rowMask[8];
        if (full) {
          for (int r = 0; r < 8; ++r)
            rowMask[r] =
                by + r >= rowLo && by + r <= rowHi ? static_cast<std::uint8_t>(columns) : 0;
        } else if (BlockMasks(t, straddled, count, bx, by, rowLo, rowHi, columns, rowMask) == 0) {
          continue;
        }
        program.ShadeBlock(ctx, bx, by, rowMask);
        continue;
      }
      if (full && wholeBlocks) {
        if (columns == 0xFF) {
          for (int y = rowLo; y <= rowHi; ++y) program.ShadeFull(ctx, bx, y);
        } else {
          for (int y = rowLo; y <= rowHi; ++y) program.ShadeMasked(ctx, bx, y, columns);
        }
        continue;
      }
      for (int y = rowLo; y <= rowHi; ++y) {
        const unsigned mask = RowMask(t, bx, y, columns);
        if (mask != 0) program.ShadeMasked(ctx, bx, y, mask);
      }
    }
  }
}

void RasterizeRect(const SetupRect& r, const Plane* planes, const DrawState& draw,
                   const TileRect& tile) {
  const int x0 = std::max(r.x0, tile.x0), x1 = std::min(r.x1, tile.x1);
  const int y0 = std::max(r.y0, tile.y0), y1 = std::min(r.y1, tile.y1);
  if (x0 >= x1 || y0 >= y1) return;
  const PixelProgram& program = *draw.program;
  const ShadeContext ctx{&draw, planes + r.planes, r.refX, r.refY, r.counterClockwise};
  const bool copy = program.IsTexelCopy();
  const SpanBlendTable* blend = program.IsSpanBlend() ? program.SpanBlendTableFor(draw) : nullptr;
  if (blend != nullptr && program.BlendRect(ctx, *blend, x0, x1, y0, y1)) return;
  for (int y = y0; y < y1; ++y) {
    for (int bx = x0 & ~7; bx < x1; bx += 8) {
      const unsigned mask = SpanMask(std::max(x0 - bx, 0), std::min(x1 - 1 - bx, 7));
      if (copy && program.CopyTexels(ctx, bx, y, mask)) continue;
      if (blend != nullptr && program.BlendSpan(ctx, *blend, bx, y, mask)) continue;
      if (mask == 0xFF) {
        program.ShadeFull(ctx, bx, y);
      } else {
        program.ShadeMasked(ctx, bx, y, mask);
      }
    }
  }
}

}  // namespace softd3d
