#include "PixelProgram.h"

#include <emmintrin.h>
#if defined(__GNUC__) && defined(__x86_64__)
// The object routine's 8-lane form; only functions marked for AVX2 use its 256-bit types.
#define SOFTD3D_WIDE_LANES 1
#include <immintrin.h>
#else
#define SOFTD3D_WIDE_LANES 0
#endif

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "DeviceState.h"
#include "Formats.h"

namespace softd3d {
namespace {

using Lanes = float[kBatchSize];
constexpr unsigned kAllLanes = 0xFF;

std::atomic<bool> gFastPaths{true};

// Whether the CPU (and the operating system, which must save the 256-bit registers) runs
// AVX2 code.
bool CpuHasAvx2() {
#if SOFTD3D_WIDE_LANES
  // Static initialisers may run before the compiler runtime's own detection.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}
std::atomic<bool> gWideLanes{CpuHasAvx2()};
std::atomic<std::uint64_t> gEpoch{1};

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

enum TexelFormat : std::uint8_t {
  kTexNone = 0,
  kTexA8R8G8B8,
  kTexX8R8G8B8,
  kTexR32F,
  kTexG16R16F,
  kTexA16B16G16R16F,
};

inline void FetchTexel(const PixelImage& image, std::uint8_t format, int x, int y, float* out) {
  const std::uint8_t* p =
      image.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x) * image.bytesPerPixel;
  switch (format) {
    case kTexA8R8G8B8:
    case kTexX8R8G8B8:
      out[0] = static_cast<float>(p[2]) / 255.0f;
      out[1] = static_cast<float>(p[1]) / 255.0f;
      out[2] = static_cast<float>(p[0]) / 255.0f;
      out[3] = format == kTexA8R8G8B8 ? static_cast<float>(p[3]) / 255.0f : 1.0f;
      return;
    case kTexR32F:
      std::memcpy(out, p, 4);
      out[1] = out[2] = out[3] = 1.0f;
      return;
    case kTexG16R16F:
    case kTexA16B16G16R16F: {
      std::uint16_t h[4] = {0, 0, 0, 0};
      std::memcpy(h, p, format == kTexG16R16F ? 4 : 8);
      out[0] = HalfToFloat(h[0]);
      out[1] = HalfToFloat(h[1]);
      out[2] = format == kTexG16R16F ? 1.0f : HalfToFloat(h[2]);
      out[3] = format == kTexG16R16F ? 1.0f : HalfToFloat(h[3]);
      return;
    }
    default:
      out[0] = out[1] = out[2] = 0.0f;
      out[3] = 1.0f;
      return;
  }
}

// floor() without a library call (the baseline instruction set has no rounding instruction).
inline std::int64_t FloorToInt(double d) {
  const std::int64_t t = static_cast<std::int64_t>(d);
  return t - (static_cast<double>(t) > d ? 1 : 0);
}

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

inline void BorderColor(D3DCOLOR c, float* out) {
  out[0] = static_cast<float>((c >> 16) & 0xFF) / 255.0f;
  out[1] = static_cast<float>((c >> 8) & 0xFF) / 255.0f;
  out[2] = static_cast<float>(c & 0xFF) / 255.0f;
  out[3] = static_cast<float>(c >> 24) / 255.0f;
}

// Address modes resolved once per batch: the general rule, or the two common cases.
enum AddressKind { kAddressGeneral, kAddressWrapPow2, kAddressClamp, kAddressMirrorPow2 };

template <int kKind>
inline int AddressAs(std::int64_t i, int n, DWORD mode) {
  if (kKind == kAddressWrapPow2) return static_cast<int>(i & (n - 1));
  if (kKind == kAddressMirrorPow2) {
    // For a power-of-two period the masked value equals the non-negative remainder.
    const std::int64_t m = i & (2 * static_cast<std::int64_t>(n) - 1);
    return static_cast<int>(m < n ? m : 2 * static_cast<std::int64_t>(n) - 1 - m);
  }
  if (kKind == kAddressClamp) return static_cast<int>(i < 0 ? 0 : (i >= n ? n - 1 : i));
  return Address(i, n, mode);
}

inline bool Is8Bit(std::uint8_t format) { return format == kTexA8R8G8B8 || format == kTexX8R8G8B8; }

// The four channels of an 8-bit texel (or the border) as integers 0..255, r g b a.
inline void Texel8(const PixelImage& image, bool alpha, int x, int y, const std::uint8_t* border,
                   int* out) {
  if (x < 0 || y < 0) {
    for (int c = 0; c < 4; ++c) out[c] = border[c];
    return;
  }
  const std::uint8_t* p = image.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x) * 4;
  out[0] = p[2];
  out[1] = p[1];
  out[2] = p[0];
  out[3] = alpha ? p[3] : 255;
}

inline void TexelFloat(const PixelImage& image, std::uint8_t format, D3DCOLOR borderColor, int x,
                       int y, float* out) {
  if (x < 0 || y < 0) {
    BorderColor(borderColor, out);
    return;
  }
  FetchTexel(image, format, x, y, out);
}

// A texel as packed B, G, R, A bytes (the A8R8G8B8 word), alpha forced to 255 without alpha;
// the border colour when x or y is -1.
inline std::uint32_t PackedTexel8(const PixelImage& image, bool alpha, int x, int y,
                                  std::uint32_t border) {
  if (x < 0 || y < 0) return border;
  std::uint32_t t;
  std::memcpy(&t, image.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x) * 4, 4);
  return alpha ? t : (t | 0xFF000000u);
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

// The bilinear filter of 8-bit texels for the lanes of `mask`, four lanes at a time. The
// fixed-point sums (at most 255 * 65536) stay below 2^24, so float arithmetic on them is exact
// and the results equal the integer forms bit for bit.
template <int kKindU, int kKindV>
void SampleLinear8(const PixelImage& image, bool alpha, const SamplerDesc& s, const float* u,
                   const float* v, unsigned mask, float (*rgba)[kBatchSize]) {
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  // The border in the texel word's layout; without alpha the border's alpha still applies.
  const std::uint32_t border = static_cast<std::uint32_t>(s.border);
  alignas(16) std::int32_t qxs[kBatchSize], qys[kBatchSize];
  {
    const __m128 half = _mm_set1_ps(0.5f), vw = _mm_set1_ps(fw), vh = _mm_set1_ps(fh);
    for (unsigned q = 0; q < kBatchSize; q += 4) {
      _mm_store_si128(reinterpret_cast<__m128i*>(qxs + q),
                      QuantizeTexel4(_mm_sub_ps(_mm_mul_ps(_mm_loadu_ps(u + q), vw), half)));
      _mm_store_si128(reinterpret_cast<__m128i*>(qys + q),
                      QuantizeTexel4(_mm_sub_ps(_mm_mul_ps(_mm_loadu_ps(v + q), vh), half)));
    }
  }
  // Every lane on a texel centre inside the texture (a screen-aligned copy of a same-size
  // texture): the sum is the texel times 65536, whatever the neighbours are.
  bool centres = true;
  for (unsigned i = 0; i < kBatchSize && centres; ++i) {
    if (!(mask & (1u << i))) continue;
    const std::int32_t x0 = qxs[i] >> 8, y0 = qys[i] >> 8;
    centres = (qxs[i] & 255) == 0 && (qys[i] & 255) == 0 && x0 >= 0 && x0 < w && y0 >= 0 && y0 < h;
  }
  alignas(16) std::uint32_t t00[kBatchSize], t10[kBatchSize], t01[kBatchSize], t11[kBatchSize];
  alignas(16) std::int32_t wx[kBatchSize], wy[kBatchSize];
  if (centres) {
    for (unsigned i = 0; i < kBatchSize; ++i)
      t00[i] = mask & (1u << i) ? PackedTexel8(image, alpha, qxs[i] >> 8, qys[i] >> 8, 0) : 0;
    const __m128i byte = _mm_set1_epi32(0xFF);
    const __m128 scale = _mm_set1_ps(1.0f / (255.0f * 65536.0f)), sum = _mm_set1_ps(65536.0f);
    static constexpr int kShift[4] = {16, 8, 0, 24};
    alignas(16) float out[4][kBatchSize];
    for (unsigned q = 0; q < kBatchSize; q += 4) {
      const __m128i p = _mm_load_si128(reinterpret_cast<const __m128i*>(t00 + q));
      for (int c = 0; c < 4; ++c) {
        const __m128 ch =
            _mm_cvtepi32_ps(_mm_and_si128(_mm_srl_epi32(p, _mm_cvtsi32_si128(kShift[c])), byte));
        _mm_store_ps(out[c] + q, _mm_mul_ps(_mm_mul_ps(ch, sum), scale));
      }
    }
    for (unsigned i = 0; i < kBatchSize; ++i) {
      if (!(mask & (1u << i))) continue;
      for (int c = 0; c < 4; ++c) rgba[c][i] = out[c][i];
    }
    return;
  }
  for (unsigned i = 0; i < kBatchSize; ++i) {
    if (!(mask & (1u << i))) {
      t00[i] = t10[i] = t01[i] = t11[i] = 0;
      wx[i] = wy[i] = 0;
      continue;
    }
    const std::int64_t qx = qxs[i], qy = qys[i];
    const std::int64_t x0 = qx >> 8, y0 = qy >> 8;
    wx[i] = static_cast<int>(qx & 255);
    wy[i] = static_cast<int>(qy & 255);
    const int ax = AddressAs<kKindU>(x0, w, s.addressU),
              bx = AddressAs<kKindU>(x0 + 1, w, s.addressU);
    int ay = AddressAs<kKindV>(y0, h, s.addressV), by = AddressAs<kKindV>(y0 + 1, h, s.addressV);
    ay = ay < 0 ? -1 : ay;
    by = by < 0 ? -1 : by;
    t00[i] = PackedTexel8(image, alpha, ax, ay, border);
    t10[i] = PackedTexel8(image, alpha, bx, ay, border);
    t01[i] = PackedTexel8(image, alpha, ax, by, border);
    t11[i] = PackedTexel8(image, alpha, bx, by, border);
  }
  alignas(16) float out[4][kBatchSize];
  const __m128i byte = _mm_set1_epi32(0xFF);
  const __m128 full = _mm_set1_ps(256.0f), scale = _mm_set1_ps(1.0f / (255.0f * 65536.0f));
  for (unsigned q = 0; q < kBatchSize; q += 4) {
    const __m128 fx = _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(wx + q)));
    const __m128 fy = _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(wy + q)));
    const __m128 gx = _mm_sub_ps(full, fx), gy = _mm_sub_ps(full, fy);
    const __m128i p00 = _mm_load_si128(reinterpret_cast<const __m128i*>(t00 + q));
    const __m128i p10 = _mm_load_si128(reinterpret_cast<const __m128i*>(t10 + q));
    const __m128i p01 = _mm_load_si128(reinterpret_cast<const __m128i*>(t01 + q));
    const __m128i p11 = _mm_load_si128(reinterpret_cast<const __m128i*>(t11 + q));
    // Channel c (r g b a) sits at byte 2, 1, 0, 3 of the word.
    static constexpr int kShift[4] = {16, 8, 0, 24};
    for (int c = 0; c < 4; ++c) {
      const __m128i sh = _mm_cvtsi32_si128(kShift[c]);
      auto channel = [&](__m128i p) {
        return _mm_cvtepi32_ps(_mm_and_si128(_mm_srl_epi32(p, sh), byte));
      };
      const __m128 top = _mm_add_ps(_mm_mul_ps(channel(p00), gx), _mm_mul_ps(channel(p10), fx));
      const __m128 bottom = _mm_add_ps(_mm_mul_ps(channel(p01), gx), _mm_mul_ps(channel(p11), fx));
      _mm_store_ps(out[c] + q,
                   _mm_mul_ps(_mm_add_ps(_mm_mul_ps(top, gy), _mm_mul_ps(bottom, fy)), scale));
    }
  }
  for (unsigned i = 0; i < kBatchSize; ++i) {
    if (!(mask & (1u << i))) continue;
    for (int c = 0; c < 4; ++c) rgba[c][i] = out[c][i];
  }
}

// Samples one level for the lanes of `mask`. 8-bit texels filter in fixed point with 8-bit
// weights (exact at texel centres); float texels filter in float.
template <bool kLinear, int kKindU, int kKindV>
void SampleLevelBatch(const PixelImage& image, std::uint8_t format, const SamplerDesc& s,
                      const float* u, const float* v, unsigned mask, float (*rgba)[kBatchSize]) {
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const bool eight = Is8Bit(format), alpha = format == kTexA8R8G8B8;
  if (kLinear && eight) return SampleLinear8<kKindU, kKindV>(image, alpha, s, u, v, mask, rgba);
  const std::uint8_t border[4] = {
      static_cast<std::uint8_t>(s.border >> 16), static_cast<std::uint8_t>(s.border >> 8),
      static_cast<std::uint8_t>(s.border), static_cast<std::uint8_t>(s.border >> 24)};
  for (unsigned i = 0; i < kBatchSize; ++i) {
    if (!(mask & (1u << i))) continue;
    if (kLinear) {
      const std::int64_t qx = QuantizeTexel(u[i] * fw - 0.5f), qy = QuantizeTexel(v[i] * fh - 0.5f);
      const std::int64_t x0 = qx >> 8, y0 = qy >> 8;
      const int fx = static_cast<int>(qx & 255), fy = static_cast<int>(qy & 255);
      const int ax = AddressAs<kKindU>(x0, w, s.addressU),
                bx = AddressAs<kKindU>(x0 + 1, w, s.addressU);
      const int ay = AddressAs<kKindV>(y0, h, s.addressV),
                by = AddressAs<kKindV>(y0 + 1, h, s.addressV);
      if (eight) {
        int t00[4], t10[4], t01[4], t11[4];
        Texel8(image, alpha, ax, ay < 0 ? -1 : ay, border, t00);
        Texel8(image, alpha, bx, ay < 0 ? -1 : ay, border, t10);
        Texel8(image, alpha, ax, by < 0 ? -1 : by, border, t01);
        Texel8(image, alpha, bx, by < 0 ? -1 : by, border, t11);
        for (int c = 0; c < 4; ++c) {
          const int top = t00[c] * (256 - fx) + t10[c] * fx;
          const int bottom = t01[c] * (256 - fx) + t11[c] * fx;
          rgba[c][i] =
              static_cast<float>(top * (256 - fy) + bottom * fy) * (1.0f / (255.0f * 65536.0f));
        }
      } else {
        const float ffx = static_cast<float>(fx) / 256.0f, ffy = static_cast<float>(fy) / 256.0f;
        float t00[4], t10[4], t01[4], t11[4];
        TexelFloat(image, format, s.border, ax, ay < 0 ? -1 : ay, t00);
        TexelFloat(image, format, s.border, bx, ay < 0 ? -1 : ay, t10);
        TexelFloat(image, format, s.border, ax, by < 0 ? -1 : by, t01);
        TexelFloat(image, format, s.border, bx, by < 0 ? -1 : by, t11);
        for (int c = 0; c < 4; ++c) {
          const float top = t00[c] + (t10[c] - t00[c]) * ffx;
          const float bottom = t01[c] + (t11[c] - t01[c]) * ffx;
          rgba[c][i] = top + (bottom - top) * ffy;
        }
      }
    } else {
      const std::int64_t qx = QuantizeTexel(u[i] * fw), qy = QuantizeTexel(v[i] * fh);
      const int x = AddressAs<kKindU>(qx >> 8, w, s.addressU);
      const int y = AddressAs<kKindV>(qy >> 8, h, s.addressV);
      if (eight) {
        int t[4];
        Texel8(image, alpha, x, y < 0 ? -1 : y, border, t);
        for (int c = 0; c < 4; ++c) rgba[c][i] = static_cast<float>(t[c]) * (1.0f / 255.0f);
      } else {
        float t[4];
        TexelFloat(image, format, s.border, x, y < 0 ? -1 : y, t);
        for (int c = 0; c < 4; ++c) rgba[c][i] = t[c];
      }
    }
  }
}

void SampleLevel(const PixelImage& image, std::uint8_t format, const SamplerDesc& s, DWORD filter,
                 const float* u, const float* v, unsigned mask, float (*rgba)[kBatchSize]) {
  const bool pow2 =
      (image.width & (image.width - 1)) == 0 && (image.height & (image.height - 1)) == 0;
  const bool wrap = pow2 && s.addressU == D3DTADDRESS_WRAP && s.addressV == D3DTADDRESS_WRAP;
  const bool clamp = s.addressU == D3DTADDRESS_CLAMP && s.addressV == D3DTADDRESS_CLAMP;
  const bool mirror = pow2 && s.addressU == D3DTADDRESS_MIRROR && s.addressV == D3DTADDRESS_MIRROR;
  if (filter == D3DTEXF_LINEAR) {
    if (wrap)
      return SampleLevelBatch<true, kAddressWrapPow2, kAddressWrapPow2>(image, format, s, u, v,
                                                                        mask, rgba);
    if (mirror)
      return SampleLevelBatch<true, kAddressMirrorPow2, kAddressMirrorPow2>(image, format, s, u, v,
                                                                            mask, rgba);
    if (clamp)
      return SampleLevelBatch<true, kAddressClamp, kAddressClamp>(image, format, s, u, v, mask,
                                                                  rgba);
    return SampleLevelBatch<true, kAddressGeneral, kAddressGeneral>(image, format, s, u, v, mask,
                                                                    rgba);
  }
  if (wrap)
    return SampleLevelBatch<false, kAddressWrapPow2, kAddressWrapPow2>(image, format, s, u, v, mask,
                                                                       rgba);
  if (mirror)
    return SampleLevelBatch<false, kAddressMirrorPow2, kAddressMirrorPow2>(image, format, s, u, v,
                                                                           mask, rgba);
  if (clamp)
    return SampleLevelBatch<false, kAddressClamp, kAddressClamp>(image, format, s, u, v, mask,
                                                                 rgba);
  return SampleLevelBatch<false, kAddressGeneral, kAddressGeneral>(image, format, s, u, v, mask,
                                                                   rgba);
}

}  // namespace

