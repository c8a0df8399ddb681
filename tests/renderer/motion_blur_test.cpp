// Motion blur through RenderScene on the software device: an object of three coloured stripes
// moves on the plane z = 0 in front of a fixed camera; the blurred frame is checked pixel by
// pixel against the 12-sample average computed here from the composed frame and the screen
// velocities that the object's motion gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "contexts/RenderContext.h"
#include "platform_test.h"
#include "renderer/CD3DRenderer.h"

namespace {

constexpr std::uint32_t kSize = 64;
constexpr float kHalfExtent = 1.5f;  // the object covers x, y in [-1.5, 1.5] around its position

SceneVertex Vertex(float x, float y) {
  SceneVertex out{};
  out.vPosition[0] = x;
  out.vPosition[1] = y;
  out.vNormal[2] = 1.0f;
  for (float& c : out.vColor) c = 1.0f;
  return out;
}

// Camera 1 at (0, 0, 5) looking at the origin with a 90-degree field of view: the plane z = 0
// spans x, y in [-5, 5] over the 64 x 64 target, 6.4 pixels per unit.
class StripeScene {
 public:
  StripeScene() {
    const float colours[3][3] = {{1, 0.2f, 0}, {0, 1, 0.4f}, {0.3f, 0, 1}};
    for (int k = 0; k < 3; ++k) {
      const float x0 = -kHalfExtent + static_cast<float>(k), x1 = x0 + 1.0f;
      const float y0 = -kHalfExtent, y1 = kHalfExtent;
      // Counter-clockwise seen from the camera.
      triangles[k] = {SceneTriangle{{Vertex(x0, y0), Vertex(x1, y0), Vertex(x1, y1)}},
                      SceneTriangle{{Vertex(x0, y0), Vertex(x1, y1), Vertex(x0, y1)}}};
      parts[k] = ObjectPart{};
      parts[k].bEnabled = 1;
      parts[k].nTriangles = 2;
      parts[k].pTriangles = triangles[k].data();
      parts[k].nMaterial = parts[k].nOpacityMap = -1;
      parts[k].nColor = k;
      colour[k] = MaterialColor{};
      std::memcpy(colour[k].vAmbient, colours[k], 12);
      colour[k].fAlpha = 1.0f;
    }
    object.bVisible = 1;
    object.bGeometryChanged = 1;
    MoveTo(0, 0);
    object.nParts = 3;
    object.pParts = parts;
    object.nColors = 3;
    object.pColors = colour;
    for (int i = 0; i < 3; ++i) {
      SceneCamera& c = desc.cameras[i];
      c.fFovDegrees = 90.0f;
      c.fAspect = 1.0f;
      c.fNear = 1.0f;
      c.fFar = 100.0f;
      c.vEye[2] = 5.0f;
      c.vUp[1] = 1.0f;
    }
    desc.nObjects = 1;
    desc.pObjects = objects;
  }
  // A grey floor one unit behind the stripes (the second object), for the shadow passes.
  void AddFloor() {
    const float e = 4.0f;
    floorTriangles = {SceneTriangle{{Vertex(-e, -e), Vertex(e, -e), Vertex(e, e)}},
                      SceneTriangle{{Vertex(-e, -e), Vertex(e, e), Vertex(-e, e)}}};
    floorPart = parts[0];
    floorPart.nTriangles = 2;
    floorPart.pTriangles = floorTriangles.data();
    SceneObject& floor = objects[1];
    floor = object;
    D3DXMATRIX m;
    D3DXMatrixTranslation(&m, 0.0f, 0.0f, -1.0f);
    std::memcpy(floor.mWorld, &m, 64);
    floor.nParts = 1;
    floor.pParts = &floorPart;
    desc.nObjects = 2;
  }
  // A white point light at (6, 0, 6), for the shadow passes.
  void AddLight() {
    light = SceneLight{};
    light.vPosition[0] = 6.0f;
    light.vPosition[2] = 6.0f;
    light.vDirection[2] = -1.0f;
    light.vColor[0] = light.vColor[1] = light.vColor[2] = 1.0f;
    light.fIntensity = 100.0f;
    desc.nLights = 1;
    desc.pLights = &light;
  }
  void MoveTo(float x, float y) {
    D3DXMATRIX m;
    D3DXMatrixTranslation(&m, x, y, 0.0f);
    std::memcpy(object.mWorld, &m, 64);
    position = D3DXVECTOR2(x, y);
  }

