// Resource creation, clears, transfers, Reset and Present.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <unordered_map>

#include "pipeline/ClearOps.h"
#include "Device.h"
#include "pipeline/Formats.h"
#include "Resources.h"
#include "pipeline/Transfers.h"
#include "platform_test.h"

namespace softd3d {
namespace {

// Objects the application still held when the last device it released let go.
std::atomic<unsigned> gLeakedAtRelease{0};

// The cast is unchecked, so a surface passed in must be one of this implementation's own Surface
// objects. The OwnerDevice tests in the transfer methods run after the cast and can't make up for
// a foreign object.
Surface* AsSurface(IDirect3DSurface9* surface) { return static_cast<Surface*>(surface); }

RECT WholeRect(const PixelImage& image) {
  return RECT{0, 0, static_cast<LONG>(image.width), static_cast<LONG>(image.height)};
}

// Right and bottom are exclusive. On a 64x64 image {0, 0, 64, 64} passes, while {10, 10, 10, 20}
// fails because its left is not below its right.
bool RectInside(const RECT& r, const PixelImage& image) {
  return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom &&
         r.right <= static_cast<LONG>(image.width) && r.bottom <= static_cast<LONG>(image.height);
}

// A NULL rect is the whole image; anything else must lie inside it and be non-empty.
bool ResolveRect(const RECT* rect, const PixelImage& image, RECT* out) {
  if (rect == nullptr) {
    *out = WholeRect(image);
    return true;
  }
  *out = *rect;
  return RectInside(*rect, image);
}

// Half-open rectangles that share only an edge do not overlap: with equal rows, columns 0 to 4 and
// 4 to 8 give 4 < 4, which is false.
bool Overlap(const RECT& a, const RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Compares extents and ignores position. StretchRect uses the result to tell a plain copy from a
// scaled one.
bool SameSize(const RECT& a, const RECT& b) {
  return a.right - a.left == b.right - b.left && a.bottom - a.top == b.bottom - b.top;
}

// The tracked object a binding refers to: a texture level counts as its texture.
TrackedResource* TrackedOf(IDirect3DSurface9* surface) {
  if (surface == nullptr) return nullptr;
  Surface* s = AsSurface(surface);
  // The container is returned first so that a bound level and a bound texture add up under one key
  // in ApplicationHoldsDefaultPoolResources.
  if (s->Container() != nullptr) return s->Container();
  return s;
}

// Tests the upper limit alone, so a width or height of zero passes here. Reset tests for zero
// separately.
bool TooLarge(UINT width, UINT height) {
  return width > kMaxTextureSize || height > kMaxTextureSize;
}

// A level surface's container learns of bytes written into it by the device.
void NoteWritten(Surface* surface, const RECT& r) {
  // A surface without a container has no dirty region to update, so the call does nothing for it.
  if (Texture* texture = surface->Container()) {
    const UINT level = surface->LevelIndex();
    // Dirty regions are kept in level-0 texels, so the rectangle is scaled up by the level. At
    // level 2, columns 1 to 3 become columns 4 to 12.
    texture->AddDirtyRegion(
        RECT{r.left << level, r.top << level, r.right << level, r.bottom << level});
  }
}

// Fills `r` of `image` on the worker pool.
void ParallelClear(const PixelImage& image, const RECT& r, D3DCOLOR color) {
  // Chunks are counted in rows from the top of the rectangle, and the second argument is the byte
  // width of one row. The lambda captures by reference, so the chunks must be finished before this
  // function returns.
  ForRowChunks(
      static_cast<UINT>(r.bottom - r.top),
      static_cast<std::size_t>(r.right - r.left) * image.bytesPerPixel, [&](UINT begin, UINT end) {
        // The chunk's rows are moved down by r.top. With r.top at 10, the chunk 0 to 4 fills rows
        // 10 to 14, and chunks never share a row.
        ClearRect(
            image,
            RECT{r.left, r.top + static_cast<LONG>(begin), r.right, r.top + static_cast<LONG>(end)},
            color);
      });
}

}  // namespace

// ---- tracking ----

void Device::RegisterResource(TrackedResource* resource) {
  // The list has its own mutex, separate from mutex_, which guards the rendering calls. It is not
  // recursive, so code holding it must not call another method that takes it.
  std::lock_guard<std::mutex> lock(resourceListMutex_);
  trackedResources_.push_back(resource);
}

// Removes by overwriting the entry with the last one and shrinking the list, so nothing may rely
// on the list's order. A resource that is not in the list is ignored.
void Device::UnregisterResource(TrackedResource* resource) {
  std::lock_guard<std::mutex> lock(resourceListMutex_);
  const auto it = std::find(trackedResources_.begin(), trackedResources_.end(), resource);
  if (it != trackedResources_.end()) {
    *it = trackedResources_.back();
    trackedResources_.pop_back();
  }
}

// The count is a snapshot: the lock is gone when the caller sees it, and another thread may
// already have changed the list.
unsigned Device::ApplicationResources() const {
  std::lock_guard<std::mutex> lock(resourceListMutex_);
  return static_cast<unsigned>(trackedResources_.size());
}

void Device::RecordLeaksAtRelease() {
  const unsigned live = ApplicationResources();
  // Overwrites the earlier value instead of adding to it, so the figure describes the latest
  // device to reach this point. Zero is stored too, which clears an older leak count.
  gLeakedAtRelease.store(live);
#ifndef NDEBUG
  // Like the debug runtime: name the leak where a developer sees it.
  if (live != 0) std::fprintf(stderr, "softd3d: device released with %u live object(s)\n", live);
#endif
}

// Tells the application's references from the device's own by counting how often the device binds
// each object, then looking for a default-pool resource with more references than bindings. Reset
// refuses to run while there is one.
bool Device::ApplicationHoldsDefaultPoolResources() {
  // This relies on a binding holding one reference. A texture set on two stages is counted twice,
  // so two references are explained and a third must belong to someone else.
  std::unordered_map<TrackedResource*, ULONG> bindings;
  auto count = [&](TrackedResource* r) {
    if (r != nullptr) ++bindings[r];
  };
  // Binding slots may be empty. TrackedOf passes null through, and the counter skips it.
  count(TrackedOf(renderTarget_));
  count(TrackedOf(depthStencil_));
  for (IDirect3DBaseTexture9* texture : textures_) count(AsTexture(texture));
  count(static_cast<VertexBuffer*>(stream0_.buffer));
  count(static_cast<IndexBuffer*>(indices_));
  // Held for the whole scan so that the list cannot change under the loop. Calling
  // RegisterResource, UnregisterResource or ApplicationResources from inside the loop would
  // deadlock.
  std::lock_guard<std::mutex> lock(resourceListMutex_);
  for (TrackedResource* r : trackedResources_) {
    // Resources in the other pools do not stand in the way of a Reset, so references to them don't
    // matter here.
    if (r->Info().pool != D3DPOOL_DEFAULT) continue;
    const auto it = bindings.find(r);
    const ULONG bound = it == bindings.end() ? 0 : it->second;
    // The test is strictly greater: a resource kept alive by its bindings alone does not count as
    // held, because Reset drops those bindings itself through UnbindAll.
    if (r->References() > bound) return true;
  }
  return false;
}

// ---- creation ----

HRESULT Device::CreateTexture(UINT Width, UINT Height, UINT Levels, DWORD Usage, D3DFORMAT Format,
                              D3DPOOL Pool, IDirect3DTexture9** ppTexture, HANDLE* pSharedHandle) {
  // The creation methods share this order: check the out pointer, null it, then validate. A call
  // that fails later therefore leaves null in the caller's variable instead of an old pointer.
  if (ppTexture == nullptr) return D3DERR_INVALIDCALL;
  *ppTexture = nullptr;
  if (pSharedHandle != nullptr || TooLarge(Width, Height)) return D3DERR_INVALIDCALL;
  constexpr DWORD kAllowed = D3DUSAGE_RENDERTARGET | D3DUSAGE_DEPTHSTENCIL | D3DUSAGE_DYNAMIC;
  // Unknown usage bits are refused rather than ignored, so a new usage has to be added to kAllowed
  // before it can get through.
  if ((Usage & ~kAllowed) != 0) return D3DERR_INVALIDCALL;
  const bool renderTarget = (Usage & D3DUSAGE_RENDERTARGET) != 0;
  const bool depth = (Usage & D3DUSAGE_DEPTHSTENCIL) != 0;
  if (renderTarget && depth) return D3DERR_INVALIDCALL;
  // Render targets and depth textures must be in the default pool, the pool whose resources have
  // to be released before Reset.
  if ((renderTarget || depth) && Pool != D3DPOOL_DEFAULT) return D3DERR_INVALIDCALL;
  if ((Usage & D3DUSAGE_DYNAMIC) != 0 && Pool == D3DPOOL_MANAGED) return D3DERR_INVALIDCALL;
  if (Pool != D3DPOOL_DEFAULT && Pool != D3DPOOL_MANAGED && Pool != D3DPOOL_SYSTEMMEM &&
      Pool != D3DPOOL_SCRATCH)
    return D3DERR_INVALIDCALL;
  // The format must suit the usage: a depth format needs the depth-stencil usage, and a colour
  // format is refused with it.
  if (depth ? !IsDepthFormat(Format) : !IsColorFormat(Format)) return D3DERR_INVALIDCALL;
  Texture* texture = nullptr;
  const ResourceInfo info{D3DRTYPE_TEXTURE, Pool, Usage, Format};
  const HRESULT hr = Texture::Create(this, info, Width, Height, Levels, &texture);
  if (FAILED(hr)) return hr;
  // Tracking starts once creation has succeeded, so the failure path above has nothing to undo.
  texture->TrackAsApplicationObject(this);
  *ppTexture = texture;
  return D3D_OK;
}

// Length, usage, FVF and pool are not examined here. They go to VertexBuffer::Create, and its
// failure code is returned unchanged. CreateIndexBuffer works the same way.
HRESULT Device::CreateVertexBuffer(UINT Length, DWORD Usage, DWORD FVF, D3DPOOL Pool,
                                   IDirect3DVertexBuffer9** ppVertexBuffer, HANDLE* pSharedHandle) {
  if (ppVertexBuffer == nullptr) return D3DERR_INVALIDCALL;
  *ppVertexBuffer = nullptr;
  if (pSharedHandle != nullptr) return D3DERR_INVALIDCALL;
  VertexBuffer* buffer = nullptr;
  const HRESULT hr = VertexBuffer::Create(this, Length, Usage, FVF, Pool, &buffer);
  if (FAILED(hr)) return hr;
  buffer->TrackAsApplicationObject(this);
  *ppVertexBuffer = buffer;
  return D3D_OK;
}

HRESULT Device::CreateIndexBuffer(UINT Length, DWORD Usage, D3DFORMAT Format, D3DPOOL Pool,
                                  IDirect3DIndexBuffer9** ppIndexBuffer, HANDLE* pSharedHandle) {
  if (ppIndexBuffer == nullptr) return D3DERR_INVALIDCALL;
  *ppIndexBuffer = nullptr;
  if (pSharedHandle != nullptr) return D3DERR_INVALIDCALL;
  IndexBuffer* buffer = nullptr;
  const HRESULT hr = IndexBuffer::Create(this, Length, Usage, Format, Pool, &buffer);
  if (FAILED(hr)) return hr;
  buffer->TrackAsApplicationObject(this);
  *ppIndexBuffer = buffer;
  return D3D_OK;
}

HRESULT Device::CreateRenderTarget(UINT Width, UINT Height, D3DFORMAT Format,
                                   D3DMULTISAMPLE_TYPE MultiSample, DWORD MultisampleQuality,
                                   BOOL Lockable, IDirect3DSurface9** ppSurface,
                                   HANDLE* pSharedHandle) {
  if (ppSurface == nullptr) return D3DERR_INVALIDCALL;
  *ppSurface = nullptr;
  if (pSharedHandle != nullptr || TooLarge(Width, Height) || !IsColorFormat(Format))
    return D3DERR_INVALIDCALL;
  // Zero is the one quality level accepted for any sample type, here and for depth surfaces. Reset
  // applies the same rule to the back buffer.
  if (!AdapterAcceptsMultiSample(MultiSample) || MultisampleQuality != 0) return D3DERR_INVALIDCALL;
  // A multisampled surface has no single-sample memory to hand out.
  if (Lockable && MultiSample != D3DMULTISAMPLE_NONE) return D3DERR_INVALIDCALL;
  Surface* surface = nullptr;
  const ResourceInfo info{D3DRTYPE_SURFACE, D3DPOOL_DEFAULT, D3DUSAGE_RENDERTARGET, Format};
  const HRESULT hr =
      Surface::Create(this, info, Width, Height, MultiSample, Lockable != FALSE, &surface);
  if (FAILED(hr)) return hr;
  surface->TrackAsApplicationObject(this);
  *ppSurface = surface;
  return D3D_OK;
}

HRESULT Device::CreateDepthStencilSurface(UINT Width, UINT Height, D3DFORMAT Format,
                                          D3DMULTISAMPLE_TYPE MultiSample, DWORD MultisampleQuality,
                                          BOOL, IDirect3DSurface9** ppSurface,
                                          HANDLE* pSharedHandle) {
  if (ppSurface == nullptr) return D3DERR_INVALIDCALL;
  *ppSurface = nullptr;
  if (pSharedHandle != nullptr || TooLarge(Width, Height) || !IsDepthFormat(Format))
    return D3DERR_INVALIDCALL;
  if (!AdapterAcceptsMultiSample(MultiSample) || MultisampleQuality != 0) return D3DERR_INVALIDCALL;
  // Discard only allows the contents to be lost; keeping them is within the contract.
  Surface* surface = nullptr;
  const ResourceInfo info{D3DRTYPE_SURFACE, D3DPOOL_DEFAULT, D3DUSAGE_DEPTHSTENCIL, Format};
  // Passes false for lockable, where CreateRenderTarget passes the caller's choice and
  // CreateOffscreenPlainSurface passes true.
  const HRESULT hr = Surface::Create(this, info, Width, Height, MultiSample, false, &surface);
  if (FAILED(hr)) return hr;
  surface->TrackAsApplicationObject(this);
  *ppSurface = surface;
  return D3D_OK;
}

HRESULT Device::CreateOffscreenPlainSurface(UINT Width, UINT Height, D3DFORMAT Format, D3DPOOL Pool,
                                            IDirect3DSurface9** ppSurface, HANDLE* pSharedHandle) {
  if (ppSurface == nullptr) return D3DERR_INVALIDCALL;
  *ppSurface = nullptr;
  if (pSharedHandle != nullptr || TooLarge(Width, Height) || !IsColorFormat(Format))
    return D3DERR_INVALIDCALL;
  // The managed pool is not accepted for plain surfaces, although CreateTexture allows it.
  if (Pool != D3DPOOL_DEFAULT && Pool != D3DPOOL_SYSTEMMEM && Pool != D3DPOOL_SCRATCH)
    return D3DERR_INVALIDCALL;
  Surface* surface = nullptr;
  const ResourceInfo info{D3DRTYPE_SURFACE, Pool, 0, Format};
  const HRESULT hr =
      Surface::Create(this, info, Width, Height, D3DMULTISAMPLE_NONE, true, &surface);
  if (FAILED(hr)) return hr;
  surface->TrackAsApplicationObject(this);
  *ppSurface = surface;
  return D3D_OK;
}

// ---- transfers ----

HRESULT Device::UpdateSurface(IDirect3DSurface9* pSourceSurface, const RECT* pSourceRect,
                              IDirect3DSurface9* pDestinationSurface, const POINT* pDestPoint) {
  // The mutex is recursive, so a device method that already holds it can call another one that
  // takes it.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pSourceSurface == nullptr || pDestinationSurface == nullptr) return D3DERR_INVALIDCALL;
  Surface* source = AsSurface(pSourceSurface);
  Surface* destination = AsSurface(pDestinationSurface);
  if (source->OwnerDevice() != this || destination->OwnerDevice() != this)
    return D3DERR_INVALIDCALL;
  // Uploads go one way, from system memory to the default pool. GetRenderTargetData covers the
  // opposite direction.
  if (source->Info().pool != D3DPOOL_SYSTEMMEM || destination->Info().pool != D3DPOOL_DEFAULT)
    return D3DERR_INVALIDCALL;
  if (source->Info().format != destination->Info().format || source->IsDepthStencil() ||
      destination->IsDepthStencil() || source->IsLocked() || destination->IsLocked() ||
      destination->MultiSample() != D3DMULTISAMPLE_NONE)
    return D3DERR_INVALIDCALL;
  RECT s;
  if (!ResolveRect(pSourceRect, source->Image(), &s)) return D3DERR_INVALIDCALL;
  const LONG x = pDestPoint != nullptr ? pDestPoint->x : 0;
  const LONG y = pDestPoint != nullptr ? pDestPoint->y : 0;
  // The destination takes its size from the source rectangle, so this call never scales. Source
  // {8, 8, 24, 16} with point (4, 2) gives {4, 2, 20, 10}, which must then fit inside the
  // destination.
  const RECT d{x, y, x + (s.right - s.left), y + (s.bottom - s.top)};
  if (!RectInside(d, destination->Image())) return D3DERR_INVALIDCALL;
  // Both surfaces are flushed before the direct copy. Otherwise draws still in the tile queue
  // could write the source or destination after the copy, or read pixels that are already
  // replaced.
  FlushFor(source);
  FlushFor(destination);
  CopyImageRect(source->Image(), s, destination->Image(), x, y);
  NoteWritten(destination, d);
  return D3D_OK;
}

// Copies the dirty part of a system-memory texture into a default-pool texture, level by level.
// Validation is complete before the first copy, so a rejected call leaves the destination as it
// was.
HRESULT Device::UpdateTexture(IDirect3DBaseTexture9* pSourceTexture,
                              IDirect3DBaseTexture9* pDestinationTexture) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Texture* source = AsTexture(pSourceTexture);
  Texture* destination = AsTexture(pDestinationTexture);
  if (source == nullptr || destination == nullptr || source == destination)
    return D3DERR_INVALIDCALL;
  if (source->OwnerDevice() != this || destination->OwnerDevice() != this)
    return D3DERR_INVALIDCALL;
  if (source->Info().pool != D3DPOOL_SYSTEMMEM || destination->Info().pool != D3DPOOL_DEFAULT ||
      source->Info().format != destination->Info().format)
    return D3DERR_INVALIDCALL;
  // The destination's chain matches the source's trailing levels.
  if (source->LevelCount() < destination->LevelCount()) return D3DERR_INVALIDCALL;
  // With source levels of 16, 8, 4, 2 and 1 texels and a destination of 4, 2 and 1, skip is 2, and
  // destination level 0 is fed from source level 2.
  const UINT skip = source->LevelCount() - destination->LevelCount();
  for (UINT i = 0; i < destination->LevelCount(); ++i) {
    const PixelImage& s = source->Level(i + skip);
    const PixelImage& d = destination->Level(i);
    if (s.width != d.width || s.height != d.height) return D3DERR_INVALIDCALL;
  }
  if (source->AnyLevelLocked() || destination->AnyLevelLocked()) return D3DERR_INVALIDCALL;
  // A source with no dirty region succeeds without flushing or copying. The lock test comes first,
  // so a locked texture fails even when there is nothing to copy.
  if (!source->HasDirtyRegion()) return D3D_OK;
  FlushFor(source);
  FlushFor(destination);
  const RECT dirty = source->DirtyRegion();
  for (UINT i = 0; i < destination->LevelCount(); ++i) {
    const UINT level = i + skip;
    const PixelImage& s = source->Level(level);
    // The level-0 region scaled down, rounded outwards so that no dirty texel is missed.
    const LONG scale = 1L << level;
    // Left and top are held to the last texel so that small levels still get a non-empty
    // rectangle. If level 0 is 5 wide and level 1 is 2 wide, dirty columns 4 to 5 scale to 2 to 3
    // and are clamped to 1 to 2.
    const RECT r{std::min<LONG>(dirty.left >> level, static_cast<LONG>(s.width) - 1),
                 std::min<LONG>(dirty.top >> level, static_cast<LONG>(s.height) - 1),
                 std::min<LONG>((dirty.right + scale - 1) >> level, static_cast<LONG>(s.width)),
                 std::min<LONG>((dirty.bottom + scale - 1) >> level, static_cast<LONG>(s.height))};
    CopyImageRect(s, r, destination->Level(i), r.left, r.top);
  }
  // Cleared after the last level is copied. The region belongs to the source, so a second call
  // copies nothing until the source is written again, even if it names another destination.
  source->ClearDirtyRegion();
  return D3D_OK;
}

HRESULT Device::GetRenderTargetData(IDirect3DSurface9* pRenderTarget,
                                    IDirect3DSurface9* pDestSurface) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pRenderTarget == nullptr || pDestSurface == nullptr) return D3DERR_INVALIDCALL;
  Surface* source = AsSurface(pRenderTarget);
  Surface* destination = AsSurface(pDestSurface);
  if (source->OwnerDevice() != this || destination->OwnerDevice() != this)
    return D3DERR_INVALIDCALL;
  if (source->Info().pool != D3DPOOL_DEFAULT || !source->IsRenderTarget() ||
      destination->Info().pool != D3DPOOL_SYSTEMMEM)
    return D3DERR_INVALIDCALL;
  const PixelImage& s = source->Image();
  const PixelImage& d = destination->Image();
  // Size and format must match exactly because the copy neither scales nor converts. A
  // multisampled source is refused as well and has to be resolved into a single-sample target
  // first.
  if (s.format != d.format || s.width != d.width || s.height != d.height ||
      source->MultiSample() != D3DMULTISAMPLE_NONE || destination->IsLocked())
    return D3DERR_INVALIDCALL;
  // Reads each pixel in place, so it joins the tile queue: a frame's last pass and its
  // read-back then run tile by tile while the pixels are in cache. Locking the destination or
  // reading it any other way runs the queue first.
  const HRESULT hr = QueueCopy(source, destination, WholeRect(d));
  // Recorded as soon as the copy is queued, not when it runs. If queuing fails, the dirty region
  // stays as it was.
  if (SUCCEEDED(hr)) NoteWritten(destination, WholeRect(d));
  return hr;
}

