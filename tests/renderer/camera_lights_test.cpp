// Camera, projection and draw order; scene lights and material lists.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "contexts/RenderContext.h"
#include "renderer/CD3DRenderer.h"

namespace {

// Builds a camera with +y up and a depth range of 1 to 100; all other fields stay zero, so
// projection is on. The eye must not sit straight above or below the target, or the up vector
// would give no sideways axis.
SceneCamera MakeCamera(float fov, float aspect, D3DXVECTOR3 eye, D3DXVECTOR3 target) {
  SceneCamera c{};
  c.fFovDegrees = fov;
  c.fAspect = aspect;
  c.fNear = 1.0f;
  c.fFar = 100.0f;
  std::memcpy(c.vEye, &eye, 12);
  std::memcpy(c.vTarget, &target, 12);
  c.vUp[1] = 1.0f;
  return c;
}

// Clip-space x / w and y / w of a world point.
D3DXVECTOR3 Project(const float view[16], const float projection[16], D3DXVECTOR3 p) {
  D3DXMATRIX vp;
  const D3DXMATRIX v(view), pr(projection);
  // Vectors are rows here, so the view comes first in the product and the projection second.
  D3DXMatrixMultiply(&vp, &v, &pr);
  D3DXVECTOR4 clip;
  D3DXVec3Transform(&clip, &p, &vp);
  // The point must lie off the plane of the eye, where w would be 0; the tests pass points in
  // front of the camera.
  return D3DXVECTOR3(clip.x / clip.w, clip.y / clip.w, clip.z / clip.w);
}

TEST(Camera, MonoViewAndSymmetricFrustum) {
  const SceneCamera camera = MakeCamera(90.0f, 1.0f, {0, 0, 10}, {0, 0, 0});
  float view[16], projection[16];
  CD3DRenderer::BuildViewMatrix(view, &camera, 0.0f, 0);
  D3DXMATRIX expected;
  const D3DXVECTOR3 eye(0, 0, 10), at(0, 0, 0), up(0, 1, 0);
  D3DXMatrixLookAtRH(&expected, &eye, &at, &up);
  // The comparison is bit for bit, so with no eye offset the view must come out of the same
  // arithmetic as the D3DX call, not merely close to it.
  EXPECT_EQ(std::memcmp(view, &expected, sizeof view), 0);

  // 90 degrees, aspect 1, full size 200 x 100: the window is [-1, 1] wide and half as high.
  CD3DRenderer::BuildProjectionMatrix(projection, &camera, 200, 100, 200, 100, 0, 0, false, 0);
  // At 90 degrees the half width equals the distance, 5, and the 200 x 100 size halves that to 2.5
  // in height, so this point lands exactly on the corner of the window.
  const D3DXVECTOR3 edge = Project(view, projection, {5.0f, 2.5f, 5.0f});  // 5 in front
  EXPECT_NEAR(edge.x, 1.0f, 1e-5f);
  EXPECT_NEAR(edge.y, 1.0f, 1e-5f);
  // With the context's aspect the field of view is vertical.
  CD3DRenderer::BuildProjectionMatrix(projection, &camera, 200, 100, 200, 100, 0, 0, true, 0);
  // Now the half height is 5 at distance 5 and the half width twice that, so the corner moves out
  // to (10, 5).
  const D3DXVECTOR3 tall = Project(view, projection, {10.0f, 5.0f, 5.0f});
  EXPECT_NEAR(tall.x, 1.0f, 1e-5f);
  EXPECT_NEAR(tall.y, 1.0f, 1e-5f);
}

TEST(Camera, JitterShiftsTheImageByPixels) {
  const SceneCamera camera = MakeCamera(60.0f, 1.5f, {1, 2, 10}, {1, 2, 0});
  float view[16], projection[16];
  CD3DRenderer::BuildViewMatrix(view, &camera, 0.0f, 0);
  // Target proportions differ from the full size: the shift is still per target pixel.
  CD3DRenderer::BuildProjectionMatrix(projection, &camera, 300, 200, 64, 32, 0.25f, -0.5f, false,
                                      0);
  // The camera looks straight at this point, so without jitter it would project to 0, 0 and what
  // remains is the shift alone.
  const D3DXVECTOR3 centre = Project(view, projection, {1, 2, 0});
  // Clip space spans 2 units over the target, so half the target size turns it into pixels. The
  // image moves against the offset: 0.25 across 64 pixels gives x = -0.0078125, and -0.5 across 32
  // gives y = 0.03125.
  EXPECT_NEAR(centre.x * 64 / 2, -0.25f, 1e-4f);
  EXPECT_NEAR(centre.y * 32 / 2, 0.5f, 1e-4f);
}

// Each eye passes the same signed offset to the view and to the projection. The two have to agree,
// since the projection's shift is what brings the target back to the same place in both images.
TEST(Camera, StereoEyesMeetAtTheTarget) {
  const SceneCamera camera = MakeCamera(45.0f, 1.0f, {0, 0, 8}, {0, 0, 0});
  for (unsigned char mode : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(mode));
    float leftView[16], rightView[16], leftProj[16], rightProj[16];
    CD3DRenderer::BuildViewMatrix(leftView, &camera, -0.05f, mode);
    CD3DRenderer::BuildViewMatrix(rightView, &camera, 0.05f, mode);
    CD3DRenderer::BuildProjectionMatrix(leftProj, &camera, 100, 100, 100, 100, 0, 0, false, -0.05f);
    CD3DRenderer::BuildProjectionMatrix(rightProj, &camera, 100, 100, 100, 100, 0, 0, false, 0.05f);
    const D3DXVECTOR3 target(0, 0, 0), near(0, 0, 4);
    EXPECT_NEAR(Project(leftView, leftProj, target).x, Project(rightView, rightProj, target).x,
                1e-5f);  // zero parallax at the target
    // A point halfway between eye and target must differ between the eyes; without this check, two
    // identical images would pass the one above.
    EXPECT_GT(
        std::fabs(Project(leftView, leftProj, near).x - Project(rightView, rightProj, near).x),
        0.01f);
  }
  // Converging axes: the target stays in the centre of each eye.
  float view[16], projection[16];
  // In mode 3 the view alone has to aim the eye at the target, as the projection below gets no
  // offset.
  CD3DRenderer::BuildViewMatrix(view, &camera, 0.05f, 3);
  CD3DRenderer::BuildProjectionMatrix(projection, &camera, 100, 100, 100, 100, 0, 0, false, 0);
  EXPECT_NEAR(Project(view, projection, {0, 0, 0}).x, 0.0f, 1e-5f);
}

