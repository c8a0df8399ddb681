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
  for (std::uint32_t y = 0; y < height; ++y, dst += stride, src += locked.Pitch) {
    std::memcpy(dst, src, rowBytes);
    if (!keepAlpha)
      for (std::size_t x = 3; x < rowBytes; x += 4) dst[x] = 255;
  }
  readback->UnlockRect();
  return true;
}

}  // namespace r3d
