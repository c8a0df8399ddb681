#include "Rasterizer.h"

#include <emmintrin.h>
#if defined(__GNUC__) && defined(__x86_64__)
#define SOFTD3D_WIDE_LANES 1
#include <immintrin.h>
#else
#define SOFTD3D_WIDE_LANES 0
#endif

#include <algorithm>
#include <cstring>
#include <limits>

#include "ObjectRoutine.h"
#include "PixelProgram.h"

namespace softd3d {
namespace {

inline unsigned SpanMask(int lo, int hi) {
  // Bits [lo, hi] of a row of 8.
  return ((2u << hi) - 1u) & ~((1u << lo) - 1u);
}

// The lanes of row y of the block at column bx inside all three edges, of `columns`.
inline unsigned RowMask(const SetupTriangle& t, int bx, int y, unsigned columns) {
  std::int64_t e[3];
  for (int k = 0; k < 3; ++k) e[k] = t.a[k] * bx + t.b[k] * y + t.c[k];
  unsigned mask = 0;
  for (unsigned i = 0; i < 8; ++i) {
    const std::int64_t d = static_cast<std::int64_t>(i);
    const bool inside =
        (e[0] + d * t.a[0]) >= 0 && (e[1] + d * t.a[1]) >= 0 && (e[2] + d * t.a[2]) >= 0;
    mask |= static_cast<unsigned>(inside) << i;
  }
  return mask & columns;
}

// The edges of a triangle over the 8x8 blocks a rasterizer visits: each edge's least and
// greatest offset from a block's corner over the block (so the block's values lie in
// [e + lo, e + hi] for its corner value e), and for the edges whose range hi - lo fits 32 bits
// (bit k of `narrow`) the offsets a * i of the first four columns, from which all of a block's
// values are formed exactly in 32-bit lanes when the block straddles the edge.
struct BlockWalk {
  std::int64_t lo[3], hi[3];
  unsigned narrow = 0;
  __m128i columns[3];

  explicit BlockWalk(const SetupTriangle& t) {
    for (int k = 0; k < 3; ++k) {
      const std::int64_t ax = 7 * t.a[k], by7 = 7 * t.b[k];
      lo[k] = std::min<std::int64_t>(0, ax) + std::min<std::int64_t>(0, by7);
      hi[k] = std::max<std::int64_t>(0, ax) + std::max<std::int64_t>(0, by7);
      columns[k] = _mm_setzero_si128();
      if (hi[k] - lo[k] > std::numeric_limits<std::int32_t>::max()) continue;
      narrow |= 1u << k;
      const auto a = static_cast<std::int32_t>(t.a[k]);
      columns[k] = _mm_setr_epi32(0, a, 2 * a, 3 * a);
    }
  }

