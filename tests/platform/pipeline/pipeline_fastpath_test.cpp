// The specialised pixel routines (one texture selected as the colour; span blends of
// screen-aligned quads through per-draw tables; one texture modulating the diffuse colour under
// depth tests and blending, in its 4-, 8- and 16-lane block forms and its 8- and 16-lane batch
// forms for the pixels of several small triangles) against the general routine, and
// the sampler's power-of-two mirror addressing against the addressing rule.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "pipeline_fixture.h"

namespace {

constexpr std::uint32_t kWhite = 0xFFFFFFFF;

class FastPathTest : public PipelineTest {
 protected:
  void Rs(D3DRENDERSTATETYPE s, DWORD v) { ASSERT_EQ(device_->SetRenderState(s, v), D3D_OK); }
  void Stage(D3DTEXTURESTAGESTATETYPE t, DWORD v) {
    ASSERT_EQ(device_->SetTextureStageState(0, t, v), D3D_OK);
  }
  void Sampler(D3DSAMPLERSTATETYPE t, DWORD v) {
    ASSERT_EQ(device_->SetSamplerState(0, t, v), D3D_OK);
  }

  // Binds an A8R8G8B8 target of w x h with a depth buffer of its size (the device's own is the
  // back buffer's size and would clip the draws) until EndObjectDraws.
  void BindTarget(UINT w, UINT h) {
    ASSERT_EQ(device_->CreateRenderTarget(w, h, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, TRUE,
                                          &target_, nullptr),
              D3D_OK);
    ASSERT_EQ(device_->CreateDepthStencilSurface(w, h, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                                 &depth_, nullptr),
              D3D_OK);
    ASSERT_EQ(device_->GetDepthStencilSurface(&ownDepth_), D3D_OK);
    device_->SetRenderTarget(0, target_);
    device_->SetDepthStencilSurface(depth_);
  }
  // Ends the object draws on a bound target: the texture goes, the target and depth buffer are
  // unbound, and the tests, blending and specular add are off again.
  void EndObjectDraws(IDirect3DTexture9* texture) {
    device_->SetTexture(0, nullptr);
    device_->SetRenderTarget(0, backBuffer_);
    device_->SetDepthStencilSurface(ownDepth_);
    for (IDirect3DSurface9** s : {&ownDepth_, &depth_, &target_}) {
      if (*s != nullptr) (*s)->Release();
      *s = nullptr;
    }
    texture->Release();
    Rs(D3DRS_ZENABLE, D3DZB_FALSE);
    Rs(D3DRS_ALPHABLENDENABLE, FALSE);
    Rs(D3DRS_SPECULARENABLE, FALSE);
  }

