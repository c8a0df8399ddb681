// Shadow masks through RenderScene on the software device: stencil volumes (mode 2) and soft
// shadow maps (mode 1), for a cube over a floor, read from the context's mask textures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "contexts/RenderContext.h"
#include "platform_test.h"
#include "renderer/CD3DRenderer.h"

namespace {

constexpr std::uint32_t kSize = 128;

SceneVertex Vertex(D3DXVECTOR3 p, D3DXVECTOR3 n) {
  SceneVertex out{};
  std::memcpy(out.vPosition, &p, 12);
  std::memcpy(out.vNormal, &n, 12);
  for (float& c : out.vColor) c = 1.0f;
  return out;
}

// Corners a, b, c, d counter-clockwise seen from the side the normal n points to.
void AddQuad(std::vector<SceneTriangle>& out, D3DXVECTOR3 a, D3DXVECTOR3 b, D3DXVECTOR3 c,
             D3DXVECTOR3 d, D3DXVECTOR3 n) {
  out.push_back(SceneTriangle{{Vertex(a, n), Vertex(b, n), Vertex(c, n)}});
  out.push_back(SceneTriangle{{Vertex(a, n), Vertex(c, n), Vertex(d, n)}});
}

// The floor: z = 0 from -4 to 4, facing +z (or its normal flipped, geometry unchanged).
std::vector<SceneTriangle> Floor(float normalZ = 1.0f) {
  std::vector<SceneTriangle> t;
  AddQuad(t, {-4, -4, 0}, {4, -4, 0}, {4, 4, 0}, {-4, 4, 0}, {0, 0, normalZ});
  return t;
}

// The cube x, y in [-0.5, 0.5], z in [0.5, 1.5], faces outward.
std::vector<SceneTriangle> Cube() {
  std::vector<SceneTriangle> t;
  const float a = -0.5f, b = 0.5f, lo = 0.5f, hi = 1.5f;
  AddQuad(t, {a, a, hi}, {b, a, hi}, {b, b, hi}, {a, b, hi}, {0, 0, 1});
  AddQuad(t, {a, b, lo}, {b, b, lo}, {b, a, lo}, {a, a, lo}, {0, 0, -1});
  AddQuad(t, {b, a, lo}, {b, b, lo}, {b, b, hi}, {b, a, hi}, {1, 0, 0});
  AddQuad(t, {a, b, lo}, {a, a, lo}, {a, a, hi}, {a, b, hi}, {-1, 0, 0});
  AddQuad(t, {b, b, lo}, {a, b, lo}, {a, b, hi}, {b, b, hi}, {0, 1, 0});
  AddQuad(t, {a, a, lo}, {b, a, lo}, {b, a, hi}, {a, a, hi}, {0, -1, 0});
  return t;
}

// A floor and a cube, both white; camera 1 at (4, 0, 5) looking at the origin.
class Scene {
 public:
  Scene(float floorNormalZ = 1.0f) {
    parts[0] = {Floor(floorNormalZ)};
    parts[1] = {Cube()};
    for (int i = 0; i < 3; ++i) {
      SceneCamera& c = desc.cameras[i];
      c.fFovDegrees = 90.0f;
      c.fAspect = 1.0f;
      c.fNear = 1.0f;
      c.fFar = 100.0f;
      std::memcpy(c.vEye, &kEye, 12);
      c.vUp[1] = 1.0f;
    }
    colour.vAmbient[0] = colour.vAmbient[1] = colour.vAmbient[2] = 1.0f;
    colour.fAlpha = 1.0f;
  }
  static inline const D3DXVECTOR3 kEye{4, 0, 5};

