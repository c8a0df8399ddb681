// Deferred tile execution: pictures independent of the worker count and of the fast paths,
// flushes only at hazards, and hazards giving the pictures of immediate execution.
#include <d3dx9.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <string>

#include "d3d9/Device.h"
#include "d3d9/Resources.h"
#include "d3d9/pipeline/LitVertexCache.h"
#include "d3d9/pipeline/StageProfile.h"
#include "d3d9/pipeline/WorkerPool.h"
#include "pipeline_fixture.h"

namespace {

constexpr std::uint32_t kWhite = 0xFFFFFFFF;

// XYZ | NORMAL | DIFFUSE | TEX1, the renderer's mesh vertex.
struct MeshVertex {
  float x, y, z, nx, ny, nz;
  D3DCOLOR color;
  float u, v;
};

class DeferredTest : public PipelineTest {
 protected:
  // Draws one small untransformed triangle (XYZ vertices, as the caller has set up) and reads
  // the target back, which runs the queue: a flush that needs next to no memory of its own.
  void SmallFlush() {
    const D3DXVECTOR3 small[3] = {{-0.5f, -0.5f, 0.5f}, {0.0f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}};
    ASSERT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, small, sizeof(D3DXVECTOR3)), D3D_OK);
    Pixels();
  }

  // A lit, textured, depth-tested and blended scene of many overlapping triangles, a
  // full-screen composite quad and clears in between; returns the picture of `target`.
  std::vector<std::uint32_t> RenderScene(IDirect3DSurface9* target, UINT size) {
    std::vector<std::uint32_t> checker(32 * 32);
    for (int i = 0; i < 32 * 32; ++i)
      checker[i] = ((i / 32 / 4 + i % 32 / 4) % 2) ? 0xC0F0E0D0 : 0xFF405060;
    IDirect3DTexture9* tex = MakeTexture(32, 32, checker);
    IDirect3DSurface9* depth = nullptr;
    EXPECT_EQ(device_->CreateDepthStencilSurface(size, size, D3DFMT_D24S8, D3DMULTISAMPLE_NONE, 0,
                                                 FALSE, &depth, nullptr),
              D3D_OK);
    device_->SetRenderTarget(0, target);
    device_->SetDepthStencilSurface(depth);
    device_->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF102030, 1.0f, 0);
    device_->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
    device_->SetRenderState(D3DRS_LIGHTING, TRUE);
    device_->SetRenderState(D3DRS_SPECULARENABLE, TRUE);
    // Right-handed camera: counter-clockwise faces are the front faces.
    device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_CW);
    device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    device_->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
    device_->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
    D3DLIGHT9 light{};
    light.Type = D3DLIGHT_DIRECTIONAL;
    light.Diffuse = {0.8f, 0.8f, 0.8f, 1};
    light.Specular = {0.5f, 0.5f, 0.5f, 1};
    light.Direction = {-0.3f, -0.5f, -1.0f};
    device_->SetLight(0, &light);
    device_->LightEnable(0, TRUE);
    D3DMATERIAL9 mat{};
    mat.Ambient = {0.25f, 0.25f, 0.25f, 1};
    mat.Specular = {1, 1, 1, 1};
    mat.Power = 32;
    device_->SetMaterial(&mat);
    device_->SetTexture(0, tex);
    D3DXMATRIX view, proj, world;
    const D3DXVECTOR3 eye(0, 0, 6), at(0, 0, 0), up(0, 1, 0);
    D3DXMatrixLookAtRH(&view, &eye, &at, &up);
    D3DXMatrixPerspectiveFovRH(&proj, D3DX_PI / 4, 1.0f, 1.0f, 20.0f);
    device_->SetTransform(D3DTS_VIEW, &view);
    device_->SetTransform(D3DTS_PROJECTION, &proj);
    // A fan of tilted, overlapping quads with per-vertex colours.
    device_->SetFVF(D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE | D3DFVF_TEX1);
    for (int i = 0; i < 24; ++i) {
      D3DXMatrixRotationZ(&world, 0.26f * i);
      D3DXMATRIX tilt;
      D3DXMatrixRotationY(&tilt, 0.3f + 0.05f * i);
      world *= tilt;
      device_->SetTransform(D3DTS_WORLD, &world);
      const float s = 0.577f;
      const MeshVertex quad[4] = {{-0.2f, -0.1f, 0.01f * i, s, s, s, 0xC0FF8040u + i, 0, 0},
                                  {2.5f, -0.3f, -0.02f * i, -s, s, s, 0x8040FF80u, 3, 0},
                                  {-0.2f, 0.4f, 0.03f * i, s, -s, s, 0xFF8080FFu, 0, 2},
                                  {2.4f, 0.6f, 0.0f, s, s, -s, 0x60FFFFFFu, 3, 2}};
      EXPECT_EQ(device_->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(MeshVertex)), D3D_OK);
      if (i == 11) device_->Clear(0, nullptr, D3DCLEAR_ZBUFFER, 0, 1.0f, 0);
    }
    // Composite a half-transparent texture over everything.
    device_->SetRenderState(D3DRS_LIGHTING, FALSE);
    device_->SetRenderState(D3DRS_ZENABLE, D3DZB_FALSE);
    const float e = static_cast<float>(size) - 0.5f;
    DrawTl({V(-0.5f, -0.5f, 0x80FFFFFF, 0, 0), V(e, -0.5f, 0x80FFFFFF, 1, 0),
            V(-0.5f, e, 0x80FFFFFF, 0, 1), V(e, e, 0x80FFFFFF, 1, 1)},
           D3DPT_TRIANGLESTRIP);
    auto pixels = Read(target);
    device_->SetTexture(0, nullptr);
    device_->SetRenderTarget(0, backBuffer_);
    device_->SetDepthStencilSurface(nullptr);
    depth->Release();
    tex->Release();
    device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    device_->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    device_->SetRenderState(D3DRS_SPECULARENABLE, FALSE);
    return pixels;
  }

  // A w x h render-target texture and its level (null when the device refuses it).
  IDirect3DTexture9* TargetTexture(UINT w, UINT h, IDirect3DSurface9** level) {
    IDirect3DTexture9* texture = nullptr;
    *level = nullptr;
    EXPECT_EQ(device_->CreateTexture(w, h, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8,
                                     D3DPOOL_DEFAULT, &texture, nullptr),
              D3D_OK);
    if (texture != nullptr) texture->GetSurfaceLevel(0, level);
    return texture;
  }

  // A lockable 200 x 150 target for RenderScene.
  IDirect3DSurface9* SceneTarget() {
    IDirect3DSurface9* target = nullptr;
    EXPECT_EQ(device_->CreateRenderTarget(200, 150, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, TRUE,
                                          &target, nullptr),
              D3D_OK);
    return target;
  }
};

