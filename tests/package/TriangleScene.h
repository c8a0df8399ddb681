// A scene for host tests: one emissive white triangle over the middle of the picture, seen by
// every camera from +z. Uses only the installed headers, so that the package host and the
// library's own tests share it. Include the renderer's interface first (the installed
// <renderer3d/I3DRenderer.h>, or I3DRenderer.h inside the build).
#pragma once

struct TriangleScene {
  TriangleScene() {
    const float corners[3][3] = {{-2, -2, 0}, {2, -2, 0}, {0, 2, 0}};
    for (int i = 0; i < 3; ++i) {
      SceneVertex& v = triangle.vertices[i];
      for (int k = 0; k < 3; ++k) v.vPosition[k] = corners[i][k];
      v.vNormal[2] = 1;
      for (float& c : v.vColor) c = 1;
    }
    colour.fAlpha = 1;
    for (float& c : colour.vEmissive) c = 1;
    part.bEnabled = 1;
    part.nTriangles = 1;
    part.pTriangles = &triangle;
    part.nMaterial = part.nOpacityMap = -1;
    part.nColor = 0;
    object.bVisible = 1;
    object.bGeometryChanged = 1;
    for (int i = 0; i < 4; ++i) object.mWorld[i * 5] = 1;
    object.nParts = 1;
    object.pParts = &part;
    object.nColors = 1;
    object.pColors = &colour;
    for (int k = 0; k < 3; ++k) {
      object.vBoundsMin[k] = -2;
      object.vBoundsMax[k] = 2;
    }
    for (SceneCamera& c : desc.cameras) {
      c.fFovDegrees = 90;
      c.fAspect = 1;
      c.fNear = 1;
      c.fFar = 100;
      c.vEye[2] = 5;
      c.vUp[1] = 1;
    }
    desc.nObjects = 1;
    desc.pObjects = &object;
  }
  TriangleScene(const TriangleScene&) = delete;

  SceneTriangle triangle{};
  MaterialColor colour{};
  ObjectPart part{};
  SceneObject object{};
  SceneDesc desc{};
};