std::uint8_t TexelFormatIndex(D3DFORMAT format) {
  switch (format) {
    case D3DFMT_A8R8G8B8:
      return kTexA8R8G8B8;
    case D3DFMT_X8R8G8B8:
      return kTexX8R8G8B8;
    case D3DFMT_R32F:
      return kTexR32F;
    case D3DFMT_G16R16F:
      return kTexG16R16F;
    case D3DFMT_A16B16G16R16F:
      return kTexA16B16G16R16F;
    default:
      return kTexNone;
  }
}

void SampleTexture(const TextureView& texture, const SamplerDesc& s, bool needsLambda,
                   const float* u, const float* v, const float* lambda, unsigned mask,
                   float (*rgba)[kBatchSize]) {
  if (texture.levelCount == 0) {
    for (unsigned i = 0; i < kBatchSize; ++i) {
      rgba[0][i] = rgba[1][i] = rgba[2][i] = 0.0f;
      rgba[3][i] = 1.0f;
    }
    return;
  }
  const std::uint8_t format = TexelFormatIndex(texture.levels[0].format);
  const int last = static_cast<int>(texture.levelCount) - 1;
  const bool mipmapped = s.mipFilter != D3DTEXF_NONE && last > 0;
  const int base = mipmapped ? std::min<int>(static_cast<int>(s.maxMipLevel), last) : 0;
  if (!needsLambda) {
    // One level and one filter for the whole batch (magnification rules: lambda <= 0).
    SampleLevel(texture.levels[base], format, s, s.magFilter, u, v, mask, rgba);
    return;
  }
  // Each lane's levels and filter first; then one SampleLevel call per distinct choice, since
  // lanes of a batch nearly always agree. Per lane the arithmetic is the same as sampling it
  // alone.
  int firstLevel[kBatchSize], secondLevel[kBatchSize];
  DWORD filter[kBatchSize];
  float weight[kBatchSize];
  for (unsigned i = 0; i < kBatchSize; ++i) {
    secondLevel[i] = -1;
    if (!(mask & (1u << i))) continue;
    float lam = lambda[i] + s.lodBias;
    lam = lam < 1000.0f ? lam : 1000.0f;  // keeps the level arithmetic in range
    if (!(lam > 0.0f)) {
      firstLevel[i] = base;
      filter[i] = s.magFilter;
    } else if (!mipmapped) {
      firstLevel[i] = 0;
      filter[i] = s.minFilter;
    } else if (s.mipFilter == D3DTEXF_POINT) {
      const float nearest = static_cast<float>(FloorToInt(lam + 0.5f));
      firstLevel[i] =
          nearest >= static_cast<float>(last) ? last : std::max(base, static_cast<int>(nearest));
      filter[i] = s.minFilter;
    } else {
      const float floorLam = static_cast<float>(FloorToInt(lam));
      weight[i] = lam - floorLam;
      const int l0 =
          floorLam >= static_cast<float>(last) ? last : std::max(base, static_cast<int>(floorLam));
      firstLevel[i] = l0;
      secondLevel[i] = std::max(base, std::min(last, l0 + 1));
      filter[i] = s.minFilter;
    }
  }
  float one[4][kBatchSize], other[4][kBatchSize];
  for (unsigned pending = mask & kAllLanes; pending != 0;) {
    const unsigned first = static_cast<unsigned>(__builtin_ctz(pending));
    unsigned group = 0;
    for (unsigned i = first; i < kBatchSize; ++i)
      if ((pending & (1u << i)) && firstLevel[i] == firstLevel[first] && filter[i] == filter[first])
        group |= 1u << i;
    SampleLevel(texture.levels[firstLevel[first]], format, s, filter[first], u, v, group, one);
    pending &= ~group;
  }
  unsigned blended = 0;
  for (unsigned i = 0; i < kBatchSize; ++i)
    if ((mask & (1u << i)) && secondLevel[i] >= 0) blended |= 1u << i;
  for (unsigned pending = blended; pending != 0;) {
    const unsigned first = static_cast<unsigned>(__builtin_ctz(pending));
    unsigned group = 0;
    for (unsigned i = first; i < kBatchSize; ++i)
      if ((pending & (1u << i)) && secondLevel[i] == secondLevel[first]) group |= 1u << i;
    SampleLevel(texture.levels[secondLevel[first]], format, s, s.minFilter, u, v, group, other);
    pending &= ~group;
  }
  for (unsigned i = 0; i < kBatchSize; ++i) {
    if (!(mask & (1u << i))) continue;
    if (blended & (1u << i))
      for (int c = 0; c < 4; ++c) one[c][i] += (other[c][i] - one[c][i]) * weight[i];
    for (int c = 0; c < 4; ++c) rgba[c][i] = one[c][i];
  }
}

namespace {

inline bool Compare(std::uint8_t func, std::uint32_t a, std::uint32_t b) {
  switch (func) {
    case D3DCMP_NEVER:
      return false;
    case D3DCMP_LESS:
      return a < b;
    case D3DCMP_EQUAL:
      return a == b;
    case D3DCMP_LESSEQUAL:
      return a <= b;
    case D3DCMP_GREATER:
      return a > b;
    case D3DCMP_NOTEQUAL:
      return a != b;
    case D3DCMP_GREATEREQUAL:
      return a >= b;
    default:
      return true;
  }
}

inline std::uint32_t StencilOp(std::uint8_t op, std::uint32_t value, std::uint32_t ref) {
  switch (op) {
    case D3DSTENCILOP_ZERO:
      return 0;
    case D3DSTENCILOP_REPLACE:
      return ref;
    case D3DSTENCILOP_INCRSAT:
      return value < 255 ? value + 1 : 255;
    case D3DSTENCILOP_DECRSAT:
      return value > 0 ? value - 1 : 0;
    case D3DSTENCILOP_INVERT:
      return ~value & 0xFF;
    case D3DSTENCILOP_INCR:
      return (value + 1) & 0xFF;
    case D3DSTENCILOP_DECR:
      return (value - 1) & 0xFF;
    default:
      return value;  // KEEP
  }
}

inline std::uint32_t EncodeDepthWord(float z, bool depth24) {
  const double zc = static_cast<double>(Sat(z));
  return depth24 ? static_cast<std::uint32_t>(zc * 16777215.0 + 0.5)
                 : static_cast<std::uint32_t>(zc * 65535.0 + 0.5);
}

template <std::uint8_t kFunc, bool kD24>
unsigned DepthOnlyLanes(std::uint8_t* row, const float* z, unsigned mask, bool write) {
  unsigned passed = 0;
  for (unsigned i = 0; i < kBatchSize; ++i) {
    if (!(mask & (1u << i))) continue;
    const std::uint32_t newZ = EncodeDepthWord(z[i], kD24);
    std::uint32_t word;
    if (kD24) {
      std::memcpy(&word, row + 4 * i, 4);
    } else {
      std::uint16_t w16;
      std::memcpy(&w16, row + 2 * i, 2);
      word = w16;
    }
    if (!Compare(kFunc, newZ, kD24 ? word >> 8 : word)) continue;
    passed |= 1u << i;
    if (!write) continue;
    if (kD24) {
      const std::uint32_t out = (newZ << 8) | (word & 0xFF);
      std::memcpy(row + 4 * i, &out, 4);
    } else {
      const std::uint16_t w16 = static_cast<std::uint16_t>(newZ);
      std::memcpy(row + 2 * i, &w16, 2);
    }
  }
  return passed;
}

template <bool kD24>
unsigned DepthOnly(std::uint8_t func, std::uint8_t* row, const float* z, unsigned mask,
                   bool write) {
  switch (func) {
    case D3DCMP_NEVER:
      return 0;
    case D3DCMP_LESS:
      return DepthOnlyLanes<D3DCMP_LESS, kD24>(row, z, mask, write);
    case D3DCMP_EQUAL:
      return DepthOnlyLanes<D3DCMP_EQUAL, kD24>(row, z, mask, write);
    case D3DCMP_LESSEQUAL:
      return DepthOnlyLanes<D3DCMP_LESSEQUAL, kD24>(row, z, mask, write);
    case D3DCMP_GREATER:
      return DepthOnlyLanes<D3DCMP_GREATER, kD24>(row, z, mask, write);
    case D3DCMP_NOTEQUAL:
      return DepthOnlyLanes<D3DCMP_NOTEQUAL, kD24>(row, z, mask, write);
    case D3DCMP_GREATEREQUAL:
      return DepthOnlyLanes<D3DCMP_GREATEREQUAL, kD24>(row, z, mask, write);
    default:
      return DepthOnlyLanes<D3DCMP_ALWAYS, kD24>(row, z, mask, write);
  }
}

// Runs the stencil and depth tests for the lanes of `mask`, updating the buffers; returns the
// lanes that passed both.
unsigned DepthStencil(const PixelKey& k, const ShadeContext& c, int x, int y, const float* z,
                      unsigned mask) {
  const PixelImage& depth = c.draw->depth;
  if (depth.bits == nullptr) return mask;
  const bool d24 = depth.format == D3DFMT_D24S8;
  std::uint8_t* row =
      depth.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x) * depth.bytesPerPixel;
  const bool stencil = k.stencil && d24;
  if (!stencil) {
    if (!k.depthTest) return mask;
    return d24 ? DepthOnly<true>(k.depthFunc, row, z, mask, k.depthWrite)
               : DepthOnly<false>(k.depthFunc, row, z, mask, k.depthWrite);
  }
  const PixelConstants& pc = *c.draw->constants;
  const int face = k.twoSided && c.counterClockwise ? 1 : 0;
  const std::uint32_t ref = pc.stencilRef, smask = pc.stencilMask, wmask = pc.stencilWriteMask;
  unsigned passed = 0;
  for (unsigned i = 0; i < kBatchSize; ++i) {
    if (!(mask & (1u << i))) continue;
    std::uint32_t word;
    if (d24) {
      std::memcpy(&word, row + 4 * i, 4);
    } else {
      std::uint16_t w16;
      std::memcpy(&w16, row + 2 * i, 2);
      word = w16;
    }
    const std::uint32_t stored = d24 ? word >> 8 : word;
    const std::uint32_t newZ = EncodeDepthWord(z[i], d24);
    bool pass = true;
    std::uint32_t s = word & 0xFF;
    std::uint8_t op = D3DSTENCILOP_KEEP;
    if (stencil && !Compare(k.stencilFunc[face], ref & smask, s & smask)) {
      pass = false;
      op = k.stencilFail[face];
    } else {
      const bool depthPass = !k.depthTest || Compare(k.depthFunc, newZ, stored);
      if (!depthPass) {
        pass = false;
        op = k.stencilZFail[face];
      } else {
        op = k.stencilPass[face];
      }
    }
    std::uint32_t out = word;
    if (stencil && op != D3DSTENCILOP_KEEP) {
      const std::uint32_t ns = StencilOp(op, s, ref & 0xFF);
      s = (s & ~wmask & 0xFF) | (ns & wmask & 0xFF);
      out = (out & ~0xFFu) | s;
    }
    if (pass && k.depthTest && k.depthWrite) out = d24 ? (newZ << 8) | (out & 0xFF) : newZ;
    if (out != word) {
      if (d24) {
        std::memcpy(row + 4 * i, &out, 4);
      } else {
        const std::uint16_t w16 = static_cast<std::uint16_t>(out);
        std::memcpy(row + 2 * i, &w16, 2);
      }
    }
    if (pass) passed |= 1u << i;
  }
  return passed;
}

struct Registers {
  const Lanes* diffuse;  // the interpolated colours, not copied
  const Lanes* specular;
  Lanes current[4], temp[4], texture[4], factor[4];
};

inline const Lanes* Register(const Registers& r, std::uint8_t arg) {
  switch (arg & D3DTA_SELECTMASK) {
    case D3DTA_DIFFUSE:
      return r.diffuse;
    case D3DTA_TEXTURE:
      return r.texture;
    case D3DTA_TFACTOR:
    case D3DTA_CONSTANT:
      return r.factor;
    case D3DTA_SPECULAR:
      return r.specular;
    case D3DTA_TEMP:
      return r.temp;
    default:
      return r.current;
  }
}

// Channels [c0, c1) of argument `arg` with its modifiers.
inline void FetchArg(const Registers& r, std::uint8_t arg, int c0, int c1, Lanes* out) {
  const Lanes* src = Register(r, arg);
  const bool replicate = (arg & D3DTA_ALPHAREPLICATE) != 0;
  const bool complement = (arg & D3DTA_COMPLEMENT) != 0;
  for (int c = c0; c < c1; ++c) {
    const float* s = src[replicate ? 3 : c];
    for (unsigned i = 0; i < kBatchSize; ++i) out[c][i] = complement ? 1.0f - s[i] : s[i];
  }
}

inline void ApplyOp(std::uint8_t op, const Lanes* a1, const Lanes* a2, const float* blendAlpha,
                    int c0, int c1, Lanes* out) {
  for (int c = c0; c < c1; ++c) {
    const float* x = a1[c];
    const float* y = a2[c];
    float* o = out[c];
    switch (op) {
      case D3DTOP_SELECTARG2:
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = y[i];
        break;
      case D3DTOP_MODULATE:
        for (int h = 0; h < 8; h += 4)
          _mm_storeu_ps(o + h, Sat4(_mm_mul_ps(_mm_loadu_ps(x + h), _mm_loadu_ps(y + h))));
        break;
      case D3DTOP_MODULATE2X:
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(2.0f * x[i] * y[i]);
        break;
      case D3DTOP_MODULATE4X:
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(4.0f * x[i] * y[i]);
        break;
      case D3DTOP_ADD:
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(x[i] + y[i]);
        break;
      case D3DTOP_ADDSIGNED:
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(x[i] + y[i] - 0.5f);
        break;
      case D3DTOP_ADDSIGNED2X:
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(2.0f * (x[i] + y[i] - 0.5f));
        break;
      case D3DTOP_SUBTRACT:
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(x[i] - y[i]);
        break;
      case D3DTOP_ADDSMOOTH:
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(x[i] + y[i] - x[i] * y[i]);
        break;
      case D3DTOP_BLENDDIFFUSEALPHA:
      case D3DTOP_BLENDTEXTUREALPHA:
      case D3DTOP_BLENDFACTORALPHA:
      case D3DTOP_BLENDCURRENTALPHA:
        for (unsigned i = 0; i < kBatchSize; ++i)
          o[i] = Sat(x[i] * blendAlpha[i] + y[i] * (1.0f - blendAlpha[i]));
        break;
      case D3DTOP_BLENDTEXTUREALPHAPM:
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = Sat(x[i] + y[i] * (1.0f - blendAlpha[i]));
        break;
      default:  // SELECTARG1, and ops the caps do not report
        for (unsigned i = 0; i < kBatchSize; ++i) o[i] = x[i];
        break;
    }
  }
}

inline const float* BlendAlpha(std::uint8_t op, const Registers& r) {
  switch (op) {
    case D3DTOP_BLENDDIFFUSEALPHA:
      return r.diffuse[3];
    case D3DTOP_BLENDTEXTUREALPHA:
    case D3DTOP_BLENDTEXTUREALPHAPM:
      return r.texture[3];
    case D3DTOP_BLENDFACTORALPHA:
      return r.factor[3];
    default:
      return r.current[3];
  }
}

inline bool UsesArg1(std::uint8_t op) { return op != D3DTOP_SELECTARG2; }
inline bool UsesArg2(std::uint8_t op) { return op != D3DTOP_SELECTARG1; }

class BoundSamplers final : public ProgramSampler {
 public:
  explicit BoundSamplers(const PixelConstants& pc) : pc_(pc) {}
  void Sample(unsigned sampler, const float* u, const float* v, unsigned mask,
              float (*rgba)[kBatchSize]) const override {
    static const TextureView kNone{};
    const TextureView& t = sampler < kMaxSamplers ? pc_.textures[sampler] : kNone;
    const SamplerDesc& s = pc_.samplers[sampler < kMaxSamplers ? sampler : 0];
    SampleTexture(t, s, false, u, v, nullptr, mask, rgba);
  }

 private:
  const PixelConstants& pc_;
};

// Blend factor `factor` for channel `ch` of every lane. Four lanes at a time with the same IEEE
// operations as the per-lane forms.
inline void BlendFactorLanes(std::uint8_t factor, int ch, const Lanes* src, const Lanes* dst,
                             const float* constant, float* out) {
  const float* s = src[ch];
  const float* d = dst[ch];
  const float* sa = src[3];
  const float* da = dst[3];
  const __m128 one = _mm_set1_ps(1.0f);
  auto each = [out](auto f) {
    for (int h = 0; h < 8; h += 4) _mm_storeu_ps(out + h, f(h));
  };
  switch (factor) {
    case D3DBLEND_ZERO:
      each([](int) { return _mm_setzero_ps(); });
      return;
    case D3DBLEND_SRCCOLOR:
      each([s](int h) { return _mm_loadu_ps(s + h); });
      return;
    case D3DBLEND_INVSRCCOLOR:
      each([s, one](int h) { return _mm_sub_ps(one, _mm_loadu_ps(s + h)); });
      return;
    case D3DBLEND_SRCALPHA:
      each([sa](int h) { return _mm_loadu_ps(sa + h); });
      return;
    case D3DBLEND_INVSRCALPHA:
      each([sa, one](int h) { return _mm_sub_ps(one, _mm_loadu_ps(sa + h)); });
      return;
    case D3DBLEND_DESTALPHA:
      each([da](int h) { return _mm_loadu_ps(da + h); });
      return;
    case D3DBLEND_INVDESTALPHA:
      each([da, one](int h) { return _mm_sub_ps(one, _mm_loadu_ps(da + h)); });
      return;
    case D3DBLEND_DESTCOLOR:
      each([d](int h) { return _mm_loadu_ps(d + h); });
      return;
    case D3DBLEND_INVDESTCOLOR:
      each([d, one](int h) { return _mm_sub_ps(one, _mm_loadu_ps(d + h)); });
      return;
    case D3DBLEND_SRCALPHASAT:
      for (unsigned i = 0; i < kBatchSize; ++i)
        out[i] = ch == 3 ? 1.0f : std::min(sa[i], 1.0f - da[i]);
      return;
    case D3DBLEND_BLENDFACTOR: {
      const __m128 k = _mm_set1_ps(constant[ch]);
      each([k](int) { return k; });
      return;
    }
    case D3DBLEND_INVBLENDFACTOR: {
      const __m128 k = _mm_set1_ps(1.0f - constant[ch]);
      each([k](int) { return k; });
      return;
    }
    default:
      each([one](int) { return one; });
      return;  // ONE
  }
}

