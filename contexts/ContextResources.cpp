// The device objects of a render context, frame preparation, reset callbacks and the host
// pixel transfers of backgrounds, read-backs and overlays.
#include <new>

#include "contexts/RenderContext.h"
#include "renderer/CD3DRenderer.h"
#include "renderer/DeviceHelpers.h"
#include "textures/PixelRows.h"

// Builds and frees the D3D9 objects a context draws with and moves 32-bit pixels between host
// memory and those objects. An original context creates its surfaces and textures from the
// caps-tested settings, while a clone borrows those of its source and counts its own references.
// Each frame binds the current context's targets, checks the device, runs pending reset callbacks,
// then clears and optionally copies the background. Uploads pass through the system-memory
// surface, since default-pool surfaces are filled from there. Errors are mostly kept in hrLast,
// and a failed creation leaves partial objects for ReleaseContextResources to free.
HRESULT CD3DRenderer::CreateContextResources(RenderContext* c) {
  if (c == nullptr || pDevice == nullptr) return E_FAIL;
  // The vertex and index buffers are not created here, although ReleaseContextResources drops
  // them, so the geometry is marked dirty for both kinds of context.
  c->bGeometryDirty = 1;
  if (c->bIsClone != 0) {
    // A clone takes its own reference on each object of its source; without a source it has
    // none, and its draws fail as those of a context without resources.
    RenderContext* source = c->pCloneSource;
    if (source == nullptr) return S_OK;
    RenderContext& s = *source;
    // The pointers are overwritten without a release, so the clone must hold no objects when it
    // gets here. They are copied first and counted together afterwards. A new shared object has to
    // be added to this list as well as to ForEachSharedObject, or references and pointers no
    // longer match.
    c->pRenderTarget = s.pRenderTarget;
    c->pDepthStencil = s.pDepthStencil;
    c->pReadbackSurface = s.pReadbackSurface;
    c->pBackgroundSurface = s.pBackgroundSurface;
    c->pRenderToSurface = s.pRenderToSurface;
    c->pStagingTexture = s.pStagingTexture;
    c->pCompositionTexture = s.pCompositionTexture;
    c->pShadowEffect = s.pShadowEffect;
    c->pShadowMap = s.pShadowMap;
    c->pShadowMapDepth = s.pShadowMapDepth;
    c->pLightMask = s.pLightMask;
    c->pShadowMask = s.pShadowMask;
    c->pShadowMaskRTS = s.pShadowMaskRTS;
    c->pStencilMask = s.pStencilMask;
    c->pStencilMaskDepth = s.pStencilMaskDepth;
    c->pMotionBlurEffect = s.pMotionBlurEffect;
    c->pBlurTexture = s.pBlurTexture;
    c->pBlurSurface = s.pBlurSurface;
    c->pLastVelocity = s.pLastVelocity;
    c->pCurVelocity = s.pCurVelocity;
    c->pImageTexture = s.pImageTexture;
    c->pOverlayTexture = s.pOverlayTexture;
    c->pTextLayerTexture = s.pTextLayerTexture;
    c->pTextLayerRTS = s.pTextLayerRTS;
    ForEachSharedObject(*c, [](auto*& object) {
      if (object != nullptr) object->AddRef();
    });
    return S_OK;
  }

  r3d::WString report;
  bool tested = false;
  // Running out of memory in the test is turned into an HRESULT here, so the exception does not
  // leave a function whose callers only look at the return code.
  try {
    tested =
        RunCapsTest(c->nWidth, c->nHeight, D3DFMT_X8R8G8B8, c->nMultiSample, &c->settings, &report);
  } catch (const std::bad_alloc&) {
    hrLast = E_OUTOFMEMORY;
    return E_OUTOFMEMORY;
  }
  if (!tested) {
    // The caller sees a plain E_FAIL, while hrLast keeps the more telling reason.
    hrLast = D3DERR_NOTAVAILABLE;
    return E_FAIL;
  }
  // This comes after the test, which is handed the settings by pointer, so the context's own
  // mipmap option has the last word. SetOption case 2 applies the same rule when the option
  // changes later.
  c->settings.mipFilter = c->bMipmaps != 0 ? D3DTEXF_LINEAR : D3DTEXF_NONE;
  const D3DFORMAT format = c->bTransparentBackground != 0 ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8;
  const auto msType = static_cast<D3DMULTISAMPLE_TYPE>(c->settings.multiSampleType);

  HRESULT hr = pDevice->CreateRenderTarget(c->nWidth, c->nHeight, format, msType, 0, FALSE,
                                           &c->pRenderTarget, nullptr);
  if (FAILED(hr)) return hrLast = hr;
  // Direct3D 9 wants depth and colour targets of the same multisample type, so both use msType. If
  // D24S8 is refused, D16 is tried, which has depth but no stencil bits; only a second failure
  // ends the creation.
  hr = pDevice->CreateDepthStencilSurface(c->nWidth, c->nHeight, D3DFMT_D24S8, msType, 0, FALSE,
                                          &c->pDepthStencil, nullptr);
  if (FAILED(hr)) {
    hr = pDevice->CreateDepthStencilSurface(c->nWidth, c->nHeight, D3DFMT_D16, msType, 0, FALSE,
                                            &c->pDepthStencil, nullptr);
    if (FAILED(hr)) return hrLast = hr;
  }
  D3DSURFACE_DESC desc{};
  // The later surfaces take their size and format from the target that was really created.
  // GetRenderTargetData and UpdateSurface both need matching formats on their two sides.
  hr = c->pRenderTarget->GetDesc(&desc);
  if (FAILED(hr)) return hrLast = hr;
  // System memory makes this surface lockable. UploadBackground also uses it as the staging side
  // of its copy.
  hr = pDevice->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format, D3DPOOL_SYSTEMMEM,
                                            &c->pReadbackSurface, nullptr);
  if (FAILED(hr)) return hrLast = hr;
  hr = pDevice->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format, D3DPOOL_DEFAULT,
                                            &c->pBackgroundSurface, nullptr);
  if (FAILED(hr)) return hrLast = hr;
  hr = D3DXCreateRenderToSurface(pDevice, c->nWidth, c->nHeight, desc.Format, FALSE, D3DFMT_UNKNOWN,
                                 &c->pRenderToSurface);
  if (FAILED(hr)) return hrLast = hr;
  // A texture used as a render target has to live in the default pool, so it must be released
  // before a device reset and created again afterwards. The single level means there is no mip
  // chain to keep up to date.
  hr = D3DXCreateTexture(pDevice, c->nWidth, c->nHeight, 1, D3DUSAGE_RENDERTARGET, desc.Format,
                         D3DPOOL_DEFAULT, &c->pStagingTexture);
  if (FAILED(hr)) return hrLast = hr;
  hr = D3DXCreateTexture(pDevice, c->nWidth, c->nHeight, 1, D3DUSAGE_RENDERTARGET, desc.Format,
                         D3DPOOL_DEFAULT, &c->pCompositionTexture);
  if (FAILED(hr)) return hrLast = hr;
  // The host image of OverlayImage, refilled with a discard lock: dynamic, so it can be locked
  // in the default pool. Without it OverlayImage does nothing; the context works all the same.
  if (FAILED(pDevice->CreateTexture(c->nWidth, c->nHeight, 1, D3DUSAGE_DYNAMIC, D3DFMT_A8R8G8B8,
                                    D3DPOOL_DEFAULT, &c->pImageTexture, nullptr)))
    c->pImageTexture = nullptr;
  return S_OK;
}

