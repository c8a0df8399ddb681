// Coverage rules, culling, clipping and attribute interpolation of the software device.
#include <d3dx9.h>

#include <cmath>

#include "pipeline_fixture.h"

namespace {

constexpr std::uint32_t kBlack = 0xFF000000;
constexpr std::uint32_t kWhite = 0xFFFFFFFF;

// A draw and the number of white pixels it must leave on a black target. The vertices are read in
// groups of three, as a triangle list.
struct CoverageCase {
  const char* name;
  std::vector<TlVertex> vertices;
  int expected;
};

// Pixel centres lie at integer coordinates, and a centre exactly on a top or left edge counts as
// covered while one on a right or bottom edge does not. The large triangle thus has rows of 48,
// 47, ... 1 pixels, 1176 in all. The 5x5 diagonal is a left edge for the upper-right half
// (5+4+3+2+1 = 15) and a right edge for the lower-left half (4+3+2+1 = 10), so the halves add up
// to 25.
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
  // With ONE/ONE blending the result counts the draws: a pixel hit once reads 0x40 per channel,
  // one hit twice 0x80, and a missed one stays black.
  device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE);
  device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
  // Alpha is 0 so that the addition leaves the cleared 0xFF alpha as it is.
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
      // A positive margin shrinks the quad and a negative one grows it, both in pixels.
      if (e < margin) return false;
    }
    return true;
  };
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const std::uint32_t p = pixels[y * 64 + x];
      ASSERT_TRUE(p == kBlack || p == 0xFF404040) << x << "," << y << " drawn twice";
      // Centres within 0.001 pixel of an edge satisfy neither this test nor the one below, because
      // rounding may decide them either way. They are still checked for being drawn twice.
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
  // Culling has to agree for vertices given in screen space and for those that go through the
  // transforms.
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
          // Pixel (10,10) becomes (-0.6875, 0.6875). The viewport flips y back, so the winding on
          // screen stays that of the original triangle.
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
  // The right-handed projection looks down -z and gives w = -z, so the third vertex has w = -2.
  // Dividing by that would mirror it through the camera, hence the cut at distance 0.5 before
  // projection.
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
  // Row 50 has y_ndc = -0.5625, a floor distance of about 1.78 and so inside the triangle; row 46
  // above gives about 2.29, beyond its far edge.
  EXPECT_EQ(Pixel(32, 50), kWhite);
  EXPECT_EQ(Pixel(32, 63), kWhite);
  EXPECT_EQ(Pixel(12, 63), kWhite);
  EXPECT_EQ(Pixel(5, 63), kBlack);
  EXPECT_EQ(Pixel(59, 63), kBlack);
}

TEST_F(PipelineTest, TexelCopyWithHalfPixelOffsetIsExact) {
  std::vector<std::uint32_t> texels(64 * 64);
  // Neighbouring texels get unrelated colours, so a shift by a single texel shows up in the
  // comparison.
  for (std::size_t i = 0; i < texels.size(); ++i)
    texels[i] = static_cast<std::uint32_t>(i * 2654435761u) | 0xFF000000u;
  IDirect3DTexture9* tex = MakeTexture(64, 64, texels);
  ASSERT_NE(tex, nullptr);
  device_->SetTexture(0, tex);
  // SELECTARG1 passes the texel through without mixing in the vertex colour.
  device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  device_->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  device_->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
  device_->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
  // Moving the quad by half a pixel puts the centre of pixel x at u = (x + 0.5) / 64, the centre
  // of texel x, where POINT and LINEAR must both return that texel unchanged.
  const float o = -0.5f;
  const std::vector<TlVertex> quad = {V(o, o, kWhite, 0, 0), V(64 + o, o, kWhite, 1, 0),
                                      V(o, 64 + o, kWhite, 0, 1), V(64 + o, 64 + o, kWhite, 1, 1)};
  for (DWORD filter : {D3DTEXF_POINT, D3DTEXF_LINEAR}) {
    for (bool fast : {true, false}) {
      SCOPED_TRACE(testing::Message() << "filter " << filter << " fast " << fast);
      // The last pass sets this to false, and that still holds for the unshifted draw after the
      // loops.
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
  // Sampling starts at 1 because each check also reads the texels one row up and one column left.
  for (int y = 1; y < 64; y += 9) {
    for (int x = 1; x < 64; x += 7) {
      for (int c = 0; c < 3; ++c) {
        const int sum = Channel(texels[(y - 1) * 64 + x - 1], c) +
                        Channel(texels[(y - 1) * 64 + x], c) + Channel(texels[y * 64 + x - 1], c) +
                        Channel(texels[y * 64 + x], c);
        // One step of tolerance allows for rounding in the filter.
        EXPECT_NEAR(Channel(pixels[y * 64 + x], c), sum / 4.0, 1.0) << x << "," << y;
      }
    }
  }
  // The texture is unbound first because the device holds its own reference to a bound texture.
  device_->SetTexture(0, nullptr);
  tex->Release();
}

TEST_F(PipelineTest, PerspectiveTexturingMatchesTheAnalyticTexel) {
  // A floor quad y = -1 from z = -1 to z = -9 under a 90-degree projection, textured with an
  // 8x8 checker of distinct colours (POINT); each chosen pixel's ray hits a known texel.
  std::vector<std::uint32_t> texels(64);
  // The largest value, 63 * 0x030507 + 0x102030, stays below 2^24, so all 64 colours differ and
  // none carries into the alpha byte.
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
      // The quad spans x from -4 to 4 and distance from 1 to 9, 8 units each way. For pixel
      // (42,43), d = 32/11 and wx = 10/11, so tu is about 4.91 and tv about 1.91: column 4 of row
      // 1, texel 12.
      const double u = (wx + 4.0) / 8.0, v = (d - 1.0) / 8.0;
      // Here the ray passes beside the quad or meets the floor beyond its ends.
      if (u <= 0 || u >= 1 || v <= 0 || v >= 1) continue;
      const double tu = u * 8, tv = v * 8;
      // Close to a texel border, rounding could pick either neighbour. Row 40 is skipped this way:
      // d = 4 gives tv = 3 exactly.
      if (std::fabs(tu - std::round(tu)) < 0.05 || std::fabs(tv - std::round(tv)) < 0.05) continue;
      const std::uint32_t expected = texels[static_cast<int>(tv) * 8 + static_cast<int>(tu)];
      EXPECT_EQ(pixels[y * 64 + x], expected) << x << "," << y;
      ++checked;
    }
  }
  // Guards against the skips above leaving too few pixels for the test to mean anything.
  EXPECT_GT(checked, 30);
  device_->SetTexture(0, nullptr);
  tex->Release();
}

}  // namespace
