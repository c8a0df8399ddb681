// D3DXCreateTextW and ID3DXMesh on the software device, with the DejaVu fonts the setup
// installs. Expected values come from the font file read directly through FreeType, or from
// geometry every solid must satisfy (closed surface, outward normals).
#include <d3dx9.h>
#include <ft2build.h>
#include <gtest/gtest.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "gdi/Gdi.h"
#include "platform_test.h"

namespace {

struct Vertex {
  float x, y, z, nx, ny, nz;
};
static_assert(sizeof(Vertex) == 24);

struct MeshData {
  std::vector<Vertex> vertices;
  std::vector<WORD> indices;
  const Vertex& V(size_t face, int corner) const { return vertices[indices[face * 3 + corner]]; }
  size_t Faces() const { return indices.size() / 3; }
};

using Position = std::tuple<float, float, float>;
Position PositionOf(const Vertex& v) { return {v.x + 0.0f, v.y + 0.0f, v.z + 0.0f}; }

MeshData Read(ID3DXMesh* mesh) {
  MeshData data;
  void* p = nullptr;
  EXPECT_EQ(mesh->LockVertexBuffer(0, &p), D3D_OK);
  const auto* v = static_cast<const Vertex*>(p);
  data.vertices.assign(v, v + mesh->GetNumVertices());
  EXPECT_EQ(mesh->UnlockVertexBuffer(), D3D_OK);
  EXPECT_EQ(mesh->LockIndexBuffer(0, &p), D3D_OK);
  const auto* i = static_cast<const WORD*>(p);
  data.indices.assign(i, i + mesh->GetNumFaces() * 3);
  EXPECT_EQ(mesh->UnlockIndexBuffer(), D3D_OK);
  return data;
}

bool IsFrontCap(const MeshData& m, size_t f) {
  for (int k = 0; k < 3; ++k)
    if (m.V(f, k).nz != 1.0f) return false;
  return true;
}

struct Bounds {
  float xMin = 1e9f, xMax = -1e9f, yMin = 1e9f, yMax = -1e9f, zMin = 1e9f, zMax = -1e9f;
};
Bounds BoundsOf(const MeshData& m) {
  Bounds b;
  for (const Vertex& v : m.vertices) {
    b.xMin = std::min(b.xMin, v.x), b.xMax = std::max(b.xMax, v.x);
    b.yMin = std::min(b.yMin, v.y), b.yMax = std::max(b.yMax, v.y);
    b.zMin = std::min(b.zMin, v.z), b.zMax = std::max(b.zMax, v.z);
  }
  return b;
}

// Directed edges of the front cap that no other front face runs the other way: the outline
// as the cap approximates it.
std::vector<std::pair<Vertex, Vertex>> FrontBoundary(const MeshData& m) {
  std::map<std::pair<Position, Position>, int> edges;
  for (size_t f = 0; f < m.Faces(); ++f) {
    if (!IsFrontCap(m, f)) continue;
    for (int k = 0; k < 3; ++k) ++edges[{PositionOf(m.V(f, k)), PositionOf(m.V(f, (k + 1) % 3))}];
  }
  std::vector<std::pair<Vertex, Vertex>> result;
  for (const auto& [edge, count] : edges) {
    if (edges.count({edge.second, edge.first}) != 0) continue;
    const auto [ax, ay, az] = edge.first;
    const auto [bx, by, bz] = edge.second;
    result.push_back({Vertex{ax, ay, az, 0, 0, 0}, Vertex{bx, by, bz, 0, 0, 0}});
  }
  return result;
}

double DistanceToSegment(double px, double py, const Vertex& a, const Vertex& b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double lengthSquared = dx * dx + dy * dy;
  double t = lengthSquared > 0 ? ((px - a.x) * dx + (py - a.y) * dy) / lengthSquared : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (a.x + t * dx), py - (a.y + t * dy));
}

