// Motion blur: per frame a velocity image of the scene and a post-process that smears the
// composed frame along it; the frame entry point that renders a whole frame with them; and the
// host image blended over a surface.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "contexts/RenderContext.h"
#include "contexts/Text3D.h"
#include "drawing/ObjectParts.h"
#include "effects/EmbeddedEffects.h"
#include "renderer/CD3DRenderer.h"
#include "renderer/DeviceHelpers.h"
#include "scene/SceneAccess.h"
#include "scene/SceneDesc.h"

namespace {

D3DXMATRIX ZeroMatrix() {
  D3DXMATRIX m;
  std::memset(static_cast<void*>(&m), 0, sizeof m);
  return m;
}

// mLastViewProj is all zero from switching on until the first velocity pass: no real view
// times projection is zero (it would put every point at w = 0), so it marks "no previous
// frame".
bool IsZero(const D3DXMATRIX& m) {
  const float* f = static_cast<const float*>(m);
  return std::all_of(f, f + 16, [](float v) { return v == 0.0f; });
}

// Position 12 bytes, normal 12, diffuse 4 and one texture coordinate pair 8: the 36 bytes per
// vertex that DrawVelocity passes as its stream stride.
constexpr DWORD kBufferVertexFvf = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE | D3DFVF_TEX1;

// Serves both switching off and a set-up that failed halfway, when only some of the resources
// exist. The handles belong to the effect, so they are reset along with it.
void ReleaseMotionBlurResources(RenderContext& c) {
  r3d::SafeRelease(c.pMotionBlurEffect);
  r3d::SafeRelease(c.pBlurSurface);
  r3d::SafeRelease(c.pBlurTexture);
  r3d::SafeRelease(c.pLastVelocity);
  r3d::SafeRelease(c.pCurVelocity);
  c.hMotionBlur = MotionBlurHandles{};
}

}  // namespace

