// Blending and the write of shaded colours in the target's format (internal to the pixel
// routines): the last stage of every routine that does not write target words itself.
#pragma once

#include <cstdint>

#include "PixelStage.h"

namespace softd3d::pixel {

// Blending and the write of shaded colours for the lanes of `mask` (after every test).
void BlendAndWrite(const PixelKey& k, const PixelConstants& pc, const PixelImage& target, int x,
                   int y, Lanes* color, unsigned mask);

}  // namespace softd3d::pixel