// Points along the exact outline of `ch` in `fontFile`, in ems, read through FreeType.
std::vector<std::pair<double, double>> SampleOutline(const std::string& fontFile, char32_t ch) {
  struct Sampler {
    std::vector<std::pair<double, double>> points;
    double x = 0, y = 0, em = 1;
    void Add(double px, double py) { points.push_back({px / em, py / em}); }
  };
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  EXPECT_EQ(FT_Init_FreeType(&library), 0);
  EXPECT_EQ(FT_New_Face(library, fontFile.c_str(), 0, &face), 0);
  EXPECT_EQ(FT_Load_Char(face, ch, FT_LOAD_NO_SCALE), 0);
  Sampler sampler;
  sampler.em = face->units_per_EM;
  FT_Outline_Funcs funcs{};
  constexpr int kSteps = 64;
  funcs.move_to = [](const FT_Vector* to, void* user) {
    auto* s = static_cast<Sampler*>(user);
    s->x = to->x, s->y = to->y;
    s->Add(s->x, s->y);
    return 0;
  };
  funcs.line_to = [](const FT_Vector* to, void* user) {
    auto* s = static_cast<Sampler*>(user);
    for (int i = 1; i <= kSteps; ++i) {
      const double t = double(i) / kSteps;
      s->Add(s->x + t * (to->x - s->x), s->y + t * (to->y - s->y));
    }
    s->x = to->x, s->y = to->y;
    return 0;
  };
  funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* user) {
    auto* s = static_cast<Sampler*>(user);
    for (int i = 1; i <= kSteps; ++i) {
      const double t = double(i) / kSteps, u = 1 - t;
      s->Add(u * u * s->x + 2 * u * t * c->x + t * t * to->x,
             u * u * s->y + 2 * u * t * c->y + t * t * to->y);
    }
    s->x = to->x, s->y = to->y;
    return 0;
  };
  funcs.cubic_to = [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* s = static_cast<Sampler*>(user);
    for (int i = 1; i <= kSteps; ++i) {
      const double t = double(i) / kSteps, u = 1 - t;
      s->Add(u * u * u * s->x + 3 * u * u * t * c1->x + 3 * u * t * t * c2->x + t * t * t * to->x,
             u * u * u * s->y + 3 * u * u * t * c1->y + 3 * u * t * t * c2->y + t * t * t * to->y);
    }
    s->x = to->x, s->y = to->y;
    return 0;
  };
  EXPECT_EQ(FT_Outline_Decompose(&face->glyph->outline, &funcs, &sampler), 0);
  FT_Done_Face(face);
  FT_Done_FreeType(library);
  return sampler.points;
}

// Whether the ray along z through (x, y) meets a front-cap triangle.
int FrontCapHits(const MeshData& m, double x, double y) {
  int hits = 0;
  for (size_t f = 0; f < m.Faces(); ++f) {
    if (!IsFrontCap(m, f)) continue;
    const Vertex &a = m.V(f, 0), &b = m.V(f, 1), &c = m.V(f, 2);
    auto side = [&](const Vertex& p, const Vertex& q) {
      return (q.x - p.x) * (y - p.y) - (q.y - p.y) * (x - p.x);
    };
    if (side(a, b) >= 0 && side(b, c) >= 0 && side(c, a) >= 0) ++hits;
  }
  return hits;
}

