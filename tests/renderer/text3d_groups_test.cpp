// 3D text groups of a render context on the software device: the glyph cache, the layout of a
// line, glyph placement by one matrix or along a path, and a lit extruded glyph on screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contexts/RenderContext.h"
#include "contexts/Text3D.h"
#include "platform_test.h"
#include "renderer/CD3DRenderer.h"

namespace {

LOGFONTW MakeFont(LONG width, LONG height, LONG weight = 400) {
  LOGFONTW font{};
  font.lfWidth = width;
  font.lfHeight = height;
  font.lfWeight = weight;
  const std::string face = "DejaVu Sans";
  for (size_t i = 0; i < face.size(); ++i) font.lfFaceName[i] = static_cast<WCHAR>(face[i]);
  return font;
}

r3d::WString Text(const char* ascii) { return r3d::WidenAscii(ascii); }

D3DXMATRIX Identity() {
  D3DXMATRIX m;
  D3DXMatrixIdentity(&m);
  return m;
}

D3DXMATRIX Translation(float x, float y, float z) {
  D3DXMATRIX m;
  D3DXMatrixTranslation(&m, x, y, z);
  return m;
}

D3DXVECTOR3 Transform(const D3DXMATRIX& m, D3DXVECTOR3 p) {
  D3DXVECTOR4 out;
  D3DXVec3Transform(&out, &p, &m);
  return D3DXVECTOR3(out.x / out.w, out.y / out.w, out.z / out.w);
}

void ExpectMatrixNear(const D3DXMATRIX& actual, const D3DXMATRIX& expected, float tolerance) {
  for (int r = 0; r < 4; ++r)
    for (int col = 0; col < 4; ++col)
      EXPECT_NEAR(actual(r, col), expected(r, col), tolerance) << "element " << r << "," << col;
}

// A glyph scaled to lfWidth x lfHeight with its outline (x-y) standing in the x-z plane and its
// extrusion along y, written out by hand.
D3DXMATRIX GlyphBase(float width, float height) {
  return D3DXMATRIX(width, 0, 0, 0,   //
                    0, 0, height, 0,  //
                    0, 1, 0, 0,       //
                    0, 0, 0, 1);
}

// A renderer with a device on an adapter without multisampling and one current 96 x 96
// context.
class Text3DTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r3d::ResetLastGlyphWidth();
    platform::SetAdapterOverride(platform::SoftwareDeviceCaps(), 0);
    renderer = std::make_unique<CD3DRenderer>();
    ASSERT_TRUE(renderer->InitDevice(nullptr, nullptr, nullptr));
    const RenderContextDesc desc{kSize, kSize, 0, 0, 0, 0, 0};
    context = renderer->CreateRenderContext(&desc, nullptr);
    ASSERT_NE(context, nullptr);
    renderer->SelectRenderContext(context);
  }
  void TearDown() override {
    if (context != nullptr) renderer->DestroyRenderContext(context);
    if (renderer->pDevice != nullptr) {
      renderer->pDevice->SetRenderTarget(0, renderer->pDeviceTarget);
      renderer->pDevice->SetDepthStencilSurface(nullptr);
      EXPECT_EQ(platform::LiveResourceCount(renderer->pDevice), 0u);
    }
    renderer.reset();
    platform::ClearAdapterOverride();
    platform::SetWorkerCount(0);
  }

  HRESULT Set(unsigned group, const char* text, const LOGFONTW& font, float deviation = 0.01f,
              float extrusion = 0.2f, const D3DXMATRIX& placement = Identity()) {
    const r3d::WString wide = Text(text);
    return renderer->SetText3D(group, &placement, wide.c_str(), &font, nullptr, deviation,
                               extrusion);
  }
  const TextGroup& Group(unsigned group) const { return context->textGroups.at(group); }
  float X(unsigned group, size_t glyph) const { return Group(group).glyphs.at(glyph).mLayout._41; }
  const GlyphMesh& MeshOf(unsigned group, size_t glyph) const {
    return context->glyphCache.at(Group(group).glyphs.at(glyph).nGlyph);
  }
  // The advance of a glyph's cell in world units.
  float Advance(unsigned group, size_t glyph) const {
    const GlyphMesh& m = MeshOf(group, glyph);
    return m.metrics.gmfCellIncX * static_cast<float>(m.font.lfWidth);
  }

  static constexpr std::uint32_t kSize = 96;
  std::unique_ptr<CD3DRenderer> renderer;
  RenderContext* context = nullptr;
};