inline float BlendOp(std::uint8_t op, float s, float d) {
  switch (op) {
    case D3DBLENDOP_SUBTRACT:
      return s - d;
    case D3DBLENDOP_REVSUBTRACT:
      return d - s;
    case D3DBLENDOP_MIN:
      return std::min(s, d);
    case D3DBLENDOP_MAX:
      return std::max(s, d);
    default:
      return s + d;
  }
}

bool IsUnorm(std::uint32_t format) {
  return format == D3DFMT_A8R8G8B8 || format == D3DFMT_X8R8G8B8;
}

void ReadTarget(const PixelImage& t, int x, int y, Lanes* dst) {
  const std::uint8_t* p =
      t.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x) * t.bytesPerPixel;
  if (t.format == D3DFMT_A8R8G8B8 || t.format == D3DFMT_X8R8G8B8) {
    const bool alpha = t.format == D3DFMT_A8R8G8B8;
    const __m128i byte = _mm_set1_epi32(0xFF);
    const __m128 scale = _mm_set1_ps(255.0f);
    for (int h = 0; h < 8; h += 4) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * h));
      _mm_storeu_ps(dst[2] + h, _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(px, byte)), scale));
      _mm_storeu_ps(dst[1] + h,
                    _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 8), byte)), scale));
      _mm_storeu_ps(
          dst[0] + h,
          _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 16), byte)), scale));
      _mm_storeu_ps(dst[3] + h, alpha ? _mm_div_ps(_mm_cvtepi32_ps(_mm_srli_epi32(px, 24)), scale)
                                      : _mm_set1_ps(1.0f));
    }
    return;
  }
  Rgba px[kBatchSize];
  ReadRow(t.format, p, kBatchSize, px);
  for (unsigned i = 0; i < kBatchSize; ++i) {
    dst[0][i] = px[i].r;
    dst[1][i] = px[i].g;
    dst[2][i] = px[i].b;
    dst[3][i] = px[i].a;
  }
}

void WriteTarget(const PixelImage& t, int x, int y, const Lanes* c, unsigned mask,
                 unsigned writeMask) {
  std::uint8_t* p = t.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x) * t.bytesPerPixel;
  if (t.format == D3DFMT_A8R8G8B8 || t.format == D3DFMT_X8R8G8B8) {
    const bool alpha = t.format == D3DFMT_A8R8G8B8;
    // ToUnorm8 on four lanes at a time, packed as B, G, R, A bytes.
    alignas(16) std::uint32_t packed[kBatchSize];
    const __m128 k255 = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
    for (int h = 0; h < 8; h += 4) {
      auto unorm = [&](int ch) {
        return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(Sat4(_mm_loadu_ps(c[ch] + h)), k255), half));
      };
      const __m128i a = alpha ? unorm(3) : _mm_set1_epi32(255);
      const __m128i v =
          _mm_or_si128(_mm_or_si128(unorm(2), _mm_slli_epi32(unorm(1), 8)),
                       _mm_or_si128(_mm_slli_epi32(unorm(0), 16), _mm_slli_epi32(a, 24)));
      _mm_store_si128(reinterpret_cast<__m128i*>(packed + h), v);
    }
    if (mask == 0xFF && writeMask == 0xF) {
      std::memcpy(p, packed, sizeof packed);
      return;
    }
    for (unsigned i = 0; i < kBatchSize; ++i, p += 4) {
      if (!(mask & (1u << i))) continue;
      std::uint8_t v[4];
      std::memcpy(v, &packed[i], 4);
      if (writeMask == 0xF) {
        std::memcpy(p, v, 4);
      } else {
        if (writeMask & D3DCOLORWRITEENABLE_BLUE) p[0] = v[0];
        if (writeMask & D3DCOLORWRITEENABLE_GREEN) p[1] = v[1];
        if (writeMask & D3DCOLORWRITEENABLE_RED) p[2] = v[2];
        if (writeMask & D3DCOLORWRITEENABLE_ALPHA) p[3] = v[3];
      }
    }
    return;
  }
  for (unsigned i = 0; i < kBatchSize; ++i, p += t.bytesPerPixel) {
    if (!(mask & (1u << i))) continue;
    Rgba px{c[0][i], c[1][i], c[2][i], c[3][i]};
    if (writeMask != 0xF) {
      Rgba old;
      ReadRow(t.format, p, 1, &old);
      if (!(writeMask & D3DCOLORWRITEENABLE_RED)) px.r = old.r;
      if (!(writeMask & D3DCOLORWRITEENABLE_GREEN)) px.g = old.g;
      if (!(writeMask & D3DCOLORWRITEENABLE_BLUE)) px.b = old.b;
      if (!(writeMask & D3DCOLORWRITEENABLE_ALPHA)) px.a = old.a;
    }
    WriteRow(t.format, &px, 1, p);
  }
}

void BlendAndWrite(const PixelKey& k, const PixelConstants& pc, const PixelImage& target, int x,
                   int y, Lanes* color, unsigned mask);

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

template <bool kFull>
void Shade(const PixelProgram& program, const ShadeContext& c, int x, int y, unsigned mask) {
  const PixelKey& k = program.Key();
  const DrawState& draw = *c.draw;
  const PixelConstants& pc = *draw.constants;
  if (kFull) mask = kAllLanes;
  const Plane& qp = c.planes[1];
  Lanes dx, z, w;
  float dy;
  BatchPosition(c, x, y, dx, &dy, z, w);
  const bool early = program.EarlyDepthStencil();
  if (early && k.depthFormat != 0) {
    mask = DepthStencil(k, c, x, y, z, mask);
    if (mask == 0) return;
  }
  Lanes var[kMaxVaryings];
  const std::uint32_t flatMask = draw.raster.flatMask;
  for (unsigned v = 0; v < k.varyings; ++v) InterpolateVarying(c, flatMask, v, dx, dy, w, var[v]);
  Lanes color[4];
  if (k.programmable) {
    BoundSamplers samplers(pc);
    PixelProgramArgs args{
        var, mask, x, y, pc.programConstants.data(), pc.programConstants.size(), &samplers, color};
    draw.programs->pixel(args);
    if (IsUnorm(k.targetFormat))
      for (int ch = 0; ch < 4; ++ch)
        for (unsigned i = 0; i < kBatchSize; ++i) color[ch][i] = Sat(color[ch][i]);
  } else {
    Registers r;
    r.diffuse = var + kDiffuseSlot;
    r.specular = var + kSpecularSlot;
    std::memcpy(r.current, var + kDiffuseSlot, sizeof r.current);
    if (k.usesTemp) std::memset(r.temp, 0, sizeof r.temp);
    if (k.usesFactor) {
      for (int ch = 0; ch < 4; ++ch)
        for (unsigned i = 0; i < kBatchSize; ++i) r.factor[ch][i] = pc.textureFactor[ch];
    }
    for (unsigned s = 0; s < k.stageCount; ++s) {
      const StageConfig& st = k.stages[s];
      if (st.sampled) {
        const float* u = var[kTexCoordSlot + 2 * s];
        const float* v = var[kTexCoordSlot + 2 * s + 1];
        Lanes lambda;
        if (st.needsLambda) {
          const Plane& pu = c.planes[2 + kTexCoordSlot + 2 * s];
          const Plane& pv = c.planes[3 + kTexCoordSlot + 2 * s];
          const PixelImage& top = pc.textures[s].levels[0];
          const float tw = static_cast<float>(top.width), th = static_cast<float>(top.height);
          for (unsigned i = 0; i < kBatchSize; ++i) {
            const float dudx = (pu.dx - u[i] * qp.dx) * w[i] * tw;
            const float dudy = (pu.dy - u[i] * qp.dy) * w[i] * tw;
            const float dvdx = (pv.dx - v[i] * qp.dx) * w[i] * th;
            const float dvdy = (pv.dy - v[i] * qp.dy) * w[i] * th;
            const float rx = dudx * dudx + dvdx * dvdx, ry = dudy * dudy + dvdy * dvdy;
            const float rho2 = rx > ry ? rx : ry;
            lambda[i] = rho2 > 0.0f ? 0.5f * std::log2(rho2) : -1000.0f;
          }
        }
        SampleTexture(pc.textures[s], pc.samplers[s], st.needsLambda != 0, u, v, lambda, mask,
                      r.texture);
      }
      Lanes a1[4], a2[4], out[4];
      FetchArg(r, st.colorArg1, 0, 3, a1);
      FetchArg(r, st.colorArg2, 0, 3, a2);
      ApplyOp(st.colorOp, a1, a2, BlendAlpha(st.colorOp, r), 0, 3, out);
      if (st.alphaOp == D3DTOP_DISABLE) {
        for (unsigned i = 0; i < kBatchSize; ++i) out[3][i] = r.current[3][i];
      } else {
        FetchArg(r, st.alphaArg1, 3, 4, a1);
        FetchArg(r, st.alphaArg2, 3, 4, a2);
        ApplyOp(st.alphaOp, a1, a2, BlendAlpha(st.alphaOp, r), 3, 4, out);
      }
      Lanes* dest = st.resultTemp ? r.temp : r.current;
      std::memcpy(dest, out, sizeof out);
    }
    std::memcpy(color, r.current, sizeof color);
    if (k.specularAdd) {
      for (int ch = 0; ch < 3; ++ch)
        for (int h = 0; h < 8; h += 4)
          _mm_storeu_ps(color[ch] + h, Sat4(_mm_add_ps(_mm_loadu_ps(color[ch] + h),
                                                       _mm_loadu_ps(r.specular[ch] + h))));
    }
  }
  if (k.alphaTest) {
    for (unsigned i = 0; i < kBatchSize; ++i)
      if (!Compare(k.alphaFunc, ToUnorm8(color[3][i]), pc.alphaRef)) mask &= ~(1u << i);
    if (mask == 0) return;
  }
  if (!early && k.depthFormat != 0) {
    mask = DepthStencil(k, c, x, y, z, mask);
    if (mask == 0) return;
  }
  BlendAndWrite(k, pc, draw.target, x, y, color, mask);
}

// Blending and the write of shaded colours for the lanes of `mask` (after every test).
void BlendAndWrite(const PixelKey& k, const PixelConstants& pc, const PixelImage& target, int x,
                   int y, Lanes* color, unsigned mask) {
  if (k.colorWriteMask == 0) return;
  if (k.blend) {
    Lanes dst[4];
    ReadTarget(target, x, y, dst);
    const bool unorm = IsUnorm(k.targetFormat);
    // Factors read the unblended source, so results go to a separate array.
    Lanes blended[4];
    for (int ch = 0; ch < 4; ++ch) {
      const bool alphaChannel = ch == 3;
      std::uint8_t sf = alphaChannel && k.separateAlpha ? k.srcBlendAlpha : k.srcBlend;
      std::uint8_t df = alphaChannel && k.separateAlpha ? k.dstBlendAlpha : k.dstBlend;
      const std::uint8_t op = alphaChannel && k.separateAlpha ? k.blendOpAlpha : k.blendOp;
      if (sf == D3DBLEND_BOTHSRCALPHA) {
        sf = D3DBLEND_SRCALPHA;
        df = D3DBLEND_INVSRCALPHA;
      } else if (sf == D3DBLEND_BOTHINVSRCALPHA) {
        sf = D3DBLEND_INVSRCALPHA;
        df = D3DBLEND_SRCALPHA;
      }
      float result[kBatchSize];
      if (op == D3DBLENDOP_MIN || op == D3DBLENDOP_MAX) {
        for (unsigned i = 0; i < kBatchSize; ++i) result[i] = BlendOp(op, color[ch][i], dst[ch][i]);
      } else {
        float fs[kBatchSize], fd[kBatchSize];
        BlendFactorLanes(sf, ch, color, dst, pc.blendFactor, fs);
        BlendFactorLanes(df, ch, color, dst, pc.blendFactor, fd);
        if (op == D3DBLENDOP_ADD) {
          for (int h = 0; h < 8; h += 4)
            _mm_storeu_ps(result + h,
                          _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(color[ch] + h), _mm_loadu_ps(fs + h)),
                                     _mm_mul_ps(_mm_loadu_ps(dst[ch] + h), _mm_loadu_ps(fd + h))));
        } else {
          for (unsigned i = 0; i < kBatchSize; ++i)
            result[i] = BlendOp(op, color[ch][i] * fs[i], dst[ch][i] * fd[i]);
        }
      }
      if (unorm) {
        for (int h = 0; h < 8; h += 4)
          _mm_storeu_ps(blended[ch] + h, Sat4(_mm_loadu_ps(result + h)));
      } else {
        std::memcpy(blended[ch], result, sizeof result);
      }
    }
    std::memcpy(color, blended, sizeof blended);
  }
  WriteTarget(target, x, y, color, mask, k.colorWriteMask);
}

// The routine for one 8-bit texture selected as the colour, alpha from the texture, the texture
// factor or the diffuse colour, no tests: what composition quads and texture copies with
// blending draw. It computes exactly what Shade computes for such a key, skipping the general
// register machinery.
template <bool kFull>
void ShadeTexelSelect(const PixelProgram& program, const ShadeContext& c, int x, int y,
                      unsigned mask) {
  const PixelKey& k = program.Key();
  const DrawState& draw = *c.draw;
  const PixelConstants& pc = *draw.constants;
  if (kFull) mask = kAllLanes;
  Lanes dx, z, w;
  float dy;
  BatchPosition(c, x, y, dx, &dy, z, w);
  const std::uint32_t flatMask = draw.raster.flatMask;
  Lanes u, v;
  InterpolateVarying(c, flatMask, kTexCoordSlot, dx, dy, w, u);
  InterpolateVarying(c, flatMask, kTexCoordSlot + 1, dx, dy, w, v);
  Lanes color[4];
  SampleTexture(pc.textures[0], pc.samplers[0], false, u, v, nullptr, mask, color);
  const StageConfig& st = k.stages[0];
  const std::uint8_t alphaArg = st.alphaOp == D3DTOP_SELECTARG1 ? st.alphaArg1 : st.alphaArg2;
  if (alphaArg == D3DTA_TFACTOR) {
    for (unsigned i = 0; i < kBatchSize; ++i) color[3][i] = pc.textureFactor[3];
  } else if (alphaArg == D3DTA_DIFFUSE) {
    InterpolateVarying(c, flatMask, kDiffuseSlot + 3, dx, dy, w, color[3]);
  }
  if (k.specularAdd) {
    for (int ch = 0; ch < 3; ++ch) {
      Lanes specular;
      InterpolateVarying(c, flatMask, kSpecularSlot + static_cast<unsigned>(ch), dx, dy, w,
                         specular);
      for (int h = 0; h < 8; h += 4)
        _mm_storeu_ps(color[ch] + h,
                      Sat4(_mm_add_ps(_mm_loadu_ps(color[ch] + h), _mm_loadu_ps(specular + h))));
    }
  }
  BlendAndWrite(k, pc, draw.target, x, y, color, mask);
}

bool IsTexelSelect(const PixelKey& key) {
  const StageConfig& st = key.stages[0];
  auto plainAlpha = [](std::uint8_t arg) {
    return arg == D3DTA_TEXTURE || arg == D3DTA_TFACTOR || arg == D3DTA_DIFFUSE;
  };
  const bool alpha = (st.alphaOp == D3DTOP_SELECTARG1 && plainAlpha(st.alphaArg1)) ||
                     (st.alphaOp == D3DTOP_SELECTARG2 && plainAlpha(st.alphaArg2));
  return !key.programmable && key.stageCount == 1 && st.sampled && !st.needsLambda &&
         Is8Bit(st.textureFormat) && IsUnorm(key.targetFormat) && st.colorOp == D3DTOP_SELECTARG1 &&
         st.colorArg1 == D3DTA_TEXTURE && !st.resultTemp && alpha && !key.alphaTest &&
         !key.depthTest && !key.stencil;
}

// How the object routine addresses texels along one axis, four lanes at a time.
enum AxisKind { kAxisWrap, kAxisMirror, kAxisClamp };

// The four-lane form of an axis's address mode, or false for modes and sizes it has none for
// (those batches run the general routine).
bool FindAxisKind(DWORD mode, UINT n, AxisKind* kind) {
  const bool pow2 = (n & (n - 1)) == 0;
  if (mode == D3DTADDRESS_WRAP && pow2) {
    *kind = kAxisWrap;
  } else if (mode == D3DTADDRESS_MIRROR && pow2) {
    *kind = kAxisMirror;
  } else if (mode == D3DTADDRESS_CLAMP) {
    *kind = kAxisClamp;
  } else {
    return false;
  }
  return true;
}

// AddressAs for four lanes. Every result lies in [0, n), whatever the coordinate, so lanes
// outside the mask may be fetched too.
inline __m128i Address4(__m128i i, int n, AxisKind kind) {
  const __m128i last = _mm_set1_epi32(n - 1);
  switch (kind) {
    case kAxisWrap:
      return _mm_and_si128(i, last);
    case kAxisMirror: {
      // 2n - 1 has every bit of m <= 2n - 1 set, so 2n - 1 - m is the exclusive or.
      const __m128i period = _mm_set1_epi32(2 * n - 1);
      const __m128i m = _mm_and_si128(i, period);
      return _mm_xor_si128(m, _mm_and_si128(_mm_cmpgt_epi32(m, last), period));
    }
    default: {
      const __m128i lo = _mm_andnot_si128(_mm_cmplt_epi32(i, _mm_setzero_si128()), i);
      const __m128i above = _mm_cmpgt_epi32(lo, last);
      return _mm_or_si128(_mm_and_si128(above, last), _mm_andnot_si128(above, lo));
    }
  }
}

