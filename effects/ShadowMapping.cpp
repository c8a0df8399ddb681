// Shadow modes and soft shadow maps: per light a depth map from the light, a shadow factor
// per camera pixel from the shadow effect, and the running average of those factors.
#include <algorithm>
#include <cstring>
#include <vector>

#include "contexts/RenderContext.h"
#include "drawing/ObjectParts.h"
#include "effects/EmbeddedEffects.h"
#include "renderer/CD3DRenderer.h"
#include "renderer/DeviceHelpers.h"
#include "scene/SceneDesc.h"

namespace {

// Position 12, normal 12, colour 4 and one texture coordinate pair 8 make 36 bytes, the stride
// DrawShadowPass gives to SetStreamSource.
constexpr DWORD kBufferVertexFvf = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE | D3DFVF_TEX1;

}  // namespace

// Swaps the context's shadow resources for those of the new mode and returns whether they are
// ready. Calling it with the current mode creates nothing and reports the flag from the earlier
// creation.
bool CD3DRenderer::SetShadowMode(std::uint8_t nMode) {
  RenderContext* c = pCurrentContext;
  if (c == nullptr || pDevice == nullptr || pD3D == nullptr) return false;
  if (nMode != c->nShadowMode) {
    // The resources of both modes are dropped before new ones are made, so a context holds one set
    // at a time and mode 0 ends up with none.
    r3d::SafeRelease(c->pShadowEffect);
    r3d::SafeRelease(c->pShadowMap);
    r3d::SafeRelease(c->pShadowMapDepth);
    r3d::SafeRelease(c->pLightMask);
    r3d::SafeRelease(c->pShadowMask);
    r3d::SafeRelease(c->pShadowMaskRTS);
    r3d::SafeRelease(c->pStencilMask);
    r3d::SafeRelease(c->pStencilMaskDepth);
    const UINT w = c->nWidth, h = c->nHeight;
    D3DSURFACE_DESC desc{};
    D3DFORMAT format = D3DFMT_A8R8G8B8;
    // The masks take the format of the context's render target; A8R8G8B8 is the fallback when
    // there is no target or its description fails.
    if (c->pRenderTarget != nullptr && SUCCEEDED(c->pRenderTarget->GetDesc(&desc)))
      format = desc.Format;
    // A failure does not stop the sequence: the flag, raised beforehand, drops to false and stays
    // there, while hrLast keeps the most recent failing code.
    auto check = [this](HRESULT hr, bool& ready) {
      if (FAILED(hr)) {
        hrLast = hr;
        ready = false;
      }
    };
    if (nMode == 1) {
      bShadowMapReady = true;
      // One 32-bit float channel holds the light depth, which the mask program compares with a
      // bias of 0.0005; 8-bit steps of about 0.004 would be too coarse.
      check(D3DXCreateTexture(pDevice, w, h, 1, D3DUSAGE_RENDERTARGET, D3DFMT_R32F, D3DPOOL_DEFAULT,
                              &c->pShadowMap),
            bShadowMapReady);
      // This surface has the size of both the shadow map and the light mask, so RenderShadowMaps
      // can use it for both passes.
      check(pDevice->CreateDepthStencilSurface(w, h, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, TRUE,
                                               &c->pShadowMapDepth, nullptr),
            bShadowMapReady);
      check(D3DXCreateTexture(pDevice, w, h, 1, D3DUSAGE_RENDERTARGET, format, D3DPOOL_DEFAULT,
                              &c->pLightMask),
            bShadowMapReady);
      check(D3DXCreateTexture(pDevice, w, h, 1, D3DUSAGE_RENDERTARGET, format, D3DPOOL_DEFAULT,
                              &c->pShadowMask),
            bShadowMapReady);
      check(D3DXCreateRenderToSurface(pDevice, w, h, format, FALSE, D3DFMT_UNKNOWN,
                                      &c->pShadowMaskRTS),
            bShadowMapReady);
      UINT size = 0;
      const void* bytes = r3d::ShadowEffectBytes(&size);
      ID3DXBuffer* errors = nullptr;
      check(D3DXCreateEffect(pDevice, bytes, size, nullptr, nullptr, D3DXFX_NOT_CLONEABLE, nullptr,
                             &c->pShadowEffect, &errors),
            bShadowMapReady);
      // The message buffer can be returned whether or not creation succeeded, so it is released
      // apart from the result check.
      if (errors != nullptr) errors->Release();
    } else if (nMode == 2) {
      bStencilShadowReady = true;
      check(D3DXCreateTexture(pDevice, w, h, 1, D3DUSAGE_RENDERTARGET, format, D3DPOOL_DEFAULT,
                              &c->pStencilMask),
            bStencilShadowReady);
      check(pDevice->CreateDepthStencilSurface(w, h, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, TRUE,
                                               &c->pStencilMaskDepth, nullptr),
            bStencilShadowReady);
    }
  }
  // The mode is stored even when a creation failed. A repeated call then returns false without
  // trying again; a new attempt needs a change to another mode first.
  c->nShadowMode = nMode;
  switch (nMode) {
    case 0:
      return true;
    case 1:
      return bShadowMapReady;
    case 2:
      return bStencilShadowReady;
    // An unknown mode is still stored, and the resources of the previous mode are already gone by
    // now.
    default:
      return false;
  }
}