TEST_F(Text3DTest, SameGlyphInTwoGroupsSharesOneMeshUntilBothAreCleared) {
  const LOGFONTW font = MakeFont(20, 20);
  ASSERT_EQ(Set(0, "AB", font), S_OK);
  ASSERT_EQ(Set(1, "BC", font), S_OK);
  ASSERT_EQ(context->glyphCache.size(), 3u);
  EXPECT_EQ(Group(0).glyphs[1].nGlyph, Group(1).glyphs[0].nGlyph);
  EXPECT_EQ(MeshOf(1, 0).ch, 'B');

  // Own references show when the cache lets go: a mesh the cache released drops to 0 with ours.
  ID3DXMesh* a = MeshOf(0, 0).pMesh;
  ID3DXMesh* b = MeshOf(0, 1).pMesh;
  a->AddRef();
  b->AddRef();

  EXPECT_TRUE(renderer->ClearText3D(0));
  ASSERT_EQ(context->textGroups.size(), 2u);  // the group stays, empty
  EXPECT_TRUE(Group(0).glyphs.empty());
  ASSERT_EQ(context->glyphCache.size(), 2u);
  EXPECT_EQ(MeshOf(1, 0).ch, 'B');  // renumbered in order of first use
  EXPECT_EQ(MeshOf(1, 1).ch, 'C');
  EXPECT_EQ(MeshOf(1, 0).pMesh, b);
  EXPECT_EQ(a->Release(), 0u);

  EXPECT_TRUE(renderer->ClearText3D(1));
  EXPECT_TRUE(context->glyphCache.empty());
  EXPECT_EQ(b->Release(), 0u);
}

TEST_F(Text3DTest, GlyphsShareOnlyWithTheSameFontDeviationAndExtrusion) {
  const LOGFONTW font = MakeFont(20, 20);
  LOGFONTW bold = font;
  bold.lfWeight = 700;
  LOGFONTW otherFace = font;
  otherFace.lfFaceName[0] = 'd';  // compared as bytes, not as a face match
  struct Case {
    const char* name;
    LOGFONTW font;
    float deviation, extrusion;
    bool shared;
  };
  const Case cases[] = {
      {"identical", font, 0.01f, 0.2f, true},
      {"weight", bold, 0.01f, 0.2f, false},
      {"face name bytes", otherFace, 0.01f, 0.2f, false},
      {"deviation", font, 0.02f, 0.2f, false},
      {"extrusion", font, 0.01f, 0.3f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Set(0, "I", font), S_OK);
    ASSERT_EQ(Set(1, "I", c.font, c.deviation, c.extrusion), S_OK);
    EXPECT_EQ(context->glyphCache.size(), c.shared ? 1u : 2u);
    EXPECT_EQ(Group(0).glyphs[0].nGlyph == Group(1).glyphs[0].nGlyph, c.shared);
    EXPECT_TRUE(renderer->ClearText3D(1));
    EXPECT_EQ(context->glyphCache.size(), 1u);
  }
}

