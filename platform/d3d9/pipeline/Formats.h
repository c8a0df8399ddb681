// Pixel formats of the software device: half floats, the encoding of depth and stencil, and
// reading or writing rows of any supported colour format as float RGBA.
#pragma once

#include <d3d9.h>

#include <cstdint>

namespace softd3d {

struct Rgba {
  float r, g, b, a;
};

// IEEE binary16 <-> binary32. FloatToHalf rounds to nearest even, overflows to infinity and
// keeps NaN a NaN.
float HalfToFloat(std::uint16_t half);
std::uint16_t FloatToHalf(float value);

// D24S8 keeps depth in bits 31..8 and stencil in bits 7..0 of a 32-bit word; D16 is a 16-bit
// word. Depth is round(z * (2^n - 1)) with z clamped to [0, 1].
constexpr std::uint32_t kMaxDepth24 = 0xFFFFFF;
constexpr std::uint32_t kMaxDepth16 = 0xFFFF;
std::uint32_t EncodeDepth24(float z);
std::uint16_t EncodeDepth16(float z);
inline float DecodeDepth24(std::uint32_t word) {
  return static_cast<float>(word >> 8) / static_cast<float>(kMaxDepth24);
}
inline float DecodeDepth16(std::uint16_t word) {
  return static_cast<float>(word) / static_cast<float>(kMaxDepth16);
}
bool HasStencil(D3DFORMAT depthFormat);

// Colour formats that ReadRow and WriteRow handle: A8R8G8B8, X8R8G8B8, R32F, G16R16F,
// A16B16G16R16F. Missing channels read as 1; X8R8G8B8 writes 255 into its unused byte.
bool IsConvertibleColorFormat(D3DFORMAT format);
void ReadRow(D3DFORMAT format, const std::uint8_t* source, std::size_t count, Rgba* out);
// Unsigned-normalised channels are clamped to [0, 1] and rounded to nearest.
void WriteRow(D3DFORMAT format, const Rgba* in, std::size_t count, std::uint8_t* destination);

// A D3DCOLOR (0xAARRGGBB, channels / 255) as float RGBA.
Rgba ColorToRgba(D3DCOLOR color);
// The bytes of one pixel of `format` holding `color`; returns the pixel size (0 if `format`
// is not a colour format). `out` must hold 16 bytes.
unsigned EncodeColor(D3DFORMAT format, D3DCOLOR color, std::uint8_t* out);

}  // namespace softd3d
