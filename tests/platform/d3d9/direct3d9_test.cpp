// The Direct3D object and device creation: capabilities, format and multisample queries, the
// refusals of CreateDevice, and the state of a new device.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <d3d9.h>

#include "platform_test.h"

namespace {

// A valid starting point that the tests hand to CreateDevice: a 256 x 256 windowed device with no
// back buffer count, multisampling or automatic depth buffer set, since the braces zero the rest.
// The refusal cases change one aspect of it, so a failure has a single cause.
D3DPRESENT_PARAMETERS Offscreen() {
  D3DPRESENT_PARAMETERS pp{};
  pp.BackBufferWidth = 256;
  pp.BackBufferHeight = 256;
  pp.BackBufferFormat = D3DFMT_A8R8G8B8;
  pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
  pp.Windowed = TRUE;
  pp.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
  return pp;
}

// Gives a test its own Direct3D object. The adapter override is set through free functions rather
// than on this object, so it would outlast the object and has to be undone separately.
class Direct3D9Test : public ::testing::Test {
 protected:
  void SetUp() override { d3d = Direct3DCreate9(D3D_SDK_VERSION); }
  // Release must return 0, so a reference to the object that a test left behind fails that test
  // here. The null check lets a failed creation be reported by the test instead of crashing the
  // teardown.
  void TearDown() override {
    if (d3d != nullptr) {
      EXPECT_EQ(d3d->Release(), 0u);
    }
    // Some tests replace the adapter's capabilities or sample limit. Clearing the override here,
    // even after a failed assertion, keeps it from changing the results of later tests.
    platform::ClearAdapterOverride();
  }
  IDirect3D9* d3d = nullptr;
};

TEST_F(Direct3D9Test, OnlyTheSdkVersionCreatesTheObject) {
  ASSERT_NE(d3d, nullptr);
  // A version other than the header's gives null rather than an object, so there is nothing to
  // release.
  EXPECT_EQ(Direct3DCreate9(31), nullptr);
  EXPECT_EQ(d3d->GetAdapterCount(), 1u);
  D3DADAPTER_IDENTIFIER9 id;
  ASSERT_EQ(d3d->GetAdapterIdentifier(0, 0, &id), D3D_OK);
  EXPECT_STREQ(id.Description, "renderer3d software device");
  // Adapter indices run from 0 to GetAdapterCount() - 1; with one adapter, index 1 is already out
  // of range.
  EXPECT_EQ(d3d->GetAdapterIdentifier(1, 0, &id), D3DERR_INVALIDCALL);
}

TEST_F(Direct3D9Test, FormatAndMultisampleQueries) {
  struct Case {
    DWORD usage;
    D3DRESOURCETYPE type;
    D3DFORMAT format;
    HRESULT expected;
  };
  // The answer depends on the usage and resource type as well as the format: A8R8G8B8 is accepted
  // as a texture but not as a depth-stencil surface, and INDEX32 is asked about as an index
  // buffer.
  const Case cases[] = {
      {0, D3DRTYPE_TEXTURE, D3DFMT_A8R8G8B8, D3D_OK},
      {D3DUSAGE_RENDERTARGET, D3DRTYPE_TEXTURE, D3DFMT_R32F, D3D_OK},
      {D3DUSAGE_RENDERTARGET, D3DRTYPE_TEXTURE, D3DFMT_G16R16F, D3D_OK},
      {D3DUSAGE_RENDERTARGET, D3DRTYPE_SURFACE, D3DFMT_A16B16G16R16F, D3D_OK},
      {D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, D3DFMT_D24S8, D3D_OK},
      {D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, D3DFMT_D16, D3D_OK},
      {D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, D3DFMT_A8R8G8B8, D3DERR_NOTAVAILABLE},
      {0, D3DRTYPE_TEXTURE, D3DFMT_A32B32G32R32F, D3DERR_NOTAVAILABLE},
      {0, D3DRTYPE_INDEXBUFFER, D3DFMT_INDEX32, D3D_OK},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d3d->CheckDeviceFormat(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, c.usage, c.type, c.format),
              c.expected)
        << c.format;
  }
  // The resource asked about is the one in the first table row; the adapter format alone differs.
  // A bad argument gives INVALIDCALL, while a well-formed question about an unsupported format
  // gives NOTAVAILABLE.
  EXPECT_EQ(d3d->CheckDeviceFormat(0, D3DDEVTYPE_HAL, D3DFMT_A8R8G8B8, 0, D3DRTYPE_TEXTURE,
                                   D3DFMT_A8R8G8B8),
            D3DERR_INVALIDCALL);  // not a display format