TEST_F(DeferredTest, PicturesDoNotDependOnWorkersOrFastPaths) {
  IDirect3DSurface9* target = SceneTarget();
  ASSERT_NE(target, nullptr);
  platform::SetWorkerCount(1);
  const auto reference = RenderScene(target, 200);
  // The scene is not trivial: many distinct colours.
  std::vector<std::uint32_t> distinct = reference;
  std::sort(distinct.begin(), distinct.end());
  EXPECT_GT(std::unique(distinct.begin(), distinct.end()) - distinct.begin(), 500);
  using platform::FlushOverlap;
  for (unsigned workers : {7u, 1u}) {
    for (bool fast : {true, false}) {
      for (FlushOverlap overlap : {FlushOverlap::kAlways, FlushOverlap::kNever}) {
        SCOPED_TRACE(testing::Message() << workers << " workers, fast paths " << fast
                                        << ", flush thread " << (overlap == FlushOverlap::kAlways));
        platform::SetWorkerCount(workers);
        platform::SetPipelineFastPaths(fast);
        platform::SetPipelineFlushOverlap(overlap);
        EXPECT_TRUE(RenderScene(target, 200) == reference);
      }
    }
  }
  platform::SetPipelineFlushOverlap(FlushOverlap::kSpareProcessor);
  target->Release();
}

// The stage profile times and counts without touching a pixel, and sees each stage's work:
// the fan's and the composite's vertices and pixels, the clears.
TEST_F(DeferredTest, StageProfileLeavesPicturesAloneAndCountsEachStage) {
  IDirect3DSurface9* target = SceneTarget();
  ASSERT_NE(target, nullptr);
  for (unsigned workers : {1u, 4u}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    platform::SetWorkerCount(workers);
    const auto reference = RenderScene(target, 200);
    softd3d::SetStageProfiling(true);
    softd3d::ResetStageProfile();
    EXPECT_TRUE(RenderScene(target, 200) == reference);
    const softd3d::StageProfile p = softd3d::GetStageProfile();
    softd3d::SetStageProfiling(false);
    using softd3d::StageBucket;
    EXPECT_GE(p.flushes, 1u);
    EXPECT_EQ(p.work.vertices, 24u * 4u + 4u);
    EXPECT_EQ(p.work.primitives, 24u * 2u + 2u);
    EXPECT_GT(p.work.pixels, 200u * 150u);
    // Clears of the colour and depth surfaces, and a second one of depth.
    EXPECT_EQ(p.work.clearBytes, 3u * 200u * 150u * 4u);
    for (StageBucket b :
         {StageBucket::kVertex, StageBucket::kSetup, StageBucket::kShade, StageBucket::kClearCopy})
      EXPECT_GT(p.threadNs[static_cast<int>(b)], 0.0) << static_cast<int>(b);
    EXPECT_GT(p.threadNs[static_cast<int>(StageBucket::kTileRun)],
              p.threadNs[static_cast<int>(StageBucket::kShade)]);
    softd3d::ResetStageProfile();
    RenderScene(target, 200);
    EXPECT_EQ(softd3d::GetStageProfile().work.pixels, 0u) << "counted while off";
  }
  target->Release();
}

// When the system refuses worker threads (a process or memory limit), the device draws the same
// picture on the workers it could start, down to the calling thread alone, and says so once.
TEST_F(DeferredTest, PicturesStayTheSameWhenWorkerThreadsCannotStart) {
  IDirect3DSurface9* target = SceneTarget();
  ASSERT_NE(target, nullptr);
  platform::SetWorkerCount(1);
  const auto reference = RenderScene(target, 200);
  testing::internal::CaptureStderr();
  for (unsigned started : {2u, 0u}) {
    SCOPED_TRACE(testing::Message() << started << " threads start");
    softd3d::WorkerPool::LimitThreadStartsForTesting(started);
    platform::SetWorkerCount(7);
    EXPECT_EQ(platform::GetWorkerCount(), started + 1);
    EXPECT_TRUE(RenderScene(target, 200) == reference);
  }
  softd3d::WorkerPool::LimitThreadStartsForTesting(UINT_MAX);
  const std::string said = testing::internal::GetCapturedStderr();
  // Said for the first short pool only.
  const std::size_t at = said.find("the software device runs on 3 of 7 workers");
  EXPECT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find("the software device runs on", at + 1), std::string::npos) << said;
  target->Release();
}

TEST_F(DeferredTest, WorkOfALargeTargetSpreadsOverWorkers) {
  platform::SetWorkerCount(7);
  IDirect3DSurface9* target = nullptr;
  ASSERT_EQ(device_->CreateRenderTarget(1920, 1080, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, TRUE,
                                        &target, nullptr),
            D3D_OK);
  device_->SetRenderTarget(0, target);
  device_->SetDepthStencilSurface(nullptr);
  device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  platform::ResetPipelineCounters();
  for (int i = 0; i < 8; ++i)
    DrawTl({V(0, 0, 0x20FFFFFF), V(1920, 0, 0x20FFFFFF), V(0, 1080, 0x20FFFFFF),
            V(1920, 1080, 0x20FFFFFF)},
           D3DPT_TRIANGLESTRIP);
  const auto before = platform::GetPipelineCounters();
  EXPECT_EQ(before.flushes, 0u);  // nothing has run yet
  Read(target);
  const auto after = platform::GetPipelineCounters();
  EXPECT_EQ(after.flushes, 1u);
  EXPECT_EQ(after.primitivesBinned, 8u);  // each quad is one rectangle
  EXPECT_EQ(after.tilesRun, 30u * 17u);
  int busy = 0;
  for (unsigned long long t : after.tilesPerWorker) busy += t > 0;
  EXPECT_GE(busy, 2);
  device_->SetRenderTarget(0, backBuffer_);
  target->Release();
}