  // Classifies the block whose corner values are e[]: returns false when one edge holds none
  // of it, else sets the bits of the edges it straddles (none: every edge holds all of it).
  bool Classify(const std::int64_t* e, unsigned* straddled) const {
    unsigned bits = 0;
    for (int k = 0; k < 3; ++k) {
      if (e[k] + hi[k] < 0) return false;
      bits |= static_cast<unsigned>(e[k] + lo[k] < 0) << k;
    }
    *straddled = bits;
    return true;
  }
};

// RowMask for the rows [rowLo, rowHi] of the block at (bx, by), whose corner values are e[],
// into rowMask[y - by] (the other rows get no lanes), testing only the edges of `straddled`
// (the others hold the whole block). Returns the union of the masks.
unsigned BlockMasks(const SetupTriangle& t, const BlockWalk& walk, const std::int64_t* e,
                    unsigned straddled, int bx, int by, int rowLo, int rowHi, unsigned columns,
                    std::uint8_t* rowMask) {
  std::memset(rowMask, 0, 8);
  unsigned any = 0;
  if ((straddled & ~walk.narrow) != 0) {
    for (int y = rowLo; y <= rowHi; ++y) {
      const unsigned mask = RowMask(t, bx, y, columns);
      rowMask[y - by] = static_cast<std::uint8_t>(mask);
      any |= mask;
    }
    return any;
  }
  // Edges that hold the block get lanes of 0 (inside) that never change.
  __m128i lo[3], hi[3], step[3];
  for (int k = 0; k < 3; ++k) {
    lo[k] = hi[k] = step[k] = _mm_setzero_si128();
    if (!((straddled >> k) & 1u)) continue;
    const auto a = static_cast<std::int32_t>(t.a[k]);
    const auto first = static_cast<std::int32_t>(e[k] + t.b[k] * (rowLo - by));
    lo[k] = _mm_add_epi32(_mm_set1_epi32(first), walk.columns[k]);
    hi[k] = _mm_add_epi32(lo[k], _mm_set1_epi32(4 * a));
    step[k] = _mm_set1_epi32(static_cast<std::int32_t>(t.b[k]));
  }
  for (int y = rowLo; y <= rowHi; ++y) {
    // A lane is outside an edge when its value is negative: the sign bits.
    const unsigned outside =
        static_cast<unsigned>(
            _mm_movemask_ps(_mm_castsi128_ps(_mm_or_si128(_mm_or_si128(lo[0], lo[1]), lo[2])))) |
        static_cast<unsigned>(
            _mm_movemask_ps(_mm_castsi128_ps(_mm_or_si128(_mm_or_si128(hi[0], hi[1]), hi[2]))))
            << 4;
    for (int k = 0; k < 3; ++k) {
      lo[k] = _mm_add_epi32(lo[k], step[k]);
      hi[k] = _mm_add_epi32(hi[k], step[k]);
    }
    const unsigned mask = ~outside & columns;
    rowMask[y - by] = static_cast<std::uint8_t>(mask);
    any |= mask;
  }
  return any;
}

// Shades the rows [rowLo, rowHi] of the block at (bx, by) with the coverage `rowMask` (rows
// indexed from by) without a block routine; `full` and `columns` as RasterizeTriangle
// classified the block.
inline void ShadeCoveredRows(const PixelProgram& program, const ShadeContext& ctx, bool wholeBlocks,
                             bool full, unsigned columns, int bx, int by, int rowLo, int rowHi,
                             const std::uint8_t* rowMask) {
  if (full && wholeBlocks && columns == 0xFF) {
    for (int y = rowLo; y <= rowHi; ++y) program.ShadeFull(ctx, bx, y);
  } else {
    for (int y = rowLo; y <= rowHi; ++y)
      if (rowMask[y - by] != 0) program.ShadeMasked(ctx, bx, y, rowMask[y - by]);
  }
}

#if SOFTD3D_WIDE_LANES
// The covered blocks of `t` over the pixels [x0, x1] x [y0, y1] (inside one tile) when they
// span at most four columns of blocks, each row's pixels across those blocks found together in
// 8-lane rows: the blocks and masks the block walk of RasterizeTriangle finds, in its order,
// without its work for each block. Returns false, with nothing found, when the bounds are
// wider or an edge's values over them do not fit 32-bit lanes.
template <int kColumns>
__attribute__((target("avx2"))) bool CoverColumns(const SetupTriangle& t, int x0, int x1, int y0,
                                                  int y1, CoveredBlock* covered, int* count) {
  const int bx0 = x0 & ~7, by0 = y0 & ~7;
  // Edges that hold every pixel get lanes of 0 (inside) that never change.
  __m256i value[3][kColumns], step[3];
  for (int k = 0; k < 3; ++k) {
    const std::int64_t a = t.a[k], b = t.b[k];
    const std::int64_t e = a * bx0 + b * y0 + t.c[k];
    const std::int64_t across = a * (8 * kColumns - 1), down = b * (y1 - y0);
    const std::int64_t hi = e + std::max<std::int64_t>(0, across) + std::max<std::int64_t>(0, down);
    if (hi < 0) {
      *count = 0;
      return true;
    }
    const std::int64_t lo = e + std::min<std::int64_t>(0, across) + std::min<std::int64_t>(0, down);
    step[k] = _mm256_setzero_si256();
    for (int c = 0; c < kColumns; ++c) value[k][c] = _mm256_setzero_si256();
    if (lo >= 0) continue;
    // Every lane's value lies in [lo, hi], lo < 0 <= hi: when that fits 32 bits, so does each,
    // and so do a's multiples up to the last lane. b is added after the last row too, where the
    // sum may wrap unseen.
    if (hi - lo > std::numeric_limits<std::int32_t>::max()) return false;
    const auto a32 = static_cast<std::int32_t>(a);
    const __m256i first = _mm256_add_epi32(
        _mm256_set1_epi32(static_cast<std::int32_t>(e)),
        _mm256_mullo_epi32(_mm256_set1_epi32(a32), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    for (int c = 0; c < kColumns; ++c)
      value[k][c] = _mm256_add_epi32(first, _mm256_set1_epi32(8 * c * a32));
    step[k] = _mm256_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint32_t>(b)));
  }
  unsigned inBounds[kColumns];  // the bounds' columns in each block column
  for (int c = 0; c < kColumns; ++c)
    inBounds[c] = SpanMask(std::max(x0 - bx0 - 8 * c, 0), std::min(x1 - bx0 - 8 * c, 7));
  int n = 0;
  for (int by = by0; by <= y1; by += 8) {
    std::uint64_t masks[kColumns] = {};  // row r of the block of column c in byte r
    const int rowHi = std::min(y1, by + 7);
    for (int y = std::max(y0, by); y <= rowHi; ++y) {
      const int shift = 8 * (y - by);
      for (int c = 0; c < kColumns; ++c) {
        // A lane is outside an edge when its value is negative: the sign bits.
        const __m256i any = _mm256_or_si256(_mm256_or_si256(value[0][c], value[1][c]), value[2][c]);
        const auto outside = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(any)));
        masks[c] |= static_cast<std::uint64_t>(~outside & inBounds[c]) << shift;
        for (int k = 0; k < 3; ++k) value[k][c] = _mm256_add_epi32(value[k][c], step[k]);
      }
    }
    for (int c = 0; c < kColumns; ++c) {
      if (masks[c] == 0) continue;
      CoveredBlock& block = covered[n++];
      block.x = bx0 + 8 * c;
      block.y = by;
      std::memcpy(block.rowMask, &masks[c], 8);  // little-endian: byte r is row r
    }
  }
  *count = n;
  return true;
}

