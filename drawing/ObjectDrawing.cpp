// The object draw routine: the visible objects of a scene as draw calls into the current
// render target, with each part's material, textures, opacity mask, highlight and the
// context's display switches turned into device states.
#include <cmath>
#include <cstring>
#include <string>

#include "BufferVertex.h"
#include "CD3DRenderer.h"
#include "DeviceHelpers.h"
#include "SceneAccess.h"
#include "contexts/RenderContext.h"

namespace r3d {

enum class DrawVariant { kTriangles, kIndexed, kEye };

struct ObjectDrawCall {
  DrawVariant variant = DrawVariant::kTriangles;
  const SceneDesc* scene = nullptr;
  IDirect3DVertexBuffer9* vertexBuffer = nullptr;
  IDirect3DIndexBuffer9* indexBuffer = nullptr;
  const std::vector<std::vector<int>>* firstVertex = nullptr;  // base vertex when indexed
  const std::vector<std::vector<int>>* firstIndex = nullptr;
  const std::vector<int>* drawOrder = nullptr;
  int pass = 0;
  std::uint8_t nClearMode = 0;
  float fSeparation = 0.0f;
  int nEye = 0;
};

}  // namespace r3d

namespace {

using r3d::DrawVariant;
using r3d::RecordCount;

constexpr std::size_t kNameChars = 260;

// Scene names need not be terminated inside their field.
std::string NarrowName(const char* name) { return std::string(name, strnlen(name, kNameChars)); }

r3d::WString TextureKey(const ObjectMaterial& material) {
  return r3d::FoldAsciiCase(material.szTextureFile, kNameChars);
}

bool ContainsSubtexture(const r3d::WString& key) {
  return key.find(r3d::WidenAscii("subtxr")) != r3d::WString::npos;
}

// The entry of a per-object, per-part table, or -1 when the table has none (an object or
// part the table was not built for).
int TableEntry(const std::vector<std::vector<int>>* table, int object, int part) {
  if (table == nullptr || object < 0 || part < 0) return -1;
  if (static_cast<std::size_t>(object) >= table->size()) return -1;
  const std::vector<int>& row = (*table)[static_cast<std::size_t>(object)];
  return static_cast<std::size_t>(part) < row.size() ? row[static_cast<std::size_t>(part)] : -1;
}

const ObjectPart* PartOf(const SceneDesc* scene, int object, int part) {
  if (scene == nullptr || object < 0 || object >= RecordCount(scene->nObjects, scene->pObjects))
    return nullptr;
  const SceneObject& o = scene->pObjects[object];
  if (part < 0 || part >= RecordCount(o.nParts, o.pParts)) return nullptr;
  return &o.pParts[part];
}

// The part's material record, when its index lies inside the object's array.
const ObjectMaterial* PartMaterialRecord(const SceneObject& object, const ObjectPart& part) {
  if (part.nMaterial < 0 || part.nMaterial >= RecordCount(object.nMaterials, object.pMaterials))
    return nullptr;
  return &object.pMaterials[part.nMaterial];
}

}  // namespace

const D3DMATERIAL9* CD3DRenderer::FindPartMaterial(const SceneDesc* scene, int object, int part) {
  if (pCurrentContext == nullptr) return nullptr;
  const ObjectPart* p = PartOf(scene, object, part);
  if (p == nullptr) return nullptr;
  auto& lists = pCurrentContext->materialLists;
  if (static_cast<std::size_t>(object) >= lists.size() || p->nColor < 0) return nullptr;
  auto& list = lists[static_cast<std::size_t>(object)];
  if (static_cast<std::size_t>(p->nColor) >= list.size()) return nullptr;
  return &list[static_cast<std::size_t>(p->nColor)];
}

void CD3DRenderer::FindPartTexture(const SceneDesc* scene, int object, int part,
                                   IDirect3DTexture9** texture, bool* notSubtexture,
                                   bool* isFocus) {
  FindPartTextureForEye(scene, object, part, texture, notSubtexture, isFocus, 1);
}

