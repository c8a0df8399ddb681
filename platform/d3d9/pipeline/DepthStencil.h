// The depth and stencil tests of the general routine (internal to the pixel routines).
#pragma once

#include <cstdint>

#include "PixelStage.h"

namespace softd3d::pixel {

inline bool Compare(std::uint8_t func, std::uint32_t a, std::uint32_t b) {
  switch (func) {
    case D3DCMP_NEVER:
      return false;
    case D3DCMP_LESS:
      return a < b;
    case D3DCMP_EQUAL:
      return a == b;
    case D3DCMP_LESSEQUAL:
      return a <= b;
    case D3DCMP_GREATER:
      return a > b;
    case D3DCMP_NOTEQUAL:
      return a != b;
    case D3DCMP_GREATEREQUAL:
      return a >= b;
    default:
      return true;
  }
}

// Runs the stencil and depth tests for the lanes of `mask`, updating the buffers; returns the
// lanes that passed both.
unsigned DepthStencil(const PixelKey& k, const ShadeContext& c, int x, int y, const float* z,
                      unsigned mask);

}  // namespace softd3d::pixel