  SceneDesc desc{};
  SceneObject objects[2]{};
  SceneObject& object = objects[0];
  ObjectPart floorPart{};
  std::vector<SceneTriangle> floorTriangles;
  SceneLight light{};
  ObjectPart parts[3];
  std::vector<SceneTriangle> triangles[3];
  MaterialColor colour[3];
  D3DXVECTOR2 position{0, 0};
};

// Half the NDC movement of a point of the plane z = 0 moved from a to b: what a velocity texel
// holds (texture-coordinate units, y up).
D3DXVECTOR2 Velocity(D3DXVECTOR2 a, D3DXVECTOR2 b) {
  D3DXMATRIX view, proj, viewProj;
  const D3DXVECTOR3 eye(0, 0, 5), at(0, 0, 0), up(0, 1, 0);
  D3DXMatrixLookAtRH(&view, &eye, &at, &up);
  D3DXMatrixPerspectiveFovRH(&proj, 3.14159265f / 2, 1.0f, 1.0f, 100.0f);
  D3DXMatrixMultiply(&viewProj, &view, &proj);
  D3DXVECTOR4 ca, cb;
  const D3DXVECTOR3 pa(a.x, a.y, 0), pb(b.x, b.y, 0);
  D3DXVec3Transform(&ca, &pa, &viewProj);
  D3DXVec3Transform(&cb, &pb, &viewProj);
  return D3DXVECTOR2(0.5f * (cb.x / cb.w - ca.x / ca.w), 0.5f * (cb.y / cb.w - ca.y / ca.w));
}

enum class Cover { kOutside, kInside, kEdge };

// Whether pixel (x, y) shows the object placed at `p`; pixels within 0.2 units (1.3 pixels)
// of its outline are left out of the comparisons.
Cover Covers(int x, int y, D3DXVECTOR2 p) {
  const float wx = 5.0f * ((static_cast<float>(x) + 0.5f) / 32.0f - 1.0f) - p.x;
  const float wy = 5.0f * (1.0f - (static_cast<float>(y) + 0.5f) / 32.0f) - p.y;
  const float d = std::max(std::fabs(wx), std::fabs(wy));
  if (d < kHalfExtent - 0.2f) return Cover::kInside;
  if (d > kHalfExtent + 0.2f) return Cover::kOutside;
  return Cover::kEdge;
}

// The post-process at pixel (x, y) for velocity v: the mean of 12 point samples of the frame
// at uv + (v.x, -v.y) j / 12, clamped to the image.
std::array<double, 3> BlurredAt(const std::vector<std::uint8_t>& frame, int x, int y,
                                D3DXVECTOR2 v) {
  std::array<double, 3> sum{};
  for (int j = 0; j < 12; ++j) {
    const double u = (x + 0.5) / kSize + v.x * j / 12.0;
    const double t = (y + 0.5) / kSize - v.y * j / 12.0;
    const int tx = std::clamp(static_cast<int>(std::floor(u * kSize)), 0, int{kSize} - 1);
    const int ty = std::clamp(static_cast<int>(std::floor(t * kSize)), 0, int{kSize} - 1);
    const std::uint8_t* texel = &frame[(static_cast<std::size_t>(ty) * kSize + tx) * 4];
    for (int c = 0; c < 3; ++c) sum[c] += texel[c];
  }
  for (double& s : sum) s /= 12.0;
  return sum;
}

class MotionBlurTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetAdapterOverride(platform::SoftwareDeviceCaps(), 0);
    renderer = std::make_unique<CD3DRenderer>();
    ASSERT_TRUE(renderer->InitDevice(nullptr, nullptr, nullptr));
    CreateContext(0);
  }
  void TearDown() override {
    if (context != nullptr) {
      renderer->SelectRenderContext(context);
      renderer->SetMotionBlur(false, 1.0f);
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
    platform::SetTimeScale(1.0);
  }
  void CreateContext(std::uint32_t transparent) {
    if (context != nullptr) renderer->DestroyRenderContext(context);
    const RenderContextDesc desc{kSize, kSize, 0, 0, 0, 1, transparent};
    context = renderer->CreateRenderContext(&desc, nullptr);
    ASSERT_NE(context, nullptr);
    renderer->SelectRenderContext(context);
    const std::int32_t level = 0;
    ASSERT_TRUE(renderer->SetOption(0, &level));
    const std::uint8_t lighting = 0;
    ASSERT_TRUE(renderer->SetOption(3, &lighting));
  }
  std::vector<std::uint8_t> Read(IDirect3DSurface9* surface) {
    std::vector<std::uint8_t> pixels(kSize * kSize * 4);
    renderer->ReadSurfacePixels(pixels.data(), kSize * 4, surface);
    return pixels;
  }
  // Renders a frame; returns the composed frame (the post-process input) and the blurred one.
  void Frame(StripeScene& scene, bool rebuild, std::vector<std::uint8_t>* input,
             std::vector<std::uint8_t>* output) {
    std::vector<std::uint8_t> host(kSize * kSize * 4);
    ASSERT_TRUE(renderer->RenderScene(host.data(), kSize * 4, &scene.desc, 0, rebuild, 0));
    IDirect3DSurface9* composed = nullptr;
    ASSERT_EQ(context->pCompositionTexture->GetSurfaceLevel(0, &composed), D3D_OK);
    *input = Read(composed);
    composed->Release();
    ASSERT_NE(context->pBlurSurface, nullptr);
    *output = Read(context->pBlurSurface);
    // The host gets the blurred frame.
    for (std::size_t i = 0; i < host.size(); i += 4)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(host[i + c], (*output)[i + c]) << "pixel " << i / 4;
  }
  // Every pixel away from the outlines equals the blur along velocity(x, y); alpha is 1.
  template <typename VelocityAt>
  void ExpectBlur(const std::vector<std::uint8_t>& input, const std::vector<std::uint8_t>& output,
                  VelocityAt velocityAt) {
    int mismatches = 0;
    for (int y = 0; y < int{kSize}; ++y) {
      for (int x = 0; x < int{kSize}; ++x) {
        D3DXVECTOR2 v;
        if (!velocityAt(x, y, &v)) continue;
        const auto expected = BlurredAt(input, x, y, v);
        const std::uint8_t* got = &output[(static_cast<std::size_t>(y) * kSize + x) * 4];
        bool ok = got[3] == 255;
        for (int c = 0; c < 3; ++c) ok = ok && std::fabs(got[c] - expected[c]) <= 1.0;
        if (!ok && ++mismatches <= 5)
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): got " << int{got[2]} << ","
                        << int{got[1]} << "," << int{got[0]} << "," << int{got[3]} << " expected "
                        << expected[2] << "," << expected[1] << "," << expected[0] << ",255";
      }
    }
    EXPECT_EQ(mismatches, 0);
  }

  std::unique_ptr<CD3DRenderer> renderer;
  RenderContext* context = nullptr;
};

