// Operations whose subsystems are not built yet. Each does the least its contract allows
// (false, 0 or nothing), never touching the device; the subsystem that implements an
// operation removes it from this file.
#include "CD3DRenderer.h"

bool CD3DRenderer::RenderSceneToSurface(void*, unsigned int, const SceneDesc*, unsigned int, bool,
                                        std::uint8_t, IDirect3DSurface9*) {
  return false;
}

bool CD3DRenderer::RenderScene(void*, unsigned int, const SceneDesc*, unsigned int, bool,
                               std::uint8_t) {
  return false;
}

bool CD3DRenderer::PickObject(const SceneDesc*, unsigned int, unsigned int, unsigned int, int*,
                              int*, int*, int*) {
  return false;
}

bool CD3DRenderer::SetShadowMode(std::uint8_t) { return false; }

HRESULT CD3DRenderer::SetText3D(unsigned int, const D3DXMATRIX*, const WCHAR*, const LOGFONTW*,
                                void*, float, float) {
  return E_NOTIMPL;
}

bool CD3DRenderer::ClearText3D(unsigned int) { return false; }

bool CD3DRenderer::SetText3DAlignment(unsigned int, unsigned int) { return false; }

void CD3DRenderer::DrawText3D(const SceneDesc*) {}

bool CD3DRenderer::SetMotionBlur(bool, float) { return false; }

void CD3DRenderer::OverlayImage(const void*, int, IDirect3DSurface9*) {}

void CD3DRenderer::RenderMotionBlurFrame(const SceneDesc*, unsigned int, std::uint8_t) {}

int CD3DRenderer::GetPartScreenCoverage(const SceneDesc*, int, int) { return 0; }

bool CD3DRenderer::RenderSceneToContext(const SceneDesc*, unsigned int, RenderContext*,
                                        std::uint8_t) {
  return false;
}

bool CD3DRenderer::ComposeStereoEye(void*, unsigned int, std::uint8_t) { return false; }