// Creates or drops everything the blur needs in the current context. The strength is stored before
// the state is compared, so a call that leaves the blur switched on just changes the strength,
// which ApplyMotionBlur reads each frame.
bool CD3DRenderer::SetMotionBlur(bool bEnable, float fBlur) {
  RenderContext* c = pCurrentContext;
  IDirect3DDevice9* d = pDevice;
  if (pD3D == nullptr || d == nullptr || c == nullptr) return false;
  c->fPixelBlurConst = fBlur;
  if (bEnable == (c->bMotionBlur != 0)) return true;
  if (!bEnable) {
    ReleaseMotionBlurResources(*c);
    c->bMotionBlur = 0;
    return true;
  }

  UINT size = 0;
  const void* bytes = r3d::MotionBlurEffectBytes(&size);
  ID3DXBuffer* errors = nullptr;
  ID3DXEffect* effect = nullptr;
  HRESULT hr = D3DXCreateEffect(d, bytes, size, nullptr, nullptr, D3DXFX_NOT_CLONEABLE, nullptr,
                                &effect, &errors);
  // D3DX can return messages even when creation succeeds, so the buffer is released before the
  // result is looked at.
  if (errors != nullptr) errors->Release();
  if (FAILED(hr)) {
    hrLast = hr;
    return false;
  }
  D3DSURFACE_DESC desc{};
  // The main target supplies size and format for the blur textures; without one, the error code
  // takes the same failure path as a failed GetDesc.
  hr = c->pRenderTarget != nullptr ? c->pRenderTarget->GetDesc(&desc) : D3DERR_INVALIDCALL;
  if (FAILED(hr)) {
    hrLast = hr;
    // The context does not own the effect yet, so it is released directly here. Once it is stored
    // in the context, ReleaseMotionBlurResources covers it.
    effect->Release();
    return false;
  }
  // The device is always created on the default adapter as a HAL device.
  const D3DFORMAT adapterFormat =
      c->bTransparentBackground != 0 ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8;
  // Two half-float channels take 4 bytes per pixel. Where the adapter cannot render to that
  // format, the four-channel one is used at 8 bytes per pixel.
  const D3DFORMAT velocityFormat =
      SUCCEEDED(pD3D->CheckDeviceFormat(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, adapterFormat,
                                        D3DUSAGE_RENDERTARGET, D3DRTYPE_TEXTURE, D3DFMT_G16R16F))
          ? D3DFMT_G16R16F
          : D3DFMT_A16B16G16R16F;
  const UINT w = desc.Width, h = desc.Height;
  c->pMotionBlurEffect = effect;
  // The blurred frame is read back into the context's read-back surface, and
  // GetRenderTargetData copies only between surfaces of one format: the blur target takes the
  // main target's format (X8R8G8B8 holds the post-process's alpha of 1 as well as A8R8G8B8).
  hr = D3DXCreateTexture(d, w, h, 1, D3DUSAGE_RENDERTARGET, desc.Format, D3DPOOL_DEFAULT,
                         &c->pBlurTexture);
  // Each step runs only if the one before succeeded, so hr still holds the first failure when it
  // is checked below.
  if (SUCCEEDED(hr))
    hr = D3DXCreateTexture(d, w, h, 1, D3DUSAGE_RENDERTARGET, velocityFormat, D3DPOOL_DEFAULT,
                           &c->pCurVelocity);
  if (SUCCEEDED(hr))
    hr = D3DXCreateTexture(d, w, h, 1, D3DUSAGE_RENDERTARGET, velocityFormat, D3DPOOL_DEFAULT,
                           &c->pLastVelocity);
  if (SUCCEEDED(hr)) hr = c->pBlurTexture->GetSurfaceLevel(0, &c->pBlurSurface);
  if (FAILED(hr)) {
    hrLast = hr;
    ReleaseMotionBlurResources(*c);
    return false;
  }

  // Both velocity images start at zero, so the first frame's "previous" velocities are none.
  for (IDirect3DTexture9* velocity : {c->pCurVelocity, c->pLastVelocity}) {
    IDirect3DSurface9* surface = nullptr;
    if (FAILED(velocity->GetSurfaceLevel(0, &surface))) continue;
    d->SetRenderTarget(0, surface);
    d->Clear(0, nullptr, D3DCLEAR_TARGET, 0x00000000, 1.0f, 0);
    surface->Release();
  }
  // The clears above left a velocity surface bound; later drawing expects the context's own
  // target.
  d->SetRenderTarget(0, c->pRenderTarget);

  // These parameters depend only on the target's size and the composition texture, so they are set
  // once. The velocity textures and the strength are set for each frame in ApplyMotionBlur.
  effect->SetTexture("RenderTargetTexture", c->pCompositionTexture);
  effect->SetFloat("RenderTargetWidth", static_cast<float>(w));
  effect->SetFloat("RenderTargetHeight", static_cast<float>(h));
  // For w = 1200 the cap is 0.005, and the effect receives its square, 0.000025.
  const float cap = 6.0f / static_cast<float>(w);
  effect->SetFloat("VelocityCapSq", cap * cap);
  effect->SetFloat("ConvertToNonHomogeneous", 1.0f / static_cast<float>(w));

  // Looking the names up once spares a string search for each object and frame.
  MotionBlurHandles& handles = c->hMotionBlur;
  handles.mWorld = effect->GetParameterByName(nullptr, "mWorld");
  handles.mWorldViewProjection = effect->GetParameterByName(nullptr, "mWorldViewProjection");
  handles.mWorldViewProjectionLast =
      effect->GetParameterByName(nullptr, "mWorldViewProjectionLast");
  handles.CurFrameVelocityTexture = effect->GetParameterByName(nullptr, "CurFrameVelocityTexture");
  handles.LastFrameVelocityTexture =
      effect->GetParameterByName(nullptr, "LastFrameVelocityTexture");
  handles.WorldWithVelocityTwoPasses = effect->GetTechniqueByName("WorldWithVelocityTwoPasses");
  handles.PostProcessMotionBlur = effect->GetTechniqueByName("PostProcessMotionBlur");

  // With this zeroed, the first velocity pass ignores whatever lastWorld still holds from an
  // earlier use. The flag is set last, so a failed set-up leaves the blur off and a later call can
  // try again.
  c->mLastViewProj = ZeroMatrix();
  c->bMotionBlur = 1;
  return true;
}

