// libFuzzer target: the PNG decoder (libpng) on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "image/ImageFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  softd3dx::DecodedImage image;
  // A smaller pixel limit than the library's keeps each run fast; the checks are the same.
  softd3dx::DecodePng(data, size, &image, std::uint64_t{1} << 22);
  return 0;
}