// DepthOnlyLanes for four lanes of a D24S8 buffer holding `word`: the same depth words (the
// double arithmetic of EncodeDepthWord, two lanes per operation) and comparisons. Both sides of
// a comparison are below 2^24, so signed compares order them as unsigned ones do. Returns the
// lanes that pass and in *out the words to store for them.
inline unsigned DepthTest24x4(std::uint8_t func, __m128 z, __m128i word, __m128i* out) {
  const __m128d scale = _mm_set1_pd(16777215.0), half = _mm_set1_pd(0.5);
  const __m128 zc = Sat4(z);
  const __m128i lo = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(zc), scale), half));
  const __m128i hi =
      _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(zc, zc)), scale), half));
  const __m128i newZ = _mm_unpacklo_epi64(lo, hi);
  const __m128i stored = _mm_srli_epi32(word, 8);
  const __m128i ones = _mm_set1_epi32(-1);
  __m128i pass;
  switch (func) {
    case D3DCMP_NEVER:
      return 0;
    case D3DCMP_LESS:
      pass = _mm_cmplt_epi32(newZ, stored);
      break;
    case D3DCMP_EQUAL:
      pass = _mm_cmpeq_epi32(newZ, stored);
      break;
    case D3DCMP_LESSEQUAL:
      pass = _mm_xor_si128(_mm_cmpgt_epi32(newZ, stored), ones);
      break;
    case D3DCMP_GREATER:
      pass = _mm_cmpgt_epi32(newZ, stored);
      break;
    case D3DCMP_NOTEQUAL:
      pass = _mm_xor_si128(_mm_cmpeq_epi32(newZ, stored), ones);
      break;
    case D3DCMP_GREATEREQUAL:
      pass = _mm_xor_si128(_mm_cmplt_epi32(newZ, stored), ones);
      break;
    default:
      pass = ones;
      break;
  }
  *out = _mm_or_si128(_mm_slli_epi32(newZ, 8), _mm_and_si128(word, _mm_set1_epi32(0xFF)));
  return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(pass)));
}

// DepthTest24x4 on the four words at p, storing the new words of the lanes of `lanes` that
// pass when `write`. Returns the lanes that pass.
inline unsigned DepthOnly24x4(std::uint8_t func, std::uint8_t* p, __m128 z, unsigned lanes,
                              bool write) {
  if (func == D3DCMP_NEVER) return 0;
  __m128i out;
  const unsigned passed =
      lanes & DepthTest24x4(func, z, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), &out);
  if (!write || passed == 0) return passed;
  if (passed == 0xF) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), out);
  } else {
    alignas(16) std::uint32_t words[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(words), out);
    for (unsigned i = 0; i < 4; ++i)
      if (passed & (1u << i)) std::memcpy(p + 4 * i, &words[i], 4);
  }
  return passed;
}

// Where the alpha of the object routine's stage comes from.
enum ObjectAlpha : std::uint8_t { kAlphaProduct, kAlphaTexture, kAlphaDiffuse };

// The alpha form of stage 0 of `key` when the object routine has one.
bool FindObjectAlpha(const StageConfig& st, ObjectAlpha* out) {
  auto diffuse = [](std::uint8_t arg) { return arg == D3DTA_DIFFUSE || arg == D3DTA_CURRENT; };
  if (st.alphaOp == D3DTOP_DISABLE) {
    *out = kAlphaDiffuse;
    return true;
  }
  if (st.alphaOp == D3DTOP_SELECTARG1 || st.alphaOp == D3DTOP_SELECTARG2) {
    const std::uint8_t arg = st.alphaOp == D3DTOP_SELECTARG1 ? st.alphaArg1 : st.alphaArg2;
    if (arg != D3DTA_TEXTURE && !diffuse(arg)) return false;
    *out = arg == D3DTA_TEXTURE ? kAlphaTexture : kAlphaDiffuse;
    return true;
  }
  if (st.alphaOp != D3DTOP_MODULATE) return false;
  *out = kAlphaProduct;
  return (st.alphaArg1 == D3DTA_TEXTURE && diffuse(st.alphaArg2)) ||
         (st.alphaArg2 == D3DTA_TEXTURE && diffuse(st.alphaArg1));
}

// What the object draws use: one 8-bit texture without a footprint, modulating the diffuse
// colour, the specular colour optionally added, no alpha test or stencil, any depth test into
// D24S8, blending off or source alpha over its inverse, into an 8-bit target.
bool IsObjectModulate(const PixelKey& key) {
  const StageConfig& st = key.stages[0];
  auto diffuse = [](std::uint8_t arg) { return arg == D3DTA_DIFFUSE || arg == D3DTA_CURRENT; };
  ObjectAlpha alpha;
  const bool color =
      st.colorOp == D3DTOP_MODULATE && ((st.colorArg1 == D3DTA_TEXTURE && diffuse(st.colorArg2)) ||
                                        (st.colorArg2 == D3DTA_TEXTURE && diffuse(st.colorArg1)));
  const bool blend =
      !key.blend || (!key.separateAlpha && key.srcBlend == D3DBLEND_SRCALPHA &&
                     key.dstBlend == D3DBLEND_INVSRCALPHA && key.blendOp == D3DBLENDOP_ADD);
  return !key.programmable && key.stageCount == 1 && st.sampled && !st.needsLambda &&
         Is8Bit(st.textureFormat) && IsUnorm(key.targetFormat) && !st.resultTemp && color &&
         FindObjectAlpha(st, &alpha) && !key.alphaTest && !key.stencil &&
         (!key.depthTest || key.depthFormat == D3DFMT_D24S8) && blend && key.colorWriteMask == 0xF;
}

// What the object routine needs of a draw, a primitive and a block column x, found once per
// call: either the routine's state or usable == false for the states it has no form for
// (point or other filters, border and mirror-once addressing, wrap and mirror of other sizes
// than powers of two, 16-bit depth), which run Shade.
struct ObjectSetup {
  // Planes of the texture coordinates (0, 1), the diffuse colour (2..5) and the specular
  // colour (6..8, only with the specular add). A varying is applied as InterpolateVarying
  // does: (dx * d + (dy * rowDy + c)) * w, or c when flat.
  static constexpr unsigned kPlaneCount = 9;

  bool usable = false;
  const PixelImage* image = nullptr;
  AxisKind kindU = kAxisWrap, kindV = kAxisWrap;
  ObjectAlpha alphaForm = kAlphaProduct;
  bool depthTest = false, depthWrite = false, blend = false, specular = false;
  bool texelAlpha = false, targetAlpha = false;
  std::uint8_t depthFunc = 0;
  int tw = 0, th = 0;
  std::size_t pitch = 0;
  // The planes read (6 without the specular add, whose planes may be unset), copied: the
  // routines broadcast them where used, and a local copy cannot alias the surfaces they store
  // to, so nothing is read again after a store.
  unsigned planeCount = 0;
  std::uint32_t flat = 0;  // bit v: plane v is flat
  Plane planes[kPlaneCount];
  Plane zp, qp;  // depth and rhw
  float fw = 0.0f, fh = 0.0f, scale = 0.0f, opaque = 0.0f;

  bool Flat(unsigned v) const { return (flat >> v) & 1u; }

  // The primitive's plane slot (index from its depth plane) that plane v copies: the texture
  // coordinates' slots, then the diffuse and specular colours', which are contiguous.
  static constexpr unsigned Slot(unsigned v) {
    return v < 2 ? 2 + kTexCoordSlot + v : 2 + kDiffuseSlot + (v - 2);
  }
  static_assert(kDiffuseSlot == 0 && kSpecularSlot == 4 && kTexCoordSlot == 8);

  void LoadPlanes(const ShadeContext& c) {
    // The specular planes are copied as bytes even when unset; only planes below planeCount
    // are read, and only their bits of `flat`.
    std::memcpy(&planes[0], &c.planes[Slot(0)], 2 * sizeof(Plane));
    std::memcpy(&planes[2], &c.planes[Slot(2)], 7 * sizeof(Plane));
    zp = c.planes[0];
    qp = c.planes[1];
  }

  ObjectSetup(const PixelProgram& program, const ShadeContext& c) : ObjectSetup(program, *c.draw) {
    if (usable) LoadPlanes(c);
  }

  // The draw's part alone: the planes are left unset (the batch routine reads each lane's own).
  ObjectSetup(const PixelProgram& program, const DrawState& draw) {
    const PixelKey& k = program.Key();
    const PixelConstants& pc = *draw.constants;
    const TextureView& texture = pc.textures[0];
    const SamplerDesc& s = pc.samplers[0];
    const PixelImage& depth = draw.depth;
    depthTest = k.depthFormat != 0 && k.depthTest && depth.bits != nullptr;
    if (texture.levelCount == 0 || s.magFilter != D3DTEXF_LINEAR ||
        (depthTest && depth.format != D3DFMT_D24S8))
      return;
    // The level SampleTexture reads without a footprint, in the format of the largest level.
    const int last = static_cast<int>(texture.levelCount) - 1;
    const bool mipmapped = s.mipFilter != D3DTEXF_NONE && last > 0;
    image = &texture.levels[mipmapped ? std::min<int>(static_cast<int>(s.maxMipLevel), last) : 0];
    const std::uint8_t format = TexelFormatIndex(texture.levels[0].format);
    if (!Is8Bit(format) || !FindAxisKind(s.addressU, image->width, &kindU) ||
        !FindAxisKind(s.addressV, image->height, &kindV))
      return;
    usable = true;
    FindObjectAlpha(k.stages[0], &alphaForm);
    depthFunc = k.depthFunc;
    depthWrite = k.depthWrite != 0;
    blend = k.blend != 0;
    specular = k.specularAdd != 0;
    texelAlpha = format == kTexA8R8G8B8;
    targetAlpha = k.targetFormat == D3DFMT_A8R8G8B8;
    tw = static_cast<int>(image->width);
    th = static_cast<int>(image->height);
    pitch = image->pitch;
    planeCount = specular ? kPlaneCount : 6;
    const std::uint32_t flatMask = draw.raster.flatMask;
    flat = ((flatMask >> kTexCoordSlot) & 3u) | (flatMask << 2);
    fw = static_cast<float>(tw);
    fh = static_cast<float>(th);
    scale = 1.0f / (255.0f * 65536.0f);
    // Without alpha every texel reads 255: the filter's sum is 255 * 65536.
    opaque = 255.0f * 65536.0f * scale;
  }
};

// The object routine's colour for four pixels, the target's words to store: `d` holds their
// offsets px - refX, `wh` their 1/w, base[v] the row term dy * planes[v].dy + planes[v].c of
// each (planes[v].c when flat) and `old` the target's words (read only with blending). It
// computes exactly what Shade computes for them: the same float operations in the same order,
// four lanes at a time, without the register machinery. The bilinear sums are formed in
// integers (exact, as Shade's float sums of integers are).
inline __m128i ObjectWords(const ObjectSetup& s, __m128 d, __m128 wh, const __m128* base,
                           __m128i old) {
  const PixelImage& image = *s.image;
  const int tw = s.tw, th = s.th;
  const std::size_t pitch = s.pitch;
  const __m128 one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f), v255 = _mm_set1_ps(255.0f);
  const __m128i byte = _mm_set1_epi32(0xFF), full = _mm_set1_epi32(256);
  auto at = [&](unsigned v) {
    return s.Flat(v)
               ? base[v]
               : _mm_mul_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(s.planes[v].dx), d), base[v]), wh);
  };
  // The texels and weights of SampleLinear8.
  const __m128i qx = QuantizeTexel4(_mm_sub_ps(_mm_mul_ps(at(0), _mm_set1_ps(s.fw)), half));
  const __m128i qy = QuantizeTexel4(_mm_sub_ps(_mm_mul_ps(at(1), _mm_set1_ps(s.fh)), half));
  const __m128i x0 = _mm_srai_epi32(qx, 8), y0 = _mm_srai_epi32(qy, 8);
  const __m128i fx = _mm_and_si128(qx, byte), fy = _mm_and_si128(qy, byte);
  alignas(16) std::int32_t ax[4], bx[4], ay[4], by[4];
  const __m128i oneI = _mm_set1_epi32(1);
  _mm_store_si128(reinterpret_cast<__m128i*>(ax), Address4(x0, tw, s.kindU));
  _mm_store_si128(reinterpret_cast<__m128i*>(bx), Address4(_mm_add_epi32(x0, oneI), tw, s.kindU));
  _mm_store_si128(reinterpret_cast<__m128i*>(ay), Address4(y0, th, s.kindV));
  _mm_store_si128(reinterpret_cast<__m128i*>(by), Address4(_mm_add_epi32(y0, oneI), th, s.kindV));
  alignas(16) std::uint32_t t00[4], t10[4], t01[4], t11[4];
  for (unsigned i = 0; i < 4; ++i) {
    const std::uint8_t* r0 = image.bits + static_cast<std::size_t>(ay[i]) * pitch;
    const std::uint8_t* r1 = image.bits + static_cast<std::size_t>(by[i]) * pitch;
    std::memcpy(&t00[i], r0 + static_cast<std::size_t>(ax[i]) * 4, 4);
    std::memcpy(&t10[i], r0 + static_cast<std::size_t>(bx[i]) * 4, 4);
    std::memcpy(&t01[i], r1 + static_cast<std::size_t>(ax[i]) * 4, 4);
    std::memcpy(&t11[i], r1 + static_cast<std::size_t>(bx[i]) * 4, 4);
  }
  const __m128i p00 = _mm_load_si128(reinterpret_cast<const __m128i*>(t00));
  const __m128i p10 = _mm_load_si128(reinterpret_cast<const __m128i*>(t10));
  const __m128i p01 = _mm_load_si128(reinterpret_cast<const __m128i*>(t01));
  const __m128i p11 = _mm_load_si128(reinterpret_cast<const __m128i*>(t11));
  // Left and right texel bytes share a 32-bit lane as two 16-bit halves, weighted by
  // 256 - fx and fx in one multiply-add (each at most 256, so signed 16-bit holds them).
  const __m128i weightsX = _mm_or_si128(_mm_sub_epi32(full, fx), _mm_slli_epi32(fx, 16));
  const __m128 gy = _mm_cvtepi32_ps(_mm_sub_epi32(full, fy)), fyf = _mm_cvtepi32_ps(fy);
  auto filter = [&](int shift) {
    const __m128i sh = _mm_cvtsi32_si128(shift);
    auto pair = [&](__m128i left, __m128i right) {
      return _mm_or_si128(_mm_and_si128(_mm_srl_epi32(left, sh), byte),
                          _mm_slli_epi32(_mm_and_si128(_mm_srl_epi32(right, sh), byte), 16));
    };
    const __m128 top = _mm_cvtepi32_ps(_mm_madd_epi16(pair(p00, p10), weightsX));
    const __m128 bottom = _mm_cvtepi32_ps(_mm_madd_epi16(pair(p01, p11), weightsX));
    return _mm_mul_ps(_mm_add_ps(_mm_mul_ps(top, gy), _mm_mul_ps(bottom, fyf)),
                      _mm_set1_ps(s.scale));
  };
  // Stage 0 (MODULATE saturates), then the specular add.
  __m128 color[3];
  static constexpr int kShift[3] = {16, 8, 0};  // red, green, blue bytes of the word
  for (unsigned ch = 0; ch < 3; ++ch) {
    color[ch] = Sat4(_mm_mul_ps(filter(kShift[ch]), at(2 + ch)));
    if (s.specular) color[ch] = Sat4(_mm_add_ps(color[ch], at(6 + ch)));
  }
  __m128 alpha;
  if (s.alphaForm == kAlphaDiffuse) {
    alpha = at(5);
  } else {
    const __m128 texel = s.texelAlpha ? filter(24) : _mm_set1_ps(s.opaque);
    alpha = s.alphaForm == kAlphaTexture ? texel : Sat4(_mm_mul_ps(texel, at(5)));
  }
  if (s.blend) {
    // BlendAndWrite: source times its alpha plus target times one minus that, saturated.
    const __m128 inverse = _mm_sub_ps(one, alpha);
    for (unsigned ch = 0; ch < 3; ++ch) {
      const __m128 target = _mm_div_ps(
          _mm_cvtepi32_ps(_mm_and_si128(_mm_srl_epi32(old, _mm_cvtsi32_si128(kShift[ch])), byte)),
          v255);
      color[ch] = Sat4(_mm_add_ps(_mm_mul_ps(color[ch], alpha), _mm_mul_ps(target, inverse)));
    }
    if (s.targetAlpha) {
      const __m128 target = _mm_div_ps(_mm_cvtepi32_ps(_mm_srli_epi32(old, 24)), v255);
      alpha = Sat4(_mm_add_ps(_mm_mul_ps(alpha, alpha), _mm_mul_ps(target, inverse)));
    }
  }
  // WriteTarget's rounding.
  auto unorm = [&](__m128 v) {
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(Sat4(v), v255), half));
  };
  const __m128i a = s.targetAlpha ? unorm(alpha) : byte;
  return _mm_or_si128(_mm_or_si128(unorm(color[2]), _mm_slli_epi32(unorm(color[1]), 8)),
                      _mm_or_si128(_mm_slli_epi32(unorm(color[0]), 16), _mm_slli_epi32(a, 24)));
}

// The object routine on pixels (x + i, y) for the bits i of `mask`, x being the column `s` was
// set up for; a half batch without lanes costs nothing.
inline void ShadeObjectRow(const ObjectSetup& s, const ShadeContext& c, int x, int y,
                           unsigned mask) {
  const DrawState& draw = *c.draw;
  // BatchPosition's row offset, depth and 1/w; the depth test runs first (EarlyDepthStencil
  // holds without an alpha test).
  const float dy = static_cast<float>(y) - c.refY;
  const __m128 zbase = _mm_set1_ps(s.zp.dy * dy + s.zp.c);
  const __m128 qbase = _mm_set1_ps(s.qp.dy * dy + s.qp.c);
  std::uint8_t* depthRow =
      s.depthTest ? draw.depth.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x) * 4
                  : nullptr;
  __m128 base[ObjectSetup::kPlaneCount];
  for (unsigned v = 0; v < s.planeCount; ++v) {
    const Plane& p = s.planes[v];
    base[v] = _mm_set1_ps(s.Flat(v) ? p.c : p.dy * dy + p.c);
  }
  const __m128 one = _mm_set1_ps(1.0f), refX = _mm_set1_ps(c.refX), zdx = _mm_set1_ps(s.zp.dx),
               qdx = _mm_set1_ps(s.qp.dx);
  std::uint8_t* row = draw.target.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x) * 4;
  for (unsigned h = 0; h < kBatchSize; h += 4) {
    unsigned lanes = (mask >> h) & 0xF;
    if (lanes == 0) continue;
    // BatchPosition's offsets px - refX.
    const __m128 d =
        _mm_sub_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x + static_cast<int>(h)),
                                                 _mm_setr_epi32(0, 1, 2, 3))),
                   refX);
    if (s.depthTest) {
      lanes = DepthOnly24x4(s.depthFunc, depthRow + 4 * h, _mm_add_ps(_mm_mul_ps(zdx, d), zbase),
                            lanes, s.depthWrite);
      if (lanes == 0) continue;
    }
    const __m128 wh = _mm_div_ps(one, _mm_add_ps(_mm_mul_ps(qdx, d), qbase));
    std::uint8_t* p = row + 4 * h;
    const __m128i old =
        s.blend ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)) : _mm_setzero_si128();
    const __m128i words = ObjectWords(s, d, wh, base, old);
    if (lanes == 0xF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), words);
    } else {
      alignas(16) std::uint32_t out[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(out), words);
      for (unsigned i = 0; i < 4; ++i)
        if (lanes & (1u << i)) std::memcpy(p + 4 * i, &out[i], 4);
    }
  }
}

