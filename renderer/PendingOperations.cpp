// Operations whose subsystems are not built yet. Each does the least its contract allows
// (false, 0 or nothing), never touching the device; the subsystem that implements an
// operation removes it from this file.
#include "CD3DRenderer.h"

bool CD3DRenderer::SetOption(unsigned int, const void*) { return false; }

bool CD3DRenderer::AddTexture(unsigned int*, const void*, int, int, int, int, const unsigned int*,
                              bool) {
  return false;
}

bool CD3DRenderer::RemoveTexture(unsigned int) { return false; }

bool CD3DRenderer::SetTextureName(RenderContext*, const WCHAR*, unsigned int) { return false; }

bool CD3DRenderer::RenderSceneToSurface(void*, unsigned int, const SceneDesc*, unsigned int, bool,
                                        std::uint8_t, IDirect3DSurface9*) {
  return false;
}

bool CD3DRenderer::RenderScene(void*, unsigned int, const SceneDesc*, unsigned int, bool,
                               std::uint8_t) {
  return false;
}

unsigned int CD3DRenderer::GetContextWidth() { return 0; }

unsigned int CD3DRenderer::GetContextHeight() { return 0; }

unsigned int CD3DRenderer::GetTransparentBackground() { return 0; }

unsigned int CD3DRenderer::GetContextTag() { return 0; }

bool CD3DRenderer::PickObject(const SceneDesc*, unsigned int, unsigned int, unsigned int, int*,
                              int*, int*, int*) {
  return false;
}

void CD3DRenderer::SetHighlightPart(unsigned int, unsigned int) {}

void CD3DRenderer::SetHighlightTexture(unsigned int) {}

void CD3DRenderer::ClearHighlightPart() {}

bool CD3DRenderer::SetShadowMode(std::uint8_t) { return false; }

std::uint8_t CD3DRenderer::GetShadowMode() { return 0; }

HRESULT CD3DRenderer::SetText3D(unsigned int, const D3DXMATRIX*, const WCHAR*, const LOGFONTW*,
                                void*, float, float) {
  return E_NOTIMPL;
}

bool CD3DRenderer::ClearText3D(unsigned int) { return false; }

bool CD3DRenderer::SetText3DAlignment(unsigned int, unsigned int) { return false; }

void CD3DRenderer::DrawText3D(const SceneDesc*) {}

bool CD3DRenderer::CreateOverlayTexture(unsigned int, unsigned int, unsigned int) { return false; }

void CD3DRenderer::UpdateOverlayTexture(const void*) {}

void CD3DRenderer::GetOverlayTextureSize(unsigned int*, unsigned int*, unsigned int*) {}

bool CD3DRenderer::GetTextureInfo(unsigned int, unsigned int*, unsigned int*, unsigned int*,
                                  unsigned int*) {
  return false;
}

bool CD3DRenderer::UpdateStereoTexture(unsigned int, const void*, int, int, int) { return false; }

bool CD3DRenderer::UpdateStereoTextureSideBySide(unsigned int, const void*, int, int, int) {
  return false;
}

void CD3DRenderer::SetFocusTextureName(const WCHAR*) {}

void CD3DRenderer::SetBackgroundImageName(RenderContext*, const WCHAR*) {}

bool CD3DRenderer::SetMotionBlur(bool, float) { return false; }

void CD3DRenderer::OverlayImage(const void*, int, IDirect3DSurface9*) {}

void CD3DRenderer::RenderMotionBlurFrame(const SceneDesc*, unsigned int, std::uint8_t) {}

void CD3DRenderer::ReadSurfacePixels(void*, unsigned int, IDirect3DSurface9*) {}

void CD3DRenderer::SetContextResetCallback(ResetCallback, void*) {}

void CD3DRenderer::UploadBackground(const void*) {}

int CD3DRenderer::GetPartScreenCoverage(const SceneDesc*, int, int) { return 0; }

RenderContext* CD3DRenderer::CreateRenderContext(const RenderContextDesc*, void*) {
  return nullptr;
}

void CD3DRenderer::DestroyRenderContext(RenderContext*) {}

void CD3DRenderer::SelectRenderContext(RenderContext*) {}

bool CD3DRenderer::BeginFrame(bool) { return false; }

bool CD3DRenderer::RenderSceneToContext(const SceneDesc*, unsigned int, RenderContext*,
                                        std::uint8_t) {
  return false;
}

bool CD3DRenderer::ComposeStereoEye(void*, unsigned int, std::uint8_t) { return false; }

void CD3DRenderer::CloneRenderContext(RenderContext** ppContext) {
  if (ppContext != nullptr) *ppContext = nullptr;
}

void CD3DRenderer::DestroyClonedContext(RenderContext*) {}

bool CD3DRenderer::AddSecondEyeTexture(unsigned int*, const void*, int, int, int, int,
                                       const unsigned int*, bool) {
  return false;
}

bool CD3DRenderer::AddStereoTexture(unsigned int*, const void*, const void*, int, int, int, int,
                                    const unsigned int*, bool) {
  return false;
}
