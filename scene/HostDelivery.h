// The last step of every frame: the read-back surface into the host's pixel buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <windows.h>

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

// Rows [begin, end) of a frame: from the locked read-back surface into the host buffer.
struct FrameRows {
  const std::uint8_t* src;
  std::uint8_t* dst;
  std::ptrdiff_t srcPitch;
  std::size_t dstStride, rowBytes;
  std::uint32_t opaque;
  bool stream;

  void Copy(std::uint32_t begin, std::uint32_t end) const {
    for (std::uint32_t y = begin; y < end; ++y)
      CopyRowOpaque(src + static_cast<std::ptrdiff_t>(y) * srcPitch, dst + y * dstStride, rowBytes,
                    opaque, stream);
#if R3D_STREAMING_STORES
    if (stream) _mm_sfence();
#endif
  }
};

// The last step of a frame for a host that reads its pixels: height rows of width x 4 bytes
// from the read-back surface into the host buffer, rows `stride` apart; the bytes after
// width x 4 in each host row are never written. Alpha becomes 255 unless `keepAlpha`. A failed
// lock is stored in *hrLast and gives false.
//
// One thread moves a large frame at about half the rate the memory allows, so the rows
// of one are split between the caller and helper threads, started with the first such frame
// and ended with this object. Without them (they could not be started) the caller copies every
// row. One frame at a time: callers are serialised.
class CFrameDelivery {
 public:
  CFrameDelivery();
  ~CFrameDelivery();
  CFrameDelivery(const CFrameDelivery&) = delete;
  CFrameDelivery& operator=(const CFrameDelivery&) = delete;

  bool Copy(IDirect3DSurface9* readback, void* pBuffer, unsigned int stride, std::uint32_t width,
            std::uint32_t height, bool keepAlpha, HRESULT* hrLast);

  // Frames from this size on are split.
  static constexpr std::size_t kBandedFrameBytes = std::size_t{4} << 20;
  static constexpr unsigned kBands = 4;  // the caller's and the helpers'

 private:
  struct Helper {
    CFrameDelivery* pOwner = nullptr;
    unsigned nBand = 0;
    HANDLE hThread = nullptr;
    HANDLE hGo = nullptr;    // auto-reset: a band to copy, or bQuit
    HANDLE hDone = nullptr;  // auto-reset: the band is copied
  };
  static DWORD WINAPI HelperProc(LPVOID pParameter);
  void StartHelpers();  // all of them, or none
  void StopHelpers();
  std::uint32_t BandBegin(unsigned band) const {
    return static_cast<std::uint32_t>(std::uint64_t{nRows} * band / kBands);
  }

  CRITICAL_SECTION csCopy{};
  Helper helpers[kBands - 1];
  unsigned nHelpers = 0;  // started: none, or one per band but the caller's
  bool bTriedStart = false;
  bool bQuit = false;
  FrameRows rows{};  // the frame being copied, set before the helpers' hGo
  std::uint32_t nRows = 0;
};

}  // namespace r3d