// The routine for IsObjectModulate keys, one row per call.
template <bool kFull>
void ShadeObjectModulate(const PixelProgram& program, const ShadeContext& c, int x, int y,
                         unsigned mask) {
  const ObjectSetup s(program, c);
  if (!s.usable) return Shade<kFull>(program, c, x, y, mask);
  ShadeObjectRow(s, c, x, y, kFull ? kAllLanes : mask);
}

// Set bits of each byte value.
constexpr std::array<std::uint8_t, 256> kBitCount = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i)
    for (unsigned b = i; b != 0; b &= b - 1) ++t[i];
  return t;
}();
// The columns of each byte value's set bits, lowest first.
constexpr std::array<std::array<std::uint8_t, 8>, 256> kSetColumns = [] {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned k = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (i & (1u << b)) t[i][k++] = static_cast<std::uint8_t>(b);
  }
  return t;
}();

// The rows of the blocks with lanes, one call each, for the states the object routine has no
// form for.
void ShadeBlockRows(const PixelProgram& program, const ShadeContext& c, const CoveredBlock* blocks,
                    int count) {
  for (int b = 0; b < count; ++b) {
    for (int r = 0; r < 8; ++r) {
      const unsigned mask = blocks[b].rowMask[r];
      if (mask == kAllLanes) {
        Shade<true>(program, c, blocks[b].x, blocks[b].y + r, mask);
      } else if (mask != 0) {
        Shade<false>(program, c, blocks[b].x, blocks[b].y + r, mask);
      }
    }
  }
}

// Live pixels of one primitive's partly covered block rows, block after block and in raster
// order within each, from which batches are cut whatever their blocks and rows: a primitive of
// a few dozen pixels over three or four blocks fills its lanes as one of a block would.
struct PrimitivePixels {
  // The pixels of a batch not yet shaded (at most 7), a block's 56 of partial rows and the 8
  // entries a row writes whatever its count.
  static constexpr int kCapacity = 7 + 56 + 8;
  alignas(32) std::int32_t x[kCapacity + 1], y[kCapacity + 1];
  int n = 0;

  void AppendRow(int x0, int y0, unsigned mask) {
    // Eight entries are written whatever the count; the count comes from a table: counting
    // becomes a library call on the x86-64 baseline (no popcnt instruction).
    const __m128i zero = _mm_setzero_si128(), left = _mm_set1_epi32(x0), top = _mm_set1_epi32(y0);
    const __m128i columns = _mm_unpacklo_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kSetColumns[mask].data())), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x + n),
                     _mm_add_epi32(left, _mm_unpacklo_epi16(columns, zero)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x + n + 4),
                     _mm_add_epi32(left, _mm_unpackhi_epi16(columns, zero)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + n), top);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + n + 4), top);
    n += kBitCount[mask];
  }

  // Moves the pixels from `from` on (fewer than 8) to the front.
  void Keep(int from) {
    for (int i = from; i < n; ++i) {
      x[i - from] = x[i];
      y[i - from] = y[i];
    }
    n -= from;
  }

  // Pads the pixels to a multiple of 8 with copies of the last one (a padded lane is shaded
  // but never stored).
  void Pad() {
    for (int i = n; i < ((n + 7) & ~7); ++i) {
      x[i] = x[n - 1];
      y[i] = y[n - 1];
    }
  }
};

// Runs batch(xs, ys, live) on the pixels of `blocks`, kLanes at a time: xs[i], ys[i] for i <
// kLanes, of which the first `live` are the blocks' (the others repeat one of them, shaded but
// not to be stored). A whole row of a block is a batch of its own (one load and one store of
// its neighbouring words); the pixels of the other rows are packed.
template <int kLanes, typename Batch>
inline void ForEachBatch(const CoveredBlock* blocks, int count, Batch&& batch) {
  PrimitivePixels px;
  alignas(32) std::int32_t rowX[8], rowY[8];
  for (int b = 0; b < count; ++b) {
    const CoveredBlock& block = blocks[b];
    std::uint64_t rows;
    std::memcpy(&rows, block.rowMask, sizeof(rows));  // little-endian: byte r is row r
    while (rows != 0) {
      const int r = __builtin_ctzll(rows) >> 3;
      const unsigned mask = block.rowMask[r];
      rows &= ~(std::uint64_t{0xFF} << (8 * r));
      if (mask == kAllLanes) {
        for (int i = 0; i < 8; ++i) {
          rowX[i] = block.x + i;
          rowY[i] = block.y + r;
        }
        for (int g = 0; g < 8; g += kLanes) batch(rowX + g, rowY + g, kLanes);
      } else {
        px.AppendRow(block.x, block.y + r, mask);
      }
    }
    const int whole = px.n & ~(kLanes - 1);
    for (int g = 0; g < whole; g += kLanes) batch(px.x + g, px.y + g, kLanes);
    px.Keep(whole);
  }
  if (px.n == 0) return;
  px.Pad();
  batch(px.x, px.y, px.n);
}

// The object routine on the four pixels (xs[i], ys[i]), those from `live` on not stored.
inline void ShadeObjectBatch4(const ObjectSetup& s, const ShadeContext& c, const std::int32_t* xs,
                              const std::int32_t* ys, int live) {
  unsigned lanes = live >= 4 ? 0xFu : (1u << live) - 1u;
  auto words = [&](const PixelImage& image, std::uint8_t** at) {
    alignas(16) std::uint32_t w[4];
    for (int i = 0; i < 4; ++i) {
      at[i] = image.Row(static_cast<UINT>(ys[i])) + static_cast<std::size_t>(xs[i]) * 4;
      std::memcpy(&w[i], at[i], 4);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(w));
  };
  auto scatter = [&](std::uint8_t* const* at, __m128i v, unsigned which) {
    alignas(16) std::uint32_t w[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(w), v);
    for (int i = 0; i < 4; ++i)
      if (which & (1u << i)) std::memcpy(at[i], &w[i], 4);
  };
  // BatchPosition's offsets and the row terms p.dy * dy + p.c, lane by lane the scalar
  // operations of the row routine.
  const __m128 d = _mm_sub_ps(_mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(xs))),
                              _mm_set1_ps(c.refX));
  const __m128 dy = _mm_sub_ps(
      _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(ys))), _mm_set1_ps(c.refY));
  if (s.depthTest) {
    std::uint8_t* at[4];
    const __m128i stored = words(c.draw->depth, at);
    const __m128 zbase = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(s.zp.dy), dy), _mm_set1_ps(s.zp.c));
    __m128i out;
    lanes &= DepthTest24x4(s.depthFunc, _mm_add_ps(_mm_mul_ps(_mm_set1_ps(s.zp.dx), d), zbase),
                           stored, &out);
    if (lanes == 0) return;
    if (s.depthWrite) scatter(at, out, lanes);
  }
  const __m128 qbase = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(s.qp.dy), dy), _mm_set1_ps(s.qp.c));
  const __m128 wh =
      _mm_div_ps(_mm_set1_ps(1.0f), _mm_add_ps(_mm_mul_ps(_mm_set1_ps(s.qp.dx), d), qbase));
  __m128 base[ObjectSetup::kPlaneCount];
  for (unsigned v = 0; v < s.planeCount; ++v) {
    const Plane& p = s.planes[v];
    base[v] = s.Flat(v) ? _mm_set1_ps(p.c)
                        : _mm_add_ps(_mm_mul_ps(_mm_set1_ps(p.dy), dy), _mm_set1_ps(p.c));
  }
  std::uint8_t* at[4];
  const __m128i old = words(c.draw->target, at);
  scatter(at, ObjectWords(s, d, wh, base, old), lanes);
}

// The routine for IsObjectModulate keys, a primitive's blocks per call. Its pixels are packed
// four (or eight, in the 8-lane form) to a batch whatever their rows and blocks, so that small
// primitives fill the lanes. Each pixel gets the float operations ObjectWords gives it on its
// row: its row terms are the row routine's scalar operations done in its lane. Pixels of one
// primitive are distinct, so shading a batch of them at once reads nothing another of them
// writes, and the order of the batches changes nothing.
void ShadeObjectBlock(const PixelProgram& program, const ShadeContext& c,
                      const CoveredBlock* blocks, int count) {
  const ObjectSetup s(program, c);
  if (!s.usable) return ShadeBlockRows(program, c, blocks, count);
  ForEachBatch<4>(blocks, count, [&](const std::int32_t* xs, const std::int32_t* ys, int live) {
    ShadeObjectBatch4(s, c, xs, ys, live);
  });
}

#if SOFTD3D_WIDE_LANES
// The 8-lane form of the block routine, for CPUs with AVX2. Each function carries the target
// attribute instead of the file being built for AVX2: inline functions of shared headers built
// that way could be the copy the linker keeps for the whole program, which then fails on CPUs
// without AVX2. The attribute leaves FMA off, so no multiply-add is contracted into one
// rounding. 256-bit add, sub, mul, div, min, max and conversions round every lane as their
// 128-bit forms do, so each function gives the bytes of its 4-lane counterpart above,
// operation for operation; comments there say why.
#define SOFTD3D_AVX2 __attribute__((target("avx2")))

SOFTD3D_AVX2 inline __m256 Sat8(__m256 v) {
  return _mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
}

SOFTD3D_AVX2 inline __m256i QuantizeTexel8(__m256 x) {
  const __m256 f = _mm256_min_ps(
      _mm256_max_ps(_mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(256.0f)), _mm256_set1_ps(0.5f)),
                    _mm256_set1_ps(-4194304.0f)),
      _mm256_set1_ps(4194304.0f));
  const __m256i t = _mm256_cvttps_epi32(f);
  return _mm256_add_epi32(t,
                          _mm256_castps_si256(_mm256_cmp_ps(_mm256_cvtepi32_ps(t), f, _CMP_GT_OQ)));
}

SOFTD3D_AVX2 inline __m256i Address8(__m256i i, int n, AxisKind kind) {
  const __m256i last = _mm256_set1_epi32(n - 1);
  switch (kind) {
    case kAxisWrap:
      return _mm256_and_si256(i, last);
    case kAxisMirror: {
      const __m256i period = _mm256_set1_epi32(2 * n - 1);
      const __m256i m = _mm256_and_si256(i, period);
      return _mm256_xor_si256(m, _mm256_and_si256(_mm256_cmpgt_epi32(m, last), period));
    }
    default: {
      const __m256i lo = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), i), i);
      const __m256i above = _mm256_cmpgt_epi32(lo, last);
      return _mm256_or_si256(_mm256_and_si256(above, last), _mm256_andnot_si256(above, lo));
    }
  }
}

SOFTD3D_AVX2 inline unsigned DepthTest24x8(std::uint8_t func, __m256 z, __m256i word,
                                           __m256i* out) {
  const __m256d scale = _mm256_set1_pd(16777215.0), half = _mm256_set1_pd(0.5);
  const __m256 zc = Sat8(z);
  const __m128i lo = _mm256_cvttpd_epi32(
      _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(zc)), scale), half));
  const __m128i hi = _mm256_cvttpd_epi32(
      _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(zc, 1)), scale), half));
  const __m256i newZ = _mm256_set_m128i(hi, lo);
  const __m256i stored = _mm256_srli_epi32(word, 8);
  const __m256i ones = _mm256_set1_epi32(-1);
  __m256i pass;
  switch (func) {
    case D3DCMP_NEVER:
      return 0;
    case D3DCMP_LESS:
      pass = _mm256_cmpgt_epi32(stored, newZ);
      break;
    case D3DCMP_EQUAL:
      pass = _mm256_cmpeq_epi32(newZ, stored);
      break;
    case D3DCMP_LESSEQUAL:
      pass = _mm256_xor_si256(_mm256_cmpgt_epi32(newZ, stored), ones);
      break;
    case D3DCMP_GREATER:
      pass = _mm256_cmpgt_epi32(newZ, stored);
      break;
    case D3DCMP_NOTEQUAL:
      pass = _mm256_xor_si256(_mm256_cmpeq_epi32(newZ, stored), ones);
      break;
    case D3DCMP_GREATEREQUAL:
      pass = _mm256_xor_si256(_mm256_cmpgt_epi32(stored, newZ), ones);
      break;
    default:
      pass = ones;
      break;
  }
  *out =
      _mm256_or_si256(_mm256_slli_epi32(newZ, 8), _mm256_and_si256(word, _mm256_set1_epi32(0xFF)));
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(pass)));
}

// A constant of ObjectSetup (the same in every lane) in eight lanes, broadcast from memory
// where it is used: a load, where holding them all would spill registers in every block.
SOFTD3D_AVX2 inline __m256 Lanes8(const float& v) { return _mm256_broadcast_ss(&v); }

// Byte-shuffle controls: kTexelByte[b][0] moves byte b of each 32-bit lane to the lane's byte
// 0, kTexelByte[b][1] to its byte 2; the other bytes are zeroed (index bit 7 set).
alignas(32) constexpr auto kTexelByte = [] {
  std::array<std::array<std::array<std::int8_t, 32>, 2>, 4> table{};
  for (int b = 0; b < 4; ++b)
    for (int side = 0; side < 2; ++side)
      for (int i = 0; i < 32; ++i)
        table[b][side][i] = i % 4 == 2 * side ? static_cast<std::int8_t>((i & 12) + b) : -128;
  return table;
}();

// The bilinear sums of ObjectWords for one byte of the texel words, eight lanes.
struct Bilinear8 {
  __m256i p00, p10, p01, p11, weightsX;
  __m256 gy, fy, scale;

  // Byte `shift` / 8 of each left texel word to the low half of the lane, of each right one
  // to the high half: the 16-bit pairs madd weighs.
  SOFTD3D_AVX2 __m256 Filter(int shift) const {
    const int which = shift / 8;
    const __m256i left =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kTexelByte[which][0].data()));
    const __m256i right =
        _mm256_load_si256(reinterpret_cast<const __m256i*>(kTexelByte[which][1].data()));
    const __m256i top =
        _mm256_or_si256(_mm256_shuffle_epi8(p00, left), _mm256_shuffle_epi8(p10, right));
    const __m256i bottom =
        _mm256_or_si256(_mm256_shuffle_epi8(p01, left), _mm256_shuffle_epi8(p11, right));
    const __m256 t = _mm256_cvtepi32_ps(_mm256_madd_epi16(top, weightsX));
    const __m256 b = _mm256_cvtepi32_ps(_mm256_madd_epi16(bottom, weightsX));
    return _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(t, gy), _mm256_mul_ps(b, fy)), scale);
  }
};

// ObjectWords' varying v; the slopes dx[v] of each lane's primitive with kLanePlanes, else
// those of `s` in every lane.
template <bool kLanePlanes, bool kMaybeFlat>
SOFTD3D_AVX2 inline __m256 ObjectVarying8(const ObjectSetup& s, const __m256* dx, unsigned v,
                                          __m256 d, __m256 wh, const __m256* base) {
  if (kMaybeFlat && s.Flat(v)) return base[v];
  const __m256 slope = kLanePlanes ? dx[v] : Lanes8(s.planes[v].dx);
  return _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(slope, d), base[v]), wh);
}

