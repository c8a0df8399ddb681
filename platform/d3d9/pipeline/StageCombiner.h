// The texture-stage cascade of fixed function, and the pixel program that takes its place on
// the programmable path (internal to the pixel routines).
#pragma once

#include <cstdint>

#include "PixelStage.h"

namespace softd3d::pixel {

inline bool UsesArg1(std::uint8_t op) { return op != D3DTOP_SELECTARG2; }
inline bool UsesArg2(std::uint8_t op) { return op != D3DTOP_SELECTARG1; }

// The colour of the lanes of `mask` before the alpha test, from the batch's varyings `var` and
// 1/w `w` at pixel (x, y): the texture stages in order, then the specular add; or the pixel
// program, its colours saturated for 8-bit targets.
void CombineStages(const PixelKey& k, const ShadeContext& c, const Lanes* var, const float* w,
                   int x, int y, unsigned mask, Lanes* color);

}  // namespace softd3d::pixel