// Draws the visible objects and then the text glyphs with one technique of the shadow effect, into
// whatever targets the caller has bound. The passes differ in the technique, the matrix parameter
// and the texture coordinate setup. The caller sets the remaining effect parameters beforehand. A
// failed draw goes to hrLast but does not change the return value.
bool CD3DRenderer::DrawShadowPass(const SceneDesc* scene, IDirect3DVertexBuffer9* vertexBuffer,
                                  IDirect3DIndexBuffer9* indexBuffer,
                                  const std::vector<std::vector<int>>& partFirstVertex,
                                  const std::vector<std::vector<int>>& partFirstIndex,
                                  const std::vector<int>& drawOrder, const D3DXMATRIX& view,
                                  bool depthPass) {
  RenderContext* c = pCurrentContext;
  IDirect3DDevice9* d = pDevice;
  if (d == nullptr || c == nullptr || c->pShadowEffect == nullptr || scene == nullptr) return false;
  ID3DXEffect* fx = c->pShadowEffect;
  const char* matrix = depthPass ? "g_mLightWorldView" : "g_mWorldView";
  // White suits both targets: in the depth map it is 1.0, the far plane, so empty texels cast no
  // shadow, and in the light mask it means undarkened.
  d->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0x00FFFFFF, 1.0f, 0);
  fx->SetTechnique(depthPass ? "RenderSoftShadowMap" : "RenderSoftShadow");
  if (depthPass) {
    d->SetTextureStageState(1, D3DTSS_TEXCOORDINDEX, 1);
    d->SetTextureStageState(2, D3DTSS_TEXCOORDINDEX, 2);
  }
  d->SetFVF(kBufferVertexFvf);
  d->SetStreamSource(0, vertexBuffer, 0, 36);
  if (indexBuffer != nullptr) d->SetIndices(indexBuffer);
  d->BeginScene();

  const bool indexed = scene->bIndexedGeometry != 0;
  for (int o : drawOrder) {
    // Checking the range before indexing pObjects lets a stale or foreign entry in the draw order
    // be skipped.
    if (o < 0 || o >= scene->nObjects || scene->pObjects[o].bVisible == 0) continue;
    const SceneObject& obj = scene->pObjects[o];
    const D3DXMATRIX world = r3d::MatrixFromFloats(obj.mWorld);
    D3DXMATRIX worldView;
    D3DXMatrixMultiply(&worldView, &world, &view);
    // Set before Begin and BeginPass, because a parameter changed inside an active pass would need
    // CommitChanges to take effect.
    fx->SetMatrix(matrix, &worldView);
    UINT passes = 0;
    if (FAILED(fx->Begin(&passes, 0))) continue;
    for (UINT p = 0; p < passes; ++p) {
      fx->BeginPass(p);
      const HRESULT hr = r3d::DrawObjectParts(d, obj, static_cast<std::size_t>(o), indexed,
                                              partFirstVertex, partFirstIndex);
      if (FAILED(hr)) hrLast = hr;
      fx->EndPass();
    }
    fx->End();
  }

  // Glyph meshes are drawn with counter-clockwise culling; D3DCULL_CW is set again after EndScene
  // so that later draws and the next pass start from it.
  d->SetRenderState(D3DRS_CULLMODE, D3DCULL_CCW);
  // Takes the smaller of the prepared groups and the scene's texts. Clamping nTexts at 0 before
  // the cast keeps a negative count from turning into a huge unsigned one.
  const std::size_t groups =
      scene->pTexts != nullptr
          ? std::min(c->textGroups.size(), static_cast<std::size_t>(std::max(scene->nTexts, 0)))
          : 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const SceneText& text = scene->pTexts[g];
    if (text.pMatrices == nullptr || text.nMatrixIndex < 0 || text.nMatrixIndex >= text.nMatrices)
      continue;
    TextGroup& group = c->textGroups[g];
    // Each matrix takes 16 floats, so index 2 starts at float 32. The check above keeps the index
    // inside nMatrices.
    group.mGroup = r3d::MatrixFromFloats(text.pMatrices + static_cast<std::size_t>(text.nMatrixIndex) * 16);
    // Declared outside the glyph loop and passed by address, so whatever ComputeGlyphMatrix leaves
    // in it reaches the next glyph. Glyphs must therefore be visited in order.
    int pathIndex = text.nMatrixIndex;
    for (std::size_t i = 0; i < group.glyphs.size(); ++i) {
      // A reference rather than a copy, so that mWorld below is read from the group as it stands
      // after ComputeGlyphMatrix has run.
      const TextGlyph& glyph = group.glyphs[i];
      if (glyph.nGlyph < 0 || static_cast<std::size_t>(glyph.nGlyph) >= c->glyphCache.size())
        continue;
      ID3DXMesh* mesh = c->glyphCache[glyph.nGlyph].pMesh;
      // A cache entry without a mesh has nothing to draw; it is skipped before the matrix call, so
      // it leaves pathIndex alone.
      if (mesh == nullptr) continue;
      ComputeGlyphMatrix(&text, static_cast<unsigned>(g), static_cast<unsigned>(i), &pathIndex);
      D3DXMATRIX glyphView;
      D3DXMatrixMultiply(&glyphView, &glyph.mWorld, &view);
      fx->SetMatrix(matrix, &glyphView);
      UINT passes = 0;
      if (FAILED(fx->Begin(&passes, 0))) continue;
      for (UINT p = 0; p < passes; ++p) {
        fx->BeginPass(p);
        // DrawSubset binds the mesh's own vertex and index buffers, replacing those set above.
        // That is why the objects have to be drawn before the text.
        const HRESULT hr = mesh->DrawSubset(0);
        if (FAILED(hr)) hrLast = hr;
        fx->EndPass();
      }
      fx->End();
    }
  }
  d->EndScene();
  d->SetRenderState(D3DRS_CULLMODE, D3DCULL_CW);
  return true;
}