// Draws the visible objects into pCurVelocity, giving the effect each one's transform for this
// frame and the previous one, then keeps the matrices for the next frame. View and projection are
// read from the device, so the caller must set them first. The velocity surface stays bound on
// return, and the caller has to bind its next target.
void CD3DRenderer::DrawVelocity(const SceneDesc* scene, IDirect3DVertexBuffer9* vertexBuffer,
                                IDirect3DIndexBuffer9* indexBuffer,
                                const std::vector<std::vector<int>>& partFirstVertex,
                                const std::vector<std::vector<int>>& partFirstIndex,
                                const std::vector<int>& drawOrder) {
  RenderContext* c = pCurrentContext;
  IDirect3DDevice9* d = pDevice;
  if (d == nullptr || c == nullptr || scene == nullptr || c->pMotionBlurEffect == nullptr ||
      c->pCurVelocity == nullptr)
    return;
  ID3DXEffect* fx = c->pMotionBlurEffect;
  const MotionBlurHandles& h = c->hMotionBlur;
  d->SetRenderState(D3DRS_ZENABLE, TRUE);
  // Blending would mix an object's velocity with the one already in the target instead of
  // replacing it.
  d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  D3DXMATRIX view, projection, viewProj;
  // Identity is the fallback should GetTransform fail and leave the matrix unwritten.
  D3DXMatrixIdentity(&view);
  D3DXMatrixIdentity(&projection);
  d->GetTransform(D3DTS_VIEW, &view);
  d->GetTransform(D3DTS_PROJECTION, &projection);
  D3DXMatrixMultiply(&viewProj, &view, &projection);
  const bool havePrevious = !IsZero(c->mLastViewProj);

  // Objects the list does not hold yet start where they are now: no velocity.
  const int objectCount = r3d::RecordCount(scene->nObjects, scene->pObjects);
  try {
    // With 3 entries held and 5 objects, entries 3 and 4 are filled and 0 to 2 keep last frame's
    // matrices. If the resize throws, the list keeps its old length, which the tracked test below
    // allows for.
    const std::size_t held = c->lastWorld.size();
    if (held < static_cast<std::size_t>(objectCount)) {
      c->lastWorld.resize(static_cast<std::size_t>(objectCount));
      for (std::size_t o = held; o < c->lastWorld.size(); ++o)
        c->lastWorld[o] = r3d::MatrixFromFloats(scene->pObjects[o].mWorld);
    }
  } catch (const std::bad_alloc&) {
    hrLast = E_OUTOFMEMORY;  // the objects beyond the list get no velocity this frame
  }

  fx->SetTechnique(h.WorldWithVelocityTwoPasses);
  IDirect3DSurface9* target = nullptr;
  if (FAILED(c->pCurVelocity->GetSurfaceLevel(0, &target))) return;
  d->SetRenderTarget(0, target);
  // Depth is cleared as well, so that only depths drawn in this pass decide which object's
  // velocity remains at a pixel.
  d->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0x00000000, 1.0f, 0);
  d->SetFVF(kBufferVertexFvf);
  d->SetStreamSource(0, vertexBuffer, 0, 36);
  if (indexBuffer != nullptr) d->SetIndices(indexBuffer);
  d->BeginScene();

  const bool indexed = scene->bIndexedGeometry != 0;
  for (int o : drawOrder) {
    if (o < 0 || o >= objectCount || scene->pObjects[o].bVisible == 0) continue;
    const SceneObject& obj = scene->pObjects[o];
    const auto ko = static_cast<std::size_t>(o);
    const D3DXMATRIX world = r3d::MatrixFromFloats(obj.mWorld);
    D3DXMATRIX current, last;
    // D3DX multiplies row vectors, so the world matrix comes first and the view-projection second.
    D3DXMatrixMultiply(&current, &world, &viewProj);
    const bool tracked = ko < c->lastWorld.size();
    if (havePrevious && tracked) {
      D3DXMatrixMultiply(&last, &c->lastWorld[ko], &c->mLastViewProj);
    } else {
      // Equal matrices for both frames mean no movement, the result wanted on the first frame or
      // for an object without an entry.
      last = current;
    }
    fx->SetMatrix(h.mWorld, &world);
    fx->SetMatrix(h.mWorldViewProjection, &current);
    fx->SetMatrix(h.mWorldViewProjectionLast, &last);
    // Must follow the computation of last: stored any earlier, the entry would already hold this
    // frame's position and the object's own motion would vanish.
    if (tracked) c->lastWorld[ko] = world;

    UINT passes = 0;
    // The matrices are set before Begin and BeginPass; changed inside a pass, they would need
    // CommitChanges to reach the device.
    if (FAILED(fx->Begin(&passes, 0))) continue;
    for (UINT p = 0; p < passes; ++p) {
      fx->BeginPass(p);
      const HRESULT hr =
          r3d::DrawObjectParts(d, obj, ko, indexed, partFirstVertex, partFirstIndex);
      // A failed draw is recorded, but the pass goes on, so one bad object does not cost the
      // others their velocities.
      if (FAILED(hr)) hrLast = hr;
      fx->EndPass();
    }
    fx->End();
  }
  d->EndScene();
  target->Release();
  // Stored after the loop, since each object's last transform is built from the previous value.
  c->mLastViewProj = viewProj;
}

