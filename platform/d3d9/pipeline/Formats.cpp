/*
 * Converts pixels between their stored bytes and float RGBA, and depth values to their integer
 * forms. ReadRow and WriteRow choose the format once per row and then run a plain loop, sending
 * 16-bit channels through the half-float conversions and 8-bit ones through a scale by 255.
 * EncodeColor builds a single pixel on the same path by expanding the colour and writing a row of
 * one. Nothing here keeps state between calls, so a result depends on the arguments alone.
 */
#include "Formats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace softd3d {
namespace {

// Copying the bytes avoids any alignment demand on the row pointer and keeps within the aliasing
// rules.
float Load32f(const std::uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

std::uint16_t Load16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

void Store16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

std::uint8_t ToUnorm8(float v) {
  // NaN fails both comparisons and becomes 0.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  // The cast truncates, so adding 0.5 rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
  return static_cast<std::uint8_t>(v * 255.0f + 0.5f);
}

constexpr float kInv255 = 1.0f / 255.0f;

}  // namespace

// Moves the exponent from bias 15 to bias 127 and widens the mantissa by 13 bits; every half fits
// a float exactly. For 0x3C00 the exponent 15 becomes 127, giving 0x3F800000, which is 1.0.
float HalfToFloat(std::uint16_t half) {
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise the mantissa.
      int e = -1;
      // Shifts until the leading one reaches bit 10, where the mask below drops it as the implicit
      // bit. A mantissa of 1 takes ten shifts, so e ends at 9 and the exponent is 103, that is
      // 2^-24. A zero mantissa would never end the loop, hence the test above.
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400u) == 0);
      bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (mantissa & 0x3FFu) << 13;
    }
  } else if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | mantissa << 13;
  } else {
    bits = sign | (exponent + 127 - 15) << 23 | mantissa << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

std::uint16_t FloatToHalf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const std::uint32_t absBits = bits & 0x7FFFFFFFu;
  if (absBits >= 0x7F800000u) {
    // Infinity stays infinity; NaN stays a (quiet) NaN.
    return static_cast<std::uint16_t>(sign | 0x7C00u | (absBits > 0x7F800000u ? 0x200u : 0u));
  }
  // 65520 and above round to infinity.
  if (absBits >= 0x477FF000u) return static_cast<std::uint16_t>(sign | 0x7C00u);
  // 0x38800000 is 2^-14, the smallest normal half.
  if (absBits < 0x38800000u) {
    // Subnormal half (or zero): value / 2^-24 rounded to nearest even.
    if (absBits < 0x33000000u) return sign;  // below half the smallest subnormal
    const std::uint32_t exponent = absBits >> 23;
    const std::uint32_t mantissa = (absBits & 0x7FFFFFu) | 0x800000u;
    // The float is mantissa * 2^(exponent - 150), so dividing by 2^-24 leaves a right shift of 126
    // - exponent. For 2^-24 itself the exponent is 103 and the shift 23, giving 1.
    const std::uint32_t shift = 126 - exponent;  // 14..24 for this range
    std::uint32_t result = mantissa >> shift;
    const std::uint32_t remainder = mantissa & ((1u << shift) - 1);
    const std::uint32_t halfway = 1u << (shift - 1);
    // Rounding 0x3FF up gives 0x400, which is already the encoding of the smallest normal half.
    if (remainder > halfway || (remainder == halfway && (result & 1u) != 0)) ++result;
    return static_cast<std::uint16_t>(sign | result);
  }
  // Subtracting 112 from the exponent field changes the bias: 1.0 is 0x1FC00 after the shift, less
  // 0x1C000 gives 0x3C00.
  std::uint32_t result = ((absBits >> 13) - ((127 - 15) << 10)) & 0xFFFFu;
  const std::uint32_t remainder = absBits & 0x1FFFu;
  // A carry out of the mantissa raises the exponent by one, as it should. It cannot reach
  // infinity, because values from 65520 up have returned already.
  if (remainder > 0x1000u || (remainder == 0x1000u && (result & 1u) != 0)) ++result;
  return static_cast<std::uint16_t>(sign | result);
}

std::uint32_t EncodeDepth24(float z) {
  // NaN is replaced first, since clamp would let it through.
  const float c = std::clamp(std::isnan(z) ? 0.0f : z, 0.0f, 1.0f);
  // The product is formed in double because a float has no bits left for the fraction at 24-bit
  // range. The low eight bits stay zero for the caller to combine with stencil.
  return static_cast<std::uint32_t>(std::lround(static_cast<double>(c) * kMaxDepth24)) << 8;
}

std::uint16_t EncodeDepth16(float z) {
  const float c = std::clamp(std::isnan(z) ? 0.0f : z, 0.0f, 1.0f);
  return static_cast<std::uint16_t>(std::lround(static_cast<double>(c) * kMaxDepth16));
}

