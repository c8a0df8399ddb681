// The object draw routine: the visible objects of a scene as draw calls into the current
// render target, with each part's material, textures, opacity mask, highlight and the
// context's display switches turned into device states.
#include <cmath>
#include <cstring>
#include <string>

#include "contexts/RenderContext.h"
#include "drawing/BufferVertex.h"
#include "renderer/CD3DRenderer.h"
#include "renderer/DeviceHelpers.h"
#include "scene/SceneAccess.h"

namespace r3d {

// Turns the visible objects of a scene into Direct3D 9 draw calls. The three public draw functions
// pack their arguments into one ObjectDrawCall and hand it to DrawObjects, which checks device and
// context and runs a CObjectDraw. That class prepares the target and then walks the draw order,
// asking the renderer's lookup functions for each part's material, texture and opacity mask.
// Device states outlive the part that set them, so each step either sets what it needs again or
// undoes its change after the draw. The offset tables must match the buffers passed with them.
enum class DrawVariant { kTriangles, kIndexed, kEye };

// The pointers are borrowed: whatever they refer to has to live until DrawObjects returns. Fields
// that a variant does not use keep their defaults.
struct ObjectDrawCall {
  DrawVariant variant = DrawVariant::kTriangles;
  const SceneDesc* scene = nullptr;
  IDirect3DVertexBuffer9* vertexBuffer = nullptr;
  IDirect3DIndexBuffer9* indexBuffer = nullptr;
  const std::vector<std::vector<int>>* firstVertex = nullptr;  // base vertex when indexed
  const std::vector<std::vector<int>>* firstIndex = nullptr;
  const std::vector<int>* drawOrder = nullptr;
  // 1 selects the matte pass; any other value draws in colour.
  int pass = 0;
  // 2 keeps the target as it is, 1 clears depth and copies the background in, and other values
  // clear both colour and depth.
  std::uint8_t nClearMode = 0;
  // The sign picks the camera and the edge to crop when the background is copied; 0 copies it
  // whole.
  float fSeparation = 0.0f;
  // Read only by the eye variant. Registered textures are found for 1 and 2 and for no other
  // value.
  int nEye = 0;
};

}  // namespace r3d