// ObjectWords for eight pixels.
// kMaybeFlat false: no plane of `s` is flat (s.flat == 0).
template <bool kLanePlanes, bool kMaybeFlat>
SOFTD3D_AVX2 __attribute__((always_inline)) inline __m256i ObjectWords8(
    const ObjectSetup& s, __m256 d, __m256 wh, const __m256* base, __m256i old,
    const __m256* dx = nullptr) {
  const PixelImage& image = *s.image;
  const std::size_t pitch = s.pitch;
  const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f),
               v255 = _mm256_set1_ps(255.0f);
  const __m256i byte = _mm256_set1_epi32(0xFF), full = _mm256_set1_epi32(256);
  const __m256i qx = QuantizeTexel8(_mm256_sub_ps(
      _mm256_mul_ps(ObjectVarying8<kLanePlanes, kMaybeFlat>(s, dx, 0, d, wh, base), Lanes8(s.fw)),
      half));
  const __m256i qy = QuantizeTexel8(_mm256_sub_ps(
      _mm256_mul_ps(ObjectVarying8<kLanePlanes, kMaybeFlat>(s, dx, 1, d, wh, base), Lanes8(s.fh)),
      half));
  const __m256i x0 = _mm256_srai_epi32(qx, 8), y0 = _mm256_srai_epi32(qy, 8);
  const __m256i fx = _mm256_and_si256(qx, byte), fy = _mm256_and_si256(qy, byte);
  const __m256i oneI = _mm256_set1_epi32(1);
  // The texels by gathers, their byte offsets in 32 bits (ShadeObjectBlock8 sees to that).
  Bilinear8 f;
  {
    const __m256i pitchV = _mm256_set1_epi32(static_cast<int>(pitch));
    const __m256i ax = _mm256_slli_epi32(Address8(x0, s.tw, s.kindU), 2);
    const __m256i bx = _mm256_slli_epi32(Address8(_mm256_add_epi32(x0, oneI), s.tw, s.kindU), 2);
    const __m256i ay = _mm256_mullo_epi32(Address8(y0, s.th, s.kindV), pitchV);
    const __m256i by =
        _mm256_mullo_epi32(Address8(_mm256_add_epi32(y0, oneI), s.th, s.kindV), pitchV);
    const int* bits = reinterpret_cast<const int*>(image.bits);
    f.p00 = _mm256_i32gather_epi32(bits, _mm256_add_epi32(ay, ax), 1);
    f.p10 = _mm256_i32gather_epi32(bits, _mm256_add_epi32(ay, bx), 1);
    f.p01 = _mm256_i32gather_epi32(bits, _mm256_add_epi32(by, ax), 1);
    f.p11 = _mm256_i32gather_epi32(bits, _mm256_add_epi32(by, bx), 1);
  }
  f.weightsX = _mm256_or_si256(_mm256_sub_epi32(full, fx), _mm256_slli_epi32(fx, 16));
  f.gy = _mm256_cvtepi32_ps(_mm256_sub_epi32(full, fy));
  f.fy = _mm256_cvtepi32_ps(fy);
  f.scale = Lanes8(s.scale);
  __m256 color[3];
  static constexpr int kShift[3] = {16, 8, 0};
  for (unsigned ch = 0; ch < 3; ++ch) {
    color[ch] = Sat8(_mm256_mul_ps(
        f.Filter(kShift[ch]), ObjectVarying8<kLanePlanes, kMaybeFlat>(s, dx, 2 + ch, d, wh, base)));
    if (s.specular)
      color[ch] = Sat8(_mm256_add_ps(
          color[ch], ObjectVarying8<kLanePlanes, kMaybeFlat>(s, dx, 6 + ch, d, wh, base)));
  }
  __m256 alpha;
  if (s.alphaForm == kAlphaDiffuse) {
    alpha = ObjectVarying8<kLanePlanes, kMaybeFlat>(s, dx, 5, d, wh, base);
  } else {
    const __m256 texel = s.texelAlpha ? f.Filter(24) : Lanes8(s.opaque);
    alpha = s.alphaForm == kAlphaTexture
                ? texel
                : Sat8(_mm256_mul_ps(
                      texel, ObjectVarying8<kLanePlanes, kMaybeFlat>(s, dx, 5, d, wh, base)));
  }
  if (s.blend) {
    const __m256 inverse = _mm256_sub_ps(one, alpha);
    for (unsigned ch = 0; ch < 3; ++ch) {
      const __m256 target =
          _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_and_si256(
                            _mm256_srl_epi32(old, _mm_cvtsi32_si128(kShift[ch])), byte)),
                        v255);
      color[ch] =
          Sat8(_mm256_add_ps(_mm256_mul_ps(color[ch], alpha), _mm256_mul_ps(target, inverse)));
    }
    if (s.targetAlpha) {
      const __m256 target = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(old, 24)), v255);
      alpha = Sat8(_mm256_add_ps(_mm256_mul_ps(alpha, alpha), _mm256_mul_ps(target, inverse)));
    }
  }
  // The colours are saturated already (each step above ends in Sat8, which is idempotent).
  const __m256i r = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(color[0], v255), half));
  const __m256i g = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(color[1], v255), half));
  const __m256i b = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(color[2], v255), half));
  const __m256i a = s.targetAlpha
                        ? _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(Sat8(alpha), v255), half))
                        : byte;
  return _mm256_or_si256(_mm256_or_si256(b, _mm256_slli_epi32(g, 8)),
                         _mm256_or_si256(_mm256_slli_epi32(r, 16), _mm256_slli_epi32(a, 24)));
}

// The words of the eight pixels (xs[i], ys[i]) in one surface: one load and one store when
// they are neighbours in a row (a whole row of a block), else a gather and a store per lane,
// byte offsets in 32 bits (ShadeObjectBlock8 sees to that). A store writes the loaded words
// back into the lanes it leaves, which nothing else writes meanwhile (the primitive's pixels
// are shaded by one thread, each pixel's words only by its batch).
struct BatchWords8 {
  std::uint8_t* at;  // the span's first word, else the surface's
  alignas(32) std::int32_t offset[8];
  __m256i loaded;
  bool span;

  SOFTD3D_AVX2 BatchWords8(const PixelImage& image, const std::int32_t* xs, const std::int32_t* ys,
                           bool isSpan)
      : span(isSpan) {
    if (span) {
      at = image.Row(static_cast<UINT>(ys[0])) + static_cast<std::size_t>(xs[0]) * 4;
      loaded = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
      return;
    }
    at = image.bits;
    const __m256i offsets = _mm256_add_epi32(
        _mm256_mullo_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(ys)),
                           _mm256_set1_epi32(static_cast<int>(image.pitch))),
        _mm256_slli_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(xs)), 2));
    _mm256_store_si256(reinterpret_cast<__m256i*>(offset), offsets);
    loaded = _mm256_i32gather_epi32(reinterpret_cast<const int*>(at), offsets, 1);
  }

  // Stores the lanes of `which` of v.
  SOFTD3D_AVX2 void Store(__m256i v, unsigned which) const {
    if (span) {
      const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
      const __m256i keep = _mm256_cmpeq_epi32(
          _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(which)), bits), bits);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), _mm256_blendv_epi8(loaded, v, keep));
      return;
    }
    alignas(32) std::uint32_t w[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(w), v);
    if (which == 0xFF) {
      for (int i = 0; i < 8; ++i) std::memcpy(at + offset[i], &w[i], 4);
      return;
    }
    for (unsigned rest = which; rest != 0; rest &= rest - 1) {
      const int i = __builtin_ctz(rest);
      std::memcpy(at + offset[i], &w[i], 4);
    }
  }
};

// Whether every byte offset into `image` fits 32 bits.
inline bool Offsets32(const PixelImage& image) {
  return image.SizeInBytes() <= static_cast<std::size_t>(INT32_MAX);
}

// The object routine on the eight pixels (xs[i], ys[i]), those from `live` on not stored;
// kMaybeFlat as for ObjectWords8.
template <bool kMaybeFlat>
SOFTD3D_AVX2 __attribute__((always_inline)) inline void ShadeObjectBatch8(const ObjectSetup& s,
                                                                          const ShadeContext& c,
                                                                          const std::int32_t* xs,
                                                                          const std::int32_t* ys,
                                                                          int live) {
  const DrawState& draw = *c.draw;
  unsigned lanes = live >= 8 ? 0xFFu : (1u << live) - 1u;
  const __m256 d =
      _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(xs))),
                    _mm256_set1_ps(c.refX));
  const __m256 dy =
      _mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(ys))),
                    _mm256_set1_ps(c.refY));
  // The first and last lanes seven columns apart in one row make the eight lanes that row's
  // neighbours: a primitive's pixels in a row are contiguous, and a padded batch (fewer than
  // eight) cannot hold both ends of such a run.
  const bool span = ys[0] == ys[7] && xs[7] - xs[0] == 7;
  if (s.depthTest) {
    const BatchWords8 depth(draw.depth, xs, ys, span);
    const __m256 zbase = _mm256_add_ps(_mm256_mul_ps(Lanes8(s.zp.dy), dy), Lanes8(s.zp.c));
    __m256i out;
    lanes &= DepthTest24x8(s.depthFunc, _mm256_add_ps(_mm256_mul_ps(Lanes8(s.zp.dx), d), zbase),
                           depth.loaded, &out);
    if (lanes == 0) return;
    if (s.depthWrite) depth.Store(out, lanes);
  }
  const __m256 qbase = _mm256_add_ps(_mm256_mul_ps(Lanes8(s.qp.dy), dy), Lanes8(s.qp.c));
  const __m256 wh =
      _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(_mm256_mul_ps(Lanes8(s.qp.dx), d), qbase));
  __m256 base[ObjectSetup::kPlaneCount];
  for (unsigned v = 0; v < s.planeCount; ++v)
    base[v] = kMaybeFlat && s.Flat(v)
                  ? Lanes8(s.planes[v].c)
                  : _mm256_add_ps(_mm256_mul_ps(Lanes8(s.planes[v].dy), dy), Lanes8(s.planes[v].c));
  const BatchWords8 target(draw.target, xs, ys, span);
  target.Store(ObjectWords8<false, kMaybeFlat>(s, d, wh, base, target.loaded), lanes);
}

SOFTD3D_AVX2 void ShadeObjectBlock8(const PixelProgram& program, const ShadeContext& c,
                                    const CoveredBlock* blocks, int count) {
  const ObjectSetup s(program, c);
  if (!s.usable) return ShadeBlockRows(program, c, blocks, count);
  const DrawState& draw = *c.draw;
  if (s.pitch * static_cast<std::size_t>(s.th) > static_cast<std::size_t>(INT32_MAX) ||
      !Offsets32(draw.target) || (s.depthTest && !Offsets32(draw.depth)))
    return ShadeObjectBlock(program, c, blocks, count);
  if ((s.flat & ((1u << s.planeCount) - 1u)) == 0) {
    ForEachBatch<8>(blocks, count,
                    [&](const std::int32_t* xs, const std::int32_t* ys, int live)
                        SOFTD3D_AVX2 { ShadeObjectBatch8<false>(s, c, xs, ys, live); });
  } else {
    ForEachBatch<8>(blocks, count,
                    [&](const std::int32_t* xs, const std::int32_t* ys, int live)
                        SOFTD3D_AVX2 { ShadeObjectBatch8<true>(s, c, xs, ys, live); });
  }
}

// Floats [offset, offset + 8) of the plane records of the eight lanes' primitives, which start
// at floats first[0, 8) of `pf`: out[j] holds float offset + j of each lane's record (an 8x8
// transpose of one row per lane; data movement only).
SOFTD3D_AVX2 inline void LaneFloats8(const float* pf, const std::int32_t* first, int offset,
                                     __m256* out) {
  __m256 r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(pf + first[i] + offset);
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int j = 0; j < 4; ++j) {
    out[j] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x20);
    out[j + 4] = _mm256_permute2f128_ps(u[j], u[j + 4], 0x31);
  }
}

// The 8-lane object routine on the pixels of `px`, each with the planes of its own primitive:
// ShadeObjectBlock8's operations lane by lane, the per-primitive constants read per lane
// (LaneFloats8) instead of broadcast. The pixels are distinct, so shading them together reads
// nothing another of them writes.
SOFTD3D_AVX2 void ShadeObjectPixels8(const ObjectSetup& s, const DrawState& draw,
                                     const Plane* planes, const PixelBatch& px) {
  const float* pf = &planes[0].dx;
  const __m256 one = _mm256_set1_ps(1.0f);
  for (int g = 0; g < px.count; g += 8) {
    unsigned lanes = px.count - g >= 8 ? 0xFFu : (1u << (px.count - g)) - 1u;
    // lp[3 * slot + k]: component k (dx, dy, c) of plane `slot` of each lane's primitive. The
    // records hold at least the 12 planes the routine reads (texture coordinates last), so the
    // rows read stay inside them.
    const std::int32_t* first = px.planeAt + g;
    __m256 lp[36];
    LaneFloats8(pf, first, 0, lp);  // depth and rhw, then the first colour's slope
    const __m256 d = _mm256_load_ps(px.dx + g);
    const __m256 dy = _mm256_load_ps(px.dy + g);
    if (s.depthTest) {
      // Pixels of several primitives are in no order: never a span.
      const BatchWords8 depth(draw.depth, px.x + g, px.y + g, false);
      const __m256 zbase = _mm256_add_ps(_mm256_mul_ps(lp[1], dy), lp[2]);
      __m256i out;
      lanes &= DepthTest24x8(s.depthFunc, _mm256_add_ps(_mm256_mul_ps(lp[0], d), zbase),
                             depth.loaded, &out);
      if (lanes == 0) continue;
      if (s.depthWrite) depth.Store(out, lanes);
    }
    const __m256 qbase = _mm256_add_ps(_mm256_mul_ps(lp[4], dy), lp[5]);
    const __m256 wh = _mm256_div_ps(one, _mm256_add_ps(_mm256_mul_ps(lp[3], d), qbase));
    LaneFloats8(pf, first, 8, lp + 8);
    LaneFloats8(pf, first, 16, lp + 16);
    if (s.specular) LaneFloats8(pf, first, 24, lp + 24);  // the last specular plane
    LaneFloats8(pf, first, 28, lp + 28);                  // the texture coordinates' planes
    __m256 base[ObjectSetup::kPlaneCount], slopes[ObjectSetup::kPlaneCount];
    for (unsigned v = 0; v < s.planeCount; ++v) {
      const unsigned slot = ObjectSetup::Slot(v);
      const __m256 c = lp[3 * slot + 2];
      if (s.Flat(v)) {
        base[v] = c;
        continue;
      }
      base[v] = _mm256_add_ps(_mm256_mul_ps(lp[3 * slot + 1], dy), c);
      slopes[v] = lp[3 * slot];
    }
    const BatchWords8 target(draw.target, px.x + g, px.y + g, false);
    target.Store(ObjectWords8<true, true>(s, d, wh, base, target.loaded, slopes), lanes);
  }
}
#endif

}  // namespace

PixelProgram::PixelProgram(const PixelKey& key) : key_(key) {
  // Depth and stencil may run first when nothing after shading can reject a pixel.
  early_ = gFastPaths.load(std::memory_order_relaxed) && !key.alphaTest;
  const bool fast = gFastPaths.load(std::memory_order_relaxed);
  full_ = fast ? &Shade<true> : &Shade<false>;
  masked_ = &Shade<false>;
  if (fast && IsTexelSelect(key)) {
    full_ = &ShadeTexelSelect<true>;
    masked_ = &ShadeTexelSelect<false>;
  }
  if (fast && IsObjectModulate(key)) {
    full_ = &ShadeObjectModulate<true>;
    masked_ = &ShadeObjectModulate<false>;
    block_ = &ShadeObjectBlock;
#if SOFTD3D_WIDE_LANES
    if (gWideLanes.load(std::memory_order_relaxed)) {
      block_ = &ShadeObjectBlock8;
      batch_ = true;
    }
#endif
  }
  const StageConfig& st = key.stages[0];
  const bool eightBitTarget = IsUnorm(key.targetFormat);
  texelCopy_ = gFastPaths.load(std::memory_order_relaxed) && !key.programmable &&
               key.stageCount == 1 && st.sampled && !st.needsLambda && Is8Bit(st.textureFormat) &&
               eightBitTarget && st.colorOp == D3DTOP_SELECTARG1 && st.colorArg1 == D3DTA_TEXTURE &&
               !st.resultTemp &&
               ((st.alphaOp == D3DTOP_SELECTARG1 && st.alphaArg1 == D3DTA_TEXTURE) ||
                key.targetFormat == D3DFMT_X8R8G8B8) &&
               !key.specularAdd && !key.alphaTest && !key.depthTest && !key.stencil && !key.blend &&
               key.colorWriteMask == 0xF;
  auto constantFactor = [](std::uint8_t f) {
    return f == D3DBLEND_ZERO || f == D3DBLEND_ONE || f == D3DBLEND_SRCALPHA ||
           f == D3DBLEND_INVSRCALPHA || f == D3DBLEND_BLENDFACTOR || f == D3DBLEND_INVBLENDFACTOR;
  };
  const std::uint8_t alphaArg = st.alphaOp == D3DTOP_SELECTARG1 ? st.alphaArg1 : st.alphaArg2;
  spanBlend_ = fast && IsTexelSelect(key) && alphaArg == D3DTA_TFACTOR && key.blend &&
               !key.separateAlpha && key.blendOp == D3DBLENDOP_ADD &&
               constantFactor(key.srcBlend) && constantFactor(key.dstBlend) &&
               IsUnorm(key.targetFormat) && key.colorWriteMask == 0xF;
}

namespace {

// Blend factor `f` for channel `ch` with source alpha `sa`, as BlendFactorLanes gives it.
float ConstantFactor(std::uint8_t f, int ch, float sa, const float* constant) {
  switch (f) {
    case D3DBLEND_ZERO:
      return 0.0f;
    case D3DBLEND_SRCALPHA:
      return sa;
    case D3DBLEND_INVSRCALPHA:
      return 1.0f - sa;
    case D3DBLEND_BLENDFACTOR:
      return constant[ch];
    case D3DBLEND_INVBLENDFACTOR:
      return 1.0f - constant[ch];
    default:
      return 1.0f;
  }
}

// The byte BlendAndWrite stores for a source term `srcTerm` (source value times its factor) over
// target value `dst` (the target byte over 255) with factor `fd`.
inline std::uint8_t BlendedByte(float srcTerm, float dst, float fd) {
  const float result = Sat(Sat(srcTerm + dst * fd));
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(result * 255.0f + 0.5f));
}

}  // namespace

