#include "Setup.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include <emmintrin.h>
#if defined(__GNUC__) && defined(__x86_64__)
// Eight triangles at a time; only functions marked for AVX2 use the 256-bit types.
#define SOFTD3D_WIDE_SETUP 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define SOFTD3D_WIDE_SETUP 0
#endif

#include "PixelProgram.h"
#include "Rasterizer.h"
#include "VertexProcessing.h"

namespace softd3d {
namespace {

constexpr unsigned kMaxFloats = 4 + kMaxVaryings;
// Triangle plus one vertex per clip plane.
constexpr int kMaxPolygon = 3 + 7;

// Clip planes: dot(plane, (x, y, z, w)) >= 0 is inside.
struct ClipPlane {
  float x, y, z, w;
};

float Distance(const ClipPlane& p, const float* v) {
  return p.x * v[0] + p.y * v[1] + p.z * v[2] + p.w * v[3];
}

bool Finite(const float* v, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// A screen-space vertex ready for set-up: its position snapped (SnapToGrid), depth and rhw.
struct ScreenVertex {
  std::int32_t x, y;
  float z, rhw;
  const float* varyings;  // interpolated values (not multiplied by rhw)
};
// Set-up reads z and rhw as one pair.
static_assert(offsetof(ScreenVertex, rhw) == offsetof(ScreenVertex, z) + sizeof(float));

// The grid positions set-up works on are floor(v * 256 + 0.5) clamped to +-2^30, which holds
// every position inside the guard band exactly (and gives NaN the lower bound): the conversion
// truncates towards zero, and one step down corrects it below zero. (The x86-64 baseline has no
// rounding instruction: std::floor is a library call.) SnapToGrid and SnapFour compute them
// with the same IEEE operations, so the lean and the clipping paths of set-up, and rectangles,
// agree to the bit.
constexpr double kGridLimit = 1073741824.0;

std::int32_t SnapToGrid(float v) {
  const __m128d x =
      _mm_add_sd(_mm_mul_sd(_mm_cvtss_sd(_mm_setzero_pd(), _mm_set_ss(v)), _mm_set_sd(256.0)),
                 _mm_set_sd(0.5));
  const __m128d c = _mm_min_sd(_mm_max_sd(x, _mm_set_sd(-kGridLimit)), _mm_set_sd(kGridLimit));
  const std::int32_t t = _mm_cvttsd_si32(c);
  return t - (_mm_comigt_sd(_mm_cvtsi32_sd(_mm_setzero_pd(), t), c) ? 1 : 0);
}

// SnapToGrid of four floats.
__m128i SnapFour(__m128 v) {
  auto two = [](__m128 f) {
    const __m128d x = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(f), _mm_set1_pd(256.0)), _mm_set1_pd(0.5));
    const __m128d c = _mm_min_pd(_mm_max_pd(x, _mm_set1_pd(-kGridLimit)), _mm_set1_pd(kGridLimit));
    const __m128i t = _mm_cvttpd_epi32(c);  // two results, then zeros
    // All ones (-1) in the low half of each 64-bit lane where the truncation went up.
    const __m128i up = _mm_castpd_si128(_mm_cmpgt_pd(_mm_cvtepi32_pd(t), c));
    return _mm_add_epi32(t, _mm_shuffle_epi32(up, _MM_SHUFFLE(3, 3, 2, 0)));
  };
  const __m128i lo = two(v), hi = two(_mm_movehl_ps(v, v));
  return _mm_unpacklo_epi64(lo, hi);
}

ScreenVertex Screen(float x, float y, float z, float rhw, const float* varyings) {
  return {SnapToGrid(x), SnapToGrid(y), z, rhw, varyings};
}

#if defined(__GNUC__) && defined(__x86_64__)
// Whether the CPU has PREFETCHW (CPUID 0x80000001, ECX bit 8).
bool CpuHasPrefetchW() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 8)) != 0;
}
const bool gPrefetchW = CpuHasPrefetchW();
#endif

// Asks for the cache line at `address` in a state that lets this core write it (PREFETCHW,
// where the CPU has it). A prefetch never faults: the address may lie past an allocation's end.
inline void PrefetchForWrite(std::uintptr_t address) {
#if defined(__GNUC__) && defined(__x86_64__)
  if (gPrefetchW) asm volatile("prefetchw (%0)" : : "r"(address));
#else
  (void)address;
#endif
}

// PrefetchForWrite of the `bytes` at `address`, one line in every 64 bytes: when each call is
// `bytes` after the last (records or plane runs one after another), every line of the run is
// asked for, and none more than twice. A line left out has its store wait while the other
// cores' copies go, which is where set-up with several workers lost most of its time.
inline void PrefetchRunForWrite(std::uintptr_t address, std::size_t bytes) {
  for (std::size_t offset = 0; offset < bytes; offset += 64) PrefetchForWrite(address + offset);
}

// The winding of the snapped triangle (X[i], Y[i]): 1 clockwise, -1 counter-clockwise, 0 when
// it has no area or the cull mode drops it.
inline int KeptWinding(const RasterState& rs, const std::int64_t* X, const std::int64_t* Y) {
  const std::int64_t area = (X[1] - X[0]) * (Y[2] - Y[0]) - (X[2] - X[0]) * (Y[1] - Y[0]);
  if (area == 0) return 0;
  const bool clockwise = area > 0;
  if (rs.cullMode == D3DCULL_CW && clockwise) return 0;
  if (rs.cullMode == D3DCULL_CCW && !clockwise) return 0;
  return clockwise ? 1 : -1;
}

#if SOFTD3D_WIDE_SETUP
// The planes of varyings k, k + 1, ... of a kept triangle four at a time, from k until the end
// or four of them that hold a flat one; returns where it stopped. Each lane has the operations
// of RecordKeptTriangle's plane pairs: dx = (da1 dy2 - da2 dy1) / det, dy = (da2 dx1 - da1 dx2)
// / det and c = a0, in doubles, each varying times its vertex's rhw.
__attribute__((target("avx2"))) unsigned QuadPlanes(const ScreenVertex* sv, double dx1, double dy1,
                                                    double dx2, double dy2, double det, unsigned k,
                                                    unsigned end, std::uint32_t flatMask,
                                                    Plane* planes) {
  const __m256d vdx1 = _mm256_set1_pd(dx1), vdy1 = _mm256_set1_pd(dy1);
  const __m256d vdx2 = _mm256_set1_pd(dx2), vdy2 = _mm256_set1_pd(dy2);
  const __m256d vdet = _mm256_set1_pd(det);
  const __m256d w0 = _mm256_set1_pd(sv[0].rhw), w1 = _mm256_set1_pd(sv[1].rhw),
                w2 = _mm256_set1_pd(sv[2].rhw);
  for (; k + 4 <= end; k += 4) {
    if ((flatMask >> k) & 0xFu) break;
    const __m256d a0 = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(sv[0].varyings + k)), w0);
    const __m256d a1 = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(sv[1].varyings + k)), w1);
    const __m256d a2 = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(sv[2].varyings + k)), w2);
    const __m256d d1 = _mm256_sub_pd(a1, a0), d2 = _mm256_sub_pd(a2, a0);
    const __m128 x = _mm256_cvtpd_ps(
        _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(d1, vdy2), _mm256_mul_pd(d2, vdy1)), vdet));
    const __m128 y = _mm256_cvtpd_ps(
        _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(d2, vdx1), _mm256_mul_pd(d1, vdx2)), vdet));
    const __m128 c = _mm256_cvtpd_ps(a0);
    // Four planes are twelve consecutive floats: x0 y0 c0 x1, y1 c1 x2 y2, c2 x3 y3 c3.
    const __m128 xy01 = _mm_unpacklo_ps(x, y), xy23 = _mm_unpackhi_ps(x, y);
    auto* f = reinterpret_cast<float*>(planes + k);
    const __m128 c0x1 = _mm_shuffle_ps(c, xy01, _MM_SHUFFLE(2, 2, 0, 0));  // c0 c0 x1 x1
    _mm_storeu_ps(f, _mm_shuffle_ps(xy01, c0x1, _MM_SHUFFLE(2, 0, 1, 0)));
    const __m128 y1c1 = _mm_shuffle_ps(xy01, c, _MM_SHUFFLE(1, 1, 3, 3));  // y1 y1 c1 c1
    _mm_storeu_ps(f + 4, _mm_shuffle_ps(y1c1, xy23, _MM_SHUFFLE(1, 0, 2, 0)));
    const __m128 c2x3 = _mm_shuffle_ps(c, xy23, _MM_SHUFFLE(3, 2, 2, 2));  // c2 c2 x3 y3
    const __m128 y3c3 = _mm_shuffle_ps(xy23, c, _MM_SHUFFLE(3, 3, 3, 3));  // y3 y3 c3 c3
    _mm_storeu_ps(f + 8, _mm_shuffle_ps(c2x3, y3c3, _MM_SHUFFLE(2, 1, 2, 0)));
  }
  return k;
}
#endif

