// Filling rectangles of colour and depth-stencil images. Single-threaded over the rectangle:
// callers split large areas across the worker pool (Device::Clear does by rows; a tile bin can
// call these per tile). Rectangles must lie inside the image.
#pragma once

#include <d3d9.h>

#include "PixelImage.h"

namespace softd3d {

// Writes `color` in the image's format (D3DCOLOR channels / 255 for float formats).
void ClearRect(const PixelImage& target, const RECT& r, D3DCOLOR color);
// `flags` holds D3DCLEAR_ZBUFFER and/or D3DCLEAR_STENCIL; the other part of a D24S8 word is
// kept. `z` in [0, 1]; the low 8 bits of `stencil` are written.
void ClearDepthStencil(const PixelImage& depth, const RECT& r, DWORD flags, float z, DWORD stencil);
// Fills every row of `r` with one pixel pattern of `bytesPerPixel` bytes.
void FillPattern(const PixelImage& image, const RECT& r, const std::uint8_t* pixel);

}  // namespace softd3d
