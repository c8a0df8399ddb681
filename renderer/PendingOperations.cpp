// Operations whose subsystems are not built yet. Each does the least its contract allows
// (false, 0 or nothing), never touching the device; the subsystem that implements an
// operation removes it from this file.
#include "CD3DRenderer.h"

bool CD3DRenderer::SetMotionBlur(bool, float) { return false; }

void CD3DRenderer::OverlayImage(const void*, int, IDirect3DSurface9*) {}

void CD3DRenderer::RenderMotionBlurFrame(const SceneDesc*, unsigned int, std::uint8_t) {}

// Shadow and motion-blur passes: never reached while their ready flags and switches stay off.
void CD3DRenderer::ApplyMotionBlur(const SceneDesc*, const std::vector<int>&) {}

bool CD3DRenderer::RenderSceneToContext(const SceneDesc*, unsigned int, RenderContext*,
                                        std::uint8_t) {
  return false;
}
