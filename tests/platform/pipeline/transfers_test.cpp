// Clears, StretchRect, GetRenderTargetData, UpdateSurface, UpdateTexture, ColorFill, and the
// pixel-format helpers they rely on.
#include <gtest/gtest.h>

#include <d3d9.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "../d3d9/soft_device_fixture.h"
#include "d3d9/Device.h"
#include "d3d9/Resources.h"
#include "d3d9/pipeline/Formats.h"
#include "platform_test.h"

namespace {

using Transfers = SoftDeviceTest;

// The row forms of clears: four, eight and sixteen words at a time (the wider ones run only on
// CPUs with AVX2 and AVX-512; elsewhere an entry repeats a narrower one).
struct RowForm {
  // Shown through SCOPED_TRACE, so a failed check inside a loop over the forms tells which one was
  // active.
  const char* name;
  // The two switches build on each other: in the table widest is set only together with wide.
  bool wide, widest;
};
// Ordered from narrowest to widest. UseWidestRowForm takes the last entry, so a new form has to
// keep that order.
constexpr RowForm kRowForms[] = {{"four words at once", false, false},
                                 {"eight words at once", true, false},
                                 {"sixteen words at once", true, true}};

// Sets both switches on each call, including to false, so the form chosen before cannot leak into
// the next one. The setters take no device: the choice is not tied to the device under test and
// stays in force until it is set again.
void UseRowForm(const RowForm& f) {
  platform::SetPipelineWideLanes(f.wide);
  platform::SetPipelineAvx512Lanes(f.widest);
}

// Called at the end of the tests that loop over kRowForms, so that later tests do not depend on
// which entry a loop stopped at.
void UseWidestRowForm() { UseRowForm(kRowForms[std::size(kRowForms) - 1]); }

// Values that a half can hold are checked in both directions. Values that must be rounded are
// checked only on the way to half, since the way back cannot return the original.
TEST(Formats, HalfFloatConversions) {
  struct Case {
    float value;
    std::uint16_t half;
  };
  // A half has one sign bit, five exponent bits biased by 15 and ten mantissa bits. For example,
  // -2.0 is sign 1, exponent 1 + 15 = 16 and mantissa 0, which gives 0x8000 | (16 << 10) = 0xC000.
  const Case exact[] = {{0.0f, 0x0000},
                        {-0.0f, 0x8000},
                        {1.0f, 0x3C00},
                        {-2.0f, 0xC000},
                        {0.5f, 0x3800},
                        {65504.0f, 0x7BFF},
                        {std::ldexp(1.0f, -14), 0x0400},      // smallest normal
                        {std::ldexp(1.0f, -24), 0x0001},      // smallest subnormal
                        {std::ldexp(1023.0f, -24), 0x03FF}};  // largest subnormal
  for (const Case& c : exact) {
    // 0.0f and -0.0f compare equal as floats, so for the two zero rows it is this comparison of
    // bits that tells the signs apart.
    EXPECT_EQ(softd3d::FloatToHalf(c.value), c.half) << c.value;
    EXPECT_EQ(softd3d::HalfToFloat(c.half), c.value) << c.half;
  }
  // The mantissa step just below 65536 is 32, so 65520 lies midway between 65504 and 65536. The
  // tie goes to the even side, which is already infinity, while 65519 still falls back to 65504.
  // For 0.1 = 1.6 * 2^-4 the exponent field is 11 and the mantissa 0.6 * 1024 = 614.4, rounded to
  // 614 = 0x266, so the result is 0x2C00 | 0x266 = 0x2E66.
  const Case rounded[] = {
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},      // halfway: to even (down)
      {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},  // halfway: to even (up)
      {0.1f, 0x2E66},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},  // rounds past the largest finite value
      {1e9f, 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
      {std::ldexp(1.0f, -25), 0x0000},  // halfway to the smallest subnormal: to even
      {std::ldexp(1.5f, -25), 0x0001},
  };
  for (const Case& c : rounded) EXPECT_EQ(softd3d::FloatToHalf(c.value), c.half) << c.value;
  // A NaN has all exponent bits set and a mantissa other than zero. With a zero mantissa it would
  // have turned into infinity. Which mantissa bits survive is left open, so the test does not pin
  // one pattern.
  const std::uint16_t nan = softd3d::FloatToHalf(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nan & 0x7C00, 0x7C00);
  EXPECT_NE(nan & 0x03FF, 0);
  // NaN is unequal to itself, so EXPECT_EQ could not be used here.
  EXPECT_TRUE(std::isnan(softd3d::HalfToFloat(0x7E00)));
}

TEST(Formats, MissingChannelsReadAsOne) {
  std::uint8_t r32[4];
  const float red = 0.25f;
  std::memcpy(r32, &red, 4);
  // Starts as all zeros, so the ones expected below can only come from ReadRow.
  softd3d::Rgba out{};
  softd3d::ReadRow(D3DFMT_R32F, r32, 1, &out);
  EXPECT_EQ(out.r, 0.25f);
  EXPECT_EQ(out.g, 1.0f);
  EXPECT_EQ(out.b, 1.0f);
  EXPECT_EQ(out.a, 1.0f);
  // The unused byte is 0 on purpose: if it were taken for alpha, the result would be 0 instead of
  // 1.
  const std::uint8_t x8[4] = {0, 0, 0, 0};  // B, G, R, unused
  softd3d::ReadRow(D3DFMT_X8R8G8B8, x8, 1, &out);
  EXPECT_EQ(out.a, 1.0f);
}