namespace {

// Everything a span blend table depends on; compared as bytes (zeroed before it is filled).
struct SpanBlendKey {
  std::uint8_t linear, specularAdd, targetAlpha, srcBlend, dstBlend, pad[3];
  float sourceAlpha;
  float blendFactor[4];
};

// The integer form of a span blend channel: round((s * ws + t * wd) / 255) computed as
// BlendRect's 16-bit lanes do (x / 255 as (x + 1 + (x >> 8)) >> 8, exact below 65536 - 256).
inline unsigned IntegerBlend(unsigned s, unsigned t, unsigned ws, unsigned wd) {
  const unsigned x = s * ws + t * wd + 127;
  return (x + 1 + (x >> 8)) >> 8;
}

// Sets table.integer when integer weights give the float blend's byte for every source and
// target byte of every channel; the float forms stay in use otherwise.
void FindIntegerWeights(SpanBlendTable& table, bool linear) {
  auto weight = [](float f) { return static_cast<unsigned>(std::lround(f * 255.0f)); };
  float target[256];
  for (int d = 0; d < 256; ++d) target[d] = static_cast<float>(d) / 255.0f;  // as ReadTarget
  for (int ch = 0; ch < 3; ++ch) {
    const float fs = table.source[ch], fd = table.destination[ch];
    if (!(fs >= 0.0f && fs <= 1.0f && fd >= 0.0f && fd <= 1.0f)) return;
    const unsigned ws = weight(fs), wd = weight(fd);
    if (ws + wd > 255) return;  // sums must stay inside 16-bit lanes
    // The word's byte order is b, g, r: channel 0 (red) is lane 2.
    table.sourceWeight[2 - ch] = static_cast<std::uint16_t>(ws);
    table.destinationWeight[2 - ch] = static_cast<std::uint16_t>(wd);
    if (ch > 0 && fs == table.source[ch - 1] && fd == table.destination[ch - 1]) continue;
    for (int t = 0; t < 256; ++t) {
      // As BlendWords4 converts it.
      float src = static_cast<float>(t) * (linear ? 65536.0f : 1.0f) * table.sourceScale;
      if (table.specularAdd) src = Sat(src + 0.0f);
      const float srcTerm = src * fs;
      for (int d = 0; d < 256; ++d)
        if (IntegerBlend(static_cast<unsigned>(t), static_cast<unsigned>(d), ws, wd) !=
            BlendedByte(srcTerm, target[d], fd))
          return;
    }
  }
  // Alpha: a constant source byte over the target's alpha.
  if (table.targetAlpha) {
    const float fd = table.alphaDestination;
    if (!(fd >= 0.0f && fd <= 1.0f)) return;
    const unsigned wd = weight(fd);
    std::uint8_t expected[256];
    for (int d = 0; d < 256; ++d) expected[d] = BlendedByte(table.alphaSourceTerm, target[d], fd);
    bool found = false;
    for (unsigned s = 0; s < 256 && !found; ++s) {
      const unsigned ws = 255 - wd;
      found = true;
      for (int d = 0; d < 256 && found; ++d)
        found = IntegerBlend(s, static_cast<unsigned>(d), ws, wd) == expected[d];
      if (found) {
        table.alphaByte = static_cast<std::uint8_t>(s);
        table.sourceWeight[3] = static_cast<std::uint16_t>(ws);
        table.destinationWeight[3] = static_cast<std::uint16_t>(wd);
      }
    }
    if (!found) return;
  } else {
    table.alphaByte = 0xFF;
    table.sourceWeight[3] = 255;
    table.destinationWeight[3] = 0;
  }
  table.integer = true;
}

SharedSpanBlendTable BuildSpanBlendTable(const SpanBlendKey& k) {
  auto table = std::make_shared<SpanBlendTable>();
  const float sa = k.sourceAlpha;
  // The sampler's value of a texel hit at its centre (BlendSpan applies the specular add of
  // zero as the routine does).
  table->sourceScale = k.linear ? 1.0f / (255.0f * 65536.0f) : 1.0f / 255.0f;
  table->specularAdd = k.specularAdd != 0;
  for (int ch = 0; ch < 3; ++ch) {
    table->source[ch] = ConstantFactor(k.srcBlend, ch, sa, k.blendFactor);
    table->destination[ch] = ConstantFactor(k.dstBlend, ch, sa, k.blendFactor);
  }
  const float fs = ConstantFactor(k.srcBlend, 3, sa, k.blendFactor);
  const float fd = ConstantFactor(k.dstBlend, 3, sa, k.blendFactor);
  table->targetAlpha = k.targetAlpha != 0;
  table->alphaSourceTerm = sa * fs;
  table->alphaDestination = fd;
  FindIntegerWeights(*table, k.linear != 0);
  return table;
}

// Tables of recent draws, most recent first: a frame's passes use the same few every frame.
struct SpanBlendTableCache {
  static constexpr std::size_t kCapacity = 32;
  std::mutex mutex;
  std::list<std::pair<SpanBlendKey, SharedSpanBlendTable>> order;
};

SharedSpanBlendTable FindOrBuildSpanBlendTable(const SpanBlendKey& key) {
  static SpanBlendTableCache cache;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (auto it = cache.order.begin(); it != cache.order.end(); ++it) {
      if (std::memcmp(&it->first, &key, sizeof key) == 0) {
        cache.order.splice(cache.order.begin(), cache.order, it);
        return it->second;
      }
    }
  }
  SharedSpanBlendTable table = BuildSpanBlendTable(key);
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.order.emplace_front(key, table);
  if (cache.order.size() > SpanBlendTableCache::kCapacity) cache.order.pop_back();
  return table;
}

}  // namespace

namespace {

// Four span-blended target words: the float operations of BlendAndWrite in its order, four
// lanes at a time. The source comes from the texel byte as the sampler gives it at a texel
// centre, gets the specular add of zero, times its factor, plus the target byte over 255 times
// its factor, saturated twice and rounded as ToUnorm8 does; alpha the same way from its constant
// source term (255 for a target without alpha).
inline __m128i BlendWords4(const SpanBlendTable& table, bool linear, __m128i t, __m128i d) {
  const __m128i byte = _mm_set1_epi32(0xFF);
  const __m128 zero = _mm_setzero_ps(), half = _mm_set1_ps(0.5f), v255 = _mm_set1_ps(255.0f);
  const __m128 scale = _mm_set1_ps(table.sourceScale);
  const __m128 sumScale = _mm_set1_ps(linear ? 65536.0f : 1.0f);  // the filter's fixed point
  auto toByte = [&](__m128 sum) {
    return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(Sat4(Sat4(sum)), v255), half));
  };
  __m128i result = _mm_setzero_si128();
  static constexpr int kShift[3] = {16, 8, 0};
  for (int ch = 0; ch < 3; ++ch) {
    const __m128i sh = _mm_cvtsi32_si128(kShift[ch]);
    __m128 src = _mm_mul_ps(
        _mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srl_epi32(t, sh), byte)), sumScale), scale);
    if (table.specularAdd) src = Sat4(_mm_add_ps(src, zero));
    const __m128 dst = _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srl_epi32(d, sh), byte)), v255);
    const __m128 sum = _mm_add_ps(_mm_mul_ps(src, _mm_set1_ps(table.source[ch])),
                                  _mm_mul_ps(dst, _mm_set1_ps(table.destination[ch])));
    result = _mm_or_si128(result, _mm_sll_epi32(toByte(sum), sh));
  }
  __m128i a = _mm_set1_epi32(0xFF);
  if (table.targetAlpha) {
    const __m128 dst = _mm_div_ps(_mm_cvtepi32_ps(_mm_srli_epi32(d, 24)), v255);
    a = toByte(_mm_add_ps(_mm_set1_ps(table.alphaSourceTerm),
                          _mm_mul_ps(dst, _mm_set1_ps(table.alphaDestination))));
  }
  return _mm_or_si128(result, _mm_slli_epi32(a, 24));
}

// Four span-blended words in 16-bit integer lanes with the table's checked integer weights.
inline __m128i BlendWordsInteger4(const SpanBlendTable& table, __m128i t, __m128i d) {
  const __m128i zero = _mm_setzero_si128();
  const std::uint16_t* s = table.sourceWeight;
  const std::uint16_t* e = table.destinationWeight;
  const __m128i ws =
      _mm_set_epi16(static_cast<short>(s[3]), static_cast<short>(s[2]), static_cast<short>(s[1]),
                    static_cast<short>(s[0]), static_cast<short>(s[3]), static_cast<short>(s[2]),
                    static_cast<short>(s[1]), static_cast<short>(s[0]));
  const __m128i wd =
      _mm_set_epi16(static_cast<short>(e[3]), static_cast<short>(e[2]), static_cast<short>(e[1]),
                    static_cast<short>(e[0]), static_cast<short>(e[3]), static_cast<short>(e[2]),
                    static_cast<short>(e[1]), static_cast<short>(e[0]));
  const __m128i bias = _mm_set1_epi16(127), one = _mm_set1_epi16(1);
  // The source alpha is the constant byte, not the texel's.
  t = _mm_or_si128(_mm_and_si128(t, _mm_set1_epi32(0x00FFFFFF)),
                   _mm_set1_epi32(static_cast<int>(std::uint32_t{table.alphaByte} << 24)));
  auto half = [&](__m128i s8, __m128i d8) {
    const __m128i x =
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(s8, ws), _mm_mullo_epi16(d8, wd)), bias);
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, one), _mm_srli_epi16(x, 8)), 8);
  };
  const __m128i lo = half(_mm_unpacklo_epi8(t, zero), _mm_unpacklo_epi8(d, zero));
  const __m128i hi = half(_mm_unpackhi_epi8(t, zero), _mm_unpackhi_epi8(d, zero));
  return _mm_packus_epi16(lo, hi);
}

#if SOFTD3D_WIDE_LANES
// Lambdas do not take the target attribute of the function they are in, hence helpers.
SOFTD3D_AVX2 inline __m256i Weights8(const std::uint16_t* w) {
  return _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{w[0]} | std::uint64_t{w[1]} << 16 |
                                                   std::uint64_t{w[2]} << 32 |
                                                   std::uint64_t{w[3]} << 48));
}

SOFTD3D_AVX2 inline __m256i BlendHalf8(__m256i s8, __m256i d8, __m256i ws, __m256i wd) {
  const __m256i x =
      _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(s8, ws), _mm256_mullo_epi16(d8, wd)),
                       _mm256_set1_epi16(127));
  return _mm256_srli_epi16(
      _mm256_add_epi16(_mm256_add_epi16(x, _mm256_set1_epi16(1)), _mm256_srli_epi16(x, 8)), 8);
}

// A SpanBlendTable's integer weights and alpha in the lanes BlendWordsInteger8 uses them in.
struct IntegerBlend8 {
  __m256i source, destination, alpha;
  SOFTD3D_AVX2 explicit IntegerBlend8(const SpanBlendTable& table)
      : source(Weights8(table.sourceWeight)),
        destination(Weights8(table.destinationWeight)),
        alpha(_mm256_set1_epi32(static_cast<int>(std::uint32_t{table.alphaByte} << 24))) {}
};

// BlendWordsInteger4 on eight words. The byte unpacks and the pack work within each 128-bit
// half, so every word goes through the same operations as there and comes back in place.
SOFTD3D_AVX2 inline __m256i BlendWordsInteger8(const IntegerBlend8& w, __m256i t, __m256i d) {
  const __m256i zero = _mm256_setzero_si256();
  t = _mm256_or_si256(_mm256_and_si256(t, _mm256_set1_epi32(0x00FFFFFF)), w.alpha);
  const __m256i lo = BlendHalf8(_mm256_unpacklo_epi8(t, zero), _mm256_unpacklo_epi8(d, zero),
                                w.source, w.destination);
  const __m256i hi = BlendHalf8(_mm256_unpackhi_epi8(t, zero), _mm256_unpackhi_epi8(d, zero),
                                w.source, w.destination);
  return _mm256_packus_epi16(lo, hi);
}

// The integer blend of BlendRect over the pixels of one row eight at a time; returns how many
// it blended (a multiple of eight), leaving the rest to the four-lane loop.
SOFTD3D_AVX2 int BlendRowInteger8(const SpanBlendTable& table, const std::uint8_t* texels,
                                  const std::int32_t* tx, bool contiguous, std::uint8_t* row,
                                  int width) {
  // Formed once: the row's stores could alias the table, so the loop would read it again.
  const IntegerBlend8 weights(table);
  int i = 0;
  for (; i + 8 <= width; i += 8) {
    __m256i t;
    if (contiguous) {
      t = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(texels + static_cast<std::size_t>(tx[i]) * 4));
    } else {
      alignas(32) std::uint32_t words[8];
      for (int k = 0; k < 8; ++k)
        std::memcpy(&words[k], texels + static_cast<std::size_t>(tx[i + k]) * 4, 4);
      t = _mm256_load_si256(reinterpret_cast<const __m256i*>(words));
    }
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 4 * i), BlendWordsInteger8(weights, t, d));
  }
  return i;
}
#endif

// Texel indices along one axis of a BlendRect: for n pixels whose coordinate before the
// rounding is (a * offset[i] + base) * w, the texel index of each, as BlendSpan computes it.
// Returns false when one falls outside [0, size) or, with `linear`, between texel centres.
bool AxisTexels(float a, float base, float w, const float* offset, int n, int size, bool linear,
                std::int32_t* out) {
  const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(base), vw = _mm_set1_ps(w);
  const __m128 scale = _mm_set1_ps(static_cast<float>(size)), half = _mm_set1_ps(0.5f);
  const __m128i frac = _mm_set1_epi32(255);
  for (int i = 0; i < n; i += 4) {
    __m128 c =
        _mm_mul_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(va, _mm_loadu_ps(offset + i)), vb), vw), scale);
    if (linear) c = _mm_sub_ps(c, half);
    const __m128i q = QuantizeTexel4(c);
    const __m128i index = _mm_srai_epi32(q, 8);
    unsigned good = InRange4(index, size);
    if (linear)
      good &= static_cast<unsigned>(_mm_movemask_ps(
          _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(q, frac), _mm_setzero_si128()))));
    const unsigned lanes = n - i >= 4 ? 0xFu : (1u << (n - i)) - 1;
    if ((good & lanes) != lanes) return false;
    alignas(16) std::int32_t v[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(v), index);
    for (int k = 0; k < 4 && i + k < n; ++k) out[i + k] = v[k];
  }
  return true;
}

}  // namespace

const SpanBlendTable* PixelProgram::SpanBlendTableFor(const DrawState& draw) const {
  if (!spanBlend_) return nullptr;
  return draw.spanBlend.Get([&]() -> SharedSpanBlendTable {
    const PixelConstants& pc = *draw.constants;
    if (pc.textures[0].levelCount == 0) return nullptr;
    SpanBlendKey key;
    std::memset(&key, 0, sizeof key);
    key.linear = pc.samplers[0].magFilter == D3DTEXF_LINEAR;
    key.specularAdd = key_.specularAdd;
    key.targetAlpha = key_.targetFormat == D3DFMT_A8R8G8B8;
    key.srcBlend = key_.srcBlend;
    key.dstBlend = key_.dstBlend;
    key.sourceAlpha = pc.textureFactor[3];
    std::memcpy(key.blendFactor, pc.blendFactor, sizeof key.blendFactor);
    try {
      return FindOrBuildSpanBlendTable(key);
    } catch (const std::bad_alloc&) {
      return nullptr;  // the general routine draws instead
    }
  });
}

bool PixelProgram::BlendSpan(const ShadeContext& c, const SpanBlendTable& table, int x, int y,
                             unsigned mask) const {
  const DrawState& draw = *c.draw;
  const PixelConstants& pc = *draw.constants;
  const PixelImage& image = pc.textures[0].levels[0];
  const bool linear = pc.samplers[0].magFilter == D3DTEXF_LINEAR;
  // Coordinates exactly as ShadeTexelSelect computes them.
  Lanes dx, z, w, u, v;
  float dy;
  BatchPosition(c, x, y, dx, &dy, z, w);
  const std::uint32_t flatMask = draw.raster.flatMask;
  InterpolateVarying(c, flatMask, kTexCoordSlot, dx, dy, w, u);
  InterpolateVarying(c, flatMask, kTexCoordSlot + 1, dx, dy, w, v);
  if (key_.specularAdd) {
    for (unsigned ch = 0; ch < 3; ++ch) {
      Lanes specular;
      InterpolateVarying(c, flatMask, kSpecularSlot + ch, dx, dy, w, specular);
      unsigned nonzero = 0;
      for (unsigned q = 0; q < kBatchSize; q += 4)
        nonzero |= static_cast<unsigned>(
                       _mm_movemask_ps(_mm_cmpneq_ps(_mm_loadu_ps(specular + q), _mm_setzero_ps())))
                   << q;
      if (nonzero & mask) return false;
    }
  }
  const int tw = static_cast<int>(image.width), th = static_cast<int>(image.height);
  const __m128 vw = _mm_set1_ps(static_cast<float>(tw)), vh = _mm_set1_ps(static_cast<float>(th));
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128i frac = _mm_set1_epi32(255);
  alignas(16) std::int32_t tx[kBatchSize], ty[kBatchSize];
  unsigned good = 0;
  for (unsigned q = 0; q < kBatchSize; q += 4) {
    __m128 su = _mm_mul_ps(_mm_loadu_ps(u + q), vw), sv = _mm_mul_ps(_mm_loadu_ps(v + q), vh);
    if (linear) {
      su = _mm_sub_ps(su, half);
      sv = _mm_sub_ps(sv, half);
    }
    const __m128i qx = QuantizeTexel4(su), qy = QuantizeTexel4(sv);
    const __m128i ix = _mm_srai_epi32(qx, 8), iy = _mm_srai_epi32(qy, 8);
    unsigned lanes = InRange4(ix, tw) & InRange4(iy, th);
    if (linear) {
      const __m128i centred =
          _mm_cmpeq_epi32(_mm_and_si128(_mm_or_si128(qx, qy), frac), _mm_setzero_si128());
      lanes &= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(centred)));
    }
    good |= lanes << q;
    _mm_store_si128(reinterpret_cast<__m128i*>(tx + q), ix);
    _mm_store_si128(reinterpret_cast<__m128i*>(ty + q), iy);
  }
  if ((good & mask) != (mask & kAllLanes)) return false;
  alignas(16) std::uint32_t texels[kBatchSize] = {};
  alignas(16) std::uint32_t old[kBatchSize] = {};
  std::uint8_t* row = draw.target.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x) * 4;
  for (unsigned i = 0; i < kBatchSize; ++i) {
    if (!(mask & (1u << i))) continue;
    std::memcpy(&texels[i],
                image.Row(static_cast<UINT>(ty[i])) + static_cast<std::size_t>(tx[i]) * 4, 4);
    std::memcpy(&old[i], row + 4 * i, 4);
  }
  alignas(16) std::uint32_t out[kBatchSize];
  for (unsigned q = 0; q < kBatchSize; q += 4)
    _mm_store_si128(
        reinterpret_cast<__m128i*>(out + q),
        BlendWords4(table, linear, _mm_load_si128(reinterpret_cast<const __m128i*>(texels + q)),
                    _mm_load_si128(reinterpret_cast<const __m128i*>(old + q))));
  for (unsigned i = 0; i < kBatchSize; ++i)
    if (mask & (1u << i)) std::memcpy(row + 4 * i, &out[i], 4);
  return true;
}