// A kept triangle's pixel bounds and edges as its record holds them, the vertices in the order
// that puts the inside of every edge on its positive side.
struct KeptEdges {
  int px0, py0, px1, py1;  // the pixel centres that can be inside
  std::int64_t a[3], b[3], c[3];
  // Vertices less than 8 pixels apart with bounds of at most 7 columns: CoverTinyTriangle's
  // edge values at (px0, py0) and the edges' steps (which Verdict8::Edges leaves unset), or
  // with `covered` what it finds.
  bool tiny;
  bool covered = false;
  bool fastPaths, wideLanes;  // PipelineFastPaths() and PipelineWideLanes(), read by the caller
  std::uint64_t coverage = 0;
  std::int32_t e[3], dx[3], dy[3];
};

// Makes the record and planes of a kept triangle with `edges` (bounds not empty), unless the
// coverage step finds no pixel centre inside. A triangle whose bounds hold one pixel centre
// must hold that one.
inline void RecordKeptTriangle(const RasterState& rs, const ScreenVertex* sv, const float* flat,
                               SetupOutput& out, bool clockwise, const KeptEdges& edges) {
  const int px0 = edges.px0, py0 = edges.py0, px1 = edges.px1, py1 = edges.py1;
  // Written in place: a local record copied in would be stored in pieces and reloaded whole.
  SetupTriangle& t = out.triangles.emplace_back();
  // Records land in memory that the tile workers of the last flush read: ask for it some
  // records ahead so that its other copies are gone before the stores reach it.
  PrefetchRunForWrite(reinterpret_cast<std::uintptr_t>(&t) + 4 * sizeof(SetupTriangle),
                      sizeof(SetupTriangle));
  PrefetchRunForWrite(
      reinterpret_cast<std::uintptr_t>(out.planes.data() + out.planes.size()) + 48 * sizeof(Plane),
      PlanesPerPrimitive(rs.varyings) * sizeof(Plane));
  t.minX = px0;
  t.minY = py0;
  t.maxX = px1;
  t.maxY = py1;
  t.counterClockwise = !clockwise;
  auto storeEdges = [&] {
    for (int k = 0; k < 3; ++k) {
      t.a[k] = edges.a[k];
      t.b[k] = edges.b[k];
      t.c[k] = edges.c[k];
    }
  };
  // Small triangles get their coverage here, where a triangle that covers no pixel centre
  // (between centres, or a sliver) can still be dropped before its planes are made.
  t.hasCoverage = false;
  if (edges.fastPaths) {
    if (px0 == px1 && py0 == py1) {
      // What CoverSmallTriangle finds for it.
      t.hasCoverage = true;
      t.fullBlock = false;
      t.coverage = 1;
    } else if (edges.tiny) {
      // CoverSmallTriangle's result without its 64-bit edge values. (Bounds of 8 columns may
      // be its whole-row case.)
      t.coverage = edges.covered
                       ? edges.coverage
                       : CoverTinyTriangle(edges.e, edges.dx, edges.dy, px1 - px0, py1 - py0);
      if (t.coverage == 0) {
        out.triangles.pop_back();
        return;
      }
      t.hasCoverage = true;
      t.fullBlock = false;
    } else {
      storeEdges();
      if (!CoverSmallTriangle(t)) {
        out.triangles.pop_back();
        return;
      }
    }
  } else {
    storeEdges();
  }

  // Planes, relative to vertex 0, from the snapped positions.
  const double x0 = static_cast<double>(sv[0].x) / 256.0, y0 = static_cast<double>(sv[0].y) / 256.0;
  const double dx1 = static_cast<double>(sv[1].x) / 256.0 - x0,
               dy1 = static_cast<double>(sv[1].y) / 256.0 - y0;
  const double dx2 = static_cast<double>(sv[2].x) / 256.0 - x0,
               dy2 = static_cast<double>(sv[2].y) / 256.0 - y0;
  const double det = dx1 * dy2 - dx2 * dy1;
  t.refX = static_cast<float>(x0);
  t.refY = static_cast<float>(y0);
  t.planes = static_cast<std::uint32_t>(out.planes.size());
  // dx = (da1 * dy2 - da2 * dy1) / det and dy = (da2 * dx1 - da1 * dx2) / det in the two lanes
  // of one SSE2 double vector: the same IEEE operations as the scalar forms, half the divides.
  const __m128d across = _mm_set_pd(dx1, dy2), down = _mm_set_pd(dx2, dy1);
  const __m128d vdet = _mm_set1_pd(det);
  // The planes are independent: they are written into place in one pass so that their
  // divisions overlap.
  const std::size_t first = out.planes.size();
  out.planes.resize(first + 2 + rs.varyings);
  Plane* planes = out.planes.data() + first;
  auto plane = [&](double a0, double a1, double a2) {
    const __m128d d = _mm_sub_pd(_mm_set_pd(a2, a1), _mm_set1_pd(a0));  // da1, da2
    const __m128d swapped = _mm_shuffle_pd(d, d, 1);                    // da2, da1
    const __m128d slope =
        _mm_div_pd(_mm_sub_pd(_mm_mul_pd(d, across), _mm_mul_pd(swapped, down)), vdet);
    alignas(16) double v[2];
    _mm_store_pd(v, slope);
    return Plane{static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(a0)};
  };
  // Two planes at once, one in each lane: per lane the same operations as `plane`.
  const __m128d vdx1 = _mm_set1_pd(dx1), vdy1 = _mm_set1_pd(dy1);
  const __m128d vdx2 = _mm_set1_pd(dx2), vdy2 = _mm_set1_pd(dy2);
  auto planePair = [&](__m128d a0, __m128d a1, __m128d a2, Plane* p) {
    const __m128d d1 = _mm_sub_pd(a1, a0), d2 = _mm_sub_pd(a2, a0);
    const __m128d sx = _mm_div_pd(_mm_sub_pd(_mm_mul_pd(d1, vdy2), _mm_mul_pd(d2, vdy1)), vdet);
    const __m128d sy = _mm_div_pd(_mm_sub_pd(_mm_mul_pd(d2, vdx1), _mm_mul_pd(d1, vdx2)), vdet);
    const __m128 xy = _mm_unpacklo_ps(_mm_cvtpd_ps(sx), _mm_cvtpd_ps(sy));  // dx, dy, dx, dy
    const __m128 c = _mm_cvtpd_ps(a0);                                      // c, c, 0, 0
    // The two planes are six consecutive floats: dx, dy, c, dx, then dy, c.
    auto* f = reinterpret_cast<float*>(p);
    _mm_storeu_ps(f, _mm_shuffle_ps(xy, _mm_shuffle_ps(c, xy, _MM_SHUFFLE(2, 2, 0, 0)),
                                    _MM_SHUFFLE(2, 0, 1, 0)));
    const __m128 dyc = _mm_shuffle_ps(xy, c, _MM_SHUFFLE(1, 1, 3, 3));  // dy, dy, c, c
    _mm_storel_pi(reinterpret_cast<__m64*>(f + 4),
                  _mm_shuffle_ps(dyc, dyc, _MM_SHUFFLE(0, 0, 2, 0)));
  };
  // Two adjacent floats as doubles.
  auto pair = [](const float* f) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(f))));
  };
  planePair(pair(&sv[0].z), pair(&sv[1].z), pair(&sv[2].z), planes);  // depth and rhw
  const __m128d w0 = _mm_set1_pd(sv[0].rhw), w1 = _mm_set1_pd(sv[1].rhw),
                w2 = _mm_set1_pd(sv[2].rhw);
  unsigned k = 0;
#if SOFTD3D_WIDE_SETUP
  if (edges.wideLanes)
    k = QuadPlanes(sv, dx1, dy1, dx2, dy2, det, 0, rs.varyings, rs.flatMask, planes + 2);
#endif
  for (; k + 2 <= rs.varyings; k += 2) {
    if ((rs.flatMask >> k) & 3u) break;
    planePair(_mm_mul_pd(pair(sv[0].varyings + k), w0), _mm_mul_pd(pair(sv[1].varyings + k), w1),
              _mm_mul_pd(pair(sv[2].varyings + k), w2), planes + 2 + k);
  }
  for (; k < rs.varyings; ++k) {
    if (rs.flatMask & (1u << k)) {
      planes[2 + k] = Plane{0.0f, 0.0f, flat[k]};
    } else {
      planes[2 + k] = plane(static_cast<double>(sv[0].varyings[k]) * sv[0].rhw,
                            static_cast<double>(sv[1].varyings[k]) * sv[1].rhw,
                            static_cast<double>(sv[2].varyings[k]) * sv[2].rhw);
    }
  }
}