// ---- Clear ----

TEST_F(Transfers, ClearHonoursViewportAndRectangles) {
  // GetRenderTarget adds a reference, which the Release at the end of the test gives back.
  IDirect3DSurface9* back = nullptr;
  ASSERT_EQ(device_->GetRenderTarget(0, &back), D3D_OK);
  // Set again at the start of each pass, because the pass before leaves the small viewport in
  // place and the background clear would be limited to it.
  const D3DVIEWPORT9 whole{0, 0, kWidth, kHeight, 0.0f, 1.0f};
  for (const RowForm& form : kRowForms) {
    SCOPED_TRACE(form.name);
    UseRowForm(form);
    ASSERT_EQ(device_->SetViewport(&whole), D3D_OK);
    ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0), D3D_OK);
    // 21 and 5 words a row: runs of sixteen, of four and single words, from an odd column.
    D3DVIEWPORT9 vp{3, 2, 21, 10, 0.0f, 1.0f};
    ASSERT_EQ(device_->SetViewport(&vp), D3D_OK);
    // Count 0 clears the viewport.
    ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF00FF00u, 1.0f, 0), D3D_OK);
    // A rectangle reaching outside the viewport is clipped to it; an empty one does nothing.
    const D3DRECT rects[] = {{19, 8, 40, 30}, {5, 5, 5, 9}};
    // D3DRECT holds corners, not a size. Cut to the viewport, which ends at column 3 + 21 = 24 and
    // row 2 + 10 = 12, the first rectangle covers columns 19 to 23 and rows 8 to 11. The second
    // has x1 equal to x2 and must leave the green untouched.
    ASSERT_EQ(device_->Clear(2, rects, D3DCLEAR_TARGET, 0xFFFF0000u, 1.0f, 0), D3D_OK);
    const std::vector<std::uint32_t> pixels = Read32(back);
    for (UINT y = 0; y < kHeight; ++y) {
      for (UINT x = 0; x < kWidth; ++x) {
        // The expected colour is built up in the order of the clears, the later one overriding the
        // earlier. Looking at the whole surface also catches a row run that writes past either end
        // of its span.
        std::uint32_t expected = 0xFF000000u;
        if (x >= 3 && x < 24 && y >= 2 && y < 12) expected = 0xFF00FF00u;
        if (x >= 19 && x < 24 && y >= 8 && y < 12) expected = 0xFFFF0000u;
        ASSERT_EQ(pixels[y * kWidth + x], expected) << x << "," << y;
      }
    }
  }
  UseWidestRowForm();
  back->Release();
}

TEST_F(Transfers, ClearDepthAndStencilSeparately) {
  // Depth surfaces cannot be locked: read the words through the device's own object.
  IDirect3DSurface9* depth = nullptr;
  ASSERT_EQ(device_->GetDepthStencilSurface(&depth), D3D_OK);
  // A reference into the surface object, so depth has to stay unreleased until the last call of
  // word. The cast relies on the fixture's device being the softd3d one.
  const auto& image = static_cast<softd3d::Surface*>(depth)->Image();
  // Each pixel is one 32-bit word with depth in the high 24 bits and stencil in the low 8. The
  // copy through memcpy avoids reading the bytes through a pointer of another type.
  auto word = [&](UINT x, UINT y) {
    std::uint32_t w;
    std::memcpy(&w, image.Row(y) + x * 4, 4);
    return w;
  };
  for (const RowForm& form : kRowForms) {
    SCOPED_TRACE(form.name);
    UseRowForm(form);
    // 0x1A7 does not fit in eight stencil bits. Were its ninth bit to spill over, it would land in
    // the lowest depth bit and show in the depth comparisons below.
    ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL, 0, 0.5f, 0x1A7),
              D3D_OK);
    // The depth argument 0.0 differs from the stored 0.5, so a stencil clear that also wrote depth
    // would be noticed.
    ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_STENCIL, 0, 0.0f, 3), D3D_OK);
    // 22 words from column 1: sixteen and six under a mask, or eight twice, four and two alone.
    const D3DRECT corner{1, 0, 23, 1};
    // The same the other way round: stencil argument 0 differs from the stored 3, which has to
    // survive a clear of depth alone.
    ASSERT_EQ(device_->Clear(1, &corner, D3DCLEAR_ZBUFFER, 0, 1.0f, 0), D3D_OK);
    // Clears are queued behind draws; the queue runs before anything outside it reads.
    static_cast<softd3d::Device*>(device_)->FlushAll();
    // round(0.5 * (2^24 - 1)) = 8388608 in the high 24 bits; stencil replaced, depth kept.
    EXPECT_EQ(word(5, 5), (8388608u << 8) | 3u);
    // These columns are the first and last of each run when the row is split as 8 + 8 + 4 + 2: 1
    // to 8, 9 to 16, 17 to 20, and 21 to 22.
    for (UINT x : {1u, 8u, 9u, 16u, 17u, 20u, 21u, 22u})
      EXPECT_EQ(word(x, 0), (0xFFFFFFu << 8) | 3u) << x;
    // The neighbours just outside the rectangle keep the old depth; its right edge, 23, is
    // exclusive.
    for (UINT x : {0u, 23u}) EXPECT_EQ(word(x, 0), (8388608u << 8) | 3u) << x;
    EXPECT_EQ(word(1, 1), (8388608u << 8) | 3u);
  }
  UseWidestRowForm();
  depth->Release();
}

