// Whole frames through RenderScene on the software device: colours from the lighting and
// blending equations, anti-aliasing passes, stereo layouts, the matte pass, host delivery and
// the per-part states of the object draw routine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "contexts/RenderContext.h"
#include "platform_test.h"
#include "renderer/CD3DRenderer.h"

namespace {

struct Rgba {
  float r, g, b, a;
};

SceneVertex Vertex(D3DXVECTOR3 p, D3DXVECTOR3 n, float u, float v, Rgba colour) {
  SceneVertex out{};
  std::memcpy(out.vPosition, &p, 12);
  std::memcpy(out.vNormal, &n, 12);
  out.vColor[0] = colour.r;
  out.vColor[1] = colour.g;
  out.vColor[2] = colour.b;
  out.vColor[3] = colour.a;
  out.vTexCoord[0] = u;
  out.vTexCoord[1] = v;
  return out;
}

// Two triangles over the corners a (texture 0,1), b (1,1), c (1,0), d (0,0), counter-clockwise
// as the camera sees them, so that the default clockwise culling keeps them.
void AddQuad(std::vector<SceneTriangle>& out, D3DXVECTOR3 a, D3DXVECTOR3 b, D3DXVECTOR3 c,
             D3DXVECTOR3 d, D3DXVECTOR3 n, Rgba colour = {1, 1, 1, 1}) {
  const SceneVertex va = Vertex(a, n, 0, 1, colour), vb = Vertex(b, n, 1, 1, colour),
                    vc = Vertex(c, n, 1, 0, colour), vd = Vertex(d, n, 0, 0, colour);
  out.push_back(SceneTriangle{{va, vb, vc}});
  out.push_back(SceneTriangle{{va, vc, vd}});
}

// A rectangle facing +z at depth z, from x0 to x1 and y0 to y1.
std::vector<SceneTriangle> FacingQuad(float x0, float x1, float y0, float y1, float z,
                                      Rgba colour = {1, 1, 1, 1}) {
  std::vector<SceneTriangle> out;
  AddQuad(out, {x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}, {0, 0, 1}, colour);
  return out;
}

MaterialColor Colour(Rgba ambient, Rgba diffuse = {0, 0, 0, 0}, Rgba emissive = {0, 0, 0, 0},
                     float alpha = 1.0f) {
  MaterialColor m{};
  const float a[3] = {ambient.r, ambient.g, ambient.b};
  const float d[3] = {diffuse.r, diffuse.g, diffuse.b};
  const float e[3] = {emissive.r, emissive.g, emissive.b};
  std::memcpy(m.vAmbient, a, 12);
  std::memcpy(m.vDiffuse, d, 12);
  std::memcpy(m.vEmissive, e, 12);
  m.fAlpha = alpha;
  m.fShininess = 2.0f;
  return m;
}

ObjectMaterial Material(const std::string& name, const std::string& file) {
  ObjectMaterial m{};
  std::memcpy(m.szName, name.c_str(), name.size());
  for (std::size_t i = 0; i < file.size(); ++i) m.szTextureFile[i] = static_cast<char16_t>(file[i]);
  return m;
}

struct PartSpec {
  std::vector<SceneTriangle> triangles;
  int colour = -1;
  int material = -1;
  int mask = -1;
};

struct ObjectSpec {
  std::string name;
  std::vector<PartSpec> parts;
  std::vector<MaterialColor> colours;
  std::vector<ObjectMaterial> materials;
  std::vector<ObjectMaterial> masks;
  int nOpacityMaps = 0;  // overrides masks.size() when masks is empty
  D3DXVECTOR3 boundsMin{-100, -100, -100}, boundsMax{100, 100, 100};
  D3DXVECTOR3 offset{0, 0, 0};
};

// Owns a SceneDesc and everything it points to; both geometry modes from the same parts.
class Scene {
 public:
  Scene() {
    SetCamera(1, {0, 0, 5}, {0, 0, 0});
    SetCamera(2, {0, 0, 5}, {0, 0, 0});
    SetCamera(0, {0, 0, 5}, {0, 0, 0});
  }
  void SetCamera(int index, D3DXVECTOR3 eye, D3DXVECTOR3 target) {
    SceneCamera& c = desc.cameras[index];
    c = SceneCamera{};
    c.fFovDegrees = 90.0f;
    c.fAspect = 1.0f;
    c.fNear = 1.0f;
    c.fFar = 100.0f;
    std::memcpy(c.vEye, &eye, 12);
    std::memcpy(c.vTarget, &target, 12);
    c.vUp[1] = 1.0f;
  }
  ObjectSpec& Add(ObjectSpec added) {
    specs.push_back(std::move(added));
    return specs.back();
  }
  const SceneDesc* Build(bool indexed = false) {
    objects.assign(specs.size(), SceneObject{});
    parts.assign(specs.size(), {});
    vertices.assign(specs.size(), {});
    indices.assign(specs.size(), {});
    for (std::size_t i = 0; i < specs.size(); ++i) {
      ObjectSpec& s = specs[i];
      SceneObject& o = objects[i];
      std::memcpy(o.szName, s.name.c_str(), s.name.size());
      o.bVisible = 1;
      o.bGeometryChanged = 1;
      D3DXMATRIX world;
      D3DXMatrixTranslation(&world, s.offset.x, s.offset.y, s.offset.z);
      std::memcpy(o.mWorld, &world, 64);
      for (const PartSpec& p : s.parts) {
        ObjectPart part{};
        part.bEnabled = 1;
        part.nTriangles = static_cast<std::int32_t>(p.triangles.size());
        part.pTriangles = p.triangles.data();
        part.nMaterial = p.material;
        part.nOpacityMap = p.mask;
        part.nColor = p.colour;
        parts[i].push_back(part);
        for (const SceneTriangle& t : p.triangles)
          for (const SceneVertex& v : t.vertices) {
            indices[i].push_back(static_cast<std::uint32_t>(vertices[i].size()));
            vertices[i].push_back(v);
          }
      }
      o.nParts = static_cast<std::int32_t>(parts[i].size());
      o.pParts = parts[i].data();
      o.nIndexedTriangles = static_cast<std::int32_t>(indices[i].size() / 3);
      o.nVertices = static_cast<std::int32_t>(vertices[i].size());
      o.pVertices = vertices[i].data();
      o.pIndices = indices[i].data();
      o.nColors = static_cast<std::int32_t>(s.colours.size());
      o.pColors = s.colours.data();
      o.nMaterials = static_cast<std::int32_t>(s.materials.size());
      o.pMaterials = s.materials.empty() ? nullptr : s.materials.data();
      o.nOpacityMaps = s.masks.empty() ? s.nOpacityMaps : static_cast<std::int32_t>(s.masks.size());
      o.pOpacityMaps = s.masks.empty() ? nullptr : s.masks.data();
      std::memcpy(o.vBoundsMin, &s.boundsMin, 12);
      std::memcpy(o.vBoundsMax, &s.boundsMax, 12);
    }
    desc.bIndexedGeometry = indexed ? 1 : 0;
    desc.nObjects = static_cast<std::int32_t>(objects.size());
    desc.pObjects = objects.data();
    desc.nLights = static_cast<std::int32_t>(lights.size());
    desc.pLights = lights.empty() ? nullptr : lights.data();
    return &desc;
  }

