// libFuzzer target: one of the library's image decoders on arbitrary bytes, picked at build
// time (R3D_FUZZ_DECODER), so that each format's target grows a corpus of its own kind. The
// header reader runs first, as the texture loader runs it. PNG inputs are decoded a second
// time with their CRCs made right (png_crc.h).
#include <cstddef>
#include <cstdint>

#include "image/ImageFile.h"
#include "png_crc.h"

namespace {

void Decode(const std::uint8_t* data, std::size_t size) {
  softd3dx::ImageHeader header;
  softd3dx::ReadImageHeader(data, size, &header);
  softd3dx::DecodedImage image;
  // A smaller pixel limit than the library's keeps each run fast; the checks are the same.
  const HRESULT hr = softd3dx::R3D_FUZZ_DECODER(data, size, &image, std::uint64_t{1} << 22);
  // A refusal says why; a success holds every pixel it announces.
  if (FAILED(hr) && image.problem == nullptr) __builtin_trap();
  if (SUCCEEDED(hr) && image.pixels.size() != std::size_t{image.width} * image.height * 4)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decode(data, size);
  const std::vector<std::uint8_t> fixed = WithPngCrcsFixed(data, size);
  if (!fixed.empty()) Decode(fixed.data(), fixed.size());
  return 0;
}
