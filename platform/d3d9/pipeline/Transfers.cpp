/*
 * Copies a rectangle of pixels into another image, resizing and converting the format where the
 * two sides differ. StretchImage picks the cheapest route that gives the same picture: a
 * row-by-row copy at 1:1 in one format, a gather of whole pixels when each destination pixel comes
 * from a single texel, or else a weighted sum in Rgba floats. The last two follow tap lists built
 * once per axis, which the row chunks then only read. Horizontal and vertical taps are
 * independent, so a texel's weight is the product of its two axis weights.
 */
#include "Transfers.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "Formats.h"

namespace softd3d {
namespace {

// Source taps for each destination coordinate along one axis: taps[first[i] .. first[i+1]).
struct AxisTaps {
  // Holds one entry per destination coordinate plus a closing one, so first[i + 1] exists for the
  // last coordinate too.
  std::vector<std::uint32_t> first;
  // Absolute source coordinates, with the rectangle's own left or top already added.
  std::vector<LONG> index;
  std::vector<float> weight;
};

// Each coordinate's weights sum to 1, so flat areas keep their value. Relies on sEnd > sBegin. The
// arithmetic is in 64 bits because (2x + 1) * sw passes 32-bit range once both extents reach about
// 32768.
void BuildTaps(LONG sBegin, LONG sEnd, LONG dBegin, LONG dEnd, ResampleFilter filter,
               AxisTaps* taps) {
  const std::int64_t sw = sEnd - sBegin;
  const std::int64_t dw = dEnd - dBegin;
  if (filter == ResampleFilter::kTriangle)
    filter = sw > dw ? ResampleFilter::kBox : ResampleFilter::kLinear;
  // When not shrinking, a box footprint is at most one texel wide, so the nearest texel stands in
  // for it. kTriangle never arrives here as kBox in that case, having become kLinear above.
  if (filter == ResampleFilter::kBox && sw <= dw) filter = ResampleFilter::kPoint;
  taps->first.clear();
  taps->index.clear();
  taps->weight.clear();
  taps->first.reserve(static_cast<std::size_t>(dw) + 1);
  for (std::int64_t x = 0; x < dw; ++x) {
    taps->first.push_back(static_cast<std::uint32_t>(taps->index.size()));
    switch (filter) {
      case ResampleFilter::kPoint: {
        // floor((x + 0.5) * sw / dw) in integers.
        const std::int64_t i = ((2 * x + 1) * sw) / (2 * dw);
        // Shrinking 4 texels to 2 picks i = 4 / 4 = 1 and 12 / 4 = 3. The result stays below sw,
        // so no clamp is needed.
        taps->index.push_back(static_cast<LONG>(sBegin + i));
        taps->weight.push_back(1.0f);
        break;
      }
      case ResampleFilter::kLinear: {
        // u = ((2x + 1) sw - dw) / (2 dw); i0 = floor(u), f = u - i0, exactly.
        const std::int64_t num = (2 * x + 1) * sw - dw;
        const std::int64_t den = 2 * dw;
        // Division truncates towards zero, so a negative num needs its own rounding down.
        // Enlarging 2 to 4, x = 0 gives num = -2, den = 8, i0 = -1 and f = 0.75.
        std::int64_t i0 = num >= 0 ? num / den : -((-num + den - 1) / den);
        const float f = static_cast<float>(num - i0 * den) / static_cast<float>(den);
        // Taps beyond the rectangle repeat its edge texel, never a neighbour outside it. In the 2
        // to 4 case, x = 0 puts both weights, 0.25 and 0.75, on texel 0.
        const LONG a = static_cast<LONG>(std::clamp<std::int64_t>(i0, 0, sw - 1) + sBegin);
        const LONG b = static_cast<LONG>(std::clamp<std::int64_t>(i0 + 1, 0, sw - 1) + sBegin);
        taps->index.push_back(a);
        taps->weight.push_back(1.0f - f);
        // Dropping a zero-weight tap leaves exactly one tap on a texel centre, as when 3 texels
        // shrink to 1; StretchImage can then take its point route.
        if (f != 0.0f) {
          taps->index.push_back(b);
          taps->weight.push_back(f);
        }
        break;
      }
      default: {
        // Footprint [x sw / dw, (x + 1) sw / dw) in source texels; work in units of 1 / dw.
        const std::int64_t lo = x * sw;
        const std::int64_t hi = (x + 1) * sw;
        for (std::int64_t i = lo / dw; i * dw < hi; ++i) {
          // Shrinking 3 to 2, x = 0 covers [0, 3) in units of 1/2 texel: texel 0 overlaps by 2 and
          // texel 1 by 1, giving weights 2/3 and 1/3. The overlaps add up to hi - lo = sw, hence
          // the divisor.
          const std::int64_t overlap = std::min(hi, (i + 1) * dw) - std::max(lo, i * dw);
          if (overlap <= 0) continue;
          taps->index.push_back(static_cast<LONG>(sBegin + i));
          taps->weight.push_back(static_cast<float>(overlap) / static_cast<float>(sw));
        }
        break;
      }
    }
  }
  taps->first.push_back(static_cast<std::uint32_t>(taps->index.size()));
}

// Point sampling in one format: pixels are moved as bytes, so every format keeps its bits.
void PointGather(const PixelImage& source, const PixelImage& destination, const RECT& d,
                 const AxisTaps& xs, const AxisTaps& ys) {
  const UINT bpp = source.bytesPerPixel;
  const LONG width = d.right - d.left;
  ForRowChunks(static_cast<UINT>(d.bottom - d.top), static_cast<std::size_t>(width) * bpp,
               [&](UINT begin, UINT end) {
                 for (UINT y = begin; y < end; ++y) {
                   const std::uint8_t* srcRow = source.Row(static_cast<UINT>(ys.index[y]));
                   std::uint8_t* dstRow = destination.Row(static_cast<UINT>(d.top) + y) +
                                          static_cast<std::size_t>(d.left) * bpp;
                   if (bpp == 4) {
                     // The constant size lets the compiler turn each memcpy into one load and
                     // store instead of a variable-length copy.
                     auto* out = reinterpret_cast<std::uint32_t*>(dstRow);
                     for (LONG x = 0; x < width; ++x)
                       std::memcpy(out + x, srcRow + static_cast<std::size_t>(xs.index[x]) * 4, 4);
                   } else {
                     for (LONG x = 0; x < width; ++x)
                       std::memcpy(dstRow + static_cast<std::size_t>(x) * bpp,
                                   srcRow + static_cast<std::size_t>(xs.index[x]) * bpp, bpp);
                   }
                 }
               });
}

}  // namespace

// Relies on both images having the same bytes per pixel, as only the source's is used. The
// rectangle must lie inside both images: nothing is clipped here.
void CopyImageRect(const PixelImage& source, const RECT& s, const PixelImage& destination, LONG x,
                   LONG y) {
  const UINT bpp = source.bytesPerPixel;
  const std::size_t rowBytes = static_cast<std::size_t>(s.right - s.left) * bpp;
  ForRowChunks(static_cast<UINT>(s.bottom - s.top), rowBytes, [&](UINT begin, UINT end) {
    for (UINT row = begin; row < end; ++row) {
      // memmove, since the two spans of a row may overlap when both images share memory.
      std::memmove(
          destination.Row(static_cast<UINT>(y) + row) + static_cast<std::size_t>(x) * bpp,
          source.Row(static_cast<UINT>(s.top) + row) + static_cast<std::size_t>(s.left) * bpp,
          rowBytes);
    }
  });
}

// Returns false for formats it cannot convert or when memory runs out. A failure inside a chunk
// can leave the destination partly written; the earlier ones leave it untouched.
bool StretchImage(const PixelImage& source, const RECT& s, const PixelImage& destination,
                  const RECT& d, ResampleFilter filter) {
  const bool sameFormat = source.format == destination.format;
  const bool sameSize =
      s.right - s.left == d.right - d.left && s.bottom - s.top == d.bottom - d.top;
  if (sameFormat && sameSize) {
    // Every filter reproduces the source exactly at 1:1.
    CopyImageRect(source, s, destination, d.left, d.top);
    return true;
  }
  // Comes after the 1:1 copy, which needs no conversion and so takes any format, but before the
  // point route, which is therefore limited to convertible formats as well.
  if (!IsConvertibleColorFormat(source.format) || !IsConvertibleColorFormat(destination.format))
    return false;
  AxisTaps xs, ys;
  try {
    BuildTaps(s.left, s.right, d.left, d.right, filter, &xs);
    BuildTaps(s.top, s.bottom, d.top, d.bottom, filter, &ys);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Every coordinate has at least one tap, so a total equal to the number of coordinates means
  // exactly one each. PointGather ignores weights and uses the coordinate itself as tap number, so
  // both conditions must hold.
  const bool pointOnly =
      xs.index.size() + 1 == xs.first.size() && ys.index.size() + 1 == ys.first.size() &&
      std::all_of(xs.weight.begin(), xs.weight.end(), [](float w) { return w == 1.0f; }) &&
      std::all_of(ys.weight.begin(), ys.weight.end(), [](float w) { return w == 1.0f; });
  if (pointOnly && sameFormat) {
    PointGather(source, destination, d, xs, ys);
    return true;
  }

  const LONG dWidth = d.right - d.left;
  const LONG sWidth = s.right - s.left;
  // Atomic so that chunks on different threads can set it; the exception is caught within the
  // chunk and reported through this flag.
  std::atomic<bool> failed{false};
  ForRowChunks(
      static_cast<UINT>(d.bottom - d.top),
      static_cast<std::size_t>(dWidth) * destination.bytesPerPixel * 4, [&](UINT begin, UINT end) {
        std::vector<Rgba> sourceRow, accumulated;
        try {
          sourceRow.resize(static_cast<std::size_t>(sWidth));
          accumulated.resize(static_cast<std::size_t>(dWidth));
        } catch (const std::bad_alloc&) {
          failed = true;
          return;
        }
        for (UINT y = begin; y < end; ++y) {
          // The row buffer is reused for the whole chunk, so the previous row's sums must go
          // first.
          std::fill(accumulated.begin(), accumulated.end(), Rgba{0, 0, 0, 0});
          for (std::uint32_t t = ys.first[y]; t < ys.first[y + 1]; ++t) {
            const float wy = ys.weight[t];
            const std::uint8_t* row = source.Row(static_cast<UINT>(ys.index[t])) +
                                      static_cast<std::size_t>(s.left) * source.bytesPerPixel;
            ReadRow(source.format, row, sourceRow.size(), sourceRow.data());
            for (LONG x = 0; x < dWidth; ++x) {
              Rgba sum{0, 0, 0, 0};
              for (std::uint32_t k = xs.first[x]; k < xs.first[x + 1]; ++k) {
                // sourceRow starts at s.left while the taps hold absolute coordinates, hence the
                // subtraction.
                const Rgba& p = sourceRow[static_cast<std::size_t>(xs.index[k] - s.left)];
                const float w = xs.weight[k];
                sum.r += p.r * w;
                sum.g += p.g * w;
                sum.b += p.b * w;
                sum.a += p.a * w;
              }
              Rgba& acc = accumulated[static_cast<std::size_t>(x)];
              // With 3 to 2 on both axes, the first pixel takes 2/3 * 2/3 = 4/9 of the corner
              // texel, 2/9 of each side neighbour and 1/9 of the diagonal one.
              acc.r += sum.r * wy;
              acc.g += sum.g * wy;
              acc.b += sum.b * wy;
              acc.a += sum.a * wy;
            }
          }
          // Converted only once all vertical taps are in, so intermediate sums keep float
          // precision.
          WriteRow(destination.format, accumulated.data(), accumulated.size(),
                   destination.Row(static_cast<UINT>(d.top) + y) +
                       static_cast<std::size_t>(d.left) * destination.bytesPerPixel);
        }
      });
  return !failed;
}

}  // namespace softd3d