  void AddLight(int type, D3DXVECTOR3 position, D3DXVECTOR3 direction, D3DXVECTOR3 lightColour) {
    SceneLight l{};
    l.nType = type;
    std::memcpy(l.vPosition, &position, 12);
    std::memcpy(l.vDirection, &direction, 12);
    std::memcpy(l.vColor, &lightColour, 12);
    l.fIntensity = 100.0f;
    lights.push_back(l);
  }
  const SceneDesc* Build(bool indexed = false) {
    for (int o = 0; o < 2; ++o) {
      SceneObject& obj = objects[o];
      obj = SceneObject{};
      obj.bVisible = visible[o];
      obj.bGeometryChanged = 1;
      D3DXMATRIX identity;
      D3DXMatrixIdentity(&identity);
      std::memcpy(obj.mWorld, &identity, 64);
      objectParts[o] = ObjectPart{};
      objectParts[o].bEnabled = enabled[o];
      objectParts[o].nTriangles = static_cast<std::int32_t>(parts[o].size());
      objectParts[o].pTriangles = parts[o].data();
      objectParts[o].nMaterial = objectParts[o].nOpacityMap = -1;
      objectParts[o].nColor = 0;
      vertices[o].clear();
      indices[o].clear();
      for (const SceneTriangle& t : parts[o])
        for (const SceneVertex& v : t.vertices) {
          indices[o].push_back(static_cast<std::uint32_t>(vertices[o].size()));
          vertices[o].push_back(v);
        }
      obj.nParts = 1;
      obj.pParts = &objectParts[o];
      obj.nIndexedTriangles = static_cast<std::int32_t>(indices[o].size() / 3);
      obj.nVertices = static_cast<std::int32_t>(vertices[o].size());
      obj.pVertices = vertices[o].data();
      obj.pIndices = indices[o].data();
      obj.nColors = 1;
      obj.pColors = &colour;
      const float lo[3] = {-10, -10, -10}, hi[3] = {10, 10, 10};
      std::memcpy(obj.vBoundsMin, lo, 12);
      std::memcpy(obj.vBoundsMax, hi, 12);
    }
    desc.bIndexedGeometry = indexed ? 1 : 0;
    desc.nObjects = 2;
    desc.pObjects = objects;
    desc.nLights = static_cast<std::int32_t>(lights.size());
    desc.pLights = lights.empty() ? nullptr : lights.data();
    return &desc;
  }

  SceneDesc desc{};
  std::vector<SceneTriangle> parts[2];
  std::uint8_t visible[2] = {1, 1};
  std::uint8_t enabled[2] = {1, 1};
  SceneObject objects[2];
  ObjectPart objectParts[2];
  std::vector<SceneVertex> vertices[2];
  std::vector<std::uint32_t> indices[2];
  std::vector<SceneLight> lights;
  MaterialColor colour{};
};

// The pixel on which floor point (x, y, 0) lands for camera 1 (right-handed look-at, 90-degree
// field of view, square target).
POINT FloorPixel(float x, float y) {
  D3DXMATRIX view, proj, viewProj;
  const D3DXVECTOR3 eye = Scene::kEye, at(0, 0, 0), up(0, 1, 0);
  D3DXMatrixLookAtRH(&view, &eye, &at, &up);
  D3DXMatrixPerspectiveFovRH(&proj, 3.14159265f / 2, 1.0f, 1.0f, 100.0f);
  D3DXMatrixMultiply(&viewProj, &view, &proj);
  const D3DXVECTOR3 p(x, y, 0);
  D3DXVECTOR4 clip;
  D3DXVec3Transform(&clip, &p, &viewProj);
  const float nx = clip.x / clip.w, ny = clip.y / clip.w;
  // Pixel centres lie at integer coordinates less one half of the NDC-to-pixel mapping.
  return POINT{static_cast<LONG>(std::lround((nx + 1) * 0.5f * kSize - 0.5f)),
               static_cast<LONG>(std::lround((1 - ny) * 0.5f * kSize - 0.5f))};
}

class ShadowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetAdapterOverride(platform::SoftwareDeviceCaps(), 0);
    renderer = std::make_unique<CD3DRenderer>();
    ASSERT_TRUE(renderer->InitDevice(nullptr, nullptr, nullptr));
    const RenderContextDesc desc{kSize, kSize, 0, 0, 0, 1, 0};
    context = renderer->CreateRenderContext(&desc, nullptr);
    ASSERT_NE(context, nullptr);
    renderer->SelectRenderContext(context);
    const std::int32_t level = 0;
    ASSERT_TRUE(renderer->SetOption(0, &level));
    const std::uint8_t lighting = 0;
    ASSERT_TRUE(renderer->SetOption(3, &lighting));
  }
  void TearDown() override {
    if (context != nullptr) {
      renderer->SelectRenderContext(context);
      renderer->SetShadowMode(0);
      renderer->DestroyRenderContext(context);
    }
    if (renderer->pDevice != nullptr) {
      renderer->pDevice->SetRenderTarget(0, renderer->pDeviceTarget);
      renderer->pDevice->SetDepthStencilSurface(nullptr);
      for (DWORD s = 0; s < 4; ++s) renderer->pDevice->SetTexture(s, nullptr);
    }
    renderer.reset();
    platform::ClearAdapterOverride();
    platform::SetWorkerCount(0);
  }
  // Renders a frame and returns the red channel of the mask texture, row-major.
  std::vector<int> MaskAfterFrame(const SceneDesc* scene, IDirect3DTexture9* RenderContext::*mask) {
    std::vector<std::uint8_t> frame(kSize * kSize * 4);
    EXPECT_TRUE(renderer->RenderScene(frame.data(), kSize * 4, scene, 0, true, 0));
    std::vector<int> red(kSize * kSize, -1);
    IDirect3DTexture9* texture = context->*mask;
    if (texture == nullptr) return red;
    IDirect3DSurface9* surface = nullptr;
    texture->GetSurfaceLevel(0, &surface);
    std::vector<std::uint8_t> pixels(kSize * kSize * 4);
    renderer->ReadSurfacePixels(pixels.data(), kSize * 4, surface);
    surface->Release();
    for (std::size_t i = 0; i < red.size(); ++i) red[i] = pixels[4 * i + 2];
    return red;
  }
  static int At(const std::vector<int>& mask, float x, float y) {
    const POINT p = FloorPixel(x, y);
    return mask[static_cast<std::size_t>(p.y) * kSize + p.x];
  }

  std::unique_ptr<CD3DRenderer> renderer;
  RenderContext* context = nullptr;
};