// SetupScreenTriangle of a triangle that KeptWinding keeps, with the winding it found.
void SetupKeptTriangle(const RasterState& rs, const ScreenVertex* sv, const float* flat,
                       SetupOutput& out, bool clockwise) {
  const std::int64_t X[3] = {sv[0].x, sv[1].x, sv[2].x}, Y[3] = {sv[0].y, sv[1].y, sv[2].y};
  const int second = clockwise ? 1 : 2, third = clockwise ? 2 : 1;
  const int order[3] = {0, second, third};
  std::int64_t minX = X[0], maxX = X[0], minY = Y[0], maxY = Y[0];
  for (int i = 1; i < 3; ++i) {
    minX = std::min(minX, X[i]);
    maxX = std::max(maxX, X[i]);
    minY = std::min(minY, Y[i]);
    maxY = std::max(maxY, Y[i]);
  }
  KeptEdges edges;
  edges.fastPaths = PipelineFastPaths();
  edges.wideLanes = PipelineWideLanes();
  edges.px0 = static_cast<int>(std::max<std::int64_t>((minX + 255) >> 8, rs.clipMinX));
  edges.py0 = static_cast<int>(std::max<std::int64_t>((minY + 255) >> 8, rs.clipMinY));
  edges.px1 = static_cast<int>(std::min<std::int64_t>(maxX >> 8, rs.clipMaxX - 1));
  edges.py1 = static_cast<int>(std::min<std::int64_t>(maxY >> 8, rs.clipMaxY - 1));
  const int px0 = edges.px0, py0 = edges.py0;
  if (px0 > edges.px1 || py0 > edges.py1) return;
  edges.tiny = maxX - minX < 2048 && maxY - minY < 2048 && edges.px1 - px0 < 7;
  for (int k = 0; k < 3; ++k) {
    const int i = order[k], j = order[(k + 1) % 3];
    const std::int64_t dx = X[j] - X[i], dy = Y[j] - Y[i];
    // E = dx * (Y - Yi) - dy * (X - Xi) with X = 256 px, Y = 256 py.
    edges.a[k] = -256 * dy;
    edges.b[k] = 256 * dx;
    // Top edge: horizontal with the inside below; left edge: inside to the right. Pixels
    // exactly on any other edge are outside.
    const bool topLeft = (dy == 0 && dx > 0) || dy < 0;
    const std::int64_t bias = topLeft ? 0 : 1;
    edges.c[k] = dy * X[i] - dx * Y[i] - bias;
    if (edges.tiny) {
      edges.dx[k] = static_cast<std::int32_t>(dx);
      edges.dy[k] = static_cast<std::int32_t>(dy);
      edges.e[k] =
          static_cast<std::int32_t>(dx * (256 * py0 - Y[i]) - dy * (256 * px0 - X[i]) - bias);
    }
  }
  // Bounds of one pixel centre (most triangles smaller than a pixel): a triangle without it
  // draws nothing and leaves before its record is made; one with it covers that pixel alone.
  if (px0 == edges.px1 && py0 == edges.py1) {
    for (int k = 0; k < 3; ++k)
      if (edges.a[k] * px0 + edges.b[k] * py0 + edges.c[k] < 0) return;
  }
  RecordKeptTriangle(rs, sv, flat, out, clockwise, edges);
}

void SetupScreenTriangle(const RasterState& rs, const ScreenVertex* sv, const float* flat,
                         SetupOutput& out) {
  const std::int64_t X[3] = {sv[0].x, sv[1].x, sv[2].x}, Y[3] = {sv[0].y, sv[1].y, sv[2].y};
  const int winding = KeptWinding(rs, X, Y);
  if (winding != 0) SetupKeptTriangle(rs, sv, flat, out, winding > 0);
}

// Clips the polygon `in` (count vertices of `floats` floats) against `plane`.
int ClipPolygon(const ClipPlane& plane, unsigned floats, float (*in)[kMaxFloats], int count,
                float (*out)[kMaxFloats]) {
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const float* a = in[i];
    const float* b = in[(i + 1) % count];
    const float da = Distance(plane, a), db = Distance(plane, b);
    if (da >= 0.0f) std::memcpy(out[n++], a, floats * sizeof(float));
    if ((da >= 0.0f) != (db >= 0.0f)) {
      // Interpolate from the inside vertex so that shared edges clip identically.
      const float* from = da >= 0.0f ? a : b;
      const float* to = da >= 0.0f ? b : a;
      const float dFrom = da >= 0.0f ? da : db, dTo = da >= 0.0f ? db : da;
      const float t = dFrom / (dFrom - dTo);
      for (unsigned k = 0; k < floats; ++k) out[n][k] = from[k] + (to[k] - from[k]) * t;
      ++n;
    }
  }
  return n;
}

// The viewport's own planes in clip space (for rejecting triangles outside it).
constexpr ClipPlane kViewPlanes[4] = {{-1, 0, 0, 1}, {1, 0, 0, 1}, {0, -1, 0, 1}, {0, 1, 0, 1}};

// The planes triangles are clipped against: near and far (clip space only), then the guard
// band's four sides in the space of the vertices. Returns their number.
int ClipPlanes(const RasterState& rs, ClipPlane* planes) {
  const ViewportTransform& vp = rs.viewport;
  float gxMin, gxMax, gyMin, gyMax;
  if (rs.pretransformed) {
    gxMin = gyMin = -kGuardBand;
    gxMax = gyMax = kGuardBand;
  } else {
    gxMin = (-kGuardBand - vp.x) * 2.0f / vp.width - 1.0f;
    gxMax = (kGuardBand - vp.x) * 2.0f / vp.width - 1.0f;
    gyMin = 1.0f - (kGuardBand - vp.y) * 2.0f / vp.height;
    gyMax = 1.0f - (-kGuardBand - vp.y) * 2.0f / vp.height;
  }
  int count = 0;
  if (!rs.pretransformed) {
    planes[count++] = {0, 0, 1, 0};   // near: z >= 0
    planes[count++] = {0, 0, -1, 1};  // far: z <= w
  }
  planes[count++] = {-1, 0, 0, gxMax};
  planes[count++] = {1, 0, 0, -gxMin};
  planes[count++] = {0, -1, 0, gyMax};
  planes[count++] = {0, 1, 0, -gyMin};
  return count;
}

// ProjectedVertex::code: bits 0-3 outside a view plane, 4-9 outside a clip plane, and the two
// conditions under which set-up draws nothing.
constexpr std::uint32_t kOutsideView = 0xFu;
constexpr int kClipShift = 4;
constexpr std::uint32_t kOutsideClip = 0x3Fu << kClipShift;
constexpr std::uint32_t kNotFinite = 1u << 10;
constexpr std::uint32_t kNotInFront = 1u << 11;  // w <= 0 (or NaN)

// The screen position set-up gives an unclipped clip-space vertex.
ScreenVertex Project(const ViewportTransform& vp, const float* v) {
  const float rhw = 1.0f / v[3];
  return Screen(vp.x + (1.0f + v[0] * rhw) * vp.width * 0.5f,
                vp.y + (1.0f - v[1] * rhw) * vp.height * 0.5f,
                vp.minZ + v[2] * rhw * (vp.maxZ - vp.minZ), rhw, v + 4);
}

// The ProjectedVertex of one clip-space vertex.
ProjectedVertex ProjectVertex(const RasterState& rs, const ClipPlane* planes, int planeCount,
                              const float* v, unsigned floats) {
  ProjectedVertex p{0, 0, 0.0f, 0.0f, 0u};
  if (!Finite(v, floats)) {
    p.code = kNotFinite;
    return p;
  }
  for (int k = 0; k < 4; ++k)
    if (Distance(kViewPlanes[k], v) < 0) p.code |= 1u << k;
  for (int k = 0; k < planeCount; ++k)
    if (Distance(planes[k], v) < 0.0f) p.code |= 1u << (kClipShift + k);
  if (!(v[3] > 0.0f)) {
    p.code |= kNotInFront;
    return p;
  }
  const ScreenVertex sv = Project(rs.viewport, v);
  p.x = sv.x;
  p.y = sv.y;
  p.z = sv.z;
  p.rhw = sv.rhw;
  return p;
}

