// The renderer object's life: construction and release in every state, device creation on
// the device thread with its fallback, and the default device states.
#include <gtest/gtest.h>

#include <vector>

#include "platform_test.h"
#include "renderer/CD3DRenderer.h"

namespace {

// A Direct3D object that forwards to the real one but can refuse device creation, and
// records what was asked.
class ScriptedDirect3D final : public IDirect3D9 {
 public:
  // The given results are returned one by one for the first CreateDevice calls; later calls reach
  // the real object. An empty list would refuse nothing.
  explicit ScriptedDirect3D(std::vector<HRESULT> failures) : failures_(std::move(failures)) {
    real_ = Direct3DCreate9(D3D_SDK_VERSION);
  }
  ~ScriptedDirect3D() { real_->Release(); }
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs; }
  // Counts without deleting, since the tests keep this object on the stack. That also lets them
  // read refs after the renderer has dropped its reference.
  ULONG Release() override { return --refs; }  // the test owns the object
  UINT GetAdapterCount() override { return 1; }
  HRESULT GetAdapterIdentifier(UINT a, DWORD f, D3DADAPTER_IDENTIFIER9* p) override {
    return real_->GetAdapterIdentifier(a, f, p);
  }
  HRESULT GetAdapterDisplayMode(UINT a, D3DDISPLAYMODE* m) override {
    return real_->GetAdapterDisplayMode(a, m);
  }
  HRESULT CheckDeviceFormat(UINT a, D3DDEVTYPE t, D3DFORMAT af, DWORD u, D3DRESOURCETYPE r,
                            D3DFORMAT f) override {
    return real_->CheckDeviceFormat(a, t, af, u, r, f);
  }
  HRESULT CheckDeviceMultiSampleType(UINT a, D3DDEVTYPE t, D3DFORMAT f, BOOL w,
                                     D3DMULTISAMPLE_TYPE m, DWORD* q) override {
    return real_->CheckDeviceMultiSampleType(a, t, f, w, m, q);
  }
  HRESULT GetDeviceCaps(UINT a, D3DDEVTYPE t, D3DCAPS9* c) override {
    return real_->GetDeviceCaps(a, t, c);
  }
  HRESULT CreateDevice(UINT a, D3DDEVTYPE t, HWND w, DWORD flags, D3DPRESENT_PARAMETERS* pp,
                       IDirect3DDevice9** out) override {
    // The arguments are recorded before the outcome is decided, so refused attempts are listed
    // too. The parameters are copied by value, because the real call may change the caller's
    // structure.
    behaviors.push_back(flags);
    presentParameters.push_back(*pp);
    // With one scripted failure, call 0 returns it with a null device and call 1 is forwarded.
    // calls_ advances on both paths.
    if (calls_ < failures_.size()) {
      *out = nullptr;
      return failures_[calls_++];
    }
    ++calls_;
    return real_->CreateDevice(a, t, w, flags, pp, out);
  }

  // Starts at 1, the reference that InitDevice takes over from the test; after a full release it
  // stands at 0.
  ULONG refs = 1;
  std::vector<DWORD> behaviors;
  std::vector<D3DPRESENT_PARAMETERS> presentParameters;

 private:
  IDirect3D9* real_;
  std::vector<HRESULT> failures_;
  size_t calls_ = 0;
};

// The start value is not one the tests expect, so a failed query fails the comparison instead of
// passing by chance.
DWORD RenderState(IDirect3DDevice9* device, D3DRENDERSTATETYPE state) {
  DWORD value = 0xDEADBEEF;
  device->GetRenderState(state, &value);
  return value;
}

// Reads stage 0, the same stage that the default-state test scrambles.
DWORD StageState(IDirect3DDevice9* device, D3DTEXTURESTAGESTATETYPE state) {
  DWORD value = 0xDEADBEEF;
  device->GetTextureStageState(0, state, &value);
  return value;
}