  SceneDesc desc{};
  std::vector<ObjectSpec> specs;
  std::vector<SceneLight> lights;
  std::vector<SceneObject> objects;
  std::vector<std::vector<ObjectPart>> parts;
  std::vector<std::vector<SceneVertex>> vertices;
  std::vector<std::vector<std::uint32_t>> indices;
};

struct Pixel {
  int b, g, r, a;
};

class FrameTest : public ::testing::Test {
 public:
  void SetUp() override {
    platform::SetAdapterOverride(platform::SoftwareDeviceCaps(), 0);
    renderer = std::make_unique<CD3DRenderer>();
    ASSERT_TRUE(renderer->InitDevice(nullptr, nullptr, nullptr));
  }
  void TearDown() override {
    for (RenderContext* c : contexts) renderer->DestroyRenderContext(c);
    for (unsigned id : textures) renderer->RemoveTexture(id);
    if (renderer->pDevice != nullptr) {
      renderer->pDevice->SetRenderTarget(0, renderer->pDeviceTarget);
      renderer->pDevice->SetDepthStencilSurface(nullptr);
      for (DWORD s = 0; s < 4; ++s) renderer->pDevice->SetTexture(s, nullptr);
    }
    renderer.reset();
    platform::ClearAdapterOverride();
    platform::SetWorkerCount(0);
  }
  // A selected context with the given anti-aliasing level and lighting switch.
  RenderContext* Context(std::uint32_t w, std::uint32_t h, int level = 0, bool lighting = false,
                         std::uint32_t transparent = 0) {
    const RenderContextDesc desc{w, h, 0, 0, 0, 1, transparent};
    RenderContext* c = renderer->CreateRenderContext(&desc, nullptr);
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return nullptr;
    contexts.push_back(c);
    renderer->SelectRenderContext(c);
    Option(0, std::int32_t{level});
    Option(3, std::uint8_t{lighting ? std::uint8_t{1} : std::uint8_t{0}});
    width = w;
    height = h;
    return c;
  }
  template <typename T>
  void Option(unsigned id, T value) {
    ASSERT_TRUE(renderer->SetOption(id, &value));
  }
  // A registered texture of one colour (bytes b, g, r, a) bound to `name` in the context.
  unsigned SolidTexture(const std::string& name, Pixel p, int w = 4, int h = 4) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = static_cast<std::uint8_t>(p.b);
      pixels[i + 1] = static_cast<std::uint8_t>(p.g);
      pixels[i + 2] = static_cast<std::uint8_t>(p.r);
      pixels[i + 3] = static_cast<std::uint8_t>(p.a);
    }
    return Texture(name, pixels, w, h);
  }
  unsigned Texture(const std::string& name, const std::vector<std::uint8_t>& pixels, int w, int h) {
    unsigned id = 0;
    EXPECT_TRUE(renderer->AddTexture(&id, pixels.data(), w, h, w * 4, 1, nullptr, false));
    textures.push_back(id);
    if (!name.empty()) {
      r3d::WString wide(name.begin(), name.end());
      EXPECT_TRUE(renderer->SetTextureName(renderer->pCurrentContext, wide.c_str(), id));
    }
    return id;
  }
  std::vector<std::uint8_t> Render(const SceneDesc* scene, bool rebuild = true,
                                   std::uint8_t clearMode = 0) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4, 0xAB);
    EXPECT_TRUE(renderer->RenderScene(out.data(), width * 4, scene, 0, rebuild, clearMode));
    return out;
  }
  // The context's main render target as host pixels.
  std::vector<std::uint8_t> ReadTarget() {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
    renderer->ReadSurfacePixels(out.data(), width * 4, renderer->pCurrentContext->pRenderTarget);
    return out;
  }
  Pixel At(const std::vector<std::uint8_t>& image, std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = &image[(static_cast<std::size_t>(y) * width + x) * 4];
    return Pixel{p[0], p[1], p[2], p[3]};
  }

  std::unique_ptr<CD3DRenderer> renderer;
  std::vector<RenderContext*> contexts;
  std::vector<unsigned> textures;
  std::uint32_t width = 0, height = 0;
};

void ExpectPixel(Pixel actual, Pixel expected, int tolerance = 1) {
  EXPECT_NEAR(actual.r, expected.r, tolerance) << "red";
  EXPECT_NEAR(actual.g, expected.g, tolerance) << "green";
  EXPECT_NEAR(actual.b, expected.b, tolerance) << "blue";
  if (expected.a >= 0) {
    EXPECT_NEAR(actual.a, expected.a, tolerance) << "alpha";
  }
}

// Channel of an 8-bit colour value v (0..1).
int Byte(float v) { return static_cast<int>(std::lround(v * 255.0f)); }

ObjectSpec FullView(int colour = 0, MaterialColor m = Colour({0.2f, 0.4f, 0.8f, 1})) {
  ObjectSpec o;
  o.name = "quad";
  o.colours = {m};
  o.parts = {PartSpec{FacingQuad(-6, 6, -6, 6, 0), colour}};
  return o;
}