TEST_F(Text3DTest, ReplacingAGroupsTextReusesAndReleasesItsMeshes) {
  const LOGFONTW font = MakeFont(20, 20);
  ASSERT_EQ(Set(0, "AB", font), S_OK);
  ID3DXMesh* a = MeshOf(0, 0).pMesh;
  ID3DXMesh* b = MeshOf(0, 1).pMesh;
  b->AddRef();
  ASSERT_EQ(Set(0, "BAA", font), S_OK);
  ASSERT_EQ(context->glyphCache.size(), 2u);
  EXPECT_EQ(MeshOf(0, 0).pMesh, b);
  EXPECT_EQ(MeshOf(0, 1).pMesh, a);
  EXPECT_EQ(Group(0).glyphs[1].nGlyph, Group(0).glyphs[2].nGlyph);
  ASSERT_EQ(Set(0, "A", font), S_OK);
  EXPECT_EQ(context->glyphCache.size(), 1u);
  EXPECT_EQ(b->Release(), 0u);
}

TEST_F(Text3DTest, TextOfSpacesMakesNoMesh) {
  ASSERT_EQ(Set(0, "   ", MakeFont(20, 20)), S_OK);
  EXPECT_TRUE(context->glyphCache.empty());
  ASSERT_EQ(Group(0).glyphs.size(), 3u);
  for (const TextGlyph& glyph : Group(0).glyphs) EXPECT_EQ(glyph.nGlyph, -1);
}

TEST_F(Text3DTest, SpacesAdvanceByThreeTenthsOfTheLastGlyphWidth) {
  // Before any glyph was laid out a space advances 0.3.
  ASSERT_EQ(Set(0, " A ", MakeFont(20, 20)), S_OK);
  EXPECT_NEAR(X(0, 1) - X(0, 0), 0.3f, 1e-5f);
  const float total = 0.3f + Advance(0, 1) + 0.3f * 20;
  EXPECT_NEAR(X(0, 0), -total / 2, 1e-4f);  // centred, the trailing space included

  // Laying the group out again sizes its leading space by the 'A' laid out before.
  ASSERT_TRUE(renderer->SetText3DAlignment(0, 1));
  EXPECT_NEAR(X(0, 0), 0.0f, 1e-6f);
  EXPECT_NEAR(X(0, 1), 6.0f, 1e-4f);
  EXPECT_NEAR(X(0, 2), 6.0f + Advance(0, 1), 1e-4f);

  // The width is library-wide: a glyph laid out in another group, or another context, counts.
  ASSERT_EQ(Set(1, "B", MakeFont(50, 20)), S_OK);
  ASSERT_TRUE(renderer->SetText3DAlignment(0, 1));
  EXPECT_NEAR(X(0, 1), 15.0f, 1e-4f);
  EXPECT_EQ(r3d::LastGlyphWidth(), 20);  // the 'A' of group 0 was laid out last
}

TEST_F(Text3DTest, AlignmentCentresOrStartsAtTheOrigin) {
  ASSERT_EQ(Set(0, "AW", MakeFont(10, 30)), S_OK);
  const float a = Advance(0, 0), w = Advance(0, 1);
  ASSERT_GT(a, 0.0f);
  struct Case {
    unsigned alignment;
    float first;
  };
  const Case cases[] = {{1, 0.0f}, {0, -(a + w) / 2}, {7, 0.0f}, {0, -(a + w) / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alignment);
    ASSERT_TRUE(renderer->SetText3DAlignment(0, c.alignment));
    EXPECT_EQ(Group(0).nAlignment, c.alignment);
    EXPECT_NEAR(X(0, 0), c.first, 1e-5f);
    EXPECT_NEAR(X(0, 1), c.first + a, 1e-5f);
    ExpectMatrixNear(Group(0).glyphs[1].mLayout, Translation(c.first + a, 0, 0), 1e-5f);
  }
  // New text starts centred again.
  ASSERT_TRUE(renderer->SetText3DAlignment(0, 1));
  ASSERT_EQ(Set(0, "AW", MakeFont(10, 30)), S_OK);
  EXPECT_EQ(Group(0).nAlignment, 0u);
  EXPECT_NEAR(X(0, 0), -(a + w) / 2, 1e-5f);
}