bool CoverBlocksTogether(const SetupTriangle& t, int x0, int x1, int y0, int y1,
                         CoveredBlock* covered, int* count) {
  switch ((x1 - (x0 & ~7)) >> 3) {
    case 0:
      return CoverColumns<1>(t, x0, x1, y0, y1, covered, count);
    case 1:
      return CoverColumns<2>(t, x0, x1, y0, y1, covered, count);
    case 2:
      return CoverColumns<3>(t, x0, x1, y0, y1, covered, count);
    case 3:
      return CoverColumns<4>(t, x0, x1, y0, y1, covered, count);
    default:
      return false;
  }
}
#endif

}  // namespace

bool CoverSmallTriangle(SetupTriangle& t) {
  const int w = t.maxX - t.minX, h = t.maxY - t.minY;
  const int bx = t.minX & ~7, by = t.minY & ~7;
  // Rows of 8 that run whole (ShadeFull) need the block's own classification; it is kept for a
  // triangle in one block only.
  const bool wholeRows = w == 7 && t.minX == bx;
  t.hasCoverage = w < 8 && h < 8 && (!wholeRows || t.minY == by);
  if (!t.hasCoverage) return true;
  // The lanes evaluated: 4 or 8 columns from minX, rows minY to maxY. An edge that holds the
  // bounds gets lanes of 0 (inside) that never change.
  const int lanes = w < 4 ? 4 : 8;
  __m128i lo[3], hi[3], step[3];
  bool narrow = true;
  for (int k = 0; k < 3; ++k) {
    const std::int64_t a = t.a[k], b = t.b[k];
    const std::int64_t e = a * t.minX + b * t.minY + t.c[k];
    const std::int64_t dx = a * w, dy = b * h;
    if (e + std::max<std::int64_t>(0, dx) + std::max<std::int64_t>(0, dy) < 0) return false;
    lo[k] = hi[k] = step[k] = _mm_setzero_si128();
    if (e + std::min<std::int64_t>(0, dx) + std::min<std::int64_t>(0, dy) >= 0) continue;
    // The lanes' values span [vlo, vhi] with vlo < 0 <= vhi: when that fits 32 bits, each of
    // them does too.
    const std::int64_t across = a * (lanes - 1);
    const std::int64_t vlo = e + std::min<std::int64_t>(0, across) + std::min<std::int64_t>(0, dy);
    const std::int64_t vhi = e + std::max<std::int64_t>(0, across) + std::max<std::int64_t>(0, dy);
    if (vhi - vlo > std::numeric_limits<std::int32_t>::max()) narrow = false;
    if (!narrow) continue;
    const auto a32 = static_cast<std::int32_t>(a);
    lo[k] = _mm_add_epi32(_mm_set1_epi32(static_cast<std::int32_t>(e)),
                          _mm_setr_epi32(0, a32, 2 * a32, 3 * a32));
    // (4 * a may overflow when only 3 * a is known to fit; then the upper lanes are unused.)
    if (lanes == 8) hi[k] = _mm_add_epi32(lo[k], _mm_set1_epi32(4 * a32));
    step[k] = _mm_set1_epi32(static_cast<std::int32_t>(b));
  }
  const unsigned columns = SpanMask(0, w);
  std::uint64_t coverage = 0;
  if (!narrow) {
    // Whole 64-bit edge values: the lanes of minX onwards, wherever its block starts.
    const int shift = t.minX - bx;
    for (int r = 0; r <= h; ++r) {
      const int y = t.minY + r;
      const unsigned left = RowMask(t, bx, y, 0xFF) >> shift;
      const unsigned right = shift + w > 7 ? RowMask(t, bx + 8, y, 0xFF) << (8 - shift) : 0;
      coverage |= static_cast<std::uint64_t>((left | right) & columns) << (8 * r);
    }
  } else {
    coverage = LaneCoverage(lo, hi, step, h, lanes == 8, columns);
  }
  if (coverage == 0) return false;
  t.coverage = coverage;
  t.fullBlock = false;
  if (wholeRows) {
    const BlockWalk walk(t);
    std::int64_t e[3];
    for (int k = 0; k < 3; ++k) e[k] = t.a[k] * bx + t.b[k] * by + t.c[k];
    unsigned straddled;
    t.fullBlock = walk.Classify(e, &straddled) && straddled == 0;
  }
  return true;
}

