/*
 * Turns a rendered frame into the bytes of a picture in two steps. ToStraightRgba reorders the
 * blue-first pixels, drops the row padding and undoes the alpha weighting; EncodeFrame then takes
 * that packed buffer to a PNG, a JPEG or raw bytes. Nothing is kept between calls, and an encoding
 * failure comes back as text.
 */
#include "FrameWriter.h"

#include <algorithm>
#include <cmath>

#include "PngWriter.h"

namespace render3d {

void ToStraightRgba(const std::uint8_t* bgra, int width, int height, std::size_t stride,
                    const FrameLook& look, std::vector<std::uint8_t>* rgba) {
  const auto w = static_cast<size_t>(width);
  rgba->resize(w * static_cast<size_t>(height) * 4);
  // The background, premultiplied, in 0..255.
  float bg[4] = {0, 0, 0, 0};
  if (look.background) {
    const Vec4& c = *look.background;
    bg[3] = c[3] * 255.0f;
    for (int k = 0; k < 3; ++k) bg[k] = c[static_cast<size_t>(k)] * c[3] * 255.0f;
  }
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = bgra + static_cast<size_t>(y) * stride;
    std::uint8_t* dst = rgba->data() + static_cast<size_t>(y) * w * 4;
    for (size_t x = 0; x < w; ++x, src += 4, dst += 4) {
      // An opaque frame is only reordered: neither the background nor keepAlpha has an effect on
      // it.
      if (!look.transparentFrame) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
        continue;
      }
      // Premultiplied frame over the premultiplied background, then divided by the alpha.
      const float a = src[3] / 255.0f;
      // With no background, an edge pixel stored as red 128, alpha 128 gives colour 128 and alpha
      // 128, so its straight red is 128 * 255 / 128 = 255.
      const float colour[3] = {src[2] + bg[0] * (1 - a), src[1] + bg[1] * (1 - a),
                               src[0] + bg[2] * (1 - a)};
      const float alpha = src[3] + bg[3] * (1 - a);
      for (int k = 0; k < 3; ++k) {
        // Zero alpha leaves no colour to recover, so black is written instead of dividing by zero.
        const float straight = alpha > 0 ? colour[k] * 255.0f / alpha : 0.0f;
        dst[k] = static_cast<std::uint8_t>(std::min(255L, std::lround(straight)));
      }
      dst[3] = look.keepAlpha ? static_cast<std::uint8_t>(std::min(255L, std::lround(alpha))) : 255;
    }
  }
}

std::string EncodeFrame(OutputFormat format, const std::vector<std::uint8_t>& rgba, int width,
                        int height, int quality, std::vector<std::uint8_t>* bytes) {
  switch (format) {
    case OutputFormat::kPng:
      return EncodePng(rgba.data(), width, height, bytes);
    case OutputFormat::kJpeg:
      return EncodeJpeg(rgba.data(), width, height, quality, bytes);
    case OutputFormat::kRawRgba:
      *bytes = rgba;
      return "";
    case OutputFormat::kRawBgra:
      bytes->resize(rgba.size());
      // The renderer's byte order again, but with straight alpha and no row padding.
      for (size_t i = 0; i < rgba.size(); i += 4) {
        (*bytes)[i] = rgba[i + 2];
        (*bytes)[i + 1] = rgba[i + 1];
        (*bytes)[i + 2] = rgba[i];
        (*bytes)[i + 3] = rgba[i + 3];
      }
      return "";
  }
  return "unknown output format";
}

}  // namespace render3d