class Text3DTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d3d_ = Direct3DCreate9(D3D_SDK_VERSION);
    ASSERT_NE(d3d_, nullptr);
    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = 64;
    pp.BackBufferHeight = 64;
    pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.Windowed = TRUE;
    ASSERT_EQ(d3d_->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr,
                                 D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &device_),
              D3D_OK);
    dc_ = CreateCompatibleDC(nullptr);
    ASSERT_NE(dc_, nullptr);
    SelectFont(u"DejaVu Sans");
  }

  void TearDown() override {
    if (dc_ != nullptr) {
      SelectObject(dc_, previousFont_);
      DeleteDC(dc_);
    }
    if (font_ != nullptr) DeleteObject(font_);
    if (device_ != nullptr) {
      EXPECT_EQ(platform::LiveResourceCount(device_), 0u) << "a device resource was leaked";
      device_->Release();
    }
    if (d3d_ != nullptr) d3d_->Release();
  }

  void SelectFont(const std::u16string& face) {
    LOGFONTW lf{};
    lf.lfHeight = -12;
    lf.lfWeight = FW_NORMAL;
    face.copy(lf.lfFaceName, LF_FACESIZE - 1);
    HFONT font = CreateFontIndirectW(&lf);
    ASSERT_NE(font, nullptr);
    HGDIOBJ old = SelectObject(dc_, font);
    if (font_ == nullptr) previousFont_ = old;
    if (font_ != nullptr) DeleteObject(font_);
    font_ = font;
  }

  std::string FontFile() const { return softgdi::FontFilePath(*softgdi::SelectedFont(dc_)); }

  // The mesh of `text`, read back; fails the test when D3DXCreateTextW fails.
  MeshData Make(const std::u16string& text, float deviation, float extrusion,
                std::vector<GLYPHMETRICSFLOAT>* metrics = nullptr) {
    std::vector<GLYPHMETRICSFLOAT> local(text.size());
    ID3DXMesh* mesh = nullptr;
    const HRESULT hr = D3DXCreateTextW(device_, dc_, text.c_str(), deviation, extrusion, &mesh,
                                       nullptr, local.data());
    EXPECT_EQ(hr, D3D_OK);
    if (FAILED(hr) || mesh == nullptr) return {};
    MeshData data = Read(mesh);
    mesh->Release();
    if (metrics != nullptr) *metrics = local;
    return data;
  }

  IDirect3D9* d3d_ = nullptr;
  IDirect3DDevice9* device_ = nullptr;
  HDC dc_ = nullptr;
  HFONT font_ = nullptr;
  HGDIOBJ previousFont_ = nullptr;
};

TEST_F(Text3DTest, MeshLayoutAndFaceOrientation) {
  ID3DXMesh* mesh = nullptr;
  ASSERT_EQ(D3DXCreateTextW(device_, dc_, u"Og", 0.0f, 0.25f, &mesh, nullptr, nullptr), D3D_OK);
  EXPECT_EQ(mesh->GetFVF(), DWORD{D3DFVF_XYZ | D3DFVF_NORMAL});
  EXPECT_EQ(mesh->GetNumBytesPerVertex(), 24u);
  EXPECT_EQ(mesh->GetOptions() & D3DXMESH_32BIT, 0u) << "indices are 16-bit";
  EXPECT_EQ(mesh->GetOptions() & D3DXMESH_MANAGED, DWORD{D3DXMESH_MANAGED});
  DWORD* attributes = nullptr;
  ASSERT_EQ(mesh->LockAttributeBuffer(0, &attributes), D3D_OK);
  for (DWORD f = 0; f < mesh->GetNumFaces(); ++f) ASSERT_EQ(attributes[f], 0u);
  EXPECT_EQ(mesh->UnlockAttributeBuffer(), D3D_OK);
  const MeshData m = Read(mesh);
  mesh->Release();

  for (const Vertex& v : m.vertices) {
    ASSERT_TRUE(v.z == 0.0f || v.z == -0.25f) << v.z;
    const bool cap = v.nx == 0 && v.ny == 0 && std::fabs(v.nz) == 1;
    if (cap) {
      // Front cap at z = 0 faces +z, back cap at -Extrusion faces -z.
      EXPECT_EQ(v.nz, v.z == 0.0f ? 1.0f : -1.0f);
    } else {
      EXPECT_EQ(v.nz, 0.0f);
      EXPECT_NEAR(std::hypot(v.nx, v.ny), 1.0, 1e-5);
    }
  }
  // Every face winds so that (v1 - v0) x (v2 - v0) points the way its normals do.
  for (size_t f = 0; f < m.Faces(); ++f) {
    const Vertex &a = m.V(f, 0), &b = m.V(f, 1), &c = m.V(f, 2);
    const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
    const double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
    const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
    const double nx = a.nx + b.nx + c.nx, ny = a.ny + b.ny + c.ny, nz = a.nz + b.nz + c.nz;
    // Zero-area faces (which the cap triangulation may keep to stay closed) have no winding.
    const double along = cx * nx + cy * ny + cz * nz;
    if (std::hypot(cx, cy, cz) > 1e-12) {
      ASSERT_GT(along, 0.0) << "face " << f;
    }
  }
}

