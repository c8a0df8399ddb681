#include "ClearOps.h"

#include <emmintrin.h>
#if defined(__GNUC__) && defined(__x86_64__)
// Eight or sixteen words at a time; only functions marked for AVX2 or AVX-512 use the wide types.
#define SOFTD3D_WIDE_CLEAR 1
#include <immintrin.h>
#else
#define SOFTD3D_WIDE_CLEAR 0
#endif

#include <algorithm>
#include <cstring>

#include "Formats.h"
#include "PixelProgram.h"

namespace softd3d {

namespace {

// Fills `bytes` bytes at `row` with a 64-byte block of repeated pixels: fixed-size copies
// become wide stores, which a per-pixel loop does not reliably give at -O2.
void FillRow(std::uint8_t* row, std::size_t bytes, const std::uint8_t (&block)[64]) {
  std::size_t done = 0;
  for (; done + 64 <= bytes; done += 64) std::memcpy(row + done, block, 64);
  std::memcpy(row + done, block, bytes - done);
}

#if SOFTD3D_WIDE_CLEAR
// (word & keep) | set for the words of p[0, width) eight at a time; returns how many it did.
__attribute__((target("avx2"))) std::size_t KeepBits8(std::uint32_t* p, std::size_t width,
                                                      std::uint32_t keep, std::uint32_t set) {
  const __m256i keepLanes = _mm256_set1_epi32(static_cast<int>(keep));
  const __m256i setLanes = _mm256_set1_epi32(static_cast<int>(set));
  std::size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    auto* q = reinterpret_cast<__m256i*>(p + x);
    _mm256_storeu_si256(
        q, _mm256_or_si256(_mm256_and_si256(_mm256_loadu_si256(q), keepLanes), setLanes));
  }
  return x;
}

// The 16-lane forms; only functions marked so use the 512-bit types and mask registers.
#define SOFTD3D_AVX512_CLEAR __attribute__((target("avx512f")))

// KeepBits8 on a whole row, sixteen words at a time and the last under a mask.
SOFTD3D_AVX512_CLEAR void KeepBits16(std::uint32_t* p, std::size_t width, std::uint32_t keep,
                                     std::uint32_t set) {
  const __m512i keepLanes = _mm512_set1_epi32(static_cast<int>(keep));
  const __m512i setLanes = _mm512_set1_epi32(static_cast<int>(set));
  constexpr int kKeepOrSet = 0xEA;  // (a & b) | c as a ternary-logic table
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16)
    _mm512_storeu_si512(p + x, _mm512_ternarylogic_epi32(_mm512_loadu_si512(p + x), keepLanes,
                                                         setLanes, kKeepOrSet));
  if (x < width) {
    const auto tail = static_cast<__mmask16>((1u << (width - x)) - 1);
    _mm512_mask_storeu_epi32(p + x, tail,
                             _mm512_ternarylogic_epi32(_mm512_maskz_loadu_epi32(tail, p + x),
                                                       keepLanes, setLanes, kKeepOrSet));
  }
}

// FillWords with 64-byte stores, the row's last words under a mask.
SOFTD3D_AVX512_CLEAR void FillWords16(std::uint8_t* row, std::size_t count, std::uint32_t word) {
  const __m512i v = _mm512_set1_epi32(static_cast<int>(word));
  auto* p = reinterpret_cast<std::uint32_t*>(row);
  std::size_t x = 0;
  for (; x + 16 <= count; x += 16) _mm512_storeu_si512(p + x, v);
  if (x < count)
    _mm512_mask_storeu_epi32(p + x, static_cast<__mmask16>((1u << (count - x)) - 1), v);
}
#endif

// Fills `count` words at `row` with `word`: 16-byte stores, where the generic path would end
// every row of a tile with a library call for its tail.
void FillWords(std::uint8_t* row, std::size_t count, std::uint32_t word) {
  const __m128i v = _mm_set1_epi32(static_cast<int>(word));
  std::size_t x = 0;
  for (; x + 16 <= count; x += 16) {
    auto* q = reinterpret_cast<__m128i*>(row + 4 * x);
    _mm_storeu_si128(q, v);
    _mm_storeu_si128(q + 1, v);
    _mm_storeu_si128(q + 2, v);
    _mm_storeu_si128(q + 3, v);
  }
  for (; x + 4 <= count; x += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 4 * x), v);
  for (; x < count; ++x) std::memcpy(row + 4 * x, &word, 4);
}

}  // namespace

