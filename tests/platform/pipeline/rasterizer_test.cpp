// Coverage rules, culling, clipping and attribute interpolation of the software device.
#include <d3dx9.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "d3d9/pipeline/Setup.h"
#include "pipeline_fixture.h"

namespace {

constexpr std::uint32_t kBlack = 0xFF000000;
constexpr std::uint32_t kWhite = 0xFFFFFFFF;

struct CoverageCase {
  const char* name;
  std::vector<TlVertex> vertices;
  int expected;
};

TEST_F(PipelineTest, CoverageFollowsTheFillRule) {
  const CoverageCase cases[] = {
      {"large triangle", {V(8, 8), V(56, 8), V(8, 56)}, 1176},
      {"upper-right half of a 5x5 square", {V(0, 0), V(5, 0), V(5, 5)}, 15},
      {"lower-left half of a 5x5 square", {V(0, 5), V(0, 0), V(5, 5)}, 10},
      {"5x5 rectangle", {V(0, 0), V(5, 0), V(5, 5), V(0, 0), V(5, 5), V(0, 5)}, 25},
      {"rectangle at half-pixel corners",
       {V(9.5f, 9.5f), V(19.5f, 9.5f), V(19.5f, 14.5f), V(9.5f, 9.5f), V(19.5f, 14.5f),
        V(9.5f, 14.5f)},
       50},
      // Bounds around a single pixel centre, (10, 10).
      {"sub-pixel triangle with the centre on its top and left edges",
       {V(10, 10), V(10.5f, 10), V(10, 10.5f)},
       1},
      {"sub-pixel triangle with the centre on its right edge",
       {V(9.5f, 10), V(10, 10), V(10, 10.5f)},
       0},
      {"sub-pixel triangle beside the centre", {V(9.6f, 9.6f), V(10.3f, 9.6f), V(9.6f, 10.3f)}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear(kBlack);
    DrawTl(c.vertices);
    EXPECT_EQ(Count(Pixels(), kWhite), c.expected);
  }
}

TEST_F(PipelineTest, TwoHalvesOfAQuadCoverEachPixelOnce) {
  // An irregular quad split along a slanted diagonal, drawn additively in 0x40 steps.
  const float q[4][2] = {{3.3f, 2.1f}, {40.7f, 5.2f}, {37.1f, 50.9f}, {6.2f, 44.4f}};
  device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE);
  device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
  const D3DCOLOR c = 0x00404040;
  DrawTl({V(q[0][0], q[0][1], c), V(q[1][0], q[1][1], c), V(q[2][0], q[2][1], c),
          V(q[0][0], q[0][1], c), V(q[2][0], q[2][1], c), V(q[3][0], q[3][1], c)});
  const auto pixels = Pixels();
  // Signed distance of a pixel centre from each edge of the convex, clockwise quad.
  auto inside = [&](double px, double py, double margin) {
    for (int i = 0; i < 4; ++i) {
      const double x0 = q[i][0], y0 = q[i][1], x1 = q[(i + 1) % 4][0], y1 = q[(i + 1) % 4][1];
      const double e =
          ((x1 - x0) * (py - y0) - (y1 - y0) * (px - x0)) / std::hypot(x1 - x0, y1 - y0);
      if (e < margin) return false;
    }
    return true;
  };
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const std::uint32_t p = pixels[y * 64 + x];
      ASSERT_TRUE(p == kBlack || p == 0xFF404040) << x << "," << y << " drawn twice";
      if (inside(x, y, 1e-3)) {
        EXPECT_EQ(p, 0xFF404040u) << x << "," << y << " missing";
      }
      if (!inside(x, y, -1e-3)) {
        EXPECT_EQ(p, kBlack) << x << "," << y << " outside";
      }
    }
  }
}

TEST_F(PipelineTest, CullModesRemoveTheNamedWinding) {
  // Screen y points down: (10,10) (30,10) (10,30) is clockwise.
  const std::vector<TlVertex> cw = {V(10, 10), V(30, 10), V(10, 30)};
  const std::vector<TlVertex> ccw = {V(10, 10), V(10, 30), V(30, 10)};
  struct Case {
    DWORD cull;
    bool cwDrawn, ccwDrawn;
  } cases[] = {{D3DCULL_NONE, true, true}, {D3DCULL_CW, false, true}, {D3DCULL_CCW, true, false}};
  for (bool transformed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "cull " << c.cull << " transformed " << transformed);
      device_->SetRenderState(D3DRS_CULLMODE, c.cull);
      for (int winding = 0; winding < 2; ++winding) {
        Clear(kBlack);
        const auto& tri = winding == 0 ? cw : ccw;
        if (transformed) {
          // The same triangle through identity transforms: clip x = 2 px / 64 - 1, y flipped.
          struct P {
            float x, y, z;
            D3DCOLOR c;
          } v[3];
          for (int i = 0; i < 3; ++i)
            v[i] = {tri[i].x / 32.0f - 1.0f, 1.0f - tri[i].y / 32.0f, 0.5f, 0xFFFFFFFF};
          device_->SetFVF(D3DFVF_XYZ | D3DFVF_DIFFUSE);
          ASSERT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, v, sizeof(P)), D3D_OK);
        } else {
          DrawTl(tri);
        }
        const bool expected = winding == 0 ? c.cwDrawn : c.ccwDrawn;
        EXPECT_EQ(Count(Pixels(), kWhite) > 0, expected) << "winding " << winding;
      }
    }
  }
}

