// The 16-lane form of the object routine, for CPUs with AVX-512 (F, BW, DQ, VL): the 8-lane
// form's operations on sixteen pixels at once, with mask registers for the depth test and the
// stores. What it buys on cores that run a 512-bit operation as two halves is latency: a batch
// is one long chain (the depth gather and test, the texel addresses and gathers, the filter,
// the blend), and sixteen lanes put twice the pixels on one chain. Each function gives the
// bytes of its 8-lane counterpart, operation for operation; comments there say why.
#include "ObjectRoutine.h"
#include "PixelRoutines.h"

// GCC 12's AVX-512 intrinsics start some results from a self-initialised "undefined" vector,
// which its uninitialised-use warnings report from inside the compiler's own header.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#if SOFTD3D_WIDE_LANES
namespace softd3d::pixel {
namespace {

SOFTD3D_AVX512 inline __m512 Sat16(__m512 v) {
  return _mm512_min_ps(_mm512_max_ps(v, _mm512_setzero_ps()), _mm512_set1_ps(1.0f));
}

SOFTD3D_AVX512 inline __m512i QuantizeTexel16(__m512 x) {
  const __m512 f = _mm512_min_ps(
      _mm512_max_ps(_mm512_add_ps(_mm512_mul_ps(x, _mm512_set1_ps(256.0f)), _mm512_set1_ps(0.5f)),
                    _mm512_set1_ps(-4194304.0f)),
      _mm512_set1_ps(4194304.0f));
  const __m512i t = _mm512_cvttps_epi32(f);
  // One less where the truncation rounded up (negative values).
  return _mm512_mask_sub_epi32(t, _mm512_cmp_ps_mask(_mm512_cvtepi32_ps(t), f, _CMP_GT_OQ), t,
                               _mm512_set1_epi32(1));
}

SOFTD3D_AVX512 inline __m512i Address16(__m512i i, int n, AxisKind kind) {
  const __m512i last = _mm512_set1_epi32(n - 1);
  switch (kind) {
    case kAxisWrap:
      return _mm512_and_si512(i, last);
    case kAxisMirror: {
      const __m512i period = _mm512_set1_epi32(2 * n - 1);
      const __m512i m = _mm512_and_si512(i, period);
      return _mm512_mask_xor_epi32(m, _mm512_cmpgt_epi32_mask(m, last), m, period);
    }
    default:
      return _mm512_min_epi32(_mm512_max_epi32(i, _mm512_setzero_si512()), last);
  }
}

SOFTD3D_AVX512 inline __mmask16 DepthTest24x16(std::uint8_t func, __m512 z, __m512i word,
                                               __m512i* out) {
  const __m512d scale = _mm512_set1_pd(16777215.0), half = _mm512_set1_pd(0.5);
  const __m512 zc = Sat16(z);
  const __m256i lo = _mm512_cvttpd_epi32(
      _mm512_add_pd(_mm512_mul_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(zc)), scale), half));
  const __m256i hi = _mm512_cvttpd_epi32(
      _mm512_add_pd(_mm512_mul_pd(_mm512_cvtps_pd(_mm512_extractf32x8_ps(zc, 1)), scale), half));
  const __m512i newZ = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
  const __m512i stored = _mm512_srli_epi32(word, 8);
  *out =
      _mm512_or_si512(_mm512_slli_epi32(newZ, 8), _mm512_and_si512(word, _mm512_set1_epi32(0xFF)));
  switch (func) {
    case D3DCMP_NEVER:
      return 0;
    case D3DCMP_LESS:
      return _mm512_cmplt_epi32_mask(newZ, stored);
    case D3DCMP_EQUAL:
      return _mm512_cmpeq_epi32_mask(newZ, stored);
    case D3DCMP_LESSEQUAL:
      return _mm512_cmple_epi32_mask(newZ, stored);
    case D3DCMP_GREATER:
      return _mm512_cmpgt_epi32_mask(newZ, stored);
    case D3DCMP_NOTEQUAL:
      return _mm512_cmpneq_epi32_mask(newZ, stored);
    case D3DCMP_GREATEREQUAL:
      return _mm512_cmpge_epi32_mask(newZ, stored);
    default:
      return 0xFFFF;
  }
}

SOFTD3D_AVX512 inline __m512 Lanes16(const float& v) { return _mm512_set1_ps(v); }

// kTexelByte of the 8-lane form over four 128-bit lanes.
alignas(64) constexpr auto kTexelByte16 = [] {
  std::array<std::array<std::array<std::int8_t, 64>, 2>, 4> table{};
  for (int b = 0; b < 4; ++b)
    for (int side = 0; side < 2; ++side)
      for (int i = 0; i < 64; ++i)
        table[b][side][i] = i % 4 == 2 * side ? static_cast<std::int8_t>((i & 12) + b) : -128;
  return table;
}();