TEST_F(DeferredTest, ManyDrawsFlushOnlyAtHazards) {
  IDirect3DSurface9* target = nullptr;
  ASSERT_EQ(device_->CreateRenderTarget(64, 64, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                        &target, nullptr),
            D3D_OK);
  IDirect3DTexture9* staging = nullptr;
  ASSERT_EQ(device_->CreateTexture(64, 64, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8,
                                   D3DPOOL_DEFAULT, &staging, nullptr),
            D3D_OK);
  IDirect3DSurface9* stagingLevel = nullptr;
  staging->GetSurfaceLevel(0, &stagingLevel);
  // Three passes of clear, draws, copy and composite. A composite quad that maps pixel centres
  // onto texel centres reads in place, so the whole sequence waits for the read-back; one
  // that samples elsewhere must see the copy first and hold the next copy back.
  struct Case {
    const char* name;
    std::vector<TlVertex> quad;
    unsigned long long flushes;
  };
  const Case cases[] = {
      {"in place",
       {V(-0.5f, -0.5f, kWhite, 0, 0), V(63.5f, -0.5f, kWhite, 1, 0), V(-0.5f, 63.5f, kWhite, 0, 1),
        V(63.5f, 63.5f, kWhite, 1, 1)},
       0},
      {"one texel", {V(0, 0), V(64, 0), V(0, 64), V(64, 64)}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ResetPipelineCounters();
    for (int pass = 0; pass < 3; ++pass) {
      device_->SetRenderTarget(0, target);
      device_->SetTexture(0, nullptr);
      device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0);
      for (int i = 0; i < 100; ++i) DrawTl({V(i * 0.5f, 0), V(64, i * 0.3f), V(0, 64)});
      ASSERT_EQ(device_->StretchRect(target, nullptr, stagingLevel, nullptr, D3DTEXF_NONE), D3D_OK);
      device_->SetRenderTarget(0, backBuffer_);
      device_->SetTexture(0, staging);
      DrawTl(c.quad, D3DPT_TRIANGLESTRIP);
    }
    EXPECT_EQ(platform::GetPipelineCounters().flushes, c.flushes);
    Pixels();
    EXPECT_EQ(platform::GetPipelineCounters().flushes, c.flushes + 1);
  }
  device_->SetTexture(0, nullptr);
  stagingLevel->Release();
  staging->Release();
  target->Release();
}

// A draw that samples another tile's texels waits for queued writes to them, and later writes
// wait for it, whatever order the tiles run in.
TEST_F(DeferredTest, ReadsAcrossTilesSeeQueuedWritesInOrder) {
  IDirect3DSurface9* level = nullptr;
  IDirect3DTexture9* texture = TargetTexture(256, 64, &level);
  ASSERT_NE(texture, nullptr);
  IDirect3DSurface9* shifted = nullptr;
  ASSERT_EQ(device_->CreateRenderTarget(256, 64, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, TRUE,
                                        &shifted, nullptr),
            D3D_OK);
  // Texels of column x read by pixel x - 64 (one tile to the left), and the in-place quad.
  const std::vector<TlVertex> across = {
      V(-0.5f, -0.5f, kWhite, 0.25f, 0), V(255.5f, -0.5f, kWhite, 1.25f, 0),
      V(-0.5f, 63.5f, kWhite, 0.25f, 1), V(255.5f, 63.5f, kWhite, 1.25f, 1)};
  device_->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
  // The device's 64 x 64 depth buffer would clip the draws.
  IDirect3DSurface9* depth = nullptr;
  device_->GetDepthStencilSurface(&depth);
  device_->SetDepthStencilSurface(nullptr);
  auto fill = [&](D3DCOLOR color) {
    device_->SetRenderTarget(0, level);
    device_->Clear(0, nullptr, D3DCLEAR_TARGET, color, 1.0f, 0);
  };
  // One worker runs the tiles left to right: a read of the tile to the right that did not wait
  // would see the texture before the first fill.
  platform::SetWorkerCount(1);
  auto sample = [&] {
    device_->SetRenderTarget(0, shifted);
    device_->SetTexture(0, texture);
    device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    DrawTl(across, D3DPT_TRIANGLESTRIP);
    device_->SetTexture(0, nullptr);
  };
  fill(0xFFFF0000);
  sample();          // must see red everywhere
  fill(0xFF00FF00);  // must not reach the sample above
  const auto p = Read(shifted);
  platform::SetWorkerCount(0);
  for (int x : {0, 63, 64, 191, 192, 255}) EXPECT_EQ(p[10 * 256 + x], 0xFFFF0000u) << x;
  device_->SetRenderTarget(0, backBuffer_);
  device_->SetDepthStencilSurface(depth);
  depth->Release();
  shifted->Release();
  level->Release();
  texture->Release();
}

// However much is drawn before anything reads the target, the queue runs before the work it
// holds (vertex copies and results, set-up primitives and bins) outgrows its bound.
TEST_F(DeferredTest, QueuedWorkStaysWithinItsMemoryBound) {
  constexpr int kSide = 256;  // 65536 vertices: the 16-bit index limit
  std::vector<D3DXVECTOR3> grid;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      grid.emplace_back(-1.0f + 2.0f * x / (kSide - 1), -1.0f + 2.0f * y / (kSide - 1), 0.5f);
  std::vector<std::uint16_t> indices;
  for (int y = 0; y + 1 < kSide; ++y)
    for (int x = 0; x + 1 < kSide; ++x) {
      const auto i = static_cast<std::uint16_t>(y * kSide + x);
      for (int k : {0, 1, kSide, 1, kSide + 1, kSide})
        indices.push_back(static_cast<std::uint16_t>(i + k));
    }
  D3DXMATRIX identity;
  D3DXMatrixIdentity(&identity);
  for (D3DTRANSFORMSTATETYPE t : {D3DTS_WORLD, D3DTS_VIEW, D3DTS_PROJECTION})
    device_->SetTransform(t, &identity);
  device_->SetRenderState(D3DRS_LIGHTING, FALSE);
  device_->SetFVF(D3DFVF_XYZ);
  platform::ResetPipelineCounters();
  const UINT triangles = static_cast<UINT>(indices.size() / 3);
  for (int draw = 0; draw < 4; ++draw)  // about half a million triangles
    ASSERT_EQ(device_->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, kSide * kSide, triangles,
                                              indices.data(), D3DFMT_INDEX16, grid.data(),
                                              sizeof(D3DXVECTOR3)),
              D3D_OK);
  EXPECT_GE(platform::GetPipelineCounters().flushes, 1u);
  Pixels();
  EXPECT_LT(platform::GetPipelineCounters().peakQueueBytes, 64ull << 20);
  EXPECT_GT(platform::GetPipelineCounters().peakQueueBytes, 0ull);

  // What that flush needed (vertex results for 65536 vertices, about 5 MiB, and hundreds of
  // set-up items) goes once a window of later, small flushes has not needed it.
  for (int i = 0; i < 80; ++i) SmallFlush();
  platform::ResetPipelineCounters();
  SmallFlush();
  EXPECT_LT(platform::GetPipelineCounters().peakQueueBytes, 1ull << 20);
  device_->SetRenderState(D3DRS_LIGHTING, TRUE);
}