TEST_F(Text3DTest, FlatTextHasOnlyCaps) {
  const MeshData m = Make(u"O", 0.0f, 0.0f);
  ASSERT_FALSE(m.vertices.empty());
  for (const Vertex& v : m.vertices) {
    EXPECT_EQ(v.z, 0.0f);
    EXPECT_EQ(std::fabs(v.nz), 1.0f);
  }
}

// Every edge of the solid is shared by exactly two faces that run it in opposite directions.
TEST_F(Text3DTest, GlyphSolidsAreClosed) {
  for (const char16_t* text : {u"I", u"O", u"8", u"B", u"IO"}) {
    SCOPED_TRACE(std::string(text, text + std::char_traits<char16_t>::length(text)));
    // (Flat text is two coincident caps, so it is no solid to check.)
    for (float extrusion : {0.1f, 2.0f}) {
      const MeshData m = Make(text, 0.0f, extrusion);
      ASSERT_GT(m.Faces(), 0u);
      std::map<std::pair<Position, Position>, int> directed;
      for (size_t f = 0; f < m.Faces(); ++f)
        for (int k = 0; k < 3; ++k)
          ++directed[{PositionOf(m.V(f, k)), PositionOf(m.V(f, (k + 1) % 3))}];
      for (const auto& [edge, count] : directed) {
        ASSERT_EQ(count, 1) << "edge used twice in one direction, extrusion " << extrusion;
        const auto reverse = directed.find({edge.second, edge.first});
        ASSERT_NE(reverse, directed.end()) << "open edge, extrusion " << extrusion;
      }
    }
  }
}

TEST_F(Text3DTest, CounterOfLetterStaysHollow) {
  for (const char16_t* text : {u"O", u"o", u"D"}) {
    std::vector<GLYPHMETRICSFLOAT> metrics;
    const MeshData m = Make(text, 0.0f, 0.1f, &metrics);
    const Bounds b = BoundsOf(m);
    const double cy = (b.yMin + b.yMax) / 2;
    SCOPED_TRACE(static_cast<char>(text[0]));
    // The ray through the middle of the letter meets no cap; one just inside its left stroke
    // meets exactly one front triangle.
    EXPECT_EQ(FrontCapHits(m, (b.xMin + b.xMax) / 2 + 0.001, cy + 0.001), 0);
    EXPECT_EQ(FrontCapHits(m, b.xMin + 0.02, cy + 0.001), 1);
  }
}

TEST_F(Text3DTest, CurvesAreFlattenedWithinDeviation) {
  const std::string file = FontFile();
  ASSERT_FALSE(file.empty());
  for (char16_t ch : {u'O', u'S'}) {
    const auto outline = SampleOutline(file, ch);
    ASSERT_GT(outline.size(), 100u);
    size_t previousVertices = 0;
    // 0 stands for one design unit of this 2048-unit font.
    for (const auto& [deviation, bound] : {std::pair{0.02f, 0.02}, std::pair{0.0f, 1.0 / 2048}}) {
      SCOPED_TRACE(testing::Message() << char(ch) << " deviation " << deviation);
      const MeshData m = Make(std::u16string(1, ch), deviation, 0.1f);
      const auto boundary = FrontBoundary(m);
      ASSERT_FALSE(boundary.empty());
      double worst = 0;
      for (const auto& [x, y] : outline) {
        double nearest = 1e9;
        for (const auto& [a, b] : boundary)
          nearest = std::min(nearest, DistanceToSegment(x, y, a, b));
        worst = std::max(worst, nearest);
      }
      EXPECT_LE(worst, bound + 1e-6);
      EXPECT_GT(m.vertices.size(), previousVertices) << "a smaller deviation gives more vertices";
      previousVertices = m.vertices.size();
    }
  }
}