struct Bilinear16 {
  __m512i p00, p10, p01, p11, weightsX;
  __m512 gy, fy, scale;

  SOFTD3D_AVX512 __m512 Filter(int shift) const {
    const int which = shift / 8;
    const __m512i left = _mm512_load_si512(kTexelByte16[which][0].data());
    const __m512i right = _mm512_load_si512(kTexelByte16[which][1].data());
    const __m512i top =
        _mm512_or_si512(_mm512_shuffle_epi8(p00, left), _mm512_shuffle_epi8(p10, right));
    const __m512i bottom =
        _mm512_or_si512(_mm512_shuffle_epi8(p01, left), _mm512_shuffle_epi8(p11, right));
    const __m512 t = _mm512_cvtepi32_ps(_mm512_madd_epi16(top, weightsX));
    const __m512 b = _mm512_cvtepi32_ps(_mm512_madd_epi16(bottom, weightsX));
    return _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(t, gy), _mm512_mul_ps(b, fy)), scale);
  }
};

template <bool kLanePlanes, bool kMaybeFlat>
SOFTD3D_AVX512 inline __m512 ObjectVarying16(const ObjectSetup& s, const __m512* dx, unsigned v,
                                             __m512 d, __m512 wh, const __m512* base) {
  if (kMaybeFlat && s.Flat(v)) return base[v];
  const __m512 slope = kLanePlanes ? dx[v] : Lanes16(s.planes[v].dx);
  return _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(slope, d), base[v]), wh);
}

template <bool kLanePlanes, bool kMaybeFlat>
SOFTD3D_AVX512 __attribute__((always_inline)) inline __m512i ObjectWords16(
    const ObjectSetup& s, __m512 d, __m512 wh, const __m512* base, __m512i old,
    const __m512* dx = nullptr) {
  const __m512 one = _mm512_set1_ps(1.0f), half = _mm512_set1_ps(0.5f),
               v255 = _mm512_set1_ps(255.0f);
  const __m512i byte = _mm512_set1_epi32(0xFF), full = _mm512_set1_epi32(256);
  const __m512i qx = QuantizeTexel16(_mm512_sub_ps(
      _mm512_mul_ps(ObjectVarying16<kLanePlanes, kMaybeFlat>(s, dx, 0, d, wh, base), Lanes16(s.fw)),
      half));
  const __m512i qy = QuantizeTexel16(_mm512_sub_ps(
      _mm512_mul_ps(ObjectVarying16<kLanePlanes, kMaybeFlat>(s, dx, 1, d, wh, base), Lanes16(s.fh)),
      half));
  const __m512i x0 = _mm512_srai_epi32(qx, 8), y0 = _mm512_srai_epi32(qy, 8);
  const __m512i fx = _mm512_and_si512(qx, byte), fy = _mm512_and_si512(qy, byte);
  const __m512i oneI = _mm512_set1_epi32(1);
  // The texels by gathers, their byte offsets in 32 bits (ObjectDraw::offsets32).
  Bilinear16 f;
  {
    const __m512i pitchV = _mm512_set1_epi32(static_cast<int>(s.pitch));
    const __m512i ax = _mm512_slli_epi32(Address16(x0, s.tw, s.kindU), 2);
    const __m512i bx = _mm512_slli_epi32(Address16(_mm512_add_epi32(x0, oneI), s.tw, s.kindU), 2);
    const __m512i ay = _mm512_mullo_epi32(Address16(y0, s.th, s.kindV), pitchV);
    const __m512i by =
        _mm512_mullo_epi32(Address16(_mm512_add_epi32(y0, oneI), s.th, s.kindV), pitchV);
    const void* bits = s.image->bits;
    f.p00 = _mm512_i32gather_epi32(_mm512_add_epi32(ay, ax), bits, 1);
    f.p10 = _mm512_i32gather_epi32(_mm512_add_epi32(ay, bx), bits, 1);
    f.p01 = _mm512_i32gather_epi32(_mm512_add_epi32(by, ax), bits, 1);
    f.p11 = _mm512_i32gather_epi32(_mm512_add_epi32(by, bx), bits, 1);
  }
  f.weightsX = _mm512_or_si512(_mm512_sub_epi32(full, fx), _mm512_slli_epi32(fx, 16));
  f.gy = _mm512_cvtepi32_ps(_mm512_sub_epi32(full, fy));
  f.fy = _mm512_cvtepi32_ps(fy);
  f.scale = Lanes16(s.scale);
  __m512 color[3];
  static constexpr int kShift[3] = {16, 8, 0};
  for (unsigned ch = 0; ch < 3; ++ch) {
    color[ch] = Sat16(_mm512_mul_ps(f.Filter(kShift[ch]), ObjectVarying16<kLanePlanes, kMaybeFlat>(
                                                              s, dx, 2 + ch, d, wh, base)));
    if (s.specular)
      color[ch] = Sat16(_mm512_add_ps(
          color[ch], ObjectVarying16<kLanePlanes, kMaybeFlat>(s, dx, 6 + ch, d, wh, base)));
  }
  __m512 alpha;
  if (s.alphaForm == kAlphaDiffuse) {
    alpha = ObjectVarying16<kLanePlanes, kMaybeFlat>(s, dx, 5, d, wh, base);
  } else {
    const __m512 texel = s.texelAlpha ? f.Filter(24) : Lanes16(s.opaque);
    alpha = s.alphaForm == kAlphaTexture
                ? texel
                : Sat16(_mm512_mul_ps(
                      texel, ObjectVarying16<kLanePlanes, kMaybeFlat>(s, dx, 5, d, wh, base)));
  }
  if (s.blend) {
    const __m512 inverse = _mm512_sub_ps(one, alpha);
    for (unsigned ch = 0; ch < 3; ++ch) {
      const __m512 target =
          _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_and_si512(
                            _mm512_srl_epi32(old, _mm_cvtsi32_si128(kShift[ch])), byte)),
                        v255);
      color[ch] =
          Sat16(_mm512_add_ps(_mm512_mul_ps(color[ch], alpha), _mm512_mul_ps(target, inverse)));
    }
    if (s.targetAlpha) {
      const __m512 target = _mm512_div_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(old, 24)), v255);
      alpha = Sat16(_mm512_add_ps(_mm512_mul_ps(alpha, alpha), _mm512_mul_ps(target, inverse)));
    }
  }
  const __m512i r = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(color[0], v255), half));
  const __m512i g = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(color[1], v255), half));
  const __m512i b = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(color[2], v255), half));
  const __m512i a =
      s.targetAlpha ? _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(Sat16(alpha), v255), half))
                    : byte;
  return _mm512_or_si512(_mm512_or_si512(b, _mm512_slli_epi32(g, 8)),
                         _mm512_or_si512(_mm512_slli_epi32(r, 16), _mm512_slli_epi32(a, 24)));
}

