// The per-frame sequence behind the render entry points: device check, per-scene resources,
// lights, then one draw and composition per anti-aliasing pass (and eye), overlays last.
#include <new>

#include "contexts/RenderContext.h"
#include "contexts/Text3D.h"
#include "renderer/CD3DRenderer.h"
#include "renderer/DeviceHelpers.h"
#include "scene/AntiAliasing.h"
#include "scene/SceneAccess.h"

// Produces one finished frame: it brings textures, materials, geometry and lights up to date,
// draws the scene once per anti-aliasing sample and eye, and blends overlays onto the composed
// result. Each pass goes through the context's render target and is merged by ComposeSample before
// the next overwrites it. Text is drawn into the samples or into a layer of its own, depending on
// whether an overlay exists. The returned surface carries a reference that the caller must
// release; null means there is nothing to deliver. The helpers leave lighting and depth testing
// switched on when they finish.
IDirect3DSurface9* CD3DRenderer::RenderScenePasses(void*, unsigned int nStride,
                                                   const SceneDesc* scene, unsigned int,
                                                   bool bRebuild, std::uint8_t nClearMode) {
  if (pDevice == nullptr || pCurrentContext == nullptr || scene == nullptr) return nullptr;
  pCurrentContext->nHostStride = nStride;
  CheckDevice();
  FireResetCallbacks();
  // The callbacks may have changed the current context.
  if (pCurrentContext == nullptr) return nullptr;
  RenderContext& c = *pCurrentContext;
  const int objectCount = r3d::RecordCount(scene->nObjects, scene->pObjects);

  try {
    if (bRebuild) {
      // Old textures and lists are dropped before the new ones are made. The clear is required,
      // since BuildMaterialLists returns early while lists are present.
      ReleaseFileTextures();
      ClearMaterialLists();
      LoadFileTextures(scene);
      BuildMaterialLists(scene);
      if (c.bMotionBlur != 0) {
        D3DXMATRIX identity;
        D3DXMatrixIdentity(&identity);
        // Only added entries start as identity; existing matrices are kept. Growing from 3 objects
        // to 5 sets entries 3 and 4.
        c.lastWorld.resize(static_cast<std::size_t>(objectCount), identity);
      }
    }

    // Clean geometry only has its vertices refilled. A rebuild request or a dirty flag goes to
    // RebuildGeometryBuffers instead.
    if (!bRebuild && c.bGeometryDirty == 0) {
      if (scene->bIndexedGeometry == 0) {
        // The table must hold a first vertex for each object, so a table of 3 for 5 objects forces
        // a new buffer. The test for empty covers a scene with no objects, where the size
        // comparison alone would be false.
        if (c.partFirstVertex.empty() ||
            c.partFirstVertex.size() < static_cast<std::size_t>(objectCount)) {
          // The old buffer is released before its pointer is overwritten, or it would leak.
          r3d::SafeRelease(c.pVertexBuffer);
          c.pVertexBuffer = CreateObjectVertexBuffer(scene, c.partFirstVertex);
          FillObjectVertexBuffer(scene, c.partFirstVertex, true);
        } else {
          FillObjectVertexBuffer(scene, c.partFirstVertex, bFlatDrawing);
        }
      } else {
        FillIndexedVertexBuffer(scene, c.partFirstVertex, false);
      }
    } else {
      RebuildGeometryBuffers(scene);
    }

    SetupSceneLights(scene);
    r3d::MarkTextGlyphsDirty(c);

    // Only modes 0 to 3 are drawn. A higher mode still gets its resources and lights updated
    // before the call gives up.
    if (c.nStereoMode > 3) return nullptr;

    const std::uint32_t passes = r3d::AntiAliasPassCount(c.nAntiAliasLevel);
    std::vector<int> drawOrder;
    if (bFlatDrawing) {
      // Flat drawing keeps the scene's own order 0, 1, 2 and so on; otherwise BuildDrawOrder
      // decides.
      drawOrder.resize(static_cast<std::size_t>(objectCount));
      for (int i = 0; i < objectCount; ++i) drawOrder[static_cast<std::size_t>(i)] = i;
    } else {
      BuildDrawOrder(scene, drawOrder, true, nullptr, 0, 1);
    }
    const bool indexed = scene->bIndexedGeometry != 0;
    const int passCount = static_cast<int>(passes);

    if (c.nStereoMode == 0) {
      DrawMonoPasses(scene, &scene->cameras[bUseCameraZero ? 0 : 1], drawOrder, nClearMode);
    } else {
      const float s = c.fEyeSeparation;
      const bool offCentre = c.nStereoMode == 2;
      // The eye number does double duty: it indexes the camera array and sets the sign of the
      // shift. With a separation of 0.06, eye 1 uses cameras[1] and -0.06, eye 2 uses cameras[2]
      // and 0.06.
      auto drawEye = [&](int eye) {
        const SceneCamera* camera = &scene->cameras[eye];
        const float eyeSeparation = eye == 1 ? -s : s;
        SetViewFromCamera(camera, eyeSeparation, c.nStereoMode);
        // In mode 2 the shift goes into the projection as well as the view; the other modes pass 0
        // here.
        const float p = offCentre ? eyeSeparation : 0.0f;
        for (std::uint32_t i = 0; i < passes; ++i) {
          const r3d::JitterOffset jitter = r3d::AntiAliasOffset(c.nAntiAliasLevel, i);
          // The view is set once per eye, but the projection changes with each pass because it
          // carries the sub-pixel jitter of that sample.
          SetProjectionFromCamera(camera, jitter.x, jitter.y, p);
          if (!indexed) {
            DrawSceneObjectsForEye(scene, c.pVertexBuffer, c.partFirstVertex, drawOrder, 0,
                                   nClearMode, eye);
          } else {
            DrawSceneObjectsIndexed(scene, c.pVertexBuffer, c.pIndexBuffer, c.partFirstVertex,
                                    c.partFirstIndex, drawOrder, 0, nClearMode, p);
          }
          if (!c.sBackgroundImageName.empty()) DrawBackgroundTexture();
          ComposeSample(static_cast<int>(i), passCount, static_cast<std::uint8_t>(eye));
        }
      };
      // Layout 2 draws only eye 1 and layout 3 only eye 2. Mode 2 ignores layout 3 and draws both
      // eyes, as do the remaining layouts.
      if (c.nStereoLayout == 2) {
        drawEye(1);
      } else if (c.nStereoLayout == 3 && !offCentre) {
        drawEye(2);
      } else {
        drawEye(1);
        drawEye(2);
      }
    }

    if (c.bMotionBlur != 0) ApplyMotionBlur(scene, drawOrder);
  } catch (const std::bad_alloc&) {
    // A frame whose tables could not be allocated is not drawn; nothing escapes the call.
    hrLast = E_OUTOFMEMORY;
    return nullptr;
  }

  IDirect3DSurface9* frame = nullptr;
  if (c.bMotionBlur != 0) {
    frame = c.pBlurSurface;
    // The blur surface belongs to the context, so a reference is added for the caller.
    // GetSurfaceLevel in the other branch already adds one, which makes Release correct for both.
    if (frame != nullptr) frame->AddRef();
  } else if (c.pCompositionTexture != nullptr) {
    c.pCompositionTexture->GetSurfaceLevel(0, &frame);
  }
  if (frame == nullptr) return nullptr;
  if (c.pOverlayTexture != nullptr) {
    // The order decides what covers what: the overlay goes on first and the text layer on top of
    // it. Flat drawing leaves out the overlay but still gets its text.
    if (!bFlatDrawing) BlendOverlay(frame, c.pOverlayTexture, c.nOverlayBlend);
    if (!c.textGroups.empty()) BlendOverlay(frame, c.pTextLayerTexture, 0);
  }
  return frame;
}

