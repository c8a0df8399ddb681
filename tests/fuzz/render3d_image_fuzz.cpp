// libFuzzer target: render3d's image reading (the library's decoders check, stb_image decodes)
// on arbitrary bytes of any of its formats. Every input must decode or fail with a LoadError.
// PNG inputs are decoded a second time with their CRCs made right (png_crc.h).
#include <cstddef>
#include <cstdint>

#include "ImageFile.h"
#include "LoadError.h"
#include "png_crc.h"

namespace {

void Decode(const std::uint8_t* data, std::size_t size) {
  try {
    render3d::ReadImageSize(data, size, "fuzz");
    // A smaller side than the renderer's keeps each run fast; the checks are the same.
    const render3d::Image image = render3d::DecodeImage(data, size, "fuzz", 2048);
    if (image.bgra.size() != std::size_t(image.width) * std::size_t(image.height) * 4)
      __builtin_trap();
  } catch (const render3d::LoadError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decode(data, size);
  const std::vector<std::uint8_t> fixed = WithPngCrcsFixed(data, size);
  if (!fixed.empty()) Decode(fixed.data(), fixed.size());
  return 0;
}