  // The object draws' states: the texture modulating the diffuse colour and alpha with the
  // specular colour added, bilinear without mip levels, blended source alpha over its inverse.
  void UseObjectStates(IDirect3DTexture9* texture) {
    device_->SetTexture(0, texture);
    Rs(D3DRS_ALPHABLENDENABLE, TRUE);
    Rs(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    Rs(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    Rs(D3DRS_SPECULARENABLE, TRUE);
    Stage(D3DTSS_COLOROP, D3DTOP_MODULATE);
    Stage(D3DTSS_COLORARG1, D3DTA_TEXTURE);
    Stage(D3DTSS_COLORARG2, D3DTA_CURRENT);
    Stage(D3DTSS_ALPHAOP, D3DTOP_MODULATE);
    Stage(D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    Stage(D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
    Sampler(D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
    Sampler(D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
    Sampler(D3DSAMP_MIPFILTER, D3DTEXF_NONE);
    ASSERT_EQ(device_->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_SPECULAR | D3DFVF_TEX1),
              D3D_OK);
  }

  // The composition's states: the texture's colour at `weight` (the texture factor's alpha)
  // over the target at 255 - weight, bilinear.
  void UseCompositeStates(IDirect3DTexture9* texture, DWORD weight) {
    device_->SetTexture(0, texture);
    Rs(D3DRS_ALPHABLENDENABLE, TRUE);
    Rs(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    Rs(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    Rs(D3DRS_TEXTUREFACTOR, weight << 24);
    Stage(D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    Stage(D3DTSS_COLORARG1, D3DTA_TEXTURE);
    Stage(D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    Stage(D3DTSS_ALPHAARG1, D3DTA_TFACTOR);
    Sampler(D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
    Sampler(D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
  }

  IDirect3DSurface9* target_ = nullptr;
  IDirect3DSurface9* depth_ = nullptr;
  IDirect3DSurface9* ownDepth_ = nullptr;
};

// The routines draws are checked with: the general one, whose picture the others must equal,
// then the fast paths in their 4-lane forms (AVX-512 allowed: wide lanes off must keep them),
// in their 8-lane forms (which run only on CPUs with AVX2; elsewhere that entry repeats the
// 4-lane one) with AVX-512 off, as on CPUs without it, and in their 16-lane forms (which run
// only on CPUs with AVX-512; elsewhere that entry repeats the 8-lane one).
struct Routine {
  const char* name;
  bool fast, wide, avx512;
};
constexpr Routine kRoutines[] = {{"general", false, false, false},
                                 {"4 lanes", true, false, true},
                                 {"8 lanes", true, true, false},
                                 {"16 lanes", true, true, true}};
constexpr std::size_t kRoutineCount = std::size(kRoutines);

void UseRoutine(const Routine& r) {
  platform::SetPipelineFastPaths(r.fast);
  platform::SetPipelineWideLanes(r.wide);
  platform::SetPipelineAvx512Lanes(r.avx512);
}

void ExpectPicturesOfEveryRoutineEqual(
    const std::vector<std::uint32_t> (&pictures)[kRoutineCount]) {
  for (std::size_t k = 1; k < kRoutineCount; ++k)
    EXPECT_TRUE(pictures[k] == pictures[0]) << kRoutines[k].name;
}

// Texels that vary in every channel, alpha included.
std::vector<std::uint32_t> Gradient(UINT w, UINT h) {
  std::vector<std::uint32_t> t(w * h);
  for (UINT y = 0; y < h; ++y)
    for (UINT x = 0; x < w; ++x)
      t[y * w + x] = (x * 37 + y * 11) % 256 << 24 | (x * 5 + 3) % 256 << 16 |
                     (y * 7 + 100) % 256 << 8 | (x * y + 17) % 256;
  return t;
}

// A composition-like draw over a target that already holds a picture: the target's own
// previous content blended with a texture of its size (or another size), in many state
// combinations. The specialised routines must write exactly what the general one writes.
TEST_F(FastPathTest, TextureBlendsMatchTheGeneralRoutine) {
  constexpr UINT kW = 61, kH = 37;  // partial blocks and tiles on every side
  struct Case {
    const char* name;
    D3DFORMAT target;
    DWORD filter;
    DWORD alphaArg;  // D3DTA_TFACTOR, D3DTA_TEXTURE or D3DTA_DIFFUSE
    DWORD src, dst;
    bool specular;
    float offset;  // 0.5: texel centres on pixel centres
    UINT texW, texH;
    bool triangle;  // one triangle instead of a screen-aligned quad
  } cases[] = {
      {"composite", D3DFMT_X8R8G8B8, D3DTEXF_LINEAR, D3DTA_TFACTOR, D3DBLEND_SRCALPHA,
       D3DBLEND_INVSRCALPHA, true, 0.5f, kW, kH, false},
      {"composite with alpha", D3DFMT_A8R8G8B8, D3DTEXF_LINEAR, D3DTA_TFACTOR, D3DBLEND_SRCALPHA,
       D3DBLEND_INVSRCALPHA, false, 0.5f, kW, kH, false},
      {"blend factor", D3DFMT_A8R8G8B8, D3DTEXF_LINEAR, D3DTA_TEXTURE, D3DBLEND_BLENDFACTOR,
       D3DBLEND_INVBLENDFACTOR, true, 0.5f, kW, kH, false},
      // Span blends whose factors are the blend factor, a different one in every channel.
      {"span, blend factor", D3DFMT_A8R8G8B8, D3DTEXF_LINEAR, D3DTA_TFACTOR, D3DBLEND_BLENDFACTOR,
       D3DBLEND_INVBLENDFACTOR, false, 0.5f, kW, kH, false},
      {"span, inverse blend factor", D3DFMT_X8R8G8B8, D3DTEXF_POINT, D3DTA_TFACTOR,
       D3DBLEND_INVBLENDFACTOR, D3DBLEND_BLENDFACTOR, false, 0.5f, kW, kH, false},
      {"add", D3DFMT_A8R8G8B8, D3DTEXF_POINT, D3DTA_TFACTOR, D3DBLEND_ONE, D3DBLEND_ONE, false,
       0.5f, kW, kH, false},
      {"point, off centre", D3DFMT_X8R8G8B8, D3DTEXF_POINT, D3DTA_TFACTOR, D3DBLEND_SRCALPHA,
       D3DBLEND_INVSRCALPHA, false, 0.3f, kW, kH, false},
      {"linear, off centre", D3DFMT_A8R8G8B8, D3DTEXF_LINEAR, D3DTA_TFACTOR, D3DBLEND_SRCALPHA,
       D3DBLEND_INVSRCALPHA, true, 0.0f, kW, kH, false},
      {"magnified", D3DFMT_A8R8G8B8, D3DTEXF_LINEAR, D3DTA_TFACTOR, D3DBLEND_INVSRCALPHA,
       D3DBLEND_SRCALPHA, false, 0.5f, 16, 8, false},
      {"point, magnified", D3DFMT_A8R8G8B8, D3DTEXF_POINT, D3DTA_TFACTOR, D3DBLEND_SRCALPHA,
       D3DBLEND_INVSRCALPHA, true, 0.5f, 16, 8, false},
      {"point, minified", D3DFMT_X8R8G8B8, D3DTEXF_POINT, D3DTA_TFACTOR, D3DBLEND_SRCALPHA,
       D3DBLEND_INVSRCALPHA, false, 0.5f, 97, 53, false},
      {"diffuse alpha", D3DFMT_A8R8G8B8, D3DTEXF_LINEAR, D3DTA_DIFFUSE, D3DBLEND_SRCALPHA,
       D3DBLEND_INVSRCALPHA, true, 0.5f, kW, kH, false},
      {"triangle", D3DFMT_A8R8G8B8, D3DTEXF_LINEAR, D3DTA_TFACTOR, D3DBLEND_SRCALPHA,
       D3DBLEND_INVSRCALPHA, true, 0.5f, kW, kH, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IDirect3DSurface9* target = nullptr;
    ASSERT_EQ(device_->CreateRenderTarget(kW, kH, c.target, D3DMULTISAMPLE_NONE, 0, TRUE, &target,
                                          nullptr),
              D3D_OK);
    IDirect3DTexture9* tex = MakeTexture(c.texW, c.texH, Gradient(c.texW, c.texH));
    ASSERT_NE(tex, nullptr);
    const float w = static_cast<float>(kW) - c.offset, h = static_cast<float>(kH) - c.offset;
    const float o = -c.offset;
    const D3DCOLOR diffuse = 0x9DFFFFFF;
    std::vector<TlVertex> geometry =
        c.triangle ? std::vector<TlVertex>{V(o, o, diffuse, 0, 0), V(w, 3, diffuse, 1, 0.1f),
                                           V(5, h, diffuse, 0.2f, 1)}
                   : std::vector<TlVertex>{V(o, o, diffuse, 0, 0), V(w, o, diffuse, 1, 0),
                                           V(o, h, diffuse, 0, 1), V(w, h, diffuse, 1, 1)};
    std::vector<std::uint32_t> pictures[kRoutineCount];
    for (std::size_t k = 0; k < kRoutineCount; ++k) {
      UseRoutine(kRoutines[k]);
      device_->SetRenderTarget(0, target);
      // The picture underneath: a gradient in every channel from a first, unblended draw.
      Rs(D3DRS_ALPHABLENDENABLE, FALSE);
      Rs(D3DRS_SPECULARENABLE, FALSE);
      device_->SetTexture(0, tex);
      Stage(D3DTSS_COLOROP, D3DTOP_SELECTARG2);
      Stage(D3DTSS_COLORARG2, D3DTA_DIFFUSE);
      Stage(D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
      Stage(D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
      device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0x40302010, 1.0f, 0);
      DrawTl(
          {V(0, 0, 0xFF0000FF), V(kW, 0, 0x80FF0000), V(0, kH, 0x2000FF00), V(kW, kH, 0xF0FFFFFF)},
          D3DPT_TRIANGLESTRIP);
      // The blend under test.
      Rs(D3DRS_ALPHABLENDENABLE, TRUE);
      Rs(D3DRS_SRCBLEND, c.src);
      Rs(D3DRS_DESTBLEND, c.dst);
      Rs(D3DRS_SPECULARENABLE, c.specular ? TRUE : FALSE);
      Rs(D3DRS_TEXTUREFACTOR, 0x6B000000);
      Rs(D3DRS_BLENDFACTOR, 0x80C04020);
      Stage(D3DTSS_COLOROP, D3DTOP_SELECTARG1);
      Stage(D3DTSS_COLORARG1, D3DTA_TEXTURE);
      Stage(D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
      Stage(D3DTSS_ALPHAARG1, c.alphaArg);
      Sampler(D3DSAMP_MINFILTER, c.filter);
      Sampler(D3DSAMP_MAGFILTER, c.filter);
      Sampler(D3DSAMP_ADDRESSU, D3DTADDRESS_MIRROR);
      Sampler(D3DSAMP_ADDRESSV, D3DTADDRESS_MIRROR);
      DrawTl(geometry, c.triangle ? D3DPT_TRIANGLELIST : D3DPT_TRIANGLESTRIP);
      pictures[k] = Read(target);
    }
    ExpectPicturesOfEveryRoutineEqual(pictures);
    std::vector<std::uint32_t> distinct = pictures[0];
    std::sort(distinct.begin(), distinct.end());
    EXPECT_GT(std::unique(distinct.begin(), distinct.end()) - distinct.begin(), 200);
    device_->SetTexture(0, nullptr);
    device_->SetRenderTarget(0, backBuffer_);
    tex->Release();
    target->Release();
  }
  Rs(D3DRS_ALPHABLENDENABLE, FALSE);
  Rs(D3DRS_SPECULARENABLE, FALSE);
}

// The composite of every pass over a target several tiles wide and high, of odd size, from a
// quad that starts and ends inside tiles: each tile blends its own part of the rectangle, rows
// of every length the 16-, 8- and 4-lane forms and the single pixels split between them.
TEST_F(FastPathTest, CompositeAcrossTilesMatchesTheGeneralRoutine) {
  constexpr UINT kW = 157, kH = 75;
  IDirect3DSurface9* target = nullptr;
  ASSERT_EQ(device_->CreateRenderTarget(kW, kH, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, TRUE,
                                        &target, nullptr),
            D3D_OK);
  IDirect3DTexture9* tex = MakeTexture(kW, kH, Gradient(kW, kH));
  ASSERT_NE(tex, nullptr);
  // Pixels [3, 151) x [1, 70), texel centres on pixel centres.
  auto corner = [&](float x, float y) {
    return V(x - 0.5f, y - 0.5f, kWhite, x / static_cast<float>(kW), y / static_cast<float>(kH));
  };
  const std::vector<TlVertex> quad = {corner(3, 1), corner(151, 1), corner(3, 70), corner(151, 70)};
  // The picture underneath: a gradient in every channel from an unblended draw.
  auto drawUnderneath = [&] {
    device_->SetRenderTarget(0, target);
    Rs(D3DRS_ALPHABLENDENABLE, FALSE);
    device_->SetTexture(0, nullptr);
    Stage(D3DTSS_COLOROP, D3DTOP_SELECTARG2);
    Stage(D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    Stage(D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
    Stage(D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
    device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0x40302010, 1.0f, 0);
    DrawTl({V(0, 0, 0xFF0000FF), V(kW, 0, 0x80FF0000), V(0, kH, 0x2000FF00), V(kW, kH, 0xF0FFFFFF)},
           D3DPT_TRIANGLESTRIP);
  };
  std::vector<std::uint32_t> pictures[kRoutineCount];
  for (std::size_t k = 0; k < kRoutineCount; ++k) {
    UseRoutine(kRoutines[k]);
    drawUnderneath();
    // Pass 3 of a running average: weight 255 / 4.
    UseCompositeStates(tex, 63);
    DrawTl(quad, D3DPT_TRIANGLESTRIP);
    pictures[k] = Read(target);
  }
  ExpectPicturesOfEveryRoutineEqual(pictures);
  // Outside the quad the picture underneath stays; inside, the blend changed it.
  drawUnderneath();
  const std::vector<std::uint32_t> underneath = Read(target);
  int changedInside = 0;
  for (UINT y = 0; y < kH; ++y) {
    for (UINT x = 0; x < kW; ++x) {
      const bool inside = x >= 3 && x < 151 && y >= 1 && y < 70;
      const std::size_t i = y * kW + x;
      if (inside) {
        changedInside += pictures[0][i] != underneath[i];
      } else {
        ASSERT_EQ(pictures[0][i], underneath[i]) << x << "," << y;
      }
    }
  }
  EXPECT_GT(changedInside, 148 * 69 / 4);
  device_->SetTexture(0, nullptr);
  device_->SetRenderTarget(0, backBuffer_);
  Rs(D3DRS_ALPHABLENDENABLE, FALSE);
  tex->Release();
  target->Release();
}

// XYZRHW | DIFFUSE | SPECULAR | TEX1.
struct LitVertex {
  float x, y, z, rhw;
  D3DCOLOR diffuse, specular;
  float u, v;
};

// Small triangles with perspective, scattered over a w x h target: partial rows of every
// shape, texture coordinates far outside [0, 1] (across the texture's edges), diffuse alpha
// 0 and 255 among others and specular colours that saturate the sum. Two large triangles
// cover whole blocks. `shift` moves every triangle and its depth so that a second draw
// partly passes and partly fails the first one's depth.
std::vector<LitVertex> ObjectTriangles(UINT w, UINT h, float shift) {
  std::vector<LitVertex> v;
  std::uint32_t seed = 12345u + static_cast<std::uint32_t>(shift * 100.0f);
  auto next = [&seed](float lo, float hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(seed >> 8) / 16777216.0f;
  };
  static constexpr D3DCOLOR kDiffuse[] = {0xFFFFFFFF, 0x00FF8040, 0x80C0E0FF,
                                          0xFF102030, 0x01FFFFFF, 0xFE7F7F7F};
  static constexpr D3DCOLOR kSpecular[] = {0x00000000, 0x00FFFFFF, 0x00C06020, 0x00010203};
  auto vertex = [&](float x, float y, int i) {
    const float rhw = next(0.25f, 2.0f);
    return LitVertex{x + shift,
                     y + shift * 0.5f,
                     next(0.1f, 0.9f) - shift * 0.05f,
                     rhw,
                     kDiffuse[static_cast<std::size_t>(i) % 6],
                     kSpecular[static_cast<std::size_t>(i) % 4],
                     next(-2.3f, 3.1f) * rhw,
                     next(-1.7f, 2.9f) * rhw};
  };
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  int n = 0;
  for (float y = -2.0f; y < fh; y += 4.5f) {
    for (float x = -3.0f; x < fw; x += 5.25f) {
      const float cx = x + next(0.0f, 3.0f), cy = y + next(0.0f, 3.0f);
      v.push_back(vertex(cx, cy, n++));
      v.push_back(vertex(cx + next(1.0f, 7.0f), cy + next(-2.0f, 3.0f), n++));
      v.push_back(vertex(cx + next(-2.0f, 3.0f), cy + next(1.0f, 6.0f), n++));
    }
  }
  v.push_back(vertex(0.0f, 0.0f, n++));
  v.push_back(vertex(fw, 2.0f, n++));
  v.push_back(vertex(3.0f, fh, n++));
  v.push_back(vertex(fw, fh * 0.3f, n++));
  v.push_back(vertex(fw * 0.7f, fh, n++));
  v.push_back(vertex(fw * 0.2f, fh * 0.6f, n++));
  return v;
}

// Object draws: one texture modulating the diffuse colour, the specular colour added, depth
// tested and written, blended by source alpha (and the variations around that which the
// object routine serves or hands to the general routine). Every picture must equal the
// general routine's.
TEST_F(FastPathTest, ObjectDrawsMatchTheGeneralRoutine) {
  constexpr UINT kW = 61, kH = 37;  // partial blocks and tiles on every side
  struct Case {
    const char* name;
    D3DFORMAT target, texture;
    UINT texW, texH, levels;
    DWORD filter, mipFilter, address;
    DWORD alphaOp, alphaArg1, alphaArg2;
    bool blend, specular, flat;
    DWORD depthFunc;  // 0: no depth test
    float clearDepth;
  } cases[] = {
      {"object draw", D3DFMT_X8R8G8B8, D3DFMT_X8R8G8B8, 64, 32, 1, D3DTEXF_LINEAR, D3DTEXF_LINEAR,
       D3DTADDRESS_MIRROR, D3DTOP_MODULATE, D3DTA_DIFFUSE, D3DTA_TEXTURE, true, true, false,
       D3DCMP_LESSEQUAL, 1.0f},
      {"texture alpha, alpha target", D3DFMT_A8R8G8B8, D3DFMT_A8R8G8B8, 16, 64, 1, D3DTEXF_LINEAR,
       D3DTEXF_NONE, D3DTADDRESS_MIRROR, D3DTOP_MODULATE, D3DTA_TEXTURE, D3DTA_CURRENT, true, true,
       false, D3DCMP_LESSEQUAL, 1.0f},
      {"wrap", D3DFMT_A8R8G8B8, D3DFMT_A8R8G8B8, 32, 32, 1, D3DTEXF_LINEAR, D3DTEXF_NONE,
       D3DTADDRESS_WRAP, D3DTOP_MODULATE, D3DTA_DIFFUSE, D3DTA_TEXTURE, true, true, false,
       D3DCMP_LESS, 1.0f},
      {"clamp, other size", D3DFMT_A8R8G8B8, D3DFMT_A8R8G8B8, 23, 13, 1, D3DTEXF_LINEAR,
       D3DTEXF_NONE, D3DTADDRESS_CLAMP, D3DTOP_MODULATE, D3DTA_DIFFUSE, D3DTA_TEXTURE, true, false,
       false, D3DCMP_GREATEREQUAL, 0.0f},
      {"texture alpha selected", D3DFMT_A8R8G8B8, D3DFMT_A8R8G8B8, 32, 16, 1, D3DTEXF_LINEAR,
       D3DTEXF_NONE, D3DTADDRESS_WRAP, D3DTOP_SELECTARG1, D3DTA_TEXTURE, D3DTA_DIFFUSE, true, true,
       false, D3DCMP_LESSEQUAL, 1.0f},
      {"diffuse alpha selected", D3DFMT_A8R8G8B8, D3DFMT_A8R8G8B8, 32, 16, 1, D3DTEXF_LINEAR,
       D3DTEXF_NONE, D3DTADDRESS_MIRROR, D3DTOP_SELECTARG2, D3DTA_TEXTURE, D3DTA_DIFFUSE, true,
       false, false, D3DCMP_LESSEQUAL, 1.0f},
      {"alpha disabled", D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8, 32, 16, 1, D3DTEXF_LINEAR, D3DTEXF_NONE,
       D3DTADDRESS_MIRROR, D3DTOP_DISABLE, D3DTA_TEXTURE, D3DTA_DIFFUSE, true, true, false,
       D3DCMP_LESSEQUAL, 1.0f},
      {"no blending", D3DFMT_A8R8G8B8, D3DFMT_A8R8G8B8, 64, 64, 1, D3DTEXF_LINEAR, D3DTEXF_NONE,
       D3DTADDRESS_MIRROR, D3DTOP_MODULATE, D3DTA_DIFFUSE, D3DTA_TEXTURE, false, true, false,
       D3DCMP_LESSEQUAL, 1.0f},
      {"no depth", D3DFMT_A8R8G8B8, D3DFMT_X8R8G8B8, 64, 64, 1, D3DTEXF_LINEAR, D3DTEXF_NONE,
       D3DTADDRESS_WRAP, D3DTOP_MODULATE, D3DTA_DIFFUSE, D3DTA_TEXTURE, true, true, false, 0, 1.0f},
      {"flat shading", D3DFMT_A8R8G8B8, D3DFMT_A8R8G8B8, 32, 32, 1, D3DTEXF_LINEAR, D3DTEXF_NONE,
       D3DTADDRESS_MIRROR, D3DTOP_MODULATE, D3DTA_DIFFUSE, D3DTA_TEXTURE, true, true, true,
       D3DCMP_LESSEQUAL, 1.0f},
      {"mip levels unused", D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8, 32, 32, 3, D3DTEXF_LINEAR,
       D3DTEXF_NONE, D3DTADDRESS_MIRROR, D3DTOP_MODULATE, D3DTA_DIFFUSE, D3DTA_TEXTURE, true, true,
       false, D3DCMP_LESSEQUAL, 1.0f},
      // Sampler states the object routine hands to the general routine.
      {"trilinear", D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8, 32, 32, 3, D3DTEXF_LINEAR, D3DTEXF_LINEAR,
       D3DTADDRESS_WRAP, D3DTOP_MODULATE, D3DTA_DIFFUSE, D3DTA_TEXTURE, true, true, false,
       D3DCMP_LESSEQUAL, 1.0f},
      {"point", D3DFMT_A8R8G8B8, D3DFMT_A8R8G8B8, 32, 32, 1, D3DTEXF_POINT, D3DTEXF_NONE,
       D3DTADDRESS_MIRROR, D3DTOP_MODULATE, D3DTA_DIFFUSE, D3DTA_TEXTURE, true, true, false,
       D3DCMP_LESSEQUAL, 1.0f},
      {"border", D3DFMT_A8R8G8B8, D3DFMT_A8R8G8B8, 32, 32, 1, D3DTEXF_LINEAR, D3DTEXF_NONE,
       D3DTADDRESS_BORDER, D3DTOP_MODULATE, D3DTA_DIFFUSE, D3DTA_TEXTURE, true, true, false,
       D3DCMP_LESSEQUAL, 1.0f},
      {"wrap, other size", D3DFMT_A8R8G8B8, D3DFMT_A8R8G8B8, 24, 32, 1, D3DTEXF_LINEAR,
       D3DTEXF_NONE, D3DTADDRESS_WRAP, D3DTOP_MODULATE, D3DTA_DIFFUSE, D3DTA_TEXTURE, true, true,
       false, D3DCMP_LESSEQUAL, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IDirect3DSurface9* target = nullptr;
    ASSERT_EQ(device_->CreateRenderTarget(kW, kH, c.target, D3DMULTISAMPLE_NONE, 0, TRUE, &target,
                                          nullptr),
              D3D_OK);
    IDirect3DTexture9* tex =
        MakeTexture(c.texW, c.texH, Gradient(c.texW, c.texH), c.levels, c.texture);
    ASSERT_NE(tex, nullptr);
    for (UINT l = 1; l < c.levels; ++l) {
      const UINT lw = std::max(c.texW >> l, 1u), lh = std::max(c.texH >> l, 1u);
      std::vector<std::uint32_t> texels = Gradient(lw, lh);
      for (std::uint32_t& t : texels) t ^= 0x00FF00FFu * l;  // levels differ visibly
      FillLevel(tex, l, lw, lh, texels);
    }
    const std::vector<LitVertex> first = ObjectTriangles(kW, kH, 0.0f);
    const std::vector<LitVertex> second = ObjectTriangles(kW, kH, 1.5f);
    std::vector<std::uint32_t> pictures[kRoutineCount], underneath;
    for (std::size_t k = 0; k < kRoutineCount; ++k) {
      UseRoutine(kRoutines[k]);
      device_->SetRenderTarget(0, target);
      // The picture underneath: a gradient in every channel from a first, unblended draw.
      Rs(D3DRS_ZENABLE, D3DZB_FALSE);
      Rs(D3DRS_ALPHABLENDENABLE, FALSE);
      Rs(D3DRS_SPECULARENABLE, FALSE);
      Rs(D3DRS_SHADEMODE, D3DSHADE_GOURAUD);
      device_->SetTexture(0, nullptr);
      Stage(D3DTSS_COLOROP, D3DTOP_SELECTARG2);
      Stage(D3DTSS_COLORARG2, D3DTA_DIFFUSE);
      Stage(D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
      Stage(D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
      ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0x40302010,
                               c.clearDepth, 0),
                D3D_OK);
      DrawTl(
          {V(0, 0, 0xFF0000FF), V(kW, 0, 0x80FF0000), V(0, kH, 0x2000FF00), V(kW, kH, 0xF0FFFFFF)},
          D3DPT_TRIANGLESTRIP);
      underneath = Read(target);
      // The draws under test: the second one's depth test sees the first one's depth, the
      // third one repeats the first, meeting equal depths.
      device_->SetTexture(0, tex);
      Rs(D3DRS_ZENABLE, c.depthFunc != 0 ? D3DZB_TRUE : D3DZB_FALSE);
      Rs(D3DRS_ZWRITEENABLE, TRUE);
      Rs(D3DRS_ZFUNC, c.depthFunc != 0 ? c.depthFunc : DWORD{D3DCMP_ALWAYS});
      Rs(D3DRS_ALPHABLENDENABLE, c.blend ? TRUE : FALSE);
      Rs(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
      Rs(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
      Rs(D3DRS_SPECULARENABLE, c.specular ? TRUE : FALSE);
      Rs(D3DRS_SHADEMODE, c.flat ? D3DSHADE_FLAT : D3DSHADE_GOURAUD);
      Stage(D3DTSS_COLOROP, D3DTOP_MODULATE);
      Stage(D3DTSS_COLORARG1, D3DTA_TEXTURE);
      Stage(D3DTSS_COLORARG2, D3DTA_CURRENT);
      Stage(D3DTSS_ALPHAOP, c.alphaOp);
      Stage(D3DTSS_ALPHAARG1, c.alphaArg1);
      Stage(D3DTSS_ALPHAARG2, c.alphaArg2);
      Sampler(D3DSAMP_MINFILTER, c.filter);
      Sampler(D3DSAMP_MAGFILTER, c.filter);
      Sampler(D3DSAMP_MIPFILTER, c.mipFilter);
      Sampler(D3DSAMP_ADDRESSU, c.address);
      Sampler(D3DSAMP_ADDRESSV, c.address);
      Sampler(D3DSAMP_BORDERCOLOR, 0x80FF4020);
      ASSERT_EQ(device_->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_SPECULAR | D3DFVF_TEX1),
                D3D_OK);
      for (const std::vector<LitVertex>* v : {&first, &second, &first})
        ASSERT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST, static_cast<UINT>(v->size() / 3),
                                           v->data(), sizeof(LitVertex)),
                  D3D_OK);
      pictures[k] = Read(target);
    }
    ExpectPicturesOfEveryRoutineEqual(pictures);
    // The draws cover most of the target with many colours.
    int drawn = 0;
    for (std::size_t i = 0; i < underneath.size(); ++i) drawn += pictures[0][i] != underneath[i];
    EXPECT_GT(drawn, static_cast<int>(kW * kH) / 2);
    std::vector<std::uint32_t> distinct = pictures[0];
    std::sort(distinct.begin(), distinct.end());
    EXPECT_GT(std::unique(distinct.begin(), distinct.end()) - distinct.begin(), 500);
    device_->SetTexture(0, nullptr);
    device_->SetRenderTarget(0, backBuffer_);
    tex->Release();
    target->Release();
  }
  Rs(D3DRS_ZENABLE, D3DZB_FALSE);
  Rs(D3DRS_ALPHABLENDENABLE, FALSE);
  Rs(D3DRS_SPECULARENABLE, FALSE);
  Rs(D3DRS_SHADEMODE, D3DSHADE_GOURAUD);
  Sampler(D3DSAMP_MIPFILTER, D3DTEXF_NONE);
}

// Object draws of shapes the rasterizer hands to the object routine a block at a time, on a
// target of several tiles: slivers thinner than a block along rows and columns, across tile
// edges, a block-sized triangle on a tile corner, a few pixels on each of many rows, single
// pixels and large triangles with whole and partial blocks. Each shape is drawn twice, the
// second time moved and partly behind the first, so that some pixels of a block fail the depth
// test. Every picture must equal the general routine's.
TEST_F(FastPathTest, ObjectShapesAcrossTilesMatchTheGeneralRoutine) {
  constexpr UINT kW = 150, kH = 100;  // tile edges at x = 64, 128 and y = 64
  struct Point {
    float x, y;
  };
  struct Case {
    const char* name;
    std::vector<Point> corners;  // triangle list
    Point move;                  // of the second draw
  } cases[] = {
      {"sliver along a row", {{50.0f, 63.6f}, {80.0f, 63.9f}, {50.2f, 64.4f}}, {0.7f, 0.0f}},
      {"sliver down a column", {{63.7f, 40.0f}, {64.3f, 40.0f}, {64.1f, 90.0f}}, {0.0f, 0.6f}},
      {"diagonal sliver", {{10.0f, 10.0f}, {145.0f, 96.0f}, {11.0f, 12.5f}}, {0.4f, -0.3f}},
      {"block on a tile corner", {{60.0f, 60.0f}, {68.0f, 60.0f}, {60.0f, 68.0f}}, {1.0f, 1.0f}},
      {"few pixels on many rows", {{100.0f, 2.0f}, {103.0f, 2.0f}, {101.5f, 97.0f}}, {0.5f, 0.5f}},
      {"single pixels",
       {{70.2f, 70.2f},
        {71.1f, 70.4f},
        {70.4f, 71.3f},
        {127.6f, 63.6f},
        {128.4f, 63.7f},
        {127.8f, 64.4f}},
       {0.1f, 0.1f}},
      {"large triangles",
       {{5.0f, 5.0f},
        {145.0f, 30.0f},
        {40.0f, 98.0f},
        {149.0f, 99.0f},
        {60.0f, 70.0f},
        {150.0f, 20.0f}},
       {2.5f, 1.5f}},
  };
  BindTarget(kW, kH);
  IDirect3DTexture9* tex = MakeTexture(32, 16, Gradient(32, 16), 1, D3DFMT_A8R8G8B8);
  ASSERT_NE(tex, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vertices = [&](Point move, float baseZ) {
      static constexpr D3DCOLOR kDiffuse[] = {0xFFFFFFFF, 0x80C0E0FF, 0xFE7F7F7F};
      static constexpr D3DCOLOR kSpecular[] = {0x00C06020, 0x00FFFFFF, 0x00000000};
      std::vector<LitVertex> v;
      for (std::size_t i = 0; i < c.corners.size(); ++i) {
        const float rhw = 0.5f + 0.25f * static_cast<float>(i % 5);
        const float z = baseZ + 0.1f * static_cast<float>(i % 3);
        v.push_back(LitVertex{c.corners[i].x + move.x, c.corners[i].y + move.y, z, rhw,
                              kDiffuse[i % 3], kSpecular[i % 3],
                              (c.corners[i].x / 20.0f - 1.0f) * rhw,
                              (c.corners[i].y / 15.0f + 0.5f) * rhw});
      }
      return v;
    };
    const std::vector<LitVertex> first = vertices({0.0f, 0.0f}, 0.4f);
    const std::vector<LitVertex> second = vertices(c.move, 0.45f);
    std::vector<std::uint32_t> pictures[kRoutineCount], underneath;
    for (std::size_t k = 0; k < kRoutineCount; ++k) {
      UseRoutine(kRoutines[k]);
      Rs(D3DRS_ZENABLE, D3DZB_FALSE);
      Rs(D3DRS_ALPHABLENDENABLE, FALSE);
      Rs(D3DRS_SPECULARENABLE, FALSE);
      device_->SetTexture(0, nullptr);
      Stage(D3DTSS_COLOROP, D3DTOP_SELECTARG2);
      Stage(D3DTSS_COLORARG2, D3DTA_DIFFUSE);
      Stage(D3DTSS_ALPHAOP, D3DTOP_SELECTARG2);
      Stage(D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
      ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0x40302010, 1.0f, 0),
                D3D_OK);
      DrawTl(
          {V(0, 0, 0xFF0000FF), V(kW, 0, 0x80FF0000), V(0, kH, 0x2000FF00), V(kW, kH, 0xF0FFFFFF)},
          D3DPT_TRIANGLESTRIP);
      underneath = Read(target_);
      Rs(D3DRS_ZENABLE, D3DZB_TRUE);
      Rs(D3DRS_ZWRITEENABLE, TRUE);
      Rs(D3DRS_ZFUNC, D3DCMP_LESS);
      UseObjectStates(tex);
      Sampler(D3DSAMP_ADDRESSU, D3DTADDRESS_MIRROR);
      Sampler(D3DSAMP_ADDRESSV, D3DTADDRESS_WRAP);
      for (const std::vector<LitVertex>* v : {&first, &second})
        ASSERT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST, static_cast<UINT>(v->size() / 3),
                                           v->data(), sizeof(LitVertex)),
                  D3D_OK);
      pictures[k] = Read(target_);
    }
    ExpectPicturesOfEveryRoutineEqual(pictures);
    int drawn = 0;
    for (std::size_t i = 0; i < underneath.size(); ++i) drawn += pictures[0][i] != underneath[i];
    EXPECT_GT(drawn, 0);
  }
  EndObjectDraws(tex);
  Sampler(D3DSAMP_ADDRESSU, D3DTADDRESS_WRAP);
  Sampler(D3DSAMP_ADDRESSV, D3DTADDRESS_WRAP);
}

// One draw of many small triangles piled on each other, more pixels than the routines shade
// at once, with large triangles between them that cover them: each pixel must see the draw's
// triangles in their order, so blending (and, with it, the depth test) gives the general
// routine's picture only when no pixel is shaded out of turn.
TEST_F(FastPathTest, PiledSmallAndLargeTrianglesOfOneDrawKeepTheirOrder) {
  constexpr UINT kW = 100, kH = 70;  // tile edges at x = 64 and y = 64
  struct Case {
    const char* name;
    DWORD depthFunc;  // 0: no depth test
    bool flat;
    DWORD address = D3DTADDRESS_WRAP;  // texture coordinates run over [-1, 2]: across edges
  } cases[] = {
      {"blending only", 0, false},
      {"depth test and blending", D3DCMP_LESSEQUAL, false},
      {"flat shading", D3DCMP_LESS, true},
      {"mirror", D3DCMP_LESSEQUAL, false, D3DTADDRESS_MIRROR},
      {"clamp", D3DCMP_LESSEQUAL, false, D3DTADDRESS_CLAMP},
      // The other comparisons, each a case of its own in the lanes' depth tests.
      {"greater", D3DCMP_GREATER, false},
      {"greater or equal", D3DCMP_GREATEREQUAL, false},
      {"equal", D3DCMP_EQUAL, false},
      {"not equal", D3DCMP_NOTEQUAL, false},
      {"never", D3DCMP_NEVER, false},
  };
  std::uint32_t seed = 777u;
  auto next = [&seed](float lo, float hi) {
    seed = seed * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(seed >> 8) / 16777216.0f;
  };
  static constexpr D3DCOLOR kDiffuse[] = {0x80FFFFFF, 0x40FF8040, 0xC0C0E0FF, 0x60102030};
  std::vector<LitVertex> v;
  auto vertex = [&](float x, float y) {
    const float rhw = next(0.5f, 1.5f);
    const auto i = v.size();
    v.push_back(LitVertex{x, y, next(0.2f, 0.8f), rhw, kDiffuse[i % 4], 0x00302010u,
                          next(-1.0f, 2.0f) * rhw, next(-1.0f, 2.0f) * rhw});
  };
  auto small = [&](int count, float x0, float y0, float size) {
    for (int i = 0; i < count; ++i) {
      const float x = next(x0, x0 + size), y = next(y0, y0 + size);
      vertex(x, y);
      vertex(x + next(1.0f, 4.0f), y + next(-1.0f, 1.0f));
      vertex(x + next(-1.0f, 1.0f), y + next(1.0f, 4.0f));
    }
  };
  small(60, 55.0f, 55.0f, 14.0f);  // across the tile corner, over and over the same pixels
  vertex(50.0f, 50.0f);            // a large triangle over them
  vertex(80.0f, 52.0f);
  vertex(52.0f, 70.0f);
  small(40, 56.0f, 56.0f, 10.0f);
  small(30, 10.0f, 10.0f, 6.0f);
  BindTarget(kW, kH);
  IDirect3DTexture9* tex = MakeTexture(32, 32, Gradient(32, 32), 1, D3DFMT_A8R8G8B8);
  ASSERT_NE(tex, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> pictures[kRoutineCount];
    for (std::size_t k = 0; k < kRoutineCount; ++k) {
      UseRoutine(kRoutines[k]);
      ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0x40302010, 1.0f, 0),
                D3D_OK);
      Rs(D3DRS_ZENABLE, c.depthFunc != 0 ? D3DZB_TRUE : D3DZB_FALSE);
      Rs(D3DRS_ZWRITEENABLE, TRUE);
      Rs(D3DRS_ZFUNC, c.depthFunc != 0 ? c.depthFunc : DWORD{D3DCMP_ALWAYS});
      Rs(D3DRS_SHADEMODE, c.flat ? D3DSHADE_FLAT : D3DSHADE_GOURAUD);
      UseObjectStates(tex);
      Sampler(D3DSAMP_ADDRESSU, c.address);
      Sampler(D3DSAMP_ADDRESSV, c.address);
      ASSERT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST, static_cast<UINT>(v.size() / 3),
                                         v.data(), sizeof(LitVertex)),
                D3D_OK);
      pictures[k] = Read(target_);
    }
    ExpectPicturesOfEveryRoutineEqual(pictures);
  }
  EndObjectDraws(tex);
  Rs(D3DRS_SHADEMODE, D3DSHADE_GOURAUD);
  Sampler(D3DSAMP_ADDRESSU, D3DTADDRESS_WRAP);
  Sampler(D3DSAMP_ADDRESSV, D3DTADDRESS_WRAP);
}

// One composite pixel by hand: texel red 200 over target red 100 with source alpha 0x80 gives
// 200 * 128 / 255 + 100 * 127 / 255 = 150.2, stored as 150.
TEST_F(FastPathTest, CompositeBlendOfOnePixel) {
  IDirect3DTexture9* tex =
      MakeTexture(kSize, kSize, std::vector<std::uint32_t>(kSize * kSize, 0x00C80000));
  ASSERT_NE(tex, nullptr);
  Clear(0xFF640000);
  UseCompositeStates(tex, 0x80);
  const float e = kSize - 0.5f;
  DrawTl({V(-0.5f, -0.5f, kWhite, 0, 0), V(e, -0.5f, kWhite, 1, 0), V(-0.5f, e, kWhite, 0, 1),
          V(e, e, kWhite, 1, 1)},
         D3DPT_TRIANGLESTRIP);
  const std::uint32_t p = Pixel(20, 33);
  EXPECT_EQ(Channel(p, 2), 150);
  EXPECT_EQ(Channel(p, 1), 0);
  // Alpha: 128 * 128 / 255 + 255 * 127 / 255 = 191.25.
  EXPECT_EQ(Channel(p, 3), 191);
  Rs(D3DRS_ALPHABLENDENABLE, FALSE);
  device_->SetTexture(0, nullptr);
  tex->Release();
}

// Mirror addressing of a power-of-two texture in both directions, far outside [0, 1): texel i
// of a row of 4 is i mod 8 mirrored, for negative i too.
TEST_F(FastPathTest, MirrorAddressingOfPowerOfTwoTextures) {
  std::vector<std::uint32_t> texels(16);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      texels[static_cast<std::size_t>(y * 4 + x)] = 0xFF000000u |
                                                    static_cast<std::uint32_t>(x * 85) << 16 |
                                                    static_cast<std::uint32_t>(y * 85) << 8;
  IDirect3DTexture9* tex = MakeTexture(4, 4, texels);
  ASSERT_NE(tex, nullptr);
  device_->SetTexture(0, tex);
  Stage(D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  Stage(D3DTSS_COLORARG1, D3DTA_TEXTURE);
  Sampler(D3DSAMP_ADDRESSU, D3DTADDRESS_MIRROR);
  Sampler(D3DSAMP_ADDRESSV, D3DTADDRESS_MIRROR);
  auto level = [](int i) {
    const int m = ((i % 8) + 8) % 8;
    return (m < 4 ? m : 7 - m) * 85;
  };
  for (DWORD filter : {D3DTEXF_POINT, D3DTEXF_LINEAR}) {
    SCOPED_TRACE(testing::Message() << "filter " << filter);
    Sampler(D3DSAMP_MINFILTER, filter);
    Sampler(D3DSAMP_MAGFILTER, filter);
    Clear(0xFF000000);
    // 64 pixels over u and v from -3 to 5: texel coordinate t = 4u = (x + 0.5) / 2 - 12.
    DrawTl({V(-0.5f, -0.5f, kWhite, -3, -3), V(63.5f, -0.5f, kWhite, 5, -3),
            V(-0.5f, 63.5f, kWhite, -3, 5), V(63.5f, 63.5f, kWhite, 5, 5)},
           D3DPT_TRIANGLESTRIP);
    const auto pixels = Pixels();
    auto expected = [&](int p) {
      const double t = (p + 0.5) / 2.0 - 12.0;
      if (filter == D3DTEXF_POINT)
        return static_cast<double>(level(static_cast<int>(std::floor(t))));
      const double s = t - 0.5, f = s - std::floor(s);
      const int i0 = static_cast<int>(std::floor(s));
      return level(i0) * (1 - f) + level(i0 + 1) * f;
    };
    for (int y = 0; y < 64; y += 3)
      for (int x = 0; x < 64; x += 5) {
        const std::uint32_t p = pixels[static_cast<std::size_t>(y) * kSize + x];
        EXPECT_NEAR(Channel(p, 2), expected(x), 1.0) << x << "," << y;
        EXPECT_NEAR(Channel(p, 1), expected(y), 1.0) << x << "," << y;
      }
  }
  device_->SetTexture(0, nullptr);
  tex->Release();
}

}  // namespace