TEST_F(FrameTest, AmbientAndEmissiveColours) {
  struct Case {
    const char* name;
    bool lighting;
    MaterialColor material;
    Pixel expected;
  };
  const Case cases[] = {
      // Lighting off: the white device ambient times the unscaled material ambient.
      {"ambient", false, Colour({0.2f, 0.4f, 0.8f, 1}), {204, 102, 51, 255}},
      // Lighting on, under the default light: only the emissive colour is left.
      {"emissive", true, Colour({0, 0, 0, 0}, {0, 0, 0, 0}, {0.6f, 0.2f, 1.0f, 0}),
       {255, 51, 153, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context(16, 16, 0, c.lighting);
    Scene scene;
    scene.Add(FullView(0, c.material));
    const auto image = Render(scene.Build());
    for (std::uint32_t y = 0; y < height; y += 5)
      for (std::uint32_t x = 0; x < width; x += 5) ExpectPixel(At(image, x, y), c.expected);
  }
}

TEST_F(FrameTest, CubeFacesFollowTheLightingEquation) {
  Context(64, 64, 0, true);
  Scene scene;
  const D3DXVECTOR3 eye(4, -3, 5);
  scene.SetCamera(1, eye, {0, 0, 0});
  ObjectSpec cube;
  cube.name = "cube";
  const Rgba diffuse{0.9f, 0.6f, 0.3f, 0};
  const Rgba ambient{0.5f, 0.5f, 1.0f, 0};
  cube.colours = {Colour(ambient, diffuse)};
  PartSpec faces;
  faces.colour = 0;
  const float s = 1.0f;
  // +x, -y and +z faces, each counter-clockwise seen from outside.
  AddQuad(faces.triangles, {s, -s, s}, {s, -s, -s}, {s, s, -s}, {s, s, s}, {1, 0, 0});
  AddQuad(faces.triangles, {-s, -s, -s}, {s, -s, -s}, {s, -s, s}, {-s, -s, s}, {0, -1, 0});
  AddQuad(faces.triangles, {-s, -s, s}, {s, -s, s}, {s, s, s}, {-s, s, s}, {0, 0, 1});
  cube.parts = {faces};
  scene.Add(cube);
  const auto image = Render(scene.Build());

  // The default light: directional, white, along (1, 1, -1); its ambient is 0.8 of its
  // colour and the material ambient is damped to 0.2 while lighting is on; the device
  // ambient is black.
  D3DXVECTOR3 toLight(-1, -1, 1);
  D3DXVec3Normalize(&toLight, &toLight);
  D3DXMATRIX view, projection, viewProjection;
  const D3DXVECTOR3 at(0, 0, 0), up(0, 1, 0);
  D3DXMatrixLookAtRH(&view, &eye, &at, &up);
  D3DXMatrixPerspectiveFovRH(&projection, 3.1415927f / 2, 1.0f, 1.0f, 100.0f);
  D3DXMatrixMultiply(&viewProjection, &view, &projection);
  const D3DXVECTOR3 normals[3] = {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}};
  for (const D3DXVECTOR3& n : normals) {
    SCOPED_TRACE(testing::Message() << n.x << " " << n.y << " " << n.z);
    const float lambert = std::max(0.0f, D3DXVec3Dot(&n, &toLight));
    auto channel = [&](float d, float a) { return Byte(std::min(1.0f, d * lambert + 0.8f * 0.2f * a)); };
    D3DXVECTOR4 clip;
    D3DXVec3Transform(&clip, &n, &viewProjection);  // the face centre is the normal here
    const auto x = static_cast<std::uint32_t>((clip.x / clip.w + 1) * 32);
    const auto y = static_cast<std::uint32_t>((1 - clip.y / clip.w) * 32);
    ExpectPixel(At(image, x, y), {channel(diffuse.b, ambient.b), channel(diffuse.g, ambient.g),
                                  channel(diffuse.r, ambient.r), 255});
  }
}

TEST_F(FrameTest, TexturedQuadWithAndWithoutMaterial) {
  struct Case {
    const char* name;
    bool material;
    float alpha;
    Pixel expected;
  };
  // Texture (b, g, r) = (40, 120, 200), alpha 255, over the opaque black clear.
  const Case cases[] = {
      {"texture only", false, 1.0f, {40, 120, 200, 255}},
      // Lighting off: the white-diffuse material adds only its ambient (0.2, 0.2, 0.2) to the
      // texture's modulation argument, which is then ambient = 51 per channel: 51/255 of it.
      {"modulated", true, 1.0f, {8, 24, 40, 255}},
      // Half the material alpha blends half of that over black.
      {"material alpha", true, 0.5f, {4, 12, 20, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context(16, 16);
    SolidTexture("tex.png", {40, 120, 200, 255});
    Scene scene;
    ObjectSpec o = FullView(c.material ? 0 : -1,
                            Colour({0.2f, 0.2f, 0.2f, 1}, {0.7f, 0.1f, 0.1f, 0}, {}, c.alpha));
    o.materials = {Material("m", "TEX.png")};
    o.parts[0].material = 0;
    scene.Add(o);
    ExpectPixel(At(Render(scene.Build()), 8, 8), c.expected);
  }
}

// A quad whose right edge runs through the centre of pixel column 8 of 16.
TEST_F(FrameTest, AntiAliasingAveragesThePasses) {
  for (int level : {0, 4}) {
    SCOPED_TRACE(level);
    Context(16, 16, level);
    Scene scene;
    // View [-5, 5] across 16 pixels whose centres lie on integer coordinates: x = 0 is the
    // centre of column 8.
    ObjectSpec o = FullView(0, Colour({1, 1, 1, 1}));
    o.parts[0].triangles = FacingQuad(-6, 0, -6, 6, 0);
    scene.Add(o);
    const auto image = Render(scene.Build());
    ExpectPixel(At(image, 4, 8), {255, 255, 255, 255});
    ExpectPixel(At(image, 12, 8), {0, 0, 0, 255});
    const int edge = At(image, 8, 8).r;
    if (level == 0) {
      // One pass: the pixel centre lies exactly on the edge; the fill rule decides.
      EXPECT_TRUE(edge == 0 || edge == 255) << edge;
    } else {
      // Sixteen jittered passes, half of them left of the edge; the 8-bit running average
      // loses up to one unit per pass.
      EXPECT_NEAR(edge, 128, 8);
    }
  }
}

TEST_F(FrameTest, SampleWeightsKeepARunningAverage) {
  Context(8, 8);
  renderer->BindContextTargets();
  struct Case {
    std::vector<D3DCOLOR> passes;
    int expected;
  };
  // Weights 255, 127, 85, 63 keep the mean of the four passes within rounding.
  const Case cases[] = {{{0xff000000, 0xff000000, 0xff000000, 0xffffffff}, 64},
                        {{0xffffffff, 0xff000000, 0xff000000, 0xff000000}, 64},
                        {{0xff404040, 0xff808080, 0xffc0c0c0, 0xff404040}, 112}};
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.passes.size(); ++i) {
      renderer->pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, c.passes[i], 1.0f, 0);
      EXPECT_TRUE(renderer->ComposeSample(static_cast<int>(i), 4, 0));
    }
    std::vector<std::uint8_t> image(8 * 8 * 4);
    IDirect3DSurface9* composition = nullptr;
    renderer->pCurrentContext->pCompositionTexture->GetSurfaceLevel(0, &composition);
    renderer->ReadSurfacePixels(image.data(), 32, composition);
    composition->Release();
    EXPECT_NEAR(At(image, 3, 3).g, c.expected, 2);
  }
}

TEST_F(FrameTest, TransparentObjectsBlendFarToNear) {
  Context(16, 16);
  Scene scene;
  // Both transparent (a negative map count still counts as having maps), half alpha.
  ObjectSpec nearRed = FullView(0, Colour({1, 0, 0, 1}, {}, {}, 0.5f));
  nearRed.offset = {0, 0, 1};  // the draw order sorts by the object's origin
  nearRed.nOpacityMaps = -1;
  ObjectSpec farBlue = FullView(0, Colour({0, 0, 1, 1}, {}, {}, 0.5f));
  farBlue.nOpacityMaps = -1;
  scene.Add(nearRed);
  scene.Add(farBlue);
  // Far blue first over black: (0, 0, 128); then near red over it: (128, 0, 64).
  ExpectPixel(At(Render(scene.Build()), 8, 8), {64, 0, 128, 255}, 2);
}

