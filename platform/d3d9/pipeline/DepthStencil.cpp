/*
 * Tests up to kBatchSize neighbouring pixels of one row against a D24S8 or 16-bit depth image and
 * returns the surviving lanes as a bit mask. DepthStencil picks the route: with no stencil work it
 * hands over to DepthOnly, which turns the run-time compare function into a template argument for
 * DepthOnlyLanes. Otherwise its own loop runs stencil, then depth, and merges both results into
 * one word per pixel. Both routes compare depths as integers from EncodeDepthWord, so they agree
 * on equality.
 */
#include "DepthStencil.h"

#include <cstring>

namespace softd3d::pixel {
namespace {

// `value` must be in 0..255. At the ends the saturating ops stay put, while INCR takes 255 to 0
// and DECR takes 0 to 255.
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
    // Lanes outside the mask are neither read nor written.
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
    // The lane already counts as passed: disabling writes does not affect visibility.
    if (!write) continue;
    if (kD24) {
      // Depth fills the top 24 bits; the stencil byte below is carried over.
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
    // ALWAYS and unlisted values land here, matching Compare's default.
    default:
      return DepthOnlyLanes<D3DCMP_ALWAYS, kD24>(row, z, mask, write);
  }
}

}  // namespace

unsigned DepthStencil(const PixelKey& k, const ShadeContext& c, int x, int y, const float* z,
                      unsigned mask) {
  const PixelImage& depth = c.draw->depth;
  if (depth.bits == nullptr) return mask;
  const bool d24 = depth.format == D3DFMT_D24S8;
  std::uint8_t* row =
      depth.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x) * depth.bytesPerPixel;
  const bool stencil = k.stencil && d24;
  if (!stencil) {
    // With the depth test off, depth is not written either, whatever depthWrite says.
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
    // The reference is the left operand: LESS passes when the masked reference is below the masked
    // stored value.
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
    // Runs for failed lanes too, since the fail and z-fail ops also update the stencil.
    if (stencil && op != D3DSTENCILOP_KEEP) {
      const std::uint32_t ns = StencilOp(op, s, ref & 0xFF);
      // Only bits set in the write mask change: s = 0xA5, ns = 0x3C and wmask = 0x0F give 0xAC.
      s = (s & ~wmask & 0xFF) | (ns & wmask & 0xFF);
      out = (out & ~0xFFu) | s;
    }
    // Takes the low byte from `out`, not `word`, or the stencil update above would be lost.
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

}  // namespace softd3d::pixel