TEST_F(Transfers, ClearRefusals) {
  IDirect3DSurface9* d16 = nullptr;
  ASSERT_EQ(device_->CreateDepthStencilSurface(kWidth, kHeight, D3DFMT_D16, D3DMULTISAMPLE_NONE, 0,
                                               FALSE, &d16, nullptr),
            D3D_OK);
  // A count above zero promises rectangles, so a null pointer with it is an error, while count 0
  // with null means the whole viewport.
  EXPECT_EQ(device_->Clear(1, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->Clear(0, nullptr, 0, 0, 1.0f, 0), D3DERR_INVALIDCALL);
  // Depth must lie between 0 and 1; one value on each side of that range is tried.
  EXPECT_EQ(device_->Clear(0, nullptr, D3DCLEAR_ZBUFFER, 0, 1.5f, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->Clear(0, nullptr, D3DCLEAR_ZBUFFER, 0, -0.1f, 0), D3DERR_INVALIDCALL);
  // D16 has no stencil bits, so asking for a stencil clear fails even though a depth surface is
  // bound. The depth clear after it shows that the surface itself is usable.
  ASSERT_EQ(device_->SetDepthStencilSurface(d16), D3D_OK);
  EXPECT_EQ(device_->Clear(0, nullptr, D3DCLEAR_STENCIL, 0, 1.0f, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->Clear(0, nullptr, D3DCLEAR_ZBUFFER, 0, 1.0f, 0), D3D_OK);
  // With nothing bound, the depth clear that has just succeeded must be refused.
  ASSERT_EQ(device_->SetDepthStencilSurface(nullptr), D3D_OK);
  EXPECT_EQ(device_->Clear(0, nullptr, D3DCLEAR_ZBUFFER, 0, 1.0f, 0), D3DERR_INVALIDCALL);
  // The range check on depth applies only when D3DCLEAR_ZBUFFER is given, so 7.0 passes here.
  EXPECT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 7.0f, 0), D3D_OK);  // Z unused
  d16->Release();
}

TEST_F(Transfers, ClearWritesFloatFormats) {
  IDirect3DSurface9* target = MakeTarget(4, 4, D3DFMT_A16B16G16R16F);
  // Setting a render target also resets the viewport to the full size of that target, so the clear
  // below reaches all 16 pixels.
  ASSERT_EQ(device_->SetRenderTarget(0, target), D3D_OK);
  // The colour is packed as A, R, G, B, while the half-float pixel stores R, G, B, A. Four
  // different channel values make a swapped order visible.
  ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0x80FF0033u, 1.0f, 0), D3D_OK);
  D3DLOCKED_RECT lr;
  ASSERT_EQ(target->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
  std::uint16_t halves[4];
  // Reads the pixel at column 3, row 3, the corner farthest from the start. A pixel takes 8 bytes,
  // four halves, and rows are Pitch bytes apart, which may be more than 4 * 8.
  std::memcpy(halves, static_cast<std::uint8_t*>(lr.pBits) + 3 * lr.Pitch + 3 * 8, 8);
  EXPECT_EQ(softd3d::HalfToFloat(halves[0]), 1.0f);           // R = 0xFF
  EXPECT_EQ(halves[1], softd3d::FloatToHalf(0.0f));           // G
  EXPECT_EQ(halves[2], softd3d::FloatToHalf(0x33 / 255.0f));  // B
  EXPECT_EQ(halves[3], softd3d::FloatToHalf(0x80 / 255.0f));  // A
  ASSERT_EQ(target->UnlockRect(), D3D_OK);
  IDirect3DSurface9* back = nullptr;
  ASSERT_EQ(device_->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back), D3D_OK);
  // Binds the back buffer again, so the device no longer has target bound when the test releases
  // it.
  ASSERT_EQ(device_->SetRenderTarget(0, back), D3D_OK);
  back->Release();
  target->Release();
}

// ---- StretchRect ----

// One-row images make the filter weights visible: each case gives the source row and the
// destination row expected from the documented sampling positions.
struct StretchCase {
  const char* what;
  D3DTEXTUREFILTERTYPE filter;
  // The lengths of the two rows are also the widths of the surfaces, and so they set the scale Ws
  // / Wd.
  std::vector<std::uint8_t> source;    // blue channel of each texel
  std::vector<std::uint8_t> expected;  // blue channel of each destination pixel
};