// ProjectVertex of the four consecutive vertices at `v`, one in each lane of SSE2 vectors.
// Returns false, writing nothing, when any of their floats is not finite (ProjectVertex then
// handles them). The results are ProjectVertex's bit for bit:
// - The distances drop the terms whose plane coefficient is 0 and the products by +-1. Every
//   float being finite, such a term is a signed zero, and adding it changes at most the sign
//   of a zero sum, to which `< 0` is blind; what remains is the same rounded sum of the same
//   rounded products (a - b being a + -b).
// - The projection is Project's operations in Project's order.
// `guard` holds the w coefficients of the guard band's four clip planes, in ClipPlanes' order
// (their x or y coefficient is -1 or 1, the others 0), following near and far.
bool ProjectFour(const ViewportTransform& vp, const float* guard, const float* v, unsigned floats,
                 ProjectedVertex* out) {
  // x - x is +0 for finite x and NaN otherwise; NaN bits or'ed with anything stay NaN.
  __m128 nan = _mm_setzero_ps();
  for (unsigned i = 0; i < 4 * floats; i += 4) {
    const __m128 f = _mm_loadu_ps(v + i);
    nan = _mm_or_ps(nan, _mm_sub_ps(f, f));
  }
  if (_mm_movemask_ps(_mm_cmpunord_ps(nan, nan)) != 0) return false;

  __m128 x = _mm_loadu_ps(v), y = _mm_loadu_ps(v + floats), z = _mm_loadu_ps(v + 2 * floats),
         w = _mm_loadu_ps(v + 3 * floats);
  _MM_TRANSPOSE4_PS(x, y, z, w);
  const __m128 zero = _mm_setzero_ps();
  const auto outside = [&](__m128 distance, std::uint32_t bit) {
    return _mm_and_si128(_mm_castps_si128(_mm_cmplt_ps(distance, zero)), _mm_set1_epi32(bit));
  };
  // View planes (-1, 0, 0, 1), (1, 0, 0, 1), (0, -1, 0, 1), (0, 1, 0, 1); clip planes near
  // (0, 0, 1, 0), far (0, 0, -1, 1), then the guard band's.
  __m128i code =
      _mm_or_si128(_mm_or_si128(outside(_mm_sub_ps(w, x), 1u), outside(_mm_add_ps(x, w), 2u)),
                   _mm_or_si128(outside(_mm_sub_ps(w, y), 4u), outside(_mm_add_ps(y, w), 8u)));
  code = _mm_or_si128(code, _mm_or_si128(outside(z, 1u << kClipShift),
                                         outside(_mm_sub_ps(w, z), 1u << (kClipShift + 1))));
  const __m128 gx0 = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(guard[0]), w), x);
  const __m128 gx1 = _mm_add_ps(x, _mm_mul_ps(_mm_set1_ps(guard[1]), w));
  const __m128 gy0 = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(guard[2]), w), y);
  const __m128 gy1 = _mm_add_ps(y, _mm_mul_ps(_mm_set1_ps(guard[3]), w));
  code = _mm_or_si128(code, _mm_or_si128(_mm_or_si128(outside(gx0, 1u << (kClipShift + 2)),
                                                      outside(gx1, 1u << (kClipShift + 3))),
                                         _mm_or_si128(outside(gy0, 1u << (kClipShift + 4)),
                                                      outside(gy1, 1u << (kClipShift + 5)))));
  const __m128 front = _mm_cmpgt_ps(w, zero);
  code = _mm_or_si128(code, _mm_andnot_si128(_mm_castps_si128(front), _mm_set1_epi32(kNotInFront)));

  // Lanes behind the camera divide by w <= 0 too; their results are replaced by zeros.
  const __m128 one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
  const __m128 rhw = _mm_div_ps(one, w);
  __m128 sx = _mm_add_ps(
      _mm_set1_ps(vp.x),
      _mm_mul_ps(_mm_mul_ps(_mm_add_ps(one, _mm_mul_ps(x, rhw)), _mm_set1_ps(vp.width)), half));
  __m128 sy = _mm_add_ps(
      _mm_set1_ps(vp.y),
      _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(one, _mm_mul_ps(y, rhw)), _mm_set1_ps(vp.height)), half));
  __m128 sz = _mm_add_ps(_mm_set1_ps(vp.minZ),
                         _mm_mul_ps(_mm_mul_ps(z, rhw), _mm_set1_ps(vp.maxZ - vp.minZ)));
  __m128 sw = _mm_and_ps(rhw, front);
  sx = _mm_and_ps(sx, front);
  sy = _mm_and_ps(sy, front);
  sz = _mm_and_ps(sz, front);
  // The grid positions' bits travel through the float transpose unchanged.
  __m128 gx = _mm_castsi128_ps(SnapFour(sx)), gy = _mm_castsi128_ps(SnapFour(sy));
  _MM_TRANSPOSE4_PS(gx, gy, sz, sw);
  alignas(16) std::uint32_t codes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(codes), code);
  const __m128 xyzw[4] = {gx, gy, sz, sw};
  for (int k = 0; k < 4; ++k) {
    _mm_storeu_ps(reinterpret_cast<float*>(&out[k].x), xyzw[k]);
    out[k].code = codes[k];
  }
  return true;
}

#if SOFTD3D_WIDE_SETUP
// SnapFour of eight floats: per lane the same double operations.
__attribute__((target("avx2"))) __m256i SnapEight(__m256 v) {
  const __m256i lowHalves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  auto four = [&](__m128 f) __attribute__((target("avx2"))) {
    const __m256d x = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(f), _mm256_set1_pd(256.0)),
                                    _mm256_set1_pd(0.5));
    const __m256d c =
        _mm256_min_pd(_mm256_max_pd(x, _mm256_set1_pd(-kGridLimit)), _mm256_set1_pd(kGridLimit));
    const __m128i t = _mm256_cvttpd_epi32(c);
    // All ones (-1) in each 64-bit lane where the truncation went up; their low halves.
    const __m256i up = _mm256_castpd_si256(_mm256_cmp_pd(_mm256_cvtepi32_pd(t), c, _CMP_GT_OS));
    return _mm_add_epi32(t, _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(up, lowHalves)));
  };
  return _mm256_set_m128i(four(_mm256_extractf128_ps(v, 1)), four(_mm256_castps256_ps128(v)));
}