TEST_F(FrameTest, HostStridePaddingIsNotWritten) {
  // A small frame, one large enough to be streamed to memory, its rows starting off the
  // 16-byte alignment by different amounts, and one large enough to be copied in bands by
  // several threads, its rows not a multiple of the bands.
  for (const auto& [w, h] : {std::pair{8u, 4u}, std::pair{1024u, 600u}, std::pair{1280u, 1001u}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    Context(w, h);
    Scene scene;
    scene.Add(FullView());
    const unsigned stride = w * 4 + 12, offset = 4;
    std::vector<std::uint8_t> buffer(offset + stride * h, 0x5A);
    std::uint8_t* frame = buffer.data() + offset;
    ASSERT_TRUE(renderer->RenderScene(frame, stride, scene.Build(), 0, true, 0));
    for (unsigned y = 0; y < h; ++y) {
      const std::uint8_t* row = frame + y * stride;
      for (unsigned i = w * 4; i < stride; ++i) ASSERT_EQ(row[i], 0x5A) << y;
      for (unsigned x = 0; x < w; ++x) {
        ASSERT_EQ(row[x * 4], 204) << x << "," << y;
        ASSERT_EQ(row[x * 4 + 3], 255) << x << "," << y;
      }
    }
    EXPECT_EQ(buffer[0], 0x5A);
  }
}

TEST_F(FrameTest, TransparentBackgroundKeepsAlpha) {
  Context(8, 8, 0, false, 1);
  Scene scene;
  ObjectSpec o = FullView();
  o.parts[0].triangles = FacingQuad(-6, 0, -6, 6, 0);
  scene.Add(o);
  const auto image = Render(scene.Build());
  EXPECT_EQ(At(image, 1, 4).a, 255);
  ExpectPixel(At(image, 6, 4), {0, 0, 0, 0});
}

// An untextured part takes its alpha from its diffuse colour, never from a texture an earlier
// step left on stage 0: the composition's copy of the previous pass (mostly transparent around
// a small quad), or the texture of the part drawn before it.
TEST_F(FrameTest, UntexturedPartsKeepTheirAlphaInEveryPass) {
  const Pixel lit{188, 188, 188, 255};
  for (int level : {0, 1, 2, 4}) {
    SCOPED_TRACE(level);
    Context(64, 64, level, true, 1);
    Scene scene;
    ObjectSpec o = FullView(0, Colour({1, 1, 1, 1}, {1, 1, 1, 1}));
    o.parts[0].triangles = FacingQuad(-2, 2, -2, 2, 0);  // pixels 19 to 45
    scene.Add(o);
    const auto image = Render(scene.Build());
    for (std::uint32_t y = 22; y <= 42; y += 4)
      for (std::uint32_t x = 22; x <= 42; x += 4) {
        SCOPED_TRACE(testing::Message() << x << "," << y);
        ExpectPixel(At(image, x, y), lit, 0);
      }
    ExpectPixel(At(image, 4, 4), {0, 0, 0, 0}, 0);
  }

  Context(16, 16, 0, false, 1);
  SolidTexture("clear.png", {40, 120, 200, 0});
  Scene scene;
  ObjectSpec o = FullView(0, Colour({1, 1, 1, 1}));
  o.materials = {Material("clear", "clear.png")};
  o.parts = {PartSpec{FacingQuad(-6, 0, -6, 6, 0), -1, 0}, PartSpec{FacingQuad(0, 6, -6, 6, 0), 0}};
  scene.Add(o);
  const auto image = Render(scene.Build());
  // The texture-only part shows the texture's colour with the diffuse alpha.
  ExpectPixel(At(image, 3, 8), {40, 120, 200, 255}, 0);
  ExpectPixel(At(image, 12, 8), {255, 255, 255, 255}, 0);
}

// Stereo: camera 1 sees a red quad, camera 2 a green one.
class StereoTest : public FrameTest {
 protected:
  const SceneDesc* StereoScene(Scene& scene) {
    scene.SetCamera(2, {20, 0, 5}, {20, 0, 0});
    ObjectSpec red = FullView(0, Colour({1, 0, 0, 1}));
    ObjectSpec green = FullView(0, Colour({0, 1, 0, 1}));
    green.offset = {20, 0, 0};
    scene.Add(red);
    scene.Add(green);
    return scene.Build();
  }
};

TEST_F(StereoTest, Layouts) {
  struct Case {
    const char* name;
    std::uint8_t mode, layout;
    int level;
    Pixel left, right;
  };
  const Case cases[] = {
      {"side by side", 1, 0, 0, {0, 0, 255, 255}, {0, 255, 0, 255}},
      {"side by side, 4 passes", 1, 0, 2, {0, 0, 255, 255}, {0, 255, 0, 255}},
      // Red from the second eye (none), green and blue from the first (none).
      {"anaglyph", 1, 1, 0, {0, 0, 0, 255}, {0, 0, 0, 255}},
      {"first eye full frame", 1, 2, 0, {0, 0, 255, 255}, {0, 0, 255, 255}},
      {"second eye full frame", 1, 3, 0, {0, 255, 0, 255}, {0, 255, 0, 255}},
      // Off-centre stereo draws both eyes for layout 3: the second lands last.
      {"off-centre layout 3", 2, 3, 0, {0, 255, 0, 255}, {0, 255, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context(20, 8, c.level);
    Option(10, c.mode);
    Option(12, c.layout);
    Scene scene;
    const auto image = Render(StereoScene(scene));
    ExpectPixel(At(image, 2, 4), c.left);
    ExpectPixel(At(image, 17, 4), c.right);
  }
}

TEST_F(StereoTest, AnaglyphTakesRedFromTheSecondEye) {
  Context(16, 8);
  Option(10, std::uint8_t{1});
  Option(12, std::uint8_t{1});
  Scene scene;
  scene.SetCamera(2, {20, 0, 5}, {20, 0, 0});
  ObjectSpec first = FullView(0, Colour({0.2f, 0.4f, 0.6f, 1}));
  ObjectSpec second = FullView(0, Colour({0.8f, 1.0f, 1.0f, 1}));
  second.offset = {20, 0, 0};
  scene.Add(first);
  scene.Add(second);
  ExpectPixel(At(Render(scene.Build()), 8, 4), {153, 102, 204, 255});
}

TEST_F(StereoTest, OddWidthLeavesTheMiddleColumn) {
  Context(101, 4);
  Scene mono;
  mono.Add(FullView(0, Colour({0, 0, 1, 1})));
  Render(mono.Build());  // the composition now holds blue everywhere
  Option(10, std::uint8_t{1});
  Option(12, std::uint8_t{0});
  Scene scene;
  const auto image = Render(StereoScene(scene));
  ExpectPixel(At(image, 49, 2), {0, 0, 255, 255});
  ExpectPixel(At(image, 50, 2), {255, 0, 0, 255});
  ExpectPixel(At(image, 51, 2), {0, 255, 0, 255});
}

TEST_F(StereoTest, ModeFourRendersNothing) {
  Context(8, 8);
  Option(10, std::uint8_t{4});
  Scene scene;
  std::vector<std::uint8_t> buffer(8 * 8 * 4, 0x33);
  // No frame: the read-back surface holds no picture of this scene and nothing was drawn.
  renderer->RenderScene(buffer.data(), 32, StereoScene(scene), 0, true, 0);
  EXPECT_EQ(renderer->RenderScenePasses(nullptr, 32, &scene.desc, 0, false, 0), nullptr);
  ExpectPixel(At(ReadTarget(), 4, 4), {0, 0, 0, -1});
}

TEST_F(FrameTest, MattePassKeepsMarkedObjectsAndSmoothsTheRest) {
  Context(32, 32);
  Scene scene;
  // A marked square in the middle and a horizontally striped rest (rows alternate).
  ObjectSpec marked = FullView(0, Colour({1, 1, 1, 1}));
  marked.name = "keep";
  marked.parts[0].triangles = FacingQuad(-2.5f, 2.5f, -2.5f, 2.5f, 1);
  scene.Add(marked);
  ObjectSpec stripes = FullView(0, Colour({0, 0, 1, 1}));
  stripes.name = "stripes";
  stripes.parts[0].triangles.clear();
  for (int row = 0; row < 32; row += 2) {
    const float top = 5.0f - (row - 0.5f) * 10.0f / 32;  // rows of pixel centres
    auto q = FacingQuad(-6, 6, top - 10.0f / 32, top, 0);
    stripes.parts[0].triangles.insert(stripes.parts[0].triangles.end(), q.begin(), q.end());
  }
  scene.Add(stripes);
  const SceneDesc* desc = scene.Build();
  const auto plain = Render(desc);
  ASSERT_TRUE(renderer->AddMatteName(0, "keep"));
  Option(1, std::uint8_t{1});
  const auto smoothed = Render(desc, false);

  // The matte itself: marked objects white, the others black.
  const auto matte = ReadTarget();
  ExpectPixel(At(matte, 16, 16), {255, 255, 255, -1});
  ExpectPixel(At(matte, 2, 2), {0, 0, 0, -1});
  // Deep inside the marked square the blurred mask stays 255: pixels kept.
  EXPECT_EQ(std::memcmp(&plain[(16 * 32 + 16) * 4], &smoothed[(16 * 32 + 16) * 4], 4), 0);
  // Far from it the stripes are averaged over three rows: 255 * 2 / 3 or 255 / 3.
  const int a = At(smoothed, 2, 10).b, b = At(smoothed, 2, 11).b;
  EXPECT_EQ(std::min(a, b), 85);
  EXPECT_EQ(std::max(a, b), 170);
}

// The matte is blurred with a radius of 3 pixels: inside a marked object, only pixels at
// least 3 pixels from its outline keep a mask of 255 and stay as they are; the rest of the
// object is smoothed like everything else.
TEST_F(FrameTest, MatteBlurRadiusIsThreePixels) {
  Context(32, 32);
  Scene scene;
  // At z = 1 the camera sees 0.25 units a pixel: pixel rows and columns 6 to 25 hold the
  // marked object, a square of rows alternately red and green (parts 0 and 1).
  ObjectSpec marked = FullView(0, Colour({1, 0, 0, 1}));
  marked.name = "keep";
  marked.colours.push_back(Colour({0, 1, 0, 1}));
  marked.parts = {PartSpec{{}, 0}, PartSpec{{}, 1}};
  for (int row = 6; row < 26; ++row) {
    const float top = 4.0f - row * 0.25f;
    const auto q = FacingQuad(-2.5f, 2.5f, top - 0.25f, top, 1);
    auto& triangles = marked.parts[row % 2].triangles;
    triangles.insert(triangles.end(), q.begin(), q.end());
  }
  scene.Add(marked);
  const SceneDesc* desc = scene.Build();
  const auto plain = Render(desc);
  ASSERT_TRUE(renderer->AddMatteName(0, "keep"));
  Option(1, std::uint8_t{1});
  const auto smoothed = Render(desc, false);
  auto kept = [&](int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * 32 + x) * 4;
    return std::memcmp(&plain[at], &smoothed[at], 4) == 0;
  };
  ASSERT_EQ(At(plain, 16, 8).r + At(plain, 16, 9).r, 255);  // the rows alternate
  for (int d = 0; d < 6; ++d) {
    SCOPED_TRACE(d);
    // d pixels inside the outline: top, bottom, left and right.
    EXPECT_EQ(kept(16, 6 + d), d >= 3);
    EXPECT_EQ(kept(16, 25 - d), d >= 3);
    EXPECT_EQ(kept(6 + d, 16), d >= 3);
    EXPECT_EQ(kept(25 - d, 16), d >= 3);
  }
}

// The per-part states of the object draw routine, each as a tiny scene with expected pixels.
TEST_F(FrameTest, PerPartStates) {
  const Pixel base{204, 102, 51, 255};  // the FullView ambient (0.2, 0.4, 0.8)
  struct Case {
    const char* name;
    std::function<void(FrameTest&, Scene&)> setUp;
    std::function<std::vector<std::uint8_t>(FrameTest&, Scene&)> run;
    std::vector<std::pair<std::pair<int, int>, Pixel>> expected;
  };
  auto render = [](FrameTest& t, Scene& s) { return t.Render(s.Build()); };
  const std::vector<Case> cases = {
      {"mask, alpha test at 128",
       [](FrameTest& t, Scene& s) {
         std::vector<std::uint8_t> mask(4 * 4 * 4, 255);
         for (int y = 0; y < 4; ++y)
           for (int x = 2; x < 4; ++x) mask[(y * 4 + x) * 4 + 3] = 64;
         t.Texture("mask.png", mask, 4, 4);
         t.Option(13, std::uint8_t{128});
         s.Add(FullView());
         s.specs[0].masks = {Material("mask", "mask.png")};
         s.specs[0].parts[0].triangles = FacingQuad(-5, 5, -5, 5, 0);
         s.specs[0].parts[0].mask = 0;
       },
       render,
       {{{3, 8}, base}, {{12, 8}, {0, 0, 0, 255}}}},
      {"mask from a file",
       [](FrameTest& t, Scene& s) {
         // The same mask as above as an uncompressed 32-bit TGA file the scene names.
         const std::string file = std::string(R3D_TEST_OUTPUT_DIR) + "/frame_mask.tga";
         std::vector<std::uint8_t> tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 4, 0, 32, 8};
         for (int y = 0; y < 4; ++y)
           for (int x = 0; x < 4; ++x)
             tga.insert(tga.end(), {255, 255, 255, std::uint8_t(x < 2 ? 255 : 64)});
         std::FILE* out = std::fopen(file.c_str(), "wb");
         ASSERT_NE(out, nullptr);
         ASSERT_EQ(std::fwrite(tga.data(), 1, tga.size(), out), tga.size());
         std::fclose(out);
         t.Option(13, std::uint8_t{128});
         s.Add(FullView());
         s.specs[0].masks = {Material("mask", file)};
         s.specs[0].parts[0].triangles = FacingQuad(-5, 5, -5, 5, 0);
         s.specs[0].parts[0].mask = 0;
       },
       render,
       {{{3, 8}, base}, {{12, 8}, {0, 0, 0, 255}}}},
      {"mask without alpha test blends",
       [](FrameTest& t, Scene& s) {
         t.SolidTexture("mask.png", {255, 255, 255, 64});
         s.Add(FullView());
         s.specs[0].masks = {Material("mask", "mask.png")};
         s.specs[0].parts[0].mask = 0;
       },
       render,
       // Without a texture the mask is bound to stage 0 as well, whose alpha argument 2 is the
       // texture: the mask alpha is applied twice, (64 / 255)^2 of the colour.
       {{{8, 8}, {13, 6, 3, 255}}}},
      {"mask at 255 writes no depth",
       [](FrameTest& t, Scene& s) {
         t.SolidTexture("mask.png", {255, 255, 255, 255});
         t.Option(13, std::uint8_t{255});
         ObjectSpec nearMasked = FullView(0, Colour({1, 0, 0, 1}));
         nearMasked.parts[0].triangles = FacingQuad(-6, 6, -6, 6, 1);
         nearMasked.masks = {Material("mask", "mask.png")};
         nearMasked.parts[0].mask = 0;
         s.Add(nearMasked);
         s.Add(FullView(0, Colour({0, 1, 0, 1})));
       },
       [](FrameTest& t, Scene& s) {
         t.Render(s.Build());
         // Near masked part first: the far quad behind it still passes the depth test.
         t.renderer->DrawSceneObjects(&s.desc, t.renderer->pCurrentContext->pVertexBuffer,
                                      t.renderer->pCurrentContext->partFirstVertex, {0, 1}, 0, 0,
                                      0.0f);
         return t.ReadTarget();
       },
       {{{8, 8}, {0, 255, 0, -1}}}},
      {"highlight without texture",
       [](FrameTest& t, Scene& s) {
         s.Add(FullView());
         s.specs[0].materials = {Material("m", "none.png")};
         s.specs[0].parts[0].material = 0;
         t.renderer->SetHighlightPart(0, 0);
         t.renderer->SetHighlightTexture(static_cast<unsigned>(-1));
       },
       render,
       // 128/255 of white plus 127/255 of the colour.
       {{{8, 8}, {230, 179, 153, 255}}}},
      {"highlight texture",
       [](FrameTest& t, Scene& s) {
         s.Add(FullView());
         s.specs[0].materials = {Material("m", "none.png")};
         s.specs[0].parts[0].material = 0;
         t.renderer->SetHighlightPart(0, 0);
         t.renderer->SetHighlightTexture(t.SolidTexture("", {0, 255, 0, 255}));
       },
       render,
       {{{8, 8}, {0, 255, 0, 255}}}},
      {"subtexture only",
       [](FrameTest& t, Scene& s) {
         t.SolidTexture("a_SUBTXR.png", {10, 20, 30, 255});
         t.SolidTexture("plain.png", {90, 90, 90, 255});
         t.Option(4, std::uint8_t{1});
         ObjectSpec left = FullView(-1);
         left.parts[0].triangles = FacingQuad(-6, 0, -6, 6, 0);
         left.materials = {Material("m", "a_subtxr.png")};
         left.parts[0].material = 0;
         ObjectSpec right = FullView(-1);
         right.parts[0].triangles = FacingQuad(0, 6, 0, 6, 0);
         right.materials = {Material("m", "plain.png")};
         right.parts[0].material = 0;
         PartSpec untextured{FacingQuad(0, 6, -6, 0, 0), 0};
         right.parts.push_back(untextured);
         s.Add(left);
         s.Add(right);
       },
       render,
       {{{4, 8}, {10, 20, 30, 255}}, {{12, 4}, {0, 0, 0, 255}}, {{12, 12}, {0, 0, 0, 255}}}},
      {"culling skips a box outside the view",
       [](FrameTest& t, Scene& s) {
         t.Option(5, std::uint8_t{1});
         ObjectSpec hidden = FullView();
         hidden.boundsMin = {-30, -1, -1};
         hidden.boundsMax = {-20, 1, 1};
         s.Add(hidden);
       },
       render,
       {{{8, 8}, {0, 0, 0, 255}}}},
      {"culling keeps a box across the view",
       [](FrameTest& t, Scene& s) {
         t.Option(5, std::uint8_t{1});
         ObjectSpec across = FullView();
         across.boundsMin = {-30, -30, 0};
         across.boundsMax = {30, 30, 0};
         s.Add(across);
       },
       render,
       {{{8, 8}, base}}},
      {"flat drawing: index order, no depth test",
       [](FrameTest& t, Scene& s) {
         // Flat drawing sets no material: the lit vertex colour alone shows under a light
         // straight on and a black device material.
         t.renderer->SetFlatDrawing(true);
         t.Option(3, std::uint8_t{1});
         SceneLight light{};
         light.nType = 1;
         light.vDirection[2] = -1;
         light.vColor[0] = light.vColor[1] = light.vColor[2] = 1;
         light.fIntensity = 100;
         s.lights = {light};
         const D3DMATERIAL9 black{};
         t.renderer->pDevice->SetMaterial(&black);
         ObjectSpec nearer = FullView(-1);
         nearer.parts[0].triangles = FacingQuad(-6, 6, -6, 6, 1, {1, 0, 0, 1});
         ObjectSpec farther = FullView(-1);
         farther.parts[0].triangles = FacingQuad(-6, 6, -6, 6, 0, {0, 1, 0, 1});
         s.Add(nearer);
         s.Add(farther);
       },
       [](FrameTest& t, Scene& s) {
         auto image = t.Render(s.Build());
         t.renderer->SetFlatDrawing(false);
         return image;
       },
       {{{8, 8}, {0, 255, 0, 255}}}},
      {"camera 0",
       [](FrameTest& t, Scene& s) {
         t.renderer->SetUseCameraZero(true);
         s.SetCamera(0, {0, 0, -5}, {0, 0, -10});  // looks away from the quad
         s.Add(FullView());
       },
       [](FrameTest& t, Scene& s) {
         auto image = t.Render(s.Build());
         t.renderer->SetUseCameraZero(false);
         return image;
       },
       {{{8, 8}, {0, 0, 0, 255}}}},
      {"overlay with inverted alpha",
       [](FrameTest& t, Scene& s) {
         ASSERT_TRUE(t.renderer->CreateOverlayTexture(16, 16, 64));
         static std::vector<std::uint8_t> overlay(16 * 16 * 4);
         for (std::size_t i = 0; i < overlay.size(); i += 4) {
           overlay[i + 1] = 255;                     // green
           overlay[i + 3] = i < 8 * 16 * 4 ? 0 : 255;  // top half opaque, bottom see-through
         }
         t.renderer->UpdateOverlayTexture(overlay.data());
         s.Add(FullView());
       },
       render,
       {{{8, 3}, {0, 255, 0, 255}}, {{8, 12}, base}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context(16, 16);
    Scene scene;
    c.setUp(*this, scene);
    const auto image = c.run(*this, scene);
    for (const auto& [xy, expected] : c.expected)
      ExpectPixel(At(image, xy.first, xy.second), expected);
  }
}

TEST_F(FrameTest, FocusDimsOtherPartsAndRestoresTheLights) {
  Context(16, 16, 0, true);
  renderer->SetFocusTextureName(u"Focus.png");
  SolidTexture("focus.png", {255, 255, 255, 255});
  Scene scene;
  SceneLight light{};
  light.nType = 1;
  light.vDirection[2] = -1;
  light.vColor[0] = light.vColor[1] = light.vColor[2] = 1;
  light.fIntensity = 100;
  scene.lights = {light};
  const MaterialColor grey = Colour({0, 0, 0, 0}, {0.5f, 0.5f, 0.5f, 0});
  ObjectSpec focused = FullView(0, grey);
  focused.parts[0].triangles = FacingQuad(-6, 0, -6, 6, 0);
  focused.materials = {Material("f", "focus.png")};
  focused.parts[0].material = 0;
  ObjectSpec other = FullView(0, grey);
  other.parts[0].triangles = FacingQuad(0, 6, -6, 6, 0);
  scene.Add(focused);
  scene.Add(other);
  const auto image = Render(scene.Build());
  // Focused: white diffuse (the texture's material) times the white texture, fully lit.
  ExpectPixel(At(image, 4, 8), {255, 255, 255, 255});
  // The other: 0.5 diffuse under one fifth of the light.
  ExpectPixel(At(image, 12, 8), {26, 26, 26, 255});
  D3DLIGHT9 after{};
  ASSERT_EQ(renderer->pDevice->GetLight(0, &after), D3D_OK);
  EXPECT_NEAR(after.Diffuse.r, 1.0f, 1e-6f);
  EXPECT_NEAR(after.Ambient.g, 0.8f, 1e-6f);
}

TEST_F(FrameTest, BackgroundCopyIsCroppedPerEye) {
  Context(64, 8);
  std::vector<std::uint8_t> gradient(64 * 8 * 4);
  for (std::size_t i = 0; i < gradient.size(); i += 4) {
    gradient[i + 2] = static_cast<std::uint8_t>((i / 4) % 64 * 4);
    gradient[i + 3] = 255;
  }
  renderer->UploadBackground(gradient.data());
  Scene scene;
  const SceneDesc* desc = scene.Build();
  const std::vector<std::vector<int>> noParts;
  // d = 5, h = w = 5, far 100, s = 0.1: p = 19, q = 0.5, 64 * 19 / 219 = 5.55: 5 pixels.
  EXPECT_EQ(CD3DRenderer::ComputeBackgroundShift(64, desc->cameras[1], {64, 8}, false, 0.1f), 5);
  struct Case {
    float separation;
    int column, expectedSource;
  };
  const Case cases[] = {{0.0f, 0, 0}, {0.0f, 63, 63}, {-0.1f, 0, 5}, {0.1f, 63, 58}};
  IDirect3DVertexBuffer9* buffer = nullptr;
  ASSERT_EQ(renderer->pDevice->CreateVertexBuffer(36 * 3, 0, 0x152, D3DPOOL_MANAGED, &buffer,
                                                  nullptr),
            D3D_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.separation);
    EXPECT_TRUE(renderer->DrawSceneObjects(desc, buffer, noParts, {}, 0, 1, c.separation));
    EXPECT_NEAR(At(ReadTarget(), static_cast<std::uint32_t>(c.column), 4).r,
                c.expectedSource * 4, 5);
  }
  // The eye variant always copies the whole background.
  EXPECT_TRUE(renderer->DrawSceneObjectsForEye(desc, buffer, noParts, {}, 0, 1, 2));
  EXPECT_NEAR(At(ReadTarget(), 0, 4).r, 0, 1);
  buffer->Release();
}

TEST_F(FrameTest, GeometryModesRefillsAndEntryPointsAgree) {
  Context(32, 32, 2, true);
  Scene scene;
  ObjectSpec o = FullView(0, Colour({0.2f, 0.2f, 0.2f, 1}, {0.8f, 0.6f, 0.4f, 0}));
  o.parts[0].triangles = FacingQuad(-3, 3, -3, 3, 0);
  PartSpec second{FacingQuad(-4, -1, -4, -1, 0.5f), 0};
  second.triangles = {second.triangles[0]};
  o.parts.push_back(second);
  scene.Add(o);
  const auto lists = Render(scene.Build(false));
  const auto indexed = Render(scene.Build(true));
  EXPECT_EQ(lists, indexed);

  // A refill of moved geometry gives the picture a rebuild gives.
  scene.specs[0].parts[0].triangles = FacingQuad(-1, 4, -2, 3, 0);
  const SceneDesc* moved = scene.Build(false);
  Render(moved);
  const auto rebuilt = Render(moved, true);
  scene.specs[0].parts[0].triangles = FacingQuad(-3, 3, -3, 3, 0);
  Render(scene.Build(false), true);
  scene.specs[0].parts[0].triangles = FacingQuad(-1, 4, -2, 3, 0);
  const auto refilled = Render(scene.Build(false), false);
  EXPECT_EQ(refilled, rebuilt);
  EXPECT_NE(refilled, lists);

  // The same frame onto a host surface.
  IDirect3DSurface9* target = nullptr;
  ASSERT_EQ(renderer->pDevice->CreateRenderTarget(32, 32, D3DFMT_X8R8G8B8, D3DMULTISAMPLE_NONE, 0,
                                                  FALSE, &target, nullptr),
            D3D_OK);
  EXPECT_TRUE(
      renderer->RenderSceneToSurface(nullptr, 128, scene.Build(false), 0, true, 0, target));
  std::vector<std::uint8_t> onSurface(32 * 32 * 4);
  renderer->ReadSurfacePixels(onSurface.data(), 128, target);
  target->Release();
  for (std::size_t i = 3; i < onSurface.size(); i += 4) onSurface[i] = 255;
  EXPECT_EQ(onSurface, rebuilt);
}

TEST_F(FrameTest, OneWorkerAndSevenGiveTheSameBits) {
  std::vector<std::uint8_t> images[2];
  const unsigned workers[2] = {1, 7};
  for (int i = 0; i < 2; ++i) {
    platform::SetWorkerCount(workers[i]);
    Context(96, 80, 2, true);
    SolidTexture("tex.png", {30, 200, 90, 255});
    Scene scene;
    scene.SetCamera(1, {3, 2, 6}, {0, 0, 0});
    ObjectSpec o = FullView(0, Colour({0.3f, 0.3f, 0.3f, 1}, {0.9f, 0.5f, 0.2f, 0}));
    o.parts[0].triangles.clear();
    const float s = 1.5f;
    AddQuad(o.parts[0].triangles, {s, -s, s}, {s, -s, -s}, {s, s, -s}, {s, s, s}, {1, 0, 0});
    AddQuad(o.parts[0].triangles, {-s, s, s}, {s, s, s}, {s, s, -s}, {-s, s, -s}, {0, 1, 0});
    AddQuad(o.parts[0].triangles, {-s, -s, s}, {s, -s, s}, {s, s, s}, {-s, s, s}, {0, 0, 1});
    o.materials = {Material("m", "tex.png")};
    o.parts[0].material = 0;
    scene.Add(o);
    images[i] = Render(scene.Build());
    // A later frame sets its pieces up on the workers whose tiles held them in the first.
    EXPECT_EQ(Render(scene.Build()), images[i]) << workers[i] << " workers";
    for (RenderContext* c : contexts) renderer->DestroyRenderContext(c);
    contexts.clear();
  }
  EXPECT_EQ(images[0], images[1]);
}

// Textures added from four threads while frames render: every id is handed out once, each
// second eye lands on an id already handed out, and the frames keep their picture.
TEST_F(FrameTest, TexturesAddedFromFourThreadsWhileRendering) {
  Context(32, 32, 1);
  SolidTexture("tex.png", {30, 200, 90, 255});
  Scene scene;
  ObjectSpec o = FullView(-1, {});
  o.materials = {Material("m", "tex.png")};
  o.parts[0].material = 0;
  scene.Add(o);
  const SceneDesc* desc = scene.Build();
  const auto picture = Render(desc);
  constexpr int kThreads = 4, kEach = 25;
  const std::vector<std::uint8_t> pixels(4 * 4 * 4, 0x7F);
  std::vector<unsigned> ids[kThreads], secondEyes[kThreads];
  std::atomic<int> running{kThreads};
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t)
    adders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        unsigned id = 0, secondEye = 0;
        EXPECT_TRUE(renderer->AddTexture(&id, pixels.data(), 4, 4, 16, 0, nullptr, false));
        EXPECT_TRUE(
            renderer->AddSecondEyeTexture(&secondEye, pixels.data(), 4, 4, 16, 0, nullptr, false));
        ids[t].push_back(id);
        secondEyes[t].push_back(secondEye);
      }
      --running;
    });
  int frames = 0;
  while (running > 0 || frames == 0) {
    ASSERT_EQ(Render(desc, false), picture);
    ++frames;
  }
  for (std::thread& adder : adders) adder.join();
  std::vector<unsigned> all;
  for (int t = 0; t < kThreads; ++t) {
    all.insert(all.end(), ids[t].begin(), ids[t].end());
    for (unsigned id : secondEyes[t]) EXPECT_TRUE(id >= 2 && id <= 1 + kThreads * kEach) << id;
  }
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 2);  // id 1 is tex.png
  for (unsigned id : all) renderer->RemoveTexture(id);
  for (int t = 0; t < kThreads; ++t)
    for (unsigned id : secondEyes[t]) renderer->RemoveTexture(id);
}

