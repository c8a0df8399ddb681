/*
 * Averages every column over a three-row window that slides down the image, keeping running sums
 * so that no row is summed afresh. Each step adds the row below and removes the row two above,
 * then divides. Results collect in a separate buffer and reach the image only after the last row,
 * because the sums must remove exactly the bytes they added; a failed allocation therefore leaves
 * the image unchanged.
 */
#include "drawing/VerticalSmoothing.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace r3d {
namespace {

// Running sums of one column over the rows of the window.
struct ColumnSums {
  std::vector<std::uint32_t> blue, green, red, alpha, count;
  explicit ColumnSums(int width)
      : blue(width), green(width), red(width), alpha(width), count(width) {}

  // Adds (sign +1) or removes (sign -1) a row's non-transparent pixels.
  void Apply(const unsigned char* row, int width, int sign) {
    for (int x = 0; x < width; ++x) {
      const unsigned char* p = row + 4 * x;
      if (p[3] == 0) continue;
      // The cast turns -1 into 4294967295; unsigned arithmetic wraps modulo 2^32, so adding s *
      // p[0] then subtracts p[0] exactly.
      const auto s = static_cast<std::uint32_t>(sign);
      blue[x] += s * p[0];
      green[x] += s * p[1];
      red[x] += s * p[2];
      alpha[x] += s * p[3];
      count[x] += s;
    }
  }
};

}  // namespace

bool SmoothVertically(unsigned char* image, int width, int height, int stride,
                      const unsigned char* mask) {
  if (image == nullptr || mask == nullptr) return false;
  if (height < 3 || width <= 0) return true;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  auto row = [&](int y) { return image + static_cast<std::ptrdiff_t>(y) * stride; };
  try {
    ColumnSums sums(width);
    std::vector<unsigned char> output(rowBytes * static_cast<std::size_t>(height));
    sums.Apply(row(0), width, 1);
    sums.Apply(row(1), width, 1);
    for (int y = 0; y < height; ++y) {
      // Rows 0 and 1 are already in the sums, so y = 0 adds nothing; with five rows, y = 2 adds
      // row 3 and drops row 0.
      if (y >= 1 && y + 1 < height) sums.Apply(row(y + 1), width, 1);
      if (y >= 2) sums.Apply(row(y - 2), width, -1);
      const std::uint32_t rows = (y == 0 || y == height - 1) ? 2 : 3;
      const unsigned char* in = row(y);
      const unsigned char* maskRow = mask + rowBytes * static_cast<std::size_t>(y);
      unsigned char* out = output.data() + rowBytes * static_cast<std::size_t>(y);
      for (int x = 0; x < width; ++x) {
        const std::uint32_t n = sums.count[x];
        // The test for n == 0 also guards the divisions below.
        if (n == 0 || maskRow[4 * x] == 255) {
          std::memcpy(out + 4 * x, in + 4 * x, 4);
          continue;
        }
        out[4 * x + 0] = static_cast<unsigned char>(sums.blue[x] / n);
        out[4 * x + 1] = static_cast<unsigned char>(sums.green[x] / n);
        out[4 * x + 2] = static_cast<unsigned char>(sums.red[x] / n);
        // With alphas 255, 0, 255 the colours divide by n = 2, but alpha becomes 510 / 3 = 170.
        out[4 * x + 3] = static_cast<unsigned char>(sums.alpha[x] / rows);
      }
    }
    for (int y = 0; y < height; ++y)
      std::memcpy(row(y), output.data() + rowBytes * static_cast<std::size_t>(y), rowBytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace r3d