// The words of the sixteen pixels (xs[i], ys[i]) in one surface: when each half of the lanes
// is eight neighbours in a row, a load and a masked store per half; else a gather and a
// masked scatter, byte offsets in 32 bits (ObjectDraw::offsets32). The lanes a store leaves
// are not written.
struct BatchWords16 {
  std::uint8_t* at[2];  // each half's first word with `spans`, else at[0] is the surface's
  __m512i offsets;
  __m512i loaded;
  bool spans;

  SOFTD3D_AVX512 BatchWords16(const PixelImage& image, const std::int32_t* xs,
                              const std::int32_t* ys, bool bothSpans)
      : spans(bothSpans) {
    if (spans) {
      for (int h = 0; h < 2; ++h)
        at[h] = image.Row(static_cast<UINT>(ys[8 * h])) + static_cast<std::size_t>(xs[8 * h]) * 4;
      loaded = _mm512_inserti64x4(
          _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at[0]))),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at[1])), 1);
      return;
    }
    at[0] = image.bits;
    offsets = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_loadu_si512(ys),
                                                  _mm512_set1_epi32(static_cast<int>(image.pitch))),
                               _mm512_slli_epi32(_mm512_loadu_si512(xs), 2));
    loaded = _mm512_i32gather_epi32(offsets, at[0], 1);
  }

  // Stores the lanes of `which` of v.
  SOFTD3D_AVX512 void Store(__m512i v, __mmask16 which) const {
    if (spans) {
      _mm256_mask_storeu_epi32(at[0], static_cast<__mmask8>(which), _mm512_castsi512_si256(v));
      _mm256_mask_storeu_epi32(at[1], static_cast<__mmask8>(which >> 8),
                               _mm512_extracti64x4_epi64(v, 1));
      return;
    }
    _mm512_mask_i32scatter_epi32(at[0], which, offsets, v, 1);
  }
};

