#include "PixelImage.h"

#include <atomic>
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
  block_ = {static_cast<std::uint8_t*>(block), AlignedFree{size}};
  CountResourceBytes(static_cast<std::ptrdiff_t>(size));
  image_ = PixelImage{format,
                      width,
                      height,
                      bytesPerPixel,
                      static_cast<UINT>(pitch),
                      static_cast<std::uint8_t*>(block)};
  return true;
}

void PixelStorage::AlignedFree::operator()(std::uint8_t* p) const {
  CountResourceBytes(-static_cast<std::ptrdiff_t>(size));
  std::free(p);
}

namespace {
std::atomic<std::size_t> gResourceBytes{0};
}  // namespace

std::size_t ResourceBytes() { return gResourceBytes.load(std::memory_order_relaxed); }

void CountResourceBytes(std::ptrdiff_t bytes) {
  gResourceBytes.fetch_add(static_cast<std::size_t>(bytes), std::memory_order_relaxed);
}

}  // namespace softd3d