TEST_F(MotionBlurTest, SwitchingOnTwiceOnlyUpdatesTheConstant) {
  const unsigned before = platform::LiveResourceCount(renderer->pDevice);
  ASSERT_TRUE(renderer->SetMotionBlur(true, 1.0f));
  ASSERT_NE(context->pMotionBlurEffect, nullptr);
  ASSERT_NE(context->pBlurSurface, nullptr);
  D3DSURFACE_DESC desc{};
  context->pCurVelocity->GetLevelDesc(0, &desc);
  EXPECT_EQ(desc.Format, D3DFMT_G16R16F);  // the device renders into it
  EXPECT_EQ(desc.Width, kSize);
  ID3DXEffect* effect = context->pMotionBlurEffect;
  IDirect3DTexture9* textures[3] = {context->pBlurTexture, context->pCurVelocity,
                                    context->pLastVelocity};
  const unsigned on = platform::LiveResourceCount(renderer->pDevice);

  EXPECT_TRUE(renderer->SetMotionBlur(true, 0.25f));
  EXPECT_EQ(context->fPixelBlurConst, 0.25f);
  EXPECT_EQ(context->pMotionBlurEffect, effect);
  EXPECT_EQ(context->pBlurTexture, textures[0]);
  EXPECT_EQ(context->pCurVelocity, textures[1]);
  EXPECT_EQ(context->pLastVelocity, textures[2]);
  EXPECT_EQ(platform::LiveResourceCount(renderer->pDevice), on);

  EXPECT_TRUE(renderer->SetMotionBlur(false, 0.5f));
  EXPECT_EQ(context->bMotionBlur, 0);
  EXPECT_EQ(context->fPixelBlurConst, 0.5f);
  EXPECT_EQ(context->pMotionBlurEffect, nullptr);
  EXPECT_EQ(context->pBlurSurface, nullptr);
  EXPECT_EQ(platform::LiveResourceCount(renderer->pDevice), before);
  EXPECT_TRUE(renderer->SetMotionBlur(false, 0.5f));  // already off

  CD3DRenderer noDevice;
  EXPECT_FALSE(noDevice.SetMotionBlur(true, 1.0f));
}