bool HasStencil(D3DFORMAT depthFormat) { return depthFormat == D3DFMT_D24S8; }

// Keep this list in step with the cases of ReadRow and WriteRow: EncodeColor relies on it before
// calling WriteRow.
bool IsConvertibleColorFormat(D3DFORMAT format) {
  switch (format) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
    case D3DFMT_R32F:
    case D3DFMT_G16R16F:
    case D3DFMT_A16B16G16R16F:
      return true;
    default:
      return false;
  }
}

void ReadRow(D3DFORMAT format, const std::uint8_t* source, std::size_t count, Rgba* out) {
  switch (format) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8: {
      const bool alpha = format == D3DFMT_A8R8G8B8;
      for (std::size_t i = 0; i < count; ++i, source += 4)
        out[i] = Rgba{source[2] * kInv255, source[1] * kInv255, source[0] * kInv255,
                      alpha ? source[3] * kInv255 : 1.0f};
      break;
    }
    case D3DFMT_R32F:
      for (std::size_t i = 0; i < count; ++i, source += 4)
        out[i] = Rgba{Load32f(source), 1.0f, 1.0f, 1.0f};
      break;
    case D3DFMT_G16R16F:
      for (std::size_t i = 0; i < count; ++i, source += 4)
        out[i] = Rgba{HalfToFloat(Load16(source)), HalfToFloat(Load16(source + 2)), 1.0f, 1.0f};
      break;
    case D3DFMT_A16B16G16R16F:
      for (std::size_t i = 0; i < count; ++i, source += 8)
        out[i] = Rgba{HalfToFloat(Load16(source)), HalfToFloat(Load16(source + 2)),
                      HalfToFloat(Load16(source + 4)), HalfToFloat(Load16(source + 6))};
      break;
    default:
      // An unsupported format reads as zeros, alpha included, so `out` is always filled.
      std::fill(out, out + count, Rgba{0.0f, 0.0f, 0.0f, 0.0f});
      break;
  }
}

void WriteRow(D3DFORMAT format, const Rgba* in, std::size_t count, std::uint8_t* destination) {
  switch (format) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8: {
      const bool alpha = format == D3DFMT_A8R8G8B8;
      for (std::size_t i = 0; i < count; ++i, destination += 4) {
        destination[0] = ToUnorm8(in[i].b);
        destination[1] = ToUnorm8(in[i].g);
        destination[2] = ToUnorm8(in[i].r);
        destination[3] = alpha ? ToUnorm8(in[i].a) : 255;
      }
      break;
    }
    case D3DFMT_R32F:
      for (std::size_t i = 0; i < count; ++i, destination += 4)
        std::memcpy(destination, &in[i].r, 4);
      break;
    case D3DFMT_G16R16F:
      for (std::size_t i = 0; i < count; ++i, destination += 4) {
        Store16(destination, FloatToHalf(in[i].r));
        Store16(destination + 2, FloatToHalf(in[i].g));
      }
      break;
    case D3DFMT_A16B16G16R16F:
      for (std::size_t i = 0; i < count; ++i, destination += 8) {
        Store16(destination, FloatToHalf(in[i].r));
        Store16(destination + 2, FloatToHalf(in[i].g));
        Store16(destination + 4, FloatToHalf(in[i].b));
        Store16(destination + 6, FloatToHalf(in[i].a));
      }
      break;
    // An unsupported format leaves the destination untouched.
    default:
      break;
  }
}

Rgba ColorToRgba(D3DCOLOR color) {
  return Rgba{((color >> 16) & 0xFF) * kInv255, ((color >> 8) & 0xFF) * kInv255,
              (color & 0xFF) * kInv255, ((color >> 24) & 0xFF) * kInv255};
}

unsigned EncodeColor(D3DFORMAT format, D3DCOLOR color, std::uint8_t* out) {
  if (format == D3DFMT_A8R8G8B8 || format == D3DFMT_X8R8G8B8) {
    // Exact: no round trip through float.
    const D3DCOLOR value = format == D3DFMT_X8R8G8B8 ? (color | 0xFF000000u) : color;
    // On a little-endian machine the word's bytes land as blue, green, red, alpha, the order
    // WriteRow stores.
    std::memcpy(out, &value, 4);
    return 4;
  }
  if (!IsConvertibleColorFormat(format)) return 0;
  const Rgba rgba = ColorToRgba(color);
  WriteRow(format, &rgba, 1, out);
  // Four halves take 8 bytes; R32F and G16R16F take 4.
  return format == D3DFMT_A16B16G16R16F ? 8u : 4u;
}

}  // namespace softd3d