namespace {

using r3d::DrawVariant;
using r3d::RecordCount;

constexpr std::size_t kNameChars = 260;

// Scene names need not be terminated inside their field.
std::string NarrowName(const char* name) { return std::string(name, strnlen(name, kNameChars)); }

// The lookups compare folded names, so the keys in textureNames and fileTextures, and the focus
// name, have to be folded the same way to match.
r3d::WString TextureKey(const ObjectMaterial& material) {
  return r3d::FoldAsciiCase(material.szTextureFile, kNameChars);
}

// The marker counts wherever it stands in the name, including a folder part.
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

// The list is chosen by object and the entry by the part's nColor, not by nMaterial. The result
// points into the context's own list, so it is valid only until that list changes. Null means that
// the part has no material, and the colour pass then uses the vertex colours.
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

// Drawing that is not per eye uses the textures of eye 1.
void CD3DRenderer::FindPartTexture(const SceneDesc* scene, int object, int part,
                                   IDirect3DTexture9** texture, bool* notSubtexture,
                                   bool* isFocus) {
  FindPartTextureForEye(scene, object, part, texture, notSubtexture, isFocus, 1);
}

// The texture is reset first, but the two flags are written only when a material is found, and
// isFocus only when a focus name is set as well. Callers must therefore initialise both flags.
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
  // A registered name wins over a file texture. If its record is missing for this eye the result
  // stays null, with no fall back to the file of the same name.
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
  // A negative index or one past the object's maps leaves the result null, which the colour pass
  // takes as no mask.
  if (p->nOpacityMap < 0 || p->nOpacityMap >= RecordCount(o.nOpacityMaps, o.pOpacityMaps)) return;
  const r3d::WString key = TextureKey(o.pOpacityMaps[p->nOpacityMap]);
  // The order is the reverse of the one for part textures: here a file texture wins and the
  // registry is asked second.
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

// Reads the light back from the device and scales it in place, with no stored original, so each
// dimming must be paired with one brightening. A component of 0.8 becomes 0.16 and then 0.8 again.
// Position, range and the other fields go back unchanged.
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

// Computes how many pixels of the background to cut off at one side for an eye offset of s. With s
// at 0 the factor p is 0, and so is the shift.
int CD3DRenderer::ComputeBackgroundShift(int width, const SceneCamera& camera,
                                         std::pair<int, int> sizePair, bool bContextAspect,
                                         float s) {
  const float dx = camera.vTarget[0] - camera.vEye[0];
  const float dy = camera.vTarget[1] - camera.vEye[1];
  const float dz = camera.vTarget[2] - camera.vEye[2];
  const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
  // Dividing by 360 rather than 180 gives half the field of view in radians, so h is half the
  // view's height at the target. At 90 degrees and a distance of 10, h is 10.
  const float h = std::tan(camera.fFovDegrees * 3.1415927f / 360.0f) * d;
  const float a = bContextAspect
                      ? static_cast<float>(sizePair.first) / static_cast<float>(sizePair.second)
                      : camera.fAspect;
  const float w = a * h;
  const float p = s * 2.0f * (camera.fFar - d);
  const float q = s * d;
  // With width 1000, d 10, w 10, far 110 and s 0.01, p is 2 and q is 0.1. The bracket is 2 + 0.1 +
  // 108.9 = 111, so the shift is 2000 / 222, about 9.009, cut to 9. With the eye on the target the
  // last term is 0 / 0, which the test below catches.
  const float shift =
      static_cast<float>(width) * p / ((p + q + (w - q) * camera.fFar / d) * 2.0f);
  // A degenerate camera gives no finite shift; 0 keeps the whole background.
  if (!std::isfinite(shift) || std::fabs(shift) > 2.0e9f) return 0;
  // The bound tested above keeps the value within an int, since converting a larger float would be
  // undefined.
  return static_cast<int>(shift);
}

// The call record stores the addresses of the table and the draw order. That is sound because the
// drawing is finished before this function returns.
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
  // The base vertices travel in the same field as the first vertices of the other variants;
  // DrawPart tells them apart by the variant.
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
  // The separation stays 0 here: this variant picks its textures by eye and copies the background
  // uncropped.
  call.nEye = nEye;
  return DrawObjects(call);
}

namespace {

// One call of the object draw routine, step by step: clear, background copy, buffers and
// default states, then each object in draw order (the matte pass, or the colour pass with
// culling and each part's material, texture, opacity mask and highlight), then the close.
// hrResult is the routine's result: that of the background copy or of the latest draw.
class CObjectDraw {
 public:
  // Dereferences the current context straight away, so the renderer must have one; DrawObjects
  // checks that first.
  CObjectDraw(CD3DRenderer& renderer, const r3d::ObjectDrawCall& call)
      : r(renderer),
        c(*renderer.pCurrentContext),
        d(renderer.pDevice),
        call(call),
        scene(call.scene),
        bIndexed(call.variant == DrawVariant::kIndexed),
        bEye(call.variant == DrawVariant::kEye),
        // The indexed variant ignores the flat-drawing switch.
        bFlat(renderer.bFlatDrawing && !bIndexed) {}

  // The failing returns all come before BeginScene, and every exit after it goes through EndScene.
  // False means that the background copy failed, that a variant which needs a vertex buffer has
  // none, or that the last recorded result was a failure.
  bool Run() {
    if (call.nClearMode != 2) ClearTarget();
    if (call.nClearMode == 1 && !CopyBackground()) return false;
    if (call.variant == DrawVariant::kTriangles && call.vertexBuffer == nullptr) return false;
    BindBuffersAndDefaultStates();
    if (c.bCulling != 0) ComputeCullingTransform();
    // Unlike the plain variant, the eye variant fails only after the buffers and default states
    // have been set.
    if (bEye && call.vertexBuffer == nullptr) return false;
    d->BeginScene();
    if (scene == nullptr || call.drawOrder == nullptr) {
      d->EndScene();
      return SUCCEEDED(hrResult);
    }
    const int objectCount = RecordCount(scene->nObjects, scene->pObjects);
    // Objects are drawn strictly in this order, and an index listed twice is drawn twice. Indices
    // outside the scene are skipped, so an order made for a larger scene does no harm.
    for (const int objectIndex : *call.drawOrder) {
      if (objectIndex < 0 || objectIndex >= objectCount) continue;
      const SceneObject& object = scene->pObjects[objectIndex];
      if (object.bVisible == 0) continue;
      if (call.pass == 1) {
        DrawMatteObject(objectIndex, object);
      } else {
        DrawColourObject(objectIndex, object);
      }
    }
    // Has to run before EndScene, because it may still draw a quad.
    if (call.pass != 1) FinishColourPass();
    d->EndScene();
    return SUCCEEDED(hrResult);
  }