void RasterizeTriangle(const SetupTriangle& t, const Plane* planes, const DrawState& draw,
                       const TileRect& tile) {
  const int x0 = std::max(t.minX, tile.x0), x1 = std::min(t.maxX, tile.x1 - 1);
  const int y0 = std::max(t.minY, tile.y0), y1 = std::min(t.maxY, tile.y1 - 1);
  if (x0 > x1 || y0 > y1) return;
  const PixelProgram& program = *draw.program;
  const ShadeContext ctx{&draw, planes + t.planes, t.refX, t.refY, t.counterClockwise};
  const bool fastPaths = PipelineFastPaths();
  const bool blocks = program.HasBlock();
  if (t.hasCoverage) {
    // The blocks the bounds touch (at most 2 x 2), those of this tile only: tiles hold whole
    // blocks. `coverage` moved to each block: rows shift by whole bytes, columns by `s` bits
    // within each byte.
    constexpr std::uint64_t kBytes = 0x0101010101010101ull;
    const int s = t.minX & 7;
    CoveredBlock covered[4];
    int count = 0;
    for (int by = t.minY & ~7; by <= t.maxY; by += 8) {
      if (by < tile.y0 || by >= tile.y1) continue;
      const std::uint64_t rows =
          by <= t.minY ? t.coverage << (8 * (t.minY - by)) : t.coverage >> (8 * (by - t.minY));
      for (int bx = t.minX & ~7; bx <= t.maxX; bx += 8) {
        if (bx < tile.x0 || bx >= tile.x1) continue;
        const std::uint64_t mask = bx <= t.minX ? (rows << s) & (((0xFFu << s) & 0xFFu) * kBytes)
                                                : (rows >> (8 - s)) & ((0xFFu >> (8 - s)) * kBytes);
        if (mask == 0) continue;
        CoveredBlock& block = covered[count];
        block.x = bx;
        block.y = by;
        std::memcpy(block.rowMask, &mask, sizeof(mask));  // little-endian: byte r is row by + r
        if (blocks) {
          ++count;
          continue;
        }
        const int rowLo = std::max(t.minY, by), rowHi = std::min(t.maxY, by + 7);
        const unsigned columns = SpanMask(std::max(t.minX - bx, 0), std::min(t.maxX - bx, 7));
        ShadeCoveredRows(program, ctx, fastPaths, t.fullBlock, columns, bx, by, rowLo, rowHi,
                         block.rowMask);
      }
    }
    if (count > 0) program.ShadeBlocks(ctx, covered, count);
    return;
  }
  // The covered blocks of the triangle in this tile, shaded together (a tile's blocks at
  // most, unless the caller's rectangle is larger).
  constexpr int kBlocks = (kTileSize / 8) * (kTileSize / 8);
  CoveredBlock covered[kBlocks];
  int count = 0;
#if SOFTD3D_WIDE_LANES
  if (blocks && fastPaths && PipelineWideLanes() &&
      CoverBlocksTogether(t, x0, x1, y0, y1, covered, &count)) {
    if (count > 0) program.ShadeBlocks(ctx, covered, count);
    return;
  }
#endif
  const BlockWalk walk(t);
  // Edge values at the corner of each block, stepped by additions: the integers a*bx + b*by + c.
  const int bx0 = x0 & ~7, by0 = y0 & ~7;
  std::int64_t rowStart[3];
  for (int k = 0; k < 3; ++k) rowStart[k] = t.a[k] * bx0 + t.b[k] * by0 + t.c[k];
  for (int by = by0; by <= y1; by += 8) {
    const int rowLo = std::max(y0, by), rowHi = std::min(y1, by + 7);
    std::int64_t e[3] = {rowStart[0], rowStart[1], rowStart[2]};
    for (int bx = bx0; bx <= x1; bx += 8) {
      unsigned straddled;
      const bool touched = walk.Classify(e, &straddled);
      std::int64_t corner[3] = {e[0], e[1], e[2]};
      for (int k = 0; k < 3; ++k) e[k] += 8 * t.a[k];
      if (!touched) continue;
      const bool full = straddled == 0;
      const unsigned columns = SpanMask(std::max(x0 - bx, 0), std::min(x1 - bx, 7));
      if (blocks) {
        CoveredBlock& block = covered[count];
        block.x = bx;
        block.y = by;
        if (full) {
          // `columns` in the bytes of rows [rowLo, rowHi].
          constexpr std::uint64_t kBytes = 0x0101010101010101ull;
          const std::uint64_t rows = (~std::uint64_t{0} >> (8 * (7 - (rowHi - by)))) &
                                     (~std::uint64_t{0} << (8 * (rowLo - by)));
          const std::uint64_t mask = columns * kBytes & rows;
          std::memcpy(block.rowMask, &mask, sizeof(mask));  // little-endian: byte r is row r
        } else if (BlockMasks(t, walk, corner, straddled, bx, by, rowLo, rowHi, columns,
                              block.rowMask) == 0) {
          continue;
        }
        if (++count == kBlocks) {
          program.ShadeBlocks(ctx, covered, count);
          count = 0;
        }
        continue;
      }
      if (full && fastPaths) {
        if (columns == 0xFF) {
          for (int y = rowLo; y <= rowHi; ++y) program.ShadeFull(ctx, bx, y);
        } else {
          for (int y = rowLo; y <= rowHi; ++y) program.ShadeMasked(ctx, bx, y, columns);
        }
        continue;
      }
      for (int y = rowLo; y <= rowHi; ++y) {
        const unsigned mask = RowMask(t, bx, y, columns);
        if (mask != 0) program.ShadeMasked(ctx, bx, y, mask);
      }
    }
    for (int k = 0; k < 3; ++k) rowStart[k] += 8 * t.b[k];
  }
  if (count > 0) program.ShadeBlocks(ctx, covered, count);
}

