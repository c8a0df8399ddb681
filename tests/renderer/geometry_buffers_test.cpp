// The scene geometry in the context's buffers: offset tables, vertex conversion, refills.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <vector>

#include "contexts/RenderContext.h"
#include "drawing/BufferVertex.h"
#include "renderer/CD3DRenderer.h"

namespace {

// Fields left unset stay zero through v{}, so y and z are 0, green and blue are 0, and alpha is 1.
// Red alone therefore decides the converted colour: r = 1 gives 0xFFFF0000.
SceneVertex Vertex(float x, float r, float u) {
  SceneVertex v{};
  v.vPosition[0] = x;
  v.vNormal[2] = 1;
  v.vColor[0] = r;
  v.vColor[3] = 1;
  v.vTexCoord[0] = u;
  return v;
}

// The three corners differ in x by 1 and carry u of 0.25, 0.5 and 0.75, so a test can tell from
// one value which triangle and which corner landed in a buffer slot. Triangle(20) ends at x = 22.
SceneTriangle Triangle(float x, float r = 1.0f) {
  return SceneTriangle{{Vertex(x, r, 0.25f), Vertex(x + 1, r, 0.5f), Vertex(x + 2, r, 0.75f)}};
}

// Gives each test an initialised renderer bound to its own context. Tests store the buffers they
// create in that context, which is where the fill calls are pointed and where TearDown looks for
// them.
class GeometryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(renderer.InitDevice(nullptr, nullptr, nullptr));
    // Set before any buffer exists, because index buffer creation follows this format; the 16-bit
    // test overrides it before creating its buffers.
    context.settings.indexFormat = D3DFMT_INDEX32;
    renderer.pCurrentContext = &context;
  }
  void TearDown() override {
    if (context.pVertexBuffer != nullptr) context.pVertexBuffer->Release();
    if (context.pIndexBuffer != nullptr) context.pIndexBuffer->Release();
    // Members are destroyed in reverse order, so context goes before renderer. Clearing the
    // pointer keeps the renderer from holding the address of a dead context.
    renderer.pCurrentContext = nullptr;
  }
  // Copies the whole buffer out, so the result stays valid after the unlock and across later
  // refills. The element count comes from the buffer's byte size, which lets callers check the
  // allocation through size(). The context's vertex buffer must not be null.
  std::vector<BufferVertex> ReadVertices() {
    D3DVERTEXBUFFER_DESC desc{};
    context.pVertexBuffer->GetDesc(&desc);
    void* data = nullptr;
    EXPECT_EQ(context.pVertexBuffer->Lock(0, 0, &data, D3DLOCK_READONLY), D3D_OK);
    std::vector<BufferVertex> out(desc.Size / sizeof(BufferVertex));
    std::memcpy(out.data(), data, desc.Size);
    context.pVertexBuffer->Unlock();
    return out;
  }
  CD3DRenderer renderer;
  RenderContext context;
};

TEST(ColourConversion, TruncatesAndKeepsTheLowBits) {
  // The product with 255 is cut toward zero and then reduced to its low 8 bits, not clamped. 0.5
  // gives 127.5, so 127; 1.2 gives 306, so 306 - 256 = 50; -0.1 gives -25.5, so -25, which wraps
  // to 231.
  const std::pair<float, std::uint32_t> cases[] = {{1.0f, 255}, {0.0f, 0},    {0.5f, 127},
                                                   {1.2f, 50},  {-0.1f, 231}, {0.999f, 254}};
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(r3d::ColourChannel(value), expected) << value;
  const float rgba[4] = {1.0f, 0.5f, 0.0f, 1.0f};
  // The input order is red, green, blue, alpha, while the packed value has alpha in the top byte,
  // then red, green and blue.
  EXPECT_EQ(r3d::ConvertColour(rgba), 0xFFFF7F00u);
  // The packed conversion agrees with the channel one in every position, also where 32 bits
  // overflow (the largest float below 2^31 / 255, and beyond) and for NaN and infinities.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float odd[] = {std::nanf(""), kInf,        -kInf,      1e10f,       -1e10f,
                       8421504.0f,    -8421504.0f, 8421505.0f, -8421505.0f, 0.75f};
  for (const float value : odd) {
    for (int at = 0; at < 4; ++at) {
      // Rebuilt for every position, so the odd value sits in one channel at a time and the other
      // three show whether it spilled into its neighbours.
      float c[4] = {0.25f, 0.5f, 0.75f, 1.0f};
      c[at] = value;
      const std::uint32_t expected = (r3d::ColourChannel(c[3]) << 24) |
                                     (r3d::ColourChannel(c[0]) << 16) |
                                     (r3d::ColourChannel(c[1]) << 8) | r3d::ColourChannel(c[2]);
      EXPECT_EQ(r3d::ConvertColour(c), expected) << value << " in channel " << at;
    }
  }
}

