// The device vertex of the scene geometry and the colour conversion from the host's floats.
#pragma once

#include <cmath>
#include <cstdint>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <d3d9.h>

struct BufferVertex {
  float x, y, z;
  float nx, ny, nz;
  D3DCOLOR diffuse;
  float u, v;
};
static_assert(sizeof(BufferVertex) == 36);

constexpr DWORD kBufferVertexFvf = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE | D3DFVF_TEX1;
static_assert(kBufferVertexFvf == 0x152);

namespace r3d {

// Each channel becomes trunc(v * 255) of which only the low 8 bits remain: no clamping, so 1.2
// gives 50 and -0.1 gives 231, as hosts that pass such colours have always seen.
inline std::uint32_t ColourChannel(float v) {
  const float scaled = v * 255.0f;
  // NaN and values beyond 64 bits would make the conversion undefined: they give 0.
  const auto wide = static_cast<std::int64_t>(std::fabs(scaled) < 9.2e18f ? scaled : 0.0f);
  return static_cast<std::uint32_t>(wide) & 0xFFu;
}

#if defined(__SSE2__) || defined(_M_X64)
// ColourChannel of the four lanes (red, green, blue, alpha) of `rgba`, packed as D3DCOLOR. The
// 32-bit conversion gives 0x80000000 for NaN and for magnitudes of 2^31 and more, whose low 8
// bits are 0 as ColourChannel's are: a float that large is a multiple of 256.
inline D3DCOLOR ConvertColour(__m128 rgba) {
  const __m128i channels =
      _mm_and_si128(_mm_cvttps_epi32(_mm_mul_ps(rgba, _mm_set1_ps(255.0f))), _mm_set1_epi32(0xFF));
  const __m128i bgra = _mm_shuffle_epi32(channels, _MM_SHUFFLE(3, 0, 1, 2));
  const __m128i words = _mm_packs_epi32(bgra, bgra);
  return static_cast<D3DCOLOR>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
}

inline D3DCOLOR ConvertColour(const float rgba[4]) { return ConvertColour(_mm_loadu_ps(rgba)); }
#else
inline D3DCOLOR ConvertColour(const float rgba[4]) {
  return (ColourChannel(rgba[3]) << 24) | (ColourChannel(rgba[0]) << 16) |
         (ColourChannel(rgba[1]) << 8) | ColourChannel(rgba[2]);
}
#endif

}  // namespace r3d