void CD3DRenderer::FindPartTextureForEye(const SceneDesc* scene, int object, int part,
                                         IDirect3DTexture9** texture, bool* notSubtexture,
                                         bool* isFocus, int nEye) {
  *texture = nullptr;
  if (pCurrentContext == nullptr) return;
  const ObjectPart* p = PartOf(scene, object, part);
  if (p == nullptr) return;
  const ObjectMaterial* material = PartMaterialRecord(scene->pObjects[object], *p);
  if (material == nullptr) return;
  const r3d::WString key = TextureKey(*material);
  const auto name = pCurrentContext->textureNames.find(key);
  if (name != pCurrentContext->textureNames.end()) {
    TextureRecord record;
    if ((nEye == 1 || nEye == 2) && FindTextureRecord(name->second, nEye == 2, &record))
      *texture = record.texture;
  } else {
    const auto file = fileTextures.find(key);
    if (file != fileTextures.end()) *texture = file->second;
  }
  *notSubtexture = !ContainsSubtexture(key);
  if (!pCurrentContext->sFocusTextureName.empty())
    *isFocus = key == pCurrentContext->sFocusTextureName;
}

void CD3DRenderer::FindPartOpacityMap(const SceneDesc* scene, int object, int part,
                                      IDirect3DTexture9** texture) {
  FindPartOpacityMapForEye(scene, object, part, texture, 1);
}

// Registry reads go through FindTextureRecord, which never adds an entry for an absent id.
void CD3DRenderer::FindPartOpacityMapForEye(const SceneDesc* scene, int object, int part,
                                            IDirect3DTexture9** texture, int nEye) {
  *texture = nullptr;
  if (pCurrentContext == nullptr) return;
  const ObjectPart* p = PartOf(scene, object, part);
  if (p == nullptr) return;
  const SceneObject& o = scene->pObjects[object];
  if (p->nOpacityMap < 0 || p->nOpacityMap >= RecordCount(o.nOpacityMaps, o.pOpacityMaps)) return;
  const r3d::WString key = TextureKey(o.pOpacityMaps[p->nOpacityMap]);
  const auto file = fileTextures.find(key);
  if (file != fileTextures.end()) {
    *texture = file->second;
    return;
  }
  const auto name = pCurrentContext->textureNames.find(key);
  if (name == pCurrentContext->textureNames.end()) return;
  TextureRecord record;
  if ((nEye == 1 || nEye == 2) && FindTextureRecord(name->second, nEye == 2, &record))
    *texture = record.texture;
}

void CD3DRenderer::ScaleLightColours(DWORD index, bool bDim) {
  if (pDevice == nullptr) return;
  D3DLIGHT9 light{};
  if (FAILED(pDevice->GetLight(index, &light))) return;
  const float k = bDim ? 0.2f : 5.0f;
  for (D3DCOLORVALUE* colour : {&light.Diffuse, &light.Specular, &light.Ambient}) {
    colour->r *= k;
    colour->g *= k;
    colour->b *= k;
    colour->a *= k;
  }
  pDevice->SetLight(index, &light);
}

int CD3DRenderer::ComputeBackgroundShift(int width, const SceneCamera& camera,
                                         std::pair<int, int> sizePair, bool bContextAspect,
                                         float s) {
  const float dx = camera.vTarget[0] - camera.vEye[0];
  const float dy = camera.vTarget[1] - camera.vEye[1];
  const float dz = camera.vTarget[2] - camera.vEye[2];
  const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
  const float h = std::tan(camera.fFovDegrees * 3.1415927f / 360.0f) * d;
  const float a = bContextAspect
                      ? static_cast<float>(sizePair.first) / static_cast<float>(sizePair.second)
                      : camera.fAspect;
  const float w = a * h;
  const float p = s * 2.0f * (camera.fFar - d);
  const float q = s * d;
  const float shift =
      static_cast<float>(width) * p / ((p + q + (w - q) * camera.fFar / d) * 2.0f);
  // A degenerate camera gives no finite shift; 0 keeps the whole background.
  if (!std::isfinite(shift) || std::fabs(shift) > 2.0e9f) return 0;
  return static_cast<int>(shift);
}

