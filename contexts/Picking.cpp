// Host queries about a scene that need no rendering: the triangle under a pixel and the
// screen coverage of a part, both through camera 1.
#include <cfloat>
#include <cmath>

#include "contexts/RenderContext.h"
#include "renderer/CD3DRenderer.h"
#include "scene/SceneAccess.h"

namespace {

// Answers both queries on the CPU from the scene's own arrays and matrices, without touching the
// device. Picking turns the pixel into a view-space ray, carries it into each object's space
// through the inverse world-view matrix and keeps the nearest triangle hit. Coverage goes the
// other way: it projects the eight corners of a bounding box and measures their clamped extent on
// screen. Picking depends on the size of the current context, while coverage takes its shape from
// the camera's aspect.
D3DXVECTOR3 Position(const SceneVertex& v) {
  return D3DXVECTOR3(v.vPosition[0], v.vPosition[1], v.vPosition[2]);
}

// With Direct3D's row vectors, rows 0 to 2 hold the images of the axes and row 3 the translation.
// The fourth column is dropped, which suits affine transforms.
D3DXVECTOR3 Row(const D3DXMATRIX& m, int row) {
  return D3DXVECTOR3(m.m[row][0], m.m[row][1], m.m[row][2]);
}

}  // namespace

bool CD3DRenderer::PickObject(const SceneDesc* pScene, unsigned int, unsigned int x, unsigned int y,
                              int* pObject, int* pMaterial, int* pPart, int* pTriangle) {
  if (pCurrentContext == nullptr || pScene == nullptr) return false;
  const RenderContext& c = *pCurrentContext;
  const SceneCamera& camera = pScene->cameras[1];
  D3DXMATRIX projection, view;
  BuildProjectionMatrix(static_cast<float*>(projection), &camera, static_cast<int>(c.nFullWidth),
                        static_cast<int>(c.nFullHeight), static_cast<int>(c.nWidth),
                        static_cast<int>(c.nHeight), 0.0f, 0.0f, c.bContextAspect != 0, 0.0f);
  BuildViewMatrix(static_cast<float*>(view), &camera, 0.0f, 0);

  // The pixel is mapped to -1..1 and the projection scale is undone: x = 600 of 800 gives 0.5, and
  // with _11 = 2 a dx of 0.25. Pixel rows count downwards, so y is negated.
  const float dx =
      (2.0f * static_cast<float>(x) / static_cast<float>(c.nWidth) - 1.0f) / projection._11;
  const float dy =
      -(2.0f * static_cast<float>(y) / static_cast<float>(c.nHeight) - 1.0f) / projection._22;
  // The ray leaves the eye along +z or -z, depending on the scene's coordinate system, with a
  // depth of exactly one unit.
  const float dz = pScene->nCoordSystem == 1 ? 1.0f : -1.0f;

  float best = FLT_MAX;
  int hitObject = -1, hitPart = -1, hitTriangle = -1, hitMaterial = -1;
  // Distances are multiples of the direction vector, which is never normalised. Every object gets
  // the same view-space ray, so the values compare across objects of different scale: doubling an
  // object halves both its local distances and its local direction. Normalising the direction
  // would break this. On a tie the earlier triangle stays.
  auto consider = [&](const D3DXVECTOR3& origin, const D3DXVECTOR3& direction, const SceneVertex& a,
                      const SceneVertex& b, const SceneVertex& v2, int o, int p, int t,
                      int material) {
    const D3DXVECTOR3 p0 = Position(a), p1 = Position(b), p2 = Position(v2);
    float u = 0, v = 0, distance = 0;
    if (D3DXIntersectTri(&p0, &p1, &p2, &origin, &direction, &u, &v, &distance) &&
        distance < best) {
      best = distance;
      hitObject = o;
      hitPart = p;
      hitTriangle = t;
      hitMaterial = material;
    }
  };

  const int objects = r3d::RecordCount(pScene->nObjects, pScene->pObjects);
  for (int o = 0; o < objects; ++o) {
    const SceneObject& object = pScene->pObjects[o];
    D3DXMATRIX worldView, inverse;
    const D3DXMATRIX world(object.mWorld);
    D3DXMatrixMultiply(&worldView, &world, &view);
    // A singular transform flattens the object: nothing of it can be hit.
    if (D3DXMatrixInverse(&inverse, nullptr, &worldView) == nullptr) continue;
    // The eye is the origin of view space, so the inverse's translation row is its position in
    // object space.
    const D3DXVECTOR3 origin = Row(inverse, 3);
    const D3DXVECTOR3 direction =
        Row(inverse, 0) * dx + Row(inverse, 1) * dy + Row(inverse, 2) * dz;
    const int parts = r3d::RecordCount(object.nParts, object.pParts);
    if (pScene->bIndexedGeometry != 0) {
      // Parts are consecutive ranges of the object's index array; indices outside the arrays
      // the host gave are skipped rather than read.
      const long long indexCount = object.pIndices != nullptr && object.nIndexedTriangles > 0
                                       ? 3ll * object.nIndexedTriangles
                                       : 0;
      const long long vertexCount = r3d::RecordCount(object.nVertices, object.pVertices);
      // The position runs on across parts: if part 0 has two triangles it uses indices 0 to 5, and
      // part 1 starts at 6. A skipped triangle still advances k through the loop header, so later
      // parts stay aligned.
      long long k = 0;
      for (int p = 0; p < parts; ++p) {
        const int triangles = object.pParts[p].nTriangles > 0 ? object.pParts[p].nTriangles : 0;
        for (int t = 0; t < triangles && k + 2 < indexCount; ++t, k += 3) {
          const std::uint32_t i0 = object.pIndices[k], i1 = object.pIndices[k + 1],
                              i2 = object.pIndices[k + 2];
          if (i0 >= vertexCount || i1 >= vertexCount || i2 >= vertexCount) continue;
          consider(origin, direction, object.pVertices[i0], object.pVertices[i1],
                   object.pVertices[i2], o, p, t, object.pParts[p].nMaterial);
        }
      }
    } else {
      for (int p = 0; p < parts; ++p) {
        const ObjectPart& part = object.pParts[p];
        const int triangles = r3d::RecordCount(part.nTriangles, part.pTriangles);
        for (int t = 0; t < triangles; ++t) {
          const SceneTriangle& triangle = part.pTriangles[t];
          consider(origin, direction, triangle.vertices[0], triangle.vertices[1],
                   triangle.vertices[2], o, p, t, part.nMaterial);
        }
      }
    }
  }
  // A miss writes -1 to each output, but the early return for a missing context or scene leaves
  // them untouched. The triangle number counts within its part, not within the object.
  if (pObject != nullptr) *pObject = hitObject;
  if (pMaterial != nullptr) *pMaterial = hitMaterial;
  if (pPart != nullptr) *pPart = hitPart;
  if (pTriangle != nullptr) *pTriangle = hitTriangle;
  return hitObject >= 0;
}

