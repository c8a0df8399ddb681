#include "Resources.h"

#include <cstdlib>
#include <new>

#include "Device.h"

namespace softd3d {

bool PixelStorage::Allocate(D3DFORMAT format, UINT width, UINT height, UINT bytesPerPixel) {
  // Rows start on 64-byte boundaries so that row loops vectorise without peeling.
  const std::size_t pitch = (static_cast<std::size_t>(width) * bytesPerPixel + 63) & ~std::size_t{63};
  const std::size_t size = pitch * height;
  if (size == 0 || pitch > 0x7FFFFFFF) return false;
  void* block = std::aligned_alloc(64, size);
  if (block == nullptr) return false;
  block_.reset(static_cast<std::uint8_t*>(block));
  image_ = PixelImage{format, width, height, bytesPerPixel, static_cast<UINT>(pitch),
                      static_cast<std::uint8_t*>(block)};
  return true;
}

void PixelStorage::AlignedFree::operator()(std::uint8_t* p) const { std::free(p); }

Surface::Surface(Device* device, const ResourceInfo& info, D3DMULTISAMPLE_TYPE multiSample,
                 bool lockable)
    : device_(device), info_(info), multiSample_(multiSample), lockable_(lockable) {
  device_->AddResourceReference();
}

Surface::~Surface() { device_->DropResourceReference(); }

HRESULT Surface::Create(Device* device, const ResourceInfo& info, UINT width, UINT height,
                        D3DMULTISAMPLE_TYPE multiSample, bool lockable, Surface** out) {
  *out = nullptr;
  const UINT bpp = BytesPerPixel(info.format);
  if (width == 0 || height == 0 || bpp == 0) return D3DERR_INVALIDCALL;
  auto* surface = new (std::nothrow) Surface(device, info, multiSample, lockable);
  if (surface == nullptr) return E_OUTOFMEMORY;
  if (!surface->ownStorage_.Allocate(info.format, width, height, bpp)) {
    surface->Release();
    return D3DERR_OUTOFVIDEOMEMORY;
  }
  surface->image_ = &surface->ownStorage_.Image();
  *out = surface;
  return D3D_OK;
}

HRESULT Surface::QueryInterface(REFIID riid, void** ppvObject) {
  return QueryChain(this, riid, ppvObject,
                    {&IID_IUnknown, &IID_IDirect3DResource9, &IID_IDirect3DSurface9});
}

ULONG Surface::AddRef() { return refs_.Add(); }

ULONG Surface::Release() {
  const ULONG left = refs_.Drop();
  if (left == 0) delete this;
  return left;
}

HRESULT Surface::GetDevice(IDirect3DDevice9** ppDevice) {
  if (ppDevice == nullptr) return D3DERR_INVALIDCALL;
  device_->AddRef();
  *ppDevice = device_;
  return D3D_OK;
}

DWORD Surface::SetPriority(DWORD PriorityNew) {
  const DWORD old = priority_;
  priority_ = PriorityNew;
  return old;
}

DWORD Surface::GetPriority() { return priority_; }

void Surface::PreLoad() {}

D3DRESOURCETYPE Surface::GetType() { return D3DRTYPE_SURFACE; }

HRESULT Surface::GetContainer(REFIID riid, void** ppContainer) {
  if (ppContainer == nullptr) return D3DERR_INVALIDCALL;
  // A stand-alone surface's container is its device.
  return device_->QueryInterface(riid, ppContainer);
}

HRESULT Surface::GetDesc(D3DSURFACE_DESC* pDesc) {
  if (pDesc == nullptr) return D3DERR_INVALIDCALL;
  pDesc->Format = info_.format;
  pDesc->Type = D3DRTYPE_SURFACE;
  pDesc->Usage = info_.usage;
  pDesc->Pool = info_.pool;
  pDesc->MultiSampleType = multiSample_;
  pDesc->MultiSampleQuality = 0;
  pDesc->Width = image_->width;
  pDesc->Height = image_->height;
  return D3D_OK;
}

HRESULT Surface::LockRect(D3DLOCKED_RECT* pLockedRect, const RECT* pRect, DWORD) {
  if (pLockedRect == nullptr || !lockable_ || locked_) return D3DERR_INVALIDCALL;
  const PixelImage& image = *image_;
  LONG left = 0, top = 0;
  if (pRect != nullptr) {
    if (pRect->left < 0 || pRect->top < 0 || pRect->left >= pRect->right ||
        pRect->top >= pRect->bottom || pRect->right > static_cast<LONG>(image.width) ||
        pRect->bottom > static_cast<LONG>(image.height))
      return D3DERR_INVALIDCALL;
    left = pRect->left;
    top = pRect->top;
  }
  device_->FlushFor(this);
  locked_ = true;
  pLockedRect->Pitch = static_cast<INT>(image.pitch);
  pLockedRect->pBits = image.Row(static_cast<UINT>(top)) + static_cast<std::size_t>(left) * image.bytesPerPixel;
  return D3D_OK;
}

HRESULT Surface::UnlockRect() {
  if (!locked_) return D3DERR_INVALIDCALL;
  locked_ = false;
  return D3D_OK;
}

}  // namespace softd3d
