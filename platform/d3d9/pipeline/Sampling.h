// Texture sampling (internal to the pixel routines): texel formats, coordinate quantisation and
// address modes shared by the sampler and the fast paths that read texels themselves. The
// sampler itself is SampleTexture, declared with the pixel routines.
#pragma once

#include <cstdint>

#include "PixelStage.h"

namespace softd3d::pixel {

enum TexelFormat : std::uint8_t {
  kTexNone = 0,
  kTexA8R8G8B8,
  kTexX8R8G8B8,
  kTexR32F,
  kTexG16R16F,
  kTexA16B16G16R16F,
};

inline bool Is8Bit(std::uint8_t format) { return format == kTexA8R8G8B8 || format == kTexX8R8G8B8; }

// Texel coordinates carry 8 fractional bits, as a fixed-point sampler's would; this keeps a
// coordinate that lands on a texel centre within rounding exactly on it. Coordinates are
// clamped far outside any texture first (NaN goes to the lower bound).
inline std::int64_t QuantizeTexel(float x) {
  float f = x * 256.0f + 0.5f;
  f = f > -4194304.0f ? (f < 4194304.0f ? f : 4194304.0f) : -4194304.0f;
  const std::int32_t t = static_cast<std::int32_t>(f);
  return t - (static_cast<float>(t) > f ? 1 : 0);
}

// Index of texel `i` under `mode` in a row of `n`, or -1 for the border colour.
inline int Address(std::int64_t i, int n, DWORD mode) {
  // Every mode maps the texture's own range onto itself; only the rest needs the rule.
  if (i >= 0 && i < n) return static_cast<int>(i);
  switch (mode) {
    case D3DTADDRESS_MIRROR: {
      const std::int64_t period = 2 * static_cast<std::int64_t>(n);
      std::int64_t m = i % period;
      if (m < 0) m += period;
      return static_cast<int>(m < n ? m : period - 1 - m);
    }
    case D3DTADDRESS_CLAMP:
      return static_cast<int>(i < 0 ? 0 : (i >= n ? n - 1 : i));
    case D3DTADDRESS_BORDER:
      return i < 0 || i >= n ? -1 : static_cast<int>(i);
    case D3DTADDRESS_MIRRORONCE: {
      const std::int64_t j = i < 0 ? -1 - i : i;
      return static_cast<int>(j >= n ? n - 1 : j);
    }
    default: {  // WRAP
      std::int64_t m = i % n;
      if (m < 0) m += n;
      return static_cast<int>(m);
    }
  }
}

// QuantizeTexel on four lanes: the same clamp (NaN to the lower bound), truncation and floor.
inline __m128i QuantizeTexel4(__m128 x) {
  const __m128 f =
      _mm_min_ps(_mm_max_ps(_mm_add_ps(_mm_mul_ps(x, _mm_set1_ps(256.0f)), _mm_set1_ps(0.5f)),
                            _mm_set1_ps(-4194304.0f)),
                 _mm_set1_ps(4194304.0f));
  const __m128i t = _mm_cvttps_epi32(f);
  // Adding the all-ones compare result subtracts one where the truncation rounded up.
  return _mm_add_epi32(t, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(t), f)));
}

// Bit i set for the lanes i of [0, 4) where x is in [0, n).
inline unsigned InRange4(__m128i x, int n) {
  const __m128i inside = _mm_andnot_si128(_mm_cmplt_epi32(x, _mm_setzero_si128()),
                                          _mm_cmplt_epi32(x, _mm_set1_epi32(n)));
  return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(inside)));
}

}  // namespace softd3d::pixel
