/*
 * Manages pixel blocks in host memory and blurs four-byte pixels in place with a box mean. An
 * image borrows the caller's memory or allocates its own, and bOwnsPixels tells the destructor
 * which. BoxBlur first copies the image into a temporary through CopyFrom; BoxFilter then reads
 * that copy while it writes over the original. The filter keeps one running sum per column and
 * slides a window across those sums, so each step adds what enters and subtracts what leaves.
 */
#include "textures/ImageUtility.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace VantorImageUtility {

CImageBase::CImageBase(std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                       std::uint32_t stride, std::uint32_t bytesPerPixel)
    : pPixels(pixels),
      nWidth(width),
      nHeight(height),
      nStride(stride),
      nBytesPerPixel(bytesPerPixel),
      bOwnsPixels(false) {}

CImageBase::CImageBase(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                       std::uint32_t bytesPerPixel, HRESULT* result)
    : nWidth(width), nHeight(height), nStride(stride), nBytesPerPixel(bytesPerPixel) {
  const std::size_t bytes = static_cast<std::size_t>(stride) * height;
  // An empty image still gets one byte, so a null pPixels after this constructor means only that
  // the allocation failed.
  pPixels = new (std::nothrow) std::uint8_t[bytes == 0 ? 1 : bytes];
  bOwnsPixels = pPixels != nullptr;
  if (result != nullptr) *result = pPixels != nullptr ? S_OK : E_OUTOFMEMORY;
}

CImageBase::~CImageBase() {
  if (bOwnsPixels) delete[] pPixels;
}

void CImageBase::CopyFrom(const CImageBase& source) {
  if (pPixels == nullptr || source.pPixels == nullptr || !IsSameSize(source)) return;
  const std::size_t rowBytes = static_cast<std::size_t>(nWidth) * nBytesPerPixel;
  for (std::uint32_t y = 0; y < nHeight; ++y) {
    std::memcpy(pPixels + static_cast<std::size_t>(y) * nStride,
                source.pPixels + static_cast<std::size_t>(y) * source.nStride, rowBytes);
  }
}

namespace {

// The running sum of one column over the window's rows; the fourth lane stays 0 so that a
// column is one 16-byte unit.
struct alignas(16) ColumnSum {
  std::uint32_t b, g, r, zero;
};

void BoxFilter(const CImageBase& src, CImageBase& dst, std::int32_t radius) {
  const std::uint32_t w = dst.nWidth;
  const std::uint32_t h = dst.nHeight;
  if (w == 0 || h == 0) return;
  if (radius == 0) {
    dst.CopyFrom(src);
    return;
  }
  const std::uint32_t minSide = std::min(w, h);
  std::uint32_t r = static_cast<std::uint32_t>(radius);
  // Afterwards 2r + 1 never exceeds the shorter side. For a 9x5 image and radius 4, 5 <= 8 holds,
  // so r becomes 2 and the window is 5 wide.
  if (minSide <= 2 * r) r = (minSide - 1) / 2;

  std::unique_ptr<ColumnSum[]> columns(new (std::nothrow) ColumnSum[w]());
  if (!columns) return;  // without the sums nothing is blurred; the image stays as it was

  // Rows are read from src, never dst: a row is subtracted long after its output was written, and
  // must give the same values that were added.
  auto addRow = [&](std::uint32_t y, bool subtract) {
    const std::uint8_t* row = src.pPixels + static_cast<std::size_t>(y) * src.nStride;
    for (std::uint32_t x = 0; x < w; ++x, row += 4) {
      ColumnSum& c = columns[x];
      if (subtract) {
        c.b -= row[0];
        c.g -= row[1];
        c.r -= row[2];
      } else {
        c.b += row[0];
        c.g += row[1];
        c.r += row[2];
      }
    }
  };

  for (std::uint32_t y = 0; y <= std::min(r, h - 1); ++y) addRow(y, false);

  for (std::uint32_t y = 0; y < h; ++y) {
    if (y > 0) {
      if (y + r < h) addRow(y + r, false);
      // With r = 1, moving to y = 2 adds row 3 and drops row 0, leaving rows 1 to 3 in the sums.
      if (y >= r + 1) addRow(y - r - 1, true);
    }
    // Counts the rows inside the image, so edges are averaged over fewer pixels instead of
    // darkening. With h = 5 and r = 1, row 0 gives 1 - 0 + 1 = 2 and row 2 gives 3 - 1 + 1 = 3.
    const std::uint32_t rowsIn = std::min(h - 1, y + r) - (y >= r ? y - r : 0) + 1;

    std::uint32_t sb = 0, sg = 0, sr = 0;
    for (std::uint32_t x = 0; x <= std::min(r, w - 1); ++x) {
      sb += columns[x].b;
      sg += columns[x].g;
      sr += columns[x].r;
    }
    std::uint8_t* out = dst.pPixels + static_cast<std::size_t>(y) * dst.nStride;
    for (std::uint32_t x = 0; x < w; ++x, out += 4) {
      if (x > 0) {
        if (x + r < w) {
          sb += columns[x + r].b;
          sg += columns[x + r].g;
          sr += columns[x + r].r;
        }
        if (x >= r + 1) {
          sb -= columns[x - r - 1].b;
          sg -= columns[x - r - 1].g;
          sr -= columns[x - r - 1].r;
        }
      }
      const std::uint32_t colsIn = std::min(w - 1, x + r) - (x >= r ? x - r : 0) + 1;
      const std::uint32_t n = rowsIn * colsIn;
      out[0] = static_cast<std::uint8_t>(sb / n);
      out[1] = static_cast<std::uint8_t>(sg / n);
      out[2] = static_cast<std::uint8_t>(sr / n);
      out[3] = 0;
    }
  }
}

}  // namespace

void CImageARGB::BoxBlur(std::int32_t radius) {
  // A negative radius would give an empty window (a division by zero); it blurs nothing, as 0.
  if (pPixels == nullptr || radius <= 0) return;
  CImageARGB source(nWidth, nHeight);
  if (source.pPixels == nullptr) return;
  source.CopyFrom(*this);
  BoxFilter(source, *this, radius);
}

}  // namespace VantorImageUtility
