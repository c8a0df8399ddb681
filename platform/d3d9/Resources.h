// The software device's resources: surfaces, textures, vertex and index buffers. Every
// resource holds a reference to its device, as on Direct3D 9, and is counted among the
// device's live objects until it is destroyed.
#pragma once

#include <d3d9.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ComObject.h"
#include "pipeline/PixelImage.h"

namespace softd3d {

class Device;
class Texture;

// Fields common to every resource.
struct ResourceInfo {
  D3DRESOURCETYPE type = D3DRTYPE_SURFACE;
  D3DPOOL pool = D3DPOOL_DEFAULT;
  DWORD usage = 0;
  D3DFORMAT format = D3DFMT_UNKNOWN;
};

// Membership in the device's list of objects the application created (leak reports, Reset).
// The device's own back buffer and automatic depth-stencil surface are never registered.
class TrackedResource {
 public:
  TrackedResource() = default;
  TrackedResource(const TrackedResource&) = delete;
  TrackedResource& operator=(const TrackedResource&) = delete;

  // The COM identity of the resource (its IDirect3DResource9 base).
  virtual IDirect3DResource9* AsResource() = 0;
  virtual const ResourceInfo& Info() const = 0;
  // References held by anyone (application and device bindings together).
  virtual ULONG References() const = 0;
  // Registers the object with `device` as one the application created.
  void TrackAsApplicationObject(Device* device);

 protected:
  ~TrackedResource() = default;
  // Every tracked object's destructor calls this.
  void Untrack();

 private:
  Device* trackedBy_ = nullptr;
};

class Surface final : public IDirect3DSurface9, public TrackedResource {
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
  const ResourceInfo& Info() const override { return info_; }
  Device* OwnerDevice() const { return device_; }
  // The texture this surface is a level of, or null for a stand-alone surface.
  Texture* Container() const { return container_; }
  // The level index within Container().
  UINT LevelIndex() const { return level_; }
  bool Lockable() const { return lockable_; }
  bool IsLocked() const { return locked_; }
  D3DMULTISAMPLE_TYPE MultiSample() const { return multiSample_; }
  bool IsRenderTarget() const { return (info_.usage & D3DUSAGE_RENDERTARGET) != 0; }
  bool IsDepthStencil() const { return (info_.usage & D3DUSAGE_DEPTHSTENCIL) != 0; }

  // TrackedResource
  IDirect3DResource9* AsResource() override { return this; }
  ULONG References() const override;

 private:
  friend class Texture;
  Surface(Device* device, const ResourceInfo& info, D3DMULTISAMPLE_TYPE multiSample, bool lockable);
  // A texture level: shares the container's reference count and device reference.
  Surface(Texture* container, UINT level, const PixelImage* image);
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
  UINT level_ = 0;
  PixelStorage ownStorage_;
  const PixelImage* image_ = nullptr;
};

class Texture final : public IDirect3DTexture9, public TrackedResource {
 public:
  // `levels` 0 is the full chain down to 1x1. Validates usage and pool combinations.
  static HRESULT Create(Device* device, const ResourceInfo& info, UINT width, UINT height,
                        UINT levels, Texture** out);
  // floor(log2(max(width, height))) + 1.
  static UINT FullChainLength(UINT width, UINT height);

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
  // IDirect3DBaseTexture9
  DWORD SetLOD(DWORD LODNew) override;
  DWORD GetLOD() override;
  DWORD GetLevelCount() override;
  // IDirect3DTexture9
  HRESULT GetLevelDesc(UINT Level, D3DSURFACE_DESC* pDesc) override;
  HRESULT GetSurfaceLevel(UINT Level, IDirect3DSurface9** ppSurfaceLevel) override;
  HRESULT LockRect(UINT Level, D3DLOCKED_RECT* pLockedRect, const RECT* pRect,
                   DWORD Flags) override;
  HRESULT UnlockRect(UINT Level) override;
  HRESULT AddDirtyRect(const RECT* pDirtyRect) override;

  // ---- for the pipeline and transfers ----
  UINT LevelCount() const { return static_cast<UINT>(levels_.size()); }
  // Level 0 is the largest; level i is max(1, size >> i) on each axis.
  const PixelImage& Level(UINT i) const { return levels_[i]->Image(); }
  Surface* LevelSurface(UINT i) const { return levels_[i]->surface; }
  const ResourceInfo& Info() const override { return info_; }
  Device* OwnerDevice() const { return device_; }
  // Default-pool textures lock only with dynamic usage; render-target textures never.
  bool Lockable() const;
  bool AnyLevelLocked() const;
  // The bounding box of the level-0 regions written since the last UpdateTexture.
  bool HasDirtyRegion() const { return dirty_.right > dirty_.left && dirty_.bottom > dirty_.top; }
  const RECT& DirtyRegion() const { return dirty_; }
  void AddDirtyRegion(const RECT& levelZeroRect);
  void MarkAllDirty();
  void ClearDirtyRegion() { dirty_ = RECT{0, 0, 0, 0}; }

