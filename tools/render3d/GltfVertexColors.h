// Vertex colours on a textured part. The renderer's texture stage shows texture x lit white when
// a part has a material, so a colour that varies across the part is baked into copies of the
// texture: each triangle's colours are rasterised in texture space over the texels it samples.
// Triangles whose texels would need two different colours go into another copy ("layer"); one
// drawn part per layer.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "GltfImages.h"

namespace render3d {

// One drawn triangle: its texture coordinates as drawn, and the colour multiplier at each
// corner (display red, green, blue; alpha as is), each 0..1.
struct ColorTriangle {
  std::array<std::array<float, 2>, 3> uv;
  std::array<Vec4, 3> color;
};

struct ColorBake {
  std::vector<Image> layers;  // texture x colours, alpha per mode, as BakeTexture does it
  std::vector<int> layerOf;   // per triangle: the layer that carries its colours, -1 for none
};

// Limits of one primitive's bake: its layers, and their texels together. Textures whose longer
// side is under kMinColorLayerSide are upsampled (by powers of two) so that colours that vary
// inside a texel keep their gradient.
constexpr int kMaxColorLayers = 8;
constexpr std::size_t kMaxColorBakeTexels = std::size_t{1} << 23;
// The texels of all copies of one file together (a model may bake many primitives).
constexpr std::size_t kMaxColorFileTexels = std::size_t{1} << 26;
constexpr int kMinColorLayerSide = 256;

// Triangles get no layer (-1) when a texture coordinate lies outside 0..1 (wrapped or
// mirrored addressing: texels shared in ways the bake does not follow), when every layer
// conflicts and no more fit the limits, or when the texture alone is over the limit: the
// smaller of kMaxColorBakeTexels and `budget`.
ColorBake BakeVertexColors(const Image& texture, AlphaMode mode, float cutoff,
                           const std::vector<ColorTriangle>& triangles, std::size_t budget);

}  // namespace render3d
