// One off-screen output of the renderer: its size, options, device objects and per-output
// caches. Handed to the host as an opaque pointer.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <d3d9.h>
#include <d3dx9.h>

#include "renderer/DeviceSettings.h"
#include "renderer/RendererTypes.h"
#include "renderer/WideString.h"

// A glyph mesh of the context's glyph cache; the cache owns pMesh.
struct GlyphMesh {
  WCHAR ch = 0;
  LOGFONTW font{};
  GLYPHMETRICSFLOAT metrics{};
  float fDeviation = 0.0f;
  float fExtrusion = 0.0f;
  ID3DXMesh* pMesh = nullptr;
};

struct TextGlyph {
  std::int32_t nGlyph = -1;  // index into the glyph cache; -1 for a space
  float colour[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  D3DXMATRIX mLayout{};
  D3DXMATRIX mWorld{};
  bool bDirty = true;
};

struct TextGroup {
  std::vector<TextGlyph> glyphs;
  D3DXMATRIX mGroup{};
  std::uint32_t nAlignment = 0;  // 0: centred on the origin, else starting at it
};

// Effect handles of the motion-blur effect, fetched once per effect.
struct MotionBlurHandles {
  D3DXHANDLE mWorld = nullptr;
  D3DXHANDLE mWorldViewProjection = nullptr;
  D3DXHANDLE mWorldViewProjectionLast = nullptr;
  D3DXHANDLE CurFrameVelocityTexture = nullptr;
  D3DXHANDLE LastFrameVelocityTexture = nullptr;
  D3DXHANDLE WorldWithVelocityTwoPasses = nullptr;
  D3DXHANDLE PostProcessMotionBlur = nullptr;
};

struct RenderContext {
  RenderContext();
  // Releases the glyph meshes still cached; device objects are released before, by the
  // renderer's ReleaseContextResources.
  ~RenderContext();
  // Copies are made only by the renderer's cloning, which then empties the containers.
  RenderContext(const RenderContext&) = default;
  RenderContext& operator=(const RenderContext&) = delete;

  std::uint32_t nWidth = 0;
  std::uint32_t nHeight = 0;
  std::uint32_t nFullWidth = 0;
  std::uint32_t nFullHeight = 0;
  std::uint32_t nHostStride = 0;
  std::int32_t nMultiSample = 0;
  std::uint32_t bTransparentBackground = 0;
  std::uint32_t nTag = 0;
  DeviceSettings settings;

  // ---- options of SetOption ----
  std::int32_t nAntiAliasLevel = 4;
  std::uint32_t bMattePass = 0;
  std::uint32_t bMipmaps = 0;
  std::uint32_t nLights = 0;
  std::uint8_t bLighting = 1;
  std::uint8_t bSubtextureOnly = 0;
  std::uint8_t bCulling = 0;
  HWND hPresentWindow = nullptr;
  std::uint8_t bContextAspect = 0;
  std::uint8_t nOverlayBlend = 1;
  std::uint8_t nStereoMode = 0;
  float fEyeSeparation = 0.0f;
  std::uint8_t nStereoLayout = 0;
  std::uint8_t nAlphaRef = 0;

  // ---- device resources ----
  IDirect3DSurface9* pRenderTarget = nullptr;  // multisampled main target
  IDirect3DSurface9* pDepthStencil = nullptr;
  IDirect3DTexture9* pStagingTexture = nullptr;
  IDirect3DTexture9* pCompositionTexture = nullptr;
  IDirect3DSurface9* pReadbackSurface = nullptr;    // system memory
  IDirect3DSurface9* pBackgroundSurface = nullptr;  // default pool
  IDirect3DTexture9* pImageTexture = nullptr;
  ID3DXRenderToSurface* pRenderToSurface = nullptr;

  std::vector<std::vector<D3DMATERIAL9>> materialLists;  // per object
  std::int32_t nHighlightObject = -1;
  std::int32_t nHighlightMaterial = -1;
  std::int32_t nHighlightTexture = -1;
  std::map<r3d::WString, std::uint32_t> textureNames;  // lower-cased file name -> texture id