// Jitter and eye offset are passed as well, to show that neither leaks into the identity matrix.
// Indices 0, 5, 10 and 15 are its diagonal.
TEST(Camera, ProjectionOffIsIdentity) {
  SceneCamera camera = MakeCamera(45.0f, 1.0f, {0, 0, 8}, {0, 0, 0});
  camera.bProjectionOff = 1;
  float projection[16];
  CD3DRenderer::BuildProjectionMatrix(projection, &camera, 100, 100, 100, 100, 0.5f, 0.5f, false,
                                      0.1f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(projection[i], (i % 5 == 0) ? 1.0f : 0.0f) << i;
}

TEST(DrawOrder, SortsByViewDepth) {
  // Objects at z = 0, -4, 2, -2 (camera at z = 10 looking down -z); 1 and 3 are transparent.
  SceneObject objects[4] = {};
  const float depth[4] = {0, -4, 2, -2};
  for (int i = 0; i < 4; ++i) {
    objects[i].mWorld[0] = objects[i].mWorld[5] = objects[i].mWorld[10] = objects[i].mWorld[15] = 1;
    // Element 14 is the z translation, so the distances from the camera are 10, 14, 8 and 12.
    objects[i].mWorld[14] = depth[i];
  }
  objects[1].nOpacityMaps = 1;
  objects[3].nOpacityMaps = -1;  // not 0: transparent as well
  SceneDesc scene{};
  // Only camera 1 is filled in, and the calls below pass 1 as their last argument to pick it.
  scene.cameras[1] = MakeCamera(45, 1, {0, 0, 10}, {0, 0, 0});
  scene.nObjects = 4;
  scene.pObjects = objects;
  struct Case {
    bool split;
    int mode;
    std::vector<int> expected;
  };
  // Mode 2 keeps just the opaque objects and mode 3 just the transparent ones. Mode 3 sorts far to
  // near even without the split: object 1 at distance 14 comes before object 3 at 12.
  const Case cases[] = {
      {false, 0, {2, 0, 3, 1}},  // near to far
      {true, 0, {2, 0, 1, 3}},   // opaque near to far, then transparent far to near
      {true, 1, {2, 0, 1, 3}},  {true, 2, {2, 0}}, {false, 3, {1, 3}},
  };
  for (const Case& c : cases) {
    // The stale entry must be gone afterwards: the list is replaced, not added to.
    std::vector<int> order = {99};
    CD3DRenderer::BuildDrawOrder(&scene, order, c.split, nullptr, c.mode, 1);
    EXPECT_EQ(order, c.expected) << "split " << c.split << " mode " << c.mode;
  }
  // Left-handed scenes look along +z: the order reverses.
  scene.nCoordSystem = 1;
  std::vector<int> order;
  CD3DRenderer::BuildDrawOrder(&scene, order, false, nullptr, 0, 1);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 0, 2}));
  // A negative count is no objects.
  scene.nObjects = -3;
  // The list still holds four entries from the call before, so an early return that left it alone
  // would fail here.
  CD3DRenderer::BuildDrawOrder(&scene, order, true, nullptr, 0, 1);
  EXPECT_TRUE(order.empty());
}