bool CD3DRenderer::DrawShadowDepth(const SceneDesc* scene, IDirect3DVertexBuffer9* vertexBuffer,
                                   IDirect3DIndexBuffer9* indexBuffer,
                                   const std::vector<std::vector<int>>& partFirstVertex,
                                   const std::vector<std::vector<int>>& partFirstIndex,
                                   const std::vector<int>& drawOrder, const D3DXMATRIX& lightView) {
  // Expects the shadow map as render target and g_mLightProj already set; lightView takes the
  // place of the camera view.
  return DrawShadowPass(scene, vertexBuffer, indexBuffer, partFirstVertex, partFirstIndex,
                        drawOrder, lightView, true);
}

bool CD3DRenderer::DrawLightMask(const SceneDesc* scene, IDirect3DVertexBuffer9* vertexBuffer,
                                 IDirect3DIndexBuffer9* indexBuffer,
                                 const std::vector<std::vector<int>>& partFirstVertex,
                                 const std::vector<std::vector<int>>& partFirstIndex,
                                 const std::vector<int>& drawOrder, const D3DXMATRIX& cameraView) {
  // Expects the light mask as render target and the depth pass for the same light finished, with
  // the map bound to g_txShadow and the light parameters set.
  return DrawShadowPass(scene, vertexBuffer, indexBuffer, partFirstVertex, partFirstIndex,
                        drawOrder, cameraView, false);
}

