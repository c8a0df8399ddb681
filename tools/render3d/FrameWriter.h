// From the renderer's frame to the bytes of a picture: pixel order, alpha and format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Cli.h"

namespace render3d {

struct FrameLook {
  // The frame was rendered with a transparent background: the renderer's colours are then
  // weighted by their coverage (premultiplied), as blending over transparent black leaves them.
  bool transparentFrame = false;
  // Composited behind the frame (straight red, green, blue, alpha in 0..1).
  std::optional<Vec4> background;
  // The picture keeps an alpha channel; otherwise every alpha byte is 255.
  bool keepAlpha = false;
};

// The renderer's frame (blue, green, red, alpha bytes, rows `stride` apart) as packed red, green,
// blue, alpha with straight (unassociated) alpha, as PNG stores it: an edge half covering a
// transparent background keeps the object's colour with alpha about 128.
void ToStraightRgba(const std::uint8_t* bgra, int width, int height, std::size_t stride,
                    const FrameLook& look, std::vector<std::uint8_t>* rgba);

// Encodes packed straight RGBA as `format`: a PNG or JPEG file, or raw RGBA or BGRA bytes
// (exactly width x height x 4). Returns "" or what failed.
std::string EncodeFrame(OutputFormat format, const std::vector<std::uint8_t>& rgba, int width,
                        int height, int quality, std::vector<std::uint8_t>* bytes);

}  // namespace render3d