bool TriangleBatcher::Begin(const DrawState& draw, const Plane* planes, std::size_t planeCount) {
  Flush();
  static_assert(kTileSize == 64, "a row of collected_ is one 64-bit word");
  draw_ = &draw;
  planes_ = planes;
  return draw.program->CanBatch(draw, planeCount);
}

#if SOFTD3D_WIDE_LANES
// Batching needs the 8-lane routines (CanBatch), so these forms are the only ones.
__attribute__((target("avx2"), always_inline)) inline void TriangleBatcher::AddRow(
    int left, int y, unsigned mask, std::int32_t planeAt, float refX, float refY) {
  const int row = y - tile_.y0, column = left - tile_.x0;
  // Negative `column`: the row starts left of the tile, where its bits are clear.
  const std::uint64_t rowBits = column >= 0 ? std::uint64_t{mask} << column : mask >> -column;
  if ((collected_[row] & rowBits) != 0) Flush();
  collected_[row] |= rowBits;
  rows_ |= std::uint64_t{1} << row;
  {
    // The routine gathers each pixel's target and depth words, which by then are mostly out
    // of L1 (the tile's triangle records stream through it): asked for here, they arrive
    // while the batch fills. A row's pixels lie in the lines of its two ends. Prefetches
    // never fault, so a draw without depth needs no test.
    const PixelImage& target = draw_->target;
    const PixelImage& depth = draw_->depth;
    const auto py = static_cast<std::uintptr_t>(y);
    const auto xa = static_cast<std::uintptr_t>(left + __builtin_ctz(mask));
    const auto xb = static_cast<std::uintptr_t>(left + 31 - __builtin_clz(mask));
    const char* targetRow = reinterpret_cast<const char*>(target.bits) + py * target.pitch;
    const char* depthRow = reinterpret_cast<const char*>(depth.bits) + py * depth.pitch;
    _mm_prefetch(targetRow + xa * target.bytesPerPixel, _MM_HINT_T0);
    _mm_prefetch(targetRow + xb * target.bytesPerPixel, _MM_HINT_T0);
    _mm_prefetch(depthRow + xa * depth.bytesPerPixel, _MM_HINT_T0);
    _mm_prefetch(depthRow + xb * depth.bytesPerPixel, _MM_HINT_T0);
  }
  // The row's eight entries are written whatever its count (the arrays have room for eight
  // past the capacity); only the first `count` of them are pixels.
  const int i = pixels_.count;
  const __m256i xs = _mm256_add_epi32(
      _mm256_set1_epi32(left),
      _mm256_cvtepu8_epi32(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pixel::kSetColumns[mask].data()))));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels_.x + i), xs);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels_.y + i), _mm256_set1_epi32(y));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels_.planeAt + i), _mm256_set1_epi32(planeAt));
  // The offsets the block routines form in their lanes, the same single operations.
  _mm256_storeu_ps(pixels_.dx + i, _mm256_sub_ps(_mm256_cvtepi32_ps(xs), _mm256_set1_ps(refX)));
  _mm256_storeu_ps(pixels_.dy + i, _mm256_set1_ps(static_cast<float>(y) - refY));
  const int count = i + pixel::kBitCount[mask];
  if (count <= PixelBatch::kCapacity) {
    pixels_.count = count;
    return;
  }
  // A full batch runs; the rest of the row (fewer than eight) starts the next one.
  pixels_.count = PixelBatch::kCapacity;
  Flush();
  const int rest = count - PixelBatch::kCapacity;
  for (int k = 0; k < rest; ++k) {
    const int from = PixelBatch::kCapacity + k;
    pixels_.x[k] = pixels_.x[from];
    pixels_.y[k] = y;
    pixels_.planeAt[k] = planeAt;
    pixels_.dx[k] = pixels_.dx[from];
    pixels_.dy[k] = pixels_.dy[from];
    collected_[row] |= std::uint64_t{1} << (pixels_.x[k] - tile_.x0);
  }
  rows_ = std::uint64_t{1} << row;
  pixels_.count = rest;
}