 private:
  // In mode 1 the colour is left alone, since the background copy that follows covers the whole
  // target. Otherwise the target becomes black, with alpha 0 for a transparent background and 255
  // for an opaque one. Depth 1.0 is the far end.
  void ClearTarget() {
    const DWORD flags =
        call.nClearMode == 1 ? D3DCLEAR_ZBUFFER : (D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER);
    d->Clear(0, nullptr, flags, c.bTransparentBackground == 1 ? 0x00000000u : 0xff000000u, 1.0f,
             0);
  }

  // The context's background into the render target; in stereo, cropped for the eye the
  // separation's sign names. False (the routine fails) when there is none or the copy fails.
  bool CopyBackground() {
    RECT source{};
    const RECT* pSource = nullptr;
    const int width = static_cast<int>(c.nWidth);
    const int height = static_cast<int>(c.nHeight);
    const std::pair<int, int> sizePair(static_cast<int>(c.nFullWidth),
                                       static_cast<int>(c.nFullHeight));
    if (!bEye && scene != nullptr && call.fSeparation > 0.0f) {
      const int x = CD3DRenderer::ComputeBackgroundShift(width, scene->cameras[2], sizePair,
                                                         c.bContextAspect != 0, call.fSeparation);
      // A positive separation uses camera 2 and drops x columns at the right. With a width of 1000
      // and a shift of 9, columns 0 to 990 are stretched over the full target.
      source = RECT{0, 0, width - x, height};
      pSource = &source;
    } else if (!bEye && scene != nullptr && call.fSeparation < 0.0f) {
      const int x = CD3DRenderer::ComputeBackgroundShift(width, scene->cameras[1], sizePair,
                                                         c.bContextAspect != 0, -call.fSeparation);
      // A negative separation uses camera 1 and drops the columns at the left: with the same
      // numbers, columns 9 to 999 remain. The sign is flipped because the shift is computed from a
      // positive offset.
      source = RECT{x, 0, width, height};
      pSource = &source;
    }
    const auto filter = static_cast<D3DTEXTUREFILTERTYPE>(c.settings.stretchRectFilter);
    // A missing background is reported as an invalid call, so it takes the same failure path as a
    // refused copy.
    const HRESULT hr =
        c.pBackgroundSurface == nullptr
            ? D3DERR_INVALIDCALL
            : d->StretchRect(c.pBackgroundSurface, pSource, c.pRenderTarget, nullptr, filter);
    if (FAILED(hr)) {
      r.hrLast = hr;
      return false;
    }
    hrResult = hr;
    // Stays true until a part reaches its draw, and tells FinishColourPass that the target holds
    // nothing but the background.
    bBackgroundOnly = true;
    return true;
  }

  // Sets the common starting point that the parts then change. The indexed variant leaves the
  // sampler states as they are.
  void BindBuffersAndDefaultStates() {
    d->SetFVF(kBufferVertexFvf);
    d->SetStreamSource(0, call.vertexBuffer, 0, sizeof(BufferVertex));
    if (bIndexed) d->SetIndices(call.indexBuffer);
    r.ApplyDefaultRenderStates();
    r.ApplyDefaultStageStates();
    if (!bIndexed) r.ApplyDefaultSamplerStates();
    // Comes after the default states so that they cannot turn depth testing on again. Without the
    // test, later objects cover earlier ones, and the draw order alone decides what is seen.
    if (bFlat) d->SetRenderState(D3DRS_ZENABLE, FALSE);
  }