// The lit colours kept for a buffer's vertices go when no draw can read them any more: when
// the buffer goes, or when a lock that waits for its draws gives it new contents. Left for
// the cache's staleness window, they would stay for as long as the device draws nothing.
TEST_F(DeferredTest, LitColoursGoWithTheirBufferContents) {
  struct LitVertex {
    float x, y, z, nx, ny, nz;
  };
  constexpr UINT kVertices = 65535;
  constexpr std::size_t kColourBytes = kVertices * softd3d::kLitColorFloats * sizeof(float);
  D3DXMATRIX identity;
  D3DXMatrixIdentity(&identity);
  for (D3DTRANSFORMSTATETYPE t : {D3DTS_WORLD, D3DTS_VIEW, D3DTS_PROJECTION})
    device_->SetTransform(t, &identity);
  D3DLIGHT9 light{};
  light.Type = D3DLIGHT_DIRECTIONAL;
  light.Diffuse = {1, 1, 1, 1};
  light.Direction = {0, 0, 1};
  device_->SetLight(0, &light);
  device_->LightEnable(0, TRUE);
  enum class After { kNothing, kRelease, kLock };
  // What the flush after the lit draw and `after` holds: the vertex results of the lit draw
  // stay for a window of flushes whatever is done, its colours only while they can be read.
  auto held = [&](After after) -> unsigned long long {
    IDirect3DVertexBuffer9* vb = nullptr;
    EXPECT_EQ(
        device_->CreateVertexBuffer(kVertices * sizeof(LitVertex), D3DUSAGE_WRITEONLY,
                                    D3DFVF_XYZ | D3DFVF_NORMAL, D3DPOOL_MANAGED, &vb, nullptr),
        D3D_OK);
    if (vb == nullptr) return 0;
    void* data = nullptr;
    EXPECT_EQ(vb->Lock(0, 0, &data, 0), D3D_OK);
    auto* v = static_cast<LitVertex*>(data);
    for (UINT i = 0; i < kVertices; ++i)  // degenerate triangles: vertex work only
      v[i] = {-1.0f + 2.0f * static_cast<float>(i % 256) / 255, 0.5f, 0.5f, 0, 0, -1};
    vb->Unlock();
    device_->SetRenderState(D3DRS_LIGHTING, TRUE);
    device_->SetFVF(D3DFVF_XYZ | D3DFVF_NORMAL);
    device_->SetStreamSource(0, vb, 0, sizeof(LitVertex));
    EXPECT_EQ(device_->DrawPrimitive(D3DPT_TRIANGLELIST, 0, kVertices / 3), D3D_OK);
    Pixels();
    if (after == After::kLock) {
      EXPECT_EQ(vb->Lock(0, 0, &data, 0), D3D_OK);
      vb->Unlock();
    }
    device_->SetStreamSource(0, nullptr, 0, 0);
    if (after == After::kRelease) vb->Release();
    device_->SetRenderState(D3DRS_LIGHTING, FALSE);
    device_->SetFVF(D3DFVF_XYZ);
    platform::ResetPipelineCounters();
    SmallFlush();
    if (after != After::kRelease) vb->Release();
    return platform::GetPipelineCounters().peakQueueBytes;
  };
  const unsigned long long kept = held(After::kNothing);
  EXPECT_GE(kept, kColourBytes);
  for (After after : {After::kRelease, After::kLock}) {
    SCOPED_TRACE(after == After::kRelease ? "released" : "locked");
    EXPECT_LE(held(after) + kColourBytes, kept + 4096);  // the rest may differ by a few bytes
  }
  device_->LightEnable(0, FALSE);
  device_->SetRenderState(D3DRS_LIGHTING, TRUE);
}

// Each hazard: queued work and an access outside the binner in the order of the calls.
// The hazards below, with the queue running on its flush thread while draws are queued, and
// on the device's thread alone.
class HazardTest : public DeferredTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DeferredTest::SetUp();
    if (GetParam()) {
      platform::SetWorkerCount(4);
      platform::SetPipelineFlushOverlap(platform::FlushOverlap::kAlways);
    }
  }
  void TearDown() override {
    platform::SetPipelineFlushOverlap(platform::FlushOverlap::kSpareProcessor);
    platform::SetWorkerCount(0);
    DeferredTest::TearDown();
  }
};

INSTANTIATE_TEST_SUITE_P(FlushThread, HazardTest, testing::Bool());

// A buffer that a running batch reads in place is locked: the lock waits for the batch, which
// draws the buffer's vertices as they were when it was queued.
TEST_P(HazardTest, LockingABufferARunningBatchReadsWaitsForIt) {
  IDirect3DSurface9* rtLevel = nullptr;
  IDirect3DTexture9* rtTexture = TargetTexture(64, 64, &rtLevel);
  ASSERT_NE(rtTexture, nullptr);
  IDirect3DVertexBuffer9* vb = nullptr;
  ASSERT_EQ(device_->CreateVertexBuffer(4 * sizeof(TlVertex), D3DUSAGE_WRITEONLY, kTlFvf,
                                        D3DPOOL_MANAGED, &vb, nullptr),
            D3D_OK);
  auto fillBuffer = [&](D3DCOLOR color) {
    void* data = nullptr;
    ASSERT_EQ(vb->Lock(0, 0, &data, 0), D3D_OK);
    const TlVertex quad[4] = {V(-0.5f, -0.5f, color, 0, 0), V(63.5f, -0.5f, color, 1, 0),
                              V(-0.5f, 63.5f, color, 0, 1), V(63.5f, 63.5f, color, 1, 1)};
    std::memcpy(data, quad, sizeof quad);
    vb->Unlock();
  };
  auto drawBuffer = [&](IDirect3DSurface9* target, IDirect3DBaseTexture9* texture) {
    device_->SetRenderTarget(0, target);
    device_->SetTexture(0, texture);
    device_->SetTextureStageState(0, D3DTSS_COLOROP,
                                  texture != nullptr ? D3DTOP_SELECTARG1 : D3DTOP_SELECTARG2);
    device_->SetFVF(kTlFvf);
    device_->SetStreamSource(0, vb, 0, sizeof(TlVertex));
    ASSERT_EQ(device_->DrawPrimitive(D3DPT_TRIANGLESTRIP, 0, 2), D3D_OK);
  };
  fillBuffer(0xFFFF0000);
  for (int i = 0; i < 20; ++i) drawBuffer(rtLevel, nullptr);
  // Samples the texture the draws above write: they are handed over to run now.
  drawBuffer(backBuffer_, rtTexture);
  fillBuffer(0xFF00FF00);
  EXPECT_EQ(Pixel(10, 10), 0xFFFF0000u);
  drawBuffer(backBuffer_, nullptr);
  EXPECT_EQ(Pixel(10, 10), 0xFF00FF00u);
  device_->SetStreamSource(0, nullptr, 0, 0);
  device_->SetTexture(0, nullptr);
  device_->SetRenderTarget(0, backBuffer_);
  vb->Release();
  rtLevel->Release();
  rtTexture->Release();
}

