// Pixel work of the plugins on frames of bytes blue, green, red, alpha, packed rows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace r3d_frei0r {

// Draws `layer`, a transparent-background rendering, over `in` into `out` (which may be `in`).
// The renderer's transparent frames carry colour already weighted by coverage (anti-aliased
// edges average covered and empty passes), so the layer is composed as premultiplied; `in` and
// `out` are straight alpha, as frei0r hosts hand them over. `opacity` (0..1) scales the layer.
// Pixels the layer leaves empty are copied unchanged.
void ComposeOver(const std::uint8_t* layer, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t pixels, double opacity);

// Multiplies every alpha byte by `opacity` (0..1).
void ScaleAlpha(std::uint8_t* pixels, std::size_t count, double opacity);

}  // namespace r3d_frei0r