void CD3DRenderer::ApplyMotionBlur(const SceneDesc* scene, const std::vector<int>& drawOrder) {
  RenderContext* c = pCurrentContext;
  IDirect3DDevice9* d = pDevice;
  if (d == nullptr || c == nullptr || scene == nullptr || c->pMotionBlurEffect == nullptr ||
      c->pBlurSurface == nullptr || c->pCurVelocity == nullptr || c->pLastVelocity == nullptr)
    return;
  ID3DXEffect* fx = c->pMotionBlurEffect;
  const MotionBlurHandles& h = c->hMotionBlur;
  IDirect3DSurface9* saved = nullptr;
  d->GetRenderTarget(0, &saved);

  // Last frame's velocities become the previous image; the other texture is drawn anew.
  std::swap(c->pCurVelocity, c->pLastVelocity);
  fx->SetFloat("PixelBlurConst", c->fPixelBlurConst);
  fx->SetTexture(h.CurFrameVelocityTexture, c->pCurVelocity);
  fx->SetTexture(h.LastFrameVelocityTexture, c->pLastVelocity);
  SetProjectionFromCamera(&scene->cameras[1], 0.0f, 0.0f, 0.0f);
  IDirect3DIndexBuffer9* indices = scene->bIndexedGeometry != 0 ? c->pIndexBuffer : nullptr;
  DrawVelocity(scene, c->pVertexBuffer, indices, c->partFirstVertex, c->partFirstIndex, drawOrder);

  d->SetRenderTarget(0, c->pBlurSurface);
  d->SetRenderState(D3DRS_ZENABLE, FALSE);
  d->Clear(0, nullptr, D3DCLEAR_TARGET, 0x00000000, 1.0f, 0);
  // The effect's passes take the vertex layout from the format bound when they begin.
  d->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
  if (SUCCEEDED(d->BeginScene())) {
    fx->SetTechnique(h.PostProcessMotionBlur);
    UINT passes = 0;
    if (SUCCEEDED(fx->Begin(&passes, 0))) {
      for (UINT p = 0; p < passes; ++p) {
        fx->BeginPass(p);
        DrawScreenQuad();
        fx->EndPass();
      }
      fx->End();
    }
    d->EndScene();
  }
  d->SetRenderTarget(0, saved);
  if (saved != nullptr) saved->Release();
  // The passes that may follow in the same frame (shadow maps, stencil volumes) draw with the
  // depth test of the default states.
  d->SetRenderState(D3DRS_ZENABLE, TRUE);
}