// Goes through the factory pair and the interface, as a host would. Release must work with a
// running thread and no device, with a device still held, and after the device was already given
// back.
TEST(RendererLifecycle, ReleaseInEveryState) {
  EXPECT_FALSE(Release3DRenderer(nullptr));

  I3DRenderer* fresh = Allocate3DRenderer();  // thread running, never a device
  EXPECT_TRUE(Release3DRenderer(fresh));

  I3DRenderer* withDevice = Allocate3DRenderer();
  ASSERT_TRUE(withDevice->InitDevice(nullptr, nullptr, nullptr));
  EXPECT_EQ(withDevice->GetLastErrorClass(), 0);
  EXPECT_TRUE(Release3DRenderer(withDevice));  // device still held

  I3DRenderer* released = Allocate3DRenderer();
  ASSERT_TRUE(released->InitDevice(nullptr, nullptr, nullptr));
  EXPECT_TRUE(released->ReleaseDevice());
  EXPECT_TRUE(released->ReleaseDevice());  // twice is harmless
  EXPECT_TRUE(Release3DRenderer(released));
}

TEST(RendererLifecycle, ConstructionStartsTheDeviceThreadAndFindsNoWindow) {
  // The constructor starts the device thread but creates no Direct3D object or device; those come
  // with InitDevice. The thread keeps a pointer back to its renderer, so the renderer must not
  // move while it runs.
  CD3DRenderer renderer;
  EXPECT_NE(renderer.deviceThread.hThread, nullptr);
  EXPECT_EQ(renderer.deviceThread.sName, r3d::WidenAscii("D3D Main Thread"));
  EXPECT_EQ(renderer.deviceThread.pOwner, &renderer);
  EXPECT_EQ(renderer.GetDeviceWindow(), nullptr);  // no top-level window in this process
  EXPECT_EQ(renderer.pDevice, nullptr);
  EXPECT_EQ(renderer.GetLastErrorClass(), 0);
}

TEST(RendererLifecycle, InitDeviceTwiceReplacesTheDevice) {
  CD3DRenderer renderer;
  ASSERT_TRUE(renderer.InitDevice(nullptr, nullptr, nullptr));
  IDirect3DDevice9* first = renderer.pDevice;
  ASSERT_NE(first, nullptr);
  ASSERT_NE(renderer.pDeviceTarget, nullptr);
  // Our own reference keeps the first device object alive through the second InitDevice, so its
  // count can still be read at the end. Release returns the count that remains: a reference left
  // behind by the renderer would make it 1 or more.
  first->AddRef();
  ASSERT_TRUE(renderer.InitDevice(nullptr, nullptr, nullptr));
  EXPECT_NE(renderer.pDevice, nullptr);
  // The renderer gave up every reference to the first device: ours is the last.
  EXPECT_EQ(first->Release(), 0u);
}

TEST(RendererLifecycle, KeptDeviceCreatesNothing) {
  CD3DRenderer renderer;
  // The variable holds 0 and the device is still kept, so it is the non-null pointer that counts
  // and not the value behind it.
  int keep = 0;
  EXPECT_TRUE(renderer.InitDevice(nullptr, &keep, nullptr));
  EXPECT_EQ(renderer.pD3D, nullptr);
  EXPECT_EQ(renderer.pDevice, nullptr);

  ASSERT_TRUE(renderer.InitDevice(nullptr, nullptr, nullptr));
  IDirect3DDevice9* device = renderer.pDevice;
  // With a device present, the same call succeeds and leaves that device in place instead of
  // replacing it as a plain InitDevice does.
  EXPECT_TRUE(renderer.InitDevice(nullptr, &keep, nullptr));
  EXPECT_EQ(renderer.pDevice, device);
}