void CD3DRenderer::ReleaseContextResources(RenderContext* c) {
  if (c == nullptr) return;
  // A clone holds its own reference on each object it shares, so both kinds release all.
  ForEachSharedObject(*c, [](auto*& object) { r3d::SafeRelease(object); });
  // These two buffers lie outside ForEachSharedObject and are released by hand. CloneRenderContext
  // takes its references on them separately for the same reason.
  r3d::SafeRelease(c->pVertexBuffer);
  r3d::SafeRelease(c->pIndexBuffer);
}

void CD3DRenderer::BindContextTargets() {
  if (pDevice == nullptr || pCurrentContext == nullptr) return;
  // Setting target 0 also resets the viewport to the whole surface, so a caller that wants a
  // smaller viewport has to set it after this call.
  pDevice->SetRenderTarget(0, pCurrentContext->pRenderTarget);
  pDevice->SetDepthStencilSurface(pCurrentContext->pDepthStencil);
}

void CD3DRenderer::FireResetCallbacks() {
  // Without a pending reset this costs one test, which is why BeginFrame can call it on every
  // frame.
  if (!bResetPending) return;
  if (pfnReset != nullptr) pfnReset(pResetUser);
  EnterCriticalSection(&csContexts);
  // The loop walks the list itself with the lock held, so a callback must not create, clone or
  // destroy contexts. The lock is re-entrant, so calls on the same thread that only look a context
  // up do not block.
  for (RenderContext* context : contexts)
    if (context->pfnReset != nullptr) context->pfnReset(context->pResetUser);
  LeaveCriticalSection(&csContexts);
  // A callback may have bound other targets while restoring its own objects, so the current
  // context's are bound again before drawing goes on.
  BindContextTargets();
  bResetPending = false;
}

