// Picking the triangle under a pixel and the screen coverage of a part.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "contexts/RenderContext.h"
#include "renderer/CD3DRenderer.h"

namespace {

SceneVertex At(float x, float y, float z) {
  SceneVertex v{};
  v.vPosition[0] = x;
  v.vPosition[1] = y;
  v.vPosition[2] = z;
  return v;
}

// A square of half-size s at depth z, as two triangles.
// A rectangle of half-width sx and half-height sy around the z axis at depth z.
std::vector<SceneTriangle> Rectangle(float sx, float sy, float z) {
  return {SceneTriangle{{At(-sx, -sy, z), At(sx, -sy, z), At(sx, sy, z)}},
          SceneTriangle{{At(-sx, -sy, z), At(sx, sy, z), At(-sx, sy, z)}}};
}

std::vector<SceneTriangle> Square(float s, float z) { return Rectangle(s, s, z); }

struct TestObject {
  std::vector<SceneTriangle> triangles;
  ObjectPart part{};
  SceneObject object{};
  TestObject(std::vector<SceneTriangle> t, int material, float x = 0) : triangles(std::move(t)) {
    part.bEnabled = 1;
    part.nTriangles = static_cast<int>(triangles.size());
    part.pTriangles = triangles.data();
    part.nMaterial = material;
    object.bVisible = 1;
    object.nParts = 1;
    object.pParts = &part;
    object.mWorld[0] = object.mWorld[5] = object.mWorld[10] = object.mWorld[15] = 1;
    object.mWorld[12] = x;
    object.vBoundsMin[0] = object.vBoundsMin[1] = -1;
    object.vBoundsMax[0] = object.vBoundsMax[1] = 1;
  }
};

class PickingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context.nWidth = context.nHeight = context.nFullWidth = context.nFullHeight = 100;
    renderer.pCurrentContext = &context;
    // 90 degrees, aspect 1, camera at z = 10 looking at the origin.
    SceneCamera& camera = scene.cameras[1];
    camera.fFovDegrees = 90;
    camera.fAspect = 1;
    camera.fNear = 1;
    camera.fFar = 100;
    camera.vEye[2] = 10;
    camera.vUp[1] = 1;
  }
  void TearDown() override { renderer.pCurrentContext = nullptr; }
  void Use(std::vector<TestObject>& objects) {
    records.clear();
    for (auto& o : objects) {
      o.object.pParts = &o.part;
      o.part.pTriangles = o.triangles.data();
      records.push_back(o.object);
    }
    scene.nObjects = static_cast<int>(records.size());
    scene.pObjects = records.data();
  }
  struct Hit {
    bool hit;
    int object, material, part, triangle;
  };
  Hit Pick(unsigned x, unsigned y) {
    Hit h{};
    h.hit = renderer.PickObject(&scene, 0, x, y, &h.object, &h.material, &h.part, &h.triangle);
    return h;
  }
  CD3DRenderer renderer;
  RenderContext context;
  SceneDesc scene{};
  std::vector<SceneObject> records;
};