// Blends one light's mask into pShadowMask with a full-screen quad. Lights must come in order from
// index 0, because the weight assumes that exactly lightIndex masks are already averaged in. The
// unnamed light count is not used.
bool CD3DRenderer::AccumulateShadowMask(std::uint32_t lightIndex, std::uint32_t,
                                        IDirect3DTexture9* lightMask) {
  RenderContext* c = pCurrentContext;
  IDirect3DDevice9* d = pDevice;
  if (d == nullptr || c == nullptr || c->pShadowMaskRTS == nullptr || c->pShadowMask == nullptr)
    return false;
  d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
  d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
  d->SetTexture(0, lightMask);
  d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
  // Alpha comes from the texture factor and not from the mask, so every pixel is blended with the
  // same weight.
  d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  d->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TFACTOR);
  d->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
  d->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
  // Weight a / 255 with a = 255 / (i + 1): the running average of the masks 0 to i, up to the
  // integer rounding of a (the second light gets 127/255, not one half).
  const DWORD weight = 255u / (lightIndex + 1u);
  d->SetRenderState(D3DRS_LIGHTING, FALSE);
  // The weight sits in the top byte, the alpha of an ARGB colour: index 1 gives 127 and
  // 0x7F000000. From index 255 on the integer division yields 0 and the mask no longer changes the
  // average.
  d->SetRenderState(D3DRS_TEXTUREFACTOR, weight << 24);
  d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  // The result is mask * a + previous * (1 - a). A first mask of 1.0 followed by a second of 0.0
  // leaves 1.0 * 128/255, about 0.502.
  d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  // The quad has to cover the whole mask, so no depth left from the light mask pass may reject it.
  d->SetRenderState(D3DRS_ZENABLE, FALSE);
  bool drawn = true;
  IDirect3DSurface9* surface = nullptr;
  // GetSurfaceLevel adds a reference, which is released after the scene whether or not BeginScene
  // succeeded.
  c->pShadowMask->GetSurfaceLevel(0, &surface);
  if (surface != nullptr && SUCCEEDED(c->pShadowMaskRTS->BeginScene(surface, nullptr))) {
    // Only the first light clears; later ones need the average accumulated so far.
    if (lightIndex == 0) d->Clear(0, nullptr, D3DCLEAR_TARGET, 0x00000000, 1.0f, 0);
    drawn = SUCCEEDED(DrawScreenQuad());
    c->pShadowMaskRTS->EndScene(D3DX_FILTER_LINEAR);
  }
  if (surface != nullptr) surface->Release();
  // The light mask becomes a render target again for the next light, so it must not stay bound as
  // a texture.
  d->SetTexture(0, nullptr);
  // Puts back the stage and sampler states changed for the quad, and the render states after them,
  // since the next light's passes and the main rendering share this device.
  ApplyDefaultStageStates();
  ApplyDefaultSamplerStates();
  d->SetRenderState(D3DRS_LIGHTING, TRUE);
  d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  d->SetRenderState(D3DRS_ZENABLE, TRUE);
  return drawn;
}