// Without a light nothing casts a shadow: both shadow modes deliver the frame that mode 0
// delivers, to the host buffer and to a host surface alike.
TEST_F(ShadowTest, ScenesWithoutLightsGetTheFrameWithoutShadows) {
  IDirect3DSurface9* target = nullptr;
  ASSERT_EQ(renderer->pDevice->CreateRenderTarget(kSize, kSize, D3DFMT_X8R8G8B8,
                                                  D3DMULTISAMPLE_NONE, 0, FALSE, &target, nullptr),
            D3D_OK);
  auto frames = [&](std::uint8_t mode, bool indexed) {
    EXPECT_TRUE(renderer->SetShadowMode(mode));
    Scene scene;
    std::vector<std::uint8_t> buffer(kSize * kSize * 4), surface(kSize * kSize * 4);
    EXPECT_TRUE(renderer->RenderScene(buffer.data(), kSize * 4, scene.Build(indexed), 0, true, 0));
    EXPECT_TRUE(renderer->RenderSceneToSurface(nullptr, kSize * 4, scene.Build(indexed), 0, true, 0,
                                               target));
    renderer->ReadSurfacePixels(surface.data(), kSize * 4, target);
    return std::pair{buffer, surface};
  };
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "triangle lists");
    const auto plain = frames(0, indexed);
    long sum = 0;
    for (std::uint8_t v : plain.first) sum += v;
    EXPECT_GT(sum, 255L * kSize * kSize);  // the white floor and cube are in the picture
    EXPECT_EQ(plain.first, plain.second);
    for (std::uint8_t mode : {1, 2}) {
      SCOPED_TRACE(mode);
      const auto shadowed = frames(mode, indexed);
      EXPECT_TRUE(shadowed.first == plain.first);
      EXPECT_TRUE(shadowed.second == plain.second);
    }
  }
  target->Release();
}

TEST_F(ShadowTest, SetShadowModeCreatesTheResourcesOfEachMode) {
  EXPECT_TRUE(renderer->SetShadowMode(2));
  EXPECT_NE(context->pStencilMask, nullptr);
  EXPECT_NE(context->pStencilMaskDepth, nullptr);
  EXPECT_EQ(context->pShadowEffect, nullptr);
  IDirect3DTexture9* mask = context->pStencilMask;
  EXPECT_TRUE(renderer->SetShadowMode(2));  // same mode: nothing new
  EXPECT_EQ(context->pStencilMask, mask);

  EXPECT_TRUE(renderer->SetShadowMode(1));
  EXPECT_EQ(context->pStencilMask, nullptr);
  EXPECT_NE(context->pShadowEffect, nullptr);
  EXPECT_NE(context->pShadowMap, nullptr);
  EXPECT_NE(context->pShadowMask, nullptr);
  EXPECT_NE(context->pShadowMaskRTS, nullptr);
  EXPECT_EQ(renderer->GetShadowMode(), 1);

  EXPECT_FALSE(renderer->SetShadowMode(5));
  EXPECT_EQ(renderer->GetShadowMode(), 5);
  EXPECT_EQ(context->pShadowEffect, nullptr);
  EXPECT_EQ(context->pShadowMap, nullptr);
  EXPECT_TRUE(renderer->SetShadowMode(0));
}