// ProjectFour of the eight consecutive vertices at `v`, one in each lane of 256-bit vectors:
// per lane ProjectFour's operations (its `<` and `>` tests as ordered compares, the floats
// being finite), so the results are its bits.
__attribute__((target("avx2"))) bool ProjectEight(const ViewportTransform& vp, const float* guard,
                                                  const float* v, unsigned floats,
                                                  ProjectedVertex* out) {
  __m256 nan = _mm256_setzero_ps();
  for (unsigned i = 0; i < 8 * floats; i += 8) {
    const __m256 f = _mm256_loadu_ps(v + i);
    nan = _mm256_or_ps(nan, _mm256_sub_ps(f, f));
  }
  if (_mm256_movemask_ps(_mm256_cmp_ps(nan, nan, _CMP_UNORD_Q)) != 0) return false;

  __m128 q[2][4];
  for (int h = 0; h < 2; ++h) {
    for (int k = 0; k < 4; ++k) q[h][k] = _mm_loadu_ps(v + (4 * h + k) * floats);
    _MM_TRANSPOSE4_PS(q[h][0], q[h][1], q[h][2], q[h][3]);
  }
  const __m256 x = _mm256_set_m128(q[1][0], q[0][0]), y = _mm256_set_m128(q[1][1], q[0][1]);
  const __m256 z = _mm256_set_m128(q[1][2], q[0][2]), w = _mm256_set_m128(q[1][3], q[0][3]);
  const __m256 zero = _mm256_setzero_ps();
  auto outside = [&](__m256 distance, std::uint32_t bit) __attribute__((target("avx2"))) {
    return _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(distance, zero, _CMP_LT_OS)),
                            _mm256_set1_epi32(static_cast<int>(bit)));
  };
  __m256i code = _mm256_or_si256(
      _mm256_or_si256(outside(_mm256_sub_ps(w, x), 1u), outside(_mm256_add_ps(x, w), 2u)),
      _mm256_or_si256(outside(_mm256_sub_ps(w, y), 4u), outside(_mm256_add_ps(y, w), 8u)));
  code =
      _mm256_or_si256(code, _mm256_or_si256(outside(z, 1u << kClipShift),
                                            outside(_mm256_sub_ps(w, z), 1u << (kClipShift + 1))));
  const __m256 gx0 = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(guard[0]), w), x);
  const __m256 gx1 = _mm256_add_ps(x, _mm256_mul_ps(_mm256_set1_ps(guard[1]), w));
  const __m256 gy0 = _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(guard[2]), w), y);
  const __m256 gy1 = _mm256_add_ps(y, _mm256_mul_ps(_mm256_set1_ps(guard[3]), w));
  code =
      _mm256_or_si256(code, _mm256_or_si256(_mm256_or_si256(outside(gx0, 1u << (kClipShift + 2)),
                                                            outside(gx1, 1u << (kClipShift + 3))),
                                            _mm256_or_si256(outside(gy0, 1u << (kClipShift + 4)),
                                                            outside(gy1, 1u << (kClipShift + 5)))));
  const __m256 front = _mm256_cmp_ps(w, zero, _CMP_GT_OS);
  code = _mm256_or_si256(
      code, _mm256_andnot_si256(_mm256_castps_si256(front), _mm256_set1_epi32(kNotInFront)));

  const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
  const __m256 rhw = _mm256_div_ps(one, w);
  __m256 sx = _mm256_add_ps(_mm256_set1_ps(vp.x),
                            _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(one, _mm256_mul_ps(x, rhw)),
                                                        _mm256_set1_ps(vp.width)),
                                          half));
  __m256 sy = _mm256_add_ps(_mm256_set1_ps(vp.y),
                            _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(one, _mm256_mul_ps(y, rhw)),
                                                        _mm256_set1_ps(vp.height)),
                                          half));
  __m256 sz =
      _mm256_add_ps(_mm256_set1_ps(vp.minZ),
                    _mm256_mul_ps(_mm256_mul_ps(z, rhw), _mm256_set1_ps(vp.maxZ - vp.minZ)));
  const __m256 sw = _mm256_and_ps(rhw, front);
  sx = _mm256_and_ps(sx, front);
  sy = _mm256_and_ps(sy, front);
  sz = _mm256_and_ps(sz, front);
  const __m256 gx = _mm256_castsi256_ps(SnapEight(sx)), gy = _mm256_castsi256_ps(SnapEight(sy));
  alignas(32) std::uint32_t codes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(codes), code);
  for (int h = 0; h < 2; ++h) {
    __m128 a = h == 0 ? _mm256_castps256_ps128(gx) : _mm256_extractf128_ps(gx, 1);
    __m128 b = h == 0 ? _mm256_castps256_ps128(gy) : _mm256_extractf128_ps(gy, 1);
    __m128 c = h == 0 ? _mm256_castps256_ps128(sz) : _mm256_extractf128_ps(sz, 1);
    __m128 d = h == 0 ? _mm256_castps256_ps128(sw) : _mm256_extractf128_ps(sw, 1);
    // The grid positions' bits travel through the float transpose unchanged.
    _MM_TRANSPOSE4_PS(a, b, c, d);
    const __m128 xyzw[4] = {a, b, c, d};
    for (int k = 0; k < 4; ++k) {
      _mm_storeu_ps(reinterpret_cast<float*>(&out[4 * h + k].x), xyzw[k]);
      out[4 * h + k].code = codes[4 * h + k];
    }
  }
  return true;
}
#endif

}  // namespace

void ProjectVertices(const RasterState& rs, const float* vertices, std::size_t count,
                     ProjectedVertex* out) {
  const unsigned floats = VertexOutputFloats(rs.varyings);
  ClipPlane planes[6];
  const int planeCount = ClipPlanes(rs, planes);
  std::size_t i = 0;
  // Without fast paths every vertex takes the one-vertex form, the reference for the other.
  if (PipelineFastPaths() && !rs.pretransformed) {
    const float guard[4] = {planes[2].w, planes[3].w, planes[4].w, planes[5].w};
#if SOFTD3D_WIDE_SETUP
    if (PipelineWideLanes()) {
      for (; i + 8 <= count; i += 8) {
        const float* v = vertices + i * floats;
        if (ProjectEight(rs.viewport, guard, v, floats, out + i)) continue;
        for (std::size_t k = 0; k < 8; ++k)
          out[i + k] = ProjectVertex(rs, planes, planeCount, v + k * floats, floats);
      }
    }
#endif
    for (; i + 4 <= count; i += 4) {
      const float* v = vertices + i * floats;
      if (ProjectFour(rs.viewport, guard, v, floats, out + i)) continue;
      for (std::size_t k = 0; k < 4; ++k)
        out[i + k] = ProjectVertex(rs, planes, planeCount, v + k * floats, floats);
    }
  }
  for (; i < count; ++i)
    out[i] = ProjectVertex(rs, planes, planeCount, vertices + i * floats, floats);
}

namespace {

// Triangles that may need clipping, and pre-transformed ones. Kept out of line: its polygon
// buffers make a frame of several kilobytes that the unclipped path should not set up.
[[gnu::noinline]] void SetupClippedTriangle(const RasterState& rs, const float* v0, const float* v1,
                                            const float* v2, SetupOutput& out) {
  const float* in[3] = {v0, v1, v2};
  const unsigned floats = VertexOutputFloats(rs.varyings);
  for (const float* v : in)
    if (!Finite(v, floats)) return;
  const float* flat = v0 + 4;

  const ViewportTransform& vp = rs.viewport;
  if (rs.pretransformed) {
    bool inside = true;
    for (const float* v : in) {
      if (!(v[3] > 0.0f)) return;  // rhw must be positive
      if (std::fabs(v[0]) > kGuardBand || std::fabs(v[1]) > kGuardBand) inside = false;
    }
    if (inside) {
      ScreenVertex sv[3];
      for (int i = 0; i < 3; ++i) sv[i] = Screen(in[i][0], in[i][1], in[i][2], in[i][3], in[i] + 4);
      SetupScreenTriangle(rs, sv, flat, out);
      return;
    }
  }

  // Homogeneous vertices: clip space, or pre-transformed pixels times w.
  float polyA[kMaxPolygon][kMaxFloats], polyB[kMaxPolygon][kMaxFloats];
  for (int i = 0; i < 3; ++i) {
    std::memcpy(polyA[i], in[i], floats * sizeof(float));
    if (rs.pretransformed) {
      const float w = 1.0f / in[i][3];
      polyA[i][0] = in[i][0] * w;
      polyA[i][1] = in[i][1] * w;
      polyA[i][2] = in[i][2] * w;
      polyA[i][3] = w;
    }
  }
  ClipPlane planes[6];
  const int planeCount = ClipPlanes(rs, planes);
  // Outside the viewport entirely: nothing to draw, whatever the guard band says.
  if (!rs.pretransformed) {
    for (const ClipPlane& p : kViewPlanes) {
      if (Distance(p, polyA[0]) < 0 && Distance(p, polyA[1]) < 0 && Distance(p, polyA[2]) < 0)
        return;
    }
  }
  unsigned clipMask = 0;
  for (int p = 0; p < planeCount; ++p) {
    int outside = 0;
    for (int i = 0; i < 3; ++i) outside += Distance(planes[p], polyA[i]) < 0.0f;
    if (outside == 3) return;
    if (outside > 0) clipMask |= 1u << p;
  }
  float(*cur)[kMaxFloats] = polyA;
  float(*next)[kMaxFloats] = polyB;
  int count = 3;
  for (int p = 0; p < planeCount && count >= 3; ++p) {
    if (!(clipMask & (1u << p))) continue;
    count = ClipPolygon(planes[p], floats, cur, count, next);
    std::swap(cur, next);
  }
  if (count < 3) return;

  ScreenVertex sv[kMaxPolygon];
  for (int i = 0; i < count; ++i) {
    float* v = cur[i];
    if (!(v[3] > 0.0f)) return;
    const float rhw = 1.0f / v[3];
    if (rs.pretransformed) {
      sv[i] = Screen(v[0] * rhw, v[1] * rhw, v[2] * rhw, rhw, v + 4);
    } else {
      sv[i] = Project(vp, v);
    }
  }
  for (int i = 1; i + 1 < count; ++i) {
    const ScreenVertex tri[3] = {sv[0], sv[i], sv[i + 1]};
    SetupScreenTriangle(rs, tri, flat, out);
  }
}

}  // namespace