// Validates the surfaces by kind, then takes one of two routes: a same-place copy within one
// format is queued with the tiles, and the rest is flushed and done at once by StretchImage.
HRESULT Device::StretchRect(IDirect3DSurface9* pSourceSurface, const RECT* pSourceRect,
                            IDirect3DSurface9* pDestSurface, const RECT* pDestRect,
                            D3DTEXTUREFILTERTYPE Filter) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pSourceSurface == nullptr || pDestSurface == nullptr) return D3DERR_INVALIDCALL;
  if (Filter != D3DTEXF_NONE && Filter != D3DTEXF_POINT && Filter != D3DTEXF_LINEAR)
    return D3DERR_INVALIDCALL;
  Surface* source = AsSurface(pSourceSurface);
  Surface* destination = AsSurface(pDestSurface);
  if (source->OwnerDevice() != this || destination->OwnerDevice() != this)
    return D3DERR_INVALIDCALL;
  if (source->Info().pool != D3DPOOL_DEFAULT || destination->Info().pool != D3DPOOL_DEFAULT ||
      source->IsLocked() || destination->IsLocked())
    return D3DERR_INVALIDCALL;
  const PixelImage& si = source->Image();
  const PixelImage& di = destination->Image();
  RECT s, d;
  if (!ResolveRect(pSourceRect, si, &s) || !ResolveRect(pDestRect, di, &d))
    return D3DERR_INVALIDCALL;
  const bool stretching = !SameSize(s, d);

  if (source->IsDepthStencil() || destination->IsDepthStencil()) {
    // Whole depth-stencil surfaces of one format and size, outside a scene.
    if (!source->IsDepthStencil() || !destination->IsDepthStencil() || inScene_ ||
        si.format != di.format || si.width != di.width || si.height != di.height ||
        source == destination || pSourceRect != nullptr || pDestRect != nullptr)
      return D3DERR_INVALIDCALL;
  } else {
    // Plain means neither a texture level nor a render target. A source texture level may still be
    // copied to a render target, but not to a plain surface.
    const bool sourcePlain = source->Container() == nullptr && !source->IsRenderTarget();
    const bool destinationPlain =
        destination->Container() == nullptr && !destination->IsRenderTarget();
    if (!destination->IsRenderTarget()) {
      // An off-screen plain destination takes only unscaled copies of off-screen plain
      // surfaces; a texture that is not a render target is never a destination.
      if (!destinationPlain || !sourcePlain || stretching) return D3DERR_INVALIDCALL;
    }
    // Copying within one surface is allowed when the size is kept and the areas are apart, such as
    // {0, 0, 4, 4} to {4, 0, 8, 4}. Overlapping areas would read pixels the copy has already
    // replaced.
    if (source == destination && (stretching || Overlap(s, d))) return D3DERR_INVALIDCALL;
    if (!IsConvertibleColorFormat(si.format) || !IsConvertibleColorFormat(di.format))
      return D3DERR_INVALIDCALL;
  }

  // An unscaled copy to the same place within one format reads each pixel in place: it joins
  // the tile queue (every filter reproduces the source exactly at 1:1).
  if (!source->IsDepthStencil() && si.format == di.format && source != destination &&
      s.left == d.left && s.top == d.top && s.right == d.right && s.bottom == d.bottom &&
      source->MultiSample() == D3DMULTISAMPLE_NONE &&
      destination->MultiSample() == D3DMULTISAMPLE_NONE) {
    // The source and destination rectangles are equal on this path, so one rectangle is enough for
    // the queue.
    const HRESULT hr = QueueCopy(source, destination, d);
    if (SUCCEEDED(hr)) NoteWritten(destination, d);
    return hr;
  }
  FlushFor(source);
  FlushFor(destination);
  // D3DTEXF_NONE is treated as point sampling. Depth-stencil copies also come this way, but the
  // checks above have made them whole-surface copies of equal size.
  const ResampleFilter filter =
      Filter == D3DTEXF_LINEAR ? ResampleFilter::kLinear : ResampleFilter::kPoint;
  if (!StretchImage(si, s, di, d, filter)) return E_OUTOFMEMORY;
  NoteWritten(destination, d);
  return D3D_OK;
}

