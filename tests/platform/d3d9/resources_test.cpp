// Resources of the software device: creation rules, locks, level chains, buffers, live-object
// tracking, device loss and Reset.
#include <gtest/gtest.h>

#include <d3d9.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform_test.h"
#include "soft_device_fixture.h"

namespace {

using Resources = SoftDeviceTest;

// One surface to lock: its format, the size of a pixel used to check pitch and offsets, and the
// way it is created. The kinds matter because a texture level, a plain surface and a render target
// come from different creation calls.
struct LockCase {
  const char* what;
  D3DFORMAT format;
  UINT bytesPerPixel;
  int kind;  // 0 managed texture, 1 system-memory plain surface, 2 lockable render target
};

// Locks each surface whole, writes its rows, then locks a part and compares the two addresses. The
// part must point into the same memory with the same pitch, so callers can step through rows the
// same way in both cases.
TEST_F(Resources, LockPitchAndSubRectanglePerFormat) {
  const LockCase cases[] = {
      {"A8R8G8B8 texture", D3DFMT_A8R8G8B8, 4, 0},
      {"X8R8G8B8 plain", D3DFMT_X8R8G8B8, 4, 1},
      {"R32F target", D3DFMT_R32F, 4, 2},
      {"G16R16F texture", D3DFMT_G16R16F, 4, 0},
      {"A16B16G16R16F plain", D3DFMT_A16B16G16R16F, 8, 1},
      {"A16B16G16R16F target", D3DFMT_A16B16G16R16F, 8, 2},
  };
  // An odd width, so that a pitch equal to width * size would be unaligned.
  constexpr UINT w = 13, h = 7;
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.what);
    IDirect3DTexture9* texture = nullptr;
    IDirect3DSurface9* surface = nullptr;
    if (c.kind == 0) {
      ASSERT_EQ(device_->CreateTexture(w, h, 1, 0, c.format, D3DPOOL_MANAGED, &texture, nullptr),
                D3D_OK);
      // A texture is locked here through its level surface, so the checks below are the same for
      // the three kinds. This adds a reference, which is why both surface and texture are released
      // at the end.
      ASSERT_EQ(texture->GetSurfaceLevel(0, &surface), D3D_OK);
    } else if (c.kind == 1) {
      surface = MakePlain(w, h, D3DPOOL_SYSTEMMEM, c.format);
    } else {
      surface = MakeTarget(w, h, c.format);
    }
    ASSERT_NE(surface, nullptr);
    D3DLOCKED_RECT whole{}, part{};
    ASSERT_EQ(surface->LockRect(&whole, nullptr, 0), D3D_OK);
    // The pitch may exceed the row's pixels but not fall short: 13 pixels need at least 52 bytes
    // at 4 bytes each and 104 at 8. Callers must step by Pitch, not by the computed width.
    EXPECT_GE(whole.Pitch, static_cast<INT>(w * c.bytesPerPixel));
    // Writing a full row at every pitch must stay inside the surface (ASan checks the bytes).
    for (UINT y = 0; y < h; ++y)
      std::memset(static_cast<std::uint8_t*>(whole.pBits) + y * whole.Pitch, 0xAB,
                  w * c.bytesPerPixel);
    ASSERT_EQ(surface->UnlockRect(), D3D_OK);
    // Right and bottom are exclusive, so this covers columns 3 to 9 and rows 2 to 5. Its first
    // byte lies two pitches and three pixels into the whole surface: 2 * Pitch + 12 for a 4-byte
    // format, 2 * Pitch + 24 for an 8-byte one.
    const RECT r{3, 2, 10, 6};
    ASSERT_EQ(surface->LockRect(&part, &r, 0), D3D_OK);
    EXPECT_EQ(part.Pitch, whole.Pitch);
    EXPECT_EQ(static_cast<std::uint8_t*>(part.pBits),
              static_cast<std::uint8_t*>(whole.pBits) + 2 * whole.Pitch + 3 * c.bytesPerPixel);
    // A second lock while locked fails.
    D3DLOCKED_RECT again{};
    EXPECT_EQ(surface->LockRect(&again, nullptr, 0), D3DERR_INVALIDCALL);
    ASSERT_EQ(surface->UnlockRect(), D3D_OK);
    // The refused second lock must not have been counted, so one unlock ends the lock and another
    // has nothing to undo.
    EXPECT_EQ(surface->UnlockRect(), D3DERR_INVALIDCALL);
    // Each rectangle breaks one rule on the 13 x 7 surface: right edge 14 is past 13, left edge -1
    // is negative, 4 to 4 is empty, and bottom edge 8 is past 7. None of them may leave the
    // surface locked.
    const RECT outside[] = {{0, 0, 14, 1}, {-1, 0, 2, 2}, {4, 4, 4, 5}, {0, 6, 1, 8}};
    for (const RECT& bad : outside)
      EXPECT_EQ(surface->LockRect(&part, &bad, 0), D3DERR_INVALIDCALL);
    surface->Release();
    if (texture != nullptr) texture->Release();
  }
}

