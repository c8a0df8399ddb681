// The baseline of fixed-function state that every drawing step starts from. The results of
// the individual calls are not checked: each state is valid on every device that passed the
// capability test.
#include "renderer/CD3DRenderer.h"

bool CD3DRenderer::ApplyDefaultRenderStates() {
  if (pDevice == nullptr) return false;
  IDirect3DDevice9* d = pDevice;
  d->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
  d->SetRenderState(D3DRS_ZWRITEENABLE, TRUE);
  d->SetRenderState(D3DRS_SHADEMODE, D3DSHADE_GOURAUD);
  d->SetRenderState(D3DRS_FILLMODE, D3DFILL_SOLID);
  d->SetRenderState(D3DRS_CLIPPING, TRUE);
  d->SetRenderState(D3DRS_CULLMODE, bFlatDrawing ? D3DCULL_NONE : D3DCULL_CW);
  d->SetRenderState(D3DRS_LIGHTING, TRUE);
  d->SetRenderState(D3DRS_SPECULARENABLE, TRUE);
  d->SetRenderState(D3DRS_NORMALIZENORMALS, TRUE);
  d->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_COLOR1);
  d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  d->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
  d->SetRenderState(D3DRS_WRAP0, 0);
  return true;
}

bool CD3DRenderer::ApplyDefaultSamplerStates() {
  if (pDevice == nullptr) return false;
  IDirect3DDevice9* d = pDevice;
  d->SetSamplerState(0, D3DSAMP_MIPFILTER, D3DTEXF_LINEAR);
  d->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_MIRROR);
  d->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_MIRROR);
  d->SetSamplerState(0, D3DSAMP_ADDRESSW, D3DTADDRESS_MIRROR);
  d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
  d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
  return true;
}

// Normal drawing shows the texture colour with the vertex alpha blended towards the texture
// alpha; flat drawing passes the lit vertex colour through and multiplies the alphas.
bool CD3DRenderer::ApplyDefaultStageStates() {
  if (pDevice == nullptr) return false;
  IDirect3DDevice9* d = pDevice;
  d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
  d->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_CURRENT);
  d->SetTextureStageState(0, D3DTSS_COLOROP, bFlatDrawing ? D3DTOP_SELECTARG2 : D3DTOP_SELECTARG1);
  d->SetTextureStageState(0, D3DTSS_ALPHAARG1, bFlatDrawing ? D3DTA_TEXTURE : D3DTA_DIFFUSE);
  d->SetTextureStageState(0, D3DTSS_ALPHAARG2, bFlatDrawing ? D3DTA_CURRENT : D3DTA_TEXTURE);
  d->SetTextureStageState(0, D3DTSS_ALPHAOP,
                          bFlatDrawing ? D3DTOP_MODULATE : D3DTOP_BLENDTEXTUREALPHA);
  return true;
}