void SetupTriangleFromVertices(const RasterState& rs, const float* v0, const float* v1,
                               const float* v2, SetupOutput& out,
                               const ProjectedVertex* const* projected) {
  if (projected != nullptr && !rs.pretransformed) {
    // The decisions SetupClippedTriangle would take, from the per-vertex codes: a triangle
    // wholly outside one plane, or with a vertex that is not finite, draws nothing; one inside
    // every clip plane is not clipped and its vertices' screen positions are those
    // ProjectVertices computed.
    const ProjectedVertex &p0 = *projected[0], &p1 = *projected[1], &p2 = *projected[2];
    const std::uint32_t any = p0.code | p1.code | p2.code;
    const std::uint32_t all = p0.code & p1.code & p2.code;
    if ((any & kNotFinite) != 0 || (all & (kOutsideView | kOutsideClip)) != 0) return;
    if ((any & kOutsideClip) == 0) {
      if ((any & kNotInFront) != 0) return;
      // Culled and empty triangles (half of a closed mesh's) leave before the set-up proper.
      const std::int64_t X[3] = {p0.x, p1.x, p2.x}, Y[3] = {p0.y, p1.y, p2.y};
      const int winding = KeptWinding(rs, X, Y);
      if (winding == 0) return;
      const ScreenVertex sv[3] = {{p0.x, p0.y, p0.z, p0.rhw, v0 + 4},
                                  {p1.x, p1.y, p1.z, p1.rhw, v1 + 4},
                                  {p2.x, p2.y, p2.z, p2.rhw, v2 + 4}};
      SetupKeptTriangle(rs, sv, v0 + 4, out, winding > 0);
      return;
    }
  }
  SetupClippedTriangle(rs, v0, v1, v2, out);
}

namespace {

#if SOFTD3D_WIDE_SETUP
// What Judge8 found for eight triangles, bit i for triangle i.
struct Verdict8 {
  unsigned dropped;    // no record: SetupTriangleFromVertices would make none
  unsigned kept;       // not clipped, with the winding and edges below: RecordKeptTriangle's
  unsigned clockwise;  // of the kept
  unsigned tiny;       // of the kept: KeptEdges::tiny
  unsigned covered;    // of the tiny with more than one pixel centre in their bounds: coverage set
  alignas(32) std::uint32_t coverage[2][8];  // rows 0-3, 4-7: CoverTinyTriangle's result
  // Of each kept triangle, lane i: its bounds, and edge k's start (x, y), run (dx, dy) and fill
  // rule bias, the vertices oriented as in KeptEdges.
  alignas(32) std::int32_t px0[8], py0[8], px1[8], py1[8];
  alignas(32) std::int32_t x[3][8], y[3][8], dx[3][8], dy[3][8], bias[3][8];

  // The edges of kept triangle i, for the pipeline's fast paths on or off. With them on, every
  // kept tiny triangle has its coverage here or one pixel centre in its bounds, so neither the
  // edge values CoverTinyTriangle would start from nor the record's edges (which only
  // uncovered triangles keep) are needed; with them off nothing is covered.
  KeptEdges Edges(int i, bool fastPaths) const {
    KeptEdges k;
    k.fastPaths = fastPaths;
    k.wideLanes = true;
    k.px0 = px0[i];
    k.py0 = py0[i];
    k.px1 = px1[i];
    k.py1 = py1[i];
    k.tiny = ((tiny >> i) & 1u) != 0;
    k.covered = ((covered >> i) & 1u) != 0;
    if (k.covered) k.coverage = coverage[0][i] | std::uint64_t{coverage[1][i]} << 32;
    if (fastPaths && (k.tiny || (k.px0 == k.px1 && k.py0 == k.py1))) return k;
    for (int j = 0; j < 3; ++j) {
      const std::int64_t runX = dx[j][i], runY = dy[j][i];
      k.a[j] = -256 * runY;
      k.b[j] = 256 * runX;
      k.c[j] = runY * x[j][i] - runX * y[j][i] - bias[j][i];
    }
    return k;
  }
};

// The sign bits of the eight lanes.
__attribute__((target("avx2"))) inline unsigned Bits8(__m256i lanes) {
  return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(lanes)));
}
// The lanes with any bit of `mask`.
__attribute__((target("avx2"))) inline unsigned AnyOf8(__m256i v, std::uint32_t mask) {
  const __m256i none = _mm256_cmpeq_epi32(
      _mm256_and_si256(v, _mm256_set1_epi32(static_cast<int>(mask))), _mm256_setzero_si256());
  return ~Bits8(none) & 0xFFu;
}

// Corner k of each triangle at `slots` by two 16-byte loads of its vertex, (x, y, z, rhw) and
// (y, z, rhw, code), and 4x4 transposes, instead of gathers of x, y and code: gathers cost far
// more per element, and these loads need no gathered slot first.
__attribute__((target("avx2"), always_inline)) inline void LoadCorners8(
    const ProjectedVertex* projected, const std::uint32_t* slots, __m256i* x, __m256i* y,
    __m256i* code) {
  static_assert(sizeof(ProjectedVertex) == 20 && offsetof(ProjectedVertex, code) == 16);
  for (int k = 0; k < 3; ++k) {
    __m128i xs[2], ys[2], codes[2];  // triangles 0-3, 4-7
    for (int h = 0; h < 2; ++h) {
      __m128i head[4], tail[4];
      for (int i = 0; i < 4; ++i) {
        const auto* p =
            reinterpret_cast<const std::uint8_t*>(projected + slots[3 * (4 * h + i) + k]);
        head[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        tail[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
      }
      const __m128i xy01 = _mm_unpacklo_epi32(head[0], head[1]);  // x0 x1 y0 y1
      const __m128i xy23 = _mm_unpacklo_epi32(head[2], head[3]);
      const __m128i codes01 = _mm_unpackhi_epi32(tail[0], tail[1]);  // rhw0 rhw1 code0 code1
      const __m128i codes23 = _mm_unpackhi_epi32(tail[2], tail[3]);
      xs[h] = _mm_unpacklo_epi64(xy01, xy23);
      ys[h] = _mm_unpackhi_epi64(xy01, xy23);
      codes[h] = _mm_unpackhi_epi64(codes01, codes23);
    }
    x[k] = _mm256_set_m128i(xs[1], xs[0]);
    y[k] = _mm256_set_m128i(ys[1], ys[0]);
    code[k] = _mm256_set_m128i(codes[1], codes[0]);
  }
}

// The coverage of the lanes of `cover` (kept, tiny, more than one pixel centre in their
// bounds) into v.coverage, v.covered and, for those that cover no centre, v.dropped: edge
// values edgeAt[k] at the lanes' first centres (px0, py0), stepX and stepY to the next ones.
__attribute__((target("avx2"), always_inline)) inline void CoverTiny8(
    unsigned cover, __m256i* edgeAt, const __m256i* stepX, const __m256i* stepY, __m256i px0,
    __m256i py0, __m256i px1, __m256i py1, Verdict8& v) {
  const __m256i zero = _mm256_setzero_si256();
  auto store = [](std::int32_t * to, __m256i value) __attribute__((target("avx2"))) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(to), value);
  };
  int columns = 0, rows = 0;
  for (unsigned rest = cover; rest != 0; rest &= rest - 1) {
    const int i = __builtin_ctz(rest);
    columns = std::max(columns, v.px1[i] - v.px0[i]);
    rows = std::max(rows, v.py1[i] - v.py0[i]);
  }
  // Rows 0-3 and 4-7 of the coverage; no lane's edge value reaches 2^26.
  __m256i bits[2] = {zero, zero};
  for (int half = 0; half < 2; ++half) {
    __m256i acc = zero;
    for (int r = 4 * half; r <= std::min(rows, 4 * half + 3); ++r) {
      __m256i at[3] = {edgeAt[0], edgeAt[1], edgeAt[2]};
      for (int c = 0; c <= columns; ++c) {
        const __m256i out =
            _mm256_srai_epi32(_mm256_or_si256(_mm256_or_si256(at[0], at[1]), at[2]), 31);
        acc = _mm256_or_si256(
            acc,
            _mm256_andnot_si256(out, _mm256_set1_epi32(static_cast<int>(1u << (8 * (r & 3) + c)))));
        for (int k = 0; k < 3; ++k) at[k] = _mm256_add_epi32(at[k], stepX[k]);
      }
      for (int k = 0; k < 3; ++k) edgeAt[k] = _mm256_add_epi32(edgeAt[k], stepY[k]);
    }
    bits[half] = acc;
  }
  // Each lane's columns 0..w in each of its rows 0..h.
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i rowBits = _mm256_mullo_epi32(
      _mm256_sub_epi32(_mm256_sllv_epi32(_mm256_set1_epi32(2), _mm256_sub_epi32(px1, px0)), one),
      _mm256_set1_epi32(0x01010101));
  const __m256i height = _mm256_sub_epi32(py1, py0);  // h: rows 0..h, at most 7
  // Rows 0..h: the low 8 (h + 1) bits, in the halves of rows 0-3 and 4-7 (a shift by 32
  // gives 0, so a whole half is 0 - 1).
  const __m256i rowsLow = _mm256_sub_epi32(
      _mm256_sllv_epi32(
          one, _mm256_slli_epi32(
                   _mm256_min_epi32(_mm256_add_epi32(height, one), _mm256_set1_epi32(4)), 3)),
      one);
  const __m256i rowsHigh = _mm256_sub_epi32(
      _mm256_sllv_epi32(
          one, _mm256_slli_epi32(
                   _mm256_max_epi32(_mm256_sub_epi32(height, _mm256_set1_epi32(3)), zero), 3)),
      one);
  bits[0] = _mm256_and_si256(bits[0], _mm256_and_si256(rowBits, rowsLow));
  bits[1] = _mm256_and_si256(bits[1], _mm256_and_si256(rowBits, rowsHigh));
  store(reinterpret_cast<std::int32_t*>(v.coverage[0]), bits[0]);
  store(reinterpret_cast<std::int32_t*>(v.coverage[1]), bits[1]);
  const unsigned uncovered =
      Bits8(_mm256_cmpeq_epi32(_mm256_or_si256(bits[0], bits[1]), zero)) & cover;
  v.covered = cover & ~uncovered;
  v.dropped |= uncovered;
  v.kept &= ~uncovered;
}