TEST_P(HazardTest, HazardsSeeTheResultsOfImmediateExecution) {
  IDirect3DSurface9* rtLevel = nullptr;
  IDirect3DTexture9* rtTexture = TargetTexture(64, 64, &rtLevel);
  ASSERT_NE(rtTexture, nullptr);
  IDirect3DSurface9* sysmem = nullptr;
  ASSERT_EQ(device_->CreateOffscreenPlainSurface(64, 64, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM,
                                                 &sysmem, nullptr),
            D3D_OK);
  IDirect3DSurface9* other = nullptr;
  ASSERT_EQ(device_->CreateRenderTarget(64, 64, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, TRUE,
                                        &other, nullptr),
            D3D_OK);
  const std::vector<TlVertex> full = {V(-0.5f, -0.5f, kWhite, 0, 0), V(63.5f, -0.5f, kWhite, 1, 0),
                                      V(-0.5f, 63.5f, kWhite, 0, 1), V(63.5f, 63.5f, kWhite, 1, 1)};
  auto fill = [&](IDirect3DSurface9* target, D3DCOLOR color) {
    device_->SetRenderTarget(0, target);
    device_->SetTexture(0, nullptr);
    device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG2);
    std::vector<TlVertex> v = full;
    for (auto& x : v) x.color = color;
    DrawTl(v, D3DPT_TRIANGLESTRIP);
  };
  auto copyFrom = [&](IDirect3DBaseTexture9* texture, IDirect3DSurface9* target) {
    device_->SetRenderTarget(0, target);
    device_->SetTexture(0, texture);
    device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    DrawTl(full, D3DPT_TRIANGLESTRIP);
  };

  // Draw, then sample the target as a texture.
  fill(rtLevel, 0xFFFF0000);
  copyFrom(rtTexture, backBuffer_);
  EXPECT_EQ(Pixel(10, 10), 0xFFFF0000u);
  // Sample a texture, then draw into it: the first draw still sees the old contents.
  copyFrom(rtTexture, other);
  fill(rtLevel, 0xFF00FF00);
  EXPECT_EQ(Read(other)[100], 0xFFFF0000u);
  // Draw, then StretchRect from the target.
  fill(other, 0xFF0000FF);
  ASSERT_EQ(device_->StretchRect(other, nullptr, backBuffer_, nullptr, D3DTEXF_NONE), D3D_OK);
  EXPECT_EQ(Pixel(5, 60), 0xFF0000FFu);
  // Draw, then GetRenderTargetData.
  fill(rtLevel, 0xFF123456);
  ASSERT_EQ(device_->GetRenderTargetData(rtLevel, sysmem), D3D_OK);
  EXPECT_EQ(Read(sysmem)[64 * 63 + 63], 0xFF123456u);
  // The read-back queues behind the draw and ahead of what follows it.
  fill(rtLevel, 0xFF112233);
  platform::ResetPipelineCounters();
  ASSERT_EQ(device_->GetRenderTargetData(rtLevel, sysmem), D3D_OK);
  fill(rtLevel, 0xFF445566);
  EXPECT_EQ(platform::GetPipelineCounters().flushes, 0u);
  EXPECT_EQ(Read(sysmem)[64 * 10 + 10], 0xFF112233u);
  // Draw, then LockRect of the target.
  fill(backBuffer_, 0xFF654321);
  EXPECT_EQ(Pixel(0, 0), 0xFF654321u);
  // A pending draw samples a texture that is then rewritten by a lock.
  IDirect3DTexture9* managed = MakeTexture(1, 1, {0xFFAAAAAA});
  copyFrom(managed, other);
  FillLevel(managed, 0, 1, 1, {0xFF555555});
  copyFrom(managed, backBuffer_);
  EXPECT_EQ(Read(other)[0], 0xFFAAAAAAu);
  EXPECT_EQ(Pixel(0, 0), 0xFF555555u);
  // A draw that samples its own target reads the target as it was before the draw.
  fill(rtLevel, 0xFF808080);
  device_->SetRenderTarget(0, rtLevel);
  device_->SetTexture(0, rtTexture);
  device_->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
  std::vector<TlVertex> shifted = full;
  for (auto& v : shifted) v.u += 0.5f;
  DrawTl(shifted, D3DPT_TRIANGLESTRIP);
  ASSERT_EQ(device_->GetRenderTargetData(rtLevel, sysmem), D3D_OK);
  // The copy of 0x80 grey times the white diffuse colour.
  EXPECT_EQ(Read(sysmem)[64 * 20 + 40], 0xFF808080u);
  device_->SetTexture(0, nullptr);
  device_->SetRenderTarget(0, backBuffer_);
  managed->Release();
  other->Release();
  sysmem->Release();
  rtLevel->Release();
  rtTexture->Release();
}

}  // namespace