// Draws the samples for a single camera. The view stays fixed while each pass shifts the
// projection by its jitter offset, so averaging the passes smooths the edges.
void CD3DRenderer::DrawMonoPasses(const SceneDesc* scene, const SceneCamera* camera,
                                  const std::vector<int>& drawOrder, std::uint8_t nClearMode) {
  RenderContext& c = *pCurrentContext;
  const std::uint32_t passes = r3d::AntiAliasPassCount(c.nAntiAliasLevel);
  const int passCount = static_cast<int>(passes);
  SetViewFromCamera(camera, 0.0f, 0);
  for (std::uint32_t i = 0; i < passes; ++i) {
    const r3d::JitterOffset jitter = r3d::AntiAliasOffset(c.nAntiAliasLevel, i);
    SetProjectionFromCamera(camera, jitter.x, jitter.y, 0.0f);
    if (scene->bIndexedGeometry == 0) {
      DrawSceneObjects(scene, c.pVertexBuffer, c.partFirstVertex, drawOrder, 0, nClearMode, 0.0f);
    } else {
      DrawSceneObjectsIndexed(scene, c.pVertexBuffer, c.pIndexBuffer, c.partFirstVertex,
                              c.partFirstIndex, drawOrder, 0, nClearMode, 0.0f);
    }
    if (!c.sBackgroundImageName.empty()) DrawBackgroundTexture();
    // With no overlay, text is part of the sample and is averaged together with the scene.
    if (c.pOverlayTexture == nullptr && !c.textGroups.empty()) DrawText3D(scene);
    ComposeSample(static_cast<int>(i), passCount, 0);
    // With an overlay, text must end up above it, so it goes into a separate layer. The target can
    // be cleared for this only because ComposeSample has already taken the scene from it. Depth is
    // not cleared.
    if (c.pOverlayTexture != nullptr && !c.textGroups.empty()) {
      pDevice->Clear(0, nullptr, D3DCLEAR_TARGET,
                     c.bTransparentBackground == 1 ? 0x00000000u : 0xff000000u, 1.0f, 0);
      DrawText3D(scene);
      ComposeTextLayer(static_cast<int>(i), passCount);
    }
  }
}