TEST_F(MotionBlurTest, AMovingObjectIsAveragedAlongItsVelocity) {
  struct Case {
    const char* name;
    D3DXVECTOR2 move;
  };
  // 0.75 units move 4.8 pixels: the 12 samples fall 0.4 pixels apart, never on a texel edge.
  for (const Case& c : {Case{"right", {0.75f, 0}}, Case{"left and up", {-0.75f, 0.75f}}}) {
    for (unsigned workers : {1u, 0u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", workers " << workers);
      platform::SetWorkerCount(workers);
      ASSERT_TRUE(renderer->SetMotionBlur(true, 1.0f));
      StripeScene scene;
      std::vector<std::uint8_t> input, output;
      // The first frame has no previous one: no velocity anywhere, the frame passes unchanged.
      Frame(scene, true, &input, &output);
      ExpectBlur(input, output, [](int, int, D3DXVECTOR2* v) {
        *v = D3DXVECTOR2(0, 0);
        return true;
      });
      const D3DXVECTOR2 from = scene.position;
      scene.MoveTo(from.x + c.move.x, from.y + c.move.y);
      Frame(scene, false, &input, &output);
      const D3DXVECTOR2 velocity = Velocity(from, scene.position);
      ExpectBlur(input, output, [&](int x, int y, D3DXVECTOR2* v) {
        const Cover cover = Covers(x, y, scene.position);
        *v = cover == Cover::kInside ? velocity : D3DXVECTOR2(0, 0);
        return cover != Cover::kEdge;
      });
      ASSERT_TRUE(renderer->SetMotionBlur(false, 1.0f));
    }
  }
}