TEST_F(PipelineTest, TriangleCrossingTheCameraIsClippedAtTheNearPlane) {
  // A floor triangle at y = -1 reaching from 2 units in front of the camera to 2 behind it.
  D3DXMATRIX proj;
  D3DXMatrixPerspectiveFovRH(&proj, D3DX_PI / 2, 1.0f, 0.5f, 100.0f);
  device_->SetTransform(D3DTS_PROJECTION, &proj);
  struct P {
    float x, y, z;
    D3DCOLOR c;
  } v[3] = {{-1, -1, -2, kWhite}, {1, -1, -2, kWhite}, {0, -1, 2, kWhite}};
  device_->SetFVF(D3DFVF_XYZ | D3DFVF_DIFFUSE);
  ASSERT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, v, sizeof(P)), D3D_OK);
  // A floor point at distance d projects to y_ndc = -1 / d: the far edge (d = 2) is row 48,
  // and the triangle's left edge x = -1 + (2 - d) / 4 reaches pixel 8.5 on the last row.
  EXPECT_EQ(Pixel(32, 46), kBlack);
  EXPECT_EQ(Pixel(32, 50), kWhite);
  EXPECT_EQ(Pixel(32, 63), kWhite);
  EXPECT_EQ(Pixel(12, 63), kWhite);
  EXPECT_EQ(Pixel(5, 63), kBlack);
  EXPECT_EQ(Pixel(59, 63), kBlack);
}

TEST_F(PipelineTest, TexelCopyWithHalfPixelOffsetIsExact) {
  std::vector<std::uint32_t> texels(64 * 64);
  for (std::size_t i = 0; i < texels.size(); ++i)
    texels[i] = static_cast<std::uint32_t>(i * 2654435761u) | 0xFF000000u;
  IDirect3DTexture9* tex = MakeTexture(64, 64, texels);
  ASSERT_NE(tex, nullptr);
  device_->SetTexture(0, tex);
  device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  device_->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  device_->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
  device_->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
  const float o = -0.5f;
  const std::vector<TlVertex> quad = {V(o, o, kWhite, 0, 0), V(64 + o, o, kWhite, 1, 0),
                                      V(o, 64 + o, kWhite, 0, 1), V(64 + o, 64 + o, kWhite, 1, 1)};
  for (DWORD filter : {D3DTEXF_POINT, D3DTEXF_LINEAR}) {
    for (bool fast : {true, false}) {
      SCOPED_TRACE(testing::Message() << "filter " << filter << " fast " << fast);
      platform::SetPipelineFastPaths(fast);
      device_->SetSamplerState(0, D3DSAMP_MINFILTER, filter);
      device_->SetSamplerState(0, D3DSAMP_MAGFILTER, filter);
      Clear(kBlack);
      DrawTl(quad, D3DPT_TRIANGLESTRIP);
      EXPECT_EQ(Pixels(), texels);
    }
  }
  // Without the offset each pixel centre sits on a texel corner: LINEAR averages four texels.
  device_->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
  device_->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
  Clear(kBlack);
  DrawTl({V(0, 0, kWhite, 0, 0), V(64, 0, kWhite, 1, 0), V(0, 64, kWhite, 0, 1),
          V(64, 64, kWhite, 1, 1)},
         D3DPT_TRIANGLESTRIP);
  const auto pixels = Pixels();
  for (int y = 1; y < 64; y += 9) {
    for (int x = 1; x < 64; x += 7) {
      for (int c = 0; c < 3; ++c) {
        const int sum = Channel(texels[(y - 1) * 64 + x - 1], c) +
                        Channel(texels[(y - 1) * 64 + x], c) + Channel(texels[y * 64 + x - 1], c) +
                        Channel(texels[y * 64 + x], c);
        EXPECT_NEAR(Channel(pixels[y * 64 + x], c), sum / 4.0, 1.0) << x << "," << y;
      }
    }
  }
  device_->SetTexture(0, nullptr);
  tex->Release();
}