  DWORD quality = 0;
  // One sample per pixel is supported and has one quality level. The queries after it pass null
  // for the quality, which has to be accepted as well.
  EXPECT_EQ(d3d->CheckDeviceMultiSampleType(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, TRUE,
                                            D3DMULTISAMPLE_NONE, &quality),
            D3D_OK);
  EXPECT_EQ(quality, 1u);
  EXPECT_EQ(d3d->CheckDeviceMultiSampleType(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, TRUE,
                                            D3DMULTISAMPLE_4_SAMPLES, nullptr),
            D3DERR_NOTAVAILABLE);
  // Raises the sample limit to 8 on the object that already exists. The two queries below sit on
  // either side of it: 8 passes and 9 is refused, where 4 was refused before the override.
  platform::SetAdapterOverride(platform::SoftwareDeviceCaps(), 8);
  EXPECT_EQ(d3d->CheckDeviceMultiSampleType(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, TRUE,
                                            D3DMULTISAMPLE_8_SAMPLES, nullptr),
            D3D_OK);
  EXPECT_EQ(d3d->CheckDeviceMultiSampleType(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, TRUE,
                                            D3DMULTISAMPLE_9_SAMPLES, nullptr),
            D3DERR_NOTAVAILABLE);
}

TEST_F(Direct3D9Test, CreateDeviceRefusals) {
  // One row is one refusal: the creation flags, an edit applied to valid parameters, and the error
  // that must come back. An empty edit means the flags alone are at fault.
  struct Case {
    const char* what;
    DWORD flags;
    std::function<void(D3DPRESENT_PARAMETERS&)> change;
    HRESULT expected;
  };
  const DWORD hw = D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED;
  const Case cases[] = {
      {"no vertex processing", D3DCREATE_MULTITHREADED, [](auto&) {}, D3DERR_INVALIDCALL},
      {"two vertex processings",
       D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_SOFTWARE_VERTEXPROCESSING, [](auto&) {},
       D3DERR_INVALIDCALL},
      {"pure software", D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_PUREDEVICE, [](auto&) {},
       D3DERR_INVALIDCALL},
      {"full screen", hw, [](auto& pp) { pp.Windowed = FALSE; }, D3DERR_NOTAVAILABLE},
      {"zero width", hw, [](auto& pp) { pp.BackBufferWidth = 0; }, D3DERR_INVALIDCALL},
      {"depth format", hw, [](auto& pp) { pp.BackBufferFormat = D3DFMT_D16; }, D3DERR_INVALIDCALL},
      {"back buffers", hw, [](auto& pp) { pp.BackBufferCount = 4; }, D3DERR_INVALIDCALL},
      {"swap effect", hw, [](auto& pp) { pp.SwapEffect = static_cast<D3DSWAPEFFECT>(0); },
       D3DERR_INVALIDCALL},
      {"unsupported multisample", hw,
       [](auto& pp) { pp.MultiSampleType = D3DMULTISAMPLE_4_SAMPLES; }, D3DERR_INVALIDCALL},
      {"auto depth format", hw,
       [](auto& pp) {
         // The format is put to use only when the automatic depth buffer is enabled, so both
         // fields are set to reach the check of a colour format in the depth role.
         pp.EnableAutoDepthStencil = TRUE;
         pp.AutoDepthStencilFormat = D3DFMT_A8R8G8B8;
       },
       D3DERR_INVALIDCALL},
      {"refresh rate in a window", hw, [](auto& pp) { pp.FullScreen_RefreshRateInHz = 60; },
       D3DERR_INVALIDCALL},
      {"interval", hw, [](auto& pp) { pp.PresentationInterval = 3; }, D3DERR_INVALIDCALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Start from fresh parameters for each row. If edits piled up, the full-screen row's Windowed
    // = FALSE would stay in the later rows and could decide their result.
    D3DPRESENT_PARAMETERS pp = Offscreen();
    c.change(pp);
    // A non-null starting value shows that a refused call writes null to the output; starting from
    // null would prove nothing.
    IDirect3DDevice9* device = reinterpret_cast<IDirect3DDevice9*>(1);
    EXPECT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, c.flags, &pp, &device), c.expected);
    EXPECT_EQ(device, nullptr);
  }
  // The parameters are valid again from here, so the device type, the adapter index or the null
  // parameter pointer is what gets refused.
  D3DPRESENT_PARAMETERS pp = Offscreen();
  IDirect3DDevice9* device = nullptr;
  EXPECT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_REF, nullptr, hw, &pp, &device), D3DERR_NOTAVAILABLE);
  EXPECT_EQ(d3d->CreateDevice(1, D3DDEVTYPE_HAL, nullptr, hw, &pp, &device), D3DERR_INVALIDCALL);
  EXPECT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, hw, nullptr, &device),
            D3DERR_INVALIDCALL);
  // Without hardware transform and lighting only software vertex processing is possible.
  D3DCAPS9 caps = platform::SoftwareDeviceCaps();
  // Clears one capability bit and leaves the others. The same parameters then fail with hardware
  // vertex processing and succeed with software, which ties the refusal to that bit.
  caps.DevCaps &= ~D3DDEVCAPS_HWTRANSFORMANDLIGHT;
  platform::SetAdapterOverride(caps, 0);
  EXPECT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, hw, &pp, &device), D3DERR_INVALIDCALL);
  ASSERT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp,
                              &device),
            D3D_OK);
  device->Release();
}