void CD3DRenderer::RenderMotionBlurFrame(const SceneDesc* pScene, unsigned int,
                                         std::uint8_t nClearMode) {
  if (pDevice == nullptr) return;
  CheckDevice();
  if (pCurrentContext == nullptr || pScene == nullptr) return;
  RenderContext& c = *pCurrentContext;
  IDirect3DDevice9* d = pDevice;
  const SceneDesc* scene = pScene;
  // The frame goes into this context's targets whatever another context left bound.
  BindContextTargets();
  IDirect3DSurface9* result = nullptr;
  try {
    ReleaseFileTextures();
    ClearMaterialLists();
    LoadFileTextures(scene);
    BuildMaterialLists(scene);
    // Entries beyond the scene go; missing ones are added by the velocity pass at the
    // objects' current world matrices.
    const auto objectCount =
        static_cast<std::size_t>(r3d::RecordCount(scene->nObjects, scene->pObjects));
    if (c.bMotionBlur != 0 && c.lastWorld.size() > objectCount) c.lastWorld.resize(objectCount);

    RebuildGeometryBuffers(scene);
    SetupSceneLights(scene);
    r3d::MarkTextGlyphsDirty(c);

    std::vector<int> drawOrder;
    BuildDrawOrder(scene, drawOrder, true, nullptr, 0, 1);
    DrawMonoPasses(scene, &scene->cameras[1], drawOrder, nClearMode);

    if (c.bMotionBlur != 0) {
      ApplyMotionBlur(scene, drawOrder);
      result = c.pBlurSurface;
      if (result != nullptr) result->AddRef();
    } else if (c.pCompositionTexture != nullptr) {
      c.pCompositionTexture->GetSurfaceLevel(0, &result);
    }
  } catch (const std::bad_alloc&) {
    // A frame whose tables could not be allocated is not delivered.
    hrLast = E_OUTOFMEMORY;
    return;
  }
  if (result == nullptr) return;
  if (c.pOverlayTexture != nullptr) {
    BlendOverlay(result, c.pOverlayTexture, c.nOverlayBlend);
    if (!c.textGroups.empty()) BlendOverlay(result, c.pTextLayerTexture, 0);
  }
  if (c.pReadbackSurface != nullptr) {
    const HRESULT hr = d->GetRenderTargetData(result, c.pReadbackSurface);
    if (FAILED(hr)) hrLast = hr;
  }
  result->Release();
}

// Copies a host image of 4 bytes per pixel and the context's size into pImageTexture, then blends
// it over pTarget. With a null target only the texture is updated.
void CD3DRenderer::OverlayImage(const void* pixels, int pitch, IDirect3DSurface9* pTarget) {
  RenderContext* c = pCurrentContext;
  if (pixels == nullptr || c == nullptr || c->pImageTexture == nullptr) return;
  D3DLOCKED_RECT locked{};
  if (FAILED(c->pImageTexture->LockRect(0, &locked, nullptr,
                                        D3DLOCK_DISCARD | D3DLOCK_NO_DIRTY_UPDATE)))
    return;
  auto* dst = static_cast<std::uint8_t*>(locked.pBits);
  const auto* src = static_cast<const std::uint8_t*>(pixels);
  const std::size_t height = c->nHeight;
  // Equal pitches allow one copy of the whole block, padding included. A negative pitch cannot
  // match, so such images take the row loop.
  if (locked.Pitch == pitch) {
    std::memcpy(dst, src, height * static_cast<std::size_t>(locked.Pitch));
  } else {
    // A negative pitch walks a bottom-up host image from its first row upwards in memory.
    const std::size_t rowBytes = static_cast<std::size_t>(c->nWidth) * 4;
    // With a pitch of -8, row 1 is read 8 bytes before src and row 2 16 bytes before, while the
    // destination moves forward.
    for (std::size_t y = 0; y < height; ++y) {
      std::memcpy(dst + y * static_cast<std::size_t>(locked.Pitch),
                  src + static_cast<std::ptrdiff_t>(y) * pitch, rowBytes);
    }
  }
  c->pImageTexture->UnlockRect(0);
  // The lock was taken with NO_DIRTY_UPDATE, so the change must be marked by hand; null marks the
  // whole texture.
  c->pImageTexture->AddDirtyRect(nullptr);
  if (pTarget != nullptr) BlendOverlay(pTarget, c->pImageTexture, 0);
}