bool CD3DRenderer::DrawSceneObjects(const SceneDesc* scene, IDirect3DVertexBuffer9* vertexBuffer,
                                    const std::vector<std::vector<int>>& partFirstVertex,
                                    const std::vector<int>& drawOrder, int pass,
                                    std::uint8_t nClearMode, float fStereoSeparation) {
  r3d::ObjectDrawCall call;
  call.variant = DrawVariant::kTriangles;
  call.scene = scene;
  call.vertexBuffer = vertexBuffer;
  call.firstVertex = &partFirstVertex;
  call.drawOrder = &drawOrder;
  call.pass = pass;
  call.nClearMode = nClearMode;
  call.fSeparation = fStereoSeparation;
  return DrawObjects(call);
}

bool CD3DRenderer::DrawSceneObjectsIndexed(const SceneDesc* scene,
                                           IDirect3DVertexBuffer9* vertexBuffer,
                                           IDirect3DIndexBuffer9* indexBuffer,
                                           const std::vector<std::vector<int>>& partBaseVertex,
                                           const std::vector<std::vector<int>>& partFirstIndex,
                                           const std::vector<int>& drawOrder, int pass,
                                           std::uint8_t nClearMode, float fStereoSeparation) {
  r3d::ObjectDrawCall call;
  call.variant = DrawVariant::kIndexed;
  call.scene = scene;
  call.vertexBuffer = vertexBuffer;
  call.indexBuffer = indexBuffer;
  call.firstVertex = &partBaseVertex;
  call.firstIndex = &partFirstIndex;
  call.drawOrder = &drawOrder;
  call.pass = pass;
  call.nClearMode = nClearMode;
  call.fSeparation = fStereoSeparation;
  return DrawObjects(call);
}

bool CD3DRenderer::DrawSceneObjectsForEye(const SceneDesc* scene,
                                          IDirect3DVertexBuffer9* vertexBuffer,
                                          const std::vector<std::vector<int>>& partFirstVertex,
                                          const std::vector<int>& drawOrder, int pass,
                                          std::uint8_t nClearMode, int nEye) {
  r3d::ObjectDrawCall call;
  call.variant = DrawVariant::kEye;
  call.scene = scene;
  call.vertexBuffer = vertexBuffer;
  call.firstVertex = &partFirstVertex;
  call.drawOrder = &drawOrder;
  call.pass = pass;
  call.nClearMode = nClearMode;
  call.nEye = nEye;
  return DrawObjects(call);
}

