// The Direct3D object: one adapter, the software device, with its capabilities and the
// validation of device creation.
#include <d3d9.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "Adapter.h"
#include "ComObject.h"
#include "Device.h"

namespace softd3d {
namespace {

constexpr char kDescription[] = "renderer3d software device";
constexpr char kDriver[] = "renderer3d-soft";
// Reported as product.version.sub-version.build.
constexpr WORD kDriverVersion[4] = {1, 0, 0, 1};

// CheckDeviceFormat treats any other adapter format as an invalid call, so this must stay in step
// with the format that GetAdapterDisplayMode reports.
bool IsDisplayFormat(D3DFORMAT format) { return format == D3DFMT_X8R8G8B8; }

// D3DFMT_UNKNOWN fails this test. ValidateCreation lets it through separately, because
// CreateDevice replaces it afterwards.
bool IsBackBufferFormat(D3DFORMAT format) {
  return format == D3DFMT_A8R8G8B8 || format == D3DFMT_X8R8G8B8;
}

// The only member is the reference count, so every query is answered from constants and the shared
// adapter helpers. Instances live on the heap and end through Release.
class Direct3D9 final : public IDirect3D9 {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    return QueryChain(this, riid, ppvObject, {&IID_IUnknown, &IID_IDirect3D9});
  }
  ULONG AddRef() override { return refs_.Add(); }
  ULONG Release() override {
    // The count is copied to a local because refs_ no longer exists once the object has deleted
    // itself.
    const ULONG left = refs_.Drop();
    if (left == 0) delete this;
    return left;
  }

  UINT GetAdapterCount() override { return 1; }

  // The flags argument is ignored. Clearing the whole structure first makes every field not filled
  // in below read as zero, and snprintf cuts a string that is too long while still terminating it.
  HRESULT GetAdapterIdentifier(UINT Adapter, DWORD, D3DADAPTER_IDENTIFIER9* pIdentifier) override {
    if (Adapter != D3DADAPTER_DEFAULT || pIdentifier == nullptr) return D3DERR_INVALIDCALL;
    std::memset(pIdentifier, 0, sizeof *pIdentifier);
    std::snprintf(pIdentifier->Driver, sizeof pIdentifier->Driver, "%s", kDriver);
    std::snprintf(pIdentifier->Description, sizeof pIdentifier->Description, "%s", kDescription);
    std::snprintf(pIdentifier->DeviceName, sizeof pIdentifier->DeviceName, "%s", "soft0");
    pIdentifier->DriverVersion.u.HighPart =
        static_cast<LONG>((static_cast<DWORD>(kDriverVersion[0]) << 16) | kDriverVersion[1]);
    pIdentifier->DriverVersion.u.LowPart =
        (static_cast<DWORD>(kDriverVersion[2]) << 16) | kDriverVersion[3];
    return D3D_OK;
  }

  HRESULT GetAdapterDisplayMode(UINT Adapter, D3DDISPLAYMODE* pMode) override {
    if (Adapter != D3DADAPTER_DEFAULT || pMode == nullptr) return D3DERR_INVALIDCALL;
    // No display: a nominal mode in the only display format.
    *pMode = D3DDISPLAYMODE{1920, 1080, 60, D3DFMT_X8R8G8B8};
    return D3D_OK;
  }

