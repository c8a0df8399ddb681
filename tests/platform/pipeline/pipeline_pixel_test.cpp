// Per-pixel operations: texture-stage cascade, samplers, alpha test, blending, depth and
// stencil, each as a table of cases with results computed by hand.
#include <cmath>
#include <functional>

#include "pipeline_fixture.h"

namespace {

constexpr std::uint32_t kBlack = 0xFF000000;
constexpr std::uint32_t kWhite = 0xFFFFFFFF;

// Expected 8-bit channel from a unit value.
int U8(double v) { return static_cast<int>(std::floor(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5)); }

// Takes red first while Channel counts from blue, hence the order 2, 1, 0, 3. U8 clamps, so an
// expected sum of 1.3 becomes 255 and a negative difference becomes 0. The tolerance of 1 absorbs
// rounding.
void ExpectColor(std::uint32_t pixel, double r, double g, double b, double a) {
  EXPECT_NEAR(Channel(pixel, 2), U8(r), 1);
  EXPECT_NEAR(Channel(pixel, 1), U8(g), 1);
  EXPECT_NEAR(Channel(pixel, 0), U8(b), 1);
  EXPECT_NEAR(Channel(pixel, 3), U8(a), 1);
}

// XYZRHW | DIFFUSE | SPECULAR | TEX1.
struct SpecVertex {
  // The layout must match the FVF set in DrawQuad, with specular directly after diffuse.
  float x, y, z, rhw;
  D3DCOLOR diffuse, specular;
  float u, v;
};

// Adds short state setters and a quad that covers the target. State set through them stays on the
// device until it is changed, so tests that loop over cases must set again whatever an earlier
// case altered.
class PixelTest : public PipelineTest {
 protected:
  // A quad over the whole target at depth z with one diffuse and specular colour.
  void DrawQuad(D3DCOLOR diffuse, D3DCOLOR specular = 0, float z = 0.5f) {
    // Direct3D 9 puts pixel centres at whole coordinates, so edges at -0.5 and 63.5 cover pixels 0
    // to 63 exactly. The corners run top left, top right, bottom left, bottom right, as a strip
    // needs.
    const SpecVertex v[4] = {{-0.5f, -0.5f, z, 1, diffuse, specular, 0, 0},
                             {63.5f, -0.5f, z, 1, diffuse, specular, 1, 0},
                             {-0.5f, 63.5f, z, 1, diffuse, specular, 0, 1},
                             {63.5f, 63.5f, z, 1, diffuse, specular, 1, 1}};
    ASSERT_EQ(device_->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_SPECULAR | D3DFVF_TEX1),
              D3D_OK);
    ASSERT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, v, sizeof(SpecVertex)), D3D_OK);
  }
  void Stage(DWORD stage, D3DTEXTURESTAGESTATETYPE t, DWORD v) {
    ASSERT_EQ(device_->SetTextureStageState(stage, t, v), D3D_OK);
  }
  void Rs(D3DRENDERSTATETYPE s, DWORD v) { ASSERT_EQ(device_->SetRenderState(s, v), D3D_OK); }
};

