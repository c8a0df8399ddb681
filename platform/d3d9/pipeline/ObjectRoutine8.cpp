// The 8-lane form of the object routine, for CPUs with AVX2 (SOFTD3D_AVX2 says why each function
// carries the target attribute). Each function gives the bytes of its 4-lane counterpart,
// operation for operation; comments there say why.
#include "ObjectRoutine.h"
#include "PixelRoutines.h"

#if SOFTD3D_WIDE_LANES
namespace softd3d::pixel {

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
  if (!s.offsets32) return ShadeObjectBlock(program, c, blocks, count);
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

}  // namespace softd3d::pixel
#endif
