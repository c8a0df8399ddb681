// The software device's resources: surfaces, textures, vertex and index buffers. Every
// resource holds a reference to its device, as on Direct3D 9, and is counted among the
// device's live objects until it is destroyed.
#pragma once

#include <d3d9.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ComObject.h"

namespace softd3d {

class Device;
class Texture;

// Pixel memory of one surface: rows `pitch` bytes apart, 64-byte aligned, in the memory layout
// of its Direct3D format.
struct PixelImage {
  D3DFORMAT format = D3DFMT_UNKNOWN;
  UINT width = 0;
  UINT height = 0;
  UINT bytesPerPixel = 0;
  UINT pitch = 0;
  std::uint8_t* bits = nullptr;

  std::uint8_t* Row(UINT y) const { return bits + static_cast<std::size_t>(y) * pitch; }
  std::size_t SizeInBytes() const { return static_cast<std::size_t>(pitch) * height; }
};

// Owns an aligned pixel block.
class PixelStorage {
 public:
  // Returns false when the block cannot be allocated.
  bool Allocate(D3DFORMAT format, UINT width, UINT height, UINT bytesPerPixel);
  const PixelImage& Image() const { return image_; }

 private:
  struct AlignedFree {
    void operator()(std::uint8_t* p) const;
  };
  PixelImage image_;
  std::unique_ptr<std::uint8_t, AlignedFree> block_;
};

// Fields common to every resource.
struct ResourceInfo {
  D3DRESOURCETYPE type = D3DRTYPE_SURFACE;
  D3DPOOL pool = D3DPOOL_DEFAULT;
  DWORD usage = 0;
  D3DFORMAT format = D3DFMT_UNKNOWN;
};

class Surface final : public IDirect3DSurface9 {
 public:
  // A stand-alone surface (render target, depth-stencil, off-screen plain, back buffer).
  static HRESULT Create(Device* device, const ResourceInfo& info, UINT width, UINT height,
                        D3DMULTISAMPLE_TYPE multiSample, bool lockable, Surface** out);

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // IDirect3DResource9
  HRESULT GetDevice(IDirect3DDevice9** ppDevice) override;
  DWORD SetPriority(DWORD PriorityNew) override;
  DWORD GetPriority() override;
  void PreLoad() override;
  D3DRESOURCETYPE GetType() override;
  // IDirect3DSurface9
  HRESULT GetContainer(REFIID riid, void** ppContainer) override;
  HRESULT GetDesc(D3DSURFACE_DESC* pDesc) override;
  HRESULT LockRect(D3DLOCKED_RECT* pLockedRect, const RECT* pRect, DWORD Flags) override;
  HRESULT UnlockRect() override;

  const PixelImage& Image() const { return *image_; }
  const ResourceInfo& Info() const { return info_; }
  Device* OwnerDevice() const { return device_; }
  Texture* Container() const { return container_; }
  bool Lockable() const { return lockable_; }
  bool IsLocked() const { return locked_; }
  D3DMULTISAMPLE_TYPE MultiSample() const { return multiSample_; }

 private:
  friend class Texture;
  Surface(Device* device, const ResourceInfo& info, D3DMULTISAMPLE_TYPE multiSample,
          bool lockable);
  ~Surface();

  RefCount refs_;
  Device* device_;
  ResourceInfo info_;
  D3DMULTISAMPLE_TYPE multiSample_;
  bool lockable_;
  bool locked_ = false;
  DWORD priority_ = 0;
  // A texture level shares its container's reference count and storage.
  Texture* container_ = nullptr;
  PixelStorage ownStorage_;
  const PixelImage* image_ = nullptr;
};

}  // namespace softd3d
