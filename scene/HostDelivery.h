// The last step of every frame: the read-back surface into the host's pixel buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <d3d9.h>

#if defined(__SSE2__) || defined(_M_X64)
#define R3D_STREAMING_STORES 1
#include <emmintrin.h>
#else
#define R3D_STREAMING_STORES 0
#endif

namespace r3d {

// About a core's share of the last-level cache.
inline constexpr std::size_t kStreamedFrameBytes = std::size_t{2} << 20;

// Bytes [begin, end) of a row as whole words, alpha ORed with `opaque` (which costs nothing
// beyond the copy).
inline void CopyWordsOpaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t begin,
                            std::size_t end, std::uint32_t opaque) {
  for (std::size_t x = begin; x < end; x += 4) {
    std::uint32_t word;
    std::memcpy(&word, src + x, 4);
    word |= opaque;
    std::memcpy(dst + x, &word, 4);
  }
}

inline void CopyRowOpaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t bytes,
                          std::uint32_t opaque, bool stream) {
  std::size_t x = 0;
#if R3D_STREAMING_STORES
  if (stream) {
    // Streaming stores want 16-byte aligned destinations; host rows are only word aligned
    // (a row that is not stays a copy of words).
    while (x < bytes && ((reinterpret_cast<std::uintptr_t>(dst) + x) & 15) != 0) x += 4;
    CopyWordsOpaque(src, dst, 0, x, opaque);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(opaque));
    for (; x + 16 <= bytes; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x));
      _mm_stream_si128(reinterpret_cast<__m128i*>(dst + x), _mm_or_si128(v, alpha));
    }
  }
#else
  (void)stream;
#endif
  CopyWordsOpaque(src, dst, x, bytes, opaque);
}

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
  const std::uint32_t opaque = keepAlpha ? 0u : 0xFF000000u;
  // A large frame goes straight to memory: its lines would only push the caller's data out of
  // the cache, and writing a line whole spares reading it first (this copy is memory-bound).
  const bool stream = rowBytes * height >= kStreamedFrameBytes;
  for (std::uint32_t y = 0; y < height; ++y, dst += stride, src += locked.Pitch)
    CopyRowOpaque(src, dst, rowBytes, opaque, stream);
#if R3D_STREAMING_STORES
  if (stream) _mm_sfence();
#endif
  readback->UnlockRect();
  return true;
}

}  // namespace r3d