namespace {

// Queued clears run in order with queued draws, tile by tile.
TEST_F(DeferredTest, QueuedClearsRunInOrderWithDraws) {
  auto* device = static_cast<softd3d::Device*>(device_);
  IDirect3DSurface9* depthSurface = nullptr;
  ASSERT_EQ(device_->GetDepthStencilSurface(&depthSurface), D3D_OK);
  auto* target = static_cast<softd3d::Surface*>(backBuffer_);
  auto* depth = static_cast<softd3d::Surface*>(depthSurface);
  platform::ResetPipelineCounters();
  device_->SetRenderState(D3DRS_ZENABLE, D3DZB_TRUE);
  DrawTl({V(0, 0, 0xFFFF0000, 0, 0, 0.3f), V(64, 0, 0xFFFF0000, 0, 0, 0.3f),
          V(0, 64, 0xFFFF0000, 0, 0, 0.3f)});
  // Clear the left half to blue and depth 0.2 there: the second draw at z 0.25 then fails
  // on the left and passes on the right (where the first draw left 0.3).
  ASSERT_EQ(device->QueueClear(target, depth, D3DCLEAR_ZBUFFER, 0xFF0000FF, 0.2f, 0,
                               {RECT{0, 0, 32, 64}}),
            D3D_OK);
  DrawTl({V(0, 0, 0xFF00FF00, 0, 0, 0.25f), V(64, 0, 0xFF00FF00, 0, 0, 0.25f),
          V(0, 64, 0xFF00FF00, 0, 0, 0.25f), V(64, 0, 0xFF00FF00, 0, 0, 0.25f),
          V(64, 64, 0xFF00FF00, 0, 0, 0.25f), V(0, 64, 0xFF00FF00, 0, 0, 0.25f)});
  EXPECT_EQ(platform::GetPipelineCounters().flushes, 0u);
  const auto p = Pixels();
  EXPECT_EQ(p[10 * 64 + 5], 0xFF0000FFu);   // cleared, then the draw failed the depth test
  EXPECT_EQ(p[10 * 64 + 40], 0xFF00FF00u);  // red, then green passed over depth 0.3
  EXPECT_EQ(p[63 * 64 + 63], 0xFF00FF00u);  // only the second draw, over the cleared 1.0
  depthSurface->Release();
}

}  // namespace

namespace {

// Two passes over the same lit vertex buffer, with one input changed in between: the second
// pass copies the first pass's lighting only when the change is to the projection, and its
// picture is always the one the general path (which lights every draw) gives. Each case runs
// with the passes in one flush and in two.
TEST_F(DeferredTest, LitVerticesAreReusedOnlyWhenEveryLightingInputMatches) {
  constexpr int kSide = 12;
  std::vector<MeshVertex> mesh;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const float fx = -1.0f + 2.0f * x / (kSide - 1), fy = -1.0f + 2.0f * y / (kSide - 1);
      const float nz = std::sqrt(std::max(0.1f, 2.0f - fx * fx - fy * fy));
      mesh.push_back({fx, fy, 0.2f * fx * fy, fx, fy, nz,
                      0xC0000000u | static_cast<D3DCOLOR>(x * 0x151515u + y * 0x0A0B0Cu),
                      static_cast<float>(x), static_cast<float>(y)});
    }
  std::vector<std::uint16_t> indices;
  for (int y = 0; y + 1 < kSide; ++y)
    for (int x = 0; x + 1 < kSide; ++x)
      for (int k : {0, 1, kSide, 1, kSide + 1, kSide})
        indices.push_back(static_cast<std::uint16_t>(y * kSide + x + k));
  IDirect3DVertexBuffer9* vb = nullptr;
  IDirect3DIndexBuffer9* ib = nullptr;
  const DWORD fvf = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE | D3DFVF_TEX1;
  ASSERT_EQ(device_->CreateVertexBuffer(static_cast<UINT>(mesh.size() * sizeof(MeshVertex)), 0, fvf,
                                        D3DPOOL_MANAGED, &vb, nullptr),
            D3D_OK);
  // The triangles twice over: the second copy lets a draw have more triangles than a set-up
  // piece holds.
  const UINT triangles = static_cast<UINT>(indices.size() / 3);
  indices.insert(indices.end(), indices.begin(), indices.end());
  ASSERT_EQ(device_->CreateIndexBuffer(static_cast<UINT>(indices.size() * 2), 0, D3DFMT_INDEX16,
                                       D3DPOOL_MANAGED, &ib, nullptr),
            D3D_OK);
  auto fill = [](auto* buffer, const auto& data) {
    void* p = nullptr;
    ASSERT_EQ(buffer->Lock(0, 0, &p, 0), D3D_OK);
    std::memcpy(p, data.data(), data.size() * sizeof(data[0]));
    ASSERT_EQ(buffer->Unlock(), D3D_OK);
  };
  fill(vb, mesh);
  fill(ib, indices);