// Runs the light and material setup on a real renderer with its device, then reads the results
// back from the device and the context. The renderer only borrows the context through a raw
// pointer.
class LightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(renderer.InitDevice(nullptr, nullptr, nullptr));
    renderer.pCurrentContext = &context;
  }
  // The context is declared after the renderer and so is destroyed first; clearing the pointer
  // keeps the renderer's destructor from meeting a dead context.
  void TearDown() override { renderer.pCurrentContext = nullptr; }
  // A failed query counts as off, so a test can ask about a light that was never set on the
  // device.
  BOOL Enabled(DWORD index) {
    BOOL enabled = FALSE;
    if (FAILED(renderer.pDevice->GetLightEnable(index, &enabled))) return FALSE;
    return enabled;
  }
  D3DLIGHT9 Light(DWORD index) {
    D3DLIGHT9 light{};
    EXPECT_EQ(renderer.pDevice->GetLight(index, &light), D3D_OK);
    return light;
  }
  DWORD Ambient() {
    DWORD value = 0;
    renderer.pDevice->GetRenderState(D3DRS_AMBIENT, &value);
    return value;
  }
  CD3DRenderer renderer;
  RenderContext context;
};

TEST_F(LightsTest, DefaultLightWithoutSceneLights) {
  SceneDesc scene{};
  ASSERT_TRUE(renderer.SetupSceneLights(&scene));
  EXPECT_TRUE(Enabled(0));
  const D3DLIGHT9 light = Light(0);
  EXPECT_EQ(light.Type, D3DLIGHT_DIRECTIONAL);
  // Each component of a unit vector along a cube's diagonal, about 0.577.
  const float n = 1.0f / std::sqrt(3.0f);
  EXPECT_NEAR(light.Direction.x, n, 1e-6f);
  EXPECT_NEAR(light.Direction.z, -n, 1e-6f);
  EXPECT_EQ(light.Diffuse.r, 1.0f);
  EXPECT_NEAR(light.Ambient.g, 0.8f, 1e-6f);
  EXPECT_EQ(Ambient(), 0u);
  EXPECT_EQ(renderer.nLightsEnabled, 1u);
}

TEST_F(LightsTest, FlatDrawingSetsNoDefaultLight) {
  renderer.SetFlatDrawing(true);
  SceneDesc scene{};
  ASSERT_TRUE(renderer.SetupSceneLights(&scene));
  EXPECT_FALSE(Enabled(0));
  // The counter reads 1 even though light 0 is off, so it does not tell how many lights the device
  // has on.
  EXPECT_EQ(renderer.nLightsEnabled, 1u);
}