void FillPattern(const PixelImage& image, const RECT& r, const std::uint8_t* pixel) {
  const std::size_t width = static_cast<std::size_t>(r.right - r.left);
  const UINT bpp = image.bytesPerPixel;
  if (bpp == 4) {
    std::uint32_t word;
    std::memcpy(&word, pixel, 4);
#if SOFTD3D_WIDE_CLEAR
    const bool widest = PipelineAvx512Lanes();
#endif
    for (LONG y = r.top; y < r.bottom; ++y) {
      std::uint8_t* row = image.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(r.left) * 4;
#if SOFTD3D_WIDE_CLEAR
      if (widest) {
        FillWords16(row, width, word);
        continue;
      }
#endif
      FillWords(row, width, word);
    }
    return;
  }
  const bool uniform =
      std::all_of(pixel, pixel + bpp, [&](std::uint8_t b) { return b == pixel[0]; });
  std::uint8_t block[64];
  if (64 % bpp == 0)
    for (UINT i = 0; i < 64; i += bpp) std::memcpy(block + i, pixel, bpp);
  for (LONG y = r.top; y < r.bottom; ++y) {
    std::uint8_t* row = image.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(r.left) * bpp;
    if (uniform) {
      std::memset(row, pixel[0], width * bpp);
    } else if (64 % bpp == 0) {
      FillRow(row, width * bpp, block);
    } else {
      for (std::size_t x = 0; x < width; ++x) std::memcpy(row + x * bpp, pixel, bpp);
    }
  }
}

void ClearRect(const PixelImage& target, const RECT& r, D3DCOLOR color) {
  std::uint8_t pixel[16];
  if (EncodeColor(target.format, color, pixel) != target.bytesPerPixel) return;
  FillPattern(target, r, pixel);
}

void ClearDepthStencil(const PixelImage& depth, const RECT& r, DWORD flags, float z,
                       DWORD stencil) {
  const bool clearZ = (flags & D3DCLEAR_ZBUFFER) != 0;
  const bool clearS = (flags & D3DCLEAR_STENCIL) != 0;
  if (depth.format == D3DFMT_D16) {
    if (!clearZ) return;
    const std::uint16_t word = EncodeDepth16(z);
    FillPattern(depth, r, reinterpret_cast<const std::uint8_t*>(&word));
    return;
  }
  if (depth.format != D3DFMT_D24S8) return;
  const std::uint32_t value = EncodeDepth24(z) | (stencil & 0xFFu);
  if (clearZ && clearS) {
    FillPattern(depth, r, reinterpret_cast<const std::uint8_t*>(&value));
    return;
  }
  // One part only: keep the other bits of every word.
  const std::uint32_t keep = clearZ ? 0x000000FFu : 0xFFFFFF00u;
  const std::uint32_t set = value & ~keep;
  const std::size_t width = static_cast<std::size_t>(r.right - r.left);
#if SOFTD3D_WIDE_CLEAR
  const bool wide = PipelineWideLanes();
  const bool widest = PipelineAvx512Lanes();
#endif
  for (LONG y = r.top; y < r.bottom; ++y) {
    auto* p = reinterpret_cast<std::uint32_t*>(depth.Row(static_cast<UINT>(y))) + r.left;
    std::size_t x = 0;
#if SOFTD3D_WIDE_CLEAR
    if (widest) {
      KeepBits16(p, width, keep, set);
      continue;
    }
    if (wide) x = KeepBits8(p, width, keep, set);
#endif
    const __m128i keepLanes = _mm_set1_epi32(static_cast<int>(keep));
    const __m128i setLanes = _mm_set1_epi32(static_cast<int>(set));
    for (; x + 4 <= width; x += 4) {
      auto* q = reinterpret_cast<__m128i*>(p + x);
      _mm_storeu_si128(q, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(q), keepLanes), setLanes));
    }
    for (; x < width; ++x) p[x] = (p[x] & keep) | set;
  }
}

}  // namespace softd3d
