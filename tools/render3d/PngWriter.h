// PNG output: 8-bit RGBA through libpng, written to a temporary file in the target's folder
// and renamed over the target, so that a reader never sees a partial picture.
#pragma once

#include <cstdint>
#include <string>

namespace render3d {

// `bgra` holds height rows of width pixels in the renderer's byte order (blue, green, red,
// alpha), rows `stride` bytes apart. With keepAlpha false the picture is written opaque.
// Returns an empty string on success, else a message naming the file.
std::string WritePng(const std::string& path, const std::uint8_t* bgra, int width, int height,
                     std::size_t stride, bool keepAlpha);

}  // namespace render3d
