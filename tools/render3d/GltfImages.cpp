/*
 * Prepares texture pixels on the CPU, stored as blue, green, red and alpha bytes. Downscaled
 * shrinks an image by averaging square blocks, and BakeTexture multiplies in a colour factor and
 * settles alpha by mode; both return a new image and leave the input unchanged.
 */
#include "GltfImages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace render3d {

// Partial blocks at the right and bottom edges average what they hold.
Image Downscaled(const Image& in, int side) {
  // Rounded up so the longer side fits: 5000 pixels with `side` 2048 give blocks of 3 and a width
  // of 1667. `side` must be positive.
  const int f = (std::max(in.width, in.height) + side - 1) / side;
  Image out;
  out.source = in.source;
  out.hasAlpha = in.hasAlpha;
  out.width = (in.width + f - 1) / f;
  out.height = (in.height + f - 1) / f;
  out.bgra.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      unsigned sum[4] = {0, 0, 0, 0}, n = 0;
      for (int sy = y * f; sy < std::min(in.height, (y + 1) * f); ++sy) {
        for (int sx = x * f; sx < std::min(in.width, (x + 1) * f); ++sx) {
          const std::uint8_t* p =
              &in.bgra[(static_cast<size_t>(sy) * static_cast<size_t>(in.width) +
                        static_cast<size_t>(sx)) *
                       4];
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
          ++n;
        }
      }
      std::uint8_t* q = &out.bgra[(static_cast<size_t>(y) * static_cast<size_t>(out.width) +
                                   static_cast<size_t>(x)) *
                                  4];
      // Adding n / 2 rounds to nearest. Sizes were rounded up, so an edge block still holds at
      // least one pixel.
      for (int c = 0; c < 4; ++c) q[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

// The sRGB encoding curve; NaN and negative input give 0.
float LinearToDisplay(float c) {
  if (!(c > 0)) return 0;
  if (c >= 1) return 1;
  return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f;
}

Image BakeTexture(const Image& in, const Vec4& factor, AlphaMode mode, float cutoff) {
  Image out = in;
  int scale[3];
  for (int c = 0; c < 3; ++c) {
    // The factor is red first and the pixels blue first, hence 2 - c. A factor of 1 becomes 256,
    // which leaves bytes exact: (200 * 256 + 128) >> 8 = 200.
    scale[c] = static_cast<int>(
        std::lround(std::clamp(factor[static_cast<size_t>(2 - c)], 0.0f, 1.0f) * 256));
  }
  const float alpha = std::clamp(factor[3], 0.0f, 1.0f);
  const int alphaScale = static_cast<int>(std::lround(alpha * 256));
  std::uint8_t* p = out.bgra.data();
  for (size_t i = 0; i + 3 < out.bgra.size(); i += 4) {
    for (int c = 0; c < 3; ++c)
      p[i + c] = static_cast<std::uint8_t>((p[i + c] * scale[c] + 128) >> 8);
    p[i + 3] = ModeAlpha((p[i + 3] * alphaScale + 128) >> 8, mode, cutoff);
  }
  out.hasAlpha = mode != AlphaMode::kOpaque;
  return out;
}

}  // namespace render3d
