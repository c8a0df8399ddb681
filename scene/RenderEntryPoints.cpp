// The two render entry points: frame passes, shadow mask, delivery to the host (buffer,
// window or host surface) and the matte pass that softens the delivered picture.
#include <cstring>
#include <new>
#include <string>

#include "contexts/RenderContext.h"
#include "drawing/VerticalSmoothing.h"
#include "renderer/CD3DRenderer.h"
#include "scene/HostDelivery.h"
#include "scene/SceneAccess.h"
#include "textures/ImageUtility.h"

namespace {

// Takes a composed frame from RenderScenePasses, multiplies a shadow mask into it where one
// applies, and hands it on. RenderScene presents it in a window or reads it back into the caller's
// buffer, and may then draw a matte that smooths the buffer; RenderSceneToSurface stretches it
// onto a given surface. Both own the frame reference they receive and must release it on each
// path. The context's render target doubles as scratch space: the shaded picture lands there, so
// it has to be copied out before anything else is drawn.
constexpr std::size_t kNameChars = 260;

// The texture interface id. The Windows import libraries carry no definition of the IID
// constant, so that build asks the compiler for the interface's id instead.
REFIID TextureInterfaceId() {
#if defined(_WIN32)
  return __uuidof(IDirect3DTexture9);
#else
  return IID_IDirect3DTexture9;
#endif
}

D3DTEXTUREFILTERTYPE StretchFilter(const RenderContext& c) {
  return static_cast<D3DTEXTUREFILTERTYPE>(c.settings.stretchRectFilter);
}

}  // namespace

// Draws to whatever render target is bound, and ShadeFrame's callers then read the result from the
// context's render target. Stage 0 fetches the frame and stage 1 multiplies its colour by the
// mask: a channel of 0.8 under a mask of 0.5 comes out as 0.4. Device states are put back to the
// defaults afterwards because later draws rely on them.
void CD3DRenderer::ApplyShadowMask(IDirect3DTexture9* frame, IDirect3DTexture9* mask) {
  if (pDevice == nullptr) return;
  IDirect3DDevice9* d = pDevice;
  d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
  d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
  d->SetTexture(0, frame);
  d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
  d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  d->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
  d->SetTexture(1, mask);
  // Stage 1 would by default read the second set of texture coordinates. Pointing it at set 0 lays
  // the mask over the frame texel for texel position.
  d->SetTextureStageState(1, D3DTSS_TEXCOORDINDEX, 0);
  d->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_MODULATE);
  d->SetTextureStageState(1, D3DTSS_COLORARG1, D3DTA_TEXTURE);
  d->SetTextureStageState(1, D3DTSS_COLORARG2, D3DTA_CURRENT);
  // Alpha is passed through from stage 0, so shadows darken the picture without changing its
  // transparency.
  d->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
  d->SetTextureStageState(1, D3DTSS_ALPHAARG2, D3DTA_CURRENT);
  d->SetTextureStageState(2, D3DTSS_COLOROP, D3DTOP_DISABLE);
  d->SetTextureStageState(2, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
  d->SetRenderState(D3DRS_LIGHTING, FALSE);
  d->SetRenderState(D3DRS_ZENABLE, FALSE);
  d->Clear(0, nullptr, D3DCLEAR_TARGET, 0x00000000u, 1.0f, 0);
  d->BeginScene();
  DrawScreenQuad();
  d->EndScene();
  d->SetTexture(0, nullptr);
  d->SetTexture(1, nullptr);
  ApplyDefaultStageStates();
  ApplyDefaultSamplerStates();
  d->SetRenderState(D3DRS_LIGHTING, TRUE);
  d->SetRenderState(D3DRS_ZENABLE, TRUE);
}

// True means that the shaded picture is now in the context's render target and the frame surface
// is out of date; false means that the frame is still the picture to deliver. The caller keeps its
// reference to the frame either way, and pCurrentContext must not be null.
bool CD3DRenderer::ShadeFrame(IDirect3DSurface9* frame, const SceneDesc* scene) {
  RenderContext& c = *pCurrentContext;
  // Without a light nothing casts a shadow: the frame stays as it is. The masks would say
  // otherwise, the soft one never written and the stencil one left holding its depth pass.
  if (scene == nullptr || r3d::RecordCount(scene->nLights, scene->pLights) == 0) return false;
  IDirect3DTexture9* mask = nullptr;
  if (c.nShadowMode == 1 && bShadowMapReady) {
    RenderShadowMaps(scene);
    mask = c.pShadowMask;
  } else if (c.nShadowMode == 2 && bStencilShadowReady) {
    RenderStencilShadowMask(scene);
    mask = c.pStencilMask;
  }
  if (mask == nullptr) return false;
  IDirect3DTexture9* frameTexture = nullptr;
  // The mask pass samples the frame, which takes a texture and not a surface, so the owning
  // texture is fetched here. GetContainer adds a reference, hence the Release after the draw.
  frame->GetContainer(TextureInterfaceId(), reinterpret_cast<void**>(&frameTexture));
  ApplyShadowMask(frameTexture, mask);
  if (frameTexture != nullptr) frameTexture->Release();
  return true;
}