TEST_F(FrameTest, AbsentIdsAndNegativeCountsChangeNothing) {
  Context(16, 16);
  RenderContext& c = *renderer->pCurrentContext;
  Scene scene;
  ObjectSpec o = FullView();
  o.masks = {Material("mask", "unbound.png")};
  o.parts[0].mask = 0;
  o.materials = {Material("m", "x.png")};
  o.parts[0].material = 0;
  scene.Add(o);
  const SceneDesc* desc = scene.Build();
  // Names bound to ids that are not registered, and a highlight texture id that is not.
  c.textureNames[r3d::WidenAscii("unbound.png")] = 991;
  c.textureNames[r3d::WidenAscii("x.png")] = 992;
  renderer->SetHighlightPart(0, 0);
  renderer->SetHighlightTexture(993);
  Render(desc);
  renderer->DrawSceneObjectsForEye(desc, c.pVertexBuffer, c.partFirstVertex, {0}, 0, 0, 2);
  for (unsigned id : {991u, 992u, 993u}) {
    EXPECT_EQ(renderer->firstEyeTextures.count(id), 0u) << id;
    EXPECT_EQ(renderer->secondEyeTextures.count(id), 0u) << id;
  }

  // Negative counts walk as empty; the arrays behind them are never read.
  SceneObject& object = scene.objects[0];
  for (std::int32_t* count : {&object.nParts, &object.nColors, &object.nMaterials,
                              &object.nOpacityMaps, &object.nVertices}) {
    const std::int32_t saved = *count;
    *count = -5;
    Render(desc);
    *count = saved;
  }
  scene.desc.nLights = -1;
  scene.desc.nObjects = -3;
  const auto empty = Render(desc);
  ExpectPixel(At(empty, 8, 8), {0, 0, 0, 255});
}

// A masked, highlighted part must not pass its highlight stage on to the next masked part.
TEST_F(FrameTest, HighlightStageDoesNotLeakToTheNextPart) {
  Context(16, 16);
  SolidTexture("mask.png", {255, 255, 255, 255});
  Scene scene;
  for (int i = 0; i < 2; ++i) {
    ObjectSpec o = FullView();
    o.parts[0].triangles = i == 0 ? FacingQuad(-6, 0, -6, 6, 0) : FacingQuad(0, 6, -6, 6, 0);
    o.offset = {0, 0, i == 0 ? -0.5f : 0.0f};  // the selected one is farther: drawn first
    o.masks = {Material("mask", "mask.png")};
    o.parts[0].mask = 0;
    o.materials = {Material("m", "none.png")};
    o.parts[0].material = 0;
    scene.Add(o);
  }
  renderer->SetHighlightPart(0, 0);
  renderer->SetHighlightTexture(static_cast<unsigned>(-1));
  const auto image = Render(scene.Build());
  ExpectPixel(At(image, 13, 8), {204, 102, 51, 255});
  EXPECT_GT(At(image, 2, 8).r, 120);  // the selected part is blended towards white
}

}  // namespace
