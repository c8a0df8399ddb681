// The last step of every frame: the read-back surface into the host's pixel buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <d3d9.h>

namespace r3d {

// Copies height rows of width x 4 bytes from the locked read-back surface into the host
// buffer, rows `stride` apart; the bytes after width x 4 in each host row are never written.
// Alpha becomes 255 unless `keepAlpha`. A failed lock is stored in *hrLast and gives false.
inline bool CopyFrameToHost(IDirect3DSurface9* readback, void* pBuffer, unsigned int stride,
                            std::uint32_t width, std::uint32_t height, bool keepAlpha,
                            HRESULT* hrLast) {
  D3DLOCKED_RECT locked{};
  const HRESULT hr = readback->LockRect(&locked, nullptr, D3DLOCK_READONLY);
  if (FAILED(hr)) {
    *hrLast = hr;
    return false;
  }
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  auto* dst = static_cast<std::uint8_t*>(pBuffer);
  const auto* src = static_cast<const std::uint8_t*>(locked.pBits);
  // Whole words, so that forcing alpha to 255 costs nothing beyond the copy.
  const std::uint32_t opaque = keepAlpha ? 0u : 0xFF000000u;
  for (std::uint32_t y = 0; y < height; ++y, dst += stride, src += locked.Pitch) {
    for (std::size_t x = 0; x < rowBytes; x += 4) {
      std::uint32_t word;
      std::memcpy(&word, src + x, 4);
      word |= opaque;
      std::memcpy(dst + x, &word, 4);
    }
  }
  readback->UnlockRect();
  return true;
}

}  // namespace r3d
