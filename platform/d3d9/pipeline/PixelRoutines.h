// The routines a PixelProgram picks from for its key (internal to the pixel routines): the
// general routine, which every other one must equal byte for byte for the keys it takes; one
// texture selected as the colour; the object routine in its 4-, 8- and 16-lane forms.
#pragma once

#include <cstdint>

#include "PixelStage.h"

namespace softd3d::pixel {

// The general routine on pixels (x + i, y) for the bits i of `mask`; kFull: mask == 0xFF.
template <bool kFull>
void Shade(const PixelProgram& program, const ShadeContext& c, int x, int y, unsigned mask);
// The general routine on the rows of `blocks` that have lanes, one call each.
void ShadeBlockRows(const PixelProgram& program, const ShadeContext& c, const CoveredBlock* blocks,
                    int count);

bool IsTexelSelect(const PixelKey& key);
template <bool kFull>
void ShadeTexelSelect(const PixelProgram& program, const ShadeContext& c, int x, int y,
                      unsigned mask);

bool IsObjectModulate(const PixelKey& key);
template <bool kFull>
void ShadeObjectModulate(const PixelProgram& program, const ShadeContext& c, int x, int y,
                         unsigned mask);
void ShadeObjectBlock(const PixelProgram& program, const ShadeContext& c,
                      const CoveredBlock* blocks, int count);
#if SOFTD3D_WIDE_LANES
SOFTD3D_AVX2 void ShadeObjectBlock8(const PixelProgram& program, const ShadeContext& c,
                                    const CoveredBlock* blocks, int count);
SOFTD3D_AVX512 void ShadeObjectBlock16(const PixelProgram& program, const ShadeContext& c,
                                       const CoveredBlock* blocks, int count);
struct ObjectSetup;
SOFTD3D_AVX2 void ShadeObjectPixels8(const ObjectSetup& s, const DrawState& draw,
                                     const Plane* planes, const PixelBatch& px);
SOFTD3D_AVX512 void ShadeObjectPixels16(const ObjectSetup& s, const DrawState& draw,
                                        const Plane* planes, const PixelBatch& px);
#endif

}  // namespace softd3d::pixel