  // The two kinds of refusal mean different things: a bad adapter or display format is an invalid
  // call, while a well-formed question about something unsupported gets D3DERR_NOTAVAILABLE.
  HRESULT CheckDeviceFormat(UINT Adapter, D3DDEVTYPE DeviceType, D3DFORMAT AdapterFormat,
                            DWORD Usage, D3DRESOURCETYPE RType, D3DFORMAT CheckFormat) override {
    if (Adapter != D3DADAPTER_DEFAULT || !IsDisplayFormat(AdapterFormat)) return D3DERR_INVALIDCALL;
    if (DeviceType != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
    // This is the only usage bit that affects the answer, and only for surfaces and textures.
    // Without it a depth format such as D24S8 is judged as a colour format.
    const bool depthUsage = (Usage & D3DUSAGE_DEPTHSTENCIL) != 0;
    switch (RType) {
      case D3DRTYPE_SURFACE:
      case D3DRTYPE_TEXTURE:
        if (depthUsage) return IsDepthFormat(CheckFormat) ? D3D_OK : D3DERR_NOTAVAILABLE;
        return IsColorFormat(CheckFormat) ? D3D_OK : D3DERR_NOTAVAILABLE;
      case D3DRTYPE_VERTEXBUFFER:
        return CheckFormat == D3DFMT_VERTEXDATA ? D3D_OK : D3DERR_NOTAVAILABLE;
      case D3DRTYPE_INDEXBUFFER:
        return CheckFormat == D3DFMT_INDEX16 || CheckFormat == D3DFMT_INDEX32 ? D3D_OK
                                                                              : D3DERR_NOTAVAILABLE;
      default:
        return D3DERR_NOTAVAILABLE;
    }
  }

  // The windowed argument is ignored. The quality count is optional and is written only on
  // success, so after a failure the caller's variable keeps its old value.
  HRESULT CheckDeviceMultiSampleType(UINT Adapter, D3DDEVTYPE DeviceType, D3DFORMAT SurfaceFormat,
                                     BOOL, D3DMULTISAMPLE_TYPE MultiSampleType,
                                     DWORD* pQualityLevels) override {
    // A value beyond the enumeration is an invalid call. One inside it that the adapter does not
    // accept is reported as not available further down.
    if (Adapter != D3DADAPTER_DEFAULT || MultiSampleType > D3DMULTISAMPLE_16_SAMPLES)
      return D3DERR_INVALIDCALL;
    if (DeviceType != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
    if (!IsColorFormat(SurfaceFormat) && !IsDepthFormat(SurfaceFormat)) return D3DERR_NOTAVAILABLE;
    if (!AdapterAcceptsMultiSample(MultiSampleType)) return D3DERR_NOTAVAILABLE;
    // One level means that quality 0 is the only valid choice, which is why ValidateCreation
    // refuses any other MultiSampleQuality.
    if (pQualityLevels != nullptr) *pQualityLevels = 1;
    return D3D_OK;
  }

  HRESULT GetDeviceCaps(UINT Adapter, D3DDEVTYPE DeviceType, D3DCAPS9* pCaps) override {
    if (Adapter != D3DADAPTER_DEFAULT || pCaps == nullptr) return D3DERR_INVALIDCALL;
    if (DeviceType != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
    *pCaps = AdapterCaps();
    return D3D_OK;
  }

  HRESULT CreateDevice(UINT Adapter, D3DDEVTYPE DeviceType, HWND hFocusWindow, DWORD BehaviorFlags,
                       D3DPRESENT_PARAMETERS* pp,
                       IDirect3DDevice9** ppReturnedDeviceInterface) override {
    // This check comes first so that the output can be nulled before anything else is tested.
    // Every later failure then leaves the caller with a null device.
    if (ppReturnedDeviceInterface == nullptr) return D3DERR_INVALIDCALL;
    *ppReturnedDeviceInterface = nullptr;
    if (Adapter != D3DADAPTER_DEFAULT || pp == nullptr) return D3DERR_INVALIDCALL;
    if (DeviceType != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
    // Validation runs before the defaults are filled in, so parameters refused here go back to the
    // caller unchanged. It therefore has to accept a back buffer count of 0 and an unknown format.
    const HRESULT valid = ValidateCreation(BehaviorFlags, *pp);
    if (FAILED(valid)) return valid;
    // Direct3D completes the parameters it was allowed to choose.
    if (pp->BackBufferCount == 0) pp->BackBufferCount = 1;
    // The structure belongs to the caller, who can read the chosen count and format back from it
    // after the call.
    if (pp->BackBufferFormat == D3DFMT_UNKNOWN) pp->BackBufferFormat = D3DFMT_X8R8G8B8;
    Device* device = nullptr;
    // The completed parameters are passed on, and the result lands in a local first, so the
    // caller's pointer is set only when creation succeeded.
    const HRESULT hr = Device::Create(this, hFocusWindow, BehaviorFlags, pp, &device);
    if (FAILED(hr)) return hr;
    *ppReturnedDeviceInterface = device;
    return D3D_OK;
  }

 private:
  // Being private, it stops code outside the class from deleting the object or placing it on the
  // stack, either of which would bypass the reference count.
  ~Direct3D9() = default;

  // Direct3D 9's refusals for the parameters the software device can be asked for. There is
  // no window system, so windows are neither required nor used: the device renders off screen.
  static HRESULT ValidateCreation(DWORD flags, const D3DPRESENT_PARAMETERS& pp) {
    // Masking out the three processing flags and comparing the result with each one alone requires
    // exactly one of them. Passing none gives 0 and passing software together with hardware gives
    // a combined value; neither matches, so both are refused.
    const DWORD processing =
        flags & (D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_HARDWARE_VERTEXPROCESSING |
                 D3DCREATE_MIXED_VERTEXPROCESSING);
    if (processing != D3DCREATE_SOFTWARE_VERTEXPROCESSING &&
        processing != D3DCREATE_HARDWARE_VERTEXPROCESSING &&
        processing != D3DCREATE_MIXED_VERTEXPROCESSING)
      return D3DERR_INVALIDCALL;
    if ((flags & D3DCREATE_PUREDEVICE) != 0 && processing != D3DCREATE_HARDWARE_VERTEXPROCESSING)
      return D3DERR_INVALIDCALL;
    // Mixed processing needs the transform-and-lighting capability just as hardware processing
    // does, since it may switch to hardware vertex processing.
    if (processing != D3DCREATE_SOFTWARE_VERTEXPROCESSING &&
        (AdapterCaps().DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) == 0)
      return D3DERR_INVALIDCALL;
    // Full-screen needs a display.
    if (!pp.Windowed) return D3DERR_NOTAVAILABLE;
    // Only windowed parameters get this far, and a refresh rate has meaning only in full-screen
    // mode.
    if (pp.FullScreen_RefreshRateInHz != 0) return D3DERR_INVALIDCALL;
    // A windowed device without a window would take its size from the window's client area.
    if (pp.BackBufferWidth == 0 || pp.BackBufferHeight == 0) return D3DERR_INVALIDCALL;
    // Back buffers share the size limit of textures. Zero sizes were refused just above, so each
    // side now lies between 1 and kMaxTextureSize.
    if (pp.BackBufferWidth > kMaxTextureSize || pp.BackBufferHeight > kMaxTextureSize)
      return D3DERR_INVALIDCALL;
    if (pp.BackBufferFormat != D3DFMT_UNKNOWN && !IsBackBufferFormat(pp.BackBufferFormat))
      return D3DERR_INVALIDCALL;
    if (pp.BackBufferCount > D3DPRESENT_BACK_BUFFERS_MAX) return D3DERR_INVALIDCALL;
    // The range test relies on the order of the enumeration: discard, flip, copy. A zero-filled
    // structure has swap effect 0, which lies below discard and is refused.
    if (pp.SwapEffect < D3DSWAPEFFECT_DISCARD || pp.SwapEffect > D3DSWAPEFFECT_COPY)
      return D3DERR_INVALIDCALL;
    // Copy allows a single back buffer. A count of 0 also passes, because CreateDevice turns it
    // into 1.
    if (pp.SwapEffect == D3DSWAPEFFECT_COPY && pp.BackBufferCount > 1) return D3DERR_INVALIDCALL;
    if (pp.MultiSampleType > D3DMULTISAMPLE_16_SAMPLES) return D3DERR_INVALIDCALL;
    // Multisampling requires the discard swap effect and a back buffer that cannot be locked. An
    // unsupported sample count is an invalid call here, whereas CheckDeviceMultiSampleType reports
    // it as not available.
    if (pp.MultiSampleType != D3DMULTISAMPLE_NONE) {
      if (pp.SwapEffect != D3DSWAPEFFECT_DISCARD) return D3DERR_INVALIDCALL;
      if ((pp.Flags & D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) != 0) return D3DERR_INVALIDCALL;
      if (!AdapterAcceptsMultiSample(pp.MultiSampleType)) return D3DERR_INVALIDCALL;
    }
    if (pp.MultiSampleQuality != 0) return D3DERR_INVALIDCALL;
    // The depth format is looked at only when an automatic depth buffer is requested, so otherwise
    // the field may hold anything.
    if (pp.EnableAutoDepthStencil && !IsDepthFormat(pp.AutoDepthStencilFormat))
      return D3DERR_INVALIDCALL;
    // Any bit outside these two flags fails the call instead of being silently ignored.
    if ((pp.Flags & ~(D3DPRESENTFLAG_LOCKABLE_BACKBUFFER | D3DPRESENTFLAG_DISCARD_DEPTHSTENCIL)) !=
        0)
      return D3DERR_INVALIDCALL;
    // Intervals that wait for two or more refreshes are refused.
    if (pp.PresentationInterval != D3DPRESENT_INTERVAL_DEFAULT &&
        pp.PresentationInterval != D3DPRESENT_INTERVAL_ONE &&
        pp.PresentationInterval != D3DPRESENT_INTERVAL_IMMEDIATE)
      return D3DERR_INVALIDCALL;
    return D3D_OK;
  }

  RefCount refs_;
};

}  // namespace
}  // namespace softd3d

// Null means either a header version mismatch or a failed allocation. The nothrow form of new
// makes the second case a null return, so no bad_alloc leaves this C entry point.
extern "C" IDirect3D9* WINAPI Direct3DCreate9(UINT SDKVersion) {
  if (SDKVersion != D3D_SDK_VERSION) return nullptr;
  return new (std::nothrow) softd3d::Direct3D9();
}