TEST_F(PipelineTest, PerspectiveTexturingMatchesTheAnalyticTexel) {
  // A floor quad y = -1 from z = -1 to z = -9 under a 90-degree projection, textured with an
  // 8x8 checker of distinct colours (POINT); each chosen pixel's ray hits a known texel.
  std::vector<std::uint32_t> texels(64);
  for (int i = 0; i < 64; ++i)
    texels[i] = 0xFF000000u | static_cast<std::uint32_t>(i * 0x030507 + 0x102030);
  IDirect3DTexture9* tex = MakeTexture(8, 8, texels);
  ASSERT_NE(tex, nullptr);
  device_->SetTexture(0, tex);
  device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  D3DXMATRIX proj;
  D3DXMatrixPerspectiveFovRH(&proj, D3DX_PI / 2, 1.0f, 0.5f, 100.0f);
  device_->SetTransform(D3DTS_PROJECTION, &proj);
  struct P {
    float x, y, z;
    float u, v;
  } quad[4] = {{-4, -1, -1, 0, 0}, {4, -1, -1, 1, 0}, {-4, -1, -9, 0, 1}, {4, -1, -9, 1, 1}};
  device_->SetFVF(D3DFVF_XYZ | D3DFVF_TEX1);
  ASSERT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(P)), D3D_OK);
  const auto pixels = Pixels();
  int checked = 0;
  for (int y = 34; y < 64; y += 3) {
    for (int x = 2; x < 64; x += 5) {
      // Pixel centres sit at integer screen coordinates, Xs = (1 + x_ndc) * 32.
      const double ndcX = x / 32.0 - 1.0, ndcY = 1.0 - y / 32.0;
      if (ndcY >= 0) continue;
      const double d = -1.0 / ndcY;  // distance where the ray meets y = -1
      const double wx = ndcX * d;
      const double u = (wx + 4.0) / 8.0, v = (d - 1.0) / 8.0;
      if (u <= 0 || u >= 1 || v <= 0 || v >= 1) continue;
      const double tu = u * 8, tv = v * 8;
      if (std::fabs(tu - std::round(tu)) < 0.05 || std::fabs(tv - std::round(tv)) < 0.05) continue;
      const std::uint32_t expected = texels[static_cast<int>(tv) * 8 + static_cast<int>(tu)];
      EXPECT_EQ(pixels[y * 64 + x], expected) << x << "," << y;
      ++checked;
    }
  }
  EXPECT_GT(checked, 30);
  device_->SetTexture(0, nullptr);
  tex->Release();
}