TEST_F(Text3DTest, RefusalsChangeNothing) {
  const LOGFONTW font = MakeFont(20, 20);
  const D3DXMATRIX m = Identity();
  const r3d::WString text = Text("A");
  EXPECT_EQ(renderer->SetText3D(0, nullptr, text.c_str(), &font, nullptr, 0, 0.1f), E_FAIL);
  EXPECT_EQ(renderer->SetText3D(0, &m, nullptr, &font, nullptr, 0, 0.1f), E_FAIL);
  EXPECT_EQ(renderer->SetText3D(0, &m, text.c_str(), nullptr, nullptr, 0, 0.1f), E_FAIL);
  EXPECT_TRUE(context->textGroups.empty());
  EXPECT_FALSE(renderer->ClearText3D(0));
  EXPECT_FALSE(renderer->SetText3DAlignment(0, 1));

  ASSERT_EQ(Set(2, "A", font), S_OK);  // groups up to 2 exist now
  EXPECT_EQ(context->textGroups.size(), 3u);
  EXPECT_TRUE(renderer->ClearText3D(1));
  EXPECT_FALSE(renderer->ClearText3D(3));
  EXPECT_FALSE(renderer->SetText3DAlignment(3, 1));

  CD3DRenderer noContext;
  EXPECT_EQ(noContext.SetText3D(0, &m, text.c_str(), &font, nullptr, 0, 0.1f), E_FAIL);
  EXPECT_FALSE(noContext.ClearText3D(0));
  EXPECT_FALSE(noContext.SetText3DAlignment(0, 0));
  noContext.DrawText3D(nullptr);
}

TEST_F(Text3DTest, GlyphWithoutOutlineFailsAndKeepsWhatWasMade) {
  const LOGFONTW font = MakeFont(20, 20);
  ASSERT_EQ(Set(0, "X", font), S_OK);
  ID3DXMesh* x = MeshOf(0, 0).pMesh;
  x->AddRef();
  // A tab has no outline: its failure comes back, the glyphs before it stay, and the cache
  // keeps the 'X' that no glyph uses any more until the next compaction.
  EXPECT_EQ(Set(0, "A\tB", font), D3DERR_INVALIDCALL);
  ASSERT_EQ(Group(0).glyphs.size(), 1u);
  EXPECT_EQ(MeshOf(0, 0).ch, 'A');
  EXPECT_EQ(context->glyphCache.size(), 2u);
  EXPECT_TRUE(renderer->ClearText3D(0));
  EXPECT_TRUE(context->glyphCache.empty());
  EXPECT_EQ(x->Release(), 0u);
}

TEST_F(Text3DTest, DestroyingTheContextReleasesItsGlyphMeshes) {
  ASSERT_EQ(Set(0, "Q", MakeFont(20, 20)), S_OK);
  ID3DXMesh* q = MeshOf(0, 0).pMesh;
  q->AddRef();
  renderer->DestroyRenderContext(context);
  context = nullptr;
  EXPECT_EQ(q->Release(), 0u);
}