bool CD3DRenderer::DrawObjects(const r3d::ObjectDrawCall& call) {
  if (pDevice == nullptr || pCurrentContext == nullptr) return false;
  RenderContext& c = *pCurrentContext;
  IDirect3DDevice9* d = pDevice;
  const SceneDesc* scene = call.scene;
  const bool indexed = call.variant == DrawVariant::kIndexed;
  const bool eyeVariant = call.variant == DrawVariant::kEye;
  // The indexed variant ignores the flat-drawing switch.
  const bool flat = bFlatDrawing && !indexed;
  const auto filter = static_cast<D3DTEXTUREFILTERTYPE>(c.settings.stretchRectFilter);
  HRESULT last = S_OK;

  if (call.nClearMode != 2) {
    const DWORD flags =
        call.nClearMode == 1 ? D3DCLEAR_ZBUFFER : (D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER);
    d->Clear(0, nullptr, flags, c.bTransparentBackground == 1 ? 0x00000000u : 0xff000000u, 1.0f,
             0);
  }
  bool backgroundOnly = false;
  if (call.nClearMode == 1) {
    RECT source{};
    const RECT* pSource = nullptr;
    const int width = static_cast<int>(c.nWidth);
    const int height = static_cast<int>(c.nHeight);
    const std::pair<int, int> sizePair(static_cast<int>(c.nFullWidth),
                                       static_cast<int>(c.nFullHeight));
    if (!eyeVariant && scene != nullptr && call.fSeparation > 0.0f) {
      const int x = ComputeBackgroundShift(width, scene->cameras[2], sizePair,
                                           c.bContextAspect != 0, call.fSeparation);
      source = RECT{0, 0, width - x, height};
      pSource = &source;
    } else if (!eyeVariant && scene != nullptr && call.fSeparation < 0.0f) {
      const int x = ComputeBackgroundShift(width, scene->cameras[1], sizePair,
                                           c.bContextAspect != 0, -call.fSeparation);
      source = RECT{x, 0, width, height};
      pSource = &source;
    }
    const HRESULT hr =
        c.pBackgroundSurface == nullptr
            ? D3DERR_INVALIDCALL
            : d->StretchRect(c.pBackgroundSurface, pSource, c.pRenderTarget, nullptr, filter);
    if (FAILED(hr)) {
      hrLast = hr;
      return false;
    }
    last = hr;
    backgroundOnly = true;
  }

  if (call.variant == DrawVariant::kTriangles && call.vertexBuffer == nullptr) return false;
  d->SetFVF(kBufferVertexFvf);
  d->SetStreamSource(0, call.vertexBuffer, 0, sizeof(BufferVertex));
  if (indexed) d->SetIndices(call.indexBuffer);
  ApplyDefaultRenderStates();
  ApplyDefaultStageStates();
  if (!indexed) ApplyDefaultSamplerStates();
  if (flat) d->SetRenderState(D3DRS_ZENABLE, FALSE);
  D3DXMATRIX viewProjection;
  D3DXMatrixIdentity(&viewProjection);
  if (c.bCulling != 0) {
    D3DXMATRIX view, projection;
    D3DXMatrixIdentity(&view);
    D3DXMatrixIdentity(&projection);
    d->GetTransform(D3DTS_VIEW, &view);
    d->GetTransform(D3DTS_PROJECTION, &projection);
    D3DXMatrixMultiply(&viewProjection, &view, &projection);
  }
  if (eyeVariant && call.vertexBuffer == nullptr) return false;
  d->BeginScene();

  if (scene == nullptr || call.drawOrder == nullptr) {
    d->EndScene();
    return SUCCEEDED(last);
  }
  const int objectCount = RecordCount(scene->nObjects, scene->pObjects);

  auto drawPart = [&](int objectIndex, int partIndex, const SceneObject& object,
                      const ObjectPart& part) {
    const int first = TableEntry(call.firstVertex, objectIndex, partIndex);
    // A part without room in the buffers (disabled or invisible when they were built) or
    // without triangles has nothing to draw.
    if (first < 0 || part.nTriangles <= 0) return;
    HRESULT hr;
    if (indexed) {
      const int firstIndex = TableEntry(call.firstIndex, objectIndex, partIndex);
      if (firstIndex < 0) return;
      hr = d->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, first, 0,
                                   static_cast<UINT>(object.nVertices > 0 ? object.nVertices : 0),
                                   static_cast<UINT>(firstIndex),
                                   static_cast<UINT>(part.nTriangles));
    } else {
      hr = d->DrawPrimitive(D3DPT_TRIANGLELIST, static_cast<UINT>(first),
                            static_cast<UINT>(part.nTriangles));
    }
    last = hr;
    if (FAILED(hr)) hrLast = hr;
  };

  const bool mattePass = call.pass == 1;
  bool lightsDimmed = false;
  for (const int objectIndex : *call.drawOrder) {
    if (objectIndex < 0 || objectIndex >= objectCount) continue;
    const SceneObject& object = scene->pObjects[objectIndex];
    if (object.bVisible == 0) continue;
    const int partCount = RecordCount(object.nParts, object.pParts);

    if (mattePass) {
      const D3DXMATRIX world = r3d::MatrixFromFloats(object.mWorld);
      d->SetTransform(D3DTS_WORLD, &world);
      const bool objectInSet = matteNames.count(NarrowName(object.szName)) != 0;
      for (int p = 0; p < partCount; ++p) {
        const ObjectPart& part = object.pParts[p];
        if (part.bEnabled == 0) continue;
        const ObjectMaterial* record = PartMaterialRecord(object, part);
        const bool partInSet = record != nullptr && matteNames.count(NarrowName(record->szName));
        if (objectInSet) {
          const D3DMATERIAL9* m = FindPartMaterial(scene, objectIndex, p);
          if (m != nullptr) {
            D3DMATERIAL9 white = mtlMatteWhite;
            white.Diffuse.a = m->Diffuse.a;
            white.Ambient.a = m->Ambient.a;
            white.Specular.a = m->Specular.a;
            white.Emissive.a = m->Emissive.a;
            d->SetMaterial(&white);
            d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
          } else {
            d->SetMaterial(&mtlMatteWhite);
            d->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_MATERIAL);
            d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
          }
          d->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_MATERIAL);
          d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG2);
          d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
        } else {
          d->SetMaterial(&mtlMatteBlack);
          d->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_MATERIAL);
          d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
          const D3DTEXTUREOP op = partInSet ? D3DTOP_SELECTARG1 : D3DTOP_SELECTARG2;
          if (partInSet) d->SetTexture(0, nullptr);
          d->SetTextureStageState(0, D3DTSS_COLOROP, op);
          d->SetTextureStageState(0, D3DTSS_ALPHAOP, op);
        }
        drawPart(objectIndex, p, object, part);
      }
      continue;
    }

    D3DXMATRIX world = r3d::MatrixFromFloats(object.mWorld);
    if (scene->pSceneMatrix != nullptr) {
      const D3DXMATRIX sceneMatrix = r3d::MatrixFromFloats(scene->pSceneMatrix);
      D3DXMATRIX product;
      D3DXMatrixMultiply(&product, &world, &sceneMatrix);
      world = product;
    }
    if (c.bCulling != 0 && !flat) {
      const D3DXVECTOR3 boxMin(object.vBoundsMin[0], object.vBoundsMin[1], object.vBoundsMin[2]);
      const D3DXVECTOR3 boxMax(object.vBoundsMax[0], object.vBoundsMax[1], object.vBoundsMax[2]);
      if (IsBoxOutsideView(boxMin, boxMax, world, viewProjection)) continue;
    }
    d->SetTransform(D3DTS_WORLD, &world);

    for (int p = 0; p < partCount; ++p) {
      const ObjectPart& part = object.pParts[p];
      if (part.bEnabled == 0) continue;
      const D3DMATERIAL9* m = FindPartMaterial(scene, objectIndex, p);
      if (!flat) {
        if (m == nullptr) {
          d->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_COLOR1);
          d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
        } else {
          d->SetMaterial(m);
          d->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_MATERIAL);
        }
      }

      DWORD stage = 0;
      IDirect3DTexture9* texture = nullptr;
      IDirect3DTexture9* mask = nullptr;
      bool notSubtexture = true;
      bool isFocus = false;
      if (eyeVariant) {
        FindPartTextureForEye(scene, objectIndex, p, &texture, &notSubtexture, &isFocus,
                              call.nEye);
      } else {
        FindPartTexture(scene, objectIndex, p, &texture, &notSubtexture, &isFocus);
      }
      if (c.bSubtextureOnly != 0 && (texture == nullptr || notSubtexture)) continue;

      if (!c.sFocusTextureName.empty()) {
        if (isFocus && lightsDimmed) {
          for (std::uint32_t i = 0; i < c.nLights; ++i) ScaleLightColours(i, false);
          lightsDimmed = false;
        } else if (!isFocus && !lightsDimmed) {
          for (std::uint32_t i = 0; i < c.nLights; ++i) ScaleLightColours(i, true);
          lightsDimmed = true;
        }
      }

      if (texture == nullptr) {
        // Stage 0's alpha argument 2 is the texture, which reads the diffuse alpha only while no
        // texture is bound; one left there (an earlier part's, or the copy of the previous pass
        // the composition drew from) would give this part that texture's alpha instead.
        d->SetTexture(stage, nullptr);
        d->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_SELECTARG2);
        d->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
      } else if (m == nullptr) {
        d->SetTexture(stage, texture);
        if (!flat) {
          d->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
          d->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
        }
      } else {
        d->SetTexture(stage, texture);
        D3DMATERIAL9 whiteDiffuse = *m;
        whiteDiffuse.Diffuse.r = whiteDiffuse.Diffuse.g = whiteDiffuse.Diffuse.b = 1.0f;
        d->SetMaterial(&whiteDiffuse);
        if (!flat) {
          d->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_MODULATE);
          d->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
        }
      }
      ++stage;

      if (eyeVariant) {
        FindPartOpacityMapForEye(scene, objectIndex, p, &mask, call.nEye);
      } else {
        FindPartOpacityMap(scene, objectIndex, p, &mask);
      }
      const std::uint8_t alphaRef = c.nAlphaRef;
      if (mask == nullptr) {
        d->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_DISABLE);
      } else {
        d->SetTexture(stage, mask);
        if (texture == nullptr) d->SetTexture(0, mask);
        d->SetTextureStageState(stage, D3DTSS_TEXCOORDINDEX, 0);
        d->SetTextureStageState(stage, D3DTSS_COLORARG1, D3DTA_TEXTURE);
        d->SetTextureStageState(stage, D3DTSS_COLORARG2, D3DTA_CURRENT);
        d->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_SELECTARG2);
        d->SetTextureStageState(stage, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
        d->SetTextureStageState(stage, D3DTSS_ALPHAARG2, D3DTA_CURRENT);
        d->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
        d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
        if (alphaRef == 255) {
          d->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
        } else if (alphaRef != 0) {
          d->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
          d->SetRenderState(D3DRS_ALPHAREF, alphaRef);
          d->SetRenderState(D3DRS_ALPHAFUNC, D3DCMP_GREATEREQUAL);
        }
        ++stage;
      }

      if (objectIndex == c.nHighlightObject && part.nMaterial == c.nHighlightMaterial) {
        IDirect3DTexture9* highlight = nullptr;
        TextureRecord record;
        if (c.nHighlightTexture >= 0 &&
            FindTextureRecord(static_cast<std::uint32_t>(c.nHighlightTexture),
                              eyeVariant && call.nEye == 2, &record))
          highlight = record.texture;
        if (highlight == nullptr) {
          d->SetRenderState(D3DRS_TEXTUREFACTOR, 0x80ffffff);
          d->SetTextureStageState(stage, D3DTSS_COLORARG1, D3DTA_TFACTOR);
          d->SetTextureStageState(stage, D3DTSS_COLORARG2, D3DTA_CURRENT);
          d->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_BLENDFACTORALPHA);
          d->SetTextureStageState(stage, D3DTSS_ALPHAARG1, D3DTA_TFACTOR);
          d->SetTextureStageState(stage, D3DTSS_ALPHAARG2, D3DTA_CURRENT);
          d->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
        } else {
          d->SetTexture(stage, highlight);
          d->SetTextureStageState(stage, D3DTSS_TEXCOORDINDEX, 0);
          d->SetTextureStageState(stage, D3DTSS_COLORARG1, D3DTA_TEXTURE);
          d->SetTextureStageState(stage, D3DTSS_COLORARG2, D3DTA_CURRENT);
          d->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_BLENDTEXTUREALPHA);
          d->SetTextureStageState(stage, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
          d->SetTextureStageState(stage, D3DTSS_ALPHAARG2, D3DTA_CURRENT);
          d->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
        }
        ++stage;
      }
      // A mask or highlight stage of an earlier part would otherwise stay enabled after this
      // part's last stage and apply its texture or highlight to this part too.
      if (stage > 1) d->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_DISABLE);

      drawPart(objectIndex, p, object, part);
      backgroundOnly = false;

      if (mask != nullptr && alphaRef != 0) {
        if (alphaRef == 255) {
          d->SetRenderState(D3DRS_ZWRITEENABLE, TRUE);
        } else {
          d->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
        }
      }
    }
  }

  if (!mattePass) {
    if (backgroundOnly) {
      // Both triangles of the quad are counter-clockwise, so this draws no pixel.
      d->SetRenderState(D3DRS_CULLMODE, D3DCULL_CCW);
      UpdateScreenQuad();
      d->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
      last = d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, screenQuad, sizeof(ScreenQuadVertex));
      if (FAILED(last)) hrLast = last;
      d->SetRenderState(D3DRS_CULLMODE, D3DCULL_CW);
    }
    if (lightsDimmed)
      for (std::uint32_t i = 0; i < c.nLights; ++i) ScaleLightColours(i, false);
  }
  d->EndScene();
  return SUCCEEDED(last);
}