TEST_F(Resources, WhatCannotBeLocked) {
  // FALSE asks for a render target that cannot be locked, unlike the lockable targets of the pitch
  // test.
  IDirect3DSurface9* fixedTarget = MakeTarget(8, 8, D3DFMT_A8R8G8B8, FALSE);
  IDirect3DSurface9* depth = nullptr;
  ASSERT_EQ(device_->CreateDepthStencilSurface(8, 8, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                               &depth, nullptr),
            D3D_OK);
  IDirect3DTexture9 *plainDefault = nullptr, *targetTexture = nullptr, *dynamic = nullptr;
  ASSERT_EQ(
      device_->CreateTexture(8, 8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &plainDefault, nullptr),
      D3D_OK);
  ASSERT_EQ(device_->CreateTexture(8, 8, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT,
                                   &targetTexture, nullptr),
            D3D_OK);
  ASSERT_EQ(device_->CreateTexture(8, 8, 1, D3DUSAGE_DYNAMIC, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT,
                                   &dynamic, nullptr),
            D3D_OK);
  D3DLOCKED_RECT lr;
  EXPECT_EQ(fixedTarget->LockRect(&lr, nullptr, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(depth->LockRect(&lr, nullptr, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(plainDefault->LockRect(0, &lr, nullptr, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(targetTexture->LockRect(0, &lr, nullptr, 0), D3DERR_INVALIDCALL);
  // The refusal has to hold for both routes to the same memory, the texture's own LockRect and
  // that of its level surface.
  IDirect3DSurface9* level = nullptr;
  ASSERT_EQ(targetTexture->GetSurfaceLevel(0, &level), D3D_OK);
  EXPECT_EQ(level->LockRect(&lr, nullptr, 0), D3DERR_INVALIDCALL);
  level->Release();
  // The usage makes the difference: this texture matches the refused default-pool one in size,
  // format and pool, but was created as dynamic.
  ASSERT_EQ(dynamic->LockRect(0, &lr, nullptr, 0), D3D_OK);
  EXPECT_EQ(dynamic->UnlockRect(0), D3D_OK);
  for (IUnknown* u :
       std::vector<IUnknown*>{fixedTarget, depth, plainDefault, targetTexture, dynamic})
    u->Release();
}

// The creation calls run while the table is being built, in row order, and share four output
// pointers. The checks come afterwards, so one unexpected success does not stop the other rows
// from being reported.
TEST_F(Resources, CreationRefusals) {
  IDirect3DTexture9* t = nullptr;
  IDirect3DSurface9* s = nullptr;
  IDirect3DVertexBuffer9* vb = nullptr;
  IDirect3DIndexBuffer9* ib = nullptr;
  struct Case {
    const char* what;
    HRESULT hr;
  };
  // Most rows differ from a valid call in one argument. An 8 x 8 texture, for example, has the
  // four levels 8, 4, 2 and 1, so asking for five is one too many.
  const Case cases[] = {
      {"zero-width texture",
       device_->CreateTexture(0, 8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr)},
      {"zero-height target", device_->CreateRenderTarget(8, 0, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE,
                                                         0, FALSE, &s, nullptr)},
      {"zero-size depth", device_->CreateDepthStencilSurface(0, 0, D3DFMT_D16, D3DMULTISAMPLE_NONE,
                                                             0, FALSE, &s, nullptr)},
      {"zero-size plain",
       device_->CreateOffscreenPlainSurface(0, 4, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &s, nullptr)},
      {"more levels than the chain",
       device_->CreateTexture(8, 8, 5, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr)},
      {"render-target texture outside the default pool",
       device_->CreateTexture(8, 8, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t,
                              nullptr)},
      {"dynamic managed texture", device_->CreateTexture(8, 8, 1, D3DUSAGE_DYNAMIC, D3DFMT_A8R8G8B8,
                                                         D3DPOOL_MANAGED, &t, nullptr)},
      {"unknown texture format",
       device_->CreateTexture(8, 8, 1, 0, D3DFMT_UNKNOWN, D3DPOOL_MANAGED, &t, nullptr)},
      {"depth format as colour target",
       device_->CreateRenderTarget(8, 8, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0, FALSE, &s, nullptr)},
      {"colour format as depth",
       device_->CreateDepthStencilSurface(8, 8, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &s,
                                          nullptr)},
      {"managed plain surface",
       device_->CreateOffscreenPlainSurface(8, 8, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &s, nullptr)},
      {"texture beyond the maximum size",
       device_->CreateTexture(16384, 8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr)},
      {"zero-length vertex buffer",
       device_->CreateVertexBuffer(0, 0, 0, D3DPOOL_MANAGED, &vb, nullptr)},
      {"zero-length index buffer",
       device_->CreateIndexBuffer(0, 0, D3DFMT_INDEX16, D3DPOOL_MANAGED, &ib, nullptr)},
      {"index buffer of a colour format",
       device_->CreateIndexBuffer(16, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &ib, nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hr, D3DERR_INVALIDCALL) << c.what;
  EXPECT_EQ(t, nullptr);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(vb, nullptr);
  EXPECT_EQ(ib, nullptr);
  // The null pointers alone could miss an object whose pointer a later row overwrote. The device's
  // live count catches that too, and shows that a refused creation leaves nothing registered.
  EXPECT_EQ(platform::LiveResourceCount(device_), 0u);
}

// A level count of 0 requests the full chain, which halves the size, rounding down, until both
// sides are 1. The longer side therefore decides the number of levels.
TEST_F(Resources, FullChainLevelSizes) {
  struct Case {
    UINT w, h, levels;
  };
  // For 284 x 137 the widths run 284, 142, 71, 35, 17, 8, 4, 2, 1, which makes 9 levels. 64 x 63
  // needs 7 but 63 x 63 only 6, and 1 x 300 shows a chain driven by the height.
  for (const Case c :
       {Case{64, 63, 7}, Case{284, 137, 9}, Case{63, 63, 6}, Case{1, 1, 1}, Case{1, 300, 9}}) {
    IDirect3DTexture9* t = nullptr;
    ASSERT_EQ(device_->CreateTexture(c.w, c.h, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr),
              D3D_OK);
    ASSERT_EQ(t->GetLevelCount(), c.levels) << c.w << "x" << c.h;
    for (UINT i = 0; i < c.levels; ++i) {
      D3DSURFACE_DESC desc;
      ASSERT_EQ(t->GetLevelDesc(i, &desc), D3D_OK);
      // The shorter side reaches 1 first and stays there: at level 8 of the 284 x 137 texture, 137
      // >> 8 is 0 and is raised to 1.
      EXPECT_EQ(desc.Width, std::max(1u, c.w >> i));
      EXPECT_EQ(desc.Height, std::max(1u, c.h >> i));
      EXPECT_EQ(desc.Pool, D3DPOOL_MANAGED);
      EXPECT_EQ(desc.Type, D3DRTYPE_SURFACE);
    }
    D3DSURFACE_DESC desc;
    // Levels count from 0, so the level count itself is the first invalid index.
    EXPECT_EQ(t->GetLevelDesc(c.levels, &desc), D3DERR_INVALIDCALL);
    t->Release();
  }
}

// A level surface and its texture share one reference count and one lock state. Releasing either
// pointer gives up one reference, and the storage goes when the last one does.
TEST_F(Resources, LevelSurfacesShareTheTexturesLifetime) {
  IDirect3DTexture9* t = nullptr;
  ASSERT_EQ(device_->CreateTexture(16, 16, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr),
            D3D_OK);
  IDirect3DSurface9* level = nullptr;
  ASSERT_EQ(t->GetSurfaceLevel(2, &level), D3D_OK);
  // The texture goes; the level keeps it alive.
  EXPECT_EQ(t->Release(), 1u);
  IDirect3DTexture9* container = nullptr;
  // Asking the level for its container returns the original texture with a new reference, even
  // though the test has released its own texture pointer. That reference is given back below.
  ASSERT_EQ(level->GetContainer(IID_IDirect3DTexture9, reinterpret_cast<void**>(&container)),
            D3D_OK);
  EXPECT_EQ(container, t);
  D3DLOCKED_RECT lr;
  EXPECT_EQ(container->LockRect(2, &lr, nullptr, 0), D3D_OK);
  // Locked through the texture: locked for the level surface too.
  EXPECT_EQ(level->LockRect(&lr, nullptr, 0), D3DERR_INVALIDCALL);
  // Unlocking through the level ends the lock taken through the texture, which confirms that they
  // share one lock rather than keeping two in step.
  EXPECT_EQ(level->UnlockRect(), D3D_OK);
  container->Release();
  IUnknown* unknown = nullptr;
  ASSERT_EQ(level->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  unknown->Release();
  void* none = nullptr;
  // A level surface refuses an interface it does not have, so no reference is added and there is
  // nothing to release.
  EXPECT_EQ(level->QueryInterface(IID_IDirect3DVertexBuffer9, &none), E_NOINTERFACE);
  // The texture and its levels count as one live resource. The level's reference is the last one,
  // so releasing it brings the count to zero.
  EXPECT_EQ(platform::LiveResourceCount(device_), 1u);
  EXPECT_EQ(level->Release(), 0u);
  EXPECT_EQ(platform::LiveResourceCount(device_), 0u);
}

// Buffer ranges are in bytes and checked against the buffer's size. Unlike surfaces, buffers
// accept further locks while one is open, and each successful lock needs its own unlock.
TEST_F(Resources, BufferLockRangesAndDescriptions) {
  IDirect3DVertexBuffer9* vb = nullptr;
  IDirect3DIndexBuffer9* ib = nullptr;
  ASSERT_EQ(device_->CreateVertexBuffer(96, D3DUSAGE_WRITEONLY, D3DFVF_XYZ, D3DPOOL_DEFAULT, &vb,
                                        nullptr),
            D3D_OK);
  ASSERT_EQ(device_->CreateIndexBuffer(12, 0, D3DFMT_INDEX32, D3DPOOL_MANAGED, &ib, nullptr),
            D3D_OK);
  D3DVERTEXBUFFER_DESC vd;
  ASSERT_EQ(vb->GetDesc(&vd), D3D_OK);
  EXPECT_EQ(vd.Size, 96u);
  EXPECT_EQ(vd.FVF, static_cast<DWORD>(D3DFVF_XYZ));
  EXPECT_EQ(vd.Pool, D3DPOOL_DEFAULT);
  EXPECT_EQ(vd.Type, D3DRTYPE_VERTEXBUFFER);
  D3DINDEXBUFFER_DESC id;
  ASSERT_EQ(ib->GetDesc(&id), D3D_OK);
  EXPECT_EQ(id.Format, D3DFMT_INDEX32);
  EXPECT_EQ(id.Size, 12u);

  void *whole = nullptr, *part = nullptr, *tail = nullptr;
  // Offset 0 with size 0 locks the whole buffer, so the 96 bytes written next fit exactly.
  ASSERT_EQ(vb->Lock(0, 0, &whole, 0), D3D_OK);
  std::memset(whole, 0x11, 96);
  ASSERT_EQ(vb->Lock(24, 12, &part, D3DLOCK_NOOVERWRITE), D3D_OK);
  EXPECT_EQ(static_cast<std::uint8_t*>(part), static_cast<std::uint8_t*>(whole) + 24);
  ASSERT_EQ(vb->Lock(90, 0, &tail, 0), D3D_OK);  // size 0: to the end
  EXPECT_EQ(static_cast<std::uint8_t*>(tail), static_cast<std::uint8_t*>(whole) + 90);
  // Three locks are open at once, whole, part and tail, so three unlocks succeed and the fourth
  // fails.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(vb->Unlock(), D3D_OK);
  EXPECT_EQ(vb->Unlock(), D3DERR_INVALIDCALL);
  void* bad = reinterpret_cast<void*>(1);
  // The last byte is what counts: 90 + 7 is 97, one past the 96-byte buffer. Size 0 does not
  // excuse an offset of 97, and 13 bytes do not fit the 12-byte index buffer. The marker pointer
  // shows that a refused lock writes null.
  EXPECT_EQ(vb->Lock(90, 7, &bad, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(vb->Lock(97, 0, &bad, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(ib->Lock(0, 13, &bad, 0), D3DERR_INVALIDCALL);
  vb->Release();
  ib->Release();
}

TEST_F(Resources, LiveObjectsAreCountedAndReportedAtDeviceRelease) {
  IDirect3DTexture9* t = nullptr;
  IDirect3DVertexBuffer9* vb = nullptr;
  ASSERT_EQ(device_->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &t, nullptr),
            D3D_OK);
  ASSERT_EQ(device_->CreateVertexBuffer(64, 0, 0, D3DPOOL_MANAGED, &vb, nullptr), D3D_OK);
  // The back buffer and automatic depth-stencil surface are the device's own.
  EXPECT_EQ(platform::LiveResourceCount(device_), 2u);
  vb->Release();
  EXPECT_EQ(platform::LiveResourceCount(device_), 1u);
  // A texture that is only still bound is released with the device's bindings.
  ASSERT_EQ(device_->SetTexture(0, t), D3D_OK);
  // The test still holds its own reference to the texture, so the texture outlives the device's
  // binding and is counted as leaked. The vertex buffer was released earlier and is not.
  device_->Release();
  device_ = nullptr;
  EXPECT_EQ(platform::LeakedAtDeviceRelease(), 1u);
  // The leaked object keeps the device's memory valid until it goes.
  IDirect3DDevice9* owner = nullptr;
  // The texture can still hand out its device after the application released it. The reference
  // obtained this way must be given back before the texture is released for good.
  EXPECT_EQ(t->GetDevice(&owner), D3D_OK);
  owner->Release();
  EXPECT_EQ(t->Release(), 0u);
}

// Walks the recovery sequence: lost, ready to reset, reset refused, reset done. A failed Reset
// must leave the device where it was, so that the application can free its resources and try
// again.
TEST_F(Resources, DeviceLossSimulationAndReset) {
  EXPECT_EQ(device_->TestCooperativeLevel(), D3D_OK);
  platform::SimulateDeviceLoss(device_, 2);
  EXPECT_EQ(device_->TestCooperativeLevel(), D3DERR_DEVICELOST);
  EXPECT_EQ(device_->TestCooperativeLevel(), D3DERR_DEVICELOST);
  EXPECT_EQ(device_->TestCooperativeLevel(), D3DERR_DEVICENOTRESET);
  // Being ready to reset is not enough to present: Present keeps failing with DEVICELOST until
  // Reset has succeeded.
  EXPECT_EQ(device_->Present(nullptr, nullptr, nullptr, nullptr), D3DERR_DEVICELOST);

  // The application holds a default-pool render target: Reset fails and the device stays lost.
  IDirect3DSurface9* held = MakeTarget(8, 8);
  D3DPRESENT_PARAMETERS pp = DefaultParams();
  EXPECT_EQ(device_->Reset(&pp), D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->TestCooperativeLevel(), D3DERR_DEVICENOTRESET);
  // The render target was the one default-pool object the test held. The same parameters now
  // succeed, so the earlier refusal came from that reference.
  held->Release();
  EXPECT_EQ(device_->Reset(&pp), D3D_OK);
  EXPECT_EQ(device_->TestCooperativeLevel(), D3D_OK);
  EXPECT_EQ(device_->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
}

// Sets up a managed texture with known contents, default-pool objects that are both bound and
// held, and one changed render state. It then resets to a new size and checks what was dropped,
// restored and kept.
TEST_F(Resources, ResetUnbindsRestoresDefaultsAndKeepsManagedContents) {
  IDirect3DTexture9 *managed = nullptr, *boundDefault = nullptr;
  ASSERT_EQ(device_->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &managed, nullptr),
            D3D_OK);
  D3DLOCKED_RECT lr;
  ASSERT_EQ(managed->LockRect(0, &lr, nullptr, 0), D3D_OK);
  // A marker in the second pixel of the first row, read back after the reset to show that managed
  // contents survive.
  static_cast<std::uint32_t*>(lr.pBits)[1] = 0x12345678u;
  ASSERT_EQ(managed->UnlockRect(0), D3D_OK);
  ASSERT_EQ(device_->CreateTexture(4, 4, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT,
                                   &boundDefault, nullptr),
            D3D_OK);
  IDirect3DSurface9* targetLevel = nullptr;
  ASSERT_EQ(boundDefault->GetSurfaceLevel(0, &targetLevel), D3D_OK);
  // The texture is bound twice, through its level as the render target and as the texture of stage
  // 1, so the reset has to drop both bindings to free it.
  ASSERT_EQ(device_->SetRenderTarget(0, targetLevel), D3D_OK);
  ASSERT_EQ(device_->SetTexture(1, boundDefault), D3D_OK);
  ASSERT_EQ(device_->SetTexture(0, managed), D3D_OK);
  ASSERT_EQ(device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE), D3D_OK);
  IDirect3DIndexBuffer9* ib = nullptr;
  ASSERT_EQ(device_->CreateIndexBuffer(6, 0, D3DFMT_INDEX16, D3DPOOL_DEFAULT, &ib, nullptr),
            D3D_OK);
  ASSERT_EQ(device_->SetIndices(ib), D3D_OK);

  D3DPRESENT_PARAMETERS pp = DefaultParams();
  pp.BackBufferWidth = 40;
  pp.BackBufferHeight = 20;
  // Still held by the application (the level surface reference, the index buffer).
  EXPECT_EQ(device_->Reset(&pp), D3DERR_INVALIDCALL);
  // The holds go in two steps. With both texture references gone the index buffer alone must still
  // block the reset, which shows that buffers are checked as well as textures.
  targetLevel->Release();
  boundDefault->Release();
  EXPECT_EQ(device_->Reset(&pp), D3DERR_INVALIDCALL);
  ib->Release();
  // Only bindings remain on default-pool objects: they do not block the reset.
  ASSERT_EQ(device_->Reset(&pp), D3D_OK);
  // Default-pool objects that were merely bound are gone from the count. The managed texture stays
  // because the test still holds it, although its binding is removed as the next check shows.
  EXPECT_EQ(platform::LiveResourceCount(device_), 1u);  // the managed texture

  IDirect3DBaseTexture9* bound = reinterpret_cast<IDirect3DBaseTexture9*>(1);
  EXPECT_EQ(device_->GetTexture(0, &bound), D3D_OK);
  EXPECT_EQ(bound, nullptr);
  IDirect3DIndexBuffer9* indices = reinterpret_cast<IDirect3DIndexBuffer9*>(1);
  EXPECT_EQ(device_->GetIndices(&indices), D3D_OK);
  EXPECT_EQ(indices, nullptr);
  DWORD cull = 0;
  EXPECT_EQ(device_->GetRenderState(D3DRS_CULLMODE, &cull), D3D_OK);
  // Culling was set to NONE before the reset, so reading CCW shows that render states return to
  // their defaults.
  EXPECT_EQ(cull, static_cast<DWORD>(D3DCULL_CCW));
  IDirect3DSurface9* target = nullptr;
  ASSERT_EQ(device_->GetRenderTarget(0, &target), D3D_OK);
  D3DSURFACE_DESC desc;
  ASSERT_EQ(target->GetDesc(&desc), D3D_OK);
  // The render target is the new back buffer again and not the bound texture, whose size was 4 x
  // 4. The viewport follows the new size as well.
  EXPECT_EQ(desc.Width, 40u);
  EXPECT_EQ(desc.Height, 20u);
  target->Release();
  D3DVIEWPORT9 vp;
  ASSERT_EQ(device_->GetViewport(&vp), D3D_OK);
  EXPECT_EQ(vp.Width, 40u);
  EXPECT_EQ(vp.Height, 20u);

  ASSERT_EQ(managed->LockRect(0, &lr, nullptr, D3DLOCK_READONLY), D3D_OK);
  EXPECT_EQ(static_cast<std::uint32_t*>(lr.pBits)[1], 0x12345678u);
  ASSERT_EQ(managed->UnlockRect(0), D3D_OK);
  managed->Release();
}

TEST_F(Resources, PresentIntoAWindowIsRefused) {
  // The address of a local variable serves as a non-null window handle. The second Present differs
  // by passing null and succeeds, so the window argument is what causes the refusal.
  int fakeWindow = 0;
  EXPECT_EQ(device_->Present(nullptr, nullptr, reinterpret_cast<HWND>(&fakeWindow), nullptr),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(device_->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
}

TEST_F(Resources, SetRenderTargetResetsTheViewport) {
  // A small, offset viewport, so that the values checked later cannot be left over from it:
  // setting the target must move the origin to 0, 0 and stretch the viewport to 24 x 12.
  D3DVIEWPORT9 small{2, 3, 10, 5, 0.0f, 1.0f};
  ASSERT_EQ(device_->SetViewport(&small), D3D_OK);
  IDirect3DSurface9* target = MakeTarget(24, 12);
  ASSERT_EQ(device_->SetRenderTarget(0, target), D3D_OK);
  D3DVIEWPORT9 vp;
  ASSERT_EQ(device_->GetViewport(&vp), D3D_OK);
  EXPECT_EQ(vp.X, 0u);
  EXPECT_EQ(vp.Y, 0u);
  EXPECT_EQ(vp.Width, 24u);
  EXPECT_EQ(vp.Height, 12u);
  // The target is still bound here; this gives up the test's reference, not the device's.
  target->Release();
}

}  // namespace

// The benchmark tells working memory from resource memory by this count: it must follow every
// resource's storage in and out, whatever kind holds it.
TEST_F(Resources, ResourceBytesFollowTheStorage) {
  // The device's own surfaces may already be counted, so the test compares differences from this
  // starting value.
  const unsigned long long before = platform::ResourceBytes();
  IDirect3DTexture9* texture = nullptr;
  ASSERT_EQ(
      device_->CreateTexture(64, 32, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr),
      D3D_OK);
  IDirect3DVertexBuffer9* vb = nullptr;
  ASSERT_EQ(device_->CreateVertexBuffer(1000, 0, 0, D3DPOOL_MANAGED, &vb, nullptr), D3D_OK);
  // Rows are padded to 64 bytes; these are already a multiple.
  EXPECT_EQ(platform::ResourceBytes() - before, 64u * 32u * 4u + 1000u);
  texture->Release();
  EXPECT_EQ(platform::ResourceBytes() - before, 1000u);
  vb->Release();
  EXPECT_EQ(platform::ResourceBytes(), before);
}
