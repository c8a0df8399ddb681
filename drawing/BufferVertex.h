// The device vertex of the scene geometry and the colour conversion from the host's floats.
#pragma once

#include <cmath>
#include <cstdint>

#include <d3d9.h>

struct BufferVertex {
  float x, y, z;
  float nx, ny, nz;
  D3DCOLOR diffuse;
  float u, v;
};
static_assert(sizeof(BufferVertex) == 36);

constexpr DWORD kBufferVertexFvf = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE | D3DFVF_TEX1;
static_assert(kBufferVertexFvf == 0x152);

namespace r3d {

// Each channel becomes trunc(v * 255) of which only the low 8 bits remain: no clamping, so 1.2
// gives 50 and -0.1 gives 231, as hosts that pass such colours have always seen.
inline std::uint32_t ColourChannel(float v) {
  const float scaled = v * 255.0f;
  // NaN and values beyond 64 bits would make the conversion undefined: they give 0.
  const auto wide = static_cast<std::int64_t>(std::fabs(scaled) < 9.2e18f ? scaled : 0.0f);
  return static_cast<std::uint32_t>(wide) & 0xFFu;
}

inline D3DCOLOR ConvertColour(const float rgba[4]) {
  return (ColourChannel(rgba[3]) << 24) | (ColourChannel(rgba[0]) << 16) |
         (ColourChannel(rgba[1]) << 8) | ColourChannel(rgba[2]);
}

}  // namespace r3d
