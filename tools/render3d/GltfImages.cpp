#include "GltfImages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace render3d {

bool ImageHeaderSize(const std::uint8_t* p, size_t size, int* width, int* height) {
  auto be32 = [&](size_t i) {
    return (std::uint32_t{p[i]} << 24) | (std::uint32_t{p[i + 1]} << 16) |
           (std::uint32_t{p[i + 2]} << 8) | p[i + 3];
  };
  static const std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (size >= 24 && std::memcmp(p, kPng, 8) == 0 && std::memcmp(p + 12, "IHDR", 4) == 0) {
    const std::uint32_t w = be32(16), h = be32(20);
    *width = static_cast<int>(std::min<std::uint32_t>(w, 0x7fffffff));
    *height = static_cast<int>(std::min<std::uint32_t>(h, 0x7fffffff));
    return true;
  }
  if (size < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  // JPEG: walk the marker segments up to the first start-of-frame.
  size_t i = 2;
  while (i + 4 <= size) {
    if (p[i] != 0xFF) return false;
    const std::uint8_t marker = p[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    const size_t length = (size_t{p[i + 2]} << 8) | p[i + 3];
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 9 > size) return false;
      *height = (p[i + 5] << 8) | p[i + 6];
      *width = (p[i + 7] << 8) | p[i + 8];
      return true;
    }
    if (length < 2) return false;
    i += 2 + length;
  }
  return false;
}

// Partial blocks at the right and bottom edges average what they hold.
Image Downscaled(const Image& in, int side) {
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
      for (int c = 0; c < 4; ++c) q[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

float LinearToDisplay(float c) {
  if (!(c > 0)) return 0;
  if (c >= 1) return 1;
  return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f;
}

Image BakeTexture(const Image& in, const Vec4& factor, AlphaMode mode, float cutoff) {
  Image out = in;
  int scale[3];
  for (int c = 0; c < 3; ++c) {
    scale[c] = static_cast<int>(
        std::lround(std::clamp(factor[static_cast<size_t>(2 - c)], 0.0f, 1.0f) * 256));
  }
  const float alpha = std::clamp(factor[3], 0.0f, 1.0f);
  const int alphaScale = static_cast<int>(std::lround(alpha * 256));
  std::uint8_t* p = out.bgra.data();
  for (size_t i = 0; i + 3 < out.bgra.size(); i += 4) {
    for (int c = 0; c < 3; ++c)
      p[i + c] = static_cast<std::uint8_t>((p[i + c] * scale[c] + 128) >> 8);
    const int a = (p[i + 3] * alphaScale + 128) >> 8;
    switch (mode) {
      case AlphaMode::kOpaque:
        p[i + 3] = 255;
        break;
      case AlphaMode::kMask:
        p[i + 3] = a >= cutoff * 255.0f ? 255 : 0;
        break;
      case AlphaMode::kBlend:
        p[i + 3] = static_cast<std::uint8_t>(a);
        break;
    }
  }
  out.hasAlpha = mode != AlphaMode::kOpaque;
  return out;
}

}  // namespace render3d