// Runs three steps for each light: depth seen from the light, mask seen from the camera, then
// blending into the average. All lights reuse one shadow map and one light mask, so each light
// must finish all three before the next begins. The averaged result is left in pShadowMask.
void CD3DRenderer::RenderShadowMaps(const SceneDesc* scene) {
  RenderContext* c = pCurrentContext;
  IDirect3DDevice9* d = pDevice;
  if (d == nullptr || c == nullptr || scene == nullptr) return;
  // These are the resources of mode 1. SetShadowMode releases them on a change to another mode,
  // and then this method does nothing.
  if (c->pShadowEffect == nullptr || c->pShadowMap == nullptr || c->pShadowMapDepth == nullptr ||
      c->pLightMask == nullptr || c->pShadowMask == nullptr || c->pShadowMaskRTS == nullptr)
    return;
  IDirect3DSurface9* savedDepth = nullptr;
  // The returned surface carries a reference of its own, released at the end after it has been
  // bound again.
  d->GetDepthStencilSurface(&savedDepth);
  const SceneCamera& camera = scene->cameras[1];
  float v[16], p[16];
  BuildViewMatrix(v, &camera, 0.0f, 0);
  BuildProjectionMatrix(p, &camera, static_cast<int>(c->nFullWidth),
                        static_cast<int>(c->nFullHeight), static_cast<int>(c->nWidth),
                        static_cast<int>(c->nHeight), 0.0f, 0.0f, c->bContextAspect != 0, 0.0f);
  const D3DXMATRIX V = r3d::MatrixFromFloats(v), P = r3d::MatrixFromFloats(p);
  D3DXMATRIX inverseView;
  // D3DXMatrixInverse returns null for a matrix that has no inverse; the identity then keeps
  // inverseView defined.
  if (D3DXMatrixInverse(&inverseView, nullptr, &V) == nullptr) D3DXMatrixIdentity(&inverseView);

  IDirect3DSurface9* mapSurface = nullptr;
  IDirect3DSurface9* maskSurface = nullptr;
  c->pShadowMap->GetSurfaceLevel(0, &mapSurface);
  c->pLightMask->GetSurfaceLevel(0, &maskSurface);
  // Bound once for both passes of all lights, which works because DrawShadowPass clears depth at
  // its start.
  d->SetDepthStencilSurface(c->pShadowMapDepth);
  ID3DXEffect* fx = c->pShadowEffect;
  // A null index buffer makes DrawShadowPass leave the device's index binding untouched.
  IDirect3DIndexBuffer9* indices = scene->bIndexedGeometry != 0 ? c->pIndexBuffer : nullptr;
  std::vector<int> drawOrder;
  const int lightCount = scene->pLights != nullptr ? scene->nLights : 0;
  // If either surface is missing the loop does not run, but the targets are still restored and the
  // references released below.
  for (int i = 0; i < lightCount && mapSurface != nullptr && maskSurface != nullptr; ++i) {
    const SceneLight& light = scene->pLights[i];
    const D3DXVECTOR3 eye(light.vPosition[0], light.vPosition[1], light.vPosition[2]);
    const D3DXVECTOR3 at(camera.vTarget[0], camera.vTarget[1], camera.vTarget[2]);
    const D3DXVECTOR3 up(camera.vUp[0], camera.vUp[1], camera.vUp[2]);
    D3DXMATRIX LV;
    // The light looks from its own position towards the camera's target, whatever its type or
    // vDirection, so the map is centred on what the camera looks at.
    D3DXMatrixLookAtRH(&LV, &eye, &at, &up);
    float lightView[16];
    // BuildDrawOrder takes a pointer to a plain array of 16 floats, the same layout as D3DXMATRIX.
    std::memcpy(lightView, &LV, sizeof lightView);
    // The order is built once from the light's view and used for both passes, the camera's mask
    // pass included.
    BuildDrawOrder(scene, drawOrder, false, &lightView, 0, 1);
    D3DXMATRIX LP;
    // The vertical field of view is 72 degrees for type 2 and 60 degrees otherwise, with a square
    // aspect. Geometry nearer than 1 or farther than 1000 units from the light is clipped from the
    // map.
    D3DXMatrixPerspectiveFovRH(&LP, light.nType == 2 ? 1.2566371f : 1.0471976f, 1.0f, 1.0f,
                               1000.0f);
    D3DXVECTOR4 lightPos;
    // The position goes to camera view space, where the mask program computes the vector from
    // light to pixel. D3DXVec3Transform takes w as 1, so the translation applies.
    D3DXVec3Transform(&lightPos, &eye, &V);
    D3DXVECTOR4 direction(light.vDirection[0], light.vDirection[1], light.vDirection[2], 0.0f);
    // Type 0 uses the direction from the light to the camera's target instead of vDirection. The w
    // of 0 keeps the view translation out of the transform.
    if (light.nType == 0) direction = D3DXVECTOR4(at.x - eye.x, at.y - eye.y, at.z - eye.z, 0.0f);
    D3DXVECTOR4 viewDirection;
    D3DXVec4Transform(&viewDirection, &direction, &V);
    D3DXVECTOR3 lightDir(viewDirection.x, viewDirection.y, viewDirection.z);
    D3DXVec3Normalize(&lightDir, &lightDir);
    // This is the mask's lowest value for pixels facing the light. A white light gives 0.4 in full
    // shadow and 0.5 * 0.6 + 0.4 = 0.7 when half the taps are lit.
    const D3DXVECTOR4 ambient(0.4f * light.vColor[0], 0.4f * light.vColor[1],
                              0.4f * light.vColor[2], 1.0f);
    D3DXMATRIX M, viewToLight;
    // With row vectors the left matrix applies first: camera view to world, world to light view,
    // then the light's projection. The mask program thus finds a pixel's place in the map from its
    // view-space position.
    D3DXMatrixMultiply(&viewToLight, &inverseView, &LV);
    D3DXMatrixMultiply(&M, &viewToLight, &LP);

    // The depth pass comes first, because the mask pass samples the map it fills.
    d->SetRenderTarget(0, mapSurface);
    fx->SetMatrix("g_mLightProj", &LP);
    DrawShadowDepth(scene, c->pVertexBuffer, indices, c->partFirstVertex, c->partFirstIndex,
                    drawOrder, LV);

    // Moving the render target to the mask also frees the shadow map to be bound as a texture, as
    // it cannot be read while it is being drawn to.
    d->SetRenderTarget(0, maskSurface);
    fx->SetInt("g_iSMWidth", static_cast<INT>(c->nWidth));
    fx->SetInt("g_iSMHeight", static_cast<INT>(c->nHeight));
    const D3DXVECTOR4 pos4(lightPos.x, lightPos.y, lightPos.z, 1.0f);
    const D3DXVECTOR4 dir4(lightDir.x, lightDir.y, lightDir.z, 0.0f);
    fx->SetVector("g_vLightPos", &pos4);
    fx->SetVector("g_vLightDir", &dir4);
    fx->SetVector("g_vLightAmbient", &ambient);
    fx->SetMatrix("g_mProj", &P);
    fx->SetMatrix("g_mViewToLightProj", &M);
    fx->SetTexture("g_txShadow", c->pShadowMap);
    DrawLightMask(scene, c->pVertexBuffer, indices, c->partFirstVertex, c->partFirstIndex,
                  drawOrder, V);
    // Unbinds the map from the effect before the next light renders into it.
    fx->SetTexture("g_txShadow", nullptr);

    // Must happen before the next light, whose mask pass clears and overwrites pLightMask.
    AccumulateShadowMask(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(lightCount),
                         c->pLightMask);
  }
  // Rebinds the context's target and the earlier depth surface before the local references are
  // dropped. pRenderTarget belongs to the context and is not released here.
  d->SetRenderTarget(0, c->pRenderTarget);
  d->SetDepthStencilSurface(savedDepth);
  if (savedDepth != nullptr) savedDepth->Release();
  if (mapSurface != nullptr) mapSurface->Release();
  if (maskSurface != nullptr) maskSurface->Release();
}