  D3DLIGHT9 light{};
  light.Type = D3DLIGHT_DIRECTIONAL;
  light.Diffuse = {0.8f, 0.7f, 0.6f, 1};
  light.Specular = {0.5f, 0.5f, 0.5f, 1};
  light.Direction = {-0.3f, -0.5f, -1.0f};
  D3DMATERIAL9 material{};
  material.Ambient = {0.25f, 0.25f, 0.25f, 1};
  material.Diffuse = {1, 1, 1, 0.75f};
  material.Specular = {1, 1, 1, 1};
  material.Power = 32;
  D3DXMATRIX view, proj, world;
  const D3DXVECTOR3 eye(0, 0, 2.5f), at(0, 0, 0), up(0, 1, 0);
  D3DXMatrixLookAtRH(&view, &eye, &at, &up);
  D3DXMatrixPerspectiveFovRH(&proj, D3DX_PI / 3, 1.0f, 1.0f, 20.0f);
  D3DXMatrixRotationY(&world, 0.3f);
  auto start = [&] {
    device_->SetRenderState(D3DRS_LIGHTING, TRUE);
    device_->SetRenderState(D3DRS_SPECULARENABLE, TRUE);
    device_->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    device_->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    device_->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    device_->SetLight(0, &light);
    device_->LightEnable(0, TRUE);
    device_->SetMaterial(&material);
    device_->SetTransform(D3DTS_VIEW, &view);
    device_->SetTransform(D3DTS_PROJECTION, &proj);
    device_->SetTransform(D3DTS_WORLD, &world);
    device_->SetFVF(fvf);
    device_->SetStreamSource(0, vb, 0, sizeof(MeshVertex));
    device_->SetIndices(ib);
  };
  auto draw = [&](UINT count) {
    ASSERT_EQ(device_->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, kSide * kSide, 0, count),
              D3D_OK);
  };

  struct Case {
    const char* name;
    bool reused;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"projection jittered", true,
       [&] {
         D3DXMATRIX jitter, jittered;
         D3DXMatrixTranslation(&jitter, 0.37f / kSize, -0.21f / kSize, 0);
         jittered = proj * jitter;
         device_->SetTransform(D3DTS_PROJECTION, &jittered);
       }},
      {"vertex colours rewritten", false,
       [&] {
         auto changed = mesh;
         for (auto& v : changed) v.color ^= 0x00FF00FFu;
         fill(vb, changed);
       }},
      {"light turned", false,
       [&] {
         D3DLIGHT9 turned = light;
         turned.Direction = {0.4f, -0.5f, -1.0f};
         device_->SetLight(0, &turned);
       }},
      {"material changed", false,
       [&] {
         D3DMATERIAL9 m = material;
         m.Diffuse.g = 0.5f;
         device_->SetMaterial(&m);
       }},
      {"object turned", false,
       [&] {
         D3DXMATRIX turned;
         D3DXMatrixRotationY(&turned, 0.5f);
         device_->SetTransform(D3DTS_WORLD, &turned);
       }},
      {"camera moved", false,
       [&] {
         D3DXMATRIX moved;
         const D3DXVECTOR3 eye2(0.5f, 0, 2.5f);
         D3DXMatrixLookAtRH(&moved, &eye2, &at, &up);
         device_->SetTransform(D3DTS_VIEW, &moved);
       }},
      {"specular off", false, [&] { device_->SetRenderState(D3DRS_SPECULARENABLE, FALSE); }},
  };
  for (const Case& c : cases) {
    for (bool flushBetween : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (flushBetween ? ", two flushes" : ", one flush"));
      std::vector<std::uint32_t> pictures[2];
      unsigned long long reused = 0;
      for (bool fast : {true, false}) {
        platform::SetPipelineFastPaths(fast);
        fill(vb, mesh);
        start();
        Clear(0xFF000000);
        platform::ResetPipelineCounters();
        draw(triangles);
        if (flushBetween) Pixels();
        c.change();
        Clear(0xFF000000);
        draw(triangles);
        pictures[fast ? 0 : 1] = Pixels();
        if (fast) reused = platform::GetPipelineCounters().litVerticesReused;
      }
      EXPECT_EQ(reused, c.reused ? mesh.size() : 0u);
      EXPECT_TRUE(pictures[0] == pictures[1]);
      EXPECT_GT(64 * 64 - Count(pictures[0], 0xFF000000u), 1000);
    }
  }
  // In one flush, a draw of few triangles (whose vertex work runs in its set-up) and one of
  // more than a set-up piece holds (whose vertex work runs before set-up), either lighting the
  // vertices for the other.
  // The small draw reaches the same vertices: the end of the first copy and the start of the
  // second. Each order gets a material no draw lit before, so that one of the two lights it.
  auto drawSmall = [&] {
    ASSERT_EQ(device_->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, kSide * kSide,
                                            3 * (triangles - 20), 40),
              D3D_OK);
  };
  for (bool smallFirst : {true, false}) {
    SCOPED_TRACE(smallFirst ? "small draw first" : "large draw first");
    std::vector<std::uint32_t> pictures[2];
    D3DMATERIAL9 fresh = material;
    fresh.Diffuse.b = smallFirst ? 0.9f : 0.8f;
    for (bool fast : {true, false}) {
      platform::SetPipelineFastPaths(fast);
      start();
      device_->SetMaterial(&fresh);
      Clear(0xFF000000);
      platform::ResetPipelineCounters();
      if (smallFirst) drawSmall();
      draw(2 * triangles);
      if (!smallFirst) drawSmall();
      pictures[fast ? 0 : 1] = Pixels();
      if (fast) {
        EXPECT_EQ(platform::GetPipelineCounters().litVerticesReused, mesh.size());
      }
    }
    EXPECT_TRUE(pictures[0] == pictures[1]);
  }
  platform::SetPipelineFastPaths(true);
  device_->SetStreamSource(0, nullptr, 0, 0);
  device_->SetIndices(nullptr);
  vb->Release();
  ib->Release();
  device_->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  device_->SetRenderState(D3DRS_SPECULARENABLE, FALSE);
}

}  // namespace

namespace {

// A queued draw reads a vertex buffer in place; what happens to the buffer afterwards must not
// reach the draw. The draw covers the left half red; each action then changes or drops the
// buffer before the queue runs.
TEST_F(DeferredTest, QueuedDrawsKeepTheVerticesOfTheirCall) {
  const std::vector<TlVertex> left = {V(0, 0, 0xFFFF0000),   V(32, 0, 0xFFFF0000),
                                      V(0, 64, 0xFFFF0000),  V(32, 0, 0xFFFF0000),
                                      V(32, 64, 0xFFFF0000), V(0, 64, 0xFFFF0000)};
  std::vector<TlVertex> right = left;
  for (TlVertex& v : right) v.x += 32, v.color = 0xFF00FF00;
  const UINT half = static_cast<UINT>(left.size() * sizeof(TlVertex));
  struct Case {
    const char* name;
    std::function<void(IDirect3DVertexBuffer9*&)> action;
  };
  auto write = [&](IDirect3DVertexBuffer9* vb, UINT offset, DWORD flags) {
    void* p = nullptr;
    ASSERT_EQ(vb->Lock(offset, half, &p, flags), D3D_OK);
    std::memcpy(p, right.data(), half);
    ASSERT_EQ(vb->Unlock(), D3D_OK);
  };
  const Case cases[] = {
      {"rewritten", [&](IDirect3DVertexBuffer9*& vb) { write(vb, 0, 0); }},
      {"rewritten elsewhere without overwriting",
       [&](IDirect3DVertexBuffer9*& vb) { write(vb, half, D3DLOCK_NOOVERWRITE); }},
      {"released",
       [&](IDirect3DVertexBuffer9*& vb) {
         device_->SetStreamSource(0, nullptr, 0, 0);
         vb->Release();
         vb = nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IDirect3DVertexBuffer9* vb = nullptr;
    ASSERT_EQ(device_->CreateVertexBuffer(2 * half, 0, kTlFvf, D3DPOOL_MANAGED, &vb, nullptr),
              D3D_OK);
    void* p = nullptr;
    ASSERT_EQ(vb->Lock(0, 0, &p, 0), D3D_OK);
    std::memcpy(p, left.data(), half);
    ASSERT_EQ(vb->Unlock(), D3D_OK);
    Clear(0xFF000000);
    device_->SetFVF(kTlFvf);
    device_->SetStreamSource(0, vb, 0, sizeof(TlVertex));
    ASSERT_EQ(device_->DrawPrimitive(D3DPT_TRIANGLELIST, 0, 2), D3D_OK);
    c.action(vb);
    const auto pixels = Pixels();
    EXPECT_EQ(Count(pixels, 0xFFFF0000u), 32 * 64);
    EXPECT_EQ(pixels[10 * 64 + 5], 0xFFFF0000u);
    EXPECT_EQ(pixels[10 * 64 + 40], 0xFF000000u);
    device_->SetStreamSource(0, nullptr, 0, 0);
    if (vb != nullptr) vb->Release();
  }
}

}  // namespace

namespace {

// An indexed draw reads the vertices from BaseVertexIndex plus its smallest index to its largest;
// a range outside the buffer is refused wherever in the list the offending index sits.
// 32-bit indices are read in place with their range remembered per buffer contents, so each
// case's rewrite of the same indices must be seen.
TEST_F(DeferredTest, IndexedDrawsCheckTheRangeTheirIndicesReach) {
  constexpr UINT kVertices = 40000;
  IDirect3DVertexBuffer9* vb = nullptr;
  ASSERT_EQ(
      device_->CreateVertexBuffer(kVertices * 12, 0, D3DFVF_XYZ, D3DPOOL_MANAGED, &vb, nullptr),
      D3D_OK);
  device_->SetFVF(D3DFVF_XYZ);
  device_->SetStreamSource(0, vb, 0, 12);
  struct Case {
    const char* name;
    INT base;
    std::size_t at;         // where `special` goes among 27 indices (the rest are 1000)
    std::uint16_t special;  // nine triangles: 24 indices read eight at a time, 3 one by one;
                            // values above 0x7fff catch signed comparisons
    HRESULT expected;
  };
  const Case cases[] = {
      {"last vertex, early", 0, 2, kVertices - 1, D3D_OK},
      {"last vertex, in the tail", 0, 25, kVertices - 1, D3D_OK},
      {"past the end, early", 0, 5, kVertices, D3DERR_INVALIDCALL},
      {"past the end, in the tail", 0, 26, kVertices, D3DERR_INVALIDCALL},
      {"before the start, early", -900, 3, 899, D3DERR_INVALIDCALL},
      {"before the start, in the tail", -900, 24, 899, D3DERR_INVALIDCALL},
      {"first vertex through the base", -900, 7, 900, D3D_OK},
  };
  for (D3DFORMAT format : {D3DFMT_INDEX16, D3DFMT_INDEX32}) {
    IDirect3DIndexBuffer9* ib = nullptr;
    ASSERT_EQ(device_->CreateIndexBuffer(64 * 4, 0, format, D3DPOOL_MANAGED, &ib, nullptr), D3D_OK);
    device_->SetIndices(ib);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << (format == D3DFMT_INDEX16 ? ", 16" : ", 32"));
      std::vector<std::uint32_t> indices(27, 1000);
      indices[c.at] = c.special;
      std::uint8_t* p = nullptr;
      ASSERT_EQ(ib->Lock(0, 0, reinterpret_cast<void**>(&p), 0), D3D_OK);
      for (std::size_t i = 0; i < indices.size(); ++i) {
        if (format == D3DFMT_INDEX16) {
          const auto v = static_cast<std::uint16_t>(indices[i]);
          std::memcpy(p + 2 * i, &v, 2);
        } else {
          std::memcpy(p + 4 * i, &indices[i], 4);
        }
      }
      ASSERT_EQ(ib->Unlock(), D3D_OK);
      EXPECT_EQ(device_->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, c.base, 0, kVertices, 0, 9),
                c.expected);
    }
    Pixels();
    device_->SetIndices(nullptr);
    ib->Release();
  }
  device_->SetStreamSource(0, nullptr, 0, 0);
  vb->Release();
}