  // The view times projection the objects' boxes are culled against.
  void ComputeCullingTransform() {
    D3DXMATRIX view, projection;
    // Both start as identity, so a failed GetTransform leaves a usable matrix and not random
    // contents.
    D3DXMatrixIdentity(&view);
    D3DXMatrixIdentity(&projection);
    d->GetTransform(D3DTS_VIEW, &view);
    d->GetTransform(D3DTS_PROJECTION, &projection);
    D3DXMatrixMultiply(&mViewProjection, &view, &projection);
  }

  // The table entry is the first vertex of loose triangles, but for indexed drawing it is the base
  // that the device adds to each local index: with base 8, index 3 reads vertex 11.
  void DrawPart(int objectIndex, int partIndex, const SceneObject& object, const ObjectPart& part) {
    const int first = TableEntry(call.firstVertex, objectIndex, partIndex);
    // A part without room in the buffers (disabled or invisible when they were built) or
    // without triangles has nothing to draw.
    if (first < 0 || part.nTriangles <= 0) return;
    HRESULT hr;
    if (bIndexed) {
      const int firstIndex = TableEntry(call.firstIndex, objectIndex, partIndex);
      if (firstIndex < 0) return;
      // The vertex range is given relative to the base, hence a minimum of 0 and the object's own
      // vertex count.
      hr = d->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, first, 0,
                                   static_cast<UINT>(object.nVertices > 0 ? object.nVertices : 0),
                                   static_cast<UINT>(firstIndex),
                                   static_cast<UINT>(part.nTriangles));
    } else {
      hr = d->DrawPrimitive(D3DPT_TRIANGLELIST, static_cast<UINT>(first),
                            static_cast<UINT>(part.nTriangles));
    }
    // Each draw overwrites the result, so a later success hides an earlier failure from the return
    // value; hrLast still keeps the failure.
    hrResult = hr;
    if (FAILED(hr)) r.hrLast = hr;
  }

