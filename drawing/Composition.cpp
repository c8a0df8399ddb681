// Placing a rendered pass into the context's composition texture: anti-aliasing passes as a
// running average, stereo eyes side by side, as a red/cyan anaglyph or full frame; and the
// host's own eye composition with delivery.
#include "contexts/RenderContext.h"
#include "renderer/CD3DRenderer.h"
#include "scene/HostDelivery.h"

namespace {

// Copies the context's render target into its composition texture, and for a host that composes
// eyes itself also hands the result on. ComposeSample runs per pass: a lone pass outside the
// anaglyph layout is a plain StretchRect, while other passes go through BindStagedRenderTarget,
// which makes the frame a texture, and are then blended in as a screen quad. ComposeStereoEye
// places one eye without averaging and then presents or reads back the composition. The
// composition texture carries the state between calls, so pass 0 must come first and eye 1 before
// eye 2: they clear what later calls blend onto.
constexpr DWORD kColouredQuadFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;
static_assert(kColouredQuadFvf == 0x144);
constexpr D3DCOLOR kOpaqueBlack = 0xff000000u;
constexpr D3DCOLOR kWhite = 0xffffffffu;
constexpr D3DCOLOR kCyan = 0xff00ffffu;
constexpr D3DCOLOR kRed = 0xffff0000u;

// Side by side: with an odd width the middle column belongs to neither half.
RECT LeftHalf(const RenderContext& c) {
  return RECT{0, 0, static_cast<LONG>(c.nWidth / 2), static_cast<LONG>(c.nHeight)};
}
RECT RightHalf(const RenderContext& c) {
  return RECT{static_cast<LONG>((c.nWidth + 1) / 2), 0, static_cast<LONG>(c.nWidth),
              static_cast<LONG>(c.nHeight)};
}
RECT WholeFrame(const RenderContext& c) {
  return RECT{0, 0, static_cast<LONG>(c.nWidth), static_cast<LONG>(c.nHeight)};
}

// Both caps are needed because the weighted blend uses the constant factor on the source and its
// inverse on the destination.
bool HasBlendFactor(const RenderContext& c) {
  return (c.settings.caps.SrcBlendCaps & D3DPBLENDCAPS_BLENDFACTOR) != 0 &&
         (c.settings.caps.DestBlendCaps & D3DPBLENDCAPS_BLENDFACTOR) != 0;
}

}  // namespace

// Fills a four-vertex strip in the order top left, bottom left, top right, bottom right, already
// in screen space (rhw 1). Direct3D 9 puts pixel centres at whole coordinates but texel centres at
// halves, so the half-pixel shift lines them up: a 640 wide rectangle runs from -0.5 to 639.5, and
// an unscaled frame is copied without blur.
void CD3DRenderer::BuildScreenQuad(r3d::ColouredQuadVertex vertices[4], const RECT& rect,
                                   D3DCOLOR colour) {
  const float left = static_cast<float>(rect.left) - 0.5f;
  const float top = static_cast<float>(rect.top) - 0.5f;
  const float right = static_cast<float>(rect.right) - 0.5f;
  const float bottom = static_cast<float>(rect.bottom) - 0.5f;
  vertices[0] = {left, top, 1.0f, 1.0f, colour, 0.0f, 0.0f};
  vertices[1] = {left, bottom, 1.0f, 1.0f, colour, 0.0f, 1.0f};
  vertices[2] = {right, top, 1.0f, 1.0f, colour, 1.0f, 0.0f};
  vertices[3] = {right, bottom, 1.0f, 1.0f, colour, 1.0f, 1.0f};
}

