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

bool CD3DRenderer::SetShadowMode(std::uint8_t) { return false; }

bool CD3DRenderer::SetMotionBlur(bool, float) { return false; }

void CD3DRenderer::OverlayImage(const void*, int, IDirect3DSurface9*) {}

void CD3DRenderer::RenderMotionBlurFrame(const SceneDesc*, unsigned int, std::uint8_t) {}

bool CD3DRenderer::ComposeStereoEye(void*, unsigned int, std::uint8_t) { return false; }
