// Image files for textures, opacity maps and backgrounds: PNG, JPEG, BMP and TGA, decoded into
// the renderer's pixel layout (blue, green, red, alpha).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "SceneModel.h"

namespace render3d {

// Largest image side accepted by default: the software device's largest texture side (a larger
// texture would be refused when the renderer creates it). render3d asks the device it renders
// with for its own limit and passes that; this is the default for callers without a device.
constexpr int kMaxImageSide = 8192;
// Largest image file read.
constexpr std::size_t kMaxImageFileBytes = 256u << 20;

struct ImageSize {
  int width = 0;
  int height = 0;
};

// The size an encoded image's header announces, read without decoding it. Throws LoadError
// naming `source` when the bytes hold no PNG, JPEG, BMP or TGA header.
ImageSize ReadImageSize(const std::uint8_t* data, std::size_t size, const std::string& source);
// Decodes an encoded image held in memory. An image with a side above `maxSide` is refused
// before decoding; a truncated or corrupt file is refused, never decoded into a picture. Throws
// LoadError naming `source`.
Image DecodeImage(const std::uint8_t* data, std::size_t size, const std::string& source,
                  int maxSide = kMaxImageSide);
// Reads and decodes an image file.
Image LoadImageFile(const std::string& path, const std::string& context,
                    int maxSide = kMaxImageSide);
// Turns an image into an opacity mask: when it has no alpha channel its luminance becomes the
// alpha, so grey-scale masks work as well as masks with alpha.
void MakeOpacityMask(Image* image);

}  // namespace render3d
