// Scene layers: RenderSceneToContext draws with a layer context's buffers into the targets of
// the output context, which stays current.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "contexts/RenderContext.h"
#include "platform_test.h"
#include "renderer/CD3DRenderer.h"

namespace {

// Width and height of both contexts. The factor 32 in Pixel is half of it, so the two must change
// together.
constexpr std::uint32_t kSize = 64;

// The other members stay zero. The normal points along +z, towards the cameras, and the vertex
// colour is white.
SceneVertex Vertex(float x, float y, float z) {
  SceneVertex out{};
  out.vPosition[0] = x;
  out.vPosition[1] = y;
  out.vPosition[2] = z;
  out.vNormal[2] = 1.0f;
  for (float& c : out.vColor) c = 1.0f;
  return out;
}

// An opaque red square at z = 0 on the left and a transparent green one (it has an opacity
// map entry, which is what sorts it last) at z = 1 on the right, overlapping the red one in
// x in [-0.5, 0.5]. Camera 1 at (0, 0, 5) sees x, y in [-5, 5] at z = 0.
class LayerScene {
 public:
  LayerScene() {
    Square(0, -2.5f, 0.5f, 0.0f, {1, 0, 0});
    Square(1, -0.5f, 2.5f, 1.0f, {0, 1, 0});
    // The entry affects only the sorting. The part's own opacity map index stays -1 and its alpha
    // is 1, so the green square covers at full strength.
    objects[1].nOpacityMaps = 1;
    objects[1].pOpacityMaps = &opacityMap;
    // All three cameras are identical, so the picture does not depend on which one a given eye
    // uses. At 90 degrees and a distance of 5 the half width seen is 5 * tan(45) = 5.
    for (int i = 0; i < 3; ++i) {
      SceneCamera& c = desc.cameras[i];
      c.fFovDegrees = 90.0f;
      c.fAspect = 1.0f;
      c.fNear = 1.0f;
      c.fFar = 100.0f;
      c.vEye[2] = 5.0f;
      c.vUp[1] = 1.0f;
    }
    desc.nObjects = 2;
    // The description points into this very object, as do the parts and colours below, so a
    // LayerScene must not be copied or moved while in use.
    desc.pObjects = objects;
  }

  SceneDesc desc{};
  SceneObject objects[2]{};
  ObjectPart parts[2]{};
  std::vector<SceneTriangle> triangles[2];
  MaterialColor colour[2]{};
  ObjectMaterial opacityMap{};