TEST_F(GeometryTest, TriangleListTablesAndRefills) {
  SceneTriangle first[2] = {Triangle(0), Triangle(10)};
  SceneTriangle second[1] = {Triangle(20)};
  ObjectPart parts[3] = {};
  // This part holds 2 triangles, hence 6 vertices, which is why the next enabled part starts at
  // vertex 6.
  parts[0] = {1, {}, 2, first, -1, -1, -1, {}};
  parts[1] = {0, {}, 5, first, -1, -1, -1, {}};  // disabled: no room
  parts[2] = {1, {}, 1, second, -1, -1, -1, {}};
  SceneObject objects[2] = {};
  objects[0].bVisible = 0;  // invisible: empty row, no room
  // Both objects share the same parts, so visibility alone accounts for the difference between
  // their table rows.
  objects[0].nParts = 3;
  objects[0].pParts = parts;
  objects[1].bVisible = 1;
  objects[1].nParts = 3;
  objects[1].pParts = parts;
  SceneDesc scene{};
  scene.nObjects = 2;
  scene.pObjects = objects;

  context.pVertexBuffer = renderer.CreateObjectVertexBuffer(&scene, context.partFirstVertex);
  ASSERT_NE(context.pVertexBuffer, nullptr);
  // One row per object and one entry per part, counted in vertices. The disabled part gets -1, and
  // the last part adds 3 vertices after offset 6, making 9 in total.
  EXPECT_EQ(context.partFirstVertex, (std::vector<std::vector<int>>{{}, {0, -1, 6}}));
  renderer.FillObjectVertexBuffer(&scene, context.partFirstVertex, true);
  std::vector<BufferVertex> vertices = ReadVertices();
  ASSERT_EQ(vertices.size(), 9u);
  // Slot 3 opens the second triangle of the first part; slot 8 is the last corner of the third
  // part.
  EXPECT_EQ(vertices[3].x, 10.0f);
  EXPECT_EQ(vertices[8].x, 22.0f);
  EXPECT_EQ(vertices[0].diffuse, 0xFFFF0000u);
  EXPECT_EQ(vertices[1].u, 0.5f);
  EXPECT_EQ(vertices[0].nz, 1.0f);

  // A refill without bFull moves positions only, and only of changed objects.
  for (auto& t : first)
    for (auto& v : t.vertices) {
      // Position, colour and texture coordinate all change in the source, so the checks below can
      // separate what a partial refill copies from what it leaves alone.
      v.vPosition[1] = 7;
      v.vColor[0] = 0;
      v.vTexCoord[0] = 0.9f;
    }
  renderer.FillObjectVertexBuffer(&scene, context.partFirstVertex, false);
  EXPECT_EQ(ReadVertices()[0].y, 0.0f);  // not flagged as changed
  objects[1].bGeometryChanged = 1;
  renderer.FillObjectVertexBuffer(&scene, context.partFirstVertex, false);
  vertices = ReadVertices();
  EXPECT_EQ(vertices[0].y, 7.0f);
  EXPECT_EQ(vertices[0].diffuse, 0xFFFF0000u);  // colour kept
  EXPECT_EQ(vertices[0].u, 0.25f);              // texture coordinate kept

  // A scene that grew without a rebuild never writes past the buffer.
  parts[2].nTriangles = 2;
  SceneTriangle grown[2] = {Triangle(20), Triangle(30)};
  parts[2].pTriangles = grown;
  // The scene now asks for 6 + 6 = 12 vertices, while the table and the buffer still date from the
  // 9-vertex build.
  renderer.FillObjectVertexBuffer(&scene, context.partFirstVertex, true);
  EXPECT_EQ(ReadVertices().size(), 9u);
}

TEST_F(GeometryTest, RefillWithNothingChangedDoesNotLock) {
  SceneTriangle triangles[1] = {Triangle(0)};
  ObjectPart part = {1, {}, 1, triangles, -1, -1, -1, {}};
  SceneObject object{};
  object.bVisible = 1;
  object.nParts = 1;
  object.pParts = &part;
  SceneDesc scene{};
  scene.nObjects = 1;
  scene.pObjects = &object;
  context.pVertexBuffer = renderer.CreateObjectVertexBuffer(&scene, context.partFirstVertex);
  ASSERT_NE(context.pVertexBuffer, nullptr);
  // Hold a lock so that any lock by the fill would fail and drop the buffer.
  void* data = nullptr;
  ASSERT_EQ(context.pVertexBuffer->Lock(0, 0, &data, 0), D3D_OK);
  renderer.FillObjectVertexBuffer(&scene, context.partFirstVertex, false);
  // A non-null pointer here shows that the fill returned before trying to lock, since no object
  // has bGeometryChanged set.
  EXPECT_NE(context.pVertexBuffer, nullptr);
  context.pVertexBuffer->Unlock();
}