TEST_F(LightsTest, LightingOffGivesFullAmbientAndNoLights) {
  SceneDesc scene{};
  // This first call switches the default light on, so that the second has something to switch off.
  ASSERT_TRUE(renderer.SetupSceneLights(&scene));
  context.bLighting = 0;
  ASSERT_TRUE(renderer.SetupSceneLights(&scene));
  EXPECT_EQ(Ambient(), 0x00FFFFFFu);
  EXPECT_FALSE(Enabled(0));
}

// Gives each light fields its type does not use, or values outside the usual range, to show which
// are dropped, normalised or replaced on the way to the device.
TEST_F(LightsTest, SceneLightsByTypeAndAttenuation) {
  SceneLight lights[3] = {};
  lights[0].nType = 0;  // point
  lights[0].vPosition[0] = 3;
  lights[0].vDirection[1] = 5;
  lights[0].vColor[0] = 1;
  lights[0].vColor[1] = 0.5f;
  lights[0].fIntensity = 50;
  lights[0].nAttenuation = 1;
  lights[0].fAttenuationDistance = 4;
  lights[1].nType = 1;  // directional
  lights[1].vPosition[2] = 9;
  lights[1].vDirection[2] = -2;
  lights[1].fIntensity = 100;
  lights[1].nAttenuation = 2;
  lights[2].nType = 2;  // spot
  lights[2].vDirection[0] = 1;
  lights[2].fInnerAngle = 30;
  lights[2].fOuterAngle = 60;
  lights[2].nAttenuation = 7;
  SceneDesc scene{};
  scene.nLights = 3;
  scene.pLights = lights;
  ASSERT_TRUE(renderer.SetupSceneLights(&scene));
  EXPECT_EQ(context.nLights, 3u);
  EXPECT_EQ(renderer.nLightsEnabled, 3u);

  const D3DLIGHT9 point = Light(0);
  EXPECT_EQ(point.Type, D3DLIGHT_POINT);
  // Intensity is a percentage: 50 halves the colour (1, 0.5) to (0.5, 0.25), and ambient is 0.8 of
  // that, (0.4, 0.2).
  EXPECT_FLOAT_EQ(point.Diffuse.r, 0.5f);
  EXPECT_FLOAT_EQ(point.Diffuse.g, 0.25f);
  EXPECT_FLOAT_EQ(point.Specular.g, 0.25f);
  EXPECT_FLOAT_EQ(point.Ambient.r, 0.4f);
  EXPECT_FLOAT_EQ(point.Ambient.g, 0.2f);
  EXPECT_EQ(point.Diffuse.a, 0.0f);
  EXPECT_EQ(point.Direction.x, 1.0f);  // whatever the scene says
  EXPECT_EQ(point.Direction.y, 0.0f);
  EXPECT_EQ(point.Position.x, 3.0f);
  // Mode 1 is linear falloff with the reciprocal of the distance, 1 / 4.
  EXPECT_FLOAT_EQ(point.Attenuation1, 0.25f);
  EXPECT_EQ(point.Attenuation0, 0.0f);

  const D3DLIGHT9 directional = Light(1);
  // A directional light loses its position, and its direction of length 2 is scaled to length 1.
  EXPECT_EQ(directional.Position.z, 0.0f);
  EXPECT_EQ(directional.Direction.z, -1.0f);
  // The distance was left at 0, which gives a factor of 1 instead of a division by zero.
  EXPECT_EQ(directional.Attenuation2, 1.0f);

  const D3DLIGHT9 spot = Light(2);
  EXPECT_EQ(spot.Type, D3DLIGHT_SPOT);
  EXPECT_EQ(spot.Falloff, 1.0f);
  // The scene holds degrees and the device takes radians, so 30 becomes about 0.5236.
  EXPECT_FLOAT_EQ(spot.Theta, 30 * 0.017453292f);
  EXPECT_FLOAT_EQ(spot.Phi, 60 * 0.017453292f);
  // Attenuation mode 7 matches no known kind and leaves all three factors at zero.
  EXPECT_EQ(spot.Attenuation0 + spot.Attenuation1 + spot.Attenuation2, 0.0f);

  // One light next frame: the two others are switched off.
  scene.nLights = 1;
  // The device keeps a light on until told otherwise, so lights 1 and 2 must be switched off
  // explicitly when the scene shrinks.
  ASSERT_TRUE(renderer.SetupSceneLights(&scene));
  EXPECT_TRUE(Enabled(0));
  EXPECT_FALSE(Enabled(1));
  EXPECT_FALSE(Enabled(2));
}