 private:
  void Square(int k, float x0, float x1, float z, D3DXVECTOR3 rgb) {
    const float y0 = -1.0f, y1 = 1.0f;
    // Two triangles share the diagonal from (x0, y0) to (x1, y1). Both run counter-clockwise as
    // seen from +z, so culling treats them alike.
    triangles[k] = {SceneTriangle{{Vertex(x0, y0, z), Vertex(x1, y0, z), Vertex(x1, y1, z)}},
                    SceneTriangle{{Vertex(x0, y0, z), Vertex(x1, y1, z), Vertex(x0, y1, z)}}};
    parts[k].bEnabled = 1;
    parts[k].nTriangles = 2;
    parts[k].pTriangles = triangles[k].data();
    // -1 means that there is no such entry, so the part takes its look from colour 0 alone.
    parts[k].nMaterial = parts[k].nOpacityMap = -1;
    parts[k].nColor = 0;
    std::memcpy(colour[k].vAmbient, &rgb, 12);
    colour[k].fAlpha = 1.0f;
    SceneObject& o = objects[k];
    o.bVisible = 1;
    o.bGeometryChanged = 1;
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    std::memcpy(o.mWorld, &identity, 64);
    o.nParts = 1;
    o.pParts = &parts[k];
    o.nColors = 1;
    o.pColors = &colour[k];
  }
};

// The column on which a point of the plane z = 0 at this x lands.
int Pixel(float world) { return static_cast<int>(std::floor((world / 5.0f + 1.0f) * 32.0f)); }

class SceneLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetAdapterOverride(platform::SoftwareDeviceCaps(), 0);
    renderer = std::make_unique<CD3DRenderer>();
    ASSERT_TRUE(renderer->InitDevice(nullptr, nullptr, nullptr));
    output = Create();
    layer = Create();
    // Create leaves its new context selected, so after the second call the layer is current. The
    // output must be selected again, as the tests expect.
    renderer->SelectRenderContext(output);
  }
  void TearDown() override {
    for (RenderContext* c : {layer, output})
      if (c != nullptr) renderer->DestroyRenderContext(c);
    if (renderer->pDevice != nullptr) {
      renderer->pDevice->SetRenderTarget(0, renderer->pDeviceTarget);
      renderer->pDevice->SetDepthStencilSurface(nullptr);
      // Textures bound to the stages are still referenced by the device, so they are unbound
      // before the renderer goes.
      for (DWORD s = 0; s < 4; ++s) renderer->pDevice->SetTexture(s, nullptr);
    }
    renderer.reset();
    platform::ClearAdapterOverride();
  }
  RenderContext* Create() {
    const RenderContextDesc desc{kSize, kSize, 0, 0, 0, 1, 0};
    RenderContext* c = renderer->CreateRenderContext(&desc, nullptr);
    EXPECT_NE(c, nullptr);
    // SetOption acts on the current context, so the new one has to be selected before its options
    // can be set.
    renderer->SelectRenderContext(c);
    const std::int32_t level = 0;
    renderer->SetOption(0, &level);
    // With lighting off the object colours arrive unshaded, which is what allows exact comparisons
    // with pure red and green.
    const std::uint8_t lighting = 0;
    renderer->SetOption(3, &lighting);
    return c;
  }
  // Red, green and blue of the output context's render target at the centre row.
  std::vector<std::uint32_t> OutputRow() {
    std::vector<std::uint8_t> pixels(kSize * kSize * 4);
    renderer->ReadSurfacePixels(pixels.data(), kSize * 4, output->pRenderTarget);
    std::vector<std::uint32_t> row(kSize);
    // Row 32 crosses both squares: the red one spans y from -1 to 1, about rows 26 to 38.
    const std::size_t y = kSize / 2;
    for (std::size_t x = 0; x < kSize; ++x) {
      const std::uint8_t* p = &pixels[(y * kSize + x) * 4];
      // Memory order is blue, green, red; the result reads 0xRRGGBB, the form of the colour
      // constants below. The fourth byte is dropped.
      row[x] = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    }
    return row;
  }
  IDirect3DSurface9* BoundTarget() {
    IDirect3DSurface9* s = nullptr;
    renderer->pDevice->GetRenderTarget(0, &s);
    if (s != nullptr) s->Release();  // only compared, never used
    return s;
  }

  std::unique_ptr<CD3DRenderer> renderer;
  RenderContext* output = nullptr;
  RenderContext* layer = nullptr;
};

constexpr std::uint32_t kBlack = 0x000000, kRed = 0xFF0000, kGreen = 0x00FF00;

TEST_F(SceneLayerTest, OpaqueThenTransparentObjectsGoIntoTheSameTarget) {
  LayerScene scene;
  ASSERT_TRUE(renderer->BeginFrame(false));
  // The columns are 22, 32 and 44. Red covers about 16 to 35. Green lies at z = 1, 4 units from
  // the camera, so it covers (-0.5/4+1)*32 = 28 to (2.5/4+1)*32 = 52. Column 22 is thus red only,
  // 32 both and 44 green only.
  const int redOnly = Pixel(-1.5f), overlap = Pixel(0.0f), greenOnly = Pixel(2.0f);

  // The value 2 draws the opaque object alone, which is why the green column is still black; 3
  // further down adds the transparent one.
  ASSERT_TRUE(renderer->RenderSceneToContext(&scene.desc, 2, layer, 0));
  EXPECT_EQ(renderer->pCurrentContext, output);
  EXPECT_EQ(BoundTarget(), output->pRenderTarget);
  EXPECT_NE(layer->pVertexBuffer, nullptr);  // the layer holds the geometry
  EXPECT_EQ(output->pVertexBuffer, nullptr);
  auto row = OutputRow();
  EXPECT_EQ(row[redOnly], kRed);
  EXPECT_EQ(row[overlap], kRed);
  EXPECT_EQ(row[greenOnly], kBlack);

  ASSERT_TRUE(renderer->RenderSceneToContext(&scene.desc, 3, layer, 0));
  row = OutputRow();
  EXPECT_EQ(row[redOnly], kRed);  // not cleared in between
  // Green is at z = 1 and so nearer to the camera at z = 5 than red, which lets it pass the depth
  // left by the first call.
  EXPECT_EQ(row[overlap], kGreen);
  EXPECT_EQ(row[greenOnly], kGreen);
  EXPECT_EQ(row[0], kBlack);
}