// Fills at once on the worker pool instead of joining the tile queue as Clear does, so the
// surface's queued work has to be flushed first.
HRESULT Device::ColorFill(IDirect3DSurface9* pSurface, const RECT* pRect, D3DCOLOR color) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pSurface == nullptr) return D3DERR_INVALIDCALL;
  Surface* surface = AsSurface(pSurface);
  if (surface->OwnerDevice() != this || surface->Info().pool != D3DPOOL_DEFAULT ||
      surface->IsDepthStencil() || surface->IsLocked())
    return D3DERR_INVALIDCALL;
  // Render targets (texture levels included) and off-screen plain surfaces.
  if (surface->Container() != nullptr && !surface->IsRenderTarget()) return D3DERR_INVALIDCALL;
  RECT r;
  if (!ResolveRect(pRect, surface->Image(), &r)) return D3DERR_INVALIDCALL;
  FlushFor(surface);
  ParallelClear(surface->Image(), r, color);
  NoteWritten(surface, r);
  return D3D_OK;
}

// Turns the caller's rectangles into ones clipped to the viewport. With no rectangles the result
// is the whole viewport; if they all lie outside it, the result is empty and nothing is meant to
// be cleared.
std::vector<RECT> Device::ClearRects(DWORD count, const D3DRECT* rects) const {
  const RECT view{static_cast<LONG>(viewport_.X), static_cast<LONG>(viewport_.Y),
                  static_cast<LONG>(viewport_.X + viewport_.Width),
                  static_cast<LONG>(viewport_.Y + viewport_.Height)};
  std::vector<RECT> out;
  if (count == 0) {
    out.push_back(view);
    return out;
  }
  out.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    const RECT r{std::max(rects[i].x1, view.left), std::max(rects[i].y1, view.top),
                 std::min(rects[i].x2, view.right), std::min(rects[i].y2, view.bottom)};
    // Clipping can turn a rectangle inside out. With a viewport ending at column 100, columns 120
    // to 140 become 120 to 100, and the rectangle is dropped.
    if (r.left < r.right && r.top < r.bottom) out.push_back(r);
  }
  return out;
}