// Whether lanes [8h, 8h + 8) are neighbours in one row: the first and last seven columns apart
// in one row (a primitive's pixels in a row are contiguous; see ShadeObjectBatch8).
inline bool HalfIsSpan(const std::int32_t* xs, const std::int32_t* ys, int h) {
  return ys[8 * h] == ys[8 * h + 7] && xs[8 * h + 7] - xs[8 * h] == 7;
}

// The object routine on the sixteen pixels (xs[i], ys[i]), the lanes of `lanes` stored;
// kMaybeFlat as for ObjectWords8.
template <bool kMaybeFlat>
SOFTD3D_AVX512 __attribute__((always_inline)) inline void ShadeObjectBatch16(const ObjectSetup& s,
                                                                             const ShadeContext& c,
                                                                             const std::int32_t* xs,
                                                                             const std::int32_t* ys,
                                                                             __mmask16 lanes) {
  const DrawState& draw = *c.draw;
  const __m512 d =
      _mm512_sub_ps(_mm512_cvtepi32_ps(_mm512_loadu_si512(xs)), _mm512_set1_ps(c.refX));
  const __m512 dy =
      _mm512_sub_ps(_mm512_cvtepi32_ps(_mm512_loadu_si512(ys)), _mm512_set1_ps(c.refY));
  const bool spans = HalfIsSpan(xs, ys, 0) && HalfIsSpan(xs, ys, 1);
  if (s.depthTest) {
    const BatchWords16 depth(draw.depth, xs, ys, spans);
    const __m512 zbase = _mm512_add_ps(_mm512_mul_ps(Lanes16(s.zp.dy), dy), Lanes16(s.zp.c));
    __m512i out;
    lanes &= DepthTest24x16(s.depthFunc, _mm512_add_ps(_mm512_mul_ps(Lanes16(s.zp.dx), d), zbase),
                            depth.loaded, &out);
    if (lanes == 0) return;
    if (s.depthWrite) depth.Store(out, lanes);
  }
  const __m512 qbase = _mm512_add_ps(_mm512_mul_ps(Lanes16(s.qp.dy), dy), Lanes16(s.qp.c));
  const __m512 wh =
      _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_add_ps(_mm512_mul_ps(Lanes16(s.qp.dx), d), qbase));
  __m512 base[ObjectSetup::kPlaneCount];
  for (unsigned v = 0; v < s.planeCount; ++v)
    base[v] = kMaybeFlat && s.Flat(v) ? Lanes16(s.planes[v].c)
                                      : _mm512_add_ps(_mm512_mul_ps(Lanes16(s.planes[v].dy), dy),
                                                      Lanes16(s.planes[v].c));
  const BatchWords16 target(draw.target, xs, ys, spans);
  target.Store(ObjectWords16<false, kMaybeFlat>(s, d, wh, base, target.loaded), lanes);
}

// ForEachBatch for sixteen lanes: whole rows of the blocks two to a batch (a row left alone
// fills both halves, its second copy not stored), the pixels of the other rows packed.
template <typename Batch>
SOFTD3D_AVX512 inline void ForEachBatch16(const CoveredBlock* blocks, int count, Batch&& batch) {
  PrimitivePixels<16> px;
  alignas(64) std::int32_t rowX[16], rowY[16];
  bool rowPending = false;
  for (int b = 0; b < count; ++b) {
    const int x = blocks[b].x;
    px.AppendBlock(blocks[b], [&](int y) {
      const int at = rowPending ? 8 : 0;
      for (int i = 0; i < 8; ++i) {
        rowX[at + i] = x + i;
        rowY[at + i] = y;
      }
      if (rowPending) batch(rowX, rowY, 0xFFFF);
      rowPending = !rowPending;
    });
    const int whole = px.n & ~15;
    for (int g = 0; g < whole; g += 16) batch(px.x + g, px.y + g, 0xFFFF);
    px.Keep(whole);
  }
  if (rowPending) {
    std::memcpy(rowX + 8, rowX, sizeof(std::int32_t) * 8);
    std::memcpy(rowY + 8, rowY, sizeof(std::int32_t) * 8);
    batch(rowX, rowY, 0x00FF);
  }
  if (px.n == 0) return;
  const __mmask16 live = static_cast<__mmask16>((1u << px.n) - 1u);
  px.Pad();
  batch(px.x, px.y, live);
}