// Returns -1 for a bad scene or index, 0 for a part out of view, and otherwise up to 100 for one
// that spans the screen in at least one direction.
int CD3DRenderer::GetPartScreenCoverage(const SceneDesc* pScene, int nObject, int nPart) {
  if (pScene == nullptr || nObject < 0 || nPart < 0) return -1;
  if (nObject >= r3d::RecordCount(pScene->nObjects, pScene->pObjects)) return -1;
  const SceneObject& object = pScene->pObjects[nObject];
  if (nPart >= r3d::RecordCount(object.nParts, object.pParts)) return -1;
  const SceneCamera& camera = pScene->cameras[1];

  D3DXMATRIX view, projection, viewProjection;
  BuildViewMatrix(static_cast<float*>(view), &camera, 0.0f, 0);
  // An aspect of 1.5 becomes a 1500 by 1000 view, so no context has to be selected.
  const int w = static_cast<int>(camera.fAspect * 1000.0f);
  const int h = 1000;
  BuildProjectionMatrix(static_cast<float*>(projection), &camera, w, h, w, h, 0.0f, 0.0f, false,
                        0.0f);
  D3DXMatrixMultiply(&viewProjection, &view, &projection);
  const D3DXMATRIX world(object.mWorld);

  // The object's box is the fallback. It is also what indexed scenes use, so there each part of an
  // object gets the same coverage.
  D3DXVECTOR3 boxMin(object.vBoundsMin), boxMax(object.vBoundsMax);
  const ObjectPart& part = object.pParts[nPart];
  const int triangles = r3d::RecordCount(part.nTriangles, part.pTriangles);
  if (pScene->bIndexedGeometry == 0 && triangles > 0) {
    D3DXVECTOR3 partMin, partMax;
    // The triangles are read as one run of 3 x triangles vertices, which relies on SceneTriangle
    // holding three SceneVertex records and nothing else.
    if (SUCCEEDED(D3DXComputeBoundingBox(
            reinterpret_cast<const D3DXVECTOR3*>(part.pTriangles[0].vertices[0].vPosition),
            static_cast<DWORD>(3 * triangles), sizeof(SceneVertex), &partMin, &partMax))) {
      boxMin = partMin;
      boxMax = partMax;
    }
  }
  if (IsBoxOutsideView(boxMin, boxMax, world, viewProjection)) return 0;

  D3DXMATRIX m;
  D3DXMatrixMultiply(&m, &world, &viewProjection);
  // The limits start inverted so that the first corner replaces them. fmin and fmax also ignore a
  // NaN, so a corner that divides 0 by 0 does not spoil the result.
  float minX = 1, minY = 1, maxX = -1, maxY = -1;
  for (int i = 0; i < 8; ++i) {
    // The bits of i choose the corner: i = 5 takes the maximum x, the minimum y and the maximum z.
    const D3DXVECTOR3 corner((i & 1) ? boxMax.x : boxMin.x, (i & 2) ? boxMax.y : boxMin.y,
                             (i & 4) ? boxMax.z : boxMin.z);
    D3DXVECTOR4 p;
    D3DXVec3Transform(&p, &corner, &m);
    const float px = p.x / p.w, py = p.y / p.w;
    minX = std::fmin(minX, px);
    minY = std::fmin(minY, py);
    maxX = std::fmax(maxX, px);
    maxY = std::fmax(maxY, py);
  }
  auto clamp = [](float v) { return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v); };
  // Only the on-screen stretch counts: a box from -3 to 0 is cut to -1..0 and has an extent of 1.
  const float extentX = clamp(maxX) - clamp(minX);
  const float extentY = clamp(maxY) - clamp(minY);
  if (extentX == 0.0f || extentY == 0.0f) return 0;
  // The full range of 2 gives 100 and an extent of 1 gives 50. The cast cuts fractions off, so an
  // extent of 0.01 gives 0 although something is visible.
  return static_cast<int>(50.0f * std::fmax(extentX, extentY));
}