__attribute__((target("avx2"))) void TriangleBatcher::Add(const SetupTriangle& t) {
  std::uint64_t bits = t.coverage;
  // A triangle across the tile's edges keeps the bits inside (it is added to each tile).
  if (t.minX < tile_.x0 || t.maxX >= tile_.x1 || t.minY < tile_.y0 || t.maxY >= tile_.y1) {
    const int lo = std::max(tile_.x0 - t.minX, 0), hi = std::min(tile_.x1 - 1 - t.minX, 7);
    const int top = std::max(tile_.y0 - t.minY, 0), bottom = std::min(tile_.y1 - 1 - t.minY, 7);
    if (lo > hi || top > bottom) return;
    bits &= (SpanMask(lo, hi) * std::uint64_t{0x0101010101010101}) &
            (~std::uint64_t{0} >> (8 * (7 - bottom))) & (~std::uint64_t{0} << (8 * top));
  }
  const auto planeAt = static_cast<std::int32_t>(3 * t.planes);  // CanBatch bounds it
  while (bits != 0) {
    const int r = __builtin_ctzll(bits) >> 3;
    const unsigned mask = static_cast<unsigned>(bits >> (8 * r)) & 0xFFu;
    bits &= ~(std::uint64_t{0xFF} << (8 * r));
    AddRow(t.minX, t.minY + r, mask, planeAt, t.refX, t.refY);
  }
}

