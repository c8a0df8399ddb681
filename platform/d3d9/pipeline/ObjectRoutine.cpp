#include "ObjectRoutine.h"

#include "PixelRoutines.h"

namespace softd3d::pixel {
namespace {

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

}  // namespace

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

// The routine for IsObjectModulate keys, one row per call.
template <bool kFull>
void ShadeObjectModulate(const PixelProgram& program, const ShadeContext& c, int x, int y,
                         unsigned mask) {
  const ObjectSetup s(program, c);
  if (!s.usable) return Shade<kFull>(program, c, x, y, mask);
  ShadeObjectRow(s, c, x, y, kFull ? kAllLanes : mask);
}

template void ShadeObjectModulate<true>(const PixelProgram&, const ShadeContext&, int, int,
                                        unsigned);
template void ShadeObjectModulate<false>(const PixelProgram&, const ShadeContext&, int, int,
                                         unsigned);

// The object routine on the four pixels (xs[i], ys[i]), those from `live` on not stored.
namespace {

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

}  // namespace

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

}  // namespace softd3d::pixel
