// A scene layer drawn into the output context's targets with the geometry, textures and
// material lists of the layer's own context.
#include <new>
#include <vector>

#include "contexts/RenderContext.h"
#include "renderer/CD3DRenderer.h"
#include "renderer/DeviceHelpers.h"
#include "scene/SceneAccess.h"
#include "scene/SceneDesc.h"

namespace {

}  // namespace

bool CD3DRenderer::RenderSceneToContext(const SceneDesc* pScene, unsigned int nMode,
                                        RenderContext* pLayer, std::uint8_t nEye) {
  if (pDevice == nullptr || pCurrentContext == nullptr) return false;
  BindContextTargets();
  RenderContext* const output = pCurrentContext;
  if (!IsLiveContext(pLayer) || pScene == nullptr) return false;
  const float s = output->fEyeSeparation;
  const std::uint8_t m = output->nStereoMode;
  const SceneDesc* scene = pScene;
  // Everything below reads the current context: the layer's buffers, tables, texture names,
  // materials and size; the output's targets stay bound.
  pCurrentContext = pLayer;
  RenderContext& layer = *pLayer;
  bool drawn = true;
  try {
    const bool fresh = layer.pVertexBuffer == nullptr;
    if (fresh) {
      ReleaseFileTextures();
      ClearMaterialLists();
      LoadFileTextures(scene);
      BuildMaterialLists(scene);
      // Missing entries are added by the velocity pass at the objects' current world.
      const auto objectCount =
          static_cast<std::size_t>(r3d::RecordCount(scene->nObjects, scene->pObjects));
      if (layer.bMotionBlur != 0 && layer.lastWorld.size() > objectCount)
        layer.lastWorld.resize(objectCount);
    }

    const bool indexed = scene->bIndexedGeometry != 0;
    if (fresh || layer.bGeometryDirty != 0) {
      r3d::SafeRelease(layer.pVertexBuffer);
      r3d::SafeRelease(layer.pIndexBuffer);
      if (!indexed) {
        layer.pVertexBuffer = CreateObjectVertexBuffer(scene, layer.partFirstVertex);
        FillObjectVertexBuffer(scene, layer.partFirstVertex, true);
      } else {
        layer.pVertexBuffer = CreateIndexedVertexBuffer(scene, layer.partFirstVertex);
        layer.pIndexBuffer = CreateObjectIndexBuffer(scene, layer.partFirstIndex);
        FillIndexedVertexBuffer(scene, layer.partFirstVertex, true);
      }
      layer.bGeometryDirty = 0;
    } else if (!indexed) {
      FillObjectVertexBuffer(scene, layer.partFirstVertex, false);
    } else {
      FillIndexedVertexBuffer(scene, layer.partFirstVertex, false);
    }

    SetupSceneLights(scene);

    const int mode = static_cast<int>(nMode);
    std::vector<int> drawOrder;
    const SceneCamera* first = &scene->cameras[1];
    const SceneCamera* second = &scene->cameras[2];
    if (nEye == 0) {
      BuildDrawOrder(scene, drawOrder, true, nullptr, mode, 1);
      SetViewFromCamera(first, 0.0f, 0);
      SetProjectionFromCamera(first, 0.0f, 0.0f, 0.0f);
    } else if ((nEye == 1 || nEye == 2) && m >= 1 && m <= 3) {
      const bool firstEye = nEye == 1;
      const SceneCamera* camera = firstEye ? first : second;
      const float separation = firstEye ? -s : s;
      BuildDrawOrder(scene, drawOrder, true, nullptr, mode, firstEye ? 1 : 2);
      SetViewFromCamera(camera, separation, m);
      // Off-centre windows (mode 2) per eye; the other modes share camera 1's window.
      if (m == 2) {
        SetProjectionFromCamera(camera, 0.0f, 0.0f, separation);
      } else {
        SetProjectionFromCamera(first, 0.0f, 0.0f, 0.0f);
      }
    }
    // Any other eye and mode: an empty order, and the camera stays as it was.

    if (indexed) {
      DrawSceneObjectsIndexed(scene, layer.pVertexBuffer, layer.pIndexBuffer, layer.partFirstVertex,
                              layer.partFirstIndex, drawOrder, mode, 2, s);
    } else {
      DrawSceneObjects(scene, layer.pVertexBuffer, layer.partFirstVertex, drawOrder, mode, 2, s);
    }
  } catch (const std::bad_alloc&) {
    hrLast = E_OUTOFMEMORY;
    drawn = false;
  }
  pCurrentContext = output;
  return drawn;
}
