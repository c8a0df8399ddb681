// Image files for textures, opacity maps and backgrounds: PNG, JPEG, BMP and TGA, decoded into
// the renderer's pixel layout (blue, green, red, alpha).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "SceneModel.h"

namespace render3d {

// Largest image side accepted; larger files are refused before decoding.
constexpr int kMaxImageSide = 16384;
// Largest image file read.
constexpr std::size_t kMaxImageFileBytes = 256u << 20;

// Decodes an encoded image held in memory. Throws LoadError naming `source`.
Image DecodeImage(const std::uint8_t* data, std::size_t size, const std::string& source);
// Reads and decodes an image file.
Image LoadImageFile(const std::string& path, const std::string& context);
// Turns an image into an opacity mask: when it has no alpha channel its luminance becomes the
// alpha, so grey-scale masks work as well as masks with alpha.
void MakeOpacityMask(Image* image);

}  // namespace render3d
