// Span blending: one 8-bit texel per pixel blended into an 8-bit target with a source alpha and
// blend factors constant over the draw, through a per-draw table (integer weights where they
// reproduce every byte of the float blend), by batch (BlendSpan) or over a set-up rectangle
// (BlendRect).
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>
#include <new>

#include "PixelStage.h"
#include "Sampling.h"

namespace softd3d {
namespace pixel {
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

SOFTD3D_AVX512 inline __m512i Weights16(const std::uint16_t* w) {
  return _mm512_set1_epi64(static_cast<long long>(std::uint64_t{w[0]} | std::uint64_t{w[1]} << 16 |
                                                  std::uint64_t{w[2]} << 32 |
                                                  std::uint64_t{w[3]} << 48));
}

SOFTD3D_AVX512 inline __m512i BlendHalf16(__m512i s8, __m512i d8, __m512i ws, __m512i wd) {
  const __m512i x =
      _mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(s8, ws), _mm512_mullo_epi16(d8, wd)),
                       _mm512_set1_epi16(127));
  return _mm512_srli_epi16(
      _mm512_add_epi16(_mm512_add_epi16(x, _mm512_set1_epi16(1)), _mm512_srli_epi16(x, 8)), 8);
}

// BlendRowInteger8 sixteen pixels at a time (AVX-512 BW): the byte unpacks and the pack work
// within each 128-bit quarter, so every word takes the integer operations of
// BlendWordsInteger4 and comes back in place. Texels that are not one contiguous run are
// gathered. Returns how many it blended (a multiple of sixteen).
SOFTD3D_AVX512 int BlendRowInteger16(const SpanBlendTable& table, const std::uint8_t* texels,
                                     const std::int32_t* tx, bool contiguous, std::uint8_t* row,
                                     int width) {
  const __m512i ws = Weights16(table.sourceWeight), wd = Weights16(table.destinationWeight);
  const __m512i alpha = _mm512_set1_epi32(static_cast<int>(std::uint32_t{table.alphaByte} << 24));
  const __m512i colour = _mm512_set1_epi32(0x00FFFFFF), zero = _mm512_setzero_si512();
  int i = 0;
  for (; i + 16 <= width; i += 16) {
    // The masked gather: the unmasked one starts from an undefined register.
    __m512i t = contiguous ? _mm512_loadu_si512(texels + static_cast<std::size_t>(tx[i]) * 4)
                           : _mm512_mask_i32gather_epi32(zero, 0xFFFF, _mm512_loadu_si512(tx + i),
                                                         texels, 4);
    t = _mm512_or_si512(_mm512_and_si512(t, colour), alpha);
    const __m512i d = _mm512_loadu_si512(row + 4 * i);
    const __m512i lo =
        BlendHalf16(_mm512_unpacklo_epi8(t, zero), _mm512_unpacklo_epi8(d, zero), ws, wd);
    const __m512i hi =
        BlendHalf16(_mm512_unpackhi_epi8(t, zero), _mm512_unpackhi_epi8(d, zero), ws, wd);
    _mm512_storeu_si512(row + 4 * i, _mm512_packus_epi16(lo, hi));
  }
  return i;
}
#endif

// A rectangle's rows are a pitch apart, each on pages of its own, so the hardware does not
// fetch the next row ahead: when the target's lines left the cache since the tile last ran
// (other tiles of a large flush came between), each row would wait a full memory latency.
// BlendRect asks for the row this many on while it blends the current one.
constexpr int kRowsAhead = 4;

// Asks for every cache line of `bytes` bytes from `p` (a hint: it never faults).
inline void PrefetchSpan(const std::uint8_t* p, std::size_t bytes) {
  const auto end = reinterpret_cast<std::uintptr_t>(p) + bytes;
  for (auto line = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{63}; line < end;
       line += 64)
    _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
}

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
}  // namespace pixel

using namespace pixel;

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
  const bool wide = table.integer && PipelineWideLanes();
  const bool widest = wide && PipelineAvx512Lanes();
#endif
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* texels = image.Row(static_cast<UINT>(ty[y - y0]));
    std::uint8_t* row = draw.target.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x0) * 4;
    if (y + kRowsAhead < y1) {
      PrefetchSpan(
          draw.target.Row(static_cast<UINT>(y + kRowsAhead)) + static_cast<std::size_t>(x0) * 4,
          rowBytes);
      if (contiguous)
        PrefetchSpan(image.Row(static_cast<UINT>(ty[y + kRowsAhead - y0])) +
                         static_cast<std::size_t>(tx[0]) * 4,
                     rowBytes);
    }
    int i = 0;
#if SOFTD3D_WIDE_LANES
    if (widest) i = BlendRowInteger16(table, texels, tx, contiguous, row, width);
    if (wide) i += BlendRowInteger8(table, texels, tx + i, contiguous, row + 4 * i, width - i);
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

}  // namespace softd3d