HRESULT Device::Clear(DWORD Count, const D3DRECT* pRects, DWORD Flags, D3DCOLOR Color, float Z,
                      DWORD Stencil) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  constexpr DWORD kKnown = D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL;
  if (Flags == 0 || (Flags & ~kKnown) != 0) return D3DERR_INVALIDCALL;
  if (Count != 0 && pRects == nullptr) return D3DERR_INVALIDCALL;
  Surface* depth = depthStencil_ != nullptr ? AsSurface(depthStencil_) : nullptr;
  if ((Flags & (D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL)) != 0 && depth == nullptr)
    return D3DERR_INVALIDCALL;
  // Dereferencing depth is possible because the test above has already returned if a stencil clear
  // was asked for without a depth surface.
  if ((Flags & D3DCLEAR_STENCIL) != 0 && !HasStencil(depth->Info().format))
    return D3DERR_INVALIDCALL;
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too. Z
  // is ignored when the depth flag is absent.
  if ((Flags & D3DCLEAR_ZBUFFER) != 0 && !(Z >= 0.0f && Z <= 1.0f)) return D3DERR_INVALIDCALL;
  // A render target is required even for a clear that touches only depth or stencil.
  if (renderTarget_ == nullptr) return D3DERR_INVALIDCALL;

  std::vector<RECT> rects;
  try {
    // ClearRects allocates, and a failed allocation must leave this method as a result code rather
    // than an exception.
    rects = ClearRects(Count, pRects);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // The clear joins the tile queue behind the draws before it: a frame's clear, draws, copies
  // and composition then run tile by tile.
  Surface* target = (Flags & D3DCLEAR_TARGET) != 0 ? AsSurface(renderTarget_) : nullptr;
  // The queue gets a null target or depth surface for the parts the flags leave out, so a
  // target-only clear does not touch a bound depth surface.
  const DWORD depthFlags = Flags & (D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL);
  if (target != nullptr)
    for (const RECT& r : rects) NoteWritten(target, r);
  // The rectangle list is moved away here, so the written regions have to be noted before this
  // call.
  return QueueClear(target, depthFlags != 0 ? depth : nullptr, depthFlags, Color, Z, Stencil,
                    std::move(rects));
  return D3D_OK;
}