  // TrackedResource
  IDirect3DResource9* AsResource() override { return this; }
  ULONG References() const override { return refs_.Get(); }

 private:
  friend class Surface;
  struct LevelData {
    PixelStorage storage;
    Surface* surface = nullptr;
    const PixelImage& Image() const { return storage.Image(); }
  };
  Texture(Device* device, const ResourceInfo& info);
  ~Texture();

  RefCount refs_;
  Device* device_;
  ResourceInfo info_;
  DWORD priority_ = 0;
  DWORD lod_ = 0;
  std::vector<std::unique_ptr<LevelData>> levels_;
  RECT dirty_{0, 0, 0, 0};
};

// Linear memory shared by vertex and index buffers.
class BufferStorage {
 public:
  bool Allocate(UINT size);
  std::uint8_t* Bytes() const { return bytes_.get(); }
  UINT Size() const { return size_; }

 private:
  // Frees the bytes and counts them off the resources' total.
  struct CountedDelete {
    UINT size;  // value-initialised (0) when no bytes are held
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t[], CountedDelete> bytes_;
  UINT size_ = 0;
};

// What vertex and index buffers share: COM identity, reference counting, locks and storage.
// `Derived` is the concrete buffer, destroyed through it when the last reference goes.
template <typename Interface, typename Derived>
class BufferResource : public Interface, public TrackedResource {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetDevice(IDirect3DDevice9** ppDevice) override;
  DWORD SetPriority(DWORD PriorityNew) override;
  DWORD GetPriority() override;
  void PreLoad() override;
  D3DRESOURCETYPE GetType() override;
  HRESULT Lock(UINT OffsetToLock, UINT SizeToLock, void** ppbData, DWORD Flags) override;
  HRESULT Unlock() override;

  // ---- for the pipeline ----
  const std::uint8_t* Data() const { return storage_.Bytes(); }
  UINT Size() const { return storage_.Size(); }
  // Names the buffer's current contents: no other contents of any buffer ever get the same
  // stamp (a new stamp at creation and at every lock). 0 while the buffer is locked, since the
  // caller may be writing it.
  std::uint64_t ContentStamp() const { return lockDepth_ == 0 ? stamp_ : 0; }
  const ResourceInfo& Info() const override { return info_; }
  Device* OwnerDevice() const { return device_; }

  IDirect3DResource9* AsResource() override { return this; }
  ULONG References() const override { return refs_.Get(); }

 protected:
  BufferResource(Device* device, const ResourceInfo& info);
  ~BufferResource();
  // Finishes Create: allocates `length` bytes or releases the new buffer.
  static HRESULT Finish(Derived* buffer, UINT length, Derived** out);

  RefCount refs_;
  Device* device_;
  ResourceInfo info_;
  DWORD priority_ = 0;
  unsigned lockDepth_ = 0;
  std::uint64_t stamp_;
  BufferStorage storage_;
};

class VertexBuffer final : public BufferResource<IDirect3DVertexBuffer9, VertexBuffer> {
 public:
  static HRESULT Create(Device* device, UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                        VertexBuffer** out);
  HRESULT GetDesc(D3DVERTEXBUFFER_DESC* pDesc) override;
  DWORD FVF() const { return fvf_; }

 private:
  friend class BufferResource<IDirect3DVertexBuffer9, VertexBuffer>;
  VertexBuffer(Device* device, const ResourceInfo& info, DWORD fvf)
      : BufferResource(device, info), fvf_(fvf) {}
  ~VertexBuffer() = default;

  DWORD fvf_;
};

class IndexBuffer final : public BufferResource<IDirect3DIndexBuffer9, IndexBuffer> {
 public:
  static HRESULT Create(Device* device, UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                        IndexBuffer** out);
  HRESULT GetDesc(D3DINDEXBUFFER_DESC* pDesc) override;
  // D3DFMT_INDEX16 or D3DFMT_INDEX32.
  D3DFORMAT Format() const { return info_.format; }
  UINT IndexSize() const { return info_.format == D3DFMT_INDEX32 ? 4u : 2u; }
  // The smallest and the largest of the `count` 32-bit indices from `start` (inside the
  // buffer, which is not locked), remembered for its current contents: a mesh that stays put
  // is scanned once, not at every draw of it.
  std::pair<std::uint32_t, std::uint32_t> Range(UINT start, UINT count);

 private:
  friend class BufferResource<IDirect3DIndexBuffer9, IndexBuffer>;
  IndexBuffer(Device* device, const ResourceInfo& info) : BufferResource(device, info) {}
  ~IndexBuffer() = default;

  std::uint64_t rangesStamp_ = 0;  // the contents `ranges_` describe
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> ranges_;
};

// The software device's object behind a texture interface, or null for a foreign one.
inline Texture* AsTexture(IDirect3DBaseTexture9* texture) {
  return texture == nullptr || texture->GetType() != D3DRTYPE_TEXTURE
             ? nullptr
             : static_cast<Texture*>(texture);
}

}  // namespace softd3d
