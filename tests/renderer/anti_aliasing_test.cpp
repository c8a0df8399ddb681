// The anti-aliasing sample table and the full-screen quad.
#include <gtest/gtest.h>

#include <cmath>

#include "contexts/RenderContext.h"
#include "renderer/CD3DRenderer.h"
#include "scene/AntiAliasing.h"

namespace {

using r3d::AntiAliasOffset;
using r3d::AntiAliasPassCount;

// Levels of zero and below give a single pass, and levels 1 to 4 double it each time, so level 3
// takes 8.
TEST(AntiAliasTable, PassCountsPerLevel) {
  struct Case {
    int level;
    unsigned passes;
  };
  const Case cases[] = {{-3, 1}, {0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}};
  for (const Case& c : cases) EXPECT_EQ(AntiAliasPassCount(c.level), c.passes) << c.level;
}

TEST(AntiAliasTable, KnownOffsets) {
  struct Case {
    int level;
    unsigned pass;
    float x, y;
  };
  // The last row pairs with the first: a negative level gets the same zero offset as level 0.
  const Case cases[] = {
      {0, 0, 0.0f, 0.0f},        {1, 0, -0.25f, 0.25f},      {1, 1, 0.25f, -0.25f},
      {2, 1, 0.375f, 0.125f},    {3, 0, -0.5f, 0.5f},        {3, 7, 0.5f, 0.25f},
      {4, 0, -0.3125f, 0.4375f}, {4, 5, -0.0625f, -0.1875f}, {4, 15, 0.3125f, -0.4375f},
      {-1, 0, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    const r3d::JitterOffset o = AntiAliasOffset(c.level, c.pass);
    EXPECT_FLOAT_EQ(o.x, c.x) << c.level << "/" << c.pass;
    EXPECT_FLOAT_EQ(o.y, c.y) << c.level << "/" << c.pass;
  }
}

TEST(AntiAliasTable, LevelFourStaysWithinBoundsAndCoversQuadrants) {
  int perQuadrant[4] = {};
  for (unsigned i = 0; i < 16; ++i) {
    const r3d::JitterOffset o = AntiAliasOffset(4, i);
    EXPECT_LE(std::fabs(o.x), 0.4375f) << i;
    EXPECT_LE(std::fabs(o.y), 0.4375f) << i;
    // The index adds 2 for the right half and 1 for the lower half, so (-0.3125, 0.4375) counts in
    // 0 and (0.3125, -0.4375) in 3.
    ++perQuadrant[(o.x > 0 ? 2 : 0) + (o.y > 0 ? 0 : 1)];
  }
  for (int q : perQuadrant) EXPECT_EQ(q, 4);
}

TEST(ScreenQuad, CornersFollowTheCurrentContext) {
  CD3DRenderer renderer;
  // A marker that a real update would overwrite with -0.5.
  renderer.screenQuad[0].x = 42.0f;
  renderer.UpdateScreenQuad();  // no context: nothing changes
  EXPECT_EQ(renderer.screenQuad[0].x, 42.0f);

  struct Case {
    unsigned w, h;
  };
  for (const Case& c : {Case{1, 1}, Case{640, 360}}) {
    RenderContext context;
    context.nWidth = c.w;
    context.nHeight = c.h;
    renderer.pCurrentContext = &context;
    renderer.UpdateScreenQuad();
    const float w = static_cast<float>(c.w), h = static_cast<float>(c.h);
    // Direct3D 9 puts pixel centres on whole coordinates, so the quad starts half a pixel early to
    // line texels up with pixels: at 640 wide, x runs from -0.5 to 639.5.
    const ScreenQuadVertex expected[4] = {{-0.5f, -0.5f, 1, 1, 0, 0},
                                          {-0.5f, h - 0.5f, 1, 1, 0, 1},
                                          {w - 0.5f, -0.5f, 1, 1, 1, 0},
                                          {w - 0.5f, h - 0.5f, 1, 1, 1, 1}};
    for (int i = 0; i < 4; ++i) {
      const ScreenQuadVertex& v = renderer.screenQuad[i];
      EXPECT_EQ(v.x, expected[i].x) << i;
      EXPECT_EQ(v.y, expected[i].y) << i;
      EXPECT_EQ(v.z, 1.0f);
      EXPECT_EQ(v.rhw, 1.0f);
      EXPECT_EQ(v.u, expected[i].u);
      EXPECT_EQ(v.v, expected[i].v);
    }
    // The context dies with this pass of the loop while the renderer lives on, so the pointer is
    // cleared first.
    renderer.pCurrentContext = nullptr;
  }
}

}  // namespace