bool CD3DRenderer::RenderScene(void* pBuffer, unsigned int nStride, const SceneDesc* pScene,
                               unsigned int nReserved, bool bRebuild, std::uint8_t nClearMode) {
  if (pDevice == nullptr) return false;
  BindContextTargets();
  IDirect3DSurface9* frame =
      RenderScenePasses(pBuffer, nStride, pScene, nReserved, bRebuild, nClearMode);
  // The reset callbacks run inside RenderScenePasses and may change the current context. That is
  // why it is tested again here, and why the reference c is taken only after that call.
  if (pCurrentContext == nullptr) {
    if (frame != nullptr) frame->Release();
    return false;
  }
  RenderContext& c = *pCurrentContext;
  IDirect3DDevice9* d = pDevice;
  const auto filter = StretchFilter(c);

  // After shading, the picture is moved from the render target to the staging texture and frame is
  // pointed at it. The delivery code below can then treat shaded and unshaded frames alike.
  if (c.nStereoMode == 0 && frame != nullptr && ShadeFrame(frame, pScene)) {
    frame->Release();
    frame = nullptr;
    if (c.pStagingTexture != nullptr) c.pStagingTexture->GetSurfaceLevel(0, &frame);
    if (frame != nullptr) d->StretchRect(c.pRenderTarget, nullptr, frame, nullptr, filter);
  }

  if (c.hPresentWindow != nullptr) {
    if (frame != nullptr) {
      d->StretchRect(frame, nullptr, c.pRenderTarget, nullptr, filter);
      d->Present(nullptr, nullptr, c.hPresentWindow, nullptr);
    }
  } else if (frame != nullptr && c.pReadbackSurface != nullptr) {
    // The pixels go from video memory to the readback surface first, as the processor cannot read
    // a render target directly. The copy to the host's buffer follows below.
    d->GetRenderTargetData(frame, c.pReadbackSurface);
  }
  if (frame != nullptr) frame->Release();

  if (c.hPresentWindow == nullptr) {
    if (pBuffer == nullptr || c.pReadbackSurface == nullptr) return false;
    if (!frameDelivery.Copy(c.pReadbackSurface, pBuffer, nStride, c.nWidth, c.nHeight,
                            c.bTransparentBackground != 0, &hrLast))
      return false;
  }

  // The matte pass comes after delivery because it edits the picture already in pBuffer. It also
  // reuses the render target, the staging texture and the readback surface, which would overwrite
  // a picture not yet copied out.
  if (c.bMattePass != 0 && c.nStereoMode == 0 && pScene != nullptr) {
    SetViewFromCamera(&pScene->cameras[1], 0.0f, 0);
    SetProjectionFromCamera(&pScene->cameras[1], 0.0f, 0.0f, 0.0f);
    std::vector<int> order;
    try {
      const int objects = r3d::RecordCount(pScene->nObjects, pScene->pObjects);
      for (int o = 0; o < objects; ++o) {
        const SceneObject& object = pScene->pObjects[o];
        const int materials = r3d::RecordCount(object.nMaterials, object.pMaterials);
        for (int m = 0; m < materials; ++m) {
          const ObjectMaterial& material = object.pMaterials[m];
          // A material counts here only if its texture file, with case folded, is among the
          // context's texture names. The length of szName is capped at 260, so a name that fills
          // its array without a terminator is not read past that bound.
          if (c.textureNames.count(r3d::FoldAsciiCase(material.szTextureFile, kNameChars)) != 0)
            matteNames[std::string(material.szName, strnlen(material.szName, kNameChars))] = true;
        }
      }
      BuildDrawOrder(pScene, order, false, nullptr, 0, 1);
    } catch (const std::bad_alloc&) {
      // The picture has already been delivered at this point, yet the call reports failure since
      // the matte was not applied.
      hrLast = E_OUTOFMEMORY;
      return false;
    }
    if (pScene->bIndexedGeometry == 0) {
      DrawSceneObjects(pScene, c.pVertexBuffer, c.partFirstVertex, order, 1, 0, 0.0f);
    } else {
      DrawSceneObjectsIndexed(pScene, c.pVertexBuffer, c.pIndexBuffer, c.partFirstVertex,
                              c.partFirstIndex, order, 1, 0, 0.0f);
    }
    IDirect3DSurface9* staging = nullptr;
    if (c.pStagingTexture == nullptr || FAILED(c.pStagingTexture->GetSurfaceLevel(0, &staging)))
      return false;
    if (FAILED(d->StretchRect(c.pRenderTarget, nullptr, staging, nullptr, filter))) {
      staging->Release();
      return false;
    }
    // The result is kept in a variable so that staging can be released before the failure test
    // returns.
    const HRESULT copied = d->GetRenderTargetData(staging, c.pReadbackSurface);
    staging->Release();
    if (FAILED(copied)) {
      hrLast = copied;
      return false;
    }
    // Four bytes per pixel: 640 by 480 needs 1,228,800. The cast on the first factor makes the
    // whole product a size_t.
    const std::size_t bytes = static_cast<std::size_t>(c.nWidth) * c.nHeight * 4;
    // The scratch buffer is kept between frames and only grows. A failed allocation sets the size
    // to 0 along with the null pointer, so the next call tries again.
    if (pMatteScratch == nullptr || nMatteScratchBytes < bytes) {
      delete[] pMatteScratch;
      pMatteScratch = new (std::nothrow) std::uint8_t[bytes];
      nMatteScratchBytes = pMatteScratch != nullptr ? bytes : 0;
      if (pMatteScratch == nullptr) {
        hrLast = E_OUTOFMEMORY;
        return false;
      }
    }
    // The matte keeps its own alpha: only its first byte is read as the mask.
    if (!frameDelivery.Copy(c.pReadbackSurface, pMatteScratch, c.nWidth * 4, c.nWidth, c.nHeight,
                            true, &hrLast))
      return false;
    VantorImageUtility::CImageARGB matte(pMatteScratch, c.nWidth, c.nHeight, c.nWidth * 4);
    // The blur has to run before SmoothVertically, which takes the same scratch buffer as its
    // mask. The scratch rows are packed at width times 4, while pBuffer keeps the host's own
    // stride.
    matte.BoxBlur(3);
    r3d::SmoothVertically(static_cast<unsigned char*>(pBuffer), static_cast<int>(c.nWidth),
                          static_cast<int>(c.nHeight), static_cast<int>(nStride), pMatteScratch);
  }

  // The device holds a reference to a bound texture, so unbinding lets textures be freed when
  // their owners release them.
  d->SetTexture(0, nullptr);
  d->SetTexture(1, nullptr);
  return true;
}