TEST_F(Text3DTest, SideNormalsPointOutOfTheMaterial) {
  // 'I' is a rectangle: each wall's normal is the outward axis of its side, and each corner
  // has one vertex per wall so that the edge stays sharp.
  const MeshData bar = Make(u"I", 0.0f, 0.1f);
  const Bounds b = BoundsOf(bar);
  std::map<Position, std::set<std::pair<float, float>>> normalsAt;
  for (const Vertex& v : bar.vertices) {
    if (v.nz != 0) continue;
    normalsAt[PositionOf(v)].insert({v.nx, v.ny});
    if (v.nx != 0) {
      EXPECT_EQ(v.ny, 0.0f);
      EXPECT_EQ(v.nx, v.x == b.xMin ? -1.0f : 1.0f);
      EXPECT_TRUE(v.x == b.xMin || v.x == b.xMax);
    } else {
      EXPECT_EQ(v.ny, v.y == b.yMin ? -1.0f : 1.0f);
      EXPECT_TRUE(v.y == b.yMin || v.y == b.yMax);
    }
  }
  ASSERT_EQ(normalsAt.size(), 8u) << "four corners at two depths";
  for (const auto& [position, normals] : normalsAt) EXPECT_EQ(normals.size(), 2u);

  // 'O' is smooth all round: one normal per wall point, away from the centre on the outer
  // ring and towards it on the inner one.
  const MeshData ring = Make(u"O", 0.0f, 0.1f);
  const Bounds r = BoundsOf(ring);
  const double cx = (r.xMin + r.xMax) / 2, cy = (r.yMin + r.yMax) / 2;
  const double outerRadius = (r.yMax - r.yMin) / 2;
  std::map<Position, std::set<std::pair<float, float>>> ringNormals;
  for (const Vertex& v : ring.vertices) {
    if (v.nz != 0) continue;
    ringNormals[PositionOf(v)].insert({v.nx, v.ny});
    const double dx = v.x - cx, dy = v.y - cy;
    const double along = (v.nx * dx + v.ny * dy) / std::hypot(dx, dy);
    // Outer-ring points are near the outer ellipse; the inner ring is well inside it.
    const bool outer = std::hypot(dx / ((r.xMax - r.xMin) / 2), dy / outerRadius) > 0.93;
    if (outer) {
      EXPECT_GT(along, 0.5);
    } else {
      EXPECT_LT(along, -0.5);
    }
  }
  for (const auto& [position, normals] : ringNormals) EXPECT_EQ(normals.size(), 1u);
}

TEST_F(Text3DTest, GlyphMetricsDescribeInkAndAdvance) {
  std::vector<GLYPHMETRICSFLOAT> one;
  const MeshData single = Make(u"O", 0.0f, 0.1f, &one);
  const Bounds b = BoundsOf(single);
  // The ink box is the mesh's extent (the outline's extreme points are on-curve in this font).
  EXPECT_NEAR(one[0].gmfptGlyphOrigin.x, b.xMin, 1e-6);
  EXPECT_NEAR(one[0].gmfptGlyphOrigin.y, b.yMax, 1e-6);
  EXPECT_NEAR(one[0].gmfBlackBoxX, b.xMax - b.xMin, 1e-6);
  EXPECT_NEAR(one[0].gmfBlackBoxY, b.yMax - b.yMin, 1e-6);
  EXPECT_EQ(one[0].gmfCellIncY, 0.0f);

  // Advances in ems as the font file gives them: DejaVu Sans has 2048 units per em, 'I'
  // advances 604 units and 'O' 1612.
  std::vector<GLYPHMETRICSFLOAT> three;
  const MeshData text = Make(u"IOI", 0.0f, 0.1f, &three);
  EXPECT_FLOAT_EQ(three[0].gmfCellIncX, 604.0f / 2048);
  EXPECT_FLOAT_EQ(three[1].gmfCellIncX, 1612.0f / 2048);
  // Each glyph starts where the cell increments of the ones before it end.
  const MeshData bar = Make(u"I", 0.0f, 0.1f);
  EXPECT_NEAR(BoundsOf(text).xMax - BoundsOf(bar).xMax, three[0].gmfCellIncX + three[1].gmfCellIncX,
              1e-6);
  EXPECT_NEAR(BoundsOf(text).xMin, BoundsOf(bar).xMin, 1e-6);

  // Blanks inside a string advance without ink.
  std::vector<GLYPHMETRICSFLOAT> spaced;
  const MeshData withSpace = Make(u"I I", 0.0f, 0.1f, &spaced);
  EXPECT_EQ(spaced[1].gmfBlackBoxX, 0.0f);
  EXPECT_FLOAT_EQ(spaced[1].gmfCellIncX, 651.0f / 2048);
  EXPECT_NEAR(BoundsOf(withSpace).xMax - BoundsOf(bar).xMax,
              spaced[0].gmfCellIncX + spaced[1].gmfCellIncX, 1e-6);
}