// A queued draw reads 32-bit indices in place too: what happens to the index buffer afterwards
// must not reach it. Its indices pick the left half's vertices; each action points them at the
// right half's or drops the buffer before the queue runs.
TEST_F(DeferredTest, QueuedDrawsKeepTheIndicesOfTheirCall) {
  std::vector<TlVertex> vertices = {V(0, 0, 0xFFFF0000), V(32, 0, 0xFFFF0000), V(0, 64, 0xFFFF0000),
                                    V(32, 64, 0xFFFF0000)};
  for (int k = 0; k < 4; ++k) {
    TlVertex v = vertices[static_cast<std::size_t>(k)];
    v.x += 32;
    v.color = 0xFF00FF00;
    vertices.push_back(v);
  }
  const std::uint32_t left[6] = {0, 1, 2, 1, 3, 2}, right[6] = {4, 5, 6, 5, 7, 6};
  auto write = [&](IDirect3DIndexBuffer9* ib, UINT offset, DWORD flags) {
    void* p = nullptr;
    ASSERT_EQ(ib->Lock(offset, sizeof right, &p, flags), D3D_OK);
    std::memcpy(p, right, sizeof right);
    ASSERT_EQ(ib->Unlock(), D3D_OK);
  };
  struct Case {
    const char* name;
    std::function<void(IDirect3DIndexBuffer9*&)> action;
  };
  const Case cases[] = {
      {"rewritten", [&](IDirect3DIndexBuffer9*& ib) { write(ib, 0, 0); }},
      {"rewritten elsewhere without overwriting",
       [&](IDirect3DIndexBuffer9*& ib) { write(ib, sizeof left, D3DLOCK_NOOVERWRITE); }},
      {"released",
       [&](IDirect3DIndexBuffer9*& ib) {
         device_->SetIndices(nullptr);
         ib->Release();
         ib = nullptr;
       }},
  };
  IDirect3DVertexBuffer9* vb = nullptr;
  const UINT bytes = static_cast<UINT>(vertices.size() * sizeof(TlVertex));
  ASSERT_EQ(device_->CreateVertexBuffer(bytes, 0, kTlFvf, D3DPOOL_MANAGED, &vb, nullptr), D3D_OK);
  void* p = nullptr;
  ASSERT_EQ(vb->Lock(0, 0, &p, 0), D3D_OK);
  std::memcpy(p, vertices.data(), bytes);
  ASSERT_EQ(vb->Unlock(), D3D_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IDirect3DIndexBuffer9* ib = nullptr;
    ASSERT_EQ(device_->CreateIndexBuffer(2 * sizeof left, 0, D3DFMT_INDEX32, D3DPOOL_MANAGED, &ib,
                                         nullptr),
              D3D_OK);
    ASSERT_EQ(ib->Lock(0, 0, &p, 0), D3D_OK);
    std::memcpy(p, left, sizeof left);
    ASSERT_EQ(ib->Unlock(), D3D_OK);
    Clear(0xFF000000);
    device_->SetFVF(kTlFvf);
    device_->SetStreamSource(0, vb, 0, sizeof(TlVertex));
    device_->SetIndices(ib);
    ASSERT_EQ(device_->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 8, 0, 2), D3D_OK);
    c.action(ib);
    const auto pixels = Pixels();
    EXPECT_EQ(Count(pixels, 0xFFFF0000u), 32 * 64);
    EXPECT_EQ(pixels[10 * 64 + 40], 0xFF000000u);
    device_->SetIndices(nullptr);
    if (ib != nullptr) ib->Release();
  }
  device_->SetStreamSource(0, nullptr, 0, 0);
  vb->Release();
}

}  // namespace