TEST_F(Text3DTest, OneMatrixPlacesGlyphsByLayoutAndGroup) {
  ASSERT_EQ(Set(0, "AB", MakeFont(10, 20)), S_OK);
  ASSERT_TRUE(renderer->SetText3DAlignment(0, 1));
  TextGroup& group = context->textGroups[0];
  group.mGroup = Translation(100, 200, 300);
  SceneText text{};
  text.nMatrices = 1;
  int path = 0;
  renderer->ComputeGlyphMatrix(&text, 0, 1, &path);
  const TextGlyph& b = group.glyphs[1];
  EXPECT_FALSE(b.bDirty);
  EXPECT_EQ(path, 0);
  // Outline x scales by lfWidth, outline y becomes height z by lfHeight, extrusion z becomes y.
  const float layoutX = Advance(0, 0);
  const D3DXVECTOR3 p = Transform(b.mWorld, D3DXVECTOR3(0.5f, 0.25f, -0.1f));
  EXPECT_NEAR(p.x, 5.0f + layoutX + 100, 1e-4f);
  EXPECT_NEAR(p.y, -0.1f + 200, 1e-4f);
  EXPECT_NEAR(p.z, 5.0f + 300, 1e-4f);

  // A clean glyph keeps its matrix until it is marked again.
  const D3DXMATRIX before = b.mWorld;
  group.mGroup = Identity();
  renderer->ComputeGlyphMatrix(&text, 0, 1, &path);
  EXPECT_EQ(b.mWorld, before);
  r3d::MarkTextGlyphsDirty(*context);
  renderer->ComputeGlyphMatrix(&text, 0, 1, &path);
  ExpectMatrixNear(b.mWorld, GlyphBase(10, 20) * Translation(layoutX, 0, 0), 1e-5f);

  // Out-of-range glyphs, spaces and a missing path index are left alone.
  renderer->ComputeGlyphMatrix(&text, 0, 2, &path);
  renderer->ComputeGlyphMatrix(&text, 1, 0, &path);
  r3d::MarkTextGlyphsDirty(*context);
  renderer->ComputeGlyphMatrix(&text, 0, 0, nullptr);
  EXPECT_TRUE(group.glyphs[0].bDirty);
}

// Path matrices on a circle of radius 10 (rotated so that glyphs face outwards), twelve
// steps of equal chord.
std::vector<float> CirclePath(int n) {
  std::vector<float> m(16 * static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    const float angle = 2 * 3.14159265f * static_cast<float>(k) / static_cast<float>(n);
    D3DXMATRIX rotation, step;
    D3DXMatrixRotationZ(&rotation, angle);
    step = rotation * Translation(10 * std::cos(angle), 10 * std::sin(angle), 0);
    std::memcpy(&m[16 * static_cast<size_t>(k)], &step, 64);
  }
  return m;
}