TEST(RendererLifecycle, DeviceCreationFallsBackToSoftwareProcessing) {
  // One scripted failure refuses the hardware attempt and lets the second one through. The object
  // is declared outside the inner block, so it outlives the renderer that uses it and its records
  // can be read afterwards.
  ScriptedDirect3D d3d({D3DERR_NOTAVAILABLE});
  {
    CD3DRenderer renderer;
    ASSERT_TRUE(renderer.InitDevice(nullptr, nullptr, &d3d));
    EXPECT_NE(renderer.pDevice, nullptr);
    // The failed first attempt leaves no trace in the error class once the second succeeds.
    EXPECT_EQ(renderer.GetLastErrorClass(), 0);
    renderer.ReleaseDevice();
  }
  // Both attempts ask for a multithreaded device, since it is created on the device thread but
  // used from the caller's as well.
  ASSERT_EQ(d3d.behaviors.size(), 2u);
  EXPECT_EQ(d3d.behaviors[0], D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED);
  EXPECT_EQ(d3d.behaviors[1], D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED);
  // These are the parameters of the refused attempt. Depth is not created automatically, so the
  // renderer has to bind its own depth surfaces.
  const D3DPRESENT_PARAMETERS& pp = d3d.presentParameters[0];
  EXPECT_EQ(pp.BackBufferWidth, 256u);
  EXPECT_EQ(pp.BackBufferHeight, 256u);
  EXPECT_EQ(pp.BackBufferFormat, D3DFMT_A8R8G8B8);
  EXPECT_EQ(pp.SwapEffect, D3DSWAPEFFECT_DISCARD);
  EXPECT_TRUE(pp.Windowed);
  EXPECT_FALSE(pp.EnableAutoDepthStencil);
  EXPECT_EQ(pp.PresentationInterval, D3DPRESENT_INTERVAL_IMMEDIATE);
  EXPECT_EQ(d3d.refs, 0u);  // the renderer took over our reference and released it
}

TEST(RendererLifecycle, FailedCreationKeepsTheSecondResult) {
  // Both attempts fail with different codes, so the class 5 below tells which one was kept:
  // running out of video memory, from the second. The object is declared before the renderer and
  // so is destroyed after it.
  ScriptedDirect3D d3d({D3DERR_NOTAVAILABLE, D3DERR_OUTOFVIDEOMEMORY});
  CD3DRenderer renderer;
  EXPECT_FALSE(renderer.InitDevice(nullptr, nullptr, &d3d));
  EXPECT_EQ(renderer.pDevice, nullptr);
  EXPECT_EQ(renderer.GetLastErrorClass(), 5);
  // Releasing without a device still succeeds, and it resets the stored error.
  EXPECT_TRUE(renderer.ReleaseDevice());
  EXPECT_EQ(renderer.GetLastErrorClass(), 0);
}

TEST(RendererLifecycle, MatteNames) {
  CD3DRenderer renderer;
  EXPECT_FALSE(renderer.RemoveMatteName(0, "never"));
  EXPECT_TRUE(renderer.AddMatteName(0, "cube"));
  // The name alone is the key: adding "cube" again with 7 as first argument leaves one entry, so a
  // single removal takes it away and the next one fails.
  EXPECT_TRUE(renderer.AddMatteName(7, "cube"));
  EXPECT_EQ(renderer.matteNames.size(), 1u);
  EXPECT_TRUE(renderer.RemoveMatteName(0, "cube"));
  EXPECT_FALSE(renderer.RemoveMatteName(0, "cube"));
  // Adding null reports success but stores nothing, so removing it finds no entry.
  EXPECT_TRUE(renderer.AddMatteName(0, nullptr));
  EXPECT_FALSE(renderer.RemoveMatteName(0, nullptr));
}

TEST(DefaultStates, WithoutADeviceNothingIsSet) {
  // No InitDevice here: each of the three functions has to notice the missing device and return
  // false instead of calling through a null pointer.
  CD3DRenderer renderer;
  EXPECT_FALSE(renderer.ApplyDefaultRenderStates());
  EXPECT_FALSE(renderer.ApplyDefaultSamplerStates());
  EXPECT_FALSE(renderer.ApplyDefaultStageStates());
}

