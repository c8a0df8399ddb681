// Host-facing types of the renderer interface other than the scene records.
#pragma once

#include <cstddef>
#include <cstdint>

// A host function called after the device was reset; it receives the user value registered
// with it. Its result is ignored.
typedef void (*ResetCallback)(void* pUser);

// The adapter's capabilities as the host sees them (24 bytes).
struct DeviceCapsSummary {
  std::uint8_t bNonPow2Textures;
  std::uint8_t bSquareOnly;
  std::uint8_t reserved0[2];
  std::uint32_t nMaxTextureWidth;
  std::uint32_t nMaxTextureHeight;
  std::uint32_t nMaxMultiSample;
  std::uint32_t nMaxAntiAliasLevel;
  std::uint8_t bMipLinear;
  std::uint8_t reserved1[3];
};
static_assert(sizeof(DeviceCapsSummary) == 24);
static_assert(offsetof(DeviceCapsSummary, nMaxTextureWidth) == 4);
static_assert(offsetof(DeviceCapsSummary, nMaxTextureHeight) == 8);
static_assert(offsetof(DeviceCapsSummary, nMaxMultiSample) == 12);
static_assert(offsetof(DeviceCapsSummary, nMaxAntiAliasLevel) == 16);
static_assert(offsetof(DeviceCapsSummary, bMipLinear) == 20);

// The size descriptor of a render context (28 bytes, no gaps).
struct RenderContextDesc {
  std::uint32_t nWidth;
  std::uint32_t nHeight;
  std::uint32_t nFullWidth;   // 0: nWidth
  std::uint32_t nFullHeight;  // 0: nHeight
  std::int32_t nMultiSample;  // above 255 becomes 255; 0 means 1
  std::uint32_t nTag;
  std::uint32_t bTransparentBackground;
};
static_assert(sizeof(RenderContextDesc) == 28);
static_assert(offsetof(RenderContextDesc, nMultiSample) == 16);
static_assert(offsetof(RenderContextDesc, bTransparentBackground) == 24);

// One output of the renderer; opaque to the host.
struct RenderContext;