TEST_F(Text3DTest, PathOfMatricesSpacesGlyphsWalkingBackwards) {
  const int n = 12;
  const std::vector<float> path = CirclePath(n);
  const float chord = 2 * 10 * std::sin(3.14159265f / n);  // 5.176
  struct Case {
    const char* text;
    int start;
  };
  // Wide glyphs, so that each advance takes several steps; a space between glyphs is walked
  // over together with the glyph after it; a start near 0 wraps to the end of the path.
  const Case cases[] = {{"AB", 9}, {"A B", 9}, {"WWW", 1}, {" OB", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(Set(0, c.text, MakeFont(12, 20)), S_OK);
    SceneText text{};
    text.nMatrices = n;
    text.nMatrixIndex = c.start;
    text.pMatrices = path.data();
    int p = c.start;
    int expected = c.start;
    int previous = -1;  // the last glyph with a mesh; the first glyph when there is none yet
    const TextGroup& group = Group(0);
    for (size_t i = 0; i < group.glyphs.size(); ++i) {
      if (group.glyphs[i].nGlyph == -1) continue;
      if (i > 0) {
        const float d = X(0, i) - X(0, previous < 0 ? 0 : static_cast<size_t>(previous));
        const float steps = d / chord;
        ASSERT_GT(std::fabs(steps - std::round(steps)), 1e-3f) << "ambiguous case";
        expected = ((expected - static_cast<int>(std::ceil(steps))) % n + n) % n;
      }
      renderer->ComputeGlyphMatrix(&text, 0, static_cast<unsigned>(i), &p);
      EXPECT_EQ(p, expected) << "glyph " << i;
      ExpectMatrixNear(group.glyphs[i].mWorld,
                       GlyphBase(12, 20) * D3DXMATRIX(&path[16 * static_cast<size_t>(expected)]),
                       1e-4f);
      previous = static_cast<int>(i);
    }
  }
}

TEST_F(Text3DTest, PathWithoutLengthEndsTheWalk) {
  ASSERT_EQ(Set(0, "AB", MakeFont(12, 20)), S_OK);
  struct Case {
    const char* name;
    float spacing;
  };
  // All matrices at one place, and steps too short to change the advance in float.
  const Case cases[] = {{"one place", 0.0f}, {"tiny steps", 1e-7f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> path;
    for (int k = 0; k < 4; ++k) {
      const D3DXMATRIX m = Translation(1000 + c.spacing * static_cast<float>(k), 0, 0);
      path.insert(path.end(), &m._11, &m._11 + 16);
    }
    SceneText text{};
    text.nMatrices = 4;
    text.nMatrixIndex = 2;
    text.pMatrices = path.data();
    r3d::MarkTextGlyphsDirty(*context);
    int p = 2;
    renderer->ComputeGlyphMatrix(&text, 0, 0, &p);
    renderer->ComputeGlyphMatrix(&text, 0, 1, &p);
    ASSERT_GE(p, 0);
    ASSERT_LT(p, 4);
    EXPECT_NEAR(Group(0).glyphs[1].mWorld._41, 1000.0f, 1e-3f);
  }
}

// ---- on screen ----

// A scene of one text record placing group 0 with the identity.
struct OneTextScene {
  OneTextScene() {
    text.nMatrices = 1;
    text.pMatrices = &placement._11;
    desc.nTexts = 1;
    desc.pTexts = &text;
  }
  OneTextScene(const OneTextScene&) = delete;
  D3DXMATRIX placement = Identity();
  SceneText text{};
  SceneDesc desc{};
};

// Draws the context's text with a directional light and reads the picture back. The camera
// looks at the front cap (world +y) from above and from the +x side, so that the top of the
// bar and its +x end are in view.
class Text3DImageTest : public Text3DTest {
 protected:
  static constexpr float kEm = 10.0f;
  static constexpr float kExtrusion = 3.0f;

  void SetUp() override {
    Text3DTest::SetUp();
    if (HasFatalFailure()) return;
    const D3DXVECTOR3 eye(6, 16, 18), at(0, 0, 3), up(0, 0, 1);
    D3DXMatrixLookAtRH(&view, &eye, &at, &up);
    D3DXMatrixPerspectiveFovRH(&projection, 3.14159265f / 4, 1.0f, 1.0f, 100.0f);
    viewProjection = view * projection;
  }

  std::vector<std::uint8_t> Draw(const SceneDesc& scene) {
    IDirect3DDevice9* d = renderer->pDevice;
    EXPECT_TRUE(renderer->BeginFrame(false));
    d->SetTransform(D3DTS_VIEW, &view);
    d->SetTransform(D3DTS_PROJECTION, &projection);
    D3DLIGHT9 light{};
    light.Type = D3DLIGHT_DIRECTIONAL;
    light.Diffuse = {1, 1, 1, 1};
    light.Direction = {-toLight.x, -toLight.y, -toLight.z};
    d->SetLight(0, &light);
    d->LightEnable(0, TRUE);
    r3d::MarkTextGlyphsDirty(*context);
    renderer->DrawText3D(&scene);
    std::vector<std::uint8_t> pixels(kSize * kSize * 4);
    renderer->ReadSurfacePixels(pixels.data(), kSize * 4, context->pRenderTarget);
    return pixels;
  }

  // The pixel a world point lands on; pixel centres are on integer coordinates.
  const std::uint8_t* PixelAt(const std::vector<std::uint8_t>& pixels, D3DXVECTOR3 world) const {
    const D3DXVECTOR3 ndc = Transform(viewProjection, world);
    const int x = static_cast<int>(std::floor((ndc.x + 1) * kSize / 2 + 0.5f));
    const int y = static_cast<int>(std::floor((1 - ndc.y) * kSize / 2 + 0.5f));
    EXPECT_TRUE(x >= 0 && x < static_cast<int>(kSize) && y >= 0 && y < static_cast<int>(kSize));
    return &pixels[(static_cast<size_t>(y) * kSize + static_cast<size_t>(x)) * 4];
  }

  // Blue from the documented diffuse term: material blue 1, light 1, no ambient, N . L.
  static int LitBlue(float nDotL) { return static_cast<int>(std::lround(255 * nDotL)); }

  D3DXMATRIX view, projection, viewProjection;
  D3DXVECTOR3 toLight = [] {
    D3DXVECTOR3 l(0.3f, 1.0f, 0.5f), unit;
    D3DXVec3Normalize(&unit, &l);
    return unit;
  }();
};

TEST_F(Text3DImageTest, ExtrudedGlyphShowsItsFrontCapBrighterThanItsWalls) {
  ASSERT_EQ(
      Set(0, "T", MakeFont(static_cast<LONG>(kEm), static_cast<LONG>(kEm)), 0.01f, kExtrusion),
      S_OK);
  // The ink box of the 'T' in ems, from its mesh.
  ID3DXMesh* mesh = MeshOf(0, 0).pMesh;
  void* data = nullptr;
  ASSERT_EQ(mesh->LockVertexBuffer(0, &data), D3D_OK);
  const auto* v = static_cast<const float*>(data);
  float xMin = 1e9f, xMax = -1e9f, yMax = -1e9f;
  for (DWORD i = 0; i < mesh->GetNumVertices(); ++i) {
    xMin = std::min(xMin, v[6 * i]);
    xMax = std::max(xMax, v[6 * i]);
    yMax = std::max(yMax, v[6 * i + 1]);
  }
  mesh->UnlockVertexBuffer();
  const float layoutX = X(0, 0);  // centred on its cell
  const float centreX = layoutX + kEm * (xMin + xMax) / 2;
  const float rightX = layoutX + kEm * xMax;

  OneTextScene record;
  SceneDesc& scene = record.desc;

  platform::SetWorkerCount(1);
  const std::vector<std::uint8_t> one = Draw(scene);
  platform::SetWorkerCount(0);
  const std::vector<std::uint8_t> pixels = Draw(scene);
  EXPECT_EQ(one, pixels) << "the picture depends on the worker count";

  // Front cap (normal +y), the top of the bar (+z) and the right end of the bar (+x).
  const std::uint8_t* front = PixelAt(pixels, {centreX, 0, kEm * 0.25f});
  const std::uint8_t* top = PixelAt(pixels, {centreX - 1, -kExtrusion / 2, kEm * yMax});
  const std::uint8_t* side = PixelAt(pixels, {rightX, -kExtrusion / 2, kEm * yMax - 0.4f});
  EXPECT_NEAR(front[0], LitBlue(toLight.y), 2);
  EXPECT_NEAR(top[0], LitBlue(toLight.z), 2);
  EXPECT_NEAR(side[0], LitBlue(toLight.x), 2);
  for (const std::uint8_t* p : {front, top, side}) {
    EXPECT_EQ(p[1], 0);  // green
    EXPECT_EQ(p[2], 0);  // red
  }
  // Nothing is lit brighter than the cap that faces the light most.
  int brightest = 0;
  for (size_t i = 0; i < pixels.size(); i += 4) brightest = std::max<int>(brightest, pixels[i]);
  EXPECT_LE(brightest, LitBlue(toLight.y) + 2);
}

// On a context with an overlay, 3D text is drawn into a layer of its own that goes over the
// overlay: on a transparent background an opaque overlay hides the scene but not the text,
// which shows as it does without an overlay.
TEST_F(Text3DImageTest, TextGoesOverTheOverlay) {
  renderer->DestroyRenderContext(context);
  const RenderContextDesc desc{kSize, kSize, 0, 0, 0, 0, 1};
  context = renderer->CreateRenderContext(&desc, nullptr);
  ASSERT_NE(context, nullptr);
  renderer->SelectRenderContext(context);
  ASSERT_EQ(
      Set(0, "T", MakeFont(static_cast<LONG>(kEm), static_cast<LONG>(kEm)), 0.01f, kExtrusion),
      S_OK);
  OneTextScene record;
  SceneDesc& scene = record.desc;
  for (SceneCamera& c : scene.cameras) {
    c.fFovDegrees = 45.0f;
    c.fAspect = 1.0f;
    c.fNear = 1.0f;
    c.fFar = 100.0f;
    const float eye[3] = {6, 16, 18}, at[3] = {0, 0, 3}, up[3] = {0, 0, 1};
    std::memcpy(c.vEye, eye, 12);
    std::memcpy(c.vTarget, at, 12);
    std::memcpy(c.vUp, up, 12);
  }
  SceneLight light{};
  light.nType = 1;
  const D3DXVECTOR3 direction = -toLight;
  std::memcpy(light.vDirection, &direction, 12);
  light.vColor[0] = light.vColor[1] = light.vColor[2] = 1.0f;
  light.fIntensity = 1.0f;
  scene.nLights = 1;
  scene.pLights = &light;
  auto render = [&] {
    std::vector<std::uint8_t> pixels(kSize * kSize * 4);
    EXPECT_TRUE(renderer->RenderScene(pixels.data(), kSize * 4, &scene, 0, true, 0));
    return pixels;
  };
  const auto plain = render();
  // Opaque red everywhere: the context's default inverted overlay blend takes alpha 0 for
  // opaque.
  std::vector<std::uint8_t> overlay(kSize * kSize * 4, 0);
  for (std::size_t i = 0; i < overlay.size(); i += 4) overlay[i + 2] = 255;
  ASSERT_TRUE(renderer->CreateOverlayTexture(kSize, kSize, kSize * 4));
  renderer->UpdateOverlayTexture(overlay.data());
  const auto covered = render();
  // Where the text covers a pixel wholly, the pixel is the text's; where it leaves the pixel
  // clear, the overlay's red. (Its edges, partly covered, mix the two.)
  int textPixels = 0, mismatches = 0;
  for (std::size_t i = 0; i < plain.size(); i += 4) {
    const std::uint8_t alpha = plain[i + 3], red[3] = {0, 0, 255};
    if (alpha != 0 && alpha != 255) continue;
    textPixels += alpha == 255;
    mismatches += std::memcmp(&covered[i], alpha == 255 ? &plain[i] : red, 3) != 0;
  }
  EXPECT_GT(textPixels, 50);
  EXPECT_EQ(mismatches, 0);
}

TEST_F(Text3DImageTest, NothingIsDrawnForSpacesOrTooFewTextRecords) {
  const D3DXMATRIX placement = Identity();
  SceneText texts[2]{};
  for (SceneText& t : texts) {
    t.nMatrices = 1;
    t.pMatrices = &placement._11;
  }
  SceneDesc scene{};
  scene.pTexts = texts;
  auto lit = [](const std::vector<std::uint8_t>& pixels) {
    return std::count_if(pixels.begin(), pixels.end(), [](std::uint8_t b) { return b != 0; }) -
           static_cast<long>(pixels.size() / 4);  // alpha is 255 everywhere
  };

  ASSERT_EQ(Set(0, "  ", MakeFont(10, 10)), S_OK);
  scene.nTexts = 1;
  EXPECT_EQ(lit(Draw(scene)), 0);

  ASSERT_EQ(Set(1, "T", MakeFont(10, 10), 0.01f, kExtrusion), S_OK);
  EXPECT_EQ(lit(Draw(scene)), 0) << "two groups, one text record";
  texts[1].nMatrixIndex = 1;  // outside its one matrix: the group has no place
  scene.nTexts = 2;
  EXPECT_EQ(lit(Draw(scene)), 0);
  texts[1].nMatrixIndex = 0;
  EXPECT_GT(lit(Draw(scene)), 0);
}

}  // namespace
