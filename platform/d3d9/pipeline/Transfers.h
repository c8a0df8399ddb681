// Rectangle copies between pixel images, with scaling and format conversion, run on the worker
// pool: what StretchRect, GetRenderTargetData, UpdateSurface and UpdateTexture do, and what
// D3DX uses to scale images and build mip levels.
#pragma once

#include <d3d9.h>

#include "PixelImage.h"

namespace softd3d {

enum class ResampleFilter {
  // The source texel whose centre is nearest: x_src = floor((x + 0.5) * Ws / Wd).
  kPoint,
  // Two taps per axis at x_src = (x + 0.5) * Ws / Wd - 0.5, edges clamped to the source rect.
  kLinear,
  // Every source texel weighted by its overlap with the destination texel's footprint: the
  // box average when reducing (exact for odd sizes), nearest texel when enlarging.
  kBox,
  // Box when reducing, linear when enlarging.
  kTriangle,
};

// Copies `source` rect `s` into `destination` rect `d` (right and bottom exclusive, both inside
// their images), scaling with `filter` and converting between colour formats. Same-size copies
// of one format are byte copies (any format, depth included). Returns false when scratch memory
// could not be had or the formats cannot be converted.
bool StretchImage(const PixelImage& source, const RECT& s, const PixelImage& destination,
                  const RECT& d, ResampleFilter filter);

// Byte copy of a same-format rectangle of `source` at `s` to `destination` at (x, y).
void CopyImageRect(const PixelImage& source, const RECT& s, const PixelImage& destination, LONG x,
                   LONG y);

// Runs `rows` row-sized pieces of work on the pool in chunks sized for cache and task overhead.
template <typename RowRange>
void ForRowChunks(UINT rows, std::size_t bytesPerRow, RowRange&& work);

}  // namespace softd3d

#include "WorkerPool.h"

namespace softd3d {

template <typename RowRange>
void ForRowChunks(UINT rows, std::size_t bytesPerRow, RowRange&& work) {
  // About 64 KiB a chunk: large enough to amortise a hand-off, small enough to balance.
  std::size_t grain = bytesPerRow == 0 ? rows : (64 * 1024) / bytesPerRow;
  if (grain == 0) grain = 1;
  if (static_cast<std::size_t>(rows) * bytesPerRow < 256 * 1024) grain = rows;
  WorkerPool::Instance().RunChunked(rows, grain, [&](std::size_t begin, std::size_t end, unsigned) {
    work(static_cast<UINT>(begin), static_cast<UINT>(end));
  });
}

}  // namespace softd3d