// nMode 1 draws every object of the layer as a matte pass: those in the matte set white, the
// others black, the transparent one included, over what the colour pass drew.
TEST_F(SceneLayerTest, ModeOneDrawsTheLayerAsAMattePass) {
  LayerScene scene;
  std::memcpy(scene.objects[0].szName, "red", 4);
  std::memcpy(scene.objects[1].szName, "green", 6);
  ASSERT_TRUE(renderer->AddMatteName(0, "red"));
  ASSERT_TRUE(renderer->BeginFrame(false));
  ASSERT_TRUE(renderer->RenderSceneToContext(&scene.desc, 0, layer, 0));
  auto row = OutputRow();
  ASSERT_EQ(row[Pixel(-1.5f)], kRed);
  ASSERT_EQ(row[Pixel(2.0f)], kGreen);
  ASSERT_TRUE(renderer->RenderSceneToContext(&scene.desc, 1, layer, 0));
  row = OutputRow();
  EXPECT_EQ(row[Pixel(-1.5f)], 0xFFFFFFu);
  EXPECT_EQ(row[Pixel(0.0f)], kBlack);  // the green square in front, drawn black
  EXPECT_EQ(row[Pixel(2.0f)], kBlack);
}

TEST_F(SceneLayerTest, AnEyeWithoutStereoDrawsNothing) {
  struct Case {
    std::uint8_t eye;
    std::uint8_t stereoMode;
    bool draws;
  };
  // Modes 1 and 3 draw for the eyes tried here, 0 and 4 do not, so a non-zero mode alone is not
  // enough.
  for (const Case& c : {Case{1, 0, false}, Case{2, 0, false}, Case{1, 4, false}, Case{1, 1, true},
                        Case{2, 3, true}}) {
    SCOPED_TRACE(testing::Message()
                 << "eye " << int{c.eye} << ", stereo mode " << int{c.stereoMode});
    renderer->SelectRenderContext(output);
    // The stereo mode is set on the output context, not on the layer.
    ASSERT_TRUE(renderer->SetOption(10, &c.stereoMode));
    // Clears what the previous round drew; otherwise its red could be mistaken for a result of
    // this one.
    ASSERT_TRUE(renderer->BeginFrame(false));
    LayerScene scene;
    // The result is true even when nothing is drawn, so a skipped eye is not an error and only the
    // pixels tell the difference.
    EXPECT_TRUE(renderer->RenderSceneToContext(&scene.desc, 0, layer, c.eye));
    EXPECT_EQ(renderer->pCurrentContext, output);
    EXPECT_EQ(OutputRow()[Pixel(-1.5f)], c.draws ? kRed : kBlack);
  }
}

TEST_F(SceneLayerTest, ANullLayerFailsAndLeavesTheOutputCurrent) {
  LayerScene scene;
  // Another context's target is bound; the call binds the output's before it fails.
  renderer->pDevice->SetRenderTarget(0, layer->pRenderTarget);
  EXPECT_FALSE(renderer->RenderSceneToContext(&scene.desc, 0, nullptr, 0));
  EXPECT_EQ(renderer->pCurrentContext, output);
  EXPECT_EQ(BoundTarget(), output->pRenderTarget);

  // The layer is not null this time, so the failure comes from the missing device.
  CD3DRenderer noDevice;
  EXPECT_FALSE(noDevice.RenderSceneToContext(&scene.desc, 0, layer, 0));
}

}  // namespace
