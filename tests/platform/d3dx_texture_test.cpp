// D3DX textures (creation rules, mip generation) and render-to-surface.
#include <gtest/gtest.h>

#include <d3dx9.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform_test.h"
#include "d3d9/soft_device_fixture.h"

namespace {

using D3dxTexture = SoftDeviceTest;

// Checks D3DXCreateTexture, D3DXFilterTexture and ID3DXRenderToSurface on the fixture's device.
// Creation runs through a table of requests with the size, level count and format each should
// yield, and again on a device whose caps demand powers of two. The filter test writes one level
// and reads the smaller ones back through BlueRow. The render-to-surface test puts a Clear between
// BeginScene and EndScene, then uses ExpectBindings to see that the device has its former target,
// depth surface and viewport again. Objects are released before the fixture's leak check.
TEST_F(D3dxTexture, CreateTextureSizeAndLevelRules) {
  struct Case {
    const char* what;
    UINT w, h, levels;
    D3DFORMAT format;
    UINT expectW, expectH, expectLevels;
    D3DFORMAT expectFormat;
  };
  // A level count of 0 or D3DX_DEFAULT asks for the full chain, which halves the larger side,
  // rounding down, until it is 1: 64 gives 7 levels, 63 gives 6, and 284 gives 9 (284, 142, 71,
  // 35, 17, 8, 4, 2, 1).
  const Case cases[] = {
      {"both default", D3DX_DEFAULT, D3DX_DEFAULT, 1, D3DFMT_A8R8G8B8, 256, 256, 1,
       D3DFMT_A8R8G8B8},
      {"width default copies height", D3DX_DEFAULT, 40, 1, D3DFMT_A8R8G8B8, 40, 40, 1,
       D3DFMT_A8R8G8B8},
      {"height default copies width", 24, D3DX_DEFAULT, 1, D3DFMT_A8R8G8B8, 24, 24, 1,
       D3DFMT_A8R8G8B8},
      {"zero becomes one", 0, 7, 1, D3DFMT_A8R8G8B8, 1, 7, 1, D3DFMT_A8R8G8B8},
      {"no power-of-two rounding on this device", 100, 30, 1, D3DFMT_A8R8G8B8, 100, 30, 1,
       D3DFMT_A8R8G8B8},
      {"full chain 64x63", 64, 63, 0, D3DFMT_A8R8G8B8, 64, 63, 7, D3DFMT_A8R8G8B8},
      {"full chain 284x137", 284, 137, D3DX_DEFAULT, D3DFMT_A8R8G8B8, 284, 137, 9, D3DFMT_A8R8G8B8},
      {"full chain 63x63", 63, 63, 0, D3DFMT_A8R8G8B8, 63, 63, 6, D3DFMT_A8R8G8B8},
      {"too many levels clamp to the chain", 8, 8, 10, D3DFMT_A8R8G8B8, 8, 8, 4, D3DFMT_A8R8G8B8},
      {"unknown format", 4, 4, 1, D3DFMT_UNKNOWN, 4, 4, 1, D3DFMT_A8R8G8B8},
      {"float format", 4, 4, 1, D3DFMT_G16R16F, 4, 4, 1, D3DFMT_G16R16F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IDirect3DTexture9* t = nullptr;
    ASSERT_EQ(D3DXCreateTexture(device_, c.w, c.h, c.levels, 0, c.format, D3DPOOL_MANAGED, &t),
              D3D_OK);
    D3DSURFACE_DESC desc;
    ASSERT_EQ(t->GetLevelDesc(0, &desc), D3D_OK);
    EXPECT_EQ(desc.Width, c.expectW);
    EXPECT_EQ(desc.Height, c.expectH);
    EXPECT_EQ(desc.Format, c.expectFormat);
    EXPECT_EQ(t->GetLevelCount(), c.expectLevels);
    t->Release();
  }
  IDirect3DTexture9* t = nullptr;
  EXPECT_EQ(D3DXCreateTexture(nullptr, 4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t),
            D3DERR_INVALIDCALL);
}

TEST_F(D3dxTexture, CreateTextureRoundsToPowersOfTwoWhenTheCapsSaySo) {
  // Starts from the software device's own caps, so the power-of-two bit is the one difference.
  D3DCAPS9 caps = platform::SoftwareDeviceCaps();
  caps.TextureCaps |= D3DPTEXTURECAPS_POW2;
  platform::SetAdapterOverride(caps, 0);
  D3DPRESENT_PARAMETERS pp = DefaultParams();
  IDirect3DDevice9* restricted = nullptr;
  ASSERT_EQ(d3d_->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr,
                               D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &restricted),
            D3D_OK);
  // The override is lifted once the device exists, so the rounding expected below has to come from
  // caps the device took at creation.
  platform::ClearAdapterOverride();
  IDirect3DTexture9* t = nullptr;
  ASSERT_EQ(D3DXCreateTexture(restricted, 100, 30, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t),
            D3D_OK);
  D3DSURFACE_DESC desc;
  ASSERT_EQ(t->GetLevelDesc(0, &desc), D3D_OK);
  EXPECT_EQ(desc.Width, 128u);
  EXPECT_EQ(desc.Height, 32u);
  // 100 rounds up to 128 and 30 to 32; the chain from 128 down to 1 has 8 levels.
  EXPECT_EQ(t->GetLevelCount(), 8u);
  t->Release();
  restricted->Release();
}

// Returns the blue bytes of the first row of a level. Blue is the lowest byte of an A8R8G8B8
// pixel, hence byte x * 4; further rows are not read, which is enough for levels one texel high.
std::vector<std::uint8_t> BlueRow(IDirect3DTexture9* t, UINT level) {
  D3DSURFACE_DESC desc;
  t->GetLevelDesc(level, &desc);
  D3DLOCKED_RECT lr;
  EXPECT_EQ(t->LockRect(level, &lr, nullptr, D3DLOCK_READONLY), D3D_OK);
  std::vector<std::uint8_t> out;
  for (UINT x = 0; x < desc.Width; ++x) out.push_back(static_cast<std::uint8_t*>(lr.pBits)[x * 4]);
  t->UnlockRect(level);
  return out;
}

TEST_F(D3dxTexture, FilterTextureBoxIsExactForOddSizes) {
  IDirect3DTexture9* t = nullptr;
  ASSERT_EQ(device_->CreateTexture(5, 1, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr),
            D3D_OK);
  ASSERT_EQ(t->GetLevelCount(), 3u);  // 5x1, 2x1, 1x1
  D3DLOCKED_RECT lr;
  ASSERT_EQ(t->LockRect(0, &lr, nullptr, 0), D3D_OK);
  // Blue runs 0, 50, 100, 150, 200 under full alpha. With a single row, the copy needs no pitch.
  const std::uint32_t row[5] = {0xFF000000u, 0xFF000032u, 0xFF000064u, 0xFF000096u, 0xFF0000C8u};
  std::memcpy(lr.pBits, row, sizeof row);
  ASSERT_EQ(t->UnlockRect(0), D3D_OK);
  ASSERT_EQ(D3DXFilterTexture(t, nullptr, 0, D3DX_FILTER_BOX), D3D_OK);
  // Each texel of the 2-wide level covers 2.5 source texels: (0 + 50 + 100 / 2) / 2.5 = 40 and
  // (100 / 2 + 150 + 200) / 2.5 = 160; the last level averages those.
  EXPECT_EQ(BlueRow(t, 1), (std::vector<std::uint8_t>{40, 160}));
  EXPECT_EQ(BlueRow(t, 2), (std::vector<std::uint8_t>{100}));
  // A source level below the top leaves the levels above it alone.
  ASSERT_EQ(t->LockRect(1, &lr, nullptr, 0), D3D_OK);
  static_cast<std::uint32_t*>(lr.pBits)[1] = 0xFF0000FEu;
  ASSERT_EQ(t->UnlockRect(1), D3D_OK);
  ASSERT_EQ(D3DXFilterTexture(t, nullptr, 1, D3DX_FILTER_POINT), D3D_OK);
  EXPECT_EQ(BlueRow(t, 2), (std::vector<std::uint8_t>{0xFE}));  // floor(0.5 * 2) = texel 1
  EXPECT_EQ(BlueRow(t, 0)[4], 200);
  // The chain has levels 0 to 2, so 3 is out of range as a source.
  EXPECT_EQ(D3DXFilterTexture(t, nullptr, 3, D3DX_FILTER_BOX), D3DERR_INVALIDCALL);
  t->Release();

  IDirect3DTexture9* fixed = nullptr;
  // A default-pool texture without dynamic usage cannot be locked in Direct3D 9, and filtering it
  // has to fail instead of succeeding without effect.
  ASSERT_EQ(device_->CreateTexture(4, 4, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &fixed, nullptr),
            D3D_OK);
  EXPECT_EQ(D3DXFilterTexture(fixed, nullptr, 0, D3DX_DEFAULT), D3DERR_INVALIDCALL);
  fixed->Release();
}

class RenderToSurfaceTest : public SoftDeviceTest {
 protected:
  // The getters add a reference to what they return, so each surface is released after the
  // comparison. Pass null as `depth` to expect no depth surface.
  void ExpectBindings(IDirect3DSurface9* target, IDirect3DSurface9* depth,
                      const D3DVIEWPORT9& viewport) {
    IDirect3DSurface9* t = nullptr;
    IDirect3DSurface9* d = nullptr;
    ASSERT_EQ(device_->GetRenderTarget(0, &t), D3D_OK);
    EXPECT_EQ(t, target);
    t->Release();
    device_->GetDepthStencilSurface(&d);
    EXPECT_EQ(d, depth);
    if (d != nullptr) d->Release();
    D3DVIEWPORT9 vp;
    ASSERT_EQ(device_->GetViewport(&vp), D3D_OK);
    // D3DVIEWPORT9 is six 4-byte fields without padding, so comparing bytes compares the values.
    EXPECT_EQ(std::memcmp(&vp, &viewport, sizeof vp), 0);
  }
};

TEST_F(RenderToSurfaceTest, RestoresTargetsAndViewportAndFillsMipLevels) {
  IDirect3DSurface9 *back = nullptr, *autoDepth = nullptr;
  ASSERT_EQ(device_->GetRenderTarget(0, &back), D3D_OK);
  ASSERT_EQ(device_->GetDepthStencilSurface(&autoDepth), D3D_OK);
  // SetRenderTarget resets the viewport to the whole target, so this odd rectangle survives only
  // if EndScene puts the viewport back after the target.
  const D3DVIEWPORT9 saved{1, 1, 10, 10, 0.0f, 1.0f};
  ASSERT_EQ(device_->SetViewport(&saved), D3D_OK);

  ID3DXRenderToSurface* rts = nullptr;
  ASSERT_EQ(D3DXCreateRenderToSurface(device_, 8, 8, D3DFMT_A8R8G8B8, TRUE, D3DFMT_D24S8, &rts),
            D3D_OK);
  // A plain managed texture: the scene goes through a temporary target.
  IDirect3DTexture9* texture = nullptr;
  // Zero levels means the full chain 8, 4, 2, 1; level 3 is read further down.
  ASSERT_EQ(device_->CreateTexture(8, 8, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr),
            D3D_OK);
  IDirect3DSurface9* level0 = nullptr;
  ASSERT_EQ(texture->GetSurfaceLevel(0, &level0), D3D_OK);
  const D3DVIEWPORT9 inner{0, 0, 8, 4, 0.0f, 1.0f};
  ASSERT_EQ(rts->BeginScene(level0, &inner), D3D_OK);
  // A second BeginScene is refused while a scene is open, and must leave that scene usable: the
  // Clear and EndScene below still succeed.
  EXPECT_EQ(rts->BeginScene(level0, &inner), D3DERR_INVALIDCALL);
  IDirect3DSurface9* bound = nullptr;
  ASSERT_EQ(device_->GetRenderTarget(0, &bound), D3D_OK);
  EXPECT_NE(bound, level0);
  bound->Release();
  IDirect3DSurface9* ownDepth = nullptr;
  ASSERT_EQ(device_->GetDepthStencilSurface(&ownDepth), D3D_OK);
  // The helper was created with a depth buffer of its own, which replaces the automatic one during
  // the scene.
  EXPECT_NE(ownDepth, autoDepth);
  ownDepth->Release();
  // The viewport is the top half: Clear fills just that.
  ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF0000C8u, 1.0f, 0),
            D3D_OK);
  // EndScene brings the result into level0 and, with a filter given, fills the smaller levels too.
  ASSERT_EQ(rts->EndScene(D3DX_FILTER_BOX), D3D_OK);
  EXPECT_EQ(rts->EndScene(D3DX_FILTER_BOX), D3DERR_INVALIDCALL);
  ExpectBindings(back, autoDepth, saved);

  D3DLOCKED_RECT lr;
  ASSERT_EQ(texture->LockRect(0, &lr, nullptr, D3DLOCK_READONLY), D3D_OK);
  std::uint32_t top, bottom;
  // Row 3 is the last one inside the 4-row viewport and row 4 the first one outside it.
  std::memcpy(&top, static_cast<std::uint8_t*>(lr.pBits) + 3 * lr.Pitch, 4);
  std::memcpy(&bottom, static_cast<std::uint8_t*>(lr.pBits) + 4 * lr.Pitch, 4);
  ASSERT_EQ(texture->UnlockRect(0), D3D_OK);
  EXPECT_EQ(top, 0xFF0000C8u);
  EXPECT_EQ(bottom, 0u);  // a new target starts zeroed
  // The 1x1 level averages half blue, half transparent black.
  ASSERT_EQ(texture->LockRect(3, &lr, nullptr, D3DLOCK_READONLY), D3D_OK);
  std::uint32_t last;
  std::memcpy(&last, lr.pBits, 4);
  ASSERT_EQ(texture->UnlockRect(3), D3D_OK);
  // The 4x4 and 2x2 levels still have whole blue and whole empty rows, so mixing happens just in
  // the last step: blue 200 / 2 = 100 = 0x64, and alpha 255 / 2 = 127.5, rounded up to 0x80.
  EXPECT_EQ(last, 0x80000064u);

  // A render-target texture level is bound directly; a mismatched surface is refused.
  IDirect3DTexture9* targetTexture = nullptr;
  ASSERT_EQ(device_->CreateTexture(8, 8, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT,
                                   &targetTexture, nullptr),
            D3D_OK);
  IDirect3DSurface9* targetLevel = nullptr;
  ASSERT_EQ(targetTexture->GetSurfaceLevel(0, &targetLevel), D3D_OK);
  ASSERT_EQ(rts->BeginScene(targetLevel, nullptr), D3D_OK);
  ASSERT_EQ(device_->GetRenderTarget(0, &bound), D3D_OK);
  EXPECT_EQ(bound, targetLevel);
  bound->Release();
  // The texture has a single level, so there is nothing to filter.
  ASSERT_EQ(rts->EndScene(D3DX_FILTER_NONE), D3D_OK);
  ExpectBindings(back, autoDepth, saved);
  // One row short of the helper's 8x8. The refusal must come without touching the bindings, which
  // are checked again afterwards.
  IDirect3DSurface9* wrong = MakeTarget(8, 7);
  EXPECT_EQ(rts->BeginScene(wrong, nullptr), D3DERR_INVALIDCALL);
  ExpectBindings(back, autoDepth, saved);

  // Going through IUnknown lets one loop release the different interface types.
  for (IUnknown* u : std::vector<IUnknown*>{wrong, targetLevel, targetTexture, level0, texture, rts,
                                            back, autoDepth})
    u->Release();
}

}  // namespace
