/*
 * Implements reference-counted surfaces, textures and vertex and index buffers kept in system
 * memory for a Direct3D 9 device. Each Create validates its arguments, builds the object,
 * allocates its storage and, if that fails, gives the object back through its own Release. A
 * texture owns one surface per mip level; such a surface forwards reference counting, priority and
 * locking to the texture, so both interfaces act on the same state. Before memory is exposed by a
 * lock or destroyed, the device is told to flush work for that object. Buffers also carry a
 * content stamp, which lets results computed from their bytes be recognised as stale.
 */
#include "Resources.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Device.h"

namespace softd3d {
namespace {

// Empty and inverted rectangles fail as well, because left < right and top < bottom are strict.
// Right and bottom are exclusive, so a rectangle may end exactly at width and height.
bool RectInside(const RECT& r, UINT width, UINT height) {
  return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom &&
         r.right <= static_cast<LONG>(width) && r.bottom <= static_cast<LONG>(height);
}

// Locks `image` at `rect` (null: the whole image) into `out`.
HRESULT LockImage(const PixelImage& image, const RECT* rect, D3DLOCKED_RECT* out) {
  LONG left = 0, top = 0;
  if (rect != nullptr) {
    if (!RectInside(*rect, image.width, image.height)) return D3DERR_INVALIDCALL;
    left = rect->left;
    top = rect->top;
  }
  // The pitch is that of the whole image even for a partial lock, so callers step by full rows.
  // With 4 bytes per pixel and a rectangle starting at left 3, top 2, pBits is the start of row 2
  // plus 12 bytes.
  out->Pitch = static_cast<INT>(image.pitch);
  out->pBits =
      image.Row(static_cast<UINT>(top)) + static_cast<std::size_t>(left) * image.bytesPerPixel;
  return D3D_OK;
}

}  // namespace

// ---- tracking ----

void TrackedResource::TrackAsApplicationObject(Device* device) {
  trackedBy_ = device;
  device->RegisterResource(this);
}

// Does nothing for an object that was never registered, so destructors can call it
// unconditionally. It calls into the device, which is why they do so before dropping their device
// reference.
void TrackedResource::Untrack() {
  if (trackedBy_ != nullptr) trackedBy_->UnregisterResource(this);
  trackedBy_ = nullptr;
}

// ---- Surface ----

Surface::Surface(Device* device, const ResourceInfo& info, D3DMULTISAMPLE_TYPE multiSample,
                 bool lockable)
    : device_(device), info_(info), multiSample_(multiSample), lockable_(lockable) {
  device_->AddResourceReference();
}

// Takes no device reference of its own: the texture holds one and outlives its level surfaces. The
// copied info keeps the texture's usage, pool and format, and only the type is changed. `image`
// points into the texture's level storage and is not owned.
Surface::Surface(Texture* container, UINT level, const PixelImage* image)
    : device_(container->device_),
      info_(container->info_),
      multiSample_(D3DMULTISAMPLE_NONE),
      lockable_(container->Lockable()),
      container_(container),
      level_(level),
      image_(image) {
  info_.type = D3DRTYPE_SURFACE;
}

Surface::~Surface() {
  // A level surface was never registered and holds no device reference, so there is nothing to
  // undo for it.
  if (container_ == nullptr) {
    Untrack();
    device_->DropResourceReference();
  }
}

HRESULT Surface::Create(Device* device, const ResourceInfo& info, UINT width, UINT height,
                        D3DMULTISAMPLE_TYPE multiSample, bool lockable, Surface** out) {
  *out = nullptr;
  const UINT bpp = BytesPerPixel(info.format);
  // A format for which BytesPerPixel gives 0 is refused here, before anything is allocated.
  if (width == 0 || height == 0 || bpp == 0) return D3DERR_INVALIDCALL;
  auto* surface = new (std::nothrow) Surface(device, info, multiSample, lockable);
  if (surface == nullptr) return E_OUTOFMEMORY;
  if (!surface->ownStorage_.Allocate(info.format, width, height, bpp)) {
    // Release rather than delete, so that the device reference taken in the constructor is
    // returned along the normal path.
    surface->Release();
    return info.pool == D3DPOOL_DEFAULT ? D3DERR_OUTOFVIDEOMEMORY : E_OUTOFMEMORY;
  }
  // image_ stays null until this point; Image() and GetDesc dereference it without a check, so a
  // surface must not be handed out earlier.
  surface->image_ = &surface->ownStorage_.Image();
  *out = surface;
  return D3D_OK;
}

HRESULT Surface::QueryInterface(REFIID riid, void** ppvObject) {
  return QueryChain(this, riid, ppvObject,
                    {&IID_IUnknown, &IID_IDirect3DResource9, &IID_IDirect3DSurface9});
}

ULONG Surface::AddRef() {
  if (container_ != nullptr) return container_->AddRef();
  return refs_.Add();
}

ULONG Surface::Release() {
  // If this drops the texture's last reference, the texture's destructor deletes this surface too,
  // so no member may be touched after the call.
  if (container_ != nullptr) return container_->Release();
  const ULONG left = refs_.Drop();
  if (left == 0) {
    // The flush comes before the delete because pending draws may still read or write this
    // surface's pixels.
    device_->FlushFor(this);
    delete this;
  }
  return left;
}

ULONG Surface::References() const {
  return container_ != nullptr ? container_->References() : refs_.Get();
}

HRESULT Surface::GetDevice(IDirect3DDevice9** ppDevice) {
  if (ppDevice == nullptr) return D3DERR_INVALIDCALL;
  device_->AddRef();
  *ppDevice = device_;
  return D3D_OK;
}

DWORD Surface::SetPriority(DWORD PriorityNew) {
  if (container_ != nullptr) return container_->SetPriority(PriorityNew);
  const DWORD old = priority_;
  priority_ = PriorityNew;
  return old;
}

DWORD Surface::GetPriority() {
  return container_ != nullptr ? container_->GetPriority() : priority_;
}

void Surface::PreLoad() {}

D3DRESOURCETYPE Surface::GetType() { return D3DRTYPE_SURFACE; }

HRESULT Surface::GetContainer(REFIID riid, void** ppContainer) {
  if (ppContainer == nullptr) return D3DERR_INVALIDCALL;
  // Goes through QueryInterface, so the caller receives a counted reference and can ask for any
  // interface the texture supports.
  if (container_ != nullptr) return container_->QueryInterface(riid, ppContainer);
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

HRESULT Surface::LockRect(D3DLOCKED_RECT* pLockedRect, const RECT* pRect, DWORD Flags) {
  // The texture does the whole job for a level, including the dirty region, but it uses this
  // surface's locked_ flag. A level locked through one interface is therefore seen as locked, and
  // can be unlocked, through the other.
  if (container_ != nullptr) return container_->LockRect(level_, pLockedRect, pRect, Flags);
  if (pLockedRect == nullptr || !lockable_ || locked_) return D3DERR_INVALIDCALL;
  device_->FlushFor(this);
  const HRESULT hr = LockImage(*image_, pRect, pLockedRect);
  if (FAILED(hr)) return hr;
  // Set only after LockImage has accepted the rectangle; a failed lock must not leave the surface
  // marked as locked.
  locked_ = true;
  return D3D_OK;
}

HRESULT Surface::UnlockRect() {
  if (container_ != nullptr) return container_->UnlockRect(level_);
  if (!locked_) return D3DERR_INVALIDCALL;
  locked_ = false;
  return D3D_OK;
}

// ---- Texture ----

UINT Texture::FullChainLength(UINT width, UINT height) {
  // The longer side decides, since the shorter one stays at 1 once it gets there. For 256x64,
  // eight halvings take 256 to 1, giving 9 levels; for 5x3, 5 goes to 2 and then 1, giving 3.
  UINT size = std::max(width, height);
  UINT levels = 1;
  while (size > 1) {
    size >>= 1;
    ++levels;
  }
  return levels;
}

Texture::Texture(Device* device, const ResourceInfo& info) : device_(device), info_(info) {
  info_.type = D3DRTYPE_TEXTURE;
  device_->AddResourceReference();
}

Texture::~Texture() {
  // The order matters: leave the device's list, free the levels, and only then give up the device
  // reference. LevelData holds its surface as a plain pointer, so the surfaces are deleted by hand
  // before clear() frees the storage they point to.
  Untrack();
  for (auto& level : levels_) delete level->surface;
  levels_.clear();
  device_->DropResourceReference();
}

// Render targets and depth-stencils are refused whatever their pool or other usage. Level surfaces
// copy this answer when they are constructed, so it must depend only on info_, which is set by
// then.
bool Texture::Lockable() const {
  if ((info_.usage & (D3DUSAGE_RENDERTARGET | D3DUSAGE_DEPTHSTENCIL)) != 0) return false;
  return info_.pool != D3DPOOL_DEFAULT || (info_.usage & D3DUSAGE_DYNAMIC) != 0;
}

HRESULT Texture::Create(Device* device, const ResourceInfo& info, UINT width, UINT height,
                        UINT levels, Texture** out) {
  *out = nullptr;
  const UINT bpp = BytesPerPixel(info.format);
  if (width == 0 || height == 0 || bpp == 0) return D3DERR_INVALIDCALL;
  const UINT fullChain = FullChainLength(width, height);
  // Zero asks for the full chain. A 16x4 texture then gets 5 levels: 16x4, 8x2, 4x1, 2x1 and 1x1,
  // the std::max below keeping the height from reaching 0.
  if (levels == 0) levels = fullChain;
  if (levels > fullChain) return D3DERR_INVALIDCALL;
  auto* texture = new (std::nothrow) Texture(device, info);
  if (texture == nullptr) return E_OUTOFMEMORY;
  try {
    // Reserving up front means push_back below cannot throw. A throw there would leak the level's
    // surface, which the unique_ptr to LevelData does not delete.
    texture->levels_.reserve(levels);
    for (UINT i = 0; i < levels; ++i) {
      auto level = std::make_unique<LevelData>();
      if (!level->storage.Allocate(info.format, std::max(1u, width >> i), std::max(1u, height >> i),
                                   bpp)) {
        // The destructor walks only the levels already pushed; the one under construction has no
        // surface yet and is freed by its unique_ptr.
        texture->Release();
        return info.pool == D3DPOOL_DEFAULT ? D3DERR_OUTOFVIDEOMEMORY : E_OUTOFMEMORY;
      }
      // The surface keeps the address of the image inside LevelData. Each LevelData lives in its
      // own heap block, so that address survives the move into the vector.
      level->surface = new Surface(texture, i, &level->storage.Image());
      texture->levels_.push_back(std::move(level));
    }
  } catch (const std::bad_alloc&) {
    // Reached when make_unique, the surface's new or the reserve throws; the exception must not
    // leave a COM-style call, so it becomes an error code.
    texture->Release();
    return E_OUTOFMEMORY;
  }
  // A new texture counts as wholly dirty, so that its first UpdateTexture copies everything.
  texture->MarkAllDirty();
  *out = texture;
  return D3D_OK;
}

HRESULT Texture::QueryInterface(REFIID riid, void** ppvObject) {
  return QueryChain(
      this, riid, ppvObject,
      {&IID_IUnknown, &IID_IDirect3DResource9, &IID_IDirect3DBaseTexture9, &IID_IDirect3DTexture9});
}

ULONG Texture::AddRef() { return refs_.Add(); }

ULONG Texture::Release() {
  const ULONG left = refs_.Drop();
  if (left == 0) {
    device_->FlushFor(this);
    delete this;
  }
  return left;
}

HRESULT Texture::GetDevice(IDirect3DDevice9** ppDevice) {
  if (ppDevice == nullptr) return D3DERR_INVALIDCALL;
  device_->AddRef();
  *ppDevice = device_;
  return D3D_OK;
}

DWORD Texture::SetPriority(DWORD PriorityNew) {
  const DWORD old = priority_;
  priority_ = PriorityNew;
  return old;
}

DWORD Texture::GetPriority() { return priority_; }

void Texture::PreLoad() {}

D3DRESOURCETYPE Texture::GetType() { return D3DRTYPE_TEXTURE; }

// Only managed textures have a level-of-detail clamp; for the others SetLOD does nothing.
DWORD Texture::SetLOD(DWORD LODNew) {
  if (info_.pool != D3DPOOL_MANAGED) return 0;
  const DWORD old = lod_;
  // Clamped to the last level: with 9 levels, a request for 20 stores 8. Textures outside the
  // managed pool never get here, so their lod_ stays 0.
  lod_ = std::min<DWORD>(LODNew, LevelCount() - 1);
  return old;
}

DWORD Texture::GetLOD() { return lod_; }

DWORD Texture::GetLevelCount() { return LevelCount(); }

HRESULT Texture::GetLevelDesc(UINT Level, D3DSURFACE_DESC* pDesc) {
  if (Level >= LevelCount()) return D3DERR_INVALIDCALL;
  return levels_[Level]->surface->GetDesc(pDesc);
}

HRESULT Texture::GetSurfaceLevel(UINT Level, IDirect3DSurface9** ppSurfaceLevel) {
  if (ppSurfaceLevel == nullptr) return D3DERR_INVALIDCALL;
  *ppSurfaceLevel = nullptr;
  if (Level >= LevelCount()) return D3DERR_INVALIDCALL;
  // The reference is taken on the texture because a level surface has no count of its own; the
  // caller's Release on the surface comes back to the same counter.
  AddRef();
  *ppSurfaceLevel = levels_[Level]->surface;
  return D3D_OK;
}

HRESULT Texture::LockRect(UINT Level, D3DLOCKED_RECT* pLockedRect, const RECT* pRect, DWORD Flags) {
  if (pLockedRect == nullptr || Level >= LevelCount() || !Lockable()) return D3DERR_INVALIDCALL;
  Surface* surface = levels_[Level]->surface;
  if (surface->locked_) return D3DERR_INVALIDCALL;
  device_->FlushFor(surface);
  const PixelImage& image = levels_[Level]->Image();
  const HRESULT hr = LockImage(image, pRect, pLockedRect);
  if (FAILED(hr)) return hr;
  surface->locked_ = true;
  // Only locks that may write mark pixels dirty, and they do so at lock time, not at unlock.
  if ((Flags & (D3DLOCK_READONLY | D3DLOCK_NO_DIRTY_UPDATE)) == 0) {
    // Dirty regions are kept in level-0 coordinates.
    const RECT whole{0, 0, static_cast<LONG>(image.width), static_cast<LONG>(image.height)};
    const RECT r = pRect != nullptr ? *pRect : whole;
    // One texel of level n spans 2^n texels of level 0, so the rectangle (1, 1, 3, 2) on level 2
    // becomes (4, 4, 12, 8). The result may stick out past level 0; AddDirtyRegion clips it.
    AddDirtyRegion(RECT{r.left << Level, r.top << Level, r.right << Level, r.bottom << Level});
  }
  return D3D_OK;
}

HRESULT Texture::UnlockRect(UINT Level) {
  if (Level >= LevelCount() || !levels_[Level]->surface->locked_) return D3DERR_INVALIDCALL;
  levels_[Level]->surface->locked_ = false;
  return D3D_OK;
}

HRESULT Texture::AddDirtyRect(const RECT* pDirtyRect) {
  if (pDirtyRect == nullptr) {
    MarkAllDirty();
    return D3D_OK;
  }
  // A caller's rectangle must lie wholly inside level 0 and is rejected otherwise, not clipped.
  if (!RectInside(*pDirtyRect, Level(0).width, Level(0).height)) return D3DERR_INVALIDCALL;
  AddDirtyRegion(*pDirtyRect);
  return D3D_OK;
}

bool Texture::AnyLevelLocked() const {
  for (const auto& level : levels_)
    if (level->surface->locked_) return true;
  return false;
}

void Texture::AddDirtyRegion(const RECT& r) {
  const LONG width = static_cast<LONG>(Level(0).width);
  const LONG height = static_cast<LONG>(Level(0).height);
  // Clipping is needed for levels whose size was held at 1. In a 4x1 texture, level 1 is 2x1;
  // scaled up, its height becomes 2 although level 0 has only 1 row.
  const RECT clipped{std::max<LONG>(0, r.left), std::max<LONG>(0, r.top),
                     std::min<LONG>(width, r.right), std::min<LONG>(height, r.bottom)};
  if (clipped.left >= clipped.right || clipped.top >= clipped.bottom) return;
  // An empty region is replaced, not merged: its zero corner would otherwise stretch every first
  // box to the origin.
  if (!HasDirtyRegion()) {
    dirty_ = clipped;
    return;
  }
  // Only one bounding box is kept, so it can cover untouched pixels: (0, 0, 2, 2) merged with (6,
  // 6, 8, 8) gives (0, 0, 8, 8).
  dirty_.left = std::min(dirty_.left, clipped.left);
  dirty_.top = std::min(dirty_.top, clipped.top);
  dirty_.right = std::max(dirty_.right, clipped.right);
  dirty_.bottom = std::max(dirty_.bottom, clipped.bottom);
}

void Texture::MarkAllDirty() {
  dirty_ = RECT{0, 0, static_cast<LONG>(Level(0).width), static_cast<LONG>(Level(0).height)};
}

// ---- buffers ----

bool BufferStorage::Allocate(UINT size) {
  std::uint8_t* bytes = new (std::nothrow) std::uint8_t[size];
  if (bytes == nullptr) return false;
  // The deleter carries the size, so the amount subtracted on release always equals the amount
  // added here.
  bytes_ = {bytes, CountedDelete{size}};
  softd3d::CountResourceBytes(size);
  size_ = size;
  return true;
}

void BufferStorage::CountedDelete::operator()(std::uint8_t* p) const {
  // The cast comes before the minus sign because negating an unsigned UINT would wrap to a large
  // positive number.
  softd3d::CountResourceBytes(-static_cast<std::ptrdiff_t>(size));
  delete[] p;
}

namespace {

// The part of a buffer that Lock(offset, size) names; size 0 means "to the end".
bool LockRange(UINT bufferSize, UINT offset, UINT size, UINT* length) {
  if (offset > bufferSize) return false;
  if (size == 0) size = bufferSize - offset;
  // Compares against the remaining space, since offset + size could overflow. For a 100-byte
  // buffer and offset 40, size 0 becomes 60 and size 61 is refused.
  if (size > bufferSize - offset) return false;
  *length = size;
  return true;
}

// Refuses any usage bit outside the allowed set, dynamic usage in the managed pool, and any pool
// other than default, managed or system memory.
bool ValidBufferUsage(DWORD usage, D3DPOOL pool) {
  constexpr DWORD kAllowed =
      D3DUSAGE_WRITEONLY | D3DUSAGE_DYNAMIC | D3DUSAGE_SOFTWAREPROCESSING | D3DUSAGE_DONOTCLIP;
  if ((usage & ~kAllowed) != 0) return false;
  if ((usage & D3DUSAGE_DYNAMIC) != 0 && pool == D3DPOOL_MANAGED) return false;
  return pool == D3DPOOL_DEFAULT || pool == D3DPOOL_MANAGED || pool == D3DPOOL_SYSTEMMEM;
}

// One counter serves all buffers, so stamps are unique across them. It starts at 1 because 0 means
// "locked" in ContentStamp and "nothing scanned" in IndexBuffer. Relaxed ordering is enough, as
// only uniqueness matters.
std::uint64_t NextContentStamp() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

template <typename Interface, typename Derived>
BufferResource<Interface, Derived>::BufferResource(Device* device, const ResourceInfo& info)
    : device_(device), info_(info), stamp_(NextContentStamp()) {
  device_->AddResourceReference();
}

template <typename Interface, typename Derived>
BufferResource<Interface, Derived>::~BufferResource() {
  Untrack();
  device_->DropResourceReference();
}

template <typename Interface, typename Derived>
HRESULT BufferResource<Interface, Derived>::Finish(Derived* buffer, UINT length, Derived** out) {
  if (buffer == nullptr) return E_OUTOFMEMORY;
  if (!buffer->storage_.Allocate(length)) {
    // The pool is read first because Release destroys the buffer.
    const D3DPOOL pool = buffer->info_.pool;
    buffer->Release();
    return pool == D3DPOOL_DEFAULT ? D3DERR_OUTOFVIDEOMEMORY : E_OUTOFMEMORY;
  }
  *out = buffer;
  return D3D_OK;
}

template <typename Interface, typename Derived>
HRESULT BufferResource<Interface, Derived>::QueryInterface(REFIID riid, void** ppvObject) {
  // Both buffer kinds share this template, so the type stored at creation picks the one concrete
  // interface to answer for.
  const IID& own =
      info_.type == D3DRTYPE_VERTEXBUFFER ? IID_IDirect3DVertexBuffer9 : IID_IDirect3DIndexBuffer9;
  return QueryChain(this, riid, ppvObject, {&IID_IUnknown, &IID_IDirect3DResource9, &own});
}

template <typename Interface, typename Derived>
ULONG BufferResource<Interface, Derived>::AddRef() {
  return refs_.Add();
}

template <typename Interface, typename Derived>
ULONG BufferResource<Interface, Derived>::Release() {
  const ULONG left = refs_.Drop();
  if (left == 0) {
    // The destructor is not virtual and is protected here, so the object has to be deleted as its
    // concrete type.
    Derived* self = static_cast<Derived*>(this);
    device_->FlushFor(self);
    // Lets the device drop what it holds under this stamp; no later buffer will ever carry it
    // again.
    device_->ForgetContents(stamp_);
    delete self;
  }
  return left;
}

template <typename Interface, typename Derived>
HRESULT BufferResource<Interface, Derived>::GetDevice(IDirect3DDevice9** ppDevice) {
  if (ppDevice == nullptr) return D3DERR_INVALIDCALL;
  device_->AddRef();
  *ppDevice = device_;
  return D3D_OK;
}

template <typename Interface, typename Derived>
DWORD BufferResource<Interface, Derived>::SetPriority(DWORD PriorityNew) {
  const DWORD old = priority_;
  priority_ = PriorityNew;
  return old;
}

template <typename Interface, typename Derived>
DWORD BufferResource<Interface, Derived>::GetPriority() {
  return priority_;
}

template <typename Interface, typename Derived>
void BufferResource<Interface, Derived>::PreLoad() {}

template <typename Interface, typename Derived>
D3DRESOURCETYPE BufferResource<Interface, Derived>::GetType() {
  return info_.type;
}

// Buffers may be locked more than once at a time, as on Direct3D 9; each Lock needs an Unlock.
template <typename Interface, typename Derived>
HRESULT BufferResource<Interface, Derived>::Lock(UINT OffsetToLock, UINT SizeToLock, void** ppbData,
                                                 DWORD Flags) {
  if (ppbData == nullptr) return D3DERR_INVALIDCALL;
  *ppbData = nullptr;
  UINT length = 0;
  if (!LockRange(storage_.Size(), OffsetToLock, SizeToLock, &length)) return D3DERR_INVALIDCALL;
  // NOOVERWRITE promises not to touch data that pending draws read; those draws still name the
  // contents they were queued with.
  if ((Flags & D3DLOCK_NOOVERWRITE) == 0) {
    // The old stamp must be forgotten before it is replaced below, as nothing here remembers it
    // afterwards.
    device_->FlushFor(static_cast<Derived*>(this));
    device_->ForgetContents(stamp_);
  }
  ++lockDepth_;
  // Every lock takes a new stamp, even a read-only or NOOVERWRITE one, so anything cached under
  // the old stamp stops matching. ContentStamp shows the new one only once all nested locks are
  // undone.
  stamp_ = NextContentStamp();
  *ppbData = storage_.Bytes() + OffsetToLock;
  return D3D_OK;
}

template <typename Interface, typename Derived>
HRESULT BufferResource<Interface, Derived>::Unlock() {
  if (lockDepth_ == 0) return D3DERR_INVALIDCALL;
  --lockDepth_;
  return D3D_OK;
}

// The member definitions live in this source file, so both versions are instantiated explicitly
// for other files to link against. These lines must follow all the definitions above, because only
// members already defined are instantiated.
template class BufferResource<IDirect3DVertexBuffer9, VertexBuffer>;
template class BufferResource<IDirect3DIndexBuffer9, IndexBuffer>;

HRESULT VertexBuffer::Create(Device* device, UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                             VertexBuffer** out) {
  *out = nullptr;
  if (length == 0 || !ValidBufferUsage(usage, pool)) return D3DERR_INVALIDCALL;
  const ResourceInfo info{D3DRTYPE_VERTEXBUFFER, pool, usage, D3DFMT_VERTEXDATA};
  return Finish(new (std::nothrow) VertexBuffer(device, info, fvf), length, out);
}

HRESULT VertexBuffer::GetDesc(D3DVERTEXBUFFER_DESC* pDesc) {
  if (pDesc == nullptr) return D3DERR_INVALIDCALL;
  *pDesc = D3DVERTEXBUFFER_DESC{D3DFMT_VERTEXDATA, D3DRTYPE_VERTEXBUFFER, info_.usage,
                                info_.pool,        storage_.Size(),       fvf_};
  return D3D_OK;
}

HRESULT IndexBuffer::Create(Device* device, UINT length, DWORD usage, D3DFORMAT format,
                            D3DPOOL pool, IndexBuffer** out) {
  *out = nullptr;
  if (length == 0 || !ValidBufferUsage(usage, pool)) return D3DERR_INVALIDCALL;
  // IndexSize treats everything except INDEX32 as 2 bytes wide, so no other format may get
  // through.
  if (format != D3DFMT_INDEX16 && format != D3DFMT_INDEX32) return D3DERR_INVALIDCALL;
  const ResourceInfo info{D3DRTYPE_INDEXBUFFER, pool, usage, format};
  return Finish(new (std::nothrow) IndexBuffer(device, info), length, out);
}

std::pair<std::uint32_t, std::uint32_t> IndexBuffer::Range(UINT start, UINT count) {
  // A buffer drawn in many pieces remembers them all, within reason.
  constexpr std::size_t kMaxRanges = 1 << 16;
  // Tests for new contents and for a full cache before the lookup; either one discards every
  // remembered range. The first call always clears, since rangesStamp_ starts at 0 and no real
  // stamp is 0.
  if (rangesStamp_ != stamp_ || ranges_.size() >= kMaxRanges) {
    ranges_.clear();
    rangesStamp_ = stamp_;
  }
  // Start fills the upper 32 bits and count the lower, so two different pairs never share a key:
  // start 6, count 3 gives 0x0000000600000003.
  const std::uint64_t key = std::uint64_t{start} << 32 | count;
  if (const auto found = ranges_.find(key); found != ranges_.end()) return found->second;
  const std::uint8_t* src = storage_.Bytes() + std::size_t{start} * 4;
  // These starting values let the first index replace both: 7, 2, 9 ends as (2, 9). With count 0
  // the loop is skipped and the result is (UINT32_MAX, 0), with the smallest above the largest.
  std::uint32_t lo = UINT32_MAX, hi = 0;
  for (UINT i = 0; i < count; ++i) {
    std::uint32_t v;
    std::memcpy(&v, src + 4 * std::size_t{i}, 4);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  ranges_.emplace(key, std::pair{lo, hi});
  return {lo, hi};
}

HRESULT IndexBuffer::GetDesc(D3DINDEXBUFFER_DESC* pDesc) {
  if (pDesc == nullptr) return D3DERR_INVALIDCALL;
  *pDesc = D3DINDEXBUFFER_DESC{info_.format, D3DRTYPE_INDEXBUFFER, info_.usage, info_.pool,
                               storage_.Size()};
  return D3D_OK;
}

}  // namespace softd3d