TEST_F(Text3DTest, RefusesWhatItCannotBuild) {
  HDC noFont = CreateCompatibleDC(nullptr);
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    bool device, dc;
    const char16_t* text;
    float deviation, extrusion;
  } cases[] = {
      {"null device", false, true, u"A", 0, 0.1f},
      {"null DC", true, false, u"A", 0, 0.1f},
      {"null text", true, true, nullptr, 0, 0.1f},
      {"empty text", true, true, u"", 0, 0.1f},
      {"negative deviation", true, true, u"A", -0.01f, 0.1f},
      {"negative extrusion", true, true, u"A", 0, -0.1f},
      {"NaN deviation", true, true, u"A", nan, 0.1f},
      {"infinite extrusion", true, true, u"A", 0, INFINITY},
      {"a space", true, true, u" ", 0, 0.1f},
      {"spaces", true, true, u"   ", 0, 0.1f},
      {"a tab", true, true, u"\t", 0, 0.1f},
      {"a no-break space", true, true, u"\u00a0", 0, 0.1f},
  };
  for (const Case& c : cases) {
    ID3DXMesh* mesh = reinterpret_cast<ID3DXMesh*>(this);  // must be overwritten
    GLYPHMETRICSFLOAT metrics[4]{};
    EXPECT_EQ(D3DXCreateTextW(c.device ? device_ : nullptr, c.dc ? dc_ : nullptr, c.text,
                              c.deviation, c.extrusion, &mesh, nullptr, metrics),
              D3DERR_INVALIDCALL)
        << c.what;
    EXPECT_EQ(mesh, nullptr) << c.what;
  }
  ID3DXMesh* mesh = nullptr;
  EXPECT_EQ(D3DXCreateTextW(device_, noFont, u"A", 0, 0.1f, &mesh, nullptr, nullptr),
            D3DERR_INVALIDCALL)
      << "DC without a font";
  EXPECT_EQ(D3DXCreateTextW(device_, dc_, u"A", 0, 0.1f, nullptr, nullptr, nullptr),
            D3DERR_INVALIDCALL);
  DeleteDC(noFont);
}

TEST_F(Text3DTest, CharactersTheFontLacksGetTheMissingGlyph) {
  // U+4E00 and a private-use character are not in DejaVu Sans; a lone surrogate is no
  // character at all. All three show the same missing-glyph box.
  const MeshData cjk = Make(u"\u4e00", 0.0f, 0.1f);
  ASSERT_GT(cjk.Faces(), 0u);
  for (const char16_t* text : {u"\ue000", u"\xd800"}) {
    const MeshData other = Make(text, 0.0f, 0.1f);
    ASSERT_EQ(other.vertices.size(), cjk.vertices.size());
    for (size_t i = 0; i < cjk.vertices.size(); ++i)
      ASSERT_EQ(PositionOf(other.vertices[i]), PositionOf(cjk.vertices[i]));
  }
  // A control character inside a string contributes nothing and does not fail it.
  std::vector<GLYPHMETRICSFLOAT> metrics;
  const MeshData withTab = Make(u"I\tI", 0.0f, 0.1f, &metrics);
  EXPECT_EQ(metrics[1].gmfCellIncX, 0.0f);
  EXPECT_EQ(withTab.vertices.size(), 2 * Make(u"I", 0.0f, 0.1f).vertices.size());
}

TEST_F(Text3DTest, SurrogatePairIsOneCharacter) {
  // U+1D400 (mathematical bold A) is not in DejaVu Sans: one missing glyph, whose metrics
  // sit in the first unit's entry.
  std::vector<GLYPHMETRICSFLOAT> metrics;
  const MeshData pair = Make(u"\U0001d400", 0.0f, 0.1f, &metrics);
  const MeshData missing = Make(u"\u4e00", 0.0f, 0.1f);
  EXPECT_EQ(pair.vertices.size(), missing.vertices.size());
  EXPECT_GT(metrics[0].gmfCellIncX, 0.0f);
  EXPECT_EQ(metrics[1].gmfCellIncX, 0.0f);
}