TEST_F(MotionBlurTest, TheLongerOfThisAndThePreviousVelocityWins) {
  struct Case {
    const char* name;
    float first, second;  // x moves into frames 2 and 3
  };
  // 0.25 units are 1.6 pixels, 0.75 units 4.8 pixels; neither puts a sample on a texel edge.
  for (const Case& c :
       {Case{"previous longer", 0.75f, 0.25f}, Case{"current longer", 0.25f, 0.75f}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(renderer->SetMotionBlur(true, 1.0f));
    StripeScene scene;
    std::vector<std::uint8_t> input, output;
    Frame(scene, true, &input, &output);
    scene.MoveTo(c.first, 0);
    Frame(scene, false, &input, &output);
    const D3DXVECTOR2 previousAt = scene.position;
    const D3DXVECTOR2 previous = Velocity(D3DXVECTOR2(0, 0), previousAt);
    scene.MoveTo(c.first + c.second, 0);
    Frame(scene, false, &input, &output);
    const D3DXVECTOR2 current = Velocity(previousAt, scene.position);
    int usedPrevious = 0;
    ExpectBlur(input, output, [&](int x, int y, D3DXVECTOR2* v) {
      const Cover now = Covers(x, y, scene.position), before = Covers(x, y, previousAt);
      if (now == Cover::kEdge || before == Cover::kEdge) return false;
      const D3DXVECTOR2 cur = now == Cover::kInside ? current : D3DXVECTOR2(0, 0);
      const D3DXVECTOR2 last = before == Cover::kInside ? previous : D3DXVECTOR2(0, 0);
      const bool useCur = cur.x * cur.x + cur.y * cur.y >= last.x * last.x + last.y * last.y;
      *v = useCur ? cur : last;
      usedPrevious += useCur ? 0 : 1;
      return true;
    });
    // Where the object was in frame 2 (it moved on since), the previous velocity blurs.
    EXPECT_GT(usedPrevious, 0);
    ASSERT_TRUE(renderer->SetMotionBlur(false, 1.0f));
  }
}

TEST_F(MotionBlurTest, AHiddenObjectKeepsTheWorldOfItsLastDrawnFrame) {
  ASSERT_TRUE(renderer->SetMotionBlur(true, 1.0f));
  StripeScene scene;
  std::vector<std::uint8_t> input, output;
  Frame(scene, true, &input, &output);
  scene.object.bVisible = 0;
  scene.MoveTo(0.375f, 0);
  Frame(scene, false, &input, &output);
  scene.object.bVisible = 1;
  scene.MoveTo(0.75f, 0);
  Frame(scene, false, &input, &output);
  // Measured from where it was last drawn (frame 1), not from where it was hidden.
  const D3DXVECTOR2 velocity = Velocity(D3DXVECTOR2(0, 0), scene.position);
  ExpectBlur(input, output, [&](int x, int y, D3DXVECTOR2* v) {
    const Cover cover = Covers(x, y, scene.position);
    *v = cover == Cover::kInside ? velocity : D3DXVECTOR2(0, 0);
    return cover != Cover::kEdge;
  });
}

TEST_F(MotionBlurTest, AZeroBlurConstantReturnsTheInputWithAlphaOne) {
  CreateContext(1);  // transparent background: the composed frame has alpha 0 around the object
  ASSERT_TRUE(renderer->SetMotionBlur(true, 0.0f));
  StripeScene scene;
  std::vector<std::uint8_t> input, output;
  Frame(scene, true, &input, &output);
  scene.MoveTo(1.0f, 0.5f);
  Frame(scene, false, &input, &output);
  bool someTransparent = false;
  for (std::size_t i = 3; i < input.size(); i += 4) someTransparent |= input[i] != 255;
  ASSERT_TRUE(someTransparent) << "the composed frame should have pixels with alpha below 1";
  for (std::size_t i = 0; i < output.size(); i += 4) {
    ASSERT_EQ(output[i + 3], 255) << "pixel " << i / 4;
    for (int c = 0; c < 3; ++c) ASSERT_EQ(output[i + c], input[i + c]) << "pixel " << i / 4;
  }
}

TEST_F(MotionBlurTest, ADeviceResetRecreatesTheResourcesAndKeepsBlurring) {
  platform::SetTimeScale(0.0);
  ASSERT_TRUE(renderer->SetMotionBlur(true, 0.5f));
  StripeScene scene;
  std::vector<std::uint8_t> input, output;
  Frame(scene, true, &input, &output);
  platform::SimulateDeviceLoss(renderer->pDevice, 1);
  scene.MoveTo(0.5f, 0);
  Frame(scene, true, &input, &output);
  EXPECT_EQ(context->bMotionBlur, 1);
  EXPECT_EQ(context->fPixelBlurConst, 0.5f);
  EXPECT_NE(context->pMotionBlurEffect, nullptr);
  // The history starts again: this frame is the first after the reset, so nothing moves.
  for (std::size_t i = 0; i < output.size(); i += 4)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(output[i + c], input[i + c]) << "pixel " << i / 4;
}

// The same two frames before and after a device loss give the same pictures: the overlay
// comes back with the host's pixels, the device gets the renderer's states back rather than
// the ones a reset restores, and shadows and motion blur run again on their new resources.
TEST_F(MotionBlurTest, ADeviceLossLeavesTheFramesAsTheyWere) {
  platform::SetTimeScale(0.0);
  StripeScene scene;
  scene.AddFloor();
  scene.AddLight();
  ASSERT_TRUE(renderer->SetShadowMode(1));
  ASSERT_TRUE(renderer->SetMotionBlur(true, 1.0f));
  // A half-transparent yellow overlay over the top 16 rows; below, alpha 255, which the
  // context's default inverted overlay blend takes for transparent.
  std::vector<std::uint8_t> overlay(kSize * kSize * 4, 255);
  for (std::size_t i = 0; i < kSize * 16 * 4; i += 4) {
    overlay[i] = 0;
    overlay[i + 3] = 128;
  }
  ASSERT_TRUE(renderer->CreateOverlayTexture(kSize, kSize, kSize * 4));
  renderer->UpdateOverlayTexture(overlay.data());
  auto frames = [&] {
    std::vector<std::uint8_t> host(kSize * kSize * 4);
    scene.MoveTo(0, 0);
    EXPECT_TRUE(renderer->RenderScene(host.data(), kSize * 4, &scene.desc, 0, true, 0));
    scene.MoveTo(0.75f, 0);
    EXPECT_TRUE(renderer->RenderScene(host.data(), kSize * 4, &scene.desc, 0, false, 0));
    return host;
  };
  const auto before = frames();
  // What the frame shows: the overlay's yellow on top, the floor's shadow below it (floor
  // pixel (24, 30) lies in the shadow of the stripes moved to x = 0.75, (12, 30) is lit).
  auto pixel = [](const std::vector<std::uint8_t>& image, int x, int y) {
    return &image[(static_cast<std::size_t>(y) * kSize + x) * 4];
  };
  EXPECT_GT(pixel(before, 2, 2)[2], 100);
  EXPECT_GT(pixel(before, 2, 2)[1], 100);
  EXPECT_LT(pixel(before, 24, 30)[2], pixel(before, 12, 30)[2]);

  platform::SimulateDeviceLoss(renderer->pDevice, 1);
  renderer->CheckDevice();
  ASSERT_TRUE(renderer->TestDeviceReset());
  IDirect3DDevice9* d = renderer->pDevice;
  DWORD cull = 0, blend = 0, address = 0, alphaOp = 0;
  d->GetRenderState(D3DRS_CULLMODE, &cull);
  d->GetRenderState(D3DRS_ALPHABLENDENABLE, &blend);
  d->GetSamplerState(0, D3DSAMP_ADDRESSU, &address);
  d->GetTextureStageState(0, D3DTSS_ALPHAOP, &alphaOp);
  EXPECT_EQ(cull, DWORD{D3DCULL_CW});
  EXPECT_EQ(blend, DWORD{TRUE});
  EXPECT_EQ(address, DWORD{D3DTADDRESS_MIRROR});
  EXPECT_EQ(alphaOp, DWORD{D3DTOP_BLENDTEXTUREALPHA});
  EXPECT_NE(context->pShadowMask, nullptr);
  EXPECT_NE(context->pBlurSurface, nullptr);
  EXPECT_TRUE(frames() == before);
}

TEST_F(MotionBlurTest, RenderMotionBlurFrameDeliversTheBlurredFrame) {
  ASSERT_TRUE(renderer->SetMotionBlur(true, 1.0f));
  StripeScene scene;
  renderer->RenderMotionBlurFrame(&scene.desc, 0, 0);
  scene.MoveTo(0.75f, 0);
  // Another context's target is bound: the frame still goes into this context's.
  const RenderContextDesc desc{kSize / 2, kSize / 2, 0, 0, 0, 2, 0};
  RenderContext* other = renderer->CreateRenderContext(&desc, nullptr);
  ASSERT_NE(other, nullptr);
  renderer->pDevice->SetRenderTarget(0, other->pRenderTarget);
  renderer->RenderMotionBlurFrame(&scene.desc, 0, 0);
  renderer->DestroyRenderContext(other);
  renderer->SelectRenderContext(context);

  const auto blurred = Read(context->pBlurSurface);
  IDirect3DSurface9* composed = nullptr;
  ASSERT_EQ(context->pCompositionTexture->GetSurfaceLevel(0, &composed), D3D_OK);
  const auto input = Read(composed);
  composed->Release();
  // The composed frame shows the object where it moved to (x = 2 is column 44 at z = 0).
  const std::uint8_t* moved = &input[(32 * kSize + 44) * 4];
  EXPECT_NE(moved[0] | moved[1] | moved[2], 0);
  EXPECT_NE(blurred, input);  // and it is smeared
  D3DLOCKED_RECT locked{};
  ASSERT_EQ(context->pReadbackSurface->LockRect(&locked, nullptr, D3DLOCK_READONLY), D3D_OK);
  std::vector<std::uint8_t> delivered(kSize * kSize * 4);
  for (std::uint32_t y = 0; y < kSize; ++y)
    std::memcpy(
        &delivered[y * kSize * 4],
        static_cast<const std::uint8_t*>(locked.pBits) + y * static_cast<std::size_t>(locked.Pitch),
        kSize * 4);
  context->pReadbackSurface->UnlockRect();
  EXPECT_EQ(delivered, blurred);
}

TEST_F(MotionBlurTest, ShadowPassesAfterTheBlurKeepTheirDepthTest) {
  // Light at (6, 0, 6): the stripes (z = 0) shade the floor (z = -1) over x in [-2.75, 0.75];
  // the camera sees that floor from x = -1.8 outwards. The floor is drawn after the nearer
  // stripes into the light's depth map, so only the depth test keeps the stripes' depth there.
  StripeScene scene;
  scene.AddFloor();
  scene.AddLight();
  ASSERT_TRUE(renderer->SetShadowMode(1));
  ASSERT_TRUE(renderer->SetMotionBlur(true, 1.0f));
  std::vector<std::uint8_t> host(kSize * kSize * 4);
  for (int frame = 0; frame < 2; ++frame)
    ASSERT_TRUE(renderer->RenderScene(host.data(), kSize * 4, &scene.desc, 0, frame == 0, 0));
  IDirect3DSurface9* surface = nullptr;
  ASSERT_EQ(context->pShadowMask->GetSurfaceLevel(0, &surface), D3D_OK);
  const auto mask = Read(surface);
  surface->Release();
  auto red = [&](int x, int y) {
    return int{mask[(static_cast<std::size_t>(y) * kSize + x) * 4 + 2]};
  };
  EXPECT_NEAR(red(19, 30), 0.4 * 255, 1);  // floor (-2.34, 0.28, -1): in the shadow
  EXPECT_EQ(red(12, 30), 255);             // floor (-3.66, 0.28, -1): lit
  renderer->SetShadowMode(0);
}

TEST_F(MotionBlurTest, OverlayImageBlendsTheHostImageOverTheTarget) {
  ASSERT_NE(context->pImageTexture, nullptr);
  IDirect3DDevice9* d = renderer->pDevice;
  IDirect3DSurface9* target = nullptr;
  ASSERT_EQ(context->pCompositionTexture->GetSurfaceLevel(0, &target), D3D_OK);
  const std::uint8_t below[3] = {0x60, 0x40, 0x20};  // blue, green, red
  // Rows of exactly width x 4 bytes and rows with padding that must not be copied.
  for (int pitch : {int{kSize} * 4, int{kSize} * 4 + 16}) {
    SCOPED_TRACE(pitch);
    d->SetRenderTarget(0, target);
    d->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF204060u, 1.0f, 0);
    d->SetRenderTarget(0, context->pRenderTarget);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(pitch) * kSize, 0xEE);
    for (std::uint32_t y = 0; y < kSize; ++y)
      for (std::uint32_t x = 0; x < kSize; ++x) {
        std::uint8_t* p = &image[y * static_cast<std::size_t>(pitch) + x * 4];
        p[0] = static_cast<std::uint8_t>(x * 4);
        p[1] = static_cast<std::uint8_t>(y * 4);
        p[2] = 200;
        p[3] = (x + y) % 2 != 0 ? 255 : 64;
      }
    renderer->OverlayImage(image.data(), pitch, target);
    const auto out = Read(target);
    int mismatches = 0;
    for (std::uint32_t y = 0; y < kSize; ++y)
      for (std::uint32_t x = 0; x < kSize; ++x) {
        const std::uint8_t* src = &image[y * static_cast<std::size_t>(pitch) + x * 4];
        const std::uint8_t* got = &out[(y * kSize + x) * 4];
        const double a = src[3] / 255.0;
        for (int c = 0; c < 3; ++c)
          if (std::fabs(got[c] - (src[c] * a + below[c] * (1 - a))) > 1.0 && ++mismatches <= 3)
            ADD_FAILURE() << "pixel (" << x << ", " << y << ") channel " << c << ": "
                          << int{got[c]};
      }
    EXPECT_EQ(mismatches, 0);
  }
  // Without pixels nothing is drawn.
  const auto before = Read(target);
  renderer->OverlayImage(nullptr, int{kSize} * 4, target);
  EXPECT_EQ(Read(target), before);
  target->Release();
}

}  // namespace
