// D3DXCreateRenderToSurface: rendering into any surface of a described size and format, with
// the device's targets and viewport restored afterwards.
#include <d3dx9.h>

#include <atomic>
#include <new>

#include "ComObject.h"
#include "Device.h"
#include "Resources.h"
#include "pipeline/Transfers.h"

namespace softd3dx {
namespace {

// Nulls the pointer after releasing it, so cleanup paths can overlap: when BeginScene fails late,
// Restore and then Abandon both release the saved surfaces, and the second call finds null.
template <typename T>
void SafeRelease(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// BeginScene saves the device's target, depth surface and viewport and binds its own; EndScene
// finishes the pixels and puts the saved state back. The two must alternate: inScene_ refuses a
// second BeginScene or an unmatched EndScene. Between them the object holds references to the
// destination and the saved surfaces.
class RenderToSurface final : public ID3DXRenderToSurface {
 public:
  RenderToSurface(IDirect3DDevice9* device, const D3DXRTS_DESC& desc)
      : device_(device), desc_(desc) {
    device_->AddRef();
  }

  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    return softd3d::QueryChain(this, riid, ppvObject, {&IID_IUnknown});
  }
  ULONG AddRef() override { return refs_.Add(); }
  ULONG Release() override {
    const ULONG left = refs_.Drop();
    if (left == 0) delete this;
    return left;
  }

  // The caller receives its own reference and has to release it.
  HRESULT GetDevice(IDirect3DDevice9** ppDevice) override {
    if (ppDevice == nullptr) return D3DERR_INVALIDCALL;
    device_->AddRef();
    *ppDevice = device_;
    return D3D_OK;
  }

  HRESULT GetDesc(D3DXRTS_DESC* pDesc) override {
    if (pDesc == nullptr) return D3DERR_INVALIDCALL;
    *pDesc = desc_;
    return D3D_OK;
  }

  HRESULT BeginScene(IDirect3DSurface9* pSurface, const D3DVIEWPORT9* pViewport) override {
    if (pSurface == nullptr || inScene_) return D3DERR_INVALIDCALL;
    D3DSURFACE_DESC sd;
    if (FAILED(pSurface->GetDesc(&sd)) || sd.Width != desc_.Width || sd.Height != desc_.Height ||
        sd.Format != desc_.Format)
      return D3DERR_INVALIDCALL;

    // The getters hand out references, which Restore or Abandon must drop. A failed depth query
    // counts as "no depth surface bound", so Restore later unbinds depth.
    HRESULT hr = device_->GetRenderTarget(0, &savedTarget_);
    if (FAILED(hr)) return hr;
    if (FAILED(device_->GetDepthStencilSurface(&savedDepth_))) savedDepth_ = nullptr;
    device_->GetViewport(&savedViewport_);

    IDirect3DSurface9* bind = pSurface;
    // A surface without render target usage can't be bound, so the scene goes into a temporary
    // target of the same size and format, which EndScene copies over.
    if ((sd.Usage & D3DUSAGE_RENDERTARGET) == 0) {
      hr = device_->CreateRenderTarget(desc_.Width, desc_.Height, desc_.Format, D3DMULTISAMPLE_NONE,
                                       0, FALSE, &temporary_, nullptr);
      if (FAILED(hr)) return Abandon(hr);
      bind = temporary_;
    }
    // The depth surface is created on first use and kept for later scenes until OnLostDevice or
    // destruction.
    if (desc_.DepthStencil && depth_ == nullptr) {
      hr = device_->CreateDepthStencilSurface(desc_.Width, desc_.Height, desc_.DepthStencilFormat,
                                              D3DMULTISAMPLE_NONE, 0, FALSE, &depth_, nullptr);
      if (FAILED(hr)) return Abandon(hr);
    }
    hr = device_->SetRenderTarget(0, bind);
    if (SUCCEEDED(hr)) hr = device_->SetDepthStencilSurface(desc_.DepthStencil ? depth_ : nullptr);
    // Has to follow SetRenderTarget, which resets the viewport to the full target. With a null
    // pViewport that full-target viewport stays.
    if (SUCCEEDED(hr) && pViewport != nullptr) hr = device_->SetViewport(pViewport);
    if (SUCCEEDED(hr)) hr = device_->BeginScene();
    // Bindings may already have changed here, so they are put back first; the earlier failures
    // leave the device untouched and need only Abandon.
    if (FAILED(hr)) {
      Restore();
      return Abandon(hr);
    }
    surface_ = pSurface;
    surface_->AddRef();
    inScene_ = true;
    return D3D_OK;
  }

  HRESULT EndScene(DWORD MipFilter) override {
    if (!inScene_) return D3DERR_INVALIDCALL;
    inScene_ = false;
    // A failure is remembered but doesn't stop the work below, so the device state is still
    // restored and the references dropped.
    HRESULT hr = device_->EndScene();
    auto* destination = static_cast<softd3d::Surface*>(surface_);
    softd3d::Device* device = destination->OwnerDevice();
    // D3DX_DEFAULT has to be tested before masking. The mask strips modifier flags:
    // D3DX_FILTER_LINEAR combined with D3DX_FILTER_DITHER becomes plain D3DX_FILTER_LINEAR.
    const DWORD kind = MipFilter == D3DX_DEFAULT ? D3DX_FILTER_BOX : (MipFilter & 0xFFFF);
    if (temporary_ != nullptr) {
      // The scene went into a temporary target: copy it into the surface.
      auto* source = static_cast<softd3d::Surface*>(temporary_);
      device->FlushFor(source);
      device->FlushFor(destination);
      const PixelImage& s = source->Image();
      const RECT whole{0, 0, static_cast<LONG>(s.width), static_cast<LONG>(s.height)};
      if (!softd3d::StretchImage(s, whole, destination->Image(), whole,
                                 kind == D3DX_FILTER_LINEAR ? softd3d::ResampleFilter::kLinear
                                                            : softd3d::ResampleFilter::kPoint) &&
          SUCCEEDED(hr))
        hr = E_OUTOFMEMORY;
    }
    // A mipmapped destination gets its lower levels regenerated from the rendered one.
    softd3d::Texture* container = destination->Container();
    // The filter kind only decides whether levels are rebuilt; the resampling is a box filter
    // regardless. Each level is made from the one just above, so the order matters: rendering to
    // level 0 of 4 rebuilds 1, then 2, then 3.
    if (container != nullptr && kind != D3DX_FILTER_NONE &&
        destination->LevelIndex() + 1 < container->LevelCount()) {
      device->FlushFor(container);
      for (UINT level = destination->LevelIndex() + 1; level < container->LevelCount(); ++level) {
        const PixelImage& above = container->Level(level - 1);
        const PixelImage& below = container->Level(level);
        const RECT a{0, 0, static_cast<LONG>(above.width), static_cast<LONG>(above.height)};
        const RECT b{0, 0, static_cast<LONG>(below.width), static_cast<LONG>(below.height)};
        softd3d::StretchImage(above, a, below, b, softd3d::ResampleFilter::kBox);
      }
    }
    if (container != nullptr) container->MarkAllDirty();
    Restore();
    SafeRelease(surface_);
    SafeRelease(temporary_);
    return hr;
  }

  // Ends an open scene without rebuilding mip levels, then frees the depth surface, since a device
  // reset requires such surfaces to be released.
  HRESULT OnLostDevice() override {
    if (inScene_) EndScene(D3DX_FILTER_NONE);
    SafeRelease(depth_);
    return D3D_OK;
  }

  // Nothing to recreate, because the next BeginScene makes the depth surface on demand.
  HRESULT OnResetDevice() override { return D3D_OK; }

 private:
  using PixelImage = softd3d::PixelImage;

  // The device reference goes last, as EndScene still calls the device.
  ~RenderToSurface() {
    if (inScene_) EndScene(D3DX_FILTER_NONE);
    SafeRelease(depth_);
    SafeRelease(temporary_);
    SafeRelease(savedTarget_);
    SafeRelease(savedDepth_);
    device_->Release();
  }

  // The viewport comes last because setting the target overwrites it.
  void Restore() {
    if (savedTarget_ != nullptr) device_->SetRenderTarget(0, savedTarget_);
    device_->SetDepthStencilSurface(savedDepth_);
    device_->SetViewport(&savedViewport_);
    SafeRelease(savedTarget_);
    SafeRelease(savedDepth_);
  }

  // Drops what a failed BeginScene acquired and passes its error through; depth_ stays cached for
  // the next attempt.
  HRESULT Abandon(HRESULT hr) {
    SafeRelease(savedTarget_);
    SafeRelease(savedDepth_);
    SafeRelease(temporary_);
    return hr;
  }

  softd3d::RefCount refs_;
  IDirect3DDevice9* device_;
  D3DXRTS_DESC desc_;
  bool inScene_ = false;
  IDirect3DSurface9* surface_ = nullptr;
  // Null while rendering goes straight into the caller's surface.
  IDirect3DSurface9* temporary_ = nullptr;
  IDirect3DSurface9* depth_ = nullptr;
  IDirect3DSurface9* savedTarget_ = nullptr;
  IDirect3DSurface9* savedDepth_ = nullptr;
  D3DVIEWPORT9 savedViewport_{};
};

}  // namespace
}  // namespace softd3dx

HRESULT WINAPI D3DXCreateRenderToSurface(IDirect3DDevice9* pDevice, UINT Width, UINT Height,
                                         D3DFORMAT Format, BOOL DepthStencil,
                                         D3DFORMAT DepthStencilFormat,
                                         ID3DXRenderToSurface** ppRenderToSurface) {
  // Cleared before validation, so a failed call leaves null in the caller's pointer.
  if (ppRenderToSurface != nullptr) *ppRenderToSurface = nullptr;
  if (pDevice == nullptr || ppRenderToSurface == nullptr || Width == 0 || Height == 0)
    return D3DERR_INVALIDCALL;
  const D3DXRTS_DESC desc{Width, Height, Format, DepthStencil, DepthStencilFormat};
  auto* object = new (std::nothrow) softd3dx::RenderToSurface(pDevice, desc);
  if (object == nullptr) return E_OUTOFMEMORY;
  *ppRenderToSurface = object;
  return D3D_OK;
}
