// The software device's fixed limits: what its caps report and what the pipeline's arrays are
// sized for, in one place so that the two cannot disagree.
#pragma once

#include <d3d9.h>

namespace softd3d {

constexpr UINT kMaxTextureSize = 8192;
constexpr UINT kMaxTextureStages = 8;
constexpr UINT kMaxSamplers = 16;
constexpr UINT kMaxActiveLights = 8;
constexpr UINT kMaxTexCoordSets = 8;
// Screen coordinates are kept inside this bound (pixels) so that 8-bit sub-pixel fixed point
// edge functions fit in 64 bits with room to spare; the caps report the same guard band.
constexpr float kGuardBand = 16384.0f;

}  // namespace softd3d
