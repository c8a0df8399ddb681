#include "Rasterizer.h"

#include <algorithm>
#include <cstring>

#include "PixelProgram.h"

namespace softd3d {
namespace {

inline unsigned SpanMask(int lo, int hi) {
  // Bits [lo, hi] of a row of 8.
  return ((2u << hi) - 1u) & ~((1u << lo) - 1u);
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
  for (int by = y0 & ~7; by <= y1; by += 8) {
    const int rowLo = std::max(y0, by), rowHi = std::min(y1, by + 7);
    for (int bx = x0 & ~7; bx <= x1; bx += 8) {
      bool full = true, reject = false;
      for (int k = 0; k < 3 && !reject; ++k) {
        const std::int64_t e = t.a[k] * bx + t.b[k] * by + t.c[k];
        const std::int64_t ax = 7 * t.a[k], by7 = 7 * t.b[k];
        const std::int64_t lo = e + std::min<std::int64_t>(0, ax) + std::min<std::int64_t>(0, by7);
        const std::int64_t hi = e + std::max<std::int64_t>(0, ax) + std::max<std::int64_t>(0, by7);
        if (hi < 0) reject = true;
        if (lo < 0) full = false;
      }
      if (reject) continue;
      const unsigned columns = SpanMask(std::max(x0 - bx, 0), std::min(x1 - bx, 7));
      if (full && wholeBlocks) {
        if (columns == 0xFF) {
          for (int y = rowLo; y <= rowHi; ++y) program.ShadeFull(ctx, bx, y);
        } else {
          for (int y = rowLo; y <= rowHi; ++y) program.ShadeMasked(ctx, bx, y, columns);
        }
        continue;
      }
      for (int y = rowLo; y <= rowHi; ++y) {
        std::int64_t e[3];
        for (int k = 0; k < 3; ++k) e[k] = t.a[k] * bx + t.b[k] * y + t.c[k];
        unsigned mask = 0;
        for (unsigned i = 0; i < 8; ++i) {
          const std::int64_t d = static_cast<std::int64_t>(i);
          const bool inside =
              (e[0] + d * t.a[0]) >= 0 && (e[1] + d * t.a[1]) >= 0 && (e[2] + d * t.a[2]) >= 0;
          mask |= static_cast<unsigned>(inside) << i;
        }
        mask &= columns;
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