bool PixelProgram::BlendRect(const ShadeContext& c, const SpanBlendTable& table, int x0, int x1,
                             int y0, int y1) const {
  const DrawState& draw = *c.draw;
  const PixelConstants& pc = *draw.constants;
  const PixelImage& image = pc.textures[0].levels[0];
  const bool linear = pc.samplers[0].magFilter == D3DTEXF_LINEAR;
  const std::uint32_t flatMask = draw.raster.flatMask;
  const Plane& qp = c.planes[1];
  const Plane& pu = c.planes[2 + kTexCoordSlot];
  const Plane& pv = c.planes[3 + kTexCoordSlot];
  const bool flatU = (flatMask & (1u << kTexCoordSlot)) != 0;
  const bool flatV = (flatMask & (1u << (kTexCoordSlot + 1))) != 0;
  // With rhw constant, u independent of y and v of x, BatchPosition's w is 1 / qp.c everywhere
  // (0 * d + c == c for c != 0) and u (v) is the same at every row (column): terms that are
  // zero change at most the sign of a zero, which the rounding of texel coordinates ignores.
  if (!(qp.dx == 0.0f && qp.dy == 0.0f && qp.c != 0.0f && std::isfinite(qp.c))) return false;
  if ((!flatU && pu.dy != 0.0f) || (!flatV && pv.dx != 0.0f)) return false;
  if (key_.specularAdd) {
    // BlendSpan refuses lanes with a specular colour; here it must be zero everywhere.
    for (unsigned ch = 0; ch < 3; ++ch) {
      const Plane& p = c.planes[2 + kSpecularSlot + ch];
      const bool flat = (flatMask & (1u << (kSpecularSlot + ch))) != 0;
      if (p.c != 0.0f || (!flat && (p.dx != 0.0f || p.dy != 0.0f))) return false;
    }
  }
  const int width = x1 - x0, height = y1 - y0;
  if (width <= 0 || height <= 0 || width > kTileSize || height > kTileSize) return false;
  const float w = 1.0f / qp.c;
  alignas(16) float dx[kTileSize + 4], dy[kTileSize + 4];
  for (int i = 0; i < width + 4; ++i) dx[i] = static_cast<float>(x0 + i) - c.refX;
  for (int i = 0; i < height + 4; ++i) dy[i] = static_cast<float>(y0 + i) - c.refY;
  std::int32_t tx[kTileSize], ty[kTileSize];
  const int tw = static_cast<int>(image.width), th = static_cast<int>(image.height);
  // u at row y0 and v at column x0, exactly as InterpolateVarying forms them.
  const bool columns = flatU
                           ? AxisTexels(0.0f, pu.c, 1.0f, dx, width, tw, linear, tx)
                           : AxisTexels(pu.dx, pu.dy * dy[0] + pu.c, w, dx, width, tw, linear, tx);
  if (!columns) return false;
  bool rows;
  if (flatV) {
    rows = AxisTexels(0.0f, pv.c, 1.0f, dy, height, th, linear, ty);
  } else {
    // v = (pv.dx * dx + (pv.dy * dy + pv.c)) * w, with pv.dx * dx taken at column x0.
    alignas(16) float base[kTileSize + 4];
    const float across = pv.dx * dx[0];
    for (int i = 0; i < height + 4; ++i) base[i] = across + (pv.dy * dy[i] + pv.c);
    // (1 * base + 0) * w is base * w, the per-lane value (up to the sign of a zero).
    rows = AxisTexels(1.0f, 0.0f, w, base, height, th, linear, ty);
  }
  if (!rows) return false;
  bool contiguous = true;
  for (int i = 1; i < width; ++i) contiguous = contiguous && tx[i] == tx[0] + i;
#if SOFTD3D_WIDE_LANES
  const bool wide = table.integer && gWideLanes.load(std::memory_order_relaxed);
#endif
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* texels = image.Row(static_cast<UINT>(ty[y - y0]));
    std::uint8_t* row = draw.target.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x0) * 4;
    int i = 0;
#if SOFTD3D_WIDE_LANES
    if (wide) i = BlendRowInteger8(table, texels, tx, contiguous, row, width);
#endif
    for (; i + 4 <= width; i += 4) {
      __m128i t;
      if (contiguous) {
        t = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(texels + static_cast<std::size_t>(tx[i]) * 4));
      } else {
        alignas(16) std::uint32_t words[4];
        for (int k = 0; k < 4; ++k)
          std::memcpy(&words[k], texels + static_cast<std::size_t>(tx[i + k]) * 4, 4);
        t = _mm_load_si128(reinterpret_cast<const __m128i*>(words));
      }
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * i));
      _mm_storeu_si128(
          reinterpret_cast<__m128i*>(row + 4 * i),
          table.integer ? BlendWordsInteger4(table, t, d) : BlendWords4(table, linear, t, d));
    }
    if (i < width) {
      alignas(16) std::uint32_t words[4] = {}, old[4] = {}, out[4];
      for (int k = 0; i + k < width; ++k) {
        std::memcpy(&words[k], texels + static_cast<std::size_t>(tx[i + k]) * 4, 4);
        std::memcpy(&old[k], row + 4 * (i + k), 4);
      }
      const __m128i t = _mm_load_si128(reinterpret_cast<const __m128i*>(words));
      const __m128i d = _mm_load_si128(reinterpret_cast<const __m128i*>(old));
      _mm_store_si128(reinterpret_cast<__m128i*>(out), table.integer
                                                           ? BlendWordsInteger4(table, t, d)
                                                           : BlendWords4(table, linear, t, d));
      for (int k = 0; i + k < width; ++k) std::memcpy(row + 4 * (i + k), &out[k], 4);
    }
  }
  return true;
}

bool PixelProgram::CopyTexels(const ShadeContext& c, int x, int y, unsigned mask) const {
  const PixelConstants& pc = *c.draw->constants;
  const TextureView& texture = pc.textures[0];
  const SamplerDesc& s = pc.samplers[0];
  const PixelImage& image = texture.levels[0];
  const bool linear = s.magFilter == D3DTEXF_LINEAR;
  // The coordinates exactly as Shade computes them.
  const float dy = static_cast<float>(y) - c.refY;
  const Plane& qp = c.planes[1];
  const Plane& pu = c.planes[2 + kTexCoordSlot];
  const Plane& pv = c.planes[3 + kTexCoordSlot];
  const float qbase = qp.dy * dy + qp.c, ubase = pu.dy * dy + pu.c, vbase = pv.dy * dy + pv.c;
  const float fw = static_cast<float>(image.width), fh = static_cast<float>(image.height);
  std::uint32_t texels[kBatchSize];
  for (unsigned i = 0; i < kBatchSize; ++i) {
    if (!(mask & (1u << i))) continue;
    const float dx = static_cast<float>(x + static_cast<int>(i)) - c.refX;
    const float w = 1.0f / (qp.dx * dx + qbase);
    const float u = (pu.dx * dx + ubase) * w, v = (pv.dx * dx + vbase) * w;
    const std::int64_t qx = QuantizeTexel(linear ? u * fw - 0.5f : u * fw);
    const std::int64_t qy = QuantizeTexel(linear ? v * fh - 0.5f : v * fh);
    if (linear && ((qx & 255) != 0 || (qy & 255) != 0)) return false;
    const int tx = Address(qx >> 8, static_cast<int>(image.width), s.addressU);
    const int ty = Address(qy >> 8, static_cast<int>(image.height), s.addressV);
    if (tx < 0 || ty < 0) return false;
    std::memcpy(&texels[i], image.Row(static_cast<UINT>(ty)) + static_cast<std::size_t>(tx) * 4, 4);
  }
  // An X8R8G8B8 texel reads alpha 1 and an X8R8G8B8 target stores 255.
  const std::uint32_t alpha =
      image.format == D3DFMT_X8R8G8B8 || key_.targetFormat == D3DFMT_X8R8G8B8 ? 0xFF000000u : 0u;
  const PixelImage& target = c.draw->target;
  std::uint8_t* row = target.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x) * 4;
  for (unsigned i = 0; i < kBatchSize; ++i) {
    if (!(mask & (1u << i))) continue;
    const std::uint32_t p = texels[i] | alpha;
    std::memcpy(row + 4 * i, &p, 4);
  }
  return true;
}

void BuildPixelKey(const DeviceState& state, const PixelImage& target, const PixelImage* depth,
                   const std::array<TextureView, kMaxSamplers>& textures, bool programmable,
                   unsigned programVaryings, PixelKey* out) {
  PixelKey k;
  std::memset(&k, 0, sizeof k);
  const auto& rs = state.renderStates;
  k.targetFormat = target.format;
  k.depthFormat = depth != nullptr && depth->bits != nullptr ? depth->format : 0;
  k.programmable = programmable;
  if (programmable) {
    k.varyings = static_cast<std::uint8_t>(programVaryings);
  } else {
    unsigned count = 0;
    for (unsigned s = 0; s < kMaxTextureStages; ++s) {
      const auto& ts = state.stageStates[s];
      const std::uint8_t colorOp = static_cast<std::uint8_t>(ts[D3DTSS_COLOROP]);
      if (colorOp == D3DTOP_DISABLE) break;
      StageConfig st{};
      st.colorOp = colorOp;
      st.alphaOp = static_cast<std::uint8_t>(ts[D3DTSS_ALPHAOP]);
      st.colorArg1 = static_cast<std::uint8_t>(ts[D3DTSS_COLORARG1]);
      st.colorArg2 = static_cast<std::uint8_t>(ts[D3DTSS_COLORARG2]);
      st.alphaArg1 = static_cast<std::uint8_t>(ts[D3DTSS_ALPHAARG1]);
      st.alphaArg2 = static_cast<std::uint8_t>(ts[D3DTSS_ALPHAARG2]);
      st.resultTemp = (ts[D3DTSS_RESULTARG] & D3DTA_SELECTMASK) == D3DTA_TEMP;
      const bool hasTexture = textures[s].levelCount > 0;
      auto isTexture = [](std::uint8_t arg) { return (arg & D3DTA_SELECTMASK) == D3DTA_TEXTURE; };
      // A colour argument naming a missing texture ends the cascade before this stage.
      if (!hasTexture && ((UsesArg1(colorOp) && isTexture(st.colorArg1)) ||
                          (UsesArg2(colorOp) && isTexture(st.colorArg2))))
        break;
      // An alpha argument naming a missing texture reads the diffuse alpha.
      if (!hasTexture) {
        if (isTexture(st.alphaArg1))
          st.alphaArg1 = (st.alphaArg1 & ~D3DTA_SELECTMASK) | D3DTA_DIFFUSE;
        if (isTexture(st.alphaArg2))
          st.alphaArg2 = (st.alphaArg2 & ~D3DTA_SELECTMASK) | D3DTA_DIFFUSE;
      }
      const bool alphaUsed = st.alphaOp != D3DTOP_DISABLE;
      const bool blendsTexture =
          colorOp == D3DTOP_BLENDTEXTUREALPHA || colorOp == D3DTOP_BLENDTEXTUREALPHAPM ||
          (alphaUsed &&
           (st.alphaOp == D3DTOP_BLENDTEXTUREALPHA || st.alphaOp == D3DTOP_BLENDTEXTUREALPHAPM));
      st.sampled = hasTexture && (blendsTexture || (UsesArg1(colorOp) && isTexture(st.colorArg1)) ||
                                  (UsesArg2(colorOp) && isTexture(st.colorArg2)) ||
                                  (alphaUsed && UsesArg1(st.alphaOp) && isTexture(st.alphaArg1)) ||
                                  (alphaUsed && UsesArg2(st.alphaOp) && isTexture(st.alphaArg2)));
      if (st.sampled) {
        const auto& ss = state.samplerStates[s];
        const bool mips = ss[D3DSAMP_MIPFILTER] != D3DTEXF_NONE && textures[s].levelCount > 1;
        st.needsLambda = mips || ss[D3DSAMP_MINFILTER] != ss[D3DSAMP_MAGFILTER];
        st.textureFormat = TexelFormatIndex(textures[s].levels[0].format);
      }
      for (std::uint8_t arg : {st.colorArg1, st.colorArg2, st.alphaArg1, st.alphaArg2}) {
        const unsigned reg = arg & D3DTA_SELECTMASK;
        if (reg == D3DTA_TEMP) k.usesTemp = 1;
        if (reg == D3DTA_TFACTOR || reg == D3DTA_CONSTANT) k.usesFactor = 1;
      }
      if (st.resultTemp) k.usesTemp = 1;
      if (colorOp == D3DTOP_BLENDFACTORALPHA || st.alphaOp == D3DTOP_BLENDFACTORALPHA)
        k.usesFactor = 1;
      k.stages[count++] = st;
    }
    k.stageCount = static_cast<std::uint8_t>(count);
    k.varyings = static_cast<std::uint8_t>(kTexCoordSlot + 2 * count);
    k.specularAdd = rs[D3DRS_SPECULARENABLE] != FALSE;
  }
  k.alphaTest = rs[D3DRS_ALPHATESTENABLE] != FALSE;
  k.alphaFunc = static_cast<std::uint8_t>(rs[D3DRS_ALPHAFUNC]);
  if (!k.alphaTest) k.alphaFunc = 0;
  const bool hasDepth = k.depthFormat != 0;
  k.depthTest = hasDepth && rs[D3DRS_ZENABLE] != D3DZB_FALSE;
  k.depthWrite = k.depthTest && rs[D3DRS_ZWRITEENABLE] != FALSE;
  k.depthFunc = k.depthTest ? static_cast<std::uint8_t>(rs[D3DRS_ZFUNC]) : 0;
  k.stencil = hasDepth && HasStencil(static_cast<D3DFORMAT>(k.depthFormat)) &&
              rs[D3DRS_STENCILENABLE] != FALSE;
  if (k.stencil) {
    k.twoSided = rs[D3DRS_TWOSIDEDSTENCILMODE] != FALSE;
    k.stencilFunc[0] = static_cast<std::uint8_t>(rs[D3DRS_STENCILFUNC]);
    k.stencilFail[0] = static_cast<std::uint8_t>(rs[D3DRS_STENCILFAIL]);
    k.stencilZFail[0] = static_cast<std::uint8_t>(rs[D3DRS_STENCILZFAIL]);
    k.stencilPass[0] = static_cast<std::uint8_t>(rs[D3DRS_STENCILPASS]);
    k.stencilFunc[1] = static_cast<std::uint8_t>(rs[D3DRS_CCW_STENCILFUNC]);
    k.stencilFail[1] = static_cast<std::uint8_t>(rs[D3DRS_CCW_STENCILFAIL]);
    k.stencilZFail[1] = static_cast<std::uint8_t>(rs[D3DRS_CCW_STENCILZFAIL]);
    k.stencilPass[1] = static_cast<std::uint8_t>(rs[D3DRS_CCW_STENCILPASS]);
  }
  k.blend = rs[D3DRS_ALPHABLENDENABLE] != FALSE;
  if (k.blend) {
    k.separateAlpha = rs[D3DRS_SEPARATEALPHABLENDENABLE] != FALSE;
    k.srcBlend = static_cast<std::uint8_t>(rs[D3DRS_SRCBLEND]);
    k.dstBlend = static_cast<std::uint8_t>(rs[D3DRS_DESTBLEND]);
    k.blendOp = static_cast<std::uint8_t>(rs[D3DRS_BLENDOP]);
    if (k.separateAlpha) {
      k.srcBlendAlpha = static_cast<std::uint8_t>(rs[D3DRS_SRCBLENDALPHA]);
      k.dstBlendAlpha = static_cast<std::uint8_t>(rs[D3DRS_DESTBLENDALPHA]);
      k.blendOpAlpha = static_cast<std::uint8_t>(rs[D3DRS_BLENDOPALPHA]);
    }
  }
  k.colorWriteMask = static_cast<std::uint8_t>(rs[D3DRS_COLORWRITEENABLE] & 0xF);
  *out = k;
}

namespace {

struct ProgramCache {
  static constexpr std::size_t kCapacity = 256;
  std::mutex mutex;
  // Most recently used first.
  std::list<std::pair<std::string, std::shared_ptr<const PixelProgram>>> order;
  std::unordered_map<std::string, decltype(order)::iterator> index;
};

ProgramCache& Cache() {
  static ProgramCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const PixelProgram> FindOrDerivePixelProgram(const PixelKey& key) {
  if (!gFastPaths.load(std::memory_order_relaxed)) return std::make_shared<PixelProgram>(key);
  ProgramCache& cache = Cache();
  std::string bytes(reinterpret_cast<const char*>(&key), sizeof key);
  std::lock_guard<std::mutex> lock(cache.mutex);
  const auto it = cache.index.find(bytes);
  if (it != cache.index.end()) {
    cache.order.splice(cache.order.begin(), cache.order, it->second);
    return it->second->second;
  }
  auto program = std::make_shared<const PixelProgram>(key);
  cache.order.emplace_front(bytes, program);
  cache.index.emplace(std::move(bytes), cache.order.begin());
  if (cache.order.size() > ProgramCache::kCapacity) {
    cache.index.erase(cache.order.back().first);
    cache.order.pop_back();
  }
  return program;
}

namespace {

// Routines derived before a switch are stale.
void ForgetPrograms() {
  gEpoch.fetch_add(1);
  ProgramCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.index.clear();
  cache.order.clear();
}

}  // namespace

void SetPipelineFastPaths(bool enabled) {
  gFastPaths.store(enabled);
  ForgetPrograms();
}

bool PixelProgram::CanBatch(const DrawState& draw, std::size_t planeCount) const {
#if SOFTD3D_WIDE_LANES
  if (!batch_) return false;
  const ObjectSetup s(*this, draw);
  // The gathers take 32-bit offsets: into the texture and the surfaces in bytes, into the
  // planes in floats.
  constexpr auto kMax = static_cast<std::size_t>(INT32_MAX);
  return s.usable && s.pitch * static_cast<std::size_t>(s.th) <= kMax && Offsets32(draw.target) &&
         (!s.depthTest || Offsets32(draw.depth)) && planeCount <= kMax / (3 * sizeof(float));
#else
  (void)draw;
  (void)planeCount;
  return false;
#endif
}

void PixelProgram::ShadeBatch(const DrawState& draw, const Plane* planes,
                              const PixelBatch& batch) const {
#if SOFTD3D_WIDE_LANES
  ShadeObjectPixels8(ObjectSetup(*this, draw), draw, planes, batch);
#else
  (void)draw;
  (void)planes;
  (void)batch;
#endif
}

void SetPipelineWideLanes(bool enabled) {
  gWideLanes.store(enabled && CpuHasAvx2());
  ForgetPrograms();
}

bool PipelineFastPaths() { return gFastPaths.load(std::memory_order_relaxed); }

bool PipelineWideLanes() { return gWideLanes.load(std::memory_order_relaxed); }

std::uint64_t PipelineEpoch() { return gEpoch.load(std::memory_order_relaxed); }

}  // namespace softd3d
