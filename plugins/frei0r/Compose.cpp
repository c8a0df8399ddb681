/*
 * Blends in float and rounds back to bytes, keeping no state between pixels.
 */
#include "Compose.h"

#include <algorithm>
#include <cmath>

namespace r3d_frei0r {

namespace {

// Clamping first caps the sum at 255.5, which truncates to 255.
std::uint8_t Byte(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

}  // namespace

void ComposeOver(const std::uint8_t* layer, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t pixels, double opacity) {
  const float o = static_cast<float>(std::clamp(opacity, 0.0, 1.0));
  for (std::size_t i = 0; i < pixels * 4; i += 4) {
    const float a = layer[i + 3] * o / 255.0f;  // layer coverage
    // Without this, an empty layer pixel over a transparent input would divide by zero.
    if (layer[i + 3] == 0 || o == 0.0f) {
      std::copy_n(in + i, 4, out + i);
      continue;
    }
    const float under = in[i + 3] / 255.0f * (1.0f - a);  // what shows of the input
    const float alpha = a + under;
    for (int c = 0; c < 3; ++c) {
      // Layer colour is already weighted by coverage, so only opacity scales it: 200 at opacity
      // 0.5 over 100, both opaque, gives 150.
      out[i + c] = Byte((layer[i + c] * o + in[i + c] * under) / alpha);
    }
    out[i + 3] = Byte(alpha * 255.0f);
  }
}

void ScaleAlpha(std::uint8_t* pixels, std::size_t count, double opacity) {
  const float o = static_cast<float>(std::clamp(opacity, 0.0, 1.0));
  for (std::size_t i = 3; i < count * 4; i += 4) pixels[i] = Byte(pixels[i] * o);
}

}  // namespace r3d_frei0r