// Each state is first set to a value other than the one expected (and other than Direct3D's
// own default where that differs), so that a state the code failed to set would show.
TEST(DefaultStates, NormalAndFlatDrawing) {
  CD3DRenderer renderer;
  ASSERT_TRUE(renderer.InitDevice(nullptr, nullptr, nullptr));
  IDirect3DDevice9* d = renderer.pDevice;
  // Holds the value expected from the defaults and a different one that scramble writes
  // beforehand.
  struct RenderCase {
    D3DRENDERSTATETYPE state;
    DWORD value, other;
  };
  const RenderCase renderStates[] = {
      {D3DRS_ZENABLE, D3DZB_TRUE, D3DZB_FALSE},
      {D3DRS_ZWRITEENABLE, TRUE, FALSE},
      {D3DRS_SHADEMODE, D3DSHADE_GOURAUD, D3DSHADE_FLAT},
      {D3DRS_FILLMODE, D3DFILL_SOLID, D3DFILL_WIREFRAME},
      {D3DRS_CLIPPING, TRUE, FALSE},
      {D3DRS_CULLMODE, D3DCULL_CW, D3DCULL_CCW},
      {D3DRS_LIGHTING, TRUE, FALSE},
      {D3DRS_SPECULARENABLE, TRUE, FALSE},
      {D3DRS_NORMALIZENORMALS, TRUE, FALSE},
      {D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_COLOR1, D3DMCS_MATERIAL},
      {D3DRS_SRCBLEND, D3DBLEND_SRCALPHA, D3DBLEND_ONE},
      {D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA, D3DBLEND_ZERO},
      {D3DRS_ALPHABLENDENABLE, TRUE, FALSE},
      {D3DRS_ALPHATESTENABLE, FALSE, TRUE},
      {D3DRS_WRAP0, 0, 1},  // wrapping in u
  };
  struct SamplerCase {
    D3DSAMPLERSTATETYPE state;
    DWORD value, other;
  };
  const SamplerCase samplerStates[] = {
      {D3DSAMP_MIPFILTER, D3DTEXF_LINEAR, D3DTEXF_NONE},
      {D3DSAMP_ADDRESSU, D3DTADDRESS_MIRROR, D3DTADDRESS_WRAP},
      {D3DSAMP_ADDRESSV, D3DTADDRESS_MIRROR, D3DTADDRESS_WRAP},
      {D3DSAMP_ADDRESSW, D3DTADDRESS_MIRROR, D3DTADDRESS_WRAP},
      {D3DSAMP_MINFILTER, D3DTEXF_LINEAR, D3DTEXF_POINT},
      {D3DSAMP_MAGFILTER, D3DTEXF_LINEAR, D3DTEXF_POINT},
  };
  // Stage states have two expected values, because flat drawing changes the texture stage as well
  // as culling.
  struct StageCase {
    D3DTEXTURESTAGESTATETYPE state;
    DWORD normal, flat, other;
  };
  // Normal drawing takes the colour from the texture, flat drawing from CURRENT, which in stage 0
  // is the diffuse colour. Normal alpha blends diffuse and texture alpha by the texture's own:
  // with texture 0.5 and diffuse 1 it is 1 * 0.5 + 0.5 * 0.5 = 0.75. Flat alpha is their product,
  // 0.5.
  const StageCase stageStates[] = {
      {D3DTSS_COLORARG1, D3DTA_TEXTURE, D3DTA_TEXTURE, D3DTA_DIFFUSE},
      {D3DTSS_COLORARG2, D3DTA_CURRENT, D3DTA_CURRENT, D3DTA_TFACTOR},
      {D3DTSS_COLOROP, D3DTOP_SELECTARG1, D3DTOP_SELECTARG2, D3DTOP_DISABLE},
      {D3DTSS_ALPHAARG1, D3DTA_DIFFUSE, D3DTA_TEXTURE, D3DTA_TFACTOR},
      {D3DTSS_ALPHAARG2, D3DTA_TEXTURE, D3DTA_CURRENT, D3DTA_TFACTOR},
      {D3DTSS_ALPHAOP, D3DTOP_BLENDTEXTUREALPHA, D3DTOP_MODULATE, D3DTOP_DISABLE},
  };
  // Writes the wrong value to each state in the tables, so a later match can come only from the
  // apply functions.
  auto scramble = [&] {
    for (const RenderCase& c : renderStates) d->SetRenderState(c.state, c.other);
    for (const SamplerCase& c : samplerStates) d->SetSamplerState(0, c.state, c.other);
    for (const StageCase& c : stageStates) d->SetTextureStageState(0, c.state, c.other);
  };
  // InitDevice applied them; so does each call on a device whose states were changed.
  for (bool scrambled : {false, true}) {
    SCOPED_TRACE(scrambled ? "applied again" : "after InitDevice");
    if (scrambled) {
      scramble();
      EXPECT_TRUE(renderer.ApplyDefaultRenderStates());
      EXPECT_TRUE(renderer.ApplyDefaultSamplerStates());
      EXPECT_TRUE(renderer.ApplyDefaultStageStates());
    }
    for (const RenderCase& c : renderStates) EXPECT_EQ(RenderState(d, c.state), c.value) << c.state;
    for (const SamplerCase& c : samplerStates) {
      DWORD actual = 0;
      d->GetSamplerState(0, c.state, &actual);
      EXPECT_EQ(actual, c.value) << c.state;
    }
    for (const StageCase& c : stageStates) EXPECT_EQ(StageState(d, c.state), c.normal) << c.state;
  }

  // The switch alone changes nothing on the device; the next application does.
  EXPECT_EQ(renderer.SetFlatDrawing(true), 0);
  EXPECT_EQ(RenderState(d, D3DRS_CULLMODE), static_cast<DWORD>(D3DCULL_CW));
  // Scrambling sets culling to CCW, so the NONE expected below differs both from that and from the
  // normal CW. Sampler states are scrambled too but not applied again, so they are not checked
  // here.
  scramble();
  EXPECT_TRUE(renderer.ApplyDefaultRenderStates());
  EXPECT_TRUE(renderer.ApplyDefaultStageStates());
  for (const RenderCase& c : renderStates) {
    const DWORD expected = c.state == D3DRS_CULLMODE ? DWORD{D3DCULL_NONE} : c.value;
    EXPECT_EQ(RenderState(d, c.state), expected) << c.state;
  }
  for (const StageCase& c : stageStates) EXPECT_EQ(StageState(d, c.state), c.flat) << c.state;

  const D3DCOLORVALUE white = {1, 1, 1, 1};
  // Samples a few fields of the two matte materials. White emits full intensity, so it needs no
  // light to appear white; black has no diffuse colour but a diffuse alpha of 1, which keeps it
  // opaque.
  EXPECT_EQ(renderer.mtlMatteWhite.Emissive.g, white.g);
  EXPECT_EQ(renderer.mtlMatteWhite.Power, 0.0f);
  EXPECT_EQ(renderer.mtlMatteBlack.Diffuse.r, 0.0f);
  EXPECT_EQ(renderer.mtlMatteBlack.Diffuse.a, 1.0f);
  EXPECT_EQ(renderer.mtlMatteBlack.Emissive.a, 0.0f);
}