// Runs each case from the same base state, draws one uniform quad and compares a pixel with a
// formula evaluated in double from the same 8-bit inputs.
TEST_F(PixelTest, StageCascade) {
  // Texture T = (0.8, 0.4, 0.2, 0.25), diffuse D = (0.5, 1, 0.25, 0.75),
  // factor F = (0.2, 0.6, 1, 0.5), specular S = (0.1, 0.2, 0.3).
  IDirect3DTexture9* tex = MakeTexture(1, 1, {0x40CC6633});
  ASSERT_NE(tex, nullptr);
  // Index 0 to 3 is red, green, blue, alpha, whereas the packed texel is in ARGB order: 0x40CC6633
  // has alpha 0x40 and red 0xCC. D and F follow the same scheme.
  const double T[4] = {0xCC / 255.0, 0x66 / 255.0, 0x33 / 255.0, 0x40 / 255.0};
  const double D[4] = {0x80 / 255.0, 1.0, 0x40 / 255.0, 0xBF / 255.0};
  const double F[4] = {0x33 / 255.0, 0x99 / 255.0, 1.0, 0x80 / 255.0};
  // These packed colours are what the device receives, and D, F and S are the same values for the
  // formulas. Change both together.
  const D3DCOLOR diffuse = 0xBF80FF40, factor = 0x803399FF, specular = 0x001A334D;
  const double S[3] = {0x1A / 255.0, 0x33 / 255.0, 0x4D / 255.0};
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::function<double(int)> expected;  // channel 0..3 = r, g, b, a
  };
  // Builds a setup step without running it. The arguments are captured by value because the
  // returned lambda runs later, in the case loop, when the parameters of op no longer exist.
  auto op = [&](DWORD colorOp, DWORD a1, DWORD a2, DWORD alphaOp, DWORD aa1, DWORD aa2) {
    return [=, this] {
      Stage(0, D3DTSS_COLOROP, colorOp);
      Stage(0, D3DTSS_COLORARG1, a1);
      Stage(0, D3DTSS_COLORARG2, a2);
      Stage(0, D3DTSS_ALPHAOP, alphaOp);
      Stage(0, D3DTSS_ALPHAARG1, aa1);
      Stage(0, D3DTSS_ALPHAARG2, aa2);
    };
  };
  // The formulas may leave the unit range, since ExpectColor clamps them. ADD gives red 0.8 + 0.5
  // = 1.3, so 255 is expected, while blue is 0.2 + 0.25 = 0.45. BLENDTEXTUREALPHA weights by
  // texture alpha: blue is 1 * 0.25 + 0.25 * 0.75, about 0.44.
  const Case cases[] = {
      {"SELECTARG1 texture",
       op(D3DTOP_SELECTARG1, D3DTA_TEXTURE, D3DTA_DIFFUSE, D3DTOP_SELECTARG1, D3DTA_TEXTURE,
          D3DTA_DIFFUSE),
       [&](int c) { return T[c]; }},
      {"SELECTARG2 diffuse",
       op(D3DTOP_SELECTARG2, D3DTA_TEXTURE, D3DTA_DIFFUSE, D3DTOP_SELECTARG2, D3DTA_TEXTURE,
          D3DTA_DIFFUSE),
       [&](int c) { return D[c]; }},
      {"MODULATE",
       op(D3DTOP_MODULATE, D3DTA_TEXTURE, D3DTA_DIFFUSE, D3DTOP_MODULATE, D3DTA_TEXTURE,
          D3DTA_DIFFUSE),
       [&](int c) { return T[c] * D[c]; }},
      {"MODULATE2X",
       op(D3DTOP_MODULATE2X, D3DTA_TEXTURE, D3DTA_DIFFUSE, D3DTOP_SELECTARG1, D3DTA_TFACTOR,
          D3DTA_DIFFUSE),
       [&](int c) { return c == 3 ? F[3] : 2 * T[c] * D[c]; }},
      {"ADD and SUBTRACT",
       op(D3DTOP_ADD, D3DTA_TEXTURE, D3DTA_DIFFUSE, D3DTOP_SUBTRACT, D3DTA_DIFFUSE, D3DTA_TEXTURE),
       [&](int c) { return c == 3 ? D[3] - T[3] : T[c] + D[c]; }},
      {"BLENDTEXTUREALPHA",
       op(D3DTOP_BLENDTEXTUREALPHA, D3DTA_TFACTOR, D3DTA_DIFFUSE, D3DTOP_SELECTARG1, D3DTA_DIFFUSE,
          D3DTA_DIFFUSE),
       [&](int c) { return c == 3 ? D[3] : F[c] * T[3] + D[c] * (1 - T[3]); }},
      {"BLENDFACTORALPHA",
       op(D3DTOP_BLENDFACTORALPHA, D3DTA_TEXTURE, D3DTA_DIFFUSE, D3DTOP_SELECTARG1, D3DTA_DIFFUSE,
          D3DTA_DIFFUSE),
       [&](int c) { return c == 3 ? D[3] : T[c] * F[3] + D[c] * (1 - F[3]); }},
      {"BLENDDIFFUSEALPHA",
       op(D3DTOP_BLENDDIFFUSEALPHA, D3DTA_TEXTURE, D3DTA_TFACTOR, D3DTOP_SELECTARG1, D3DTA_TEXTURE,
          D3DTA_DIFFUSE),
       [&](int c) { return c == 3 ? T[3] : T[c] * D[3] + F[c] * (1 - D[3]); }},
      {"COMPLEMENT and ALPHAREPLICATE",
       op(D3DTOP_SELECTARG1, D3DTA_TEXTURE | D3DTA_COMPLEMENT, D3DTA_DIFFUSE, D3DTOP_SELECTARG1,
          D3DTA_DIFFUSE | D3DTA_COMPLEMENT, D3DTA_DIFFUSE),
       [&](int c) { return 1 - (c == 3 ? D[3] : T[c]); }},
      {"ALPHAREPLICATE",
       op(D3DTOP_SELECTARG1, D3DTA_TEXTURE | D3DTA_ALPHAREPLICATE, D3DTA_DIFFUSE, D3DTOP_SELECTARG1,
          D3DTA_TEXTURE, D3DTA_DIFFUSE),
       [&](int) { return T[3]; }},
      {"stage 0 DISABLE outputs diffuse",
       op(D3DTOP_DISABLE, D3DTA_TEXTURE, D3DTA_DIFFUSE, D3DTOP_DISABLE, D3DTA_TEXTURE,
          D3DTA_DIFFUSE),
       [&](int c) { return D[c]; }},
      {"stage 1 without texture ends the cascade",
       [&, this] {
         // The trailing call runs the returned setup at once, so stage 0 is configured before
         // stage 1 is added.
         op(D3DTOP_MODULATE, D3DTA_TEXTURE, D3DTA_DIFFUSE, D3DTOP_SELECTARG1, D3DTA_TEXTURE,
            D3DTA_DIFFUSE)();
         // No texture is bound to stage 1. If the stage ran anyway, alpha would become the
         // factor's 0.5 instead of the 0.25 that stage 0 took from the texture.
         Stage(1, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
         Stage(1, D3DTSS_COLORARG1, D3DTA_TEXTURE);
         Stage(1, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
         Stage(1, D3DTSS_ALPHAARG1, D3DTA_TFACTOR);
       },
       [&](int c) { return c == 3 ? T[3] : T[c] * D[c]; }},
      {"stage 1 reads stage 0 through CURRENT, TEMP as a result",
       [&, this] {
         op(D3DTOP_SELECTARG1, D3DTA_TEXTURE, D3DTA_DIFFUSE, D3DTOP_SELECTARG1, D3DTA_TEXTURE,
            D3DTA_DIFFUSE)();
         // Stage 0 now writes TEMP, so stage 1 has two different inputs to multiply. Alpha shows
         // which register CURRENT is: 0.75 from the diffuse colour, where a stage 0 that wrote
         // CURRENT would give 0.25.
         Stage(0, D3DTSS_RESULTARG, D3DTA_TEMP);
         Stage(1, D3DTSS_COLOROP, D3DTOP_MODULATE);
         Stage(1, D3DTSS_COLORARG1, D3DTA_TEMP);
         Stage(1, D3DTSS_COLORARG2, D3DTA_CURRENT);
         Stage(1, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
         Stage(1, D3DTSS_ALPHAARG1, D3DTA_CURRENT);
       },
       // TEMP = T, CURRENT still the diffuse colour.
       [&](int c) { return c == 3 ? D[3] : T[c] * D[c]; }},
      {"SPECULARENABLE adds specular after the stages",
       [&, this] {
         op(D3DTOP_MODULATE, D3DTA_TEXTURE, D3DTA_DIFFUSE, D3DTOP_SELECTARG1, D3DTA_DIFFUSE,
            D3DTA_DIFFUSE)();
         // Red becomes 0.8 * 0.5 + 0.1 = 0.5. Alpha is expected to stay at the diffuse value,
         // which is why S has just three entries.
         Rs(D3DRS_SPECULARENABLE, TRUE);
       },
       [&](int c) { return c == 3 ? D[3] : T[c] * D[c] + S[c]; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what an earlier case may have left behind. Without it, the TEMP result register and
    // the active stage 1 of one case would carry over into the specular case that follows.
    Rs(D3DRS_SPECULARENABLE, FALSE);
    for (DWORD s = 0; s < 2; ++s) {
      Stage(s, D3DTSS_RESULTARG, D3DTA_CURRENT);
      Stage(s, D3DTSS_COLOROP, s == 0 ? D3DTOP_MODULATE : D3DTOP_DISABLE);
      Stage(s, D3DTSS_ALPHAOP, s == 0 ? D3DTOP_SELECTARG1 : D3DTOP_DISABLE);
    }
    device_->SetTexture(0, tex);
    Rs(D3DRS_TEXTUREFACTOR, factor);
    // Must come after the reset, which would otherwise overwrite the case's own states.
    c.setup();
    Clear(kBlack);
    DrawQuad(diffuse, specular);
    const std::uint32_t p = Pixel(20, 30);
    ExpectColor(p, c.expected(0), c.expected(1), c.expected(2), c.expected(3));
  }
  // The device holds a reference to a bound texture, so it is unbound before the test gives up its
  // own.
  device_->SetTexture(0, nullptr);
  tex->Release();
}

// Draws the same strip for four address modes and two filters, and checks 32 pixels of one row
// against a small software sampler. The coordinate t runs from -3.75 at pixel 0 to 11.75 at pixel
// 31, so texels on both sides of the texture are reached, and each texel spans two pixels.
TEST_F(PixelTest, SamplerAddressModesAndFilters) {
  // A 4x1 texture of red levels 0, 85, 170, 255 drawn over 32 pixels with u from -1 to 3:
  // pixel x samples u = (x + 0.5) / 32 * 4 - 1, texel coordinate t = 4u.
  IDirect3DTexture9* tex = MakeTexture(4, 1, {0xFF000000, 0xFF550000, 0xFFAA0000, 0xFFFF0000});
  ASSERT_NE(tex, nullptr);
  device_->SetTexture(0, tex);
  Stage(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  Stage(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  // The texels have no green, so green in the result measures how much of the border colour was
  // sampled.
  device_->SetSamplerState(0, D3DSAMP_BORDERCOLOR, 0xFF00FF00);
  const int levels[4] = {0, 85, 170, 255};
  auto texel = [&](int i, DWORD mode) -> int {  // red of texel i, -1 for the border
    switch (mode) {
      case D3DTADDRESS_WRAP:
        // The remainder of a negative number is negative in C++, so 4 is added before the second
        // modulo: texel -1 gives -1 + 4 = 3, the last level, 255.
        return levels[((i % 4) + 4) % 4];
      case D3DTADDRESS_MIRROR: {
        // The mirrored pattern repeats every eight texels, with the second half reversed. Texel 4
        // gives 7 - 4 = 3 and texel 5 gives 2; texel -1 becomes 7 and then 0, so the edge texel
        // appears twice in a row.
        const int m = ((i % 8) + 8) % 8;
        return levels[m < 4 ? m : 7 - m];
      }
      case D3DTADDRESS_CLAMP:
        return levels[std::clamp(i, 0, 3)];
      default:
        // Real levels lie between 0 and 255, so -1 cannot be mistaken for one.
        return i < 0 || i > 3 ? -1 : levels[i];
    }
  };
  for (DWORD mode : {D3DTADDRESS_WRAP, D3DTADDRESS_MIRROR, D3DTADDRESS_CLAMP, D3DTADDRESS_BORDER}) {
    for (DWORD filter : {D3DTEXF_POINT, D3DTEXF_LINEAR}) {
      SCOPED_TRACE(testing::Message() << "address " << mode << " filter " << filter);
      device_->SetSamplerState(0, D3DSAMP_ADDRESSU, mode);
      // Clamping v keeps the test one-dimensional: linear filtering near the top or bottom edge
      // stays on the single texture row instead of mixing in the border.
      device_->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
      device_->SetSamplerState(0, D3DSAMP_MINFILTER, filter);
      device_->SetSamplerState(0, D3DSAMP_MAGFILTER, filter);
      Clear(kBlack);
      DrawTl({V(-0.5f, -0.5f, kWhite, -1, 0), V(31.5f, -0.5f, kWhite, 3, 0),
              V(-0.5f, 7.5f, kWhite, -1, 1), V(31.5f, 7.5f, kWhite, 3, 1)},
             D3DPT_TRIANGLESTRIP);
      const auto pixels = Pixels();
      for (int x = 0; x < 32; ++x) {
        const double t = ((x + 0.5) / 32.0 * 4.0 - 1.0) * 4.0;
        double red, green = 0;
        if (filter == D3DTEXF_POINT) {
          // Uses floor because a plain cast rounds towards zero: t = -3.75 must select texel -4,
          // not -3.
          const int r = texel(static_cast<int>(std::floor(t)), mode);
          red = r < 0 ? 0 : r;
          green = r < 0 ? 255 : 0;
        } else {
          // Texel centres lie at half coordinates, so linear weights are measured from t - 0.5. At
          // pixel 0, t = -3.75 gives s = -4.25, texels -5 and -4, and f = 0.75. With wrapping
          // these are 255 and 0, so red is 255 * 0.25 = 63.75.
          const double s = t - 0.5, f = s - std::floor(s);
          const int i0 = static_cast<int>(std::floor(s));
          const int a = texel(i0, mode), b = texel(i0 + 1, mode);
          // A border texel adds no red and full green, blended with the same weights as an
          // ordinary texel.
          red = (a < 0 ? 0 : a) * (1 - f) + (b < 0 ? 0 : b) * f;
          green = (a < 0 ? 255 : 0) * (1 - f) + (b < 0 ? 255 : 0) * f;
        }
        // Row 4 lies inside the strip, which covers rows 0 to 7.
        EXPECT_NEAR(Channel(pixels[4 * 64 + x], 2), red, 1.0) << "x " << x;
        EXPECT_NEAR(Channel(pixels[4 * 64 + x], 1), green, 1.0) << "x " << x;
      }
    }
  }
  device_->SetTexture(0, nullptr);
  tex->Release();
}

// Gives each level its own solid colour, so the sampled colour tells which level was used,
// whatever the filtering inside a level does.
TEST_F(PixelTest, MipLevelFollowsTheFootprint) {
  // Level 0 (8x8) red, level 1 (4x4) green, level 2 (2x2) blue.
  IDirect3DTexture9* tex = MakeTexture(8, 8, std::vector<std::uint32_t>(64, 0xFFFF0000), 3);
  ASSERT_NE(tex, nullptr);
  // MakeTexture filled level 0 alone, so the smaller levels are written separately, with sizes
  // halving from 8 to 4 to 2.
  FillLevel(tex, 1, 4, 4, std::vector<std::uint32_t>(16, 0xFF00FF00));
  FillLevel(tex, 2, 2, 2, std::vector<std::uint32_t>(4, 0xFF0000FF));
  device_->SetTexture(0, tex);
  Stage(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  // The level is log2 of the footprint plus the bias. Size 4 gives 2 texels per pixel and level 1,
  // green; size 2 gives 4 and level 2, blue. Size 16 gives 0.5, a level of -1 that is held at 0.
  // Size 8 with bias 0.5 and linear mip filtering lies halfway between red and green, hence
  // 0x808000. Without a mip filter, level 0 is used even at size 4.
  struct Case {
    float size;  // quad side in pixels: footprint 8 / size texels per pixel
    DWORD mip;
    float bias;
    std::uint32_t expected;
  } cases[] = {
      {8, D3DTEXF_POINT, 0, 0xFFFF0000},  {4, D3DTEXF_POINT, 0, 0xFF00FF00},
      {2, D3DTEXF_POINT, 0, 0xFF0000FF},  {4, D3DTEXF_NONE, 0, 0xFFFF0000},
      {16, D3DTEXF_POINT, 0, 0xFFFF0000}, {8, D3DTEXF_LINEAR, 0.5f, 0xFF808000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " mip " << c.mip);
    device_->SetSamplerState(0, D3DSAMP_MIPFILTER, c.mip);
    DWORD bias;
    // The sampler state takes the bit pattern of the float in a DWORD. A numeric conversion would
    // turn 0.5 into 0.
    std::memcpy(&bias, &c.bias, 4);
    device_->SetSamplerState(0, D3DSAMP_MIPMAPLODBIAS, bias);
    Clear(kBlack);
    DrawTl({V(-0.5f, -0.5f, kWhite, 0, 0), V(c.size - 0.5f, -0.5f, kWhite, 1, 0),
            V(-0.5f, c.size - 0.5f, kWhite, 0, 1), V(c.size - 0.5f, c.size - 0.5f, kWhite, 1, 1)},
           D3DPT_TRIANGLESTRIP);
    // The smallest quad covers just pixels 0 and 1 in each direction, so the corner pixel is
    // inside it for all sizes.
    const std::uint32_t p = Pixel(0, 0);
    for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(Channel(p, ch), Channel(c.expected, ch), 1) << ch;
  }
  device_->SetTexture(0, nullptr);
  tex->Release();
}

// Tries each comparison with alpha one step below, at and one step above the reference, so an
// off-by-one or a swapped comparison shows up.
TEST_F(PixelTest, AlphaTestComparesEightBitAlphaWithTheReference) {
  Rs(D3DRS_ALPHATESTENABLE, TRUE);
  Rs(D3DRS_ALPHAREF, 0x180);  // only the low 8 bits count: 0x80
  // Passes the vertex colour through unchanged, so the alpha being tested is exactly the one in
  // the table.
  Stage(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  Stage(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
  Stage(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  Stage(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE);
  struct Case {
    DWORD func;
    bool below, equal, above;  // alpha 0x7F, 0x80, 0x81 against 0x80
  } cases[] = {{D3DCMP_NEVER, false, false, false},      {D3DCMP_LESS, true, false, false},
               {D3DCMP_EQUAL, false, true, false},       {D3DCMP_LESSEQUAL, true, true, false},
               {D3DCMP_GREATER, false, false, true},     {D3DCMP_NOTEQUAL, true, false, true},
               {D3DCMP_GREATEREQUAL, false, true, true}, {D3DCMP_ALWAYS, true, true, true}};
  for (const Case& c : cases) {
    Rs(D3DRS_ALPHAFUNC, c.func);
    const std::pair<D3DCOLOR, bool> alphas[] = {
        {0x7FFFFFFF, c.below}, {0x80FFFFFF, c.equal}, {0x81FFFFFF, c.above}};
    for (const auto& [color, drawn] : alphas) {
      Clear(kBlack);
      DrawQuad(color);
      // The three colours differ from black in their colour channels, so a pixel that is still
      // black means the quad was rejected. The clear before each draw removes the previous result.
      EXPECT_EQ(Pixel(5, 5) != kBlack, drawn)
          << "func " << c.func << " colour " << std::hex << color;
    }
  }
}

// Checks the blend factors one at a time on each side, then the remaining operations with fixed
// factors, and last a target without stored alpha.
TEST_F(PixelTest, BlendFactorsAndOperations) {
  // Source (0.8, 0.4, 0.2, 0.6) over destination (0.2, 0.6, 1.0, 0.4); BLENDFACTOR (0.5, 0.25, 1,
  // 0.75).
  const double S[4] = {0xCC / 255.0, 0x66 / 255.0, 0x33 / 255.0, 0x99 / 255.0};
  const double Dst[4] = {0x33 / 255.0, 0x99 / 255.0, 1.0, 0x66 / 255.0};
  const double B[4] = {0x80 / 255.0, 0x40 / 255.0, 1.0, 0xBF / 255.0};
  // Stage 0 outputs the diffuse colour as it is, so S is what reaches the blender.
  Stage(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  Stage(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
  Stage(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  Stage(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE);
  Rs(D3DRS_ALPHABLENDENABLE, TRUE);
  Rs(D3DRS_BLENDFACTOR, 0xBF8040FF);
  // Computes the expected factor for one channel. Colour factors depend on c, while alpha factors
  // give the same value for all channels; SRCALPHASAT uses 1 for alpha and a minimum for colour.
  auto factor = [&](DWORD f, int c) -> double {
    switch (f) {
      case D3DBLEND_ZERO:
        return 0;
      case D3DBLEND_ONE:
        return 1;
      case D3DBLEND_SRCCOLOR:
        return S[c];
      case D3DBLEND_INVSRCCOLOR:
        return 1 - S[c];
      case D3DBLEND_SRCALPHA:
        return S[3];
      case D3DBLEND_INVSRCALPHA:
        return 1 - S[3];
      case D3DBLEND_DESTALPHA:
        return Dst[3];
      case D3DBLEND_INVDESTALPHA:
        return 1 - Dst[3];
      case D3DBLEND_DESTCOLOR:
        return Dst[c];
      case D3DBLEND_INVDESTCOLOR:
        return 1 - Dst[c];
      case D3DBLEND_SRCALPHASAT:
        return c == 3 ? 1 : std::min(S[3], 1 - Dst[3]);
      case D3DBLEND_BLENDFACTOR:
        return B[c];
      default:
        // The loop below runs up to INVBLENDFACTOR and skips the two BOTH values, so this is the
        // one value left for the default.
        return 1 - B[c];  // INVBLENDFACTOR
    }
  };
  // Relies on the D3DBLEND values being consecutive from ZERO to INVBLENDFACTOR.
  for (DWORD f = D3DBLEND_ZERO; f <= D3DBLEND_INVBLENDFACTOR; ++f) {
    // These two set the source and the destination factor together, so they do not fit a test that
    // varies one side at a time.
    if (f == D3DBLEND_BOTHSRCALPHA || f == D3DBLEND_BOTHINVSRCALPHA) continue;
    for (int asSource = 0; asSource < 2; ++asSource) {
      SCOPED_TRACE(testing::Message() << "factor " << f << (asSource ? " source" : " destination"));
      // The other factor is ONE: result = S f + D or S + D f (saturated).
      Rs(D3DRS_SRCBLEND, asSource ? f : DWORD{D3DBLEND_ONE});
      Rs(D3DRS_DESTBLEND, asSource ? DWORD{D3DBLEND_ONE} : f);
      // The expected result is therefore D - S * f with f on the source side, or D * f - S with f
      // on the destination side. For SRCALPHA as the source factor, green is 0.6 - 0.4 * 0.6 =
      // 0.36, or 92, and red is 0.2 - 0.8 * 0.6, which is negative and clamps to 0.
      Rs(D3DRS_BLENDOP, D3DBLENDOP_REVSUBTRACT);  // D * df - S * sf
      Clear(0x663399FF);
      DrawQuad(0x99CC6633);
      double e[4];
      for (int c = 0; c < 4; ++c)
        e[c] = asSource ? Dst[c] - S[c] * factor(f, c) : Dst[c] * factor(f, c) - S[c];
      ExpectColor(Pixel(3, 3), e[0], e[1], e[2], e[3]);
    }
  }
  // MIN and MAX ignore the blend factors, so their formulas have none although the factors stay
  // set. ADD gives red 0.8 * 0.6 + 0.2 * 0.4 = 0.56; SUBTRACT gives blue 0.2 * 0.6 - 1 * 0.4,
  // which clamps to 0.
  const std::pair<DWORD, std::function<double(int)>> ops[] = {
      {D3DBLENDOP_ADD, [&](int c) { return S[c] * S[3] + Dst[c] * (1 - S[3]); }},
      {D3DBLENDOP_SUBTRACT, [&](int c) { return S[c] * S[3] - Dst[c] * (1 - S[3]); }},
      {D3DBLENDOP_MIN, [&](int c) { return std::min(S[c], Dst[c]); }},
      {D3DBLENDOP_MAX, [&](int c) { return std::max(S[c], Dst[c]); }},
  };
  Rs(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  Rs(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  for (const auto& [op, expected] : ops) {
    SCOPED_TRACE(testing::Message() << "op " << op);
    Rs(D3DRS_BLENDOP, op);
    Clear(0x663399FF);
    DrawQuad(0x99CC6633);
    ExpectColor(Pixel(3, 3), expected(0), expected(1), expected(2), expected(3));
  }
  // An X8R8G8B8 target reads destination alpha as 1.
  IDirect3DSurface9* x8 = nullptr;
  // Created lockable so that Read can access it, and 64x64 to match the depth buffer that stays
  // attached.
  ASSERT_EQ(device_->CreateRenderTarget(64, 64, D3DFMT_X8R8G8B8, D3DMULTISAMPLE_NONE, 0, TRUE, &x8,
                                        nullptr),
            D3D_OK);
  ASSERT_EQ(device_->SetRenderTarget(0, x8), D3D_OK);
  Rs(D3DRS_BLENDOP, D3DBLENDOP_ADD);
  Rs(D3DRS_SRCBLEND, D3DBLEND_DESTALPHA);
  Rs(D3DRS_DESTBLEND, D3DBLEND_ZERO);
  // Clears with alpha 0 on purpose: the source is multiplied by destination alpha, so red stays
  // 0xCC if alpha reads as 1 and would drop to 0 if the cleared value were used.
  ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0x00000000, 1.0f, 0), D3D_OK);
  DrawQuad(0x99CC6633);
  const std::uint32_t p = Read(x8)[64 * 3 + 3];
  EXPECT_NEAR(Channel(p, 2), 0xCC, 1);
  // Puts the back buffer back as the target before the temporary surface is released.
  device_->SetRenderTarget(0, backBuffer_);
  x8->Release();
}

// Compares a quad at three depths with a cleared depth of 0.5 for each function, then checks that
// depth writes can be turned off.
TEST_F(PixelTest, DepthFunctions) {
  Rs(D3DRS_ZENABLE, D3DZB_TRUE);
  struct Case {
    DWORD func;
    bool nearer, equal, farther;  // z 0.25, 0.5, 0.75 against a stored 0.5
  } cases[] = {{D3DCMP_NEVER, false, false, false},      {D3DCMP_LESS, true, false, false},
               {D3DCMP_EQUAL, false, true, false},       {D3DCMP_LESSEQUAL, true, true, false},
               {D3DCMP_GREATER, false, false, true},     {D3DCMP_NOTEQUAL, true, false, true},
               {D3DCMP_GREATEREQUAL, false, true, true}, {D3DCMP_ALWAYS, true, true, true}};
  for (const Case& c : cases) {
    const std::pair<float, bool> depths[] = {
        {0.25f, c.nearer}, {0.5f, c.equal}, {0.75f, c.farther}};
    for (const auto& [z, drawn] : depths) {
      // The depth has to be cleared again for each draw, because a quad that passes replaces the
      // stored 0.5 with its own z.
      ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, kBlack, 0.5f, 0),
                D3D_OK);
      Rs(D3DRS_ZFUNC, c.func);
      DrawQuad(kWhite, 0, z);
      EXPECT_EQ(Pixel(7, 7) == kWhite, drawn) << "func " << c.func << " z " << z;
    }
  }
  // Depth writes: a nearer quad with writes off leaves 0.5, so an equal test still passes.
  Rs(D3DRS_ZFUNC, D3DCMP_LESSEQUAL);
  ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, kBlack, 0.5f, 0),
            D3D_OK);
  Rs(D3DRS_ZWRITEENABLE, FALSE);
  DrawQuad(0xFF808080, 0, 0.25f);
  Rs(D3DRS_ZWRITEENABLE, TRUE);
  // If the nearer quad had written its depth, the buffer would hold 0.25, this test would fail at
  // 0.5 and the grey colour would remain.
  Rs(D3DRS_ZFUNC, D3DCMP_EQUAL);
  DrawQuad(kWhite, 0, 0.5f);
  EXPECT_EQ(Pixel(7, 7), kWhite);
}

// Finds out stencil values through drawing: a quad that passes an EQUAL test shows up white where
// the value matches. The D24S8 surface itself is not read.
class StencilTest : public PixelTest {
 protected:
  // Whether the stencil value of pixel (x, y) equals `value`, probed with an EQUAL draw.
  bool StencilIs(int x, int y, DWORD value) {
    // Sets up the state the probe depends on, since callers arrive with their own masks,
    // operations and modes. It does not restore that state, so a test has to set its stencil and
    // depth states again after a probe.
    Rs(D3DRS_STENCILENABLE, TRUE);
    Rs(D3DRS_TWOSIDEDSTENCILMODE, FALSE);
    Rs(D3DRS_STENCILFUNC, D3DCMP_EQUAL);
    Rs(D3DRS_STENCILREF, value);
    // Compares all eight bits, even after a test that used a narrower mask.
    Rs(D3DRS_STENCILMASK, 0xFF);
    // KEEP on all three outcomes leaves the stencil unchanged, so several probes can follow one
    // another.
    Rs(D3DRS_STENCILPASS, D3DSTENCILOP_KEEP);
    Rs(D3DRS_STENCILFAIL, D3DSTENCILOP_KEEP);
    Rs(D3DRS_STENCILZFAIL, D3DSTENCILOP_KEEP);
    // With depth testing off, what a test left in the depth buffer cannot hide the probe quad.
    Rs(D3DRS_ZENABLE, D3DZB_FALSE);
    ClearColorOnly();
    DrawQuad(kWhite);
    return Pixel(x, y) == kWhite;
  }
  void ClearColorOnly() {
    // Leaves depth and stencil alone; clearing the stencil here would erase the value being
    // probed.
    EXPECT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, kBlack, 1.0f, 0), D3D_OK);
  }
  void ClearStencil(DWORD v) {
    // Depth goes to 0.5, so quads at 0.25 and 0.75 fall on opposite sides of it.
    ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL, 0, 0.5f, v), D3D_OK);
  }
};

// Runs each operation on each of the three outcomes of the stencil and depth tests. The rows with
// 255 and 0 separate saturating from wrapping: INCRSAT holds 255 while INCR wraps to 0, and DECR
// takes 0 to 255.
TEST_F(StencilTest, OperationsOnPassFailAndDepthFail) {
  struct Case {
    DWORD op;
    DWORD start;
    DWORD expected;  // with STENCILREF 0x5A and WRITEMASK 0xFF
  } cases[] = {{D3DSTENCILOP_KEEP, 7, 7},         {D3DSTENCILOP_ZERO, 7, 0},
               {D3DSTENCILOP_REPLACE, 7, 0x5A},   {D3DSTENCILOP_INCRSAT, 255, 255},
               {D3DSTENCILOP_INCRSAT, 7, 8},      {D3DSTENCILOP_DECRSAT, 0, 0},
               {D3DSTENCILOP_INVERT, 0x0F, 0xF0}, {D3DSTENCILOP_INCR, 255, 0},
               {D3DSTENCILOP_DECR, 0, 255},       {D3DSTENCILOP_DECR, 7, 6}};
  // Which op runs: stencil fails (func NEVER), depth fails (z 0.75 against 0.5), both pass.
  enum Path { kFail, kZFail, kPass };
  for (Path path : {kFail, kZFail, kPass}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "path " << path << " op " << c.op << " start " << c.start);
      ClearStencil(c.start);
      // These states are set again for each case because the StencilIs call at the end of the
      // previous one changed several of them.
      Rs(D3DRS_STENCILENABLE, TRUE);
      Rs(D3DRS_ZENABLE, D3DZB_TRUE);
      Rs(D3DRS_ZFUNC, D3DCMP_LESSEQUAL);
      Rs(D3DRS_STENCILREF, 0x5A);
      Rs(D3DRS_STENCILWRITEMASK, 0xFF);
      Rs(D3DRS_STENCILFUNC, path == kFail ? D3DCMP_NEVER : D3DCMP_ALWAYS);
      // Just the outcome under test gets the operation, and the other two keep the value. If the
      // device took the wrong outcome, the start value would remain and a row that expects a
      // change would fail.
      Rs(D3DRS_STENCILFAIL, path == kFail ? c.op : DWORD{D3DSTENCILOP_KEEP});
      Rs(D3DRS_STENCILZFAIL, path == kZFail ? c.op : DWORD{D3DSTENCILOP_KEEP});
      Rs(D3DRS_STENCILPASS, path == kPass ? c.op : DWORD{D3DSTENCILOP_KEEP});
      // With LESSEQUAL against 0.5, 0.75 fails and 0.25 passes. On the stencil-fail path the depth
      // would pass, so the NEVER function alone rejects the quad.
      DrawQuad(0xFF808080, 0, path == kZFail ? 0.75f : 0.25f);
      EXPECT_TRUE(StencilIs(9, 9, c.expected));
    }
  }
}

// The stored 0xA5 and the reference 0x35 differ as whole bytes and agree in the low four bits, so
// the quad is drawn only if the test mask is applied.
TEST_F(StencilTest, MasksApplyToTestAndWrite) {
  // Test: (ref & mask) FUNC (stored & mask); write: (old & ~wm) | (new & wm).
  ClearStencil(0xA5);
  Rs(D3DRS_STENCILENABLE, TRUE);
  Rs(D3DRS_STENCILREF, 0x35);
  Rs(D3DRS_STENCILMASK, 0x0F);  // 0x5 EQUAL 0x5
  Rs(D3DRS_STENCILFUNC, D3DCMP_EQUAL);
  // The write gives (0xA5 & 0x0F) | (0x35 & 0xF0) = 0x05 | 0x30 = 0x35. Ignoring the mask would
  // give the same byte here, since the low bits of both values are 5.
  Rs(D3DRS_STENCILWRITEMASK, 0xF0);
  Rs(D3DRS_STENCILPASS, D3DSTENCILOP_REPLACE);
  DrawQuad(kWhite);
  EXPECT_EQ(Pixel(1, 1), kWhite);
  EXPECT_TRUE(StencilIs(1, 1, 0x35));  // high nibble from ref, low nibble kept
}

// Applies the same increments and decrements in two ways, once with two-sided stencil in one draw
// and once with culling in two passes, and expects the same four stencil values from both.
TEST_F(StencilTest, TwoSidedInOnePassEqualsOneSidedInTwo) {
  // A clockwise and a counter-clockwise triangle overlapping in the middle; INCR on clockwise
  // faces and DECR on counter-clockwise ones, starting from 1.
  const std::vector<TlVertex> cw = {V(0, 0), V(48, 0), V(0, 48)};
  const std::vector<TlVertex> ccw = {V(16, 16), V(16, 64), V(64, 16)};
  // Sets the states it needs on each call, because the probes at its end switch two-sided mode off
  // and change the function and operations.
  auto run = [&](bool twoSided) {
    ClearStencil(1);
    Rs(D3DRS_STENCILENABLE, TRUE);
    Rs(D3DRS_STENCILFUNC, D3DCMP_ALWAYS);
    Rs(D3DRS_CCW_STENCILFUNC, D3DCMP_ALWAYS);
    Rs(D3DRS_STENCILWRITEMASK, 0xFF);
    if (twoSided) {
      Rs(D3DRS_TWOSIDEDSTENCILMODE, TRUE);
      Rs(D3DRS_STENCILPASS, D3DSTENCILOP_INCR);
      // Counter-clockwise faces take their operation from the CCW state, while clockwise ones use
      // the ordinary STENCILPASS. Culling must be off here so that both faces are drawn.
      Rs(D3DRS_CCW_STENCILPASS, D3DSTENCILOP_DECR);
      std::vector<TlVertex> both = cw;
      both.insert(both.end(), ccw.begin(), ccw.end());
      DrawTl(both);
    } else {
      Rs(D3DRS_TWOSIDEDSTENCILMODE, FALSE);
      Rs(D3DRS_STENCILPASS, D3DSTENCILOP_INCR);
      // Culling counter-clockwise faces leaves the clockwise triangle to be counted. Both
      // triangles are submitted in each pass, so culling does the selection.
      Rs(D3DRS_CULLMODE, D3DCULL_CCW);
      DrawTl(cw);
      DrawTl(ccw);
      Rs(D3DRS_STENCILPASS, D3DSTENCILOP_DECR);
      Rs(D3DRS_CULLMODE, D3DCULL_CW);
      DrawTl(cw);
      DrawTl(ccw);
      // The probe quad is wound clockwise, so leaving D3DCULL_CW set would cull it and make the
      // probes report false.
      Rs(D3DRS_CULLMODE, D3DCULL_NONE);
    }
    // Stencil at: only clockwise (2), only counter-clockwise (0), both (1), neither (1).
    return std::vector<bool>{StencilIs(5, 5, 2), StencilIs(40, 30, 0), StencilIs(20, 20, 1),
                             StencilIs(60, 2, 1)};
  };
  const std::vector<bool> expected{true, true, true, true};
  EXPECT_EQ(run(true), expected);
  EXPECT_EQ(run(false), expected);
}

// Red and alpha come from the source, 0xAA and 0xFF, while green 0x30 and blue 0x40 stay from the
// clear. The clear runs with the mask already set and is expected to write all four channels.
TEST_F(PixelTest, ColorWriteEnableMasksChannels) {
  Stage(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  Stage(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
  Rs(D3DRS_COLORWRITEENABLE, D3DCOLORWRITEENABLE_RED | D3DCOLORWRITEENABLE_ALPHA);
  Clear(0x10203040);
  DrawQuad(0xFFAABBCC);
  EXPECT_EQ(Pixel(2, 2), 0xFFAA3040u);
}

TEST_F(PixelTest, FlatShadingTakesTheFirstVertexColour) {
  Rs(D3DRS_SHADEMODE, D3DSHADE_FLAT);
  Stage(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  Stage(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
  // The three vertex colours differ, and pixel (50, 5) lies close to the white vertex, so
  // interpolating or taking another vertex's colour would show there.
  DrawTl({V(0, 0, 0xFF102030), V(60, 0, 0xFFFFFFFF), V(0, 60, 0xFF0000FF)});
  EXPECT_EQ(Pixel(2, 2), 0xFF102030u);
  EXPECT_EQ(Pixel(50, 5), 0xFF102030u);
  // Switches back to interpolation to check the contrast; the stage still outputs the diffuse
  // colour.
  Rs(D3DRS_SHADEMODE, D3DSHADE_GOURAUD);
  Clear(kBlack);
  // Vertices at whole coordinates sit on pixel centres, so pixel 32 is exactly halfway along the
  // top edge, which the top-left fill rule includes. The value 127.5 lets either 127 or 128 pass.
  DrawTl({V(0, 0, 0xFF000000), V(64, 0, 0xFFFF0000), V(0, 64, 0xFF000000)});
  // Red grows linearly with x: at pixel 32, 32/64 of 255.
  EXPECT_NEAR(Channel(Pixel(32, 0), 2), 127.5, 1.0);
}

}  // namespace