// Triangles whose bounds span at most 8 pixels each way are rasterized from a coverage mask
// made at set-up (and dropped there when they cover no pixel centre), and they and other
// triangles of few pixels in a tile are shaded in batches of several triangles; the general
// path finds the same pixels from the edges block by block. Both must draw the same picture: tiny
// triangles anywhere on a target of partial tiles (within blocks, across block and tile
// borders, between pixel centres), and triangles clipped by small viewports to one block (whole
// blocks, whole rows, slivers whose edge values do not fit 32 bits).
TEST_F(PipelineTest, SmallTrianglesMatchTheGeneralRasterizer) {
  constexpr UINT kW = 200, kH = 150;
  IDirect3DSurface9* target = nullptr;
  IDirect3DSurface9* depth = nullptr;
  ASSERT_EQ(device_->CreateRenderTarget(kW, kH, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, TRUE,
                                        &target, nullptr),
            D3D_OK);
  ASSERT_EQ(device_->CreateDepthStencilSurface(kW, kH, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                               &depth, nullptr),
            D3D_OK);
  std::vector<std::uint32_t> texels(16 * 16);
  for (std::size_t i = 0; i < texels.size(); ++i)
    texels[i] = 0xFF000000u | static_cast<std::uint32_t>(i * 0x0B1D27u);
  IDirect3DTexture9* tex = MakeTexture(16, 16, texels);
  ASSERT_NE(tex, nullptr);

  // Small random triangles, a third of them near block or tile corners.
  std::uint32_t seed = 12345;
  auto random = [&](float lo, float hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(seed >> 8) / 16777216.0f;
  };
  std::vector<TlVertex> tiny;
  // One random triangle about a centre within `margin` of the target, snapped near a multiple
  // of `grid` (0: not snapped), its vertices up to an extent from [least, most] apart.
  auto add = [&](float margin, float grid, float jitter, float least, float most,
                 std::uint32_t alpha) {
    float cx = random(-margin, kW + margin), cy = random(-margin, kH + margin);
    if (grid > 0) {
      cx = std::round(cx / grid) * grid + random(-jitter, jitter);
      cy = std::round(cy / grid) * grid + random(-jitter, jitter);
    }
    const float extent = random(least, most);
    for (int k = 0; k < 3; ++k) {
      const auto c = static_cast<D3DCOLOR>(alpha | (seed & 0xFFFFFF));
      tiny.push_back(V(cx + random(-extent, extent) / 2, cy + random(-extent, extent) / 2, c,
                       random(0, 1), random(0, 1), random(0, 1)));
    }
  };
  for (int i = 0; i < 3000; ++i) {
    const float grid = i % 3 != 0 ? 0.0f : i % 2 == 0 ? 8.0f : 64.0f;
    const bool subpixel = i % 4 == 0;
    add(4, grid, 1.5f, subpixel ? 0.1f : 1.0f, subpixel ? 1.5f : 9.0f, 0x80000000u);
  }
  // Larger ones, up to 40 pixels across: their rows span one to six columns of blocks.
  for (int i = 0; i < 300; ++i) add(20, i % 3 == 0 ? 64.0f : 0.0f, 3, 8, 40, 0x40000000u);
  // Thin ones up to 30 pixels long over the tile corners and among each other, wider than 8
  // pixels but of few pixels in a tile: batched with the tiny ones, in submission order.
  for (int i = 0; i < 600; ++i) {
    const float cx = std::round(random(0, kW) / 64) * 64 + random(-12, 12);
    const float cy = std::round(random(0, kH) / 64) * 64 + random(-12, 12);
    const float angle = random(0, 6.2831853f), length = random(9, 30) / 2,
                width = random(0.3f, 2.5f);
    const float ux = std::cos(angle), uy = std::sin(angle);
    const auto c = static_cast<D3DCOLOR>(0x60000000u | (seed & 0xFFFFFF));
    tiny.insert(tiny.end(), {V(cx - ux * length, cy - uy * length, c, 0.1f, 0.2f, random(0, 1)),
                             V(cx + ux * length, cy + uy * length, c, 0.9f, 0.3f, random(0, 1)),
                             V(cx - uy * width, cy + ux * width, c, 0.5f, 0.8f, random(0, 1))});
  }
  // A grid of small quads over tile borders, whose triangles share edges but no pixel: they
  // fill whole batches, which are cut within rows.
  for (int j = 0; j < 20; ++j) {
    for (int i = 0; i < 36; ++i) {
      const float x = 40.3f + 3.6f * static_cast<float>(i),
                  y = 30.2f + 3.4f * static_cast<float>(j);
      const auto c = static_cast<D3DCOLOR>(
          0x70000000u | (static_cast<std::uint32_t>(i * 7 + j * 13) * 0x010305u & 0xFFFFFFu));
      const float u = static_cast<float>(i) / 36, v = static_cast<float>(j) / 20;
      tiny.insert(tiny.end(), {V(x, y, c, u, v, 0.5f), V(x + 3.6f, y, c, u + 0.03f, v, 0.5f),
                               V(x, y + 3.4f, c, u, v + 0.05f, 0.5f)});
      tiny.insert(tiny.end(), {V(x + 3.6f, y, c, u + 0.03f, v, 0.5f),
                               V(x + 3.6f, y + 3.4f, c, u + 0.03f, v + 0.05f, 0.5f),
                               V(x, y + 3.4f, c, u, v + 0.05f, 0.5f)});
    }
  }
  // A batched triangle under one wider than four blocks (from the edges, block by block), and
  // beside it another under one shaded on its own (20 pixels across): each pixel must see them
  // in this order. Texels are opaque, so the last one drawn shows.
  for (int i = 0; i < 8; ++i) {
    const float x = 20.5f + 21.3f * static_cast<float>(i),
                y = 12.25f + 17.1f * static_cast<float>(i % 7);
    const auto c = static_cast<D3DCOLOR>(0x90000000u |
                                         (static_cast<std::uint32_t>(i) * 0x1F3A57u & 0xFFFFFFu));
    const std::vector<TlVertex> stack = {V(x, y, c, 0.1f, 0.1f),
                                         V(x + 12, y + 1.5f, c, 0.6f, 0.2f),
                                         V(x + 1, y + 2, c, 0.2f, 0.9f),
                                         V(x - 30, y - 3, c ^ 0xFFu, 0.3f, 0.3f),
                                         V(x + 30, y, c ^ 0xFFu, 0.7f, 0.6f),
                                         V(x - 10, y + 12, c ^ 0xFFu, 0.5f, 0.9f),
                                         V(x + 6.5f, y + 7.5f, c ^ 0xFF0000u, 0.8f, 0.8f),
                                         V(x + 17, y + 9.5f, c ^ 0xFF0000u, 0.1f, 0.4f),
                                         V(x + 8, y + 10, c ^ 0xFF0000u, 0.6f, 0.1f),
                                         V(x + 4, y + 5, c ^ 0xFF00u, 0.9f, 0.1f),
                                         V(x + 24, y + 9, c ^ 0xFF00u, 0.2f, 0.5f),
                                         V(x + 10, y + 25, c ^ 0xFF00u, 0.4f, 0.8f)};
    tiny.insert(tiny.end(), stack.begin(), stack.end());
  }
  // Triangles whose only candidate pixel centre is a vertex or lies on an edge: the top-left
  // rule decides.
  for (int i = 0; i < 40; ++i) {
    const float x = static_cast<float>(3 + (i * 37) % (kW - 6)),
                y = static_cast<float>(3 + (i * 53) % (kH - 6));
    const float d = i % 2 == 0 ? 0.9f : -0.9f;
    const auto c = static_cast<D3DCOLOR>(0x80FFFFFFu - static_cast<std::uint32_t>(i) * 0x030507u);
    if (i % 4 < 2) {
      tiny.insert(tiny.end(), {V(x, y, c), V(x + d, y, c), V(x, y + d, c)});
    } else {
      tiny.insert(tiny.end(), {V(x - 0.4f, y, c), V(x + 0.6f, y, c), V(x + 0.1f, y + d, c)});
    }
  }
  struct Clipped {
    const char* name;
    D3DVIEWPORT9 viewport;
    std::vector<TlVertex> vertices;
  };
  const std::vector<TlVertex> cover = {V(-50, -50, 0xC0FF8040, 0, 0), V(300, -40, 0xC040FF80, 1, 0),
                                       V(-40, 250, 0xC08040FF, 0, 1)};
  // Thin, and far longer than the viewports: edge values over 8 rows do not fit 32 bits.
  const std::vector<TlVertex> sliver = {V(-8000, 6.5f, 0xC0FFFFFF, 0, 0),
                                        V(8000, 20.5f, 0xC0FF00FF, 1, 1),
                                        V(-8000, 7.5f, 0xC000FFFF, 0, 1)};
  // The same along the diagonal x - y = 52: one pixel a row.
  const std::vector<TlVertex> diagonal = {V(-4000, -4052.25f, 0xC0FFFFFF, 0, 0),
                                          V(4000, 3948, 0xC0FF00FF, 1, 1),
                                          V(-4000, -4051.75f, 0xC000FFFF, 0, 1)};
  const Clipped clipped[] = {
      {"whole block", {8, 16, 8, 8, 0, 1}, cover},
      {"whole rows, one block", {16, 33, 8, 5, 0, 1}, cover},
      {"whole rows, two blocks", {24, 13, 8, 8, 0, 1}, cover},
      {"part of a block", {41, 42, 5, 3, 0, 1}, cover},
      {"parts of two blocks each way", {105, 44, 13, 9, 0, 1}, cover},
      {"parts of four blocks across", {131, 100, 27, 10, 0, 1}, cover},
      {"sliver, wide edge values", {64, 8, 8, 8, 0, 1}, sliver},
      {"sliver across blocks", {60, 8, 8, 8, 0, 1}, sliver},
      {"diagonal sliver across blocks", {60, 8, 8, 8, 0, 1}, diagonal},
  };
  const D3DVIEWPORT9 full{0, 0, kW, kH, 0, 1};
  // The textured pass runs the block and batch routines when fast paths are on (a filtered
  // texture modulating the diffuse colour).
  auto render = [&](bool textured) {
    device_->SetRenderTarget(0, target);
    device_->SetDepthStencilSurface(depth);
    device_->SetViewport(&full);
    device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF102030, 1.0f, 0);
    device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    if (textured) {
      device_->SetTexture(0, tex);
      device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
      device_->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
      device_->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
      device_->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
      device_->SetRenderState(D3DRS_ZFUNC, D3DCMP_LESSEQUAL);
      device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
      device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    } else {
      device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE);
      device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
    }
    DrawTl(tiny);
    for (const Clipped& c : clipped) {
      device_->SetViewport(&c.viewport);
      DrawTl(c.vertices);
    }
    auto pixels = Read(target);
    device_->SetTexture(0, nullptr);
    device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    device_->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_POINT);
    device_->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
    device_->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
    device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    device_->SetViewport(&full);
    device_->SetRenderTarget(0, backBuffer_);
    device_->SetDepthStencilSurface(nullptr);
    return pixels;
  };
  for (bool textured : {true, false}) {
    SCOPED_TRACE(textured ? "textured, depth tested" : "diffuse, added");
    platform::SetPipelineFastPaths(false);
    const auto reference = render(textured);
    EXPECT_LT(Count(reference, 0xFF102030), static_cast<int>(kW * kH) * 9 / 10);
    for (const Clipped& c : clipped) {
      // Each clipped case drew something where nothing else did.
      const int x = static_cast<int>(c.viewport.X), y = static_cast<int>(c.viewport.Y);
      bool drawn = false;
      for (int dy = 0; dy < static_cast<int>(c.viewport.Height); ++dy)
        for (int dx = 0; dx < static_cast<int>(c.viewport.Width); ++dx)
          drawn = drawn || reference[(y + dy) * kW + x + dx] != 0xFF102030;
      EXPECT_TRUE(drawn) << c.name;
    }
    platform::SetPipelineFastPaths(true);
    // The block and batch routines in their 16-lane forms (on CPUs with AVX-512), then in
    // their 8-lane ones.
    for (bool avx512 : {true, false}) {
      SCOPED_TRACE(avx512 ? "16 lanes" : "8 lanes");
      platform::SetPipelineAvx512Lanes(avx512);
      const auto pixels = render(textured);
      int differ = 0;
      for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (pixels[i] != reference[i] && ++differ <= 5)
          ADD_FAILURE() << "pixel " << i % kW << "," << i / kW << ": " << std::hex << pixels[i]
                        << " instead of " << reference[i];
      }
      EXPECT_EQ(differ, 0);
    }
    platform::SetPipelineAvx512Lanes(true);
  }
  tex->Release();
  depth->Release();
  target->Release();
}