TEST_F(ShadowTest, StencilVolumesDarkenTheCubesShadow) {
  ASSERT_TRUE(renderer->SetShadowMode(2));
  // Directional lights; each darkening multiplies by 1 - 127/255 = 128/255.
  const int once = 128, twice = (128 * 128 + 127) / 255;
  struct Case {
    const char* name;
    bool indexed;
    bool secondLight;
  };
  for (const Case& c : {Case{"one light", false, false}, Case{"one light, indexed", true, false},
                        Case{"two lights", false, true}, Case{"two lights, indexed", true, true}}) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // Shadow of light 1 on the floor: x in [-0.5, 0.5], y in [-0.25, 1.25].
    scene.AddLight(1, {0, 0, 0}, {0, 1, -2}, {1, 1, 1});
    // Shadow of light 2: y in [0, 2].
    if (c.secondLight) scene.AddLight(1, {0, 0, 0}, {0, 1, -1}, {1, 1, 1});
    const auto mask = MaskAfterFrame(scene.Build(c.indexed), &RenderContext::pStencilMask);
    EXPECT_NEAR(At(mask, 0, 0.9f), c.secondLight ? twice : once, 1);
    EXPECT_NEAR(At(mask, 0, 1.7f), c.secondLight ? once : 255, 1);
    EXPECT_EQ(At(mask, 2, 0), 255);
    EXPECT_EQ(At(mask, 0, -1.5f), 255);
    EXPECT_EQ(At(mask, -2.5f, 1.0f), 255);
  }
}

TEST_F(ShadowTest, OneSidedAndTwoSidedStencilGiveTheSameMask) {
  ASSERT_TRUE(renderer->SetShadowMode(2));
  Scene scene;
  scene.AddLight(1, {0, 0, 0}, {0, 1, -2}, {1, 1, 1});
  scene.AddLight(1, {0, 0, 0}, {1, 1, -1}, {1, 1, 1});
  const auto twoSided = MaskAfterFrame(scene.Build(), &RenderContext::pStencilMask);
  context->settings.caps.StencilCaps &= ~static_cast<DWORD>(D3DSTENCILCAPS_TWOSIDED);
  const auto oneSided = MaskAfterFrame(scene.Build(), &RenderContext::pStencilMask);
  EXPECT_EQ(twoSided, oneSided);
  int darkened = 0;
  for (int v : oneSided) darkened += v < 255;
  EXPECT_GT(darkened, 50);  // the comparison is not between two empty masks
}

TEST_F(ShadowTest, HiddenObjectsAndDisabledPartsCastNoStencilShadow) {
  ASSERT_TRUE(renderer->SetShadowMode(2));
  for (bool hide : {true, false}) {
    SCOPED_TRACE(hide ? "invisible cube" : "disabled part");
    Scene scene;
    scene.AddLight(1, {0, 0, 0}, {0, 1, -2}, {1, 1, 1});
    (hide ? scene.visible : scene.enabled)[1] = 0;
    const auto mask = MaskAfterFrame(scene.Build(), &RenderContext::pStencilMask);
    for (int v : mask) ASSERT_EQ(v, 255);
  }
}

TEST_F(ShadowTest, AGlyphWithoutMeshCastsNothing) {
  // One text group holding a single space: its entry counts 0 and no volume is built.
  context->textGroups.resize(1);
  context->textGroups[0].glyphs.resize(1);  // nGlyph -1
  D3DXMATRIX identity;
  D3DXMatrixIdentity(&identity);
  SceneText text{};
  text.nMatrices = 1;
  text.pMatrices = static_cast<const float*>(identity);
  Scene scene;
  SceneDesc* desc = const_cast<SceneDesc*>(scene.Build());
  desc->nTexts = 1;
  desc->pTexts = &text;
  std::vector<int> counts = {7, 7, 7};
  renderer->BuildTextShadowVolumes(desc, D3DXVECTOR3(0, 1, -2), counts);
  EXPECT_EQ(counts, std::vector<int>{0});
  EXPECT_EQ(context->pShadowVolumeVertices, nullptr);
  context->textGroups.clear();
}