TEST_F(Transfers, StretchRectFilterWeights) {
  // Traced for 4->2: POINT samples floor(0.5 * 2) = 1 and floor(1.5 * 2) = 3, hence 20 and 40.
  // LINEAR samples at u = 0.5 and 2.5, hence (0 + 100) / 2 = 50 and (200 + 250) / 2 = 225; it
  // blends two neighbours and does not average all the texels covered. For 2->4, u is -0.25, 0.25,
  // 0.75 and 1.25, and the outer two are clamped to the edge texels.
  const StretchCase cases[] = {
      // POINT: floor((x + 0.5) * Ws / Wd).
      {"point reduce 4->2", D3DTEXF_POINT, {10, 20, 30, 40}, {20, 40}},
      {"point reduce 3->2", D3DTEXF_POINT, {10, 20, 30}, {10, 30}},
      {"point enlarge 2->4", D3DTEXF_POINT, {10, 20}, {10, 10, 20, 20}},
      {"none acts as point", D3DTEXF_NONE, {10, 20, 30, 40}, {20, 40}},
      // LINEAR: u = (x + 0.5) * Ws / Wd - 0.5, edges clamped.
      {"linear enlarge 2->4", D3DTEXF_LINEAR, {0, 200}, {0, 50, 150, 200}},
      {"linear reduce 4->2", D3DTEXF_LINEAR, {0, 100, 200, 250}, {50, 225}},
      {"linear same size copies", D3DTEXF_LINEAR, {7, 99, 3}, {7, 99, 3}},
      // 3->5: u = -0.2, 0.4, 1.0, 1.6, 2.2 -> 0, 0.6*0+0.4*100, 100, 0.4*100+0.6*250, 250.
      {"linear enlarge 3->5", D3DTEXF_LINEAR, {0, 100, 250}, {0, 40, 100, 190, 250}},
  };
  for (const StretchCase& c : cases) {
    SCOPED_TRACE(c.what);
    const UINT sw = static_cast<UINT>(c.source.size());
    const UINT dw = static_cast<UINT>(c.expected.size());
    IDirect3DSurface9* source = MakeTarget(sw, 1);
    IDirect3DSurface9* destination = MakeTarget(dw, 1);
    std::vector<std::uint32_t> row;
    // Alpha is 255 in all source texels. Since the weights of a blend add up to one, it must come
    // out as 255 too, which the loop below checks.
    for (std::uint8_t b : c.source) row.push_back(0xFF000000u | b);
    Write32(source, row);
    ASSERT_EQ(device_->StretchRect(source, nullptr, destination, nullptr, c.filter), D3D_OK);
    const std::vector<std::uint32_t> out = Read32(destination);
    for (UINT x = 0; x < dw; ++x) {
      EXPECT_EQ(out[x] & 0xFF, c.expected[x]) << "pixel " << x;
      EXPECT_EQ(out[x] >> 24, 0xFFu);
    }
    source->Release();
    destination->Release();
  }
}

