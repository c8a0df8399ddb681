// 3D text of a render context: numbered groups, each a line of glyphs whose meshes are shared
// through the context's glyph cache, placed every frame by the scene's text records.
//
// Invariants: every TextGlyph::nGlyph is -1 (a space) or an index into the context's
// glyphCache; each cache entry owns one reference to its mesh.
#include "contexts/Text3D.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "contexts/RenderContext.h"
#include "renderer/CD3DRenderer.h"

namespace {

constexpr WCHAR kSpace = 0x20;

// Atomic because contexts of different renderers may be laid out on different host threads.
std::atomic<std::int32_t> lastGlyphWidth{1};

// Exchanges y and z: a glyph's outline (made in the x-y plane) stands in the x-z plane and its
// extrusion points along y.
const D3DXMATRIX kGlyphAxes(1.0f, 0.0f, 0.0f, 0.0f,  //
                            0.0f, 0.0f, 1.0f, 0.0f,  //
                            0.0f, 1.0f, 0.0f, 0.0f,  //
                            0.0f, 0.0f, 0.0f, 1.0f);

// A memory DC with a font made from the caller's LOGFONTW selected, for D3DXCreateTextW; every
// handle is given back however the caller leaves.
class FontDC {
 public:
  explicit FontDC(const LOGFONTW* font)
      : dc_(CreateCompatibleDC(nullptr)), font_(CreateFontIndirectW(font)) {
    if (dc_ != nullptr && font_ != nullptr) previous_ = SelectObject(dc_, font_);
  }
  ~FontDC() {
    if (dc_ != nullptr && previous_ != nullptr) SelectObject(dc_, previous_);
    // The DC goes first, so the font is never deleted while a live DC holds it.
    if (dc_ != nullptr) DeleteDC(dc_);
    if (font_ != nullptr) DeleteObject(font_);
  }
  FontDC(const FontDC&) = delete;
  FontDC& operator=(const FontDC&) = delete;

  HDC Handle() const { return dc_; }

 private:
  HDC dc_;
  HFONT font_;
  HGDIOBJ previous_ = nullptr;
};

// Matrix `index` of a text record's path; the caller has checked the index.
D3DXMATRIX PathMatrix(const SceneText& text, int index) {
  return D3DXMATRIX(text.pMatrices + 16 * static_cast<std::size_t>(index));
}

float TranslationDistance(const D3DXMATRIX& a, const D3DXMATRIX& b) {
  const float dx = a._41 - b._41, dy = a._42 - b._42, dz = a._43 - b._43;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool IsPathIndex(const SceneText& text, int index) {
  return text.pMatrices != nullptr && index >= 0 && index < text.nMatrices;
}

}  // namespace

namespace r3d {

std::int32_t LastGlyphWidth() { return lastGlyphWidth.load(std::memory_order_relaxed); }

void ResetLastGlyphWidth() { lastGlyphWidth.store(1, std::memory_order_relaxed); }

void MarkTextGlyphsDirty(RenderContext& context) {
  for (TextGroup& group : context.textGroups)
    for (TextGlyph& glyph : group.glyphs) glyph.bDirty = true;
}

}  // namespace r3d

int CD3DRenderer::FindGlyphMesh(const LOGFONTW* pFont, float fDeviation, float fExtrusion,
                                WCHAR ch) {
  const RenderContext* c = pCurrentContext;
  if (c == nullptr || pFont == nullptr) return -1;
  for (std::size_t i = 0; i < c->glyphCache.size(); ++i) {
    const GlyphMesh& entry = c->glyphCache[i];
    if (entry.ch == ch && entry.fDeviation == fDeviation && entry.fExtrusion == fExtrusion &&
        std::memcmp(&entry.font, pFont, sizeof(LOGFONTW)) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

HRESULT CD3DRenderer::SetText3D(unsigned int nGroup, const D3DXMATRIX* pMatrix, const WCHAR* szText,
                                const LOGFONTW* pFont, void*, float fDeviation, float fExtrusion) {
  RenderContext* c = pCurrentContext;
  // Every character, spaces included, is looked up by its font, so a missing font is refused
  // like missing text.
  if (szText == nullptr || pMatrix == nullptr || pFont == nullptr || c == nullptr) return E_FAIL;

  const FontDC dc(pFont);
  const std::size_t groupIndex = nGroup;
  try {
    if (c->textGroups.size() <= groupIndex) c->textGroups.resize(groupIndex + 1);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::length_error&) {
    return E_OUTOFMEMORY;
  }
  TextGroup& group = c->textGroups[groupIndex];
  group.glyphs.clear();

  HRESULT result = S_OK;
  for (const WCHAR* p = szText; *p != 0; ++p) {
    const WCHAR ch = *p;
    int g = FindGlyphMesh(pFont, fDeviation, fExtrusion, ch);
    if (g == -1 && ch != kSpace) {
      const WCHAR one[2] = {ch, 0};
      ID3DXMesh* mesh = nullptr;
      GLYPHMETRICSFLOAT metrics{};
      result = D3DXCreateTextW(pDevice, dc.Handle(), one, fDeviation, fExtrusion, &mesh, nullptr,
                               &metrics);
      // The group keeps the glyphs appended so far, neither laid out nor compacted.
      if (FAILED(result)) return result;
      try {
        c->glyphCache.push_back(GlyphMesh{ch, *pFont, metrics, fDeviation, fExtrusion, mesh});
      } catch (const std::bad_alloc&) {
        mesh->Release();
        return E_OUTOFMEMORY;
      }
      g = static_cast<int>(c->glyphCache.size() - 1);
    }
    TextGlyph glyph;
    glyph.nGlyph = g;
    try {
      group.glyphs.push_back(glyph);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }
  group.mGroup = *pMatrix;
  group.nAlignment = 0;

  CompactGlyphCache();
  LayoutTextGroup(nGroup);
  return result;
}

bool CD3DRenderer::ClearText3D(unsigned int nGroup) {
  RenderContext* c = pCurrentContext;
  if (c == nullptr || nGroup >= c->textGroups.size()) return false;
  c->textGroups[nGroup].glyphs.clear();
  CompactGlyphCache();
  return true;
}

bool CD3DRenderer::SetText3DAlignment(unsigned int nGroup, unsigned int nValue) {
  RenderContext* c = pCurrentContext;
  if (c == nullptr || nGroup >= c->textGroups.size()) return false;
  c->textGroups[nGroup].nAlignment = nValue;
  LayoutTextGroup(nGroup);
  return true;
}

void CD3DRenderer::CompactGlyphCache() {
  RenderContext* c = pCurrentContext;
  if (c == nullptr) return;
  const std::size_t oldCount = c->glyphCache.size();
  std::vector<std::int32_t> renumber;
  std::vector<GlyphMesh> compacted;
  try {
    renumber.assign(oldCount, -1);
    for (const TextGroup& group : c->textGroups) {
      for (const TextGlyph& glyph : group.glyphs) {
        if (glyph.nGlyph < 0 || renumber[glyph.nGlyph] != -1) continue;
        renumber[glyph.nGlyph] = static_cast<std::int32_t>(compacted.size());
        compacted.push_back(c->glyphCache[glyph.nGlyph]);
      }
    }
  } catch (const std::bad_alloc&) {
    // Compaction only frees memory; the unused meshes go with a later compaction or with the
    // context.
    return;
  }
  if (compacted.size() == oldCount) return;

  for (std::size_t i = 0; i < oldCount; ++i) {
    if (renumber[i] == -1 && c->glyphCache[i].pMesh != nullptr) c->glyphCache[i].pMesh->Release();
  }
  for (TextGroup& group : c->textGroups)
    for (TextGlyph& glyph : group.glyphs)
      if (glyph.nGlyph >= 0) glyph.nGlyph = renumber[glyph.nGlyph];
  c->glyphCache.swap(compacted);
}

void CD3DRenderer::LayoutTextGroup(unsigned int nGroup) {
  RenderContext* c = pCurrentContext;
  if (c == nullptr || nGroup >= c->textGroups.size()) return;
  TextGroup& group = c->textGroups[nGroup];
  float x = 0.0f;
  for (TextGlyph& glyph : group.glyphs) {
    D3DXMatrixTranslation(&glyph.mLayout, x, 0.0f, 0.0f);
    if (glyph.nGlyph == -1) {
      x += 0.3f * static_cast<float>(lastGlyphWidth.load(std::memory_order_relaxed));
    } else {
      const GlyphMesh& entry = c->glyphCache[glyph.nGlyph];
      x += entry.metrics.gmfCellIncX * static_cast<float>(entry.font.lfWidth);
      lastGlyphWidth.store(entry.font.lfWidth, std::memory_order_relaxed);
    }
  }
  if (group.nAlignment == 0) {
    const float half = x / 2.0f;
    for (TextGlyph& glyph : group.glyphs) glyph.mLayout._41 -= half;
  }
}

void CD3DRenderer::ComputeGlyphMatrix(const SceneText* pText, unsigned int nGroup,
                                      unsigned int nGlyph, int* pPathIndex) {
  RenderContext* c = pCurrentContext;
  if (c == nullptr || pPathIndex == nullptr || pText == nullptr) return;
  if (nGroup >= c->textGroups.size()) return;
  TextGroup& group = c->textGroups[nGroup];
  if (nGlyph >= group.glyphs.size()) return;
  TextGlyph& glyph = group.glyphs[nGlyph];
  // A space has no mesh to place.
  if (!glyph.bDirty || glyph.nGlyph < 0) return;

  const LOGFONTW& font = c->glyphCache[glyph.nGlyph].font;
  D3DXMATRIX scaling, base, world;
  D3DXMatrixScaling(&scaling, static_cast<float>(font.lfWidth), 1.0f,
                    static_cast<float>(font.lfHeight));
  D3DXMatrixMultiply(&base, &kGlyphAxes, &scaling);

  if (pText->nMatrices < 2) {
    D3DXMATRIX local;
    D3DXMatrixMultiply(&local, &base, &glyph.mLayout);
    D3DXMatrixMultiply(&world, &local, &group.mGroup);
  } else {
    int p = *pPathIndex;
    if (!IsPathIndex(*pText, p)) return;
    if (nGlyph > 0) {
      std::size_t j = nGlyph - 1;
      while (j > 0 && group.glyphs[j].nGlyph == -1) --j;
      float d = glyph.mLayout._41 - group.glyphs[j].mLayout._41;
      // Walks back along the path until it has covered the advance from the previous glyph.
      // A lap that cannot shorten d (every matrix at one place, or steps too small to change
      // d in float) would never end; such a lap ends the walk.
      int stalled = 0;
      while (d > 0.0f && stalled < pText->nMatrices) {
        const D3DXMATRIX a = PathMatrix(*pText, p);
        p = p - 1 < 0 ? p - 1 + pText->nMatrices : p - 1;
        const float before = d;
        d -= TranslationDistance(a, PathMatrix(*pText, p));
        stalled = d < before ? 0 : stalled + 1;
      }
      *pPathIndex = p;
    }
    const D3DXMATRIX step = PathMatrix(*pText, p);
    D3DXMatrixMultiply(&world, &base, &step);
  }
  glyph.mWorld = world;
  glyph.bDirty = false;
}

void CD3DRenderer::DrawText3D(const SceneDesc* pScene) {
  RenderContext* c = pCurrentContext;
  if (c == nullptr || pScene == nullptr || pDevice == nullptr) return;
  if (static_cast<long long>(c->textGroups.size()) > pScene->nTexts) return;
  if (!c->textGroups.empty() && pScene->pTexts == nullptr) return;

  ApplyDefaultStageStates();
  ApplyDefaultRenderStates();
  pDevice->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
  pDevice->SetRenderState(D3DRS_CULLMODE, D3DCULL_CCW);
  pDevice->SetTexture(0, nullptr);
  // A caller already inside a scene keeps it: the draws still land in it, and only a scene
  // begun here is ended here.
  const HRESULT begun = pDevice->BeginScene();
  if (FAILED(begun)) hrLast = begun;

  for (std::size_t g = 0; g < c->textGroups.size(); ++g) {
    const SceneText& text = pScene->pTexts[g];
    // A record whose matrix index lies outside its matrices has nowhere to put the group.
    if (!IsPathIndex(text, text.nMatrixIndex)) continue;
    TextGroup& group = c->textGroups[g];
    group.mGroup = PathMatrix(text, text.nMatrixIndex);
    int pathIndex = text.nMatrixIndex;
    for (std::size_t i = 0; i < group.glyphs.size(); ++i) {
      const TextGlyph& glyph = group.glyphs[i];
      if (glyph.nGlyph == -1) continue;
      ComputeGlyphMatrix(&text, static_cast<unsigned int>(g), static_cast<unsigned int>(i),
                         &pathIndex);
      pDevice->SetTransform(D3DTS_WORLD, &glyph.mWorld);
      D3DMATERIAL9 material{};
      material.Diffuse.r = glyph.colour[0];
      material.Diffuse.g = glyph.colour[1];
      material.Diffuse.b = glyph.colour[2];
      material.Diffuse.a = glyph.colour[3];
      pDevice->SetMaterial(&material);
      const HRESULT drawn = c->glyphCache[glyph.nGlyph].pMesh->DrawSubset(0);
      if (FAILED(drawn)) hrLast = drawn;
    }
  }

  if (SUCCEEDED(begun)) pDevice->EndScene();
  pDevice->SetRenderState(D3DRS_CULLMODE, D3DCULL_CW);
}