// LaneFloats8 for sixteen lanes: lane i's row and lane i + 8's share a register, so the 8x8
// transpose's in-lane steps serve both halves at once and one two-source permute a result puts
// its four quarters in place (data movement only).
SOFTD3D_AVX512 inline void LaneFloats16(const float* pf, const std::int32_t* first, int offset,
                                        __m512* out) {
  __m512 r[8];
  for (int i = 0; i < 8; ++i)
    r[i] = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_loadu_ps(pf + first[i] + offset)),
                              _mm256_loadu_ps(pf + first[i + 8] + offset), 1);
  __m512 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
    u[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xEE);
    u[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    u[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  // u[j], j < 4, by quarters: float j of lanes 0-3, float j + 4 of lanes 0-3, then the same of
  // lanes 8-11; u[j + 4] those of lanes 4-7 and 12-15.
  const __m512i low = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
  const __m512i high = _mm512_add_epi32(low, _mm512_set1_epi32(4));
  for (int j = 0; j < 4; ++j) {
    out[j] = _mm512_permutex2var_ps(u[j], low, u[j + 4]);
    out[j + 4] = _mm512_permutex2var_ps(u[j], high, u[j + 4]);
  }
}

}  // namespace

// ShadeObjectPixels8 on sixteen lanes (its comments say why each step is as it is): the pixels
// of several primitives, each lane with its own primitive's planes; the batch is padded to a
// multiple of sixteen.
SOFTD3D_AVX512 void ShadeObjectPixels16(const ObjectSetup& s, const DrawState& draw,
                                        const Plane* planes, const PixelBatch& px) {
  const float* pf = &planes[0].dx;
  const __m512 one = _mm512_set1_ps(1.0f);
  for (int g = 0; g < px.count; g += 16) {
    __mmask16 lanes =
        static_cast<__mmask16>(px.count - g >= 16 ? 0xFFFFu : (1u << (px.count - g)) - 1u);
    const std::int32_t* first = px.planeAt + g;
    __m512 lp[36];
    LaneFloats16(pf, first, 0, lp);
    const __m512 d = _mm512_loadu_ps(px.dx + g);
    const __m512 dy = _mm512_loadu_ps(px.dy + g);
    if (s.depthTest) {
      const BatchWords16 depth(draw.depth, px.x + g, px.y + g, false);
      const __m512 zbase = _mm512_add_ps(_mm512_mul_ps(lp[1], dy), lp[2]);
      __m512i out;
      lanes &= DepthTest24x16(s.depthFunc, _mm512_add_ps(_mm512_mul_ps(lp[0], d), zbase),
                              depth.loaded, &out);
      if (lanes == 0) continue;
      if (s.depthWrite) depth.Store(out, lanes);
    }
    const __m512 qbase = _mm512_add_ps(_mm512_mul_ps(lp[4], dy), lp[5]);
    const __m512 wh = _mm512_div_ps(one, _mm512_add_ps(_mm512_mul_ps(lp[3], d), qbase));
    LaneFloats16(pf, first, 8, lp + 8);
    LaneFloats16(pf, first, 16, lp + 16);
    if (s.specular) LaneFloats16(pf, first, 24, lp + 24);
    LaneFloats16(pf, first, 28, lp + 28);
    __m512 base[ObjectSetup::kPlaneCount], slopes[ObjectSetup::kPlaneCount];
    for (unsigned v = 0; v < s.planeCount; ++v) {
      const unsigned slot = ObjectSetup::Slot(v);
      const __m512 c = lp[3 * slot + 2];
      if (s.Flat(v)) {
        base[v] = c;
        continue;
      }
      base[v] = _mm512_add_ps(_mm512_mul_ps(lp[3 * slot + 1], dy), c);
      slopes[v] = lp[3 * slot];
    }
    const BatchWords16 target(draw.target, px.x + g, px.y + g, false);
    target.Store(ObjectWords16<true, true>(s, d, wh, base, target.loaded, slopes), lanes);
  }
}

SOFTD3D_AVX512 void ShadeObjectBlock16(const PixelProgram& program, const ShadeContext& c,
                                       const CoveredBlock* blocks, int count) {
  const ObjectSetup s(program, c);
  if (!s.usable) return ShadeBlockRows(program, c, blocks, count);
  if (!s.offsets32) return ShadeObjectBlock(program, c, blocks, count);
  if ((s.flat & ((1u << s.planeCount) - 1u)) == 0) {
    ForEachBatch16(blocks, count,
                   [&](const std::int32_t* xs, const std::int32_t* ys, __mmask16 lanes)
                       SOFTD3D_AVX512 { ShadeObjectBatch16<false>(s, c, xs, ys, lanes); });
  } else {
    ForEachBatch16(blocks, count,
                   [&](const std::int32_t* xs, const std::int32_t* ys, __mmask16 lanes)
                       SOFTD3D_AVX512 { ShadeObjectBatch16<true>(s, c, xs, ys, lanes); });
  }
}

}  // namespace softd3d::pixel
#endif