// Delivers straight to pTarget, with no readback and no matte pass. The caller keeps ownership of
// pTarget. If no frame comes back, pTarget is left untouched and the result is still true.
bool CD3DRenderer::RenderSceneToSurface(void* pBuffer, unsigned int nStride,
                                        const SceneDesc* pScene, unsigned int nReserved,
                                        bool bRebuild, std::uint8_t nClearMode,
                                        IDirect3DSurface9* pTarget) {
  if (pDevice == nullptr || pCurrentContext == nullptr) return false;
  IDirect3DDevice9* d = pDevice;
  d->SetRenderTarget(0, pCurrentContext->pRenderTarget);
  if (pCurrentContext->pDepthStencil != nullptr)
    d->SetDepthStencilSurface(pCurrentContext->pDepthStencil);
  IDirect3DSurface9* frame =
      RenderScenePasses(pBuffer, nStride, pScene, nReserved, bRebuild, nClearMode);
  if (pCurrentContext == nullptr) {
    if (frame != nullptr) frame->Release();
    return false;
  }
  RenderContext& c = *pCurrentContext;
  const auto filter = StretchFilter(c);
  if (frame != nullptr) {
    // The source depends on the result: a shaded picture sits in the render target, an unshaded
    // one is still in frame. The frame is released in both branches.
    if (ShadeFrame(frame, pScene)) {
      frame->Release();
      d->StretchRect(c.pRenderTarget, nullptr, pTarget, nullptr, filter);
    } else {
      d->StretchRect(frame, nullptr, pTarget, nullptr, filter);
      frame->Release();
    }
  }
  // Unbinding drops the device's reference to the context's depth surface. The next call binds it
  // again before drawing.
  if (c.pDepthStencil != nullptr) d->SetDepthStencilSurface(nullptr);
  d->SetTexture(1, nullptr);
  d->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
  d->SetTexture(0, nullptr);
  return true;
}
