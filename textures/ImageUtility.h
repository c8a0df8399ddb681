// In-memory 32-bit images and the box blur of the matte pass; no device involved.
#pragma once

#include <cstdint>

#include <windows.h>

namespace VantorImageUtility {

// A block of pixels, owned or borrowed. A failed allocation leaves pPixels null, and every
// operation on such an image does nothing.
class CImageBase {
 public:
  // Borrows memory the caller keeps alive for the image's lifetime.
  CImageBase(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t stride,
             std::uint32_t bytesPerPixel);
  // Allocates stride x height bytes (contents undefined); *result is S_OK or E_OUTOFMEMORY.
  CImageBase(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
             std::uint32_t bytesPerPixel, HRESULT* result);
  virtual ~CImageBase();
  CImageBase(const CImageBase&) = delete;
  CImageBase& operator=(const CImageBase&) = delete;

  bool IsSameSize(const CImageBase& other) const {
    return nWidth == other.nWidth && nHeight == other.nHeight;
  }
  // Copies the pixel rows (not the padding) when both images have pixels and the same size.
  void CopyFrom(const CImageBase& source);

  std::uint8_t* pPixels = nullptr;
  std::uint32_t nWidth = 0;
  std::uint32_t nHeight = 0;
  std::uint32_t nStride = 0;
  std::uint32_t nBytesPerPixel = 0;
  bool bOwnsPixels = false;
};

// Pixels of 4 bytes: blue, green, red, alpha.
class CImageARGB : public CImageBase {
 public:
  CImageARGB(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, std::uint32_t stride)
      : CImageBase(pixels, width, height, stride, 4) {}
  CImageARGB(std::uint32_t width, std::uint32_t height)
      : CImageBase(width, height, width * 4, 4, nullptr) {}

  // In place: each colour channel becomes the mean (rounded down) of the (2r+1)^2 window cut
  // to the image; alpha becomes 0. The radius shrinks to (min side - 1) / 2 when the image is
  // that small. Work per pixel does not depend on the radius.
  void BoxBlur(std::int32_t radius);
};

}  // namespace VantorImageUtility