TEST(ShadowVolumeEdges, ToggleEdgeKeepsOnlyUnsharedEdges) {
  // Two triangles (0, 1, 2) and (2, 1, 3) share the edge 1-2 in opposite directions.
  std::uint32_t edges[12];
  std::size_t count = 0;
  for (auto [a, b] : {std::pair{0u, 1u}, {1u, 2u}, {2u, 0u}, {2u, 1u}, {1u, 3u}, {3u, 2u}})
    CD3DRenderer::ToggleEdge(edges, count, a, b);
  ASSERT_EQ(count, 4u);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
  for (std::size_t i = 0; i < count; ++i) kept.emplace_back(edges[2 * i], edges[2 * i + 1]);
  std::sort(kept.begin(), kept.end());
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {0, 1}, {1, 3}, {2, 0}, {3, 2}};
  EXPECT_EQ(kept, expected);
  // Toggling the last edge of a list of one empties it.
  count = 0;
  CD3DRenderer::ToggleEdge(edges, count, 5, 6);
  CD3DRenderer::ToggleEdge(edges, count, 6, 5);
  EXPECT_EQ(count, 0u);
}

TEST_F(ShadowTest, ShadowMapGivesTheAmbientLevelInShadow) {
  ASSERT_TRUE(renderer->SetShadowMode(1));
  // A point light straight above the target: the floor faces it squarely, so its depth in
  // the light's view is the same over every texel (no self-shadowing), and the cube's shadow
  // covers x, y in [-2/3, 2/3]; the camera sees the part of it with x beyond the cube's 0.5.
  const D3DXVECTOR3 colour(1.0f, 0.5f, 0.25f);
  for (float normalZ : {1.0f, -1.0f}) {
    SCOPED_TRACE(normalZ > 0 ? "floor facing the light" : "floor normal turned away");
    Scene scene(normalZ);
    scene.AddLight(0, {0, 0, 6}, {0, 0, -1}, colour);
    const auto mask = MaskAfterFrame(scene.Build(), &RenderContext::pShadowMask);
    if (normalZ > 0) {
      for (float y : {-0.4f, 0.0f, 0.4f})
        EXPECT_NEAR(At(mask, 0.6f, y), 0.4 * 255, 1) << y;  // ambient level 0.4 x red 1.0
    } else {
      EXPECT_EQ(At(mask, 0.6f, 0), 255);  // facing away: factor 1
    }
    EXPECT_EQ(At(mask, 2, 0), 255);  // lit
    EXPECT_EQ(At(mask, -1.5f, 1.5f), 255);
    // Above the floor's far edge nothing is drawn: the light mask keeps its white clear.
    EXPECT_EQ(mask[0], 255);
  }
}

TEST_F(ShadowTest, ShadowMapBlendsTheSecondLightWith127) {
  ASSERT_TRUE(renderer->SetShadowMode(1));
  // Both lights straight above: light 1 at height 6 shadows |x|, |y| <= 2/3, light 2 at height
  // 3 shadows |x|, |y| <= 1. At x = 0.85 light 1's mask is white (255) and light 2's black
  // (its colour is black, so its ambient level is 0): the second mask, blended in with weight
  // 127/255, leaves 255 x 128/255 = 128, where a weight of 128 would leave 127.
  Scene scene;
  scene.AddLight(0, {0, 0, 6}, {0, 0, -1}, {1, 1, 1});
  scene.AddLight(0, {0, 0, 3}, {0, 0, -1}, {0, 0, 0});
  const auto mask = MaskAfterFrame(scene.Build(), &RenderContext::pShadowMask);
  EXPECT_EQ(At(mask, 0.85f, 0), 128);
  EXPECT_EQ(At(mask, 0.85f, 0.3f), 128);
  EXPECT_EQ(At(mask, 0.6f, 0), 51);  // in both: 102 (light 1's ambient 0.4) x 128/255
  EXPECT_EQ(At(mask, 2, 0), 255);    // lit by both
}

}  // namespace
