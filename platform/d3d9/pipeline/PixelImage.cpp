#include "PixelImage.h"

#include <cstdlib>
#include <cstring>

namespace softd3d {

bool PixelStorage::Allocate(D3DFORMAT format, UINT width, UINT height, UINT bytesPerPixel) {
  // Rows start on 64-byte boundaries so that row loops vectorise without peeling.
  const std::size_t pitch =
      (static_cast<std::size_t>(width) * bytesPerPixel + 63) & ~std::size_t{63};
  const std::size_t size = pitch * height;
  if (size == 0 || pitch > 0x7FFFFFFF) return false;
  void* block = std::aligned_alloc(64, size);
  if (block == nullptr) return false;
  // Contents start defined (zero) so that results never depend on what memory held.
  std::memset(block, 0, size);
  block_.reset(static_cast<std::uint8_t*>(block));
  image_ = PixelImage{format,
                      width,
                      height,
                      bytesPerPixel,
                      static_cast<UINT>(pitch),
                      static_cast<std::uint8_t*>(block)};
  return true;
}

void PixelStorage::AlignedFree::operator()(std::uint8_t* p) const { std::free(p); }

}  // namespace softd3d
