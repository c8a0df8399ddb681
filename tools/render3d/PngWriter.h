// Picture encoders: PNG through libpng (8-bit RGBA) and JPEG through libjpeg-turbo,
// into memory, so that the same bytes go to a file or down a pipe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace render3d {

// `rgba` holds height packed rows of width pixels, bytes red, green, blue, alpha (straight, not
// premultiplied). Return "" or what failed.
std::string EncodePng(const std::uint8_t* rgba, int width, int height,
                      std::vector<std::uint8_t>* out);
// quality 1..100; alpha is never stored.
std::string EncodeJpeg(const std::uint8_t* rgba, int width, int height, int quality,
                       std::vector<std::uint8_t>* out);

// Writes a PNG file from pixels in the renderer's byte order (blue, green, red, alpha), rows
// `stride` bytes apart, through a temporary file renamed into place (OutputFile.h). With
// keepAlpha false the picture is written opaque. Returns "" or a message naming the file.
std::string WritePng(const std::string& path, const std::uint8_t* bgra, int width, int height,
                     std::size_t stride, bool keepAlpha);

}  // namespace render3d