// Returns true once the pass is in the composition or was deliberately left out, as later anaglyph
// passes are. nEye is 0 for mono, 1 for the left eye and 2 for the right. sampleCount only selects
// the direct copy; the weight depends on sampleIndex alone, so passes must arrive in order from 0.
bool CD3DRenderer::ComposeSample(int sampleIndex, int sampleCount, std::uint8_t nEye) {
  if (pDevice == nullptr || pCurrentContext == nullptr) return false;
  RenderContext& c = *pCurrentContext;
  IDirect3DDevice9* d = pDevice;
  const auto filter = static_cast<D3DTEXTUREFILTERTYPE>(c.settings.stretchRectFilter);

  // With one pass there is nothing to average, so StretchRect resolves and scales in one step.
  // Layout 1 is excluded because its colour filtering needs a drawn quad.
  if (sampleCount == 1 && c.nStereoLayout != 1) {
    if (c.pCompositionTexture == nullptr) return false;
    IDirect3DSurface9* composition = nullptr;
    if (FAILED(c.pCompositionTexture->GetSurfaceLevel(0, &composition))) return false;
    RECT half{};
    // A null destination means the whole surface; only side-by-side eyes narrow it.
    const RECT* destination = nullptr;
    if (nEye != 0 && c.nStereoLayout == 0) {
      half = nEye == 1 ? LeftHalf(c) : RightHalf(c);
      destination = &half;
    }
    const HRESULT hr = d->StretchRect(c.pRenderTarget, nullptr, composition, destination, filter);
    composition->Release();
    if (FAILED(hr)) hrLast = hr;
    return SUCCEEDED(hr);
  }

  if (!BindStagedRenderTarget()) return false;

  // Pass i enters with weight 1 / (i + 1), which keeps a running average of the passes.
  const DWORD weight = 255u / static_cast<DWORD>(sampleIndex + 1);
  HRESULT hr = S_OK;
  // The weight replaces the frame's alpha here, which is acceptable only if that alpha is not
  // wanted or the device has no blend factor. Weights run 255, 127, 85, so passes of 90, 30 and 60
  // give 90, then about 60, then 60. From sampleIndex 255 on, the integer division yields 0 and a
  // pass adds nothing.
  if (c.bTransparentBackground == 0 || !HasBlendFactor(c)) {
    d->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TFACTOR);
    d->SetRenderState(D3DRS_TEXTUREFACTOR, weight << 24);
    d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  } else {
    // The frame keeps its own alpha: the weight comes from the blend factor instead.
    d->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    // The multiplication repeats the weight in all four bytes, 127 becoming 0x7f7f7f7f, so alpha
    // is averaged just like the colours.
    d->SetRenderState(D3DRS_BLENDFACTOR, weight * 0x01010101u);
    d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_BLENDFACTOR);
    d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVBLENDFACTOR);
  }
  d->SetRenderState(D3DRS_LIGHTING, FALSE);
  d->SetRenderState(D3DRS_ZENABLE, FALSE);

  IDirect3DSurface9* composition = nullptr;
  if (c.pCompositionTexture == nullptr ||
      FAILED(c.pCompositionTexture->GetSurfaceLevel(0, &composition))) {
    return false;
  }
  // The render-to-surface helper opens the device scene itself, and scenes do not nest, so none
  // may be open here.
  c.pRenderToSurface->BeginScene(composition, nullptr);

  hr = S_OK;
  r3d::ColouredQuadVertex quad[4];
  auto drawQuad = [&](const RECT& rect, D3DCOLOR colour) {
    BuildScreenQuad(quad, rect, colour);
    d->SetFVF(kColouredQuadFvf);
    hr = d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(r3d::ColouredQuadVertex));
    if (FAILED(hr)) hrLast = hr;
  };
  // Pass 0 has full weight and overwrites what its quad covers; the clear matters for pixels
  // outside the quad, such as the other half or the middle column of an odd width.
  auto clearOnFirstPass = [&] {
    if (sampleIndex == 0) d->Clear(0, nullptr, D3DCLEAR_TARGET, kOpaqueBlack, 1.0f, 0);
  };
  if (nEye == 0) {
    clearOnFirstPass();
    hr = DrawScreenQuad();
  } else if (c.nStereoLayout == 0) {
    if (nEye == 1) {
      clearOnFirstPass();
      drawQuad(LeftHalf(c), kWhite);
    } else {
      // No clear for this eye, since it would wipe the left half already composed.
      drawQuad(RightHalf(c), kWhite);
    }
  } else if (c.nStereoLayout == 2 || c.nStereoLayout == 3) {
    // Both eyes fill the same frame. Eye 2 needs no clear because its own pass 0, at full weight,
    // replaces eye 1's picture.
    if (nEye == 1) clearOnFirstPass();
    drawQuad(WholeFrame(c), kWhite);
  } else {
    // Anaglyph: only the first pass of each eye reaches the frame, at full weight.
    d->SetRenderState(D3DRS_TEXTUREFACTOR, 0xffffffffu);
    // Which of the two factors is in use depends on the branch taken above, so both are set to
    // full weight.
    d->SetRenderState(D3DRS_BLENDFACTOR, 0xffffffffu);
    if (sampleIndex == 0) {
      d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
      d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
      d->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
      // Modulating by cyan keeps green and blue of the left eye, and red keeps only red of the
      // right eye, which is added on top. Left (200, 100, 50) and right (80, 60, 40) give (0, 100,
      // 50) and then (80, 100, 50).
      if (nEye == 1) {
        d->Clear(0, nullptr, D3DCLEAR_TARGET, kOpaqueBlack, 1.0f, 0);
        drawQuad(WholeFrame(c), kCyan);
      } else if (nEye == 2) {
        d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE);
        d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
        drawQuad(WholeFrame(c), kRed);
      }
    }
  }
  c.pRenderToSurface->EndScene(0);
  composition->Release();

  // Later drawing expects the default states, so the quad's blending, lighting and depth settings
  // are undone before returning.
  ApplyDefaultSamplerStates();
  ApplyDefaultStageStates();
  d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  d->SetRenderState(D3DRS_LIGHTING, TRUE);
  d->SetRenderState(D3DRS_ZENABLE, TRUE);
  return SUCCEEDED(hr);
}