TEST_F(GeometryTest, IndexedTablesAndSixteenBitIndices) {
  SceneVertex vertices[4] = {Vertex(0, 1, 0), Vertex(1, 1, 0), Vertex(2, 1, 0), Vertex(3, 1, 0)};
  // Every field of the last vertex distinct, each in its own place of the device vertex.
  const SceneVertex last = {{3, 4, 5}, {6, 7, 8}, {1.0f, 0.5f, 0.25f, 0.75f}, {9, 10}, {}};
  vertices[3] = last;
  // Nine indices make the three triangles that the two parts split as 1 + 2. The 70000 does not
  // fit in 16 bits and exists only to show how it is narrowed.
  const std::uint32_t indices[9] = {0, 1, 2, 1, 2, 3, 70000, 0, 1};
  ObjectPart parts[2] = {};
  parts[0] = {0, {}, 1, nullptr, -1, -1, -1, {}};  // disabled, still holds its range
  parts[1] = {1, {}, 2, nullptr, -1, -1, -1, {}};
  SceneObject objects[3] = {};
  for (SceneObject& o : objects) {
    o.bVisible = 1;
    o.nVertices = 4;
    o.pVertices = vertices;
    o.nIndexedTriangles = 3;
    o.pIndices = indices;
    o.nParts = 2;
    o.pParts = parts;
  }
  objects[1].bVisible = 0;
  SceneDesc scene{};
  scene.bIndexedGeometry = 1;
  scene.nObjects = 3;
  scene.pObjects = objects;
  context.settings.indexFormat = D3DFMT_INDEX16;

  context.pVertexBuffer = renderer.CreateIndexedVertexBuffer(&scene, context.partFirstVertex);
  context.pIndexBuffer = renderer.CreateObjectIndexBuffer(&scene, context.partFirstIndex);
  ASSERT_NE(context.pVertexBuffer, nullptr);
  ASSERT_NE(context.pIndexBuffer, nullptr);
  // In indexed mode all parts of an object share the object's first vertex. The invisible object
  // takes no room, so the third object starts at 4 and not at 8.
  EXPECT_EQ(context.partFirstVertex, (std::vector<std::vector<int>>{{0, 0}, {}, {4, 4}}));
  // Offsets count indices: the disabled part's one triangle still moves its neighbour to 3, and
  // the third object begins after the first one's 9, with its second part at 9 + 3 = 12.
  EXPECT_EQ(context.partFirstIndex, (std::vector<std::vector<int>>{{0, 3}, {}, {9, 12}}));

  D3DINDEXBUFFER_DESC desc{};
  context.pIndexBuffer->GetDesc(&desc);
  EXPECT_EQ(desc.Format, D3DFMT_INDEX16);
  // Two visible objects with 9 indices each, at 2 bytes per index.
  ASSERT_EQ(desc.Size, 18u * 2);
  void* data = nullptr;
  ASSERT_EQ(context.pIndexBuffer->Lock(0, 0, &data, D3DLOCK_READONLY), D3D_OK);
  const auto* stored = static_cast<const std::uint16_t*>(data);
  EXPECT_EQ(stored[6], 4464);   // 70000 keeps its low 16 bits
  // Source index 5 holds 3. A stored 7 would mean that the object's vertex base of 4 had been
  // added, which partFirstVertex already carries.
  EXPECT_EQ(stored[9 + 5], 3);  // the second object's indices stay local
  context.pIndexBuffer->Unlock();

  renderer.FillIndexedVertexBuffer(&scene, context.partFirstVertex, false);
  // Indexed refills always write whole vertices, of changed objects only.
  objects[2].bGeometryChanged = 1;
  renderer.FillIndexedVertexBuffer(&scene, context.partFirstVertex, false);
  const std::vector<BufferVertex> written = ReadVertices();
  ASSERT_EQ(written.size(), 8u);
  // Slot 7 is the third object's base 4 plus its vertex 3, the one with distinct fields.
  const BufferVertex& w = written[7];
  EXPECT_EQ(std::tie(w.x, w.y, w.z, w.nx, w.ny, w.nz, w.u, w.v),
            std::make_tuple(3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f));
  // Alpha 0.75 gives 191 (BF), red 1.0 gives FF, green 0.5 gives 127 (7F) and blue 0.25 gives 63
  // (3F), each truncated.
  EXPECT_EQ(w.diffuse, 0xBFFF7F3Fu);
}

TEST_F(GeometryTest, NothingWithoutDeviceOrObjects) {
  SceneDesc scene{};
  std::vector<std::vector<int>> table;
  EXPECT_EQ(renderer.CreateObjectVertexBuffer(&scene, table), nullptr);
  // The count is signed, so a negative value has to end like zero, with a null result and not a
  // huge buffer size.
  scene.nObjects = -5;
  EXPECT_EQ(renderer.CreateObjectVertexBuffer(&scene, table), nullptr);
  CD3DRenderer noDevice;
  EXPECT_EQ(noDevice.CreateIndexedVertexBuffer(&scene, table), nullptr);
  EXPECT_EQ(noDevice.CreateObjectIndexBuffer(&scene, table), nullptr);
  noDevice.FillObjectVertexBuffer(&scene, table, true);  // no context: nothing
}

}  // namespace
