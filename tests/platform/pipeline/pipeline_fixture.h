// A 64x64 software device (lockable A8R8G8B8 back buffer, D24S8 depth) for pipeline tests,
// with helpers to draw pre-transformed geometry and read pixels back.
#pragma once

#include <gtest/gtest.h>

#include <d3d9.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform_test.h"

// XYZRHW | DIFFUSE | TEX1.
struct TlVertex {
  // The members follow the order that kTlFvf implies: position, diffuse colour, then one texture
  // coordinate pair. DrawTl passes sizeof(TlVertex) as the stride, so a new member needs a
  // matching flag.
  float x, y, z, rhw;
  D3DCOLOR color;
  float u, v;
};
constexpr DWORD kTlFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;

// Owns the device for one test. A fatal failure in SetUp skips the test body but still runs
// TearDown, which is why the pointers start as null and are checked there.
class PipelineTest : public ::testing::Test {
 protected:
  static constexpr UINT kSize = 64;

  void SetUp() override {
    platform::SetPipelineFastPaths(true);
    d3d_ = Direct3DCreate9(D3D_SDK_VERSION);
    ASSERT_NE(d3d_, nullptr);
    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = kSize;
    pp.BackBufferHeight = kSize;
    pp.BackBufferFormat = D3DFMT_A8R8G8B8;
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.Windowed = TRUE;
    pp.EnableAutoDepthStencil = TRUE;
    pp.AutoDepthStencilFormat = D3DFMT_D24S8;
    // Read locks the back buffer directly, which Direct3D 9 refuses without this flag.
    pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    ASSERT_EQ(d3d_->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr,
                                 D3DCREATE_HARDWARE_VERTEXPROCESSING, &pp, &device_),
              D3D_OK);
    ASSERT_EQ(device_->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer_), D3D_OK);
    // The scene stays open for the whole test and TearDown ends it, so tests can draw at once
    // without their own BeginScene.
    ASSERT_EQ(device_->BeginScene(), D3D_OK);
    device_->SetRenderState(D3DRS_LIGHTING, FALSE);
    // Without culling, the winding of a test's triangles does not matter until the test sets a
    // cull mode itself.
    device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    device_->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
    Clear(0xFF000000);
  }

  void TearDown() override {
    if (device_ != nullptr) {
      device_->EndScene();
      backBuffer_->Release();
      device_->Release();
    }
    if (d3d_ != nullptr) d3d_->Release();
    // These settings live outside the fixture, so they are put back here to keep a test that
    // changed them from affecting the next one.
    platform::SetPipelineFastPaths(true);
    platform::SetPipelineWideLanes(true);
    platform::SetPipelineAvx512Lanes(true);
    platform::SetWorkerCount(0);
  }

  void Clear(D3DCOLOR color) {
    // Resets depth to 1.0 and stencil to 0 along with the colour. A failed ASSERT leaves just this
    // helper, not the calling test.
    ASSERT_EQ(device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL,
                             color, 1.0f, 0),
              D3D_OK);
  }

  // Draws pre-transformed triangles (a list) with the current state.
  void DrawTl(const std::vector<TlVertex>& v, D3DPRIMITIVETYPE type = D3DPT_TRIANGLELIST) {
    ASSERT_EQ(device_->SetFVF(kTlFvf), D3D_OK);
    // Six list vertices give 6 / 3 = 2 triangles; four strip vertices give 4 - 2 = 2. A strip
    // needs at least three vertices, since the unsigned subtraction would wrap below two.
    const UINT prims = type == D3DPT_TRIANGLELIST ? static_cast<UINT>(v.size() / 3)
                                                  : static_cast<UINT>(v.size() - 2);
    ASSERT_EQ(device_->DrawPrimitiveUP(type, prims, v.data(), sizeof(TlVertex)), D3D_OK);
  }

  // With the default rhw of 1, texture coordinates and colours vary linearly across the screen.
  static TlVertex V(float x, float y, D3DCOLOR c = 0xFFFFFFFF, float u = 0, float v = 0,
                    float z = 0.5f, float rhw = 1.0f) {
    return TlVertex{x, y, z, rhw, c, u, v};
  }

  // Pixels of a 32-bit surface, row-major.
  static std::vector<std::uint32_t> Read(IDirect3DSurface9* s) {
    D3DSURFACE_DESC desc;
    EXPECT_EQ(s->GetDesc(&desc), D3D_OK);
    std::vector<std::uint32_t> out(desc.Width * desc.Height);
    D3DLOCKED_RECT lr;
    EXPECT_EQ(s->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
    // Rows are copied one at a time because the pitch may be larger than width * 4 bytes.
    for (UINT y = 0; y < desc.Height; ++y)
      std::memcpy(&out[y * desc.Width], static_cast<std::uint8_t*>(lr.pBits) + y * lr.Pitch,
                  desc.Width * 4);
    EXPECT_EQ(s->UnlockRect(), D3D_OK);
    return out;
  }
  std::vector<std::uint32_t> Pixels() { return Read(backBuffer_); }
  // Copies the whole back buffer for one pixel, so a loop over many pixels should call Pixels once
  // and index the result.
  std::uint32_t Pixel(int x, int y) { return Pixels()[static_cast<std::size_t>(y) * kSize + x]; }

  static int Count(const std::vector<std::uint32_t>& p, std::uint32_t value) {
    int n = 0;
    for (std::uint32_t v : p) n += v == value;
    return n;
  }

  // A managed A8R8G8B8 texture filled from `texels` (w * h, row-major ARGB).
  IDirect3DTexture9* MakeTexture(UINT w, UINT h, const std::vector<std::uint32_t>& texels,
                                 UINT levels = 1, D3DFORMAT format = D3DFMT_A8R8G8B8) {
    // Stays null when creation fails, which callers check. On success the caller owns the
    // reference and must release it.
    IDirect3DTexture9* t = nullptr;
    EXPECT_EQ(device_->CreateTexture(w, h, levels, 0, format, D3DPOOL_MANAGED, &t, nullptr),
              D3D_OK);
    if (t == nullptr) return nullptr;
    // Only level 0 is filled here; further levels need their own FillLevel call.
    if (!texels.empty()) FillLevel(t, 0, w, h, texels);
    return t;
  }
  static void FillLevel(IDirect3DTexture9* t, UINT level, UINT w, UINT h,
                        const std::vector<std::uint32_t>& texels) {
    D3DLOCKED_RECT lr;
    ASSERT_EQ(t->LockRect(level, &lr, nullptr, 0), D3D_OK);
    for (UINT y = 0; y < h; ++y)
      std::memcpy(static_cast<std::uint8_t*>(lr.pBits) + y * lr.Pitch, &texels[y * w], w * 4);
    ASSERT_EQ(t->UnlockRect(level), D3D_OK);
  }

  IDirect3D9* d3d_ = nullptr;
  IDirect3DDevice9* device_ = nullptr;
  IDirect3DSurface9* backBuffer_ = nullptr;
};

// Channel c (0 = blue, 1 = green, 2 = red, 3 = alpha) of a 32-bit pixel.
inline int Channel(std::uint32_t pixel, int c) {
  // For 0xFFAA3040, channel 2 shifts right by 16 and masks to 0xAA.
  return static_cast<int>((pixel >> (8 * c)) & 0xFF);
}