void CD3DRenderer::DrawBackgroundTexture() {
  if (pDevice == nullptr || pCurrentContext == nullptr) return;
  RenderContext& c = *pCurrentContext;
  const auto name = c.textureNames.find(c.sBackgroundImageName);
  if (name == c.textureNames.end()) return;
  TextureRecord record;
  IDirect3DTexture9* texture = nullptr;
  if (FindTextureRecord(name->second, false, &record)) texture = record.texture;
  // The second eye's texture replaces the first only when a record for it is found; otherwise the
  // first eye's picture is used.
  if (bSecondEyeTextures && FindTextureRecord(name->second, true, &record))
    texture = record.texture;
  if (texture == nullptr) return;
  IDirect3DDevice9* d = pDevice;
  d->SetTexture(0, texture);
  d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
  d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
  d->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
  d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  // At depth 1.0 under the default LESSEQUAL test: only where no object was drawn.
  d->BeginScene();
  DrawScreenQuad();
  d->EndScene();
}

// Adds one text sample to the layer that RenderScenePasses later blends over the overlay. Samples
// must arrive in order from 0, because each weight assumes that all earlier ones are already in
// the layer.
bool CD3DRenderer::ComposeTextLayer(int sampleIndex, int sampleCount) {
  if (pDevice == nullptr || pCurrentContext == nullptr) return false;
  RenderContext& c = *pCurrentContext;
  IDirect3DDevice9* d = pDevice;
  const auto filter = static_cast<D3DTEXTUREFILTERTYPE>(c.settings.stretchRectFilter);
  // A single sample needs no averaging, so the target is copied directly.
  if (sampleCount == 1) {
    if (c.pTextLayerTexture == nullptr) return false;
    IDirect3DSurface9* layer = nullptr;
    if (FAILED(c.pTextLayerTexture->GetSurfaceLevel(0, &layer))) return false;
    const HRESULT hr = d->StretchRect(c.pRenderTarget, nullptr, layer, nullptr, filter);
    layer->Release();
    if (FAILED(hr)) hrLast = hr;
    return SUCCEEDED(hr);
  }
  if (!BindStagedRenderTarget()) return false;
  // A running average: sample n is blended in with weight 1/(n+1) and the layer keeps the rest.
  // The weights run 255, 127, 85, 63, so after four passes each sample counts for about a quarter.
  const DWORD weight = 255u / static_cast<DWORD>(sampleIndex + 1);
  // The multiplication repeats the weight in all four channels: 127 is 0x7F and becomes
  // 0x7F7F7F7F.
  d->SetRenderState(D3DRS_BLENDFACTOR, weight * 0x01010101u);
  d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_BLENDFACTOR);
  d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVBLENDFACTOR);
  d->SetRenderState(D3DRS_LIGHTING, FALSE);
  d->SetRenderState(D3DRS_ZENABLE, FALSE);
  IDirect3DSurface9* layer = nullptr;
  if (c.pTextLayerTexture == nullptr || c.pTextLayerRTS == nullptr ||
      FAILED(c.pTextLayerTexture->GetSurfaceLevel(0, &layer))) {
    return false;
  }
  // The helper object redirects drawing into the layer, and its EndScene restores the previous
  // render target.
  c.pTextLayerRTS->BeginScene(layer, nullptr);
  if (sampleIndex == 0) d->Clear(0, nullptr, D3DCLEAR_TARGET, 0x00000000u, 1.0f, 0);
  const HRESULT hr = DrawScreenQuad();
  c.pTextLayerRTS->EndScene(0);
  layer->Release();
  ApplyDefaultSamplerStates();
  ApplyDefaultStageStates();
  d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  d->SetRenderState(D3DRS_LIGHTING, TRUE);
  d->SetRenderState(D3DRS_ZENABLE, TRUE);
  return SUCCEEDED(hr);
}

// Draws the texture over the whole target, using its alpha as the weight. At alpha 0.25 the normal
// mode takes a quarter of the texture and three quarters of the target; the inverted mode swaps
// those shares.
void CD3DRenderer::BlendOverlay(IDirect3DSurface9* target, IDirect3DTexture9* texture,
                                std::uint8_t bInvertAlpha) {
  if (pDevice == nullptr || pCurrentContext == nullptr) return;
  RenderContext& c = *pCurrentContext;
  IDirect3DDevice9* d = pDevice;
  d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
  d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
  d->SetTexture(0, texture);
  d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
  d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  d->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
  d->SetTexture(1, nullptr);
  d->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
  d->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
  d->SetRenderState(D3DRS_LIGHTING, FALSE);
  d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  if (bInvertAlpha == 0) {
    d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  } else {
    // Alpha 0 in the texture means opaque.
    d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_INVSRCALPHA);
    d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_SRCALPHA);
  }
  d->SetRenderState(D3DRS_ZENABLE, FALSE);
  // Alpha testing could discard pixels by their alpha value, and in inverted mode those with low
  // alpha are the ones that should cover the target.
  d->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
  if (c.pRenderToSurface != nullptr) {
    c.pRenderToSurface->BeginScene(target, nullptr);
    DrawScreenQuad();
    c.pRenderToSurface->EndScene(0);
  }
  ApplyDefaultSamplerStates();
  ApplyDefaultStageStates();
  d->SetRenderState(D3DRS_LIGHTING, TRUE);
  d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  d->SetRenderState(D3DRS_ZENABLE, TRUE);
  // The usual alpha blend factors are put back, so later code that merely enables blending does
  // not inherit the inverted pair.
  d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
}