TEST(DeviceRecovery, AHealthyDeviceIsLeftAlone) {
  CD3DRenderer renderer;
  ASSERT_TRUE(renderer.InitDevice(nullptr, nullptr, nullptr));
  IDirect3DDevice9* device = renderer.pDevice;
  // On a working device the check must not recreate or reset anything: the pointer stays the same,
  // no error is stored and no reset is reported.
  renderer.CheckDevice();
  EXPECT_EQ(renderer.pDevice, device);
  EXPECT_EQ(renderer.GetLastErrorClass(), 0);
  EXPECT_FALSE(renderer.TestDeviceReset());
}

TEST(DeviceRecovery, ALostDeviceIsWaitedForWithScaledSleepsThenReset) {
  // A scale of 0 shrinks the waits between the polls of a lost device to nothing, so the test does
  // not really sleep.
  platform::SetTimeScale(0.0);
  CD3DRenderer renderer;
  ASSERT_TRUE(renderer.InitDevice(nullptr, nullptr, nullptr));
  platform::SimulateDeviceLoss(renderer.pDevice, 3);
  renderer.CheckDevice();
  EXPECT_EQ(renderer.GetLastErrorClass(), 1);  // DEVICENOTRESET is neither lost nor memory
  // CheckDevice returns once the device works again, having waited out the loss and reset it in
  // the same call.
  EXPECT_EQ(renderer.pDevice->TestCooperativeLevel(), D3D_OK);
  EXPECT_TRUE(renderer.TestDeviceReset());
  // This flag makes the next FireResetCallbacks run the callbacks. CheckDevice only sets it, so
  // hosts hear of the reset at a later point.
  EXPECT_TRUE(renderer.bResetPending);
  // Direct3D 9 refuses a reset while render targets are still held, so the device target has to be
  // given up before it and fetched again after.
  EXPECT_NE(renderer.pDeviceTarget, nullptr);
  // Back to real time, so the sleeps of later tests are not scaled away.
  platform::SetTimeScale(1.0);
}

}  // namespace