// A triangle of more pixels in the tile is shaded on its own: the block routine's constants for
// the whole primitive and its whole-row spans then beat the batch's per-lane planes, while for
// fewer its call and its partly filled last lanes cost more (measured at 1e5 triangles x 16
// passes x 1920x1080: -1.5% frame time against batching none of them).
constexpr unsigned kBatchedPixels = 16;

__attribute__((target("avx2"))) void TriangleBatcher::Rasterize(const SetupTriangle& t) {
  const int x0 = std::max(t.minX, tile_.x0), x1 = std::min(t.maxX, tile_.x1 - 1);
  const int y0 = std::max(t.minY, tile_.y0), y1 = std::min(t.maxY, tile_.y1 - 1);
  if (x0 > x1 || y0 > y1) return;
  CoveredBlock covered[4 * (kTileSize / 8)];
  int count = 0;
  if (!CoverBlocksTogether(t, x0, x1, y0, y1, covered, &count)) {
    Flush();
    RasterizeTriangle(t, planes_, *draw_, tile_);
    return;
  }
  if (count == 0) return;
  if (CountPixels(covered, count) > kBatchedPixels) {
    Flush();
    const ShadeContext ctx{draw_, planes_ + t.planes, t.refX, t.refY, t.counterClockwise};
    draw_->program->ShadeBlocks(ctx, covered, count);
    return;
  }
  const auto planeAt = static_cast<std::int32_t>(3 * t.planes);  // CanBatch bounds it
  for (int b = 0; b < count; ++b)
    for (int r = 0; r < 8; ++r)
      if (covered[b].rowMask[r] != 0)
        AddRow(covered[b].x, covered[b].y + r, covered[b].rowMask[r], planeAt, t.refX, t.refY);
}
#else
// Begin refuses without the 8-lane routines.
void TriangleBatcher::Add(const SetupTriangle&) {}
void TriangleBatcher::Rasterize(const SetupTriangle&) {}
#endif

void TriangleBatcher::Flush() {
  const int n = pixels_.count;
  if (n == 0) return;
  // Padded to the widest batch routine's lanes: each lane reads its primitive's planes.
  for (int i = n; i < ((n + 15) & ~15); ++i) {
    pixels_.x[i] = pixels_.x[n - 1];
    pixels_.y[i] = pixels_.y[n - 1];
    pixels_.planeAt[i] = pixels_.planeAt[n - 1];
    pixels_.dx[i] = pixels_.dx[n - 1];
    pixels_.dy[i] = pixels_.dy[n - 1];
  }
  {
    const ShadeTimer timer(static_cast<unsigned>(n));
    draw_->program->ShadeBatch(*draw_, planes_, pixels_);
  }
  for (std::uint64_t rows = rows_; rows != 0; rows &= rows - 1)
    collected_[__builtin_ctzll(rows)] = 0;
  rows_ = 0;
  pixels_.count = 0;
}

void RasterizeRect(const SetupRect& r, const Plane* planes, const DrawState& draw,
                   const TileRect& tile) {
  const int x0 = std::max(r.x0, tile.x0), x1 = std::min(r.x1, tile.x1);
  const int y0 = std::max(r.y0, tile.y0), y1 = std::min(r.y1, tile.y1);
  if (x0 >= x1 || y0 >= y1) return;
  const PixelProgram& program = *draw.program;
  const ShadeContext ctx{&draw, planes + r.planes, r.refX, r.refY, r.counterClockwise};
  const bool copy = program.IsTexelCopy();
  const SpanBlendTable* blend = program.IsSpanBlend() ? program.SpanBlendTableFor(draw) : nullptr;
  if (blend != nullptr && program.BlendRect(ctx, *blend, x0, x1, y0, y1)) return;
  for (int y = y0; y < y1; ++y) {
    for (int bx = x0 & ~7; bx < x1; bx += 8) {
      const unsigned mask = SpanMask(std::max(x0 - bx, 0), std::min(x1 - 1 - bx, 7));
      if (copy && program.CopyTexels(ctx, bx, y, mask)) continue;
      if (blend != nullptr && program.BlendSpan(ctx, *blend, bx, y, mask)) continue;
      if (mask == 0xFF) {
        program.ShadeFull(ctx, bx, y);
      } else {
        program.ShadeMasked(ctx, bx, y, mask);
      }
    }
  }
}

}  // namespace softd3d