// The callback belongs to the selected context and runs after the renderer-wide one. A null pfn
// turns it off, as FireResetCallbacks skips null entries.
void CD3DRenderer::SetContextResetCallback(ResetCallback pfn, void* pUser) {
  if (pCurrentContext == nullptr) return;
  pCurrentContext->pfnReset = pfn;
  pCurrentContext->pResetUser = pUser;
}

bool CD3DRenderer::BeginFrame(bool bCopyBackground) {
  if (pDevice == nullptr || pCurrentContext == nullptr) return false;
  BindContextTargets();
  CheckDevice();
  FireResetCallbacks();
  // The context is read only now because a reset callback can select another one.
  RenderContext* c = pCurrentContext;
  // Only the value 1 clears to zero alpha. Other non-zero values still give an alpha format in
  // CreateContextResources but start from opaque black.
  const D3DCOLOR colour = c->bTransparentBackground == 1 ? 0x00000000u : 0xff000000u;
  pDevice->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, colour, 1.0f, 0);
  if (bCopyBackground) {
    // This runs after the clear and covers the whole target, so the background replaces the clear
    // colour while the depth stays at 1.0.
    pDevice->StretchRect(c->pBackgroundSurface, nullptr, c->pRenderTarget, nullptr,
                         static_cast<D3DTEXTUREFILTERTYPE>(c->settings.stretchRectFilter));
  }
  return true;
}

// Clones share the background surface with their source, so an upload through one context shows in
// all that share it.
void CD3DRenderer::UploadBackground(const void* pPixels) {
  RenderContext* c = pCurrentContext;
  if (pPixels == nullptr || pDevice == nullptr || c == nullptr ||
      c->pBackgroundSurface == nullptr || c->pReadbackSurface == nullptr)
    return;
  D3DLOCKED_RECT locked{};
  const HRESULT hr = c->pReadbackSurface->LockRect(&locked, nullptr, 0);
  if (FAILED(hr)) {
    c->pReadbackSurface->UnlockRect();
    hrLast = hr;
    return;
  }
  // Host rows are expected without padding: a width of 1920 means 7680 bytes from one row to the
  // next. The locked surface may use a larger pitch, hence the copy by rows.
  const std::size_t rowBytes = static_cast<std::size_t>(c->nWidth) * 4;
  r3d::CopyPixelRows(locked.pBits, static_cast<std::size_t>(locked.Pitch), pPixels, rowBytes,
                     rowBytes, c->nHeight);
  // The surface has to be unlocked before UpdateSurface can read from it.
  c->pReadbackSurface->UnlockRect();
  const HRESULT update =
      pDevice->UpdateSurface(c->pReadbackSurface, nullptr, c->pBackgroundSurface, nullptr);
  if (FAILED(update)) hrLast = update;
}

// Copies a render target to host memory through a temporary system-memory surface. The buffer
// needs nStride bytes for each row, with nStride at least width x 4, and the surface needs a
// 32-bit format. On failure the function returns silently and the buffer keeps its old contents.
void CD3DRenderer::ReadSurfacePixels(void* pBuffer, unsigned int nStride,
                                     IDirect3DSurface9* pSurface) {
  if (pSurface == nullptr || pBuffer == nullptr || pDevice == nullptr) return;
  D3DSURFACE_DESC desc{};
  if (FAILED(pSurface->GetDesc(&desc))) return;
  IDirect3DSurface9* copy = nullptr;
  if (pDevice->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format, D3DPOOL_SYSTEMMEM,
                                           &copy, nullptr) != S_OK)
    return;
  if (SUCCEEDED(pDevice->GetRenderTargetData(pSurface, copy))) {
    D3DLOCKED_RECT locked{};
    if (SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY))) {
      r3d::CopyPixelRows(pBuffer, nStride, locked.pBits, static_cast<std::size_t>(locked.Pitch),
                         static_cast<std::size_t>(desc.Width) * 4, desc.Height);
      copy->UnlockRect();
    }
  }
  copy->Release();
}

