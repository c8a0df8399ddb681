// For the fuzz targets: a mutated PNG almost never keeps its chunk CRCs, so the decoders would
// refuse nearly every input at the CRC check. The targets decode each PNG input once as it is
// and once with its CRCs made right, so that mutations reach the rest of the decoder too.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// A copy of `data` with every whole chunk's CRC recomputed; empty when it is no PNG.
inline std::vector<std::uint8_t> WithPngCrcsFixed(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (size < 8 || std::memcmp(data, kSignature, 8) != 0) return {};
  std::vector<std::uint8_t> png(data, data + size);
  for (std::size_t at = 8; size - at >= 12;) {
    const std::uint32_t length =
        (std::uint32_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    if (size - at - 12 < length) break;
    const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + at + 4, length + 4));
    for (int i = 0; i < 4; ++i)
      png[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at += 12 + std::size_t{length};
  }
  return png;
}