TEST_F(Transfers, StretchRectCopiesSubRectanglesAndConverts) {
  IDirect3DSurface9* source = MakeTarget(8, 8);
  std::vector<std::uint32_t> pixels(64);
  // Red and blue both hold the pixel's index, so a copied pixel tells where it came from, and red
  // can be checked again after the conversion to R32F.
  for (UINT i = 0; i < 64; ++i) pixels[i] = 0xFF000000u | (i << 16) | i;
  Write32(source, pixels);
  IDirect3DSurface9* destination = MakeTarget(8, 8);
  Fill32(destination, 0);
  // Right and bottom are exclusive, so both rectangles are 3 by 2 and the copy does not scale.
  const RECT s{2, 3, 5, 5}, d{4, 0, 7, 2};
  ASSERT_EQ(device_->StretchRect(source, &s, destination, &d, D3DTEXF_POINT), D3D_OK);
  const std::vector<std::uint32_t> out = Read32(destination);
  for (UINT y = 0; y < 8; ++y)
    for (UINT x = 0; x < 8; ++x) {
      const bool inside = x >= 4 && x < 7 && y < 2;
      // Goes back from destination to source by undoing the two offsets: pixel (4, 0) must hold
      // source pixel (2, 3), index 3 * 8 + 2 = 26.
      const std::uint32_t expected = inside ? pixels[(y + 3) * 8 + (x - 4 + 2)] : 0u;
      ASSERT_EQ(out[y * 8 + x], expected) << x << "," << y;
    }

  // To R32F: red / 255 lands in the only channel.
  IDirect3DSurface9* r32 = MakeTarget(8, 8, D3DFMT_R32F);
  ASSERT_EQ(device_->StretchRect(source, nullptr, r32, nullptr, D3DTEXF_POINT), D3D_OK);
  D3DLOCKED_RECT lr;
  ASSERT_EQ(r32->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
  float value;
  // Column 3 of row 2 has index 2 * 8 + 3 = 19, which is the red value expected below.
  std::memcpy(&value, static_cast<std::uint8_t*>(lr.pBits) + 2 * lr.Pitch + 3 * 4, 4);
  EXPECT_FLOAT_EQ(value, 19.0f / 255.0f);
  ASSERT_EQ(r32->UnlockRect(), D3D_OK);
  source->Release();
  destination->Release();
  r32->Release();
}

TEST_F(Transfers, StretchRectRefusals) {
  IDirect3DSurface9* target = MakeTarget(16, 16);
  IDirect3DSurface9* other = MakeTarget(16, 16);
  IDirect3DSurface9* plain = MakePlain(16, 16, D3DPOOL_DEFAULT);
  IDirect3DSurface9* plain2 = MakePlain(16, 16, D3DPOOL_DEFAULT);
  IDirect3DSurface9* system = MakePlain(16, 16, D3DPOOL_SYSTEMMEM);
  IDirect3DTexture9* texture = nullptr;
  ASSERT_EQ(
      device_->CreateTexture(16, 16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &texture, nullptr),
      D3D_OK);
  IDirect3DSurface9* level = nullptr;
  ASSERT_EQ(texture->GetSurfaceLevel(0, &level), D3D_OK);
  IDirect3DSurface9 *depth = nullptr, *depth2 = nullptr;
  ASSERT_EQ(device_->CreateDepthStencilSurface(16, 16, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                               &depth, nullptr),
            D3D_OK);
  ASSERT_EQ(device_->CreateDepthStencilSurface(16, 16, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                               &depth2, nullptr),
            D3D_OK);
  // half and otherHalf share no pixel, while overlapping shares columns and rows 4 to 7 with half.
  // That difference alone decides whether a copy within one surface is accepted.
  const RECT half{0, 0, 8, 8}, otherHalf{8, 8, 16, 16}, overlapping{4, 4, 12, 12};
  // outside passes the right edge by a single pixel, empty has left equal to right, and inverted
  // has its corners swapped.
  const RECT outside{8, 8, 17, 16}, negative{-1, 0, 4, 4}, empty{3, 3, 3, 6}, inverted{6, 6, 2, 2};
  // A null sr or dr stands for the whole surface.
  struct Case {
    const char* what;
    IDirect3DSurface9* s;
    const RECT* sr;
    IDirect3DSurface9* d;
    const RECT* dr;
    D3DTEXTUREFILTERTYPE filter;
  };
  const Case cases[] = {
      {"source rect leaves the surface", target, &outside, other, &half, D3DTEXF_POINT},
      {"destination rect leaves the surface", target, &half, other, &outside, D3DTEXF_POINT},
      {"negative rect", target, &negative, other, nullptr, D3DTEXF_POINT},
      {"empty rect", target, &empty, other, nullptr, D3DTEXF_POINT},
      {"inverted rect", target, nullptr, other, &inverted, D3DTEXF_POINT},
      {"unsupported filter", target, nullptr, other, nullptr, D3DTEXF_ANISOTROPIC},
      {"system-memory source", system, nullptr, target, nullptr, D3DTEXF_POINT},
      {"system-memory destination", target, nullptr, system, nullptr, D3DTEXF_POINT},
      {"plain texture as destination", target, nullptr, level, nullptr, D3DTEXF_POINT},
      {"render target into plain surface", target, nullptr, plain, nullptr, D3DTEXF_POINT},
      {"plain to plain with stretching", plain, &half, plain2, nullptr, D3DTEXF_POINT},
      {"stretch within one surface", target, &half, target, nullptr, D3DTEXF_LINEAR},
      {"overlap within one surface", target, &half, target, &overlapping, D3DTEXF_POINT},
      {"depth to colour", depth, nullptr, target, nullptr, D3DTEXF_NONE},
      {"depth sub-rectangle", depth, &half, depth2, &half, D3DTEXF_NONE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(device_->StretchRect(c.s, c.sr, c.d, c.dr, c.filter), D3DERR_INVALIDCALL) << c.what;

  // What is allowed: texture level as source, plain to plain unscaled, disjoint halves of one
  // surface, whole depth surfaces outside a scene.
  EXPECT_EQ(device_->StretchRect(level, nullptr, target, &half, D3DTEXF_LINEAR), D3D_OK);
  // The counterpart to the refused stretch between plain surfaces: the same pair is accepted once
  // both sides have the same size.
  EXPECT_EQ(device_->StretchRect(plain, nullptr, plain2, nullptr, D3DTEXF_NONE), D3D_OK);
  EXPECT_EQ(device_->StretchRect(plain, nullptr, target, nullptr, D3DTEXF_NONE), D3D_OK);
  EXPECT_EQ(device_->StretchRect(target, &half, target, &otherHalf, D3DTEXF_POINT), D3D_OK);
  EXPECT_EQ(device_->StretchRect(depth, nullptr, depth2, nullptr, D3DTEXF_NONE), D3D_OK);
  // The depth copy accepted just before is repeated inside a scene, so the open scene is the only
  // thing that can make it fail.
  ASSERT_EQ(device_->BeginScene(), D3D_OK);
  EXPECT_EQ(device_->StretchRect(depth, nullptr, depth2, nullptr, D3DTEXF_NONE),
            D3DERR_INVALIDCALL);
  // Scenes do not nest. The refused call must not open a second level either: one EndScene closes
  // the scene and the next is an error.
  EXPECT_EQ(device_->BeginScene(), D3DERR_INVALIDCALL);
  ASSERT_EQ(device_->EndScene(), D3D_OK);
  EXPECT_EQ(device_->EndScene(), D3DERR_INVALIDCALL);
  // A locked surface takes part in no copy.
  D3DLOCKED_RECT lr;
  // other was a valid destination until now, so the lock is what causes the refusal.
  ASSERT_EQ(other->LockRect(&lr, nullptr, 0), D3D_OK);
  EXPECT_EQ(device_->StretchRect(target, nullptr, other, nullptr, D3DTEXF_POINT),
            D3DERR_INVALIDCALL);
  ASSERT_EQ(other->UnlockRect(), D3D_OK);

  // IUnknown is the common base of surfaces and textures, which lets one loop drop the reference
  // held on each.
  for (IUnknown* u :
       std::vector<IUnknown*>{target, other, plain, plain2, system, level, texture, depth, depth2})
    u->Release();
}

// ---- GetRenderTargetData, UpdateSurface, UpdateTexture, ColorFill ----

TEST_F(Transfers, GetRenderTargetDataCopiesAndRefusesMismatches) {
  IDirect3DSurface9* target = MakeTarget(8, 4, D3DFMT_A8R8G8B8, FALSE);
  IDirect3DSurface9* copy = MakePlain(8, 4, D3DPOOL_SYSTEMMEM);
  // The target is filled by the device and looked at only through the system-memory copy, so the
  // test does not lock it itself.
  ASSERT_EQ(device_->ColorFill(target, nullptr, 0x11223344u), D3D_OK);
  ASSERT_EQ(device_->GetRenderTargetData(target, copy), D3D_OK);
  for (std::uint32_t p : Read32(copy)) ASSERT_EQ(p, 0x11223344u);

  // Each of these three differs from the accepted copy in one property only: height, format or
  // pool.
  IDirect3DSurface9* wrongSize = MakePlain(8, 5, D3DPOOL_SYSTEMMEM);
  IDirect3DSurface9* wrongFormat = MakePlain(8, 4, D3DPOOL_SYSTEMMEM, D3DFMT_X8R8G8B8);
  IDirect3DSurface9* defaultPool = MakePlain(8, 4, D3DPOOL_DEFAULT);
  EXPECT_EQ(device_->GetRenderTargetData(target, wrongSize), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->GetRenderTargetData(target, wrongFormat), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->GetRenderTargetData(target, defaultPool), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->GetRenderTargetData(defaultPool, copy), D3DERR_INVALIDCALL);  // not a target
  EXPECT_EQ(device_->GetRenderTargetData(target, nullptr), D3DERR_INVALIDCALL);
  for (IUnknown* u : std::vector<IUnknown*>{target, copy, wrongSize, wrongFormat, defaultPool})
    u->Release();
}

TEST_F(Transfers, UpdateSurfaceCopiesAtAPointAndRefusesMismatches) {
  IDirect3DSurface9* system = MakePlain(4, 4, D3DPOOL_SYSTEMMEM);
  std::vector<std::uint32_t> pixels(16);
  for (UINT i = 0; i < 16; ++i) pixels[i] = 0xFF000000u | i;
  Write32(system, pixels);
  IDirect3DSurface9* target = MakeTarget(8, 8);
  Fill32(target, 0);
  // Two columns by three rows. Placed at (5, 4) they cover columns 5 and 6 and rows 4 to 6 of the
  // target.
  const RECT r{1, 1, 3, 4};
  const POINT at{5, 4};
  ASSERT_EQ(device_->UpdateSurface(system, &r, target, &at), D3D_OK);
  const std::vector<std::uint32_t> out = Read32(target);
  for (UINT y = 0; y < 8; ++y)
    for (UINT x = 0; x < 8; ++x) {
      const bool inside = x >= 5 && x < 7 && y >= 4 && y < 7;
      // The offset between source and destination is (4, 3), so target pixel (5, 4) must hold
      // source pixel (1, 1), index 1 * 4 + 1 = 5.
      ASSERT_EQ(out[y * 8 + x], inside ? pixels[(y - 3) * 4 + (x - 4)] : 0u) << x << "," << y;
    }

  IDirect3DSurface9* otherFormat = MakeTarget(8, 8, D3DFMT_X8R8G8B8);
  IDirect3DSurface9* system2 = MakePlain(8, 8, D3DPOOL_SYSTEMMEM);
  // A 4 by 4 source placed at (6, 6) would end at 10 in a target of 8, and the call has to refuse
  // it instead of clipping.
  const POINT tooFar{6, 6};
  EXPECT_EQ(device_->UpdateSurface(system, nullptr, otherFormat, nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->UpdateSurface(system, nullptr, target, &tooFar), D3DERR_INVALIDCALL);
  // UpdateSurface goes one way, from system memory to the default pool. This call has the wrong
  // pool as its source, the next one as its destination.
  EXPECT_EQ(device_->UpdateSurface(target, nullptr, system2, nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->UpdateSurface(system, nullptr, system2, nullptr), D3DERR_INVALIDCALL);
  const RECT outside{2, 2, 5, 3};
  EXPECT_EQ(device_->UpdateSurface(system, &outside, target, nullptr), D3DERR_INVALIDCALL);
  for (IUnknown* u : std::vector<IUnknown*>{system, target, otherFormat, system2}) u->Release();
}

class UpdateTextureTest : public SoftDeviceTest {
 protected:
  // Passing 0 for levels asks for the full chain down to 1x1. The caller owns the returned
  // reference. EXPECT is used because the ASSERT macros need a function that returns void.
  IDirect3DTexture9* Make(UINT size, UINT levels, D3DPOOL pool, DWORD usage = 0) {
    IDirect3DTexture9* t = nullptr;
    EXPECT_EQ(device_->CreateTexture(size, size, levels, usage, D3DFMT_A8R8G8B8, pool, &t, nullptr),
              D3D_OK);
    return t;
  }
  // The flags decide whether the write counts as a change: with 0 it marks the texture dirty, with
  // D3DLOCK_NO_DIRTY_UPDATE the texels change but UpdateTexture is not told.
  static void FillLevel(IDirect3DTexture9* t, UINT level, std::uint32_t value, DWORD flags) {
    IDirect3DSurface9* s = nullptr;
    // The surface is fetched only for the size of this level; the lock itself goes through the
    // texture.
    ASSERT_EQ(t->GetSurfaceLevel(level, &s), D3D_OK);
    D3DSURFACE_DESC desc;
    s->GetDesc(&desc);
    D3DLOCKED_RECT lr;
    ASSERT_EQ(t->LockRect(level, &lr, nullptr, flags), D3D_OK);
    for (UINT y = 0; y < desc.Height; ++y)
      for (UINT x = 0; x < desc.Width; ++x)
        reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(lr.pBits) + y * lr.Pitch)[x] =
            value;
    ASSERT_EQ(t->UnlockRect(level), D3D_OK);
    s->Release();
  }
  static std::vector<std::uint32_t> ReadLevel(IDirect3DTexture9* t, UINT level) {
    IDirect3DSurface9* s = nullptr;
    EXPECT_EQ(t->GetSurfaceLevel(level, &s), D3D_OK);
    std::vector<std::uint32_t> out = Read32(s);
    s->Release();
    return out;
  }
};

TEST_F(UpdateTextureTest, CopiesDirtyRegionsOfMatchingLevels) {
  IDirect3DTexture9* source = Make(8, 0, D3DPOOL_SYSTEMMEM);                       // 8, 4, 2, 1
  IDirect3DTexture9* destination = Make(4, 0, D3DPOOL_DEFAULT, D3DUSAGE_DYNAMIC);  // 4, 2, 1
  // The low digits hold the source level and the high digit the round of writing, so a texel read
  // back shows both which level it came from and when it was written.
  for (UINT i = 0; i < 4; ++i) FillLevel(source, i, 0xA0000000u | i, 0);
  // The first update copies the trailing levels: source level i + 1 into destination level i.
  ASSERT_EQ(device_->UpdateTexture(source, destination), D3D_OK);
  for (UINT i = 0; i < 3; ++i)
    for (std::uint32_t p : ReadLevel(destination, i)) ASSERT_EQ(p, 0xA0000000u | (i + 1));

  // Rewrite without dirtying, then dirty only the top-left quarter of level 0: the copy
  // covers that region scaled to each level and leaves the rest.
  for (UINT i = 0; i < 4; ++i) FillLevel(source, i, 0xB0000000u | i, D3DLOCK_NO_DIRTY_UPDATE);
  // Dirty rectangles are given in level 0 coordinates. The 4x4 region of the 8x8 level becomes 2x2
  // in source level 1, which feeds destination level 0; hence the bounds x < 2 and y < 2 below.
  const RECT quarter{0, 0, 4, 4};
  ASSERT_EQ(source->AddDirtyRect(&quarter), D3D_OK);
  // Besides copying, a successful update uses up the dirty region. The last part of the test
  // depends on that.
  ASSERT_EQ(device_->UpdateTexture(source, destination), D3D_OK);
  const std::vector<std::uint32_t> top = ReadLevel(destination, 0);  // source level 1, 4x4
  for (UINT y = 0; y < 4; ++y)
    for (UINT x = 0; x < 4; ++x)
      ASSERT_EQ(top[y * 4 + x], (x < 2 && y < 2) ? 0xB0000001u : 0xA0000001u) << x << "," << y;
  EXPECT_EQ(ReadLevel(destination, 2)[0], 0xB0000003u);  // the 1x1 level is always covered
  // Nothing dirty: nothing copied.
  FillLevel(source, 1, 0xC0000000u, D3DLOCK_NO_DIRTY_UPDATE);
  // Source level 1 feeds destination level 0, so the value 0xC0000000 would appear there if clean
  // regions were copied as well.
  ASSERT_EQ(device_->UpdateTexture(source, destination), D3D_OK);
  EXPECT_EQ(ReadLevel(destination, 0)[0], 0xB0000001u);
  source->Release();
  destination->Release();
}

TEST_F(UpdateTextureTest, Refusals) {
  IDirect3DTexture9* source = Make(8, 2, D3DPOOL_SYSTEMMEM);
  IDirect3DTexture9* moreLevels = Make(8, 3, D3DPOOL_DEFAULT);
  IDirect3DTexture9* otherSize = Make(16, 2, D3DPOOL_DEFAULT);
  IDirect3DTexture9* managed = Make(8, 2, D3DPOOL_MANAGED);
  IDirect3DTexture9* defaultSource = Make(8, 2, D3DPOOL_DEFAULT);
  IDirect3DTexture9* otherFormat = nullptr;
  ASSERT_EQ(
      device_->CreateTexture(8, 8, 2, 0, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &otherFormat, nullptr),
      D3D_OK);
  // The destination has three levels and the source only two, so one of them would have nothing to
  // be filled from.
  EXPECT_EQ(device_->UpdateTexture(source, moreLevels), D3DERR_INVALIDCALL);
  // The 16x16 top level has no source level of the same size.
  EXPECT_EQ(device_->UpdateTexture(source, otherSize), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->UpdateTexture(source, managed), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->UpdateTexture(defaultSource, moreLevels), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->UpdateTexture(source, otherFormat), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->UpdateTexture(source, nullptr), D3DERR_INVALIDCALL);
  D3DLOCKED_RECT lr;
  // Nothing but the lock differs between the refused call and the same call after UnlockRect,
  // which succeeds. It also shows that defaultSource is a valid destination.
  ASSERT_EQ(source->LockRect(0, &lr, nullptr, 0), D3D_OK);
  EXPECT_EQ(device_->UpdateTexture(source, defaultSource), D3DERR_INVALIDCALL);
  ASSERT_EQ(source->UnlockRect(0), D3D_OK);
  EXPECT_EQ(device_->UpdateTexture(source, defaultSource), D3D_OK);
  for (IUnknown* u :
       std::vector<IUnknown*>{source, moreLevels, otherSize, managed, defaultSource, otherFormat})
    u->Release();
}

TEST_F(Transfers, ColorFillRectAndRefusals) {
  IDirect3DSurface9* plain = MakePlain(6, 4, D3DPOOL_DEFAULT);
  ASSERT_EQ(device_->ColorFill(plain, nullptr, 0xFF0000FFu), D3D_OK);
  // Covers just the two pixels (1, 1) and (2, 1); the comparison over the whole surface shows that
  // the rest keeps the first fill.
  const RECT r{1, 1, 3, 2};
  ASSERT_EQ(device_->ColorFill(plain, &r, 0xFFFFFFFFu), D3D_OK);
  const std::vector<std::uint32_t> out = Read32(plain);
  for (UINT y = 0; y < 4; ++y)
    for (UINT x = 0; x < 6; ++x)
      ASSERT_EQ(out[y * 6 + x], (y == 1 && x >= 1 && x < 3) ? 0xFFFFFFFFu : 0xFF0000FFu);
  IDirect3DSurface9* system = MakePlain(6, 4, D3DPOOL_SYSTEMMEM);
  IDirect3DTexture9* texture = nullptr;
  ASSERT_EQ(device_->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &texture, nullptr),
            D3D_OK);
  IDirect3DSurface9* level = nullptr;
  ASSERT_EQ(texture->GetSurfaceLevel(0, &level), D3D_OK);
  // Reaches column 7 on a surface 6 wide: a fill is refused, not clipped as the rectangles of
  // Clear are.
  const RECT outside{0, 0, 7, 1};
  EXPECT_EQ(device_->ColorFill(system, nullptr, 0), D3DERR_INVALIDCALL);
  // The texture was created without render-target usage, and its level is refused although it is
  // in the default pool.
  EXPECT_EQ(device_->ColorFill(level, nullptr, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->ColorFill(plain, &outside, 0), D3DERR_INVALIDCALL);
  for (IUnknown* u : std::vector<IUnknown*>{plain, system, level, texture}) u->Release();
}

// Large copies and clears run on every worker; the result must not depend on their number.
TEST_F(Transfers, SameResultWithOneWorkerAndMany) {
  std::vector<std::uint32_t> results[2];
  const unsigned counts[2] = {1, 8};
  for (int run = 0; run < 2; ++run) {
    // Set before the surfaces are made, so that writing, stretching and reading back all run under
    // the count being tested.
    platform::SetWorkerCount(counts[run]);
    // The width shrinks from 700 to 333 while the height grows from 500 to 777. Neither ratio is
    // whole, so the blend weights vary from column to column and row to row.
    IDirect3DSurface9* source = MakeTarget(700, 500);
    IDirect3DSurface9* destination = MakeTarget(333, 777);
    std::vector<std::uint32_t> pixels(700 * 500);
    // The multiplication scatters the index over all 32 bits and the cast keeps the low ones.
    // Neighbouring pixels differ strongly, so a row that is skipped, repeated or sampled from the
    // wrong place changes the result.
    for (std::size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = static_cast<std::uint32_t>(i * 2654435761u);
    Write32(source, pixels);
    ASSERT_EQ(device_->StretchRect(source, nullptr, destination, nullptr, D3DTEXF_LINEAR), D3D_OK);
    results[run] = Read32(destination);
    source->Release();
    destination->Release();
  }
  // The count is set apart from any device, so the 8 from the last run would otherwise still be in
  // force for later tests.
  platform::SetWorkerCount(0);
  // Compares exact words with no tolerance: splitting the work differently may not change even the
  // rounding of a blend.
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace
