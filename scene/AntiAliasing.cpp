/*
 * Holds the sub-pixel jitter of each anti-aliasing pass and draws a quad over the whole current
 * context. The sample table is built at compile time, and both lookups clamp the level before they
 * index it. The quad is rebuilt from the context's size at every draw, so a resize needs no call
 * here.
 */
#include "scene/AntiAliasing.h"

#include <array>

#include "contexts/RenderContext.h"
#include "renderer/CD3DRenderer.h"

namespace r3d {
namespace {

struct SampleTable {
  std::array<std::uint32_t, kMaxAntiAliasLevel + 1> passes{};
  std::array<std::array<JitterOffset, 16>, kMaxAntiAliasLevel + 1> offsets{};
};

// The offsets of each level sum to zero, so a complete set of passes has no net shift; keep this
// when changing a pattern.
constexpr SampleTable BuildTable() {
  SampleTable t{};
  t.passes = {1, 2, 4, 8, 16};
  t.offsets[0][0] = {0.0f, 0.0f};
  t.offsets[1][0] = {-0.25f, 0.25f};
  t.offsets[1][1] = {0.25f, -0.25f};
  const JitterOffset level2[4] = {
      {-0.125f, 0.375f}, {0.375f, 0.125f}, {-0.375f, -0.125f}, {0.125f, -0.375f}};
  for (int i = 0; i < 4; ++i) t.offsets[2][i] = level2[i];
  // In eighths of a pixel: {-4, 4} becomes (-0.5, 0.5).
  const int level3[8][2] = {{-4, 4}, {-3, -3}, {-2, -1}, {-1, -4}, {1, 3}, {2, 1}, {3, -2}, {4, 2}};
  for (int i = 0; i < 8; ++i)
    t.offsets[3][i] = {static_cast<float>(level3[i][0]) / 8.0f,
                       static_cast<float>(level3[i][1]) / 8.0f};
  // Level 4: the level-2 pattern at half scale around each quadrant centre.
  const JitterOffset quadrants[4] = {
      {-0.25f, 0.25f}, {-0.25f, -0.25f}, {0.25f, 0.25f}, {0.25f, -0.25f}};
  // For q = 0, i = 0: x = -0.125 / 2 - 0.25 = -0.3125 and y = 0.375 / 2 + 0.25 = 0.4375.
  for (int q = 0; q < 4; ++q)
    for (int i = 0; i < 4; ++i)
      t.offsets[4][q * 4 + i] = {level2[i].x / 2.0f + quadrants[q].x,
                                 level2[i].y / 2.0f + quadrants[q].y};
  return t;
}

constexpr SampleTable kSamples = BuildTable();

std::int32_t ClampLevel(std::int32_t level) {
  if (level < 0) return 0;
  return level > kMaxAntiAliasLevel ? kMaxAntiAliasLevel : level;
}

}  // namespace

std::uint32_t AntiAliasPassCount(std::int32_t level) { return kSamples.passes[ClampLevel(level)]; }

JitterOffset AntiAliasOffset(std::int32_t level, std::uint32_t pass) {
  const std::int32_t l = ClampLevel(level);
  if (pass >= kSamples.passes[l]) return {0.0f, 0.0f};
  return kSamples.offsets[l][pass];
}

}  // namespace r3d

void CD3DRenderer::UpdateScreenQuad() {
  if (pCurrentContext == nullptr) return;
  const float w = static_cast<float>(pCurrentContext->nWidth);
  const float h = static_cast<float>(pCurrentContext->nHeight);
  // The half-pixel shift puts texel centres on pixel centres.
  screenQuad[0] = {-0.5f, -0.5f, 1.0f, 1.0f, 0.0f, 0.0f};
  screenQuad[1] = {-0.5f, h - 0.5f, 1.0f, 1.0f, 0.0f, 1.0f};
  screenQuad[2] = {w - 0.5f, -0.5f, 1.0f, 1.0f, 1.0f, 0.0f};
  screenQuad[3] = {w - 0.5f, h - 0.5f, 1.0f, 1.0f, 1.0f, 1.0f};
}

// Sets only the vertex format, so texture, shaders and render states are the caller's. Four
// vertices in strip order (left top, left bottom, right top, right bottom) give the two triangles.
HRESULT CD3DRenderer::DrawScreenQuad() {
  UpdateScreenQuad();
  pDevice->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
  const HRESULT hr =
      pDevice->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, screenQuad, sizeof(ScreenQuadVertex));
  if (FAILED(hr)) hrLast = hr;
  return hr;
}