// ---- Reset and Present ----

HRESULT Device::Reset(D3DPRESENT_PARAMETERS* pPresentationParameters) {
  // Reset runs in two stages. Bad parameters or held resources fail before anything is torn down;
  // after that the old surfaces are released and new ones created, and a failure there leaves the
  // device without a usable swap chain.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pPresentationParameters == nullptr) return D3DERR_INVALIDCALL;
  D3DPRESENT_PARAMETERS pp = *pPresentationParameters;
  // The parameter rules of device creation that a reset can break.
  const bool valid =
      pp.Windowed && pp.BackBufferWidth != 0 && pp.BackBufferHeight != 0 &&
      !TooLarge(pp.BackBufferWidth, pp.BackBufferHeight) &&
      (pp.BackBufferFormat == D3DFMT_UNKNOWN || pp.BackBufferFormat == D3DFMT_A8R8G8B8 ||
       pp.BackBufferFormat == D3DFMT_X8R8G8B8) &&
      pp.BackBufferCount <= D3DPRESENT_BACK_BUFFERS_MAX && pp.MultiSampleQuality == 0 &&
      AdapterAcceptsMultiSample(pp.MultiSampleType) &&
      (!pp.EnableAutoDepthStencil || IsDepthFormat(pp.AutoDepthStencilFormat));
  // A failed Reset leaves the device lost until a Reset succeeds.
  if (!valid || ApplicationHoldsDefaultPoolResources()) {
    // With the report count at zero and needsReset_ set, Present keeps returning D3DERR_DEVICELOST
    // until a later Reset clears the flag.
    lostReportsLeft_ = 0;
    needsReset_ = true;
    return D3DERR_INVALIDCALL;
  }
  // Defaults are filled into the local copy. The caller's structure receives them only after the
  // reset has succeeded.
  if (pp.BackBufferCount == 0) pp.BackBufferCount = 1;
  if (pp.BackBufferFormat == D3DFMT_UNKNOWN) pp.BackBufferFormat = D3DFMT_X8R8G8B8;

  // Queued work may still refer to the old surfaces, so it runs before they are unbound and
  // released.
  FlushAll();
  UnbindAll();
  if (backBuffer_ != nullptr) backBuffer_->Release();
  if (autoDepthStencil_ != nullptr) autoDepthStencil_->Release();
  // The members are nulled straight after the release, so a failure in CreateSwapChainSurfaces
  // cannot leave them pointing at released surfaces.
  backBuffer_ = nullptr;
  autoDepthStencil_ = nullptr;
  inScene_ = false;
  // The new parameters are stored first because the state defaults on the next line depend on
  // whether there is an automatic depth buffer.
  params_ = pp;
  state_.SetDefaults(params_.EnableAutoDepthStencil != FALSE);
  const HRESULT hr = CreateSwapChainSurfaces();
  if (FAILED(hr)) {
    lostReportsLeft_ = 0;
    needsReset_ = true;
    return hr;
  }
  *pPresentationParameters = pp;
  lostReportsLeft_ = 0;
  needsReset_ = false;
  ++state_.generation;
  return D3D_OK;
}

HRESULT Device::Present(const RECT*, const RECT*, HWND hDestWindowOverride, const RGNDATA*) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A lost device is reported before the window is examined, so the caller sees the loss even if
  // the window argument would be refused too.
  if (lostReportsLeft_ > 0 || needsReset_) return D3DERR_DEVICELOST;
  // No window system: there is nowhere to show a window's picture.
  HWND window = hDestWindowOverride != nullptr ? hDestWindowOverride : params_.hDeviceWindow;
  // The override comes first, then the device window, then the focus window. A window from any of
  // the three makes the call fail; with none, Present runs the queued work and succeeds.
  if (window == nullptr) window = focusWindow_;
  if (window != nullptr) return D3DERR_INVALIDCALL;
  FlushAll();
  return D3D_OK;
}

}  // namespace softd3d

namespace platform {

// Gives the count stored by the latest RecordLeaksAtRelease, or zero if no device has been
// released yet.
unsigned LeakedAtDeviceRelease() { return softd3d::gLeakedAtRelease.load(); }

}  // namespace platform
