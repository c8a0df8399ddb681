// Image work for glTF materials, done on the CPU because the renderer's texture stage shows a
// texture as it is: colour factors baked into the texels, alpha modes baked into the alpha
// channel, images beyond the device's largest texture downscaled.
#pragma once

#include <cstddef>
#include <cstdint>

#include "SceneModel.h"

namespace render3d {

// The image shrunk by the smallest whole factor that brings both sides to at most `side`, each
// pixel the average of the block it replaces.
Image Downscaled(const Image& in, int side);

// glTF gives colour factors in linear light; pictures and textures hold display (sRGB) values.
float LinearToDisplay(float linear);

enum class AlphaMode { kOpaque, kMask, kBlend };

// A texel's alpha (0..255, factors applied) as the mode draws it: OPAQUE 255, MASK 0 or 255 at
// the cutoff (0..1), BLEND as is.
inline std::uint8_t ModeAlpha(int alpha, AlphaMode mode, float cutoff) {
  if (mode == AlphaMode::kOpaque) return 255;
  if (mode == AlphaMode::kMask) return alpha >= cutoff * 255.0f ? 255 : 0;
  return static_cast<std::uint8_t>(alpha);
}

// The texels multiplied by `factor` (display red, green, blue; alpha as is), with alpha per
// mode (ModeAlpha).
Image BakeTexture(const Image& in, const Vec4& factor, AlphaMode mode, float cutoff);

}  // namespace render3d