TEST_F(PickingTest, NearestObjectWinsAndBackgroundMisses) {
  std::vector<TestObject> objects;
  objects.emplace_back(Square(8, 0), 3);     // far, large
  objects.emplace_back(Square(0.5f, 2), 7);  // near, small, in the middle
  Use(objects);
  Hit h = Pick(50, 50);
  EXPECT_TRUE(h.hit);
  EXPECT_EQ(h.object, 1);
  EXPECT_EQ(h.material, 7);
  EXPECT_EQ(h.part, 0);
  // At x = 20 the ray meets the plane z = 0 at x = -6: only the large square.
  h = Pick(20, 50);
  EXPECT_EQ(h.object, 0);
  EXPECT_EQ(h.material, 3);
  // Upper-left area of the large square lies in its second triangle, lower-right in its first.
  EXPECT_EQ(Pick(20, 20).triangle, 1);
  EXPECT_EQ(Pick(80, 80).triangle, 0);
  h = Pick(0, 0);  // x = -10 at the plane: nothing
  EXPECT_FALSE(h.hit);
  EXPECT_EQ(h.object, -1);
  EXPECT_EQ(h.material, -1);
  EXPECT_EQ(h.part, -1);
  EXPECT_EQ(h.triangle, -1);
  EXPECT_TRUE(renderer.PickObject(&scene, 0, 50, 50, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(PickingTest, TiesKeepTheFirstInOrder) {
  std::vector<SceneTriangle> twice = Square(2, 0);
  twice.push_back(twice[0]);
  twice.insert(twice.begin(), twice[0]);  // triangle 0 and 1 coincide, as do 2 and 0
  std::vector<TestObject> objects;
  objects.emplace_back(twice, 1);
  objects.emplace_back(Square(2, 0), 2);  // coincides with the first object
  Use(objects);
  const Hit h = Pick(56, 48);  // (1.2, 0.4) on the plane: inside triangle 0
  EXPECT_EQ(h.object, 0);
  EXPECT_EQ(h.triangle, 0);
}

TEST_F(PickingTest, LeftHandedScenesCastAlongPlusZ) {
  std::vector<TestObject> objects;
  objects.emplace_back(Square(8, 0), 1);   // in front of the camera
  objects.emplace_back(Square(8, 15), 2);  // behind it
  Use(objects);
  EXPECT_EQ(Pick(50, 50).object, 0);
  scene.nCoordSystem = 1;
  EXPECT_EQ(Pick(50, 50).object, 1);
}

TEST_F(PickingTest, IndexedGeometryAndBadIndices) {
  SceneVertex vertices[4] = {At(-1, -1, 0), At(1, -1, 0), At(1, 1, 0), At(-1, 1, 0)};
  const std::uint32_t indices[6] = {0, 1, 2, 0, 2, 99};  // the second triangle names no vertex
  ObjectPart part{};
  part.nTriangles = 5;  // more than the index array holds: the rest is not read
  part.nMaterial = 4;
  SceneObject object{};
  object.mWorld[0] = object.mWorld[5] = object.mWorld[10] = object.mWorld[15] = 1;
  object.nParts = 1;
  object.pParts = &part;
  object.nVertices = 4;
  object.pVertices = vertices;
  object.nIndexedTriangles = 2;
  object.pIndices = indices;
  scene.bIndexedGeometry = 1;
  scene.nObjects = 1;
  scene.pObjects = &object;
  EXPECT_EQ(Pick(54, 49).triangle, 0);  // (0.8, 0.2): below the diagonal
  EXPECT_FALSE(Pick(46, 51).hit);       // (-0.8, -0.2): the skipped second triangle
  EXPECT_EQ(Pick(54, 49).material, 4);
}

TEST_F(PickingTest, WithoutContextNothingIsWritten) {
  renderer.pCurrentContext = nullptr;
  int object = 5;
  EXPECT_FALSE(renderer.PickObject(&scene, 0, 1, 1, &object, nullptr, nullptr, nullptr));
  EXPECT_EQ(object, 5);
}

TEST_F(PickingTest, ScreenCoverage) {
  std::vector<TestObject> objects;
  objects.emplace_back(Square(100, 0), 0);     // fills the view
  objects.emplace_back(Square(5, 0), 0);       // half the view each way
  objects.emplace_back(Square(1, 20), 0);      // behind the camera
  objects.emplace_back(Square(1, 0), 0, 100);  // far to the side
  // A tenth of the view one way and three tenths the other: the larger extent counts.
  objects.emplace_back(Rectangle(1, 3, 0), 0);
  objects.emplace_back(Rectangle(3, 1, 0), 0);
  Use(objects);
  EXPECT_EQ(renderer.GetPartScreenCoverage(&scene, 0, 0), 100);
  EXPECT_EQ(renderer.GetPartScreenCoverage(&scene, 1, 0), 50);
  EXPECT_EQ(renderer.GetPartScreenCoverage(&scene, 2, 0), 0);
  EXPECT_EQ(renderer.GetPartScreenCoverage(&scene, 3, 0), 0);
  EXPECT_EQ(renderer.GetPartScreenCoverage(&scene, 4, 0), 30);
  EXPECT_EQ(renderer.GetPartScreenCoverage(&scene, 5, 0), 30);
  EXPECT_EQ(renderer.GetPartScreenCoverage(&scene, 6, 0), -1);  // index equal to nObjects
  EXPECT_EQ(renderer.GetPartScreenCoverage(&scene, 0, 1), -1);
  EXPECT_EQ(renderer.GetPartScreenCoverage(&scene, -1, 0), -1);
}

TEST(ViewCulling, BoxesStraddlingTheViewAreKept) {
  D3DXMATRIX identity;
  D3DXMatrixIdentity(&identity);
  struct Case {
    D3DXVECTOR3 min, max;
    bool outside;
  };
  const Case cases[] = {
      {{-0.5f, -0.5f, 0}, {0.5f, 0.5f, 0}, false},  // inside
      {{2, -0.5f, 0}, {3, 0.5f, 0}, true},          // right of the view
      {{-0.5f, -3, 0}, {0.5f, -2, 0}, true},        // below it
      {{-3, -0.5f, 0}, {3, 0.5f, 0}, false},        // wider than the view, corners outside
      {{-3, 2, 0}, {3, 3, 0}, true},                // wide but above
  };
  for (const Case& c : cases)
    EXPECT_EQ(CD3DRenderer::IsBoxOutsideView(c.min, c.max, identity, identity), c.outside)
        << c.min.x << "," << c.min.y;
}

}  // namespace
