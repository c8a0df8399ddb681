/*
 * Takes a batch of shaded colours held one array per channel, optionally blends them with the
 * pixels already in the target, and stores the surviving lanes in the target's format.
 * BlendAndWrite drives the rest: it reads the destination, works out two factors per channel,
 * combines both sides and hands the result to the writer. Blending runs on whole batches, and the
 * lane mask takes effect only at the write. The 32-bit A8R8G8B8 and X8R8G8B8 formats have vector
 * paths, while other formats go through Rgba values one pixel at a time.
 */
#include "OutputMerge.h"

#include <algorithm>
#include <cstring>

#include "Formats.h"

namespace softd3d::pixel {
namespace {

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
    // Each pass fills four floats, so `out` needs room for eight; the unaligned store lets callers
    // pass plain float arrays.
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
    // The colour channels share one factor, limited by the room left in destination alpha: source
    // alpha 0.75 over destination alpha 0.6 gives min(0.75, 0.4) = 0.4. The alpha channel itself
    // gets 1.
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
    // Any factor without a case above also lands here and counts as one.
    default:
      each([one](int) { return one; });
      return;  // ONE
  }
}

// For the arithmetic operations the caller has already multiplied in the factors; minimum and
// maximum get raw values. An unlisted operation adds.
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

// Reads a full batch starting at x without looking at the lane mask, so the row must have
// kBatchSize readable pixels from there even when few lanes are live.
void ReadTarget(const PixelImage& t, int x, int y, Lanes* dst) {
  const std::uint8_t* p =
      t.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x) * t.bytesPerPixel;
  if (t.format == D3DFMT_A8R8G8B8 || t.format == D3DFMT_X8R8G8B8) {
    const bool alpha = t.format == D3DFMT_A8R8G8B8;
    const __m128i byte = _mm_set1_epi32(0xFF);
    const __m128 scale = _mm_set1_ps(255.0f);
    for (int h = 0; h < 8; h += 4) {
      // Blue is the lowest byte of each word and alpha the highest: 0x80FF4000 gives red 255/255 =
      // 1, green 64/255, blue 0 and alpha 128/255.
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * h));
      _mm_storeu_ps(dst[2] + h, _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(px, byte)), scale));
      _mm_storeu_ps(dst[1] + h,
                    _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 8), byte)), scale));
      _mm_storeu_ps(
          dst[0] + h,
          _mm_div_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 16), byte)), scale));
      // The shift brings in zeros, so alpha needs no byte mask. X8R8G8B8 reads as opaque whatever
      // its top byte holds, which keeps destination-alpha factors well defined.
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
        // Adding a half before truncating rounds to nearest: 0.5 becomes 127.5 + 0.5 = 128. The
        // result must fit in a byte, or the shifts below would spill it into the next channel.
        return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(Sat4(_mm_loadu_ps(c[ch] + h)), k255), half));
      };
      const __m128i a = alpha ? unorm(3) : _mm_set1_epi32(255);
      const __m128i v =
          _mm_or_si128(_mm_or_si128(unorm(2), _mm_slli_epi32(unorm(1), 8)),
                       _mm_or_si128(_mm_slli_epi32(unorm(0), 16), _mm_slli_epi32(a, 24)));
      _mm_store_si128(reinterpret_cast<__m128i*>(packed + h), v);
    }
    // With every lane and channel enabled no old byte has to survive, so the batch goes out in one
    // copy.
    if (mask == 0xFF && writeMask == 0xF) {
      std::memcpy(p, packed, sizeof packed);
      return;
    }
    // The pointer advances in the loop header, so a skipped lane still moves it on to the next
    // pixel.
    for (unsigned i = 0; i < kBatchSize; ++i, p += 4) {
      if (!(mask & (1u << i))) continue;
      std::uint8_t v[4];
      std::memcpy(v, &packed[i], 4);
      if (writeMask == 0xF) {
        std::memcpy(p, v, 4);
      } else {
        // Bytes run blue, green, red, alpha, unlike the order of the write-enable bits, so each
        // channel is matched by name. Disabled channels keep the target's byte.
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
    // Channels of these formats need not fill whole bytes, so disabled ones are read back and the
    // complete pixel is encoded again.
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

}  // namespace

// With blending on, `color` is overwritten with the blended values, so the caller must not expect
// its shaded colours afterwards.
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
      // Without separateAlpha the alpha channel follows the colour factors and operation.
      std::uint8_t sf = alphaChannel && k.separateAlpha ? k.srcBlendAlpha : k.srcBlend;
      std::uint8_t df = alphaChannel && k.separateAlpha ? k.dstBlendAlpha : k.dstBlend;
      const std::uint8_t op = alphaChannel && k.separateAlpha ? k.blendOpAlpha : k.blendOp;
      // These source modes set both factors, so the configured destination factor is dropped. The
      // test comes after the separate-alpha choice and therefore covers either set.
      if (sf == D3DBLEND_BOTHSRCALPHA) {
        sf = D3DBLEND_SRCALPHA;
        df = D3DBLEND_INVSRCALPHA;
      } else if (sf == D3DBLEND_BOTHINVSRCALPHA) {
        sf = D3DBLEND_INVSRCALPHA;
        df = D3DBLEND_SRCALPHA;
      }
      float result[kBatchSize];
      // Minimum and maximum ignore the factors and compare unscaled values: source 0.25 and
      // destination 0.5 give 0.25 for minimum.
      if (op == D3DBLENDOP_MIN || op == D3DBLENDOP_MAX) {
        for (unsigned i = 0; i < kBatchSize; ++i) result[i] = BlendOp(op, color[ch][i], dst[ch][i]);
      } else {
        float fs[kBatchSize], fd[kBatchSize];
        BlendFactorLanes(sf, ch, color, dst, pc.blendFactor, fs);
        BlendFactorLanes(df, ch, color, dst, pc.blendFactor, fd);
        // Example with SRCALPHA and INVSRCALPHA: source 0.8 at alpha 0.25 over 0.4 gives 0.8 *
        // 0.25 + 0.4 * 0.75 = 0.5.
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
      // Only unorm targets are saturated here; for others a sum such as 0.75 + 0.5 = 1.25 is
      // passed on unchanged.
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

}  // namespace softd3d::pixel