// A 200x120 viewport at (16, 8) with depth range [0.25, 0.75] and three varyings: seven floats
// a vertex, so that groups of four vertices do not start on multiples of four floats.
softd3d::RasterState ClipSpaceState() {
  softd3d::RasterState rs;
  rs.viewport = {16, 8, 200, 120, 0.25f, 0.75f};
  rs.clipMinX = 16;
  rs.clipMinY = 8;
  rs.clipMaxX = 216;
  rs.clipMaxY = 128;
  rs.cullMode = D3DCULL_NONE;
  rs.varyings = 3;
  return rs;
}
constexpr unsigned kClipFloats = 7;
using ClipVertex = std::array<float, kClipFloats>;

bool SameBits(const softd3d::ProjectedVertex& a, const softd3d::ProjectedVertex& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(ProjectVerticesTest, GroupsOfFourAndEightMatchTheOneVertexForm) {
  const softd3d::RasterState rs = ClipSpaceState();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // The guard band's right edge in clip space, computed as set-up does.
  const float guardX = (16384.0f - 16.0f) * 2.0f / 200.0f - 1.0f;
  const ClipVertex cases[] = {
      {0.1f, -0.2f, 0.5f, 1.0f, 0.5f, -1.0f, 2.0f},  // inside everything
      {2.0f, 0.0f, 0.5f, 1.5f, 1, 2, 3},             // right of the view
      {-2.0f, 0.0f, 0.5f, 1.5f, 1, 2, 3},            // left
      {0.0f, 3.0f, 0.5f, 2.0f, 1, 2, 3},             // above
      {0.0f, -3.0f, 0.5f, 2.0f, 1, 2, 3},            // below
      {170.0f, 0.0f, 0.5f, 1.0f, 1, 2, 3},           // beyond each side of the guard band
      {-170.0f, 0.0f, 0.5f, 1.0f, 1, 2, 3},
      {0.0f, 280.0f, 0.5f, 1.0f, 1, 2, 3},
      {0.0f, -280.0f, 0.5f, 1.0f, 1, 2, 3},
      {164.0f, 0.0f, 0.5f, 1.0f, 1, 2, 3},  // between the two sides' distances from the view
      {-164.0f, 0.0f, 0.5f, 1.0f, 1, 2, 3},
      {0.0f, 273.0f, 0.5f, 1.0f, 1, 2, 3},
      {0.0f, -273.0f, 0.5f, 1.0f, 1, 2, 3},
      {0.0f, 0.0f, -0.25f, 1.0f, 1, 2, 3},              // in front of the near plane
      {0.0f, 0.0f, 1.25f, 1.0f, 1, 2, 3},               // beyond the far plane
      {0.5f, 0.5f, 0.5f, -1.0f, 1, 2, 3},               // behind the camera
      {0.0f, 0.0f, 0.0f, 0.0f, 1, 2, 3},                // w = 0
      {-0.0f, -0.0f, -0.0f, -0.0f, 1, 2, 3},            // w = -0
      {1.0f, -1.0f, 0.0f, 1.0f, 1, 2, 3},               // on the view and near planes
      {-1.0f, 1.0f, 1.0f, 1.0f, 1, 2, 3},               // on the others and the far plane
      {guardX, 0.0f, 0.5f, 1.0f, 1, 2, 3},              // on the guard band
      {3e38f, -3e38f, 3e38f, 3e38f, 1, 2, 3},           // sums that overflow
      {1e-40f, -1e-40f, 1e-40f, 1e-38f, 1e-40f, 0, 0},  // subnormals
      {kNaN, 0.0f, 0.5f, 1.0f, 1, 2, 3},                // not finite in each float
      {0.0f, -kInf, 0.5f, 1.0f, 1, 2, 3},
      {0.0f, 0.0f, kInf, 1.0f, 1, 2, 3},
      {0.0f, 0.0f, 0.5f, kNaN, 1, 2, 3},
      {0.0f, 0.0f, 0.5f, kInf, 1, 2, 3},
      {0.0f, 0.0f, 0.5f, 1.0f, kNaN, 2, 3},
      {0.0f, 0.0f, 0.5f, 1.0f, 1, 2, -kInf},
  };
  // Every case in each lane and next to each other case: runs of them shifted by 0 to 3
  // ordinary vertices, then a pseudo-random mixture of the cases and
  std::vector<ClipVertex> vertices;
  for (int shift = 0; shift < 4; ++shift) {
    for (int i = 0; i < shift; ++i) vertices.push_back(cases[0]);
    vertices.insert(vertices.end(), std::begin(cases), std::end(cases));
  }
  // ordinary vertices with arbitrary mantissas, where a different order of operations would
  // round differently.
  std::uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  auto random = [&](float lo, float hi) {
    return lo + (hi - lo) * static_cast<float>(next() >> 8) / 16777216.0f;
  };
  for (int i = 0; i < 400; ++i) {
    if (next() % 2 == 0) {
      vertices.push_back(cases[(seed >> 16) % std::size(cases)]);
    } else {
      const float w = random(0.01f, 50.0f);
      vertices.push_back({random(-1.2f, 1.2f) * w, random(-1.2f, 1.2f) * w, random(-0.1f, 1.1f) * w,
                          w, random(-1, 1), random(0, 9), random(-4, 4)});
    }
  }
  const float* data = vertices[0].data();
  const std::size_t total = vertices.size();
  struct Range {
    std::size_t first, count;
  };
  const Range ranges[] = {{0, total}, {1, total - 1}, {2, 5}, {3, 3}, {0, 1}, {5, 0}, {6, 11}};
  std::uint32_t seen = 0;
  for (const Range& r : ranges) {
    SCOPED_TRACE(::testing::Message() << "vertices " << r.first << " + " << r.count);
    // Filled beyond `count` too: neither form may write there.
    std::vector<softd3d::ProjectedVertex> one(total + 1), four(total + 1);
    std::memset(one.data(), 0xA5, one.size() * sizeof one[0]);
    std::memset(four.data(), 0xA5, four.size() * sizeof four[0]);
    platform::SetPipelineFastPaths(false);
    softd3d::ProjectVertices(rs, data + r.first * kClipFloats, r.count, one.data());
    platform::SetPipelineFastPaths(true);
    for (const bool wide : {false, true}) {
      SCOPED_TRACE(wide ? "groups of eight" : "groups of four");
      platform::SetPipelineWideLanes(wide);
      std::memset(four.data(), 0xA5, four.size() * sizeof four[0]);
      softd3d::ProjectVertices(rs, data + r.first * kClipFloats, r.count, four.data());
      int differ = 0;
      for (std::size_t i = 0; i < one.size(); ++i) {
        if (i < r.count) seen |= one[i].code;
        if (!SameBits(one[i], four[i]) && ++differ <= 5)
          ADD_FAILURE() << "vertex " << r.first + i << ": code " << std::hex << four[i].code
                        << " instead of " << one[i].code << std::dec << ", (" << four[i].x << ", "
                        << four[i].y << ", " << four[i].z << ", " << four[i].rhw << ") instead of ("
                        << one[i].x << ", " << one[i].y << ", " << one[i].z << ", " << one[i].rhw
                        << ")";
      }
      EXPECT_EQ(differ, 0);
    }
    platform::SetPipelineWideLanes(true);
  }
  // The cases reach every code bit: each view and clip plane, not finite, not in front.
  EXPECT_EQ(seen, 0xFFFu);
}

// Set-up from the per-vertex codes and screen positions, and from the vertices alone.
TEST(ProjectVerticesTest, SetUpFromProjectedVerticesMatchesSetUpFromTheVertices) {
  softd3d::RasterState rs = ClipSpaceState();
  // Clip-space vertices mostly in the view, some beyond the guard band, behind the camera or
  // outside depth, and the origin at w = 0, which is inside every clip plane; triangles
  // between random ones. Then clusters of three a few pixels across, for the small triangles
  // that the list form decides eight at a time: both windings, and one with no area.
  std::uint32_t seed = 99;
  auto random = [&](float lo, float hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(seed >> 8) / 16777216.0f;
  };
  constexpr std::size_t kScattered = 300, kClusters = 200;
  std::vector<ClipVertex> vertices(kScattered + 3 * kClusters);
  // Last, triangles smaller than a pixel around the centre (66, 38): on their top and left
  // edges (drawn), and on their right edge (not drawn), in both windings. Then triangles with
  // corners on the centres (66, 38), (69, 38), (66, 41) and (69, 41), whose slanted edge runs
  // through two more centres: a right edge in one (not drawn), a left edge in the other.
  const float across = 0.009f, down = 0.015f;  // 0.9 pixels
  const std::uint32_t centred = static_cast<std::uint32_t>(vertices.size());
  for (const auto& [x, y] : {std::pair{-0.5f, 0.5f},
                             {-0.5f + across, 0.5f},
                             {-0.5f, 0.5f - down},
                             {-0.5f - across, 0.5f},
                             {-0.47f, 0.5f},
                             {-0.5f, 0.45f},
                             {-0.47f, 0.45f}})
    vertices.push_back({x, y, 0.5f, 1.0f, 0.25f, 0.5f, 0.75f});
  // Small triangles across the viewport's right and bottom edges, in one group of eight with
  // one whose bounds are wider and taller: the bits of the group's larger bounds that lie
  // beyond the viewport must stay out of their coverage.
  const std::uint32_t edges = static_cast<std::uint32_t>(vertices.size());
  for (const auto& [px, py] : {std::pair{213.3f, 50.2f},
                               {218.6f, 51.1f},
                               {214.2f, 53.7f},
                               {100.3f, 125.2f},
                               {102.9f, 130.6f},
                               {104.1f, 126.0f},
                               {20.2f, 20.3f},
                               {26.9f, 20.8f},
                               {21.0f, 27.1f}})
    vertices.push_back(
        {(px - 16.0f) / 100.0f - 1.0f, 1.0f - (py - 8.0f) / 60.0f, 0.5f, 1.0f, 0.25f, 0.5f, 0.75f});
  for (std::size_t i = 0; i < kScattered; ++i) {
    const float w = i % 29 == 0 ? random(-1.0f, 0.1f) : random(0.5f, 4.0f);
    const float reach = i % 23 == 0 ? 400.0f : 1.3f;
    vertices[i] = {random(-reach, reach) * w,
                   random(-reach, reach) * w,
                   random(i % 19 == 0 ? -0.5f : 0.0f, i % 17 == 0 ? 1.5f : 1.0f) * w,
                   w,
                   random(0, 1),
                   random(-2, 2),
                   random(0, 8)};
    if (i % 31 == 3) vertices[i] = {0, 0, 0, 0, 1, 1, 1};
  }
  for (std::size_t c = 0; c < kClusters; ++c) {
    const float x = random(-1.05f, 1.05f), y = random(-1.05f, 1.05f), w = random(0.5f, 2.0f);
    const float size = c % 5 == 0 ? 0.06f : 0.015f;  // about 6 or 1.5 pixels
    for (std::size_t k = 0; k < 3; ++k)
      vertices[kScattered + 3 * c + k] = {(x + random(-size, size)) * w,
                                          (y + random(-size, size)) * w,
                                          random(0.0f, 1.0f) * w,
                                          w,
                                          random(0, 1),
                                          random(-2, 2),
                                          random(0, 8)};
  }
  const std::uint32_t m = centred;
  std::vector<std::uint32_t> slots = {m,     m + 1, m + 2, m,     m + 2, m + 1, m + 3, m,
                                      m + 2, m + 3, m + 2, m,     m,     m + 4, m + 5, m,
                                      m + 5, m + 4, m + 4, m + 6, m + 5, m + 4, m + 5, m + 6};
  for (const std::uint32_t first : {0u, 3u, 6u, 6u, 0u, 6u, 3u, 6u}) {
    const std::uint32_t v = edges + first;
    slots.insert(slots.end(), {v, v + 1, v + 2});
  }
  for (int t = 0; t < 3000; ++t) {
    std::size_t index[3];
    for (std::size_t& k : index) k = static_cast<std::size_t>(random(0, kScattered - 0.01f));
    // Mostly neighbours, for small triangles that set-up keeps.
    if (t % 2 == 0) index[1] = (index[0] + 1) % kScattered, index[2] = (index[0] + 2) % kScattered;
    for (std::size_t k : index) slots.push_back(static_cast<std::uint32_t>(k));
  }
  for (std::uint32_t c = 0; c < kClusters; ++c) {
    const std::uint32_t v = static_cast<std::uint32_t>(kScattered) + 3 * c;
    slots.insert(slots.end(), {v, v + 1, v + 2, v, v + 2, v + 1});
    if (c % 7 == 0) slots.insert(slots.end(), {v, v, v + 1});
  }
  std::vector<softd3d::ProjectedVertex> projected(vertices.size());
  softd3d::ProjectVertices(rs, vertices[0].data(), vertices.size(), projected.data());

  auto same = [](const softd3d::SetupOutput& x, const softd3d::SetupOutput& y) {
    if (x.triangles.size() != y.triangles.size() || x.planes.size() != y.planes.size())
      return false;
    for (std::size_t i = 0; i < x.triangles.size(); ++i) {
      const softd3d::SetupTriangle &a = x.triangles[i], &b = y.triangles[i];
      // Field by field: the records' padding, and a covered triangle's edges, are left
      // unwritten.
      const bool equal =
          (a.hasCoverage ||
           (std::memcmp(a.a, b.a, sizeof a.a) == 0 && std::memcmp(a.b, b.b, sizeof a.b) == 0 &&
            std::memcmp(a.c, b.c, sizeof a.c) == 0)) &&
          std::tie(a.minX, a.minY, a.maxX, a.maxY, a.planes, a.counterClockwise, a.hasCoverage) ==
              std::tie(b.minX, b.minY, b.maxX, b.maxY, b.planes, b.counterClockwise,
                       b.hasCoverage) &&
          std::memcmp(&a.refX, &b.refX, sizeof a.refX) == 0 &&
          std::memcmp(&a.refY, &b.refY, sizeof a.refY) == 0 &&
          (!a.hasCoverage ||
           std::tie(a.coverage, a.fullBlock) == std::tie(b.coverage, b.fullBlock));
      if (!equal) {
        ADD_FAILURE() << "triangle " << i << " differs";
        return false;
      }
    }
    return std::memcmp(x.planes.data(), y.planes.data(),
                       x.planes.size() * sizeof(softd3d::Plane)) == 0;
  };
  const std::size_t count = slots.size() / 3;
  for (const std::uint32_t flatMask : {0u, 1u}) {
    for (const D3DCULL cull : {D3DCULL_NONE, D3DCULL_CW, D3DCULL_CCW}) {
      rs.flatMask = flatMask;
      rs.cullMode = cull;
      SCOPED_TRACE(testing::Message() << "flat mask " << flatMask << ", cull mode " << cull);
      softd3d::SetupOutput full, fromProjected, list[2];
      for (std::size_t t = 0; t < count; ++t) {
        const std::uint32_t* s = &slots[3 * t];
        const float* v[3] = {vertices[s[0]].data(), vertices[s[1]].data(), vertices[s[2]].data()};
        const softd3d::ProjectedVertex* pv[3] = {&projected[s[0]], &projected[s[1]],
                                                 &projected[s[2]]};
        softd3d::SetupTriangleFromVertices(rs, v[0], v[1], v[2], full);
        softd3d::SetupTriangleFromVertices(rs, v[0], v[1], v[2], fromProjected, pv);
      }
      for (const bool wide : {false, true}) {
        platform::SetPipelineWideLanes(wide);
        // In pieces of a length that leaves partial groups of eight.
        for (std::size_t t = 0; t < count; t += 61)
          softd3d::SetupTriangleList(rs, vertices[0].data(), projected.data(), &slots[3 * t],
                                     std::min<std::size_t>(61, count - t), list[wide]);
      }
      platform::SetPipelineWideLanes(true);
      EXPECT_GT(full.triangles.size(), 700u);
      EXPECT_TRUE(same(full, fromProjected)) << "from projected vertices";
      EXPECT_TRUE(same(full, list[0])) << "list, four lanes";
      EXPECT_TRUE(same(full, list[1])) << "list, eight lanes";
    }
  }
}

}  // namespace