  // ---- shadows ----
  std::uint8_t nShadowMode = 0;
  ID3DXEffect* pShadowEffect = nullptr;
  IDirect3DTexture9* pShadowMap = nullptr;
  IDirect3DSurface9* pShadowMapDepth = nullptr;
  IDirect3DTexture9* pLightMask = nullptr;
  IDirect3DTexture9* pShadowMask = nullptr;
  ID3DXRenderToSurface* pShadowMaskRTS = nullptr;
  IDirect3DTexture9* pStencilMask = nullptr;
  IDirect3DSurface9* pStencilMaskDepth = nullptr;
  void* pShadowVolumeVertices = nullptr;  // transient, set before each use

  std::vector<TextGroup> textGroups;
  std::vector<GlyphMesh> glyphCache;

  // ---- overlay ----
  IDirect3DTexture9* pOverlayTexture = nullptr;  // managed pool
  std::uint32_t nOverlayWidth = 0;
  std::uint32_t nOverlayHeight = 0;
  std::uint32_t nOverlayPitch = 0;
  IDirect3DTexture9* pTextLayerTexture = nullptr;
  ID3DXRenderToSurface* pTextLayerRTS = nullptr;

  r3d::WString sFocusTextureName;     // lower-cased
  r3d::WString sBackgroundImageName;  // lower-cased

  // ---- geometry ----
  std::vector<std::vector<int>> partFirstVertex;
  std::vector<std::vector<int>> partFirstIndex;
  IDirect3DVertexBuffer9* pVertexBuffer = nullptr;
  IDirect3DIndexBuffer9* pIndexBuffer = nullptr;
  std::uint8_t bGeometryDirty = 1;

  // ---- motion blur ----
  std::uint8_t bMotionBlur = 0;
  float fPixelBlurConst = 1.0f;
  ID3DXEffect* pMotionBlurEffect = nullptr;
  IDirect3DTexture9* pBlurTexture = nullptr;
  IDirect3DSurface9* pBlurSurface = nullptr;
  IDirect3DTexture9* pLastVelocity = nullptr;
  IDirect3DTexture9* pCurVelocity = nullptr;
  MotionBlurHandles hMotionBlur;
  D3DXMATRIX mLastViewProj{};
  std::vector<D3DXMATRIX> lastWorld;

  ResetCallback pfnReset = nullptr;
  void* pResetUser = nullptr;

  std::uint8_t bIsClone = 0;
  // The context a clone takes its device objects from; null for an original and for a clone
  // whose source was destroyed (such a clone holds no device objects).
  RenderContext* pCloneSource = nullptr;
};

// Calls f(pointer) for each device object a clone shares with its source, in release order.
// The geometry buffers are not among them: they belong to each context.
template <typename F>
void ForEachSharedObject(RenderContext& c, F&& f) {
  f(c.pRenderTarget);
  f(c.pDepthStencil);
  f(c.pReadbackSurface);
  f(c.pBackgroundSurface);
  f(c.pRenderToSurface);
  f(c.pStagingTexture);
  f(c.pCompositionTexture);
  f(c.pShadowEffect);
  f(c.pShadowMap);
  f(c.pShadowMapDepth);
  f(c.pLightMask);
  f(c.pShadowMask);
  f(c.pShadowMaskRTS);
  f(c.pStencilMask);
  f(c.pStencilMaskDepth);
  f(c.pMotionBlurEffect);
  f(c.pBlurTexture);
  f(c.pBlurSurface);
  f(c.pLastVelocity);
  f(c.pCurVelocity);
  f(c.pImageTexture);
  f(c.pOverlayTexture);
  f(c.pTextLayerTexture);
  f(c.pTextLayerRTS);
}

namespace r3d {

// Texture, focus and background names compare after folding A to Z only; other characters
// are kept as they are. Reads up to the terminating zero, or `limit` characters.
template <typename Char>
WString FoldAsciiCase(const Char* name, std::size_t limit = static_cast<std::size_t>(-1)) {
  WString folded;
  if (name == nullptr) return folded;
  for (std::size_t i = 0; i < limit && name[i] != 0; ++i) {
    const auto c = static_cast<WCHAR>(name[i]);
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<WCHAR>(c - 'A' + 'a') : c);
  }
  return folded;
}

}  // namespace r3d