TEST_F(LightsTest, MaterialLists) {
  MaterialColor colours[3] = {};
  const float shininess[3] = {1, 2, 1024};
  for (int i = 0; i < 3; ++i) {
    colours[i].vAmbient[0] = 0.5f;
    colours[i].vDiffuse[1] = 0.25f;
    colours[i].vEmissive[2] = 0.75f;
    colours[i].fAlpha = 0.5f;
    colours[i].fShininess = shininess[i];
  }
  SceneObject objects[2] = {};
  objects[0].nColors = 3;
  objects[0].pColors = colours;
  // A negative count gives an empty list, but the object keeps its slot, so lists and objects
  // still share an index.
  objects[1].nColors = -1;
  SceneDesc scene{};
  scene.nObjects = 2;
  scene.pObjects = objects;
  ASSERT_TRUE(renderer.BuildMaterialLists(&scene));
  ASSERT_EQ(context.materialLists.size(), 2u);
  ASSERT_EQ(context.materialLists[0].size(), 3u);
  EXPECT_TRUE(context.materialLists[1].empty());
  const D3DMATERIAL9& m = context.materialLists[0][0];
  // The damping factor is 0.2, taking 0.5 to 0.1.
  EXPECT_FLOAT_EQ(m.Ambient.r, 0.1f);  // damped while lighting is on
  EXPECT_EQ(m.Diffuse.g, 0.25f);
  EXPECT_EQ(m.Emissive.b, 0.75f);
  EXPECT_EQ(m.Specular.a, 0.5f);
  EXPECT_EQ(m.Ambient.a, 0.5f);
  // The power is ten times the base-2 logarithm of the shininess: 1 gives 0, 2 gives 10 and 1024
  // gives 100.
  EXPECT_NEAR(context.materialLists[0][0].Power, 0.0f, 1e-5f);
  EXPECT_NEAR(context.materialLists[0][1].Power, 10.0f, 1e-4f);
  EXPECT_NEAR(context.materialLists[0][2].Power, 100.0f, 1e-3f);

  // Kept until cleared, then rebuilt with lighting off: ambient at full strength.
  context.bLighting = 0;
  // Lists that already exist are left as they are, so a change of lighting has no effect on them
  // until ClearMaterialLists has run.
  ASSERT_TRUE(renderer.BuildMaterialLists(&scene));
  EXPECT_FLOAT_EQ(context.materialLists[0][0].Ambient.r, 0.1f);
  ASSERT_TRUE(renderer.ClearMaterialLists());
  EXPECT_TRUE(context.materialLists.empty());
  ASSERT_TRUE(renderer.BuildMaterialLists(&scene));
  EXPECT_EQ(context.materialLists[0][0].Ambient.r, 0.5f);
}

// The renderer has neither a context nor a device here, so each call must report false before it
// needs either.
TEST(LightsWithoutContext, ReportFalse) {
  CD3DRenderer renderer;
  SceneDesc scene{};
  EXPECT_FALSE(renderer.SetupSceneLights(&scene));
  EXPECT_FALSE(renderer.BuildMaterialLists(&scene));
  EXPECT_FALSE(renderer.ClearMaterialLists());
  SceneCamera camera{};
  EXPECT_FALSE(renderer.SetViewFromCamera(&camera, 0, 0));
  EXPECT_FALSE(renderer.SetProjectionFromCamera(&camera, 0, 0, 0));
}

}  // namespace
