/*
 * Answers what the software adapter supports: capability bits, the highest multisample type, and
 * the colour and depth formats with their sizes. Capability and multisample queries first look at
 * one optional override shared by the whole process; without it they fall back to
 * SoftwareDeviceCaps and to 0. Tests install or remove that override through the platform
 * functions, and one mutex guards each access to it. The format functions are fixed tables that
 * the override does not touch.
 */
#include "Adapter.h"

#include <mutex>
#include <optional>

#include "platform_test.h"

namespace softd3d {
namespace {

struct AdapterOverride {
  D3DCAPS9 caps;
  DWORD maxMultiSample;
};

std::mutex gOverrideMutex;
std::optional<AdapterOverride> gOverride;

}  // namespace

D3DCAPS9 AdapterCaps() {
  {
    // The inner block drops the lock before the default caps are built. The override is copied
    // into the return value while the lock is still held, so a concurrent ClearAdapterOverride
    // cannot remove it mid-copy.
    std::lock_guard<std::mutex> lock(gOverrideMutex);
    if (gOverride) return gOverride->caps;
  }
  return platform::SoftwareDeviceCaps();
}

DWORD AdapterMaxMultiSample() {
  std::lock_guard<std::mutex> lock(gOverrideMutex);
  // The rasterizer samples each pixel once: no multisample type beyond NONE.
  return gOverride ? gOverride->maxMultiSample : 0;
}

bool AdapterAcceptsMultiSample(D3DMULTISAMPLE_TYPE type) {
  const DWORD highest = AdapterMaxMultiSample();
  if (type == D3DMULTISAMPLE_NONE) return true;
  // D3DMULTISAMPLE_NONMASKABLE is 1 and D3DMULTISAMPLE_2_SAMPLES is 2, so a limit below 2 leaves
  // only NONE. With a limit of 4, types 1 to 4 pass and 5 fails.
  return highest >= 2 && static_cast<DWORD>(type) <= highest;
}

bool IsColorFormat(D3DFORMAT format) {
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

bool IsDepthFormat(D3DFORMAT format) { return format == D3DFMT_D24S8 || format == D3DFMT_D16; }

// Gives 0 for a format that neither IsColorFormat nor IsDepthFormat accepts, so check the result
// before dividing by it. A format added to either of those needs a case here too.
UINT BytesPerPixel(D3DFORMAT format) {
  switch (format) {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
    case D3DFMT_R32F:
    case D3DFMT_G16R16F:
    case D3DFMT_D24S8:
      return 4;
    case D3DFMT_D16:
      return 2;
    case D3DFMT_A16B16G16R16F:
      return 8;
    default:
      return 0;
  }
}

}  // namespace softd3d

namespace platform {

void SetAdapterOverride(const D3DCAPS9& caps, DWORD maxMultiSample) {
  std::lock_guard<std::mutex> lock(softd3d::gOverrideMutex);
  // Replaces an earlier override as a whole. A Device fetches its caps in its constructor, so an
  // override meant for it has to be in place before it is created.
  softd3d::gOverride = softd3d::AdapterOverride{caps, maxMultiSample};
}

void ClearAdapterOverride() {
  std::lock_guard<std::mutex> lock(softd3d::gOverrideMutex);
  softd3d::gOverride.reset();
}

// Each bit is something the device implements; keep this in step with the pipeline.
D3DCAPS9 SoftwareDeviceCaps() {
  using namespace softd3d;
  // Zero-initialised, so what is not set below reads as unsupported, shader versions included.
  D3DCAPS9 caps{};
  caps.DeviceType = D3DDEVTYPE_HAL;
  caps.AdapterOrdinal = 0;
  caps.Caps3 = D3DCAPS3_COPY_TO_VIDMEM | D3DCAPS3_COPY_TO_SYSTEMMEM;
  caps.PresentationIntervals = D3DPRESENT_INTERVAL_IMMEDIATE | D3DPRESENT_INTERVAL_ONE;
  caps.DevCaps = D3DDEVCAPS_EXECUTESYSTEMMEMORY | D3DDEVCAPS_TLVERTEXSYSTEMMEMORY |
                 D3DDEVCAPS_TEXTURESYSTEMMEMORY | D3DDEVCAPS_DRAWPRIMTLVERTEX |
                 D3DDEVCAPS_DRAWPRIMITIVES2 | D3DDEVCAPS_DRAWPRIMITIVES2EX |
                 D3DDEVCAPS_HWTRANSFORMANDLIGHT | D3DDEVCAPS_HWRASTERIZATION;
  caps.PrimitiveMiscCaps = D3DPMISCCAPS_MASKZ | D3DPMISCCAPS_CULLNONE | D3DPMISCCAPS_CULLCW |
                           D3DPMISCCAPS_CULLCCW | D3DPMISCCAPS_COLORWRITEENABLE |
                           D3DPMISCCAPS_BLENDOP;
  caps.RasterCaps = D3DPRASTERCAPS_ZTEST | D3DPRASTERCAPS_MIPMAPLODBIAS;
  // One bit for each of the eight D3DCMP functions, from NEVER in bit 0 to ALWAYS in bit 7.
  caps.ZCmpCaps = 0xFF;
  caps.AlphaCmpCaps = 0xFF;
  // ZERO to BLENDFACTOR; the BLENDFACTOR bit covers INVBLENDFACTOR as well.
  caps.SrcBlendCaps = 0x3FFF;
  caps.DestBlendCaps = 0x3FFF;
  caps.ShadeCaps = D3DPSHADECAPS_COLORGOURAUDRGB | D3DPSHADECAPS_SPECULARGOURAUDRGB |
                   D3DPSHADECAPS_ALPHAGOURAUDBLEND;
  caps.TextureCaps = D3DPTEXTURECAPS_PERSPECTIVE | D3DPTEXTURECAPS_ALPHA | D3DPTEXTURECAPS_MIPMAP;
  caps.TextureFilterCaps = D3DPTFILTERCAPS_MINFPOINT | D3DPTFILTERCAPS_MINFLINEAR |
                           D3DPTFILTERCAPS_MIPFPOINT | D3DPTFILTERCAPS_MIPFLINEAR |
                           D3DPTFILTERCAPS_MAGFPOINT | D3DPTFILTERCAPS_MAGFLINEAR;
  caps.TextureAddressCaps = D3DPTADDRESSCAPS_WRAP | D3DPTADDRESSCAPS_MIRROR |
                            D3DPTADDRESSCAPS_CLAMP | D3DPTADDRESSCAPS_BORDER |
                            D3DPTADDRESSCAPS_INDEPENDENTUV;
  caps.MaxTextureWidth = kMaxTextureSize;
  caps.MaxTextureHeight = kMaxTextureSize;
  caps.MaxTextureRepeat = 0;
  caps.MaxTextureAspectRatio = kMaxTextureSize;
  caps.MaxAnisotropy = 1;
  caps.MaxVertexW = 1e10f;
  caps.GuardBandLeft = -kGuardBand;
  caps.GuardBandTop = -kGuardBand;
  caps.GuardBandRight = kGuardBand;
  caps.GuardBandBottom = kGuardBand;
  caps.StencilCaps = 0x1FF;  // every op, two-sided
  // The low 16 bits of FVFCaps hold the number of texture coordinate sets; the flag bits above
  // them stay clear.
  caps.FVFCaps = kMaxTexCoordSets;
  caps.TextureOpCaps = D3DTEXOPCAPS_DISABLE | D3DTEXOPCAPS_SELECTARG1 | D3DTEXOPCAPS_SELECTARG2 |
                       D3DTEXOPCAPS_MODULATE | D3DTEXOPCAPS_MODULATE2X | D3DTEXOPCAPS_MODULATE4X |
                       D3DTEXOPCAPS_ADD | D3DTEXOPCAPS_ADDSIGNED | D3DTEXOPCAPS_SUBTRACT |
                       D3DTEXOPCAPS_BLENDDIFFUSEALPHA | D3DTEXOPCAPS_BLENDTEXTUREALPHA |
                       D3DTEXOPCAPS_BLENDFACTORALPHA | D3DTEXOPCAPS_BLENDCURRENTALPHA;
  caps.MaxTextureBlendStages = kMaxTextureStages;
  caps.MaxSimultaneousTextures = kMaxTextureStages;
  caps.VertexProcessingCaps = D3DVTXPCAPS_MATERIALSOURCE7 | D3DVTXPCAPS_DIRECTIONALLIGHTS |
                              D3DVTXPCAPS_POSITIONALLIGHTS | D3DVTXPCAPS_LOCALVIEWER;
  caps.MaxActiveLights = kMaxActiveLights;
  caps.MaxPointSize = 1.0f;
  caps.MaxPrimitiveCount = 0x7FFFFFFF;
  caps.MaxVertexIndex = 0xFFFFFFFF;
  // Device::SetStreamSource tests against its copy of this and the next field: with these values
  // it refuses stream 1 and a stride of 256.
  caps.MaxStreams = 1;
  caps.MaxStreamStride = 255;
  caps.DevCaps2 = D3DDEVCAPS2_CAN_STRETCHRECT_FROM_TEXTURES;
  caps.MasterAdapterOrdinal = 0;
  caps.AdapterOrdinalInGroup = 0;
  caps.NumberOfAdaptersInGroup = 1;
  // Device::SetRenderTarget takes its index limit from this field, so 1 means only target 0 is
  // accepted.
  caps.NumSimultaneousRTs = 1;
  caps.StretchRectFilterCaps = D3DPTFILTERCAPS_MINFPOINT | D3DPTFILTERCAPS_MINFLINEAR |
                               D3DPTFILTERCAPS_MAGFPOINT | D3DPTFILTERCAPS_MAGFLINEAR;
  return caps;
}

}  // namespace platform