TEST_F(Direct3D9Test, NewDeviceHasItsBackBufferAndDocumentedDefaults) {
  D3DPRESENT_PARAMETERS pp = Offscreen();
  // A count of zero is a request for one back buffer, and the device writes the count it used back
  // into the caller's structure.
  pp.BackBufferCount = 0;
  IDirect3DDevice9* device = nullptr;
  ASSERT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, nullptr,
                              D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED, &pp,
                              &device),
            D3D_OK);
  EXPECT_EQ(pp.BackBufferCount, 1u);  // completed by the device

  IDirect3DSurface9* target = nullptr;
  ASSERT_EQ(device->GetRenderTarget(0, &target), D3D_OK);
  D3DSURFACE_DESC desc;
  ASSERT_EQ(target->GetDesc(&desc), D3D_OK);
  EXPECT_EQ(desc.Width, 256u);
  EXPECT_EQ(desc.Height, 256u);
  EXPECT_EQ(desc.Format, D3DFMT_A8R8G8B8);
  EXPECT_EQ(desc.Usage, static_cast<DWORD>(D3DUSAGE_RENDERTARGET));
  // GetRenderTarget added a reference that has to be given back. At least one must remain, or the
  // device would have lost its own back buffer.
  EXPECT_GE(target->Release(), 1u);  // the device keeps its own reference
  // Offscreen() asks for no automatic depth buffer, so the getter reports NOTFOUND and overwrites
  // the marker pointer with null.
  IDirect3DSurface9* depth = reinterpret_cast<IDirect3DSurface9*>(1);
  EXPECT_EQ(device->GetDepthStencilSurface(&depth), D3DERR_NOTFOUND);
  EXPECT_EQ(depth, nullptr);

  D3DVIEWPORT9 viewport;
  ASSERT_EQ(device->GetViewport(&viewport), D3D_OK);
  EXPECT_EQ(viewport.Width, 256u);
  EXPECT_EQ(viewport.MaxZ, 1.0f);

  // Most of these are fixed defaults, but ZENABLE follows the creation parameters: it is off here
  // because the device was made without a depth buffer.
  const std::pair<D3DRENDERSTATETYPE, DWORD> renderStates[] = {
      {D3DRS_ZENABLE, D3DZB_FALSE},  // no automatic depth buffer
      {D3DRS_CULLMODE, D3DCULL_CCW},    {D3DRS_SRCBLEND, D3DBLEND_ONE},
      {D3DRS_DESTBLEND, D3DBLEND_ZERO}, {D3DRS_ZFUNC, D3DCMP_LESSEQUAL},
      {D3DRS_ALPHAFUNC, D3DCMP_ALWAYS}, {D3DRS_LIGHTING, TRUE},
      {D3DRS_COLORVERTEX, TRUE},        {D3DRS_SPECULARMATERIALSOURCE, D3DMCS_COLOR2},
      {D3DRS_STENCILMASK, 0xFFFFFFFF},  {D3DRS_COLORWRITEENABLE, 0xF},
      {D3DRS_BLENDOP, D3DBLENDOP_ADD},
  };
  for (const auto& [state, value] : renderStates) {
    DWORD actual = 0;
    ASSERT_EQ(device->GetRenderState(state, &actual), D3D_OK);
    EXPECT_EQ(actual, value) << state;
  }
  DWORD value = 0;
  // The value 1 names no render state, so the getter must refuse it rather than return some stored
  // number.
  EXPECT_EQ(device->GetRenderState(static_cast<D3DRENDERSTATETYPE>(1), &value), D3DERR_INVALIDCALL);
  // Stage 0 modulates and stage 1 is disabled, so a new device applies a single texture stage. The
  // texture coordinate index defaults to the stage's own number, hence 3 for stage 3.
  device->GetTextureStageState(0, D3DTSS_COLOROP, &value);
  EXPECT_EQ(value, static_cast<DWORD>(D3DTOP_MODULATE));
  device->GetTextureStageState(1, D3DTSS_COLOROP, &value);
  EXPECT_EQ(value, static_cast<DWORD>(D3DTOP_DISABLE));
  device->GetTextureStageState(3, D3DTSS_TEXCOORDINDEX, &value);
  EXPECT_EQ(value, 3u);
  device->GetSamplerState(0, D3DSAMP_ADDRESSU, &value);
  EXPECT_EQ(value, static_cast<DWORD>(D3DTADDRESS_WRAP));
  device->GetSamplerState(0, D3DSAMP_MIPFILTER, &value);
  EXPECT_EQ(value, static_cast<DWORD>(D3DTEXF_NONE));

  // LightEnable of an unset index creates the default directional light.
  ASSERT_EQ(device->LightEnable(5, TRUE), D3D_OK);
  D3DLIGHT9 light;
  ASSERT_EQ(device->GetLight(5, &light), D3D_OK);
  EXPECT_EQ(light.Type, D3DLIGHT_DIRECTIONAL);
  EXPECT_EQ(light.Direction.z, 1.0f);
  EXPECT_EQ(light.Diffuse.r, 1.0f);
  // Enabling light 5 creates that index alone; its neighbour 6 was neither set nor enabled and
  // stays unknown.
  EXPECT_EQ(device->GetLight(6, &light), D3DERR_INVALIDCALL);

  // Scenes do not nest: a second BeginScene fails without closing the open scene, so the first
  // EndScene still succeeds and the next has nothing to end.
  EXPECT_EQ(device->BeginScene(), D3D_OK);
  EXPECT_EQ(device->BeginScene(), D3DERR_INVALIDCALL);
  EXPECT_EQ(device->EndScene(), D3D_OK);
  EXPECT_EQ(device->EndScene(), D3DERR_INVALIDCALL);
  // Zero proves that the test gave back the references it took from the device, such as the render
  // target's.
  EXPECT_EQ(device->Release(), 0u);
}

TEST_F(Direct3D9Test, SimulatedLossIsReportedUntilReset) {
  D3DPRESENT_PARAMETERS pp = Offscreen();
  IDirect3DDevice9* device = nullptr;
  ASSERT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp,
                              &device),
            D3D_OK);
  EXPECT_EQ(device->TestCooperativeLevel(), D3D_OK);
  // The 2 is how many TestCooperativeLevel calls report the device as lost. Calls one and two give
  // DEVICELOST; from the third on it can be reset, and asking again does not change that state.
  platform::SimulateDeviceLoss(device, 2);
  EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICELOST);
  EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICELOST);
  EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICENOTRESET);
  EXPECT_EQ(device->TestCooperativeLevel(), D3DERR_DEVICENOTRESET);
  device->Release();
}

}  // namespace