// The verdict on the eight triangles at `slots`, from their projected vertices alone. The
// tests are the scalar ones on the same integers: only triangles whose vertices lie less than
// 2^14 sub-pixels apart each way are decided (dropped for their winding or bounds, or kept),
// so no product or sum reaches 2^31; the rest, and those to clip, are left to the scalar path.
// For the kept it also finds what the record step needs: their bounds and edges, and the
// coverage of the tiny ones.
__attribute__((target("avx2"))) void Judge8(const RasterState& rs, const ProjectedVertex* projected,
                                            const std::uint32_t* slots, bool fastPaths,
                                            Verdict8& v) {
  __m256i x[3], y[3], code[3];
  LoadCorners8(projected, slots, x, y, code);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i codeAny = _mm256_or_si256(_mm256_or_si256(code[0], code[1]), code[2]);
  const __m256i codeAll = _mm256_and_si256(_mm256_and_si256(code[0], code[1]), code[2]);
  const unsigned rejected =
      AnyOf8(codeAny, kNotFinite) | AnyOf8(codeAll, kOutsideView | kOutsideClip);
  const unsigned clipped = AnyOf8(codeAny, kOutsideClip);
  const unsigned behind = AnyOf8(codeAny, kNotInFront);

  const __m256i dx1 = _mm256_sub_epi32(x[1], x[0]), dy1 = _mm256_sub_epi32(y[1], y[0]);
  const __m256i dx2 = _mm256_sub_epi32(x[2], x[0]), dy2 = _mm256_sub_epi32(y[2], y[0]);
  const __m256i reach =
      _mm256_max_epi32(_mm256_max_epi32(_mm256_abs_epi32(dx1), _mm256_abs_epi32(dy1)),
                       _mm256_max_epi32(_mm256_abs_epi32(dx2), _mm256_abs_epi32(dy2)));
  const unsigned small = Bits8(_mm256_cmpgt_epi32(_mm256_set1_epi32(1 << 14), reach));
  const __m256i area = _mm256_sub_epi32(_mm256_mullo_epi32(dx1, dy2), _mm256_mullo_epi32(dx2, dy1));
  const unsigned clockwise = Bits8(_mm256_cmpgt_epi32(area, zero));
  unsigned culled = Bits8(_mm256_cmpeq_epi32(area, zero));
  if (rs.cullMode == D3DCULL_CW) culled |= clockwise;
  if (rs.cullMode == D3DCULL_CCW) culled |= ~clockwise & 0xFFu;
  // Groups that draw nothing (the culled half of a closed mesh, triangles between pixel
  // centres) leave as soon as that is known: with all eight dropped, nothing below is read.
  const unsigned unclipped = ~rejected & ~clipped & 0xFFu;
  // The dropped triangles, given those found to hold no pixel centre.
  auto droppedWith = [&](unsigned noPixels) {
    return rejected | (unclipped & (behind | (small & (culled | noPixels))));
  };
  auto dropAll = [&] {
    v.dropped = 0xFFu;
    v.kept = v.covered = 0;
  };
  if (droppedWith(0) == 0xFFu) return dropAll();

  // The pixel centres inside the bounds, as SetupKeptTriangle finds them.
  const __m256i minX = _mm256_min_epi32(_mm256_min_epi32(x[0], x[1]), x[2]);
  const __m256i maxX = _mm256_max_epi32(_mm256_max_epi32(x[0], x[1]), x[2]);
  const __m256i minY = _mm256_min_epi32(_mm256_min_epi32(y[0], y[1]), y[2]);
  const __m256i maxY = _mm256_max_epi32(_mm256_max_epi32(y[0], y[1]), y[2]);
  const __m256i c255 = _mm256_set1_epi32(255);
  const __m256i px0 = _mm256_max_epi32(_mm256_srai_epi32(_mm256_add_epi32(minX, c255), 8),
                                       _mm256_set1_epi32(rs.clipMinX));
  const __m256i py0 = _mm256_max_epi32(_mm256_srai_epi32(_mm256_add_epi32(minY, c255), 8),
                                       _mm256_set1_epi32(rs.clipMinY));
  const __m256i px1 =
      _mm256_min_epi32(_mm256_srai_epi32(maxX, 8), _mm256_set1_epi32(rs.clipMaxX - 1));
  const __m256i py1 =
      _mm256_min_epi32(_mm256_srai_epi32(maxY, 8), _mm256_set1_epi32(rs.clipMaxY - 1));
  const unsigned empty =
      Bits8(_mm256_or_si256(_mm256_cmpgt_epi32(px0, px1), _mm256_cmpgt_epi32(py0, py1)));
  if (droppedWith(empty) == 0xFFu) return dropAll();
  const unsigned onePixel =
      Bits8(_mm256_and_si256(_mm256_cmpeq_epi32(px0, px1), _mm256_cmpeq_epi32(py0, py1)));

  // Bounds of one pixel centre: is it inside the three oriented edges?
  const __m256i counter = _mm256_cmpgt_epi32(zero, area);  // counter-clockwise: 1 and 2 swap
  const __m256i ox[3] = {x[0], _mm256_blendv_epi8(x[1], x[2], counter),
                         _mm256_blendv_epi8(x[2], x[1], counter)};
  const __m256i oy[3] = {y[0], _mm256_blendv_epi8(y[1], y[2], counter),
                         _mm256_blendv_epi8(y[2], y[1], counter)};
  const __m256i cx = _mm256_slli_epi32(px0, 8), cy = _mm256_slli_epi32(py0, 8);
  auto store = [](std::int32_t * to, __m256i value) __attribute__((target("avx2"))) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(to), value);
  };
  __m256i outside = zero;
  __m256i edgeAt[3], stepX[3], stepY[3];  // at (px0, py0), and from one pixel centre to the next
  for (int k = 0; k < 3; ++k) {
    const int j = (k + 1) % 3;
    const __m256i dx = _mm256_sub_epi32(ox[j], ox[k]), dy = _mm256_sub_epi32(oy[j], oy[k]);
    // Top and left edges hold their pixels; the others are one short (SetupKeptTriangle).
    const __m256i topLeft = _mm256_or_si256(
        _mm256_cmpgt_epi32(zero, dy),
        _mm256_and_si256(_mm256_cmpeq_epi32(dy, zero), _mm256_cmpgt_epi32(dx, zero)));
    const __m256i bias = _mm256_andnot_si256(topLeft, _mm256_set1_epi32(1));
    const __m256i e =
        _mm256_sub_epi32(_mm256_sub_epi32(_mm256_mullo_epi32(dx, _mm256_sub_epi32(cy, oy[k])),
                                          _mm256_mullo_epi32(dy, _mm256_sub_epi32(cx, ox[k]))),
                         bias);
    outside = _mm256_or_si256(outside, e);
    edgeAt[k] = e;
    stepX[k] = _mm256_slli_epi32(_mm256_sub_epi32(zero, dy), 8);
    stepY[k] = _mm256_slli_epi32(dx, 8);
    store(v.x[k], ox[k]);
    store(v.y[k], oy[k]);
    store(v.dx[k], dx);
    store(v.dy[k], dy);
    store(v.bias[k], bias);
  }
  const unsigned missed = onePixel & Bits8(outside);
  store(v.px0, px0);
  store(v.py0, py0);
  store(v.px1, px1);
  store(v.py1, py1);
  const __m256i tinySpan = _mm256_set1_epi32(2048);
  v.tiny = Bits8(
      _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(tinySpan, _mm256_sub_epi32(maxX, minX)),
                                        _mm256_cmpgt_epi32(tinySpan, _mm256_sub_epi32(maxY, minY))),
                       _mm256_cmpgt_epi32(_mm256_set1_epi32(7), _mm256_sub_epi32(px1, px0))));

  v.dropped = droppedWith(empty | missed);
  v.kept = unclipped & ~behind & small & ~v.dropped & 0xFFu;
  v.clockwise = clockwise;

  // CoverTinyTriangle for the kept tiny triangles with more than one pixel centre in their
  // bounds, eight at once: the same 32-bit edge values at each centre of the largest bounds
  // among them, each lane's bits then cut to its own bounds. Those without a centre inside
  // are dropped here (with the fast paths; otherwise their records are made and draw nothing).
  v.covered = 0;
  const unsigned cover = v.kept & v.tiny & ~onePixel & 0xFFu;
  if (cover == 0 || !fastPaths) return;
  CoverTiny8(cover, edgeAt, stepX, stepY, px0, py0, px1, py1, v);
}
#endif

}  // namespace

