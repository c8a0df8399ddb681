// What the pixel stages share (internal to the pixel routines): lanes of a batch, saturation
// and rounding, and the interpolation of a batch's position and varyings. Every stage computes
// with the same IEEE operations in the same order whatever its form (scalar, 4 or 8 lanes), so
// that every routine and fast path gives the bytes of the general routine.
#pragma once

#include <emmintrin.h>
#if defined(__GNUC__) && defined(__x86_64__)
// The 8-lane forms; only functions marked SOFTD3D_AVX2 use the 256-bit types.
#define SOFTD3D_WIDE_LANES 1
#include <immintrin.h>
#else
#define SOFTD3D_WIDE_LANES 0
#endif

#include <cstdint>

#include "PixelProgram.h"

#if SOFTD3D_WIDE_LANES
// Functions of the 8-lane forms carry the target attribute instead of their files being built
// for AVX2: inline functions of shared headers built that way could be the copy the linker
// keeps for the whole program, which then fails on CPUs without AVX2. The attribute leaves FMA
// off, so no multiply-add is contracted into one rounding. 256-bit add, sub, mul, div, min, max
// and conversions round every lane as their 128-bit forms do, so each function gives the bytes
// of its 4-lane counterpart, operation for operation.
#define SOFTD3D_AVX2 __attribute__((target("avx2")))
// The 16-lane forms, likewise. AVX-512 brings FMA with it: the pipeline is built with
// -ffp-contract=off, so that no a * b + c there is fused into one rounding either.
#define SOFTD3D_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl")))
#endif

namespace softd3d::pixel {

using Lanes = float[kBatchSize];
constexpr unsigned kAllLanes = 0xFF;

// NaN reads as 0 so that nothing undefined reaches integer conversions.
inline float Sat(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// Four-lane forms of the per-lane arithmetic. They use only SSE2 (the x86-64 baseline) and the
// same IEEE operations in the same order as the scalar forms, so results are identical.
inline __m128 Sat4(__m128 v) {
  // max returns its second operand for NaN: NaN -> 0, as Sat.
  return _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(1.0f));
}
// out = (a * dx + base) * w for 8 lanes.
inline void PlaneTimesW(float a, float base, const float* dx, const float* w, float* out) {
  const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(base);
  for (int h = 0; h < 8; h += 4)
    _mm_storeu_ps(out + h, _mm_mul_ps(_mm_add_ps(_mm_mul_ps(va, _mm_loadu_ps(dx + h)), vb),
                                      _mm_loadu_ps(w + h)));
}
inline std::uint32_t ToUnorm8(float v) {
  return static_cast<std::uint32_t>(Sat(v) * 255.0f + 0.5f);
}

inline bool IsUnorm(std::uint32_t format) {
  return format == D3DFMT_A8R8G8B8 || format == D3DFMT_X8R8G8B8;
}

// Varying `v` of the lanes at offsets `dx` from the reference, as the pixel routine computes it.
inline void InterpolateVarying(const ShadeContext& c, std::uint32_t flatMask, unsigned v,
                               const float* dx, float dy, const float* w, float* out) {
  const Plane& p = c.planes[2 + v];
  if (flatMask & (1u << v)) {
    for (unsigned i = 0; i < kBatchSize; ++i) out[i] = p.c;
  } else {
    PlaneTimesW(p.dx, p.dy * dy + p.c, dx, w, out);
  }
}

// Offsets from the reference point and 1/w of a batch, as the pixel routine computes them.
inline void BatchPosition(const ShadeContext& c, int x, int y, float* dx, float* dy, float* z,
                          float* w) {
  for (unsigned i = 0; i < kBatchSize; ++i)
    dx[i] = static_cast<float>(x + static_cast<int>(i)) - c.refX;
  *dy = static_cast<float>(y) - c.refY;
  const Plane& zp = c.planes[0];
  const Plane& qp = c.planes[1];
  const float zdx = zp.dx, zbase = zp.dy * *dy + zp.c, qdx = qp.dx, qbase = qp.dy * *dy + qp.c;
  const __m128 a = _mm_set1_ps(zdx), b = _mm_set1_ps(zbase), qa = _mm_set1_ps(qdx),
               qb = _mm_set1_ps(qbase), one = _mm_set1_ps(1.0f);
  for (int h = 0; h < 8; h += 4) {
    const __m128 d = _mm_loadu_ps(dx + h);
    _mm_storeu_ps(z + h, _mm_add_ps(_mm_mul_ps(a, d), b));
    _mm_storeu_ps(w + h, _mm_div_ps(one, _mm_add_ps(_mm_mul_ps(qa, d), qb)));
  }
}

}  // namespace softd3d::pixel
