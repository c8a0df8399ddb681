// A software device for resource and transfer tests, with helpers to read and write pixels.
#pragma once

#include <gtest/gtest.h>

#include <d3d9.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform_test.h"

// Gives a test a Direct3D 9 HAL device with a lockable 64x32 back buffer and an automatic depth
// buffer, built in SetUp and released in TearDown along with the factory. The pixel helpers move
// tightly packed vectors of 32-bit values in and out of surfaces through LockRect, Fill32 by way
// of Write32. Surfaces from MakeTarget and MakePlain belong to the test, which has to release them
// before TearDown counts leaks.
class SoftDeviceTest : public ::testing::Test {
 protected:
  static constexpr UINT kWidth = 64;
  static constexpr UINT kHeight = 32;

  void SetUp() override {
    d3d_ = Direct3DCreate9(D3D_SDK_VERSION);
    ASSERT_NE(d3d_, nullptr);
    params_ = DefaultParams();
    ASSERT_EQ(d3d_->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr,
                                 D3DCREATE_HARDWARE_VERTEXPROCESSING, &params_, &device_),
              D3D_OK);
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so both pointers may still be
    // null here.
    if (device_ != nullptr) {
      device_->Release();
      // Every test releases what it made.
      EXPECT_EQ(platform::LeakedAtDeviceRelease(), 0u);
    }
    if (d3d_ != nullptr) d3d_->Release();
  }

  static D3DPRESENT_PARAMETERS DefaultParams() {
    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = kWidth;
    pp.BackBufferHeight = kHeight;
    pp.BackBufferFormat = D3DFMT_A8R8G8B8;
    pp.BackBufferCount = 1;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.Windowed = TRUE;
    pp.EnableAutoDepthStencil = TRUE;
    pp.AutoDepthStencilFormat = D3DFMT_D24S8;
    // Direct3D 9 refuses LockRect on a back buffer created without this flag.
    pp.Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER;
    return pp;
  }

  IDirect3DSurface9* MakeTarget(UINT w, UINT h, D3DFORMAT format = D3DFMT_A8R8G8B8,
                                BOOL lockable = TRUE) {
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and so
    // need a void function.
    IDirect3DSurface9* s = nullptr;
    EXPECT_EQ(
        device_->CreateRenderTarget(w, h, format, D3DMULTISAMPLE_NONE, 0, lockable, &s, nullptr),
        D3D_OK);
    return s;
  }

  IDirect3DSurface9* MakePlain(UINT w, UINT h, D3DPOOL pool, D3DFORMAT format = D3DFMT_A8R8G8B8) {
    IDirect3DSurface9* s = nullptr;
    EXPECT_EQ(device_->CreateOffscreenPlainSurface(w, h, format, pool, &s, nullptr), D3D_OK);
    return s;
  }

  // Writes 32-bit pixels row by row (`pixels` is w * h values).
  static void Write32(IDirect3DSurface9* s, const std::vector<std::uint32_t>& pixels) {
    // The surface must have a 4-byte format and `pixels` at least Width * Height values; neither
    // is checked.
    D3DSURFACE_DESC desc;
    ASSERT_EQ(s->GetDesc(&desc), D3D_OK);
    D3DLOCKED_RECT lr;
    ASSERT_EQ(s->LockRect(&lr, nullptr, 0), D3D_OK);
    // Rows are copied one at a time because Pitch may be larger than Width * 4.
    for (UINT y = 0; y < desc.Height; ++y)
      std::memcpy(static_cast<std::uint8_t*>(lr.pBits) + y * lr.Pitch, &pixels[y * desc.Width],
                  desc.Width * 4);
    ASSERT_EQ(s->UnlockRect(), D3D_OK);
  }

  static std::vector<std::uint32_t> Read32(IDirect3DSurface9* s) {
    D3DSURFACE_DESC desc;
    EXPECT_EQ(s->GetDesc(&desc), D3D_OK);
    std::vector<std::uint32_t> out(desc.Width * desc.Height);
    D3DLOCKED_RECT lr;
    EXPECT_EQ(s->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
    for (UINT y = 0; y < desc.Height; ++y)
      std::memcpy(&out[y * desc.Width], static_cast<std::uint8_t*>(lr.pBits) + y * lr.Pitch,
                  desc.Width * 4);
    EXPECT_EQ(s->UnlockRect(), D3D_OK);
    return out;
  }

  static void Fill32(IDirect3DSurface9* s, std::uint32_t value) {
    D3DSURFACE_DESC desc;
    ASSERT_EQ(s->GetDesc(&desc), D3D_OK);
    Write32(s, std::vector<std::uint32_t>(desc.Width * desc.Height, value));
  }

  IDirect3D9* d3d_ = nullptr;
  IDirect3DDevice9* device_ = nullptr;
  D3DPRESENT_PARAMETERS params_{};
};