void SetupTriangleList(const RasterState& rs, const float* vertices,
                       const ProjectedVertex* projected, const std::uint32_t* slots,
                       std::size_t count, SetupOutput& out) {
  const unsigned floats = VertexOutputFloats(rs.varyings);
  auto scalar = [&](const std::uint32_t* s) {
    const ProjectedVertex* pv[3] = {projected + s[0], projected + s[1], projected + s[2]};
    SetupTriangleFromVertices(rs, vertices + s[0] * floats, vertices + s[1] * floats,
                              vertices + s[2] * floats, out, pv);
  };
  std::size_t t = 0;
#if SOFTD3D_WIDE_SETUP
  if (PipelineWideLanes()) {
    const bool fastPaths = PipelineFastPaths();
    for (; t + 8 <= count; t += 8) {
      const std::uint32_t* group = slots + 3 * t;
      Verdict8 v;
      Judge8(rs, projected, group, fastPaths, v);
      for (unsigned rest = ~v.dropped & 0xFFu; rest != 0; rest &= rest - 1) {
        const int i = __builtin_ctz(rest);
        const std::uint32_t* s = group + 3 * i;
        if (!((v.kept >> i) & 1u)) {
          scalar(s);
          continue;
        }
        const ProjectedVertex &p0 = projected[s[0]], &p1 = projected[s[1]], &p2 = projected[s[2]];
        const float* v0 = vertices + s[0] * floats;
        const ScreenVertex sv[3] = {{p0.x, p0.y, p0.z, p0.rhw, v0 + 4},
                                    {p1.x, p1.y, p1.z, p1.rhw, vertices + s[1] * floats + 4},
                                    {p2.x, p2.y, p2.z, p2.rhw, vertices + s[2] * floats + 4}};
        RecordKeptTriangle(rs, sv, v0 + 4, out, (v.clockwise >> i) & 1u, v.Edges(i, fastPaths));
      }
    }
  }
#endif
  for (; t < count; ++t) scalar(slots + 3 * t);
}

bool SetupRectFromTriangles(const RasterState& rs, const float* const* v, SetupOutput& out) {
  if (!rs.pretransformed) return false;
  const unsigned floats = VertexOutputFloats(rs.varyings);
  // The four distinct corners.
  const float* corners[4];
  int n = 0;
  for (int i = 0; i < 6; ++i) {
    bool seen = false;
    for (int k = 0; k < n; ++k)
      if (std::memcmp(corners[k], v[i], floats * sizeof(float)) == 0) seen = true;
    if (seen) continue;
    if (n == 4) return false;
    corners[n++] = v[i];
  }
  if (n != 4) return false;
  float xs[2] = {corners[0][0], corners[0][0]}, ys[2] = {corners[0][1], corners[0][1]};
  for (const float* c : corners) {
    if (!Finite(c, floats) || c[3] != corners[0][3] || !(c[3] > 0.0f)) return false;
    if (std::fabs(c[0]) > kGuardBand || std::fabs(c[1]) > kGuardBand) return false;
    xs[0] = std::min(xs[0], c[0]);
    xs[1] = std::max(xs[1], c[0]);
    ys[0] = std::min(ys[0], c[1]);
    ys[1] = std::max(ys[1], c[1]);
  }
  // Corner k of the rectangle: bit 0 = right, bit 1 = bottom.
  const float* at[4] = {};
  for (const float* c : corners) {
    const bool right = c[0] == xs[1], bottom = c[1] == ys[1];
    if (!right && c[0] != xs[0]) return false;
    if (!bottom && c[1] != ys[0]) return false;
    const int k = (right ? 1 : 0) | (bottom ? 2 : 0);
    if (at[k] != nullptr) return false;
    at[k] = c;
  }
  if (!(xs[1] > xs[0]) || !(ys[1] > ys[0])) return false;
  // Each triangle is three corners; the two must leave out opposite corners so that they
  // share a diagonal and cover every pixel once. Both must survive culling with one winding.
  int missing[2];
  bool ccw[2];
  for (int tri = 0; tri < 2; ++tri) {
    const float* const* p = v + 3 * tri;
    const std::int64_t X[3] = {SnapToGrid(p[0][0]), SnapToGrid(p[1][0]), SnapToGrid(p[2][0])};
    const std::int64_t Y[3] = {SnapToGrid(p[0][1]), SnapToGrid(p[1][1]), SnapToGrid(p[2][1])};
    const int winding = KeptWinding(rs, X, Y);
    if (winding == 0) return false;
    ccw[tri] = winding < 0;
    int used = 0;
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 4; ++k)
        if (std::memcmp(at[k], p[i], floats * sizeof(float)) == 0) used |= 1 << k;
    if (used == 0xF || __builtin_popcount(static_cast<unsigned>(used)) != 3) return false;
    missing[tri] = __builtin_ctz(static_cast<unsigned>(~used & 0xF));
  }
  if ((missing[0] ^ missing[1]) != 3 || ccw[0] != ccw[1]) return false;
  // Every varying (and depth) must be affine: the fourth corner follows from the other three.
  for (unsigned k = 2; k < floats; ++k) {
    if (k == 3) continue;
    if (at[3][k] != at[1][k] + at[2][k] - at[0][k]) return false;
  }
  // The flat varyings must agree on both triangles' provoking vertices.
  for (unsigned k = 0; k < rs.varyings; ++k)
    if ((rs.flatMask & (1u << k)) && v[0][4 + k] != v[3][4 + k]) return false;

  SetupRect r;
  const std::int64_t X0 = SnapToGrid(xs[0]), X1 = SnapToGrid(xs[1]), Y0 = SnapToGrid(ys[0]),
                     Y1 = SnapToGrid(ys[1]);
  // Left and top edges are inclusive, right and bottom exclusive.
  r.x0 = static_cast<int>(std::max<std::int64_t>((X0 + 255) >> 8, rs.clipMinX));
  r.y0 = static_cast<int>(std::max<std::int64_t>((Y0 + 255) >> 8, rs.clipMinY));
  r.x1 = static_cast<int>(std::min<std::int64_t>((X1 + 255) >> 8, rs.clipMaxX));
  r.y1 = static_cast<int>(std::min<std::int64_t>((Y1 + 255) >> 8, rs.clipMaxY));
  r.counterClockwise = ccw[0];
  if (r.x0 >= r.x1 || r.y0 >= r.y1) return true;  // nothing visible, still handled
  const double x0 = static_cast<double>(X0) / 256.0, y0 = static_cast<double>(Y0) / 256.0;
  const double w = static_cast<double>(X1 - X0) / 256.0, h = static_cast<double>(Y1 - Y0) / 256.0;
  r.refX = static_cast<float>(x0);
  r.refY = static_cast<float>(y0);
  r.planes = static_cast<std::uint32_t>(out.planes.size());
  const float rhw = at[0][3];
  auto addPlane = [&](double a00, double a10, double a01) {
    out.planes.push_back(Plane{static_cast<float>((a10 - a00) / w),
                               static_cast<float>((a01 - a00) / h), static_cast<float>(a00)});
  };
  addPlane(at[0][2], at[1][2], at[2][2]);
  out.planes.push_back(Plane{0.0f, 0.0f, rhw});
  for (unsigned k = 0; k < rs.varyings; ++k) {
    if (rs.flatMask & (1u << k)) {
      out.planes.push_back(Plane{0.0f, 0.0f, v[0][4 + k]});
    } else {
      addPlane(static_cast<double>(at[0][4 + k]) * rhw, static_cast<double>(at[1][4 + k]) * rhw,
               static_cast<double>(at[2][4 + k]) * rhw);
    }
  }
  out.rects.push_back(r);
  return true;
}

}  // namespace softd3d