bool CD3DRenderer::CreateOverlayTexture(unsigned int nWidth, unsigned int nHeight,
                                        unsigned int nPitch) {
  RenderContext* c = pCurrentContext;
  if (c == nullptr) return false;
  // Only this context's references are dropped; a clone that shares the old textures keeps them
  // through its own.
  r3d::SafeRelease(c->pOverlayTexture);
  r3d::SafeRelease(c->pTextLayerTexture);
  r3d::SafeRelease(c->pTextLayerRTS);
  if (pDevice == nullptr) return false;
  c->nOverlayWidth = nWidth;
  c->nOverlayHeight = nHeight;
  c->nOverlayPitch = nPitch;
  // A zero size is the way to remove the overlay: the old objects are already released and the
  // call reports success.
  if (nWidth == 0 || nHeight == 0) return true;
  // The managed pool allows a plain lock in UpdateOverlayTexture. The text layer below is a render
  // target instead, so it needs the default pool, and it has the context's size rather than the
  // overlay's.
  if (FAILED(pDevice->CreateTexture(nWidth, nHeight, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED,
                                    &c->pOverlayTexture, nullptr)))
    return false;
  if (FAILED(D3DXCreateTexture(pDevice, c->nWidth, c->nHeight, 1, D3DUSAGE_RENDERTARGET,
                               D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &c->pTextLayerTexture)))
    return false;
  if (FAILED(D3DXCreateRenderToSurface(pDevice, c->nWidth, c->nHeight, D3DFMT_A8R8G8B8, FALSE,
                                       D3DFMT_UNKNOWN, &c->pTextLayerRTS)))
    return false;
  return true;
}

void CD3DRenderer::UpdateOverlayTexture(const void* pPixels) {
  // Only the address is kept, so the host must keep the pixels valid after the call. It is stored
  // even if no overlay texture exists yet.
  if (pPixels != nullptr) pOverlayPixels = pPixels;  // re-uploaded after a device reset
  RenderContext* c = pCurrentContext;
  if (c == nullptr || c->pOverlayTexture == nullptr || pPixels == nullptr) return;
  D3DLOCKED_RECT locked{};
  if (c->pOverlayTexture->LockRect(0, &locked, nullptr, D3DLOCK_NO_DIRTY_UPDATE) != S_OK) return;
  const std::size_t width = c->nOverlayWidth;
  const std::size_t height = c->nOverlayHeight;
  const auto lockedPitch = static_cast<std::size_t>(locked.Pitch);
  if (bDoubledOverlayRows == 0) {
    r3d::CopyPixelRows(locked.pBits, lockedPitch, pPixels, c->nOverlayPitch, width * 4, height);
  } else {
    // Each texture row is one source row of width x 2 bytes written twice. Texture rows
    // start a locked pitch apart, so padding at the end of a row is never overwritten with
    // the next row's pixels.
    const std::size_t half = width * 2;
    auto* dst = static_cast<std::uint8_t*>(locked.pBits);
    const auto* src = static_cast<const std::uint8_t*>(pPixels);
    for (std::size_t y = 0; y < height; ++y, dst += lockedPitch, src += half) {
      std::memcpy(dst, src, half);
      std::memcpy(dst + half, src, half);
    }
  }
  c->pOverlayTexture->UnlockRect(0);
  // The lock suppressed dirty tracking, so the whole texture is marked here. Without this the
  // managed texture would not be uploaded to the device again.
  c->pOverlayTexture->AddDirtyRect(nullptr);
}

// Reports the values last given to CreateOverlayTexture, even if a texture could not be created.
// Without a current context the outputs are left untouched.
void CD3DRenderer::GetOverlayTextureSize(unsigned int* pWidth, unsigned int* pHeight,
                                         unsigned int* pPitch) {
  RenderContext* c = pCurrentContext;
  if (c == nullptr) return;
  if (pWidth != nullptr) *pWidth = c->nOverlayWidth;
  if (pHeight != nullptr) *pHeight = c->nOverlayHeight;
  if (pPitch != nullptr) *pPitch = c->nOverlayPitch;
}
