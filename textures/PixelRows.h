// Copies of 32-bit host pixel blocks: one block when both sides have the same row pitch,
// row by row otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace r3d {

// Copies `rows` rows. With equal pitches the whole pitch x rows block is copied at once, so
// both buffers must span pitch x rows bytes; otherwise rowBytes of each row are copied.
inline void CopyPixelRows(void* dst, std::size_t dstPitch, const void* src, std::size_t srcPitch,
                          std::size_t rowBytes, std::size_t rows) {
  if (rows == 0) return;
  if (dstPitch == srcPitch) {
    std::memcpy(dst, src, dstPitch * rows);
    return;
  }
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  for (std::size_t y = 0; y < rows; ++y, d += dstPitch, s += srcPitch) std::memcpy(d, s, rowBytes);
}

}  // namespace r3d