TEST_F(Text3DTest, MeshOverSixteenBitIndicesIsRefused) {
  // Copies of one glyph all have its vertex count, so the largest string that fits follows.
  const size_t perGlyph = Make(u"@", 0.0f, 0.1f).vertices.size();
  ASSERT_GT(perGlyph, 0u);
  const size_t fits = 65535 / perGlyph;
  const MeshData largest = Make(std::u16string(fits, u'@'), 0.0f, 0.1f);
  EXPECT_EQ(largest.vertices.size(), fits * perGlyph);

  ID3DXMesh* mesh = nullptr;
  EXPECT_EQ(D3DXCreateTextW(device_, dc_, std::u16string(fits + 1, u'@').c_str(), 0.0f, 0.1f, &mesh,
                            nullptr, nullptr),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(mesh, nullptr);
  // A deviation far below a design unit would need millions of points: refused, not built.
  EXPECT_EQ(D3DXCreateTextW(device_, dc_, u"O", 1e-12f, 0.1f, &mesh, nullptr, nullptr),
            D3DERR_INVALIDCALL);
}

TEST_F(Text3DTest, AdjacencyPairsFacesAcrossEveryEdge) {
  ID3DXMesh* mesh = nullptr;
  ID3DXBuffer* adjacency = nullptr;
  ASSERT_EQ(D3DXCreateTextW(device_, dc_, u"O", 0.0f, 0.1f, &mesh, &adjacency, nullptr), D3D_OK);
  ASSERT_NE(adjacency, nullptr);
  const DWORD faces = mesh->GetNumFaces();
  ASSERT_EQ(adjacency->GetBufferSize(), faces * 3 * sizeof(DWORD));
  const auto* adj = static_cast<const DWORD*>(adjacency->GetBufferPointer());
  for (DWORD f = 0; f < faces; ++f) {
    for (int k = 0; k < 3; ++k) {
      const DWORD g = adj[f * 3 + k];
      ASSERT_LT(g, faces) << "the solid is closed";
      EXPECT_TRUE(adj[g * 3] == f || adj[g * 3 + 1] == f || adj[g * 3 + 2] == f);
    }
  }
  adjacency->Release();
  mesh->Release();
}

TEST_F(Text3DTest, MeshHoldsDeviceAndBalancesLocks) {
  ID3DXMesh* mesh = nullptr;
  ASSERT_EQ(D3DXCreateTextW(device_, dc_, u"A", 0.0f, 0.1f, &mesh, nullptr, nullptr), D3D_OK);
  IDirect3DDevice9* owner = nullptr;
  ASSERT_EQ(mesh->GetDevice(&owner), D3D_OK);
  EXPECT_EQ(owner, device_);
  owner->Release();

  EXPECT_EQ(mesh->UnlockVertexBuffer(), D3DERR_INVALIDCALL);
  EXPECT_EQ(mesh->UnlockIndexBuffer(), D3DERR_INVALIDCALL);
  EXPECT_EQ(mesh->UnlockAttributeBuffer(), D3DERR_INVALIDCALL);
  EXPECT_EQ(mesh->LockVertexBuffer(0, nullptr), D3DERR_INVALIDCALL);

  // A subset without faces draws nothing; subset 0 goes through the device's XYZ|NORMAL path.
  EXPECT_EQ(mesh->DrawSubset(7), D3D_OK);
  ASSERT_EQ(device_->SetFVF(D3DFVF_XYZ), D3D_OK);
  mesh->DrawSubset(0);
  DWORD fvf = 0;
  ASSERT_EQ(device_->GetFVF(&fvf), D3D_OK);
  EXPECT_EQ(fvf, DWORD{D3DFVF_XYZ | D3DFVF_NORMAL});

  EXPECT_EQ(mesh->Release(), 0u);
}

}  // namespace
