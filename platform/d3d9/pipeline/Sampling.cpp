/*
 * Turns batches of texture coordinates into r, g, b, a floats, stored one channel array at a time
 * with a bit mask choosing the live lanes. SampleTexture picks mip levels and a filter per lane,
 * groups lanes that agree, and hands each group to SampleLevel. That selects a template instance
 * for the filter and address modes, which quantises coordinates to 1/256 texel, maps them to texel
 * indices and reads or blends the texels. The level samplers write just the lanes in their mask,
 * and the grouping depends on this: several calls fill one result array piece by piece.
 */
#include "Sampling.h"

#include <algorithm>
#include <cstring>

#include "Formats.h"

namespace softd3d {
namespace pixel {
namespace {

// Reads one texel as r, g, b, a floats. The caller must have resolved x and y to indices inside
// the image already, since a negative index, which stands for the border, is not tested here.
// Channels that the format lacks read as 1.
inline void FetchTexel(const PixelImage& image, std::uint8_t format, int x, int y, float* out) {
  const std::uint8_t* p =
      image.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x) * image.bytesPerPixel;
  switch (format) {
    case kTexA8R8G8B8:
    case kTexX8R8G8B8:
      // The bytes lie in memory as B, G, R, A, so red comes from byte 2 and blue from byte 0.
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
      // Copies just the texel's own 4 or 8 bytes, so reading the last texel of a row does not run
      // past it.
      std::memcpy(h, p, format == kTexG16R16F ? 4 : 8);
      out[0] = HalfToFloat(h[0]);
      out[1] = HalfToFloat(h[1]);
      out[2] = format == kTexG16R16F ? 1.0f : HalfToFloat(h[2]);
      out[3] = format == kTexG16R16F ? 1.0f : HalfToFloat(h[3]);
      return;
    }
    default:
      // A format without a reader, kTexNone included, gives opaque black and leaves the texel
      // memory unread.
      out[0] = out[1] = out[2] = 0.0f;
      out[3] = 1.0f;
      return;
  }
}

// floor() without a library call (the baseline instruction set has no rounding instruction).
inline std::int64_t FloorToInt(double d) {
  // The cast truncates towards zero, which is one too high for negative fractions: -1.5 becomes
  // -1, which is greater than -1.5, so the next line steps down to -2. The value must fit in 64
  // bits; callers here pass at most 1000.5.
  const std::int64_t t = static_cast<std::int64_t>(d);
  return t - (static_cast<double>(t) > d ? 1 : 0);
}

inline void BorderColor(D3DCOLOR c, float* out) {
  out[0] = static_cast<float>((c >> 16) & 0xFF) / 255.0f;
  out[1] = static_cast<float>((c >> 8) & 0xFF) / 255.0f;
  out[2] = static_cast<float>(c & 0xFF) / 255.0f;
  out[3] = static_cast<float>(c >> 24) / 255.0f;
}

// Address modes resolved once per batch: the general rule, or the two common cases.
enum AddressKind { kAddressGeneral, kAddressWrapPow2, kAddressClamp, kAddressMirrorPow2 };

// The kind is a compile-time constant, so each instance keeps a single rule. The two masking kinds
// need n to be a power of two. A result of -1, for the border, can come only from the general
// kind.
template <int kKind>
inline int AddressAs(std::int64_t i, int n, DWORD mode) {
  // Masking also wraps negative indices, in two's complement: with n = 8, -1 & 7 is 7 and 8 & 7 is
  // 0.
  if (kKind == kAddressWrapPow2) return static_cast<int>(i & (n - 1));
  if (kKind == kAddressMirrorPow2) {
    // For a power-of-two period the masked value equals the non-negative remainder.
    const std::int64_t m = i & (2 * static_cast<std::int64_t>(n) - 1);
    // The second half of the period runs backwards. With n = 4, i = 5 gives m = 5 and then 7 - 5 =
    // 2, while i = -1 gives m = 7 and then 0, so the edge texel is repeated.
    return static_cast<int>(m < n ? m : 2 * static_cast<std::int64_t>(n) - 1 - m);
  }
  if (kKind == kAddressClamp) return static_cast<int>(i < 0 ? 0 : (i >= n ? n - 1 : i));
  return Address(i, n, mode);
}

// The four channels of an 8-bit texel (or the border) as integers 0..255, r g b a.
inline void Texel8(const PixelImage& image, bool alpha, int x, int y, const std::uint8_t* border,
                   int* out) {
  // One border coordinate is enough to make the whole texel the border, even if the other lies
  // inside.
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

// The bilinear filter of 8-bit texels for the lanes of `mask`, four lanes at a time. The
// fixed-point sums (at most 255 * 65536) stay below 2^24, so float arithmetic on them is exact
// and the results equal the integer forms bit for bit.
template <int kKindU, int kKindV>
void SampleLinear8(const PixelImage& image, bool alpha, const SamplerDesc& s, const float* u,
                   const float* v, unsigned mask, float (*rgba)[kBatchSize]) {
  // The coordinate loads below cover the whole batch, so u and v must hold kBatchSize readable
  // floats even where the mask is clear. Results are still written for masked lanes only.
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  // The border in the texel word's layout; without alpha the border's alpha still applies.
  const std::uint32_t border = static_cast<std::uint32_t>(s.border);
  alignas(16) std::int32_t qxs[kBatchSize], qys[kBatchSize];
  {
    // Texel centres lie at half positions, so subtracting 0.5 makes the whole part the left or
    // upper texel and the fraction the weight of the next one. With w = 4, u = 0.5 gives 2 - 0.5 =
    // 1.5, stored as 384: texel 1 with weight 128 of 256 for texel 2.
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
    // The arithmetic shift rounds down for negatives as well, and the low byte stays a
    // non-negative fraction: -384 (-1.5 texels) splits into texel -2 and fraction 128.
    const std::int32_t x0 = qxs[i] >> 8, y0 = qys[i] >> 8;
    centres = (qxs[i] & 255) == 0 && (qys[i] & 255) == 0 && x0 >= 0 && x0 < w && y0 >= 0 && y0 < h;
  }
  alignas(16) std::uint32_t t00[kBatchSize], t10[kBatchSize], t01[kBatchSize], t11[kBatchSize];
  alignas(16) std::int32_t wx[kBatchSize], wy[kBatchSize];
  if (centres) {
    // The test above proved the live lanes to be in range, so no address mode or border applies.
    // Lanes outside the mask were not tested, and their coordinates must not be used to read
    // memory.
    for (unsigned i = 0; i < kBatchSize; ++i)
      t00[i] = mask & (1u << i) ? PackedTexel8(image, alpha, qxs[i] >> 8, qys[i] >> 8, 0) : 0;
    const __m128i byte = _mm_set1_epi32(0xFF);
    // With zero fractions the four weighted texels add up to channel * 65536, so this forms that
    // sum directly and scales it as the full filter does. Both routes therefore give the same
    // floats.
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
    // Lanes outside the mask keep what the caller had in rgba, which may be the result of an
    // earlier group.
    for (unsigned i = 0; i < kBatchSize; ++i) {
      if (!(mask & (1u << i))) continue;
      for (int c = 0; c < 4; ++c) rgba[c][i] = out[c][i];
    }
    return;
  }
  for (unsigned i = 0; i < kBatchSize; ++i) {
    if (!(mask & (1u << i))) {
      // Dead lanes still pass through the vector arithmetic below, so they get defined values, and
      // no texel is fetched for them.
      t00[i] = t10[i] = t01[i] = t11[i] = 0;
      wx[i] = wy[i] = 0;
      continue;
    }
    const std::int64_t qx = qxs[i], qy = qys[i];
    const std::int64_t x0 = qx >> 8, y0 = qy >> 8;
    wx[i] = static_cast<int>(qx & 255);
    wy[i] = static_cast<int>(qy & 255);
    // The two neighbours are addressed separately because they may land far apart: when wrapping a
    // width of 8, x0 = 7 pairs column 7 with column 0.
    const int ax = AddressAs<kKindU>(x0, w, s.addressU),
              bx = AddressAs<kKindU>(x0 + 1, w, s.addressU);
    int ay = AddressAs<kKindV>(y0, h, s.addressV), by = AddressAs<kKindV>(y0 + 1, h, s.addressV);
    ay = ay < 0 ? -1 : ay;
    by = by < 0 ? -1 : by;
    // In these names the first digit is the column step and the second the row step, so t10 is the
    // right neighbour and t01 the one below.
    t00[i] = PackedTexel8(image, alpha, ax, ay, border);
    t10[i] = PackedTexel8(image, alpha, bx, ay, border);
    t01[i] = PackedTexel8(image, alpha, ax, by, border);
    t11[i] = PackedTexel8(image, alpha, bx, by, border);
  }
  alignas(16) float out[4][kBatchSize];
  const __m128i byte = _mm_set1_epi32(0xFF);
  // The scale removes both 8-bit weights (256 * 256) and the channel range at once. For texels 0
  // and 255 with fx = 128 and fy = 0, the row sum is 32640, times 256 is 8355840, and scaled it is
  // 0.5.
  const __m128 full = _mm_set1_ps(256.0f), scale = _mm_set1_ps(1.0f / (255.0f * 65536.0f));
  for (unsigned q = 0; q < kBatchSize; q += 4) {
    const __m128 fx = _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(wx + q)));
    const __m128 fy = _mm_cvtepi32_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(wy + q)));
    // Each pair of weights adds up to exactly 256, so a region of equal texels keeps its value.
    const __m128 gx = _mm_sub_ps(full, fx), gy = _mm_sub_ps(full, fy);
    const __m128i p00 = _mm_load_si128(reinterpret_cast<const __m128i*>(t00 + q));
    const __m128i p10 = _mm_load_si128(reinterpret_cast<const __m128i*>(t10 + q));
    const __m128i p01 = _mm_load_si128(reinterpret_cast<const __m128i*>(t01 + q));
    const __m128i p11 = _mm_load_si128(reinterpret_cast<const __m128i*>(t11 + q));
    // Channel c (r g b a) sits at byte 2, 1, 0, 3 of the word.
    static constexpr int kShift[4] = {16, 8, 0, 24};
    for (int c = 0; c < 4; ++c) {
      const __m128i sh = _mm_cvtsi32_si128(kShift[c]);
      // Moves the wanted byte to the bottom of each word and masks off the rest, leaving 0 to 255
      // for the conversion to float.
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
  // Linear filtering of 8-bit texels goes to the vector version with the same address kinds; the
  // loop below serves float formats and point sampling.
  if (kLinear && eight) return SampleLinear8<kKindU, kKindV>(image, alpha, s, u, v, mask, rgba);
  // The border's ARGB word is split into r, g, b, a bytes, the order in which Texel8 returns a
  // texel.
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
        // Float texels use the same 1/256 weight steps as 8-bit ones, but blend as floats because
        // their values have no fixed range.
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
      // Point sampling needs no half-texel shift, since texel x covers x up to x + 1. Quantising
      // rounds to the nearest 1/256 first, so a position just short of a boundary counts as being
      // on it: 2.999 becomes 768, which is texel 3.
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

// Chooses the SampleLevelBatch instance. The special address kinds give the same indices as
// Address and exist for speed, so a combination not recognised here is merely slower.
void SampleLevel(const PixelImage& image, std::uint8_t format, const SamplerDesc& s, DWORD filter,
                 const float* u, const float* v, unsigned mask, float (*rgba)[kBatchSize]) {
  // Wrap and mirror are done by masking, which matches the true remainder only when both sizes are
  // powers of two; clamping works for any size.
  const bool pow2 =
      (image.width & (image.width - 1)) == 0 && (image.height & (image.height - 1)) == 0;
  const bool wrap = pow2 && s.addressU == D3DTADDRESS_WRAP && s.addressV == D3DTADDRESS_WRAP;
  // A shortcut needs the same mode on both axes. Mixed modes, border and mirror-once take the
  // general kind.
  const bool clamp = s.addressU == D3DTADDRESS_CLAMP && s.addressV == D3DTADDRESS_CLAMP;
  const bool mirror = pow2 && s.addressU == D3DTADDRESS_MIRROR && s.addressV == D3DTADDRESS_MIRROR;
  // Any filter value other than D3DTEXF_LINEAR falls through to point sampling below.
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
}  // namespace pixel

using namespace pixel;

// Formats outside this list become kTexNone, which the samplers show as opaque black inside the
// texture rather than reporting an error.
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

// Samples a batch into rgba[channel][lane]. When needsLambda is false, lambda is never read and
// the whole batch is treated as magnified.
void SampleTexture(const TextureView& texture, const SamplerDesc& s, bool needsLambda,
                   const float* u, const float* v, const float* lambda, unsigned mask,
                   float (*rgba)[kBatchSize]) {
  // A texture without levels reads as opaque black. This case fills the whole batch, whatever the
  // mask says, and must come before levels[0] is touched.
  if (texture.levelCount == 0) {
    for (unsigned i = 0; i < kBatchSize; ++i) {
      rgba[0][i] = rgba[1][i] = rgba[2][i] = 0.0f;
      rgba[3][i] = 1.0f;
    }
    return;
  }
  // The format of level 0 is used to decode whichever level is sampled, so the levels must share
  // it.
  const std::uint8_t format = TexelFormatIndex(texture.levels[0].format);
  const int last = static_cast<int>(texture.levelCount) - 1;
  const bool mipmapped = s.mipFilter != D3DTEXF_NONE && last > 0;
  // Base is the most detailed level allowed, cut to the last one that exists. Without mipmapping
  // it is 0, and maxMipLevel has no effect.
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
    // -1 marks a lane that needs one level only; the blending pass looks for lanes where this was
    // replaced.
    secondLevel[i] = -1;
    if (!(mask & (1u << i))) continue;
    float lam = lambda[i] + s.lodBias;
    // The comparison is false for NaN, so NaN also becomes 1000 and is handled as strong
    // minification.
    lam = lam < 1000.0f ? lam : 1000.0f;  // keeps the level arithmetic in range
    // At or below zero the texture is magnified: the base level with the magnification filter, and
    // no blend even when the mip filter is linear.
    if (!(lam > 0.0f)) {
      firstLevel[i] = base;
      filter[i] = s.magFilter;
    } else if (!mipmapped) {
      firstLevel[i] = 0;
      filter[i] = s.minFilter;
    } else if (s.mipFilter == D3DTEXF_POINT) {
      // Adding a half before rounding down picks the nearest level: 1.4 gives 1 and 1.5 gives 2.
      // The result is then held between base and last.
      const float nearest = static_cast<float>(FloorToInt(lam + 0.5f));
      firstLevel[i] =
          nearest >= static_cast<float>(last) ? last : std::max(base, static_cast<int>(nearest));
      filter[i] = s.minFilter;
    } else {
      // Linear mip filtering splits lambda into a level and a blend weight. With base 0 and last
      // 5, 2.25 gives levels 2 and 3 and weight 0.25.
      const float floorLam = static_cast<float>(FloorToInt(lam));
      weight[i] = lam - floorLam;
      const int l0 =
          floorLam >= static_cast<float>(last) ? last : std::max(base, static_cast<int>(floorLam));
      firstLevel[i] = l0;
      // At the smallest level there is no next one, so the second level is the last again and the
      // blend changes nothing.
      secondLevel[i] = std::max(base, std::min(last, l0 + 1));
      filter[i] = s.minFilter;
    }
  }
  // Both arrays start uninitialised; a lane may be read only after a group containing it has been
  // sampled.
  float one[4][kBatchSize], other[4][kBatchSize];
  // Each pass takes the lowest pending lane and gathers those with the same level and filter.
  // Levels 2, 2, 3, 2 under one filter take two calls, with masks 1011 and 0100 in binary. The
  // group always contains its first lane, so pending shrinks and the loop ends. Masking with
  // kAllLanes keeps stray high bits from indexing past the per-lane arrays.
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
  // Grouping by level alone is enough here, because lanes with a second level all use the
  // minification filter.
  for (unsigned pending = blended; pending != 0;) {
    const unsigned first = static_cast<unsigned>(__builtin_ctz(pending));
    unsigned group = 0;
    for (unsigned i = first; i < kBatchSize; ++i)
      if ((pending & (1u << i)) && secondLevel[i] == secondLevel[first]) group |= 1u << i;
    // The second samples go to their own array, since the first ones are still needed for the
    // blend.
    SampleLevel(texture.levels[secondLevel[first]], format, s, s.minFilter, u, v, group, other);
    pending &= ~group;
  }
  // The weight was set only for lanes with a second level, so the blended test must guard its use.
  // Lanes outside the mask are left untouched in rgba.
  for (unsigned i = 0; i < kBatchSize; ++i) {
    if (!(mask & (1u << i))) continue;
    if (blended & (1u << i))
      for (int c = 0; c < 4; ++c) one[c][i] += (other[c][i] - one[c][i]) * weight[i];
    for (int c = 0; c < 4; ++c) rgba[c][i] = one[c][i];
  }
}

}  // namespace softd3d