  // The matte pass: parts of objects in the matte set white (keeping their material's
  // alphas), the others black; a part whose material is in the set shows black untextured.
  void DrawMatteObject(int objectIndex, const SceneObject& object) {
    const D3DXMATRIX world = r3d::MatrixFromFloats(object.mWorld);
    d->SetTransform(D3DTS_WORLD, &world);
    // Matte names are compared as they stand, without the case folding used for texture names.
    const bool objectInSet = r.matteNames.count(NarrowName(object.szName)) != 0;
    const int partCount = RecordCount(object.nParts, object.pParts);
    for (int p = 0; p < partCount; ++p) {
      const ObjectPart& part = object.pParts[p];
      if (part.bEnabled == 0) continue;
      const ObjectMaterial* record = PartMaterialRecord(object, part);
      const bool partInSet = record != nullptr && r.matteNames.count(NarrowName(record->szName));
      if (objectInSet) {
        const D3DMATERIAL9* m = r.FindPartMaterial(scene, objectIndex, p);
        if (m != nullptr) {
          // A local copy takes the alphas, so the shared white material stays as it is for the
          // next part. A half transparent part then also shows half transparent in the matte.
          D3DMATERIAL9 white = r.mtlMatteWhite;
          white.Diffuse.a = m->Diffuse.a;
          white.Ambient.a = m->Ambient.a;
          white.Specular.a = m->Specular.a;
          white.Emissive.a = m->Emissive.a;
          d->SetMaterial(&white);
          d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
        } else {
          // Without a material there are no alphas to keep, so the part is drawn in the plain
          // white material with blending off.
          d->SetMaterial(&r.mtlMatteWhite);
          d->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_MATERIAL);
          d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
        }
        d->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_MATERIAL);
        d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG2);
        d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
      } else {
        d->SetMaterial(&r.mtlMatteBlack);
        d->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_MATERIAL);
        d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
        // The operation is set in both cases, because the one chosen for the previous part is
        // still active on the device.
        const D3DTEXTUREOP op = partInSet ? D3DTOP_SELECTARG1 : D3DTOP_SELECTARG2;
        if (partInSet) d->SetTexture(0, nullptr);
        d->SetTextureStageState(0, D3DTSS_COLOROP, op);
        d->SetTextureStageState(0, D3DTSS_ALPHAOP, op);
      }
      DrawPart(objectIndex, p, object, part);
    }
  }

  void DrawColourObject(int objectIndex, const SceneObject& object) {
    // The object's matrix comes first in the product, so a vertex goes through the object's
    // placement and then through the scene's.
    D3DXMATRIX world = r3d::MatrixFromFloats(object.mWorld);
    if (scene->pSceneMatrix != nullptr) {
      const D3DXMATRIX sceneMatrix = r3d::MatrixFromFloats(scene->pSceneMatrix);
      D3DXMATRIX product;
      D3DXMatrixMultiply(&product, &world, &sceneMatrix);
      world = product;
    }
    // The box is passed untransformed along with the world matrix, so the scene matrix must
    // already be multiplied in. The view and projection used here were read in Run under the same
    // culling switch. Flat drawing skips the test.
    if (c.bCulling != 0 && !bFlat) {
      const D3DXVECTOR3 boxMin(object.vBoundsMin[0], object.vBoundsMin[1], object.vBoundsMin[2]);
      const D3DXVECTOR3 boxMax(object.vBoundsMax[0], object.vBoundsMax[1], object.vBoundsMax[2]);
      if (CD3DRenderer::IsBoxOutsideView(boxMin, boxMax, world, mViewProjection)) return;
    }
    d->SetTransform(D3DTS_WORLD, &world);
    const int partCount = RecordCount(object.nParts, object.pParts);
    for (int p = 0; p < partCount; ++p) {
      const ObjectPart& part = object.pParts[p];
      if (part.bEnabled != 0) DrawColourPart(objectIndex, p, object, part);
    }
  }

  // Builds the part's chain of texture stages from the bottom up: texture, then mask, then
  // highlight. The order matters, as each later stage works on the result of the one before it.
  void DrawColourPart(int objectIndex, int p, const SceneObject& object, const ObjectPart& part) {
    const D3DMATERIAL9* m = r.FindPartMaterial(scene, objectIndex, p);
    if (!bFlat) ApplyPartMaterial(m);
    IDirect3DTexture9* texture = nullptr;
    // These starting values count, because the lookups leave the flags alone when the part has no
    // material record.
    bool notSubtexture = true;
    bool isFocus = false;
    if (bEye) {
      r.FindPartTextureForEye(scene, objectIndex, p, &texture, &notSubtexture, &isFocus, call.nEye);
    } else {
      r.FindPartTexture(scene, objectIndex, p, &texture, &notSubtexture, &isFocus);
    }
    // With the subtexture switch on, other parts are left out here, before they touch the lights
    // or the texture stages.
    if (c.bSubtextureOnly != 0 && (texture == nullptr || notSubtexture)) return;
    if (!c.sFocusTextureName.empty()) DimLightsUnlessFocus(isFocus);

    // The index of the next free stage, raised by each step that uses one. It is 1 after the
    // texture, 2 with either a mask or a highlight, and 3 with both.
    DWORD stage = 0;
    ApplyPartTexture(texture, m, stage);
    IDirect3DTexture9* mask = nullptr;
    if (bEye) {
      r.FindPartOpacityMapForEye(scene, objectIndex, p, &mask, call.nEye);
    } else {
      r.FindPartOpacityMap(scene, objectIndex, p, &mask);
    }
    if (mask == nullptr) {
      // Ends the chain after stage 0. If the part is highlighted, the highlight step sets this
      // stage's operation again and so brings it back into use.
      d->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_DISABLE);
    } else {
      ApplyPartMask(mask, texture, stage);
    }
    // Object and material must both match, so every part of the object that uses this material is
    // highlighted.
    if (objectIndex == c.nHighlightObject && part.nMaterial == c.nHighlightMaterial)
      ApplyPartHighlight(stage);
    // A mask or highlight stage of an earlier part would otherwise stay enabled after this
    // part's last stage and apply its texture or highlight to this part too.
    if (stage > 1) d->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_DISABLE);

    DrawPart(objectIndex, p, object, part);
    bBackgroundOnly = false;
    // Must wait until the part is drawn; undone earlier, the mask's depth and alpha settings would
    // not apply to it.
    if (mask != nullptr) RestoreAfterMask();
  }

  // With a material its colours light the part, else the vertex colours do, unblended.
  void ApplyPartMaterial(const D3DMATERIAL9* m) {
    if (m == nullptr) {
      d->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_COLOR1);
      d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    } else {
      d->SetMaterial(m);
      d->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_MATERIAL);
    }
  }

  // While a focus texture is named, parts without it are drawn with the lights dimmed.
  void DimLightsUnlessFocus(bool isFocus) {
    if (isFocus && bLightsDimmed) {
      for (std::uint32_t i = 0; i < c.nLights; ++i) r.ScaleLightColours(i, false);
      bLightsDimmed = false;
    } else if (!isFocus && !bLightsDimmed) {
      for (std::uint32_t i = 0; i < c.nLights; ++i) r.ScaleLightColours(i, true);
      bLightsDimmed = true;
    }
  }

  // Stage 0: the lit colour alone, the texture alone, or the texture modulated by the
  // material lit with a white diffuse colour.
  void ApplyPartTexture(IDirect3DTexture9* texture, const D3DMATERIAL9* m, DWORD& stage) {
    if (texture == nullptr) {
      // Stage 0's alpha argument 2 is the texture, which reads the diffuse alpha only while no
      // texture is bound; one left there (an earlier part's, or the copy of the previous pass
      // the composition drew from) would give this part that texture's alpha instead.
      d->SetTexture(stage, nullptr);
      d->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_SELECTARG2);
      d->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
    } else if (m == nullptr) {
      d->SetTexture(stage, texture);
      if (!bFlat) {
        // Without a material the texture is shown as it is, with no lighting mixed in.
        d->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
        d->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
      }
    } else {
      d->SetTexture(stage, texture);
      // Works on a copy, because the material belongs to the context's list. White diffuse light
      // keeps the texture's own colours when they are multiplied, while the material's diffuse
      // alpha still counts.
      D3DMATERIAL9 whiteDiffuse = *m;
      whiteDiffuse.Diffuse.r = whiteDiffuse.Diffuse.g = whiteDiffuse.Diffuse.b = 1.0f;
      d->SetMaterial(&whiteDiffuse);
      if (!bFlat) {
        d->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_MODULATE);
        d->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
      }
    }
    ++stage;
  }

  // The mask's alpha multiplies the part's, blended; the context's alpha reference adds an
  // alpha test (1 to 254) or turns depth writes off (255).
  void ApplyPartMask(IDirect3DTexture9* mask, IDirect3DTexture9* texture, DWORD& stage) {
    d->SetTexture(stage, mask);
    if (texture == nullptr) d->SetTexture(0, mask);
    // Vertices carry a single pair of texture coordinates, so the mask uses the same set as the
    // part's texture.
    d->SetTextureStageState(stage, D3DTSS_TEXCOORDINDEX, 0);
    d->SetTextureStageState(stage, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    d->SetTextureStageState(stage, D3DTSS_COLORARG2, D3DTA_CURRENT);
    // Passes the colour of the stage below through unchanged, so that the mask affects alpha
    // alone.
    d->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_SELECTARG2);
    d->SetTextureStageState(stage, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    d->SetTextureStageState(stage, D3DTSS_ALPHAARG2, D3DTA_CURRENT);
    // A part alpha of 0.5 under a mask alpha of 0.5 gives 0.25.
    d->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
    d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    const std::uint8_t alphaRef = c.nAlphaRef;
    // At 255 masked parts do not write depth, so what is drawn later behind them is not hidden. At
    // 0 neither special case applies.
    if (alphaRef == 255) {
      d->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
    } else if (alphaRef != 0) {
      d->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
      d->SetRenderState(D3DRS_ALPHAREF, alphaRef);
      // Keeps pixels whose alpha reaches the reference: with 128, an alpha of 127 is dropped and
      // 128 is drawn. Dropped pixels write no depth either.
      d->SetRenderState(D3DRS_ALPHAFUNC, D3DCMP_GREATEREQUAL);
    }
    ++stage;
  }

  // Tests the same alpha reference as ApplyPartMask, so exactly the switch that was changed there
  // is put back. The reference value and compare function stay set, but have no effect while the
  // test is off.
  void RestoreAfterMask() {
    if (c.nAlphaRef == 255) {
      d->SetRenderState(D3DRS_ZWRITEENABLE, TRUE);
    } else if (c.nAlphaRef != 0) {
      d->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    }
  }

  // The highlighted part: blended half-way towards white, or with the highlight texture
  // blended in by its alpha when the context names one that is registered.
  void ApplyPartHighlight(DWORD& stage) {
    IDirect3DTexture9* highlight = nullptr;
    TextureRecord record;
    // A negative id means that no highlight texture is named. The second eye's texture is asked
    // for only in the eye variant; the others use the first.
    if (c.nHighlightTexture >= 0 &&
        r.FindTextureRecord(static_cast<std::uint32_t>(c.nHighlightTexture), bEye && call.nEye == 2,
                            &record))
      highlight = record.texture;
    if (highlight == nullptr) {
      // The factor's alpha is 128 of 255, about one half. A colour channel of 100 becomes 100 *
      // 127/255 + 255 * 128/255, about 178.
      d->SetRenderState(D3DRS_TEXTUREFACTOR, 0x80ffffff);
      d->SetTextureStageState(stage, D3DTSS_COLORARG1, D3DTA_TFACTOR);
      d->SetTextureStageState(stage, D3DTSS_COLORARG2, D3DTA_CURRENT);
      d->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_BLENDFACTORALPHA);
      d->SetTextureStageState(stage, D3DTSS_ALPHAARG1, D3DTA_TFACTOR);
      d->SetTextureStageState(stage, D3DTSS_ALPHAARG2, D3DTA_CURRENT);
      // Keeps the alpha of the stage below, so a highlight does not change how transparent the
      // part is.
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

  // Closes the colour pass while the scene is still open: it handles the case where only the
  // background was copied and gives the lights back their strength.
  void FinishColourPass() {
    if (bBackgroundOnly) {
      // Both triangles of the quad are counter-clockwise, so this draws no pixel.
      d->SetRenderState(D3DRS_CULLMODE, D3DCULL_CCW);
      // The quad's result replaces that of the background copy and so decides what a
      // background-only call returns.
      hrResult = r.DrawScreenQuad();
      // The cull mode stays on the device after this pass, so it is put back for whatever is drawn
      // next.
      d->SetRenderState(D3DRS_CULLMODE, D3DCULL_CW);
    }
    // The lights belong to the device, not to this object. Left dimmed, they would start the next
    // pass at a fifth of their strength and be dimmed again.
    if (bLightsDimmed)
      for (std::uint32_t i = 0; i < c.nLights; ++i) r.ScaleLightColours(i, false);
  }

  CD3DRenderer& r;
  RenderContext& c;
  IDirect3DDevice9* const d;
  // Held by reference, so this object must not outlive the call record it was made from.
  const r3d::ObjectDrawCall& call;
  const SceneDesc* const scene;
  // Members are initialised in the order declared here, and bFlat is computed from bIndexed, so
  // bIndexed has to stay in front of it.
  const bool bIndexed, bEye, bFlat;
  // Starts as success, so a call in which nothing needs drawing returns true.
  HRESULT hrResult = S_OK;
  bool bBackgroundOnly = false;
  // True while the lights stand at a fifth of their strength; it has to match what was last done
  // to the device.
  bool bLightsDimmed = false;
  // Holds the identity until ComputeCullingTransform runs, which happens only with culling on.
  D3DXMATRIX mViewProjection = IdentityMatrix();

  static D3DXMATRIX IdentityMatrix() {
    D3DXMATRIX m;
    D3DXMatrixIdentity(&m);
    return m;
  }
};

}  // namespace

// The single entry to the draw routine. These checks let CObjectDraw use device and context
// without testing them again; a call refused here leaves hrLast as it was.
bool CD3DRenderer::DrawObjects(const r3d::ObjectDrawCall& call) {
  if (pDevice == nullptr || pCurrentContext == nullptr) return false;
  return CObjectDraw(*this, call).Run();
}