// Copies the render target into the staging texture, because a multisampled surface cannot be
// sampled directly, and binds that texture to stage 0 with its colour and alpha passed through
// unchanged. The caller must have checked the device and context. ComposeSample then overrides the
// alpha source or the colour operation as its blend needs.
bool CD3DRenderer::BindStagedRenderTarget() {
  RenderContext& c = *pCurrentContext;
  IDirect3DDevice9* d = pDevice;
  if (c.pStagingTexture == nullptr) return false;
  IDirect3DSurface9* staging = nullptr;
  if (FAILED(c.pStagingTexture->GetSurfaceLevel(0, &staging))) return false;
  const HRESULT hr = d->StretchRect(c.pRenderTarget, nullptr, staging, nullptr,
                                    static_cast<D3DTEXTUREFILTERTYPE>(c.settings.stretchRectFilter));
  staging->Release();
  if (FAILED(hr)) {
    hrLast = hr;
    return false;
  }
  d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
  d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
  d->SetTexture(0, c.pStagingTexture);
  d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
  d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  d->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
  d->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
  d->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
  return true;
}

// Adds one eye to the composition and delivers the whole composition on each call, so for side by
// side and anaglyph only the call for the second eye yields both. With a present window pBuffer is
// not used; without one, a null buffer returns false although the eye has already been composed.
bool CD3DRenderer::ComposeStereoEye(void* pBuffer, unsigned int nStride, std::uint8_t nEye) {
  if (pDevice == nullptr || pCurrentContext == nullptr) return false;
  RenderContext& c = *pCurrentContext;
  IDirect3DDevice9* d = pDevice;
  BindContextTargets();
  c.nHostStride = nStride;
  const auto filter = static_cast<D3DTEXTUREFILTERTYPE>(c.settings.stretchRectFilter);
  if (c.pCompositionTexture == nullptr) return false;
  IDirect3DSurface9* composition = nullptr;
  if (FAILED(c.pCompositionTexture->GetSurfaceLevel(0, &composition))) return false;

  // The eye takes the full frame here, replacing whatever an earlier call composed.
  if (nEye == 0 || c.nStereoLayout == 2 || c.nStereoLayout == 3) {
    d->StretchRect(c.pRenderTarget, nullptr, composition, nullptr, filter);
  } else if (c.nStereoLayout == 0) {
    const RECT half = nEye == 1 ? LeftHalf(c) : RightHalf(c);
    d->StretchRect(c.pRenderTarget, nullptr, composition, &half, filter);
  } else {
    IDirect3DSurface9* staging = nullptr;
    if (c.pStagingTexture == nullptr ||
        FAILED(c.pStagingTexture->GetSurfaceLevel(0, &staging))) {
      composition->Release();
      return false;
    }
    const HRESULT copied = d->StretchRect(c.pRenderTarget, nullptr, staging, nullptr, filter);
    staging->Release();
    if (FAILED(copied)) {
      hrLast = copied;
      composition->Release();
      return false;
    }
    d->SetTexture(0, c.pStagingTexture);
    d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
    d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    d->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    d->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
    d->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    d->SetRenderState(D3DRS_LIGHTING, FALSE);
    d->SetRenderState(D3DRS_ZENABLE, FALSE);
    c.pRenderToSurface->BeginScene(composition, nullptr);
    r3d::ColouredQuadVertex quad[4];
    HRESULT hr = S_OK;
    if (nEye == 1) {
      d->Clear(0, nullptr, D3DCLEAR_TARGET, kOpaqueBlack, 1.0f, 0);
      BuildScreenQuad(quad, WholeFrame(c), kCyan);
      d->SetFVF(kColouredQuadFvf);
      hr = d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof quad[0]);
    } else if (nEye == 2) {
      // Additive blending leaves the left eye's green and blue in place, as the red quad
      // contributes zero to them.
      d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
      d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE);
      d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
      BuildScreenQuad(quad, WholeFrame(c), kRed);
      d->SetFVF(kColouredQuadFvf);
      hr = d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof quad[0]);
    }
    if (FAILED(hr)) hrLast = hr;
    c.pRenderToSurface->EndScene(0);
  }

  if (c.hPresentWindow != nullptr) {
    // This overwrites the rendered eye with the composition, so the render target no longer holds
    // the eye alone afterwards.
    d->StretchRect(composition, nullptr, c.pRenderTarget, nullptr, filter);
    d->Present(nullptr, nullptr, c.hPresentWindow, nullptr);
  } else if (c.pReadbackSurface != nullptr) {
    // The composition lives in video memory; the copy to the system memory surface is what lets
    // the CPU read the pixels for the host buffer.
    d->GetRenderTargetData(composition, c.pReadbackSurface);
  }
  composition->Release();

  if (c.hPresentWindow == nullptr) {
    if (pBuffer == nullptr || c.pReadbackSurface == nullptr) return false;
    if (!frameDelivery.Copy(c.pReadbackSurface, pBuffer, nStride, c.nWidth, c.nHeight,
                            c.bTransparentBackground != 0, &hrLast)) {
      c.pReadbackSurface->UnlockRect();
      return false;
    }
  }
  // Unbinds the textures so that the staging texture is not still a sampling source when it is
  // next written.
  d->SetTexture(0, nullptr);
  d->SetTexture(1, nullptr);
  return true;
}
