// The object routine (internal to the pixel routines): what the object draws use, one 8-bit
// texture modulating the diffuse colour, computed without the stage machinery in 4- and 8-lane
// forms that give the general routine's bytes. Here is what both forms and the batch dispatch
// share: the routine's state per draw and primitive, and how a primitive's covered blocks are
// cut into batches.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "PixelStage.h"
#include "Sampling.h"

namespace softd3d::pixel {

// How the object routine addresses texels along one axis, four lanes at a time.
enum AxisKind { kAxisWrap, kAxisMirror, kAxisClamp };

// The four-lane form of an axis's address mode, or false for modes and sizes it has none for
// (those batches run the general routine).
inline bool FindAxisKind(DWORD mode, UINT n, AxisKind* kind) {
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

// Where the alpha of the object routine's stage comes from.
enum ObjectAlpha : std::uint8_t { kAlphaProduct, kAlphaTexture, kAlphaDiffuse };

// The alpha form of stage 0 of `key` when the object routine has one.
inline bool FindObjectAlpha(const StageConfig& st, ObjectAlpha* out) {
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

// What the object routine needs of a draw: either the routine's state or usable == false for
// the states it has no form for (point or other filters, border and mirror-once addressing,
// wrap and mirror of other sizes than powers of two, 16-bit depth), which run Shade.
struct ObjectDraw {
  bool usable = false;
  // Every byte offset into the texture level, the target and the depth buffer fits 32 bits
  // (the 8-lane forms' gathers take 32-bit offsets).
  bool offsets32 = false;
  const PixelImage* image = nullptr;
  AxisKind kindU = kAxisWrap, kindV = kAxisWrap;
  ObjectAlpha alphaForm = kAlphaProduct;
  bool depthTest = false, depthWrite = false, blend = false, specular = false;
  bool texelAlpha = false, targetAlpha = false;
  std::uint8_t depthFunc = 0;
  int tw = 0, th = 0;
  std::size_t pitch = 0;
  unsigned planeCount = 0;  // the planes read: 6 without the specular add, else 9
  std::uint32_t flat = 0;   // bit v: plane v is flat
  float fw = 0.0f, fh = 0.0f, scale = 0.0f, opaque = 0.0f;

  bool Flat(unsigned v) const { return (flat >> v) & 1u; }

  ObjectDraw(const PixelProgram& program, const DrawState& draw) {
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
    constexpr auto kMax = static_cast<std::size_t>(INT32_MAX);
    offsets32 = pitch * static_cast<std::size_t>(th) <= kMax && draw.target.SizeInBytes() <= kMax &&
                (!depthTest || depth.SizeInBytes() <= kMax);
    planeCount = specular ? 9 : 6;
    const std::uint32_t flatMask = draw.raster.flatMask;
    flat = ((flatMask >> kTexCoordSlot) & 3u) | (flatMask << 2);
    fw = static_cast<float>(tw);
    fh = static_cast<float>(th);
    scale = 1.0f / (255.0f * 65536.0f);
    // Without alpha every texel reads 255: the filter's sum is 255 * 65536.
    opaque = 255.0f * 65536.0f * scale;
  }
};

// The object routine's state for one primitive: the draw's values and the primitive's planes.
struct ObjectSetup : ObjectDraw {
  // Planes of the texture coordinates (0, 1), the diffuse colour (2..5) and the specular
  // colour (6..8, only with the specular add). A varying is applied as InterpolateVarying
  // does: (dx * d + (dy * rowDy + c)) * w, or c when flat.
  static constexpr unsigned kPlaneCount = 9;

  // The planes read (planeCount of them), copied: the routines broadcast them where used, and
  // a local copy cannot alias the surfaces they store to, so nothing is read again after a
  // store.
  Plane planes[kPlaneCount];
  Plane zp, qp;  // depth and rhw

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

  ObjectSetup(const PixelProgram& program, const ShadeContext& c) : ObjectDraw(program, *c.draw) {
    if (usable) LoadPlanes(c);
  }
  // The draw's part alone: the planes are left unset (the batch routine reads each lane's own).
  explicit ObjectSetup(const ObjectDraw& draw) : ObjectDraw(draw) {}
};

// Set bits of each byte value.
inline constexpr std::array<std::uint8_t, 256> kBitCount = [] {
  std::array<std::uint8_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i)
    for (unsigned b = i; b != 0; b &= b - 1) ++t[i];
  return t;
}();
// The columns of each byte value's set bits, lowest first.
inline constexpr std::array<std::array<std::uint8_t, 8>, 256> kSetColumns = [] {
  std::array<std::array<std::uint8_t, 8>, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned k = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (i & (1u << b)) t[i][k++] = static_cast<std::uint8_t>(b);
  }
  return t;
}();

// Live pixels of one primitive's partly covered block rows, block after block and in raster
// order within each, from which batches are cut whatever their blocks and rows: a primitive of
// a few dozen pixels over three or four blocks fills its lanes as one of a block would.
template <int kLanes>
struct PrimitivePixels {
  // The pixels of a batch not yet shaded (at most kLanes - 1), a block's 56 of partial rows
  // and the 8 entries a row writes whatever its count.
  static constexpr int kCapacity = kLanes - 1 + 56 + 8;
  alignas(64) std::int32_t x[kCapacity + 1], y[kCapacity + 1];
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

  // Appends the pixels of the partly covered rows of `block`, calling wholeRow(y) for each
  // whole row (y) instead.
  template <typename WholeRow>
  void AppendBlock(const CoveredBlock& block, WholeRow&& wholeRow) {
    std::uint64_t rows;
    std::memcpy(&rows, block.rowMask, sizeof(rows));  // little-endian: byte r is row r
    while (rows != 0) {
      const int r = __builtin_ctzll(rows) >> 3;
      const unsigned mask = block.rowMask[r];
      rows &= ~(std::uint64_t{0xFF} << (8 * r));
      if (mask == kAllLanes) {
        wholeRow(block.y + r);
      } else {
        AppendRow(block.x, block.y + r, mask);
      }
    }
  }

  // Moves the pixels from `from` on (fewer than kLanes) to the front.
  void Keep(int from) {
    for (int i = from; i < n; ++i) {
      x[i - from] = x[i];
      y[i - from] = y[i];
    }
    n -= from;
  }

  // Pads the pixels to a multiple of kLanes with copies of the last one (a padded lane is
  // shaded but never stored).
  void Pad() {
    for (int i = n; i < ((n + kLanes - 1) & ~(kLanes - 1)); ++i) {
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
  PrimitivePixels<kLanes> px;
  alignas(32) std::int32_t rowX[8], rowY[8];
  for (int b = 0; b < count; ++b) {
    const int x = blocks[b].x;
    px.AppendBlock(blocks[b], [&](int y) {
      for (int i = 0; i < 8; ++i) {
        rowX[i] = x + i;
        rowY[i] = y;
      }
      for (int g = 0; g < 8; g += kLanes) batch(rowX + g, rowY + g, kLanes);
    });
    const int whole = px.n & ~(kLanes - 1);
    for (int g = 0; g < whole; g += kLanes) batch(px.x + g, px.y + g, kLanes);
    px.Keep(whole);
  }
  if (px.n == 0) return;
  px.Pad();
  batch(px.x, px.y, px.n);
}

}  // namespace softd3d::pixel
