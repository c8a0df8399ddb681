/*
 * Implements the device object's lifetime and its state: it creates the back buffer and an
 * optional depth surface, holds references to what the application binds, and stores render,
 * stage, sampler, light and transform state. Setters of that state validate, store and then
 * advance one of two counters: vertexGeneration for transforms, material and lights, generation
 * for the rest. Getters hand out copies, or interface pointers with an added reference. Two counts
 * decide lifetime: when application references run out the device drops its own surfaces and
 * bindings, and it is deleted once resource references are gone as well. State methods run under
 * one recursive mutex.
 */
#include "Device.h"

#include <new>

#include "Resources.h"
#include "platform_test.h"

namespace softd3d {

// Replaces the counted reference held in a slot; either side may be null. The new reference is
// taken before the old one is dropped because both can be the same object: a count of 1 then goes
// to 2 and back to 1, while the other order would reach 0 and destroy the object about to be
// stored.
template <typename T>
void Rebind(T*& slot, T* value) {
  if (value != nullptr) value->AddRef();
  if (slot != nullptr) slot->Release();
  slot = value;
}

Device::Device(IDirect3D9* parent, HWND focusWindow, DWORD behaviorFlags,
               const D3DPRESENT_PARAMETERS& params)
    : parent_(parent), focusWindow_(focusWindow), behaviorFlags_(behaviorFlags), params_(params) {
  parent_->AddRef();
  // Later limit checks for render targets, streams and active lights read this stored copy and do
  // not ask the parent again.
  parent_->GetDeviceCaps(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, &caps_);
  state_.SetDefaults(params_.EnableAutoDepthStencil != FALSE);
}

Device::~Device() { parent_->Release(); }

// The constructor cannot return an error, so the surfaces are created in a second step. The out
// pointer is null unless that step succeeded too.
HRESULT Device::Create(IDirect3D9* parent, HWND focusWindow, DWORD behaviorFlags,
                       D3DPRESENT_PARAMETERS* params, Device** out) {
  *out = nullptr;
  auto* device = new (std::nothrow) Device(parent, focusWindow, behaviorFlags, *params);
  if (device == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = device->CreateSwapChainSurfaces();
  if (FAILED(hr)) {
    // Release rather than delete, so that the normal teardown also frees a back buffer created
    // before the depth surface failed.
    device->Release();
    return hr;
  }
  *out = device;
  return D3D_OK;
}

// Creates the back buffer, then the depth surface if requested, and binds both. A failure can
// leave the back buffer in place without binding it; Create cleans up by releasing the device.
HRESULT Device::CreateSwapChainSurfaces() {
  ResourceInfo info;
  info.type = D3DRTYPE_SURFACE;
  info.pool = D3DPOOL_DEFAULT;
  info.usage = D3DUSAGE_RENDERTARGET;
  info.format = params_.BackBufferFormat;
  const bool lockable = (params_.Flags & D3DPRESENTFLAG_LOCKABLE_BACKBUFFER) != 0;
  HRESULT hr = Surface::Create(this, info, params_.BackBufferWidth, params_.BackBufferHeight,
                               params_.MultiSampleType, lockable, &backBuffer_);
  if (FAILED(hr)) return hr;
  if (params_.EnableAutoDepthStencil) {
    // Type and pool carry over from the back buffer. Size and multisample type are passed again
    // unchanged, because a depth surface has to match the target it is used with.
    info.usage = D3DUSAGE_DEPTHSTENCIL;
    info.format = params_.AutoDepthStencilFormat;
    hr = Surface::Create(this, info, params_.BackBufferWidth, params_.BackBufferHeight,
                         params_.MultiSampleType, false, &autoDepthStencil_);
    if (FAILED(hr)) return hr;
  }
  // The bindings take their own references on top of those in backBuffer_ and autoDepthStencil_.
  // Binding another target therefore does not destroy the back buffer, which GetBackBuffer must
  // still be able to return.
  Rebind<IDirect3DSurface9>(renderTarget_, backBuffer_);
  Rebind<IDirect3DSurface9>(depthStencil_, autoDepthStencil_);
  viewport_ = D3DVIEWPORT9{0, 0, params_.BackBufferWidth, params_.BackBufferHeight, 0.0f, 1.0f};
  return D3D_OK;
}

void Device::UnbindAll() {
  // Flushing comes first, while the targets, textures and buffers are still bound and referenced.
  FlushAll();
  // The template argument is spelled out here and below because T cannot be deduced from nullptr.
  Rebind<IDirect3DSurface9>(renderTarget_, nullptr);
  Rebind<IDirect3DSurface9>(depthStencil_, nullptr);
  for (auto& texture : textures_) Rebind<IDirect3DBaseTexture9>(texture, nullptr);
  Rebind<IDirect3DVertexBuffer9>(stream0_.buffer, nullptr);
  // Clears offset and stride. It must follow the Rebind above: assigning first would overwrite the
  // buffer pointer and lose the reference that still has to be released.
  stream0_ = StreamBinding{};
  Rebind<IDirect3DIndexBuffer9>(indices_, nullptr);
}

HRESULT Device::QueryInterface(REFIID riid, void** ppvObject) {
  return QueryChain(this, riid, ppvObject, {&IID_IUnknown, &IID_IDirect3DDevice9});
}

ULONG Device::AddRef() { return applicationRefs_.fetch_add(1) + 1; }

ULONG Device::Release() {
  // Kept in a local because OnApplicationReleased may delete the device, after which no member may
  // be read.
  const ULONG left = applicationRefs_.fetch_sub(1) - 1;
  if (left == 0) OnApplicationReleased();
  return left;
}

// The application let go: the device drops its own surfaces and bindings. Resources the
// application still holds keep the object alive (and are what a leak check reports).
void Device::OnApplicationReleased() {
  // Hold one resource reference ourselves so that releasing the bindings cannot delete the
  // device while this function still runs.
  AddResourceReference();
  UnbindAll();
  // Runs at a fixed point: the bindings are already gone, but the device still holds its own back
  // buffer and depth surface.
  RecordLeaksAtRelease();
  if (backBuffer_ != nullptr) backBuffer_->Release();
  if (autoDepthStencil_ != nullptr) autoDepthStencil_->Release();
  backBuffer_ = nullptr;
  autoDepthStencil_ = nullptr;
  // This may delete the device, so it has to stay the last statement. If other resource references
  // remain, the object lives on until the last of them is dropped.
  DropResourceReference();
}

void Device::AddResourceReference() { liveResources_.fetch_add(1); }

void Device::DropResourceReference() {
  // fetch_sub returns the value before the decrement, so 1 means the last resource reference has
  // gone. Reaching zero while the application still holds the device deletes nothing; the
  // temporary reference in OnApplicationReleased brings the count back here later. With one
  // resource still held at that point, the count goes from 1 to 2 and back to 1, and the
  // resource's own drop then deletes the device.
  if (liveResources_.fetch_sub(1) == 1 && applicationRefs_.load() == 0) delete this;
}

// Starts a loss that plays out in two phases. With lostReports = 2, the next two
// TestCooperativeLevel calls return D3DERR_DEVICELOST and the third returns D3DERR_DEVICENOTRESET;
// with 0 the first call already returns the latter.
void Device::SimulateLoss(UINT lostReports) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  lostReportsLeft_ = lostReports;
  needsReset_ = true;
}

HRESULT Device::TestCooperativeLevel() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The countdown advances by calls, not by time. Polling does not clear needsReset_, so it cannot
  // bring back D3D_OK on its own.
  if (lostReportsLeft_ > 0) {
    --lostReportsLeft_;
    return D3DERR_DEVICELOST;
  }
  return needsReset_ ? D3DERR_DEVICENOTRESET : D3D_OK;
}

HRESULT Device::GetDirect3D(IDirect3D9** ppD3D9) {
  if (ppD3D9 == nullptr) return D3DERR_INVALIDCALL;
  parent_->AddRef();
  *ppD3D9 = parent_;
  return D3D_OK;
}

HRESULT Device::GetDeviceCaps(D3DCAPS9* pCaps) {
  if (pCaps == nullptr) return D3DERR_INVALIDCALL;
  *pCaps = caps_;
  return D3D_OK;
}

HRESULT Device::GetBackBuffer(UINT iSwapChain, UINT iBackBuffer, D3DBACKBUFFER_TYPE Type,
                              IDirect3DSurface9** ppBackBuffer) {
  if (ppBackBuffer == nullptr) return D3DERR_INVALIDCALL;
  *ppBackBuffer = nullptr;
  // There is one swap chain with one back buffer, so both indices must be 0. The pointer is null
  // once OnApplicationReleased has run.
  if (iSwapChain != 0 || iBackBuffer != 0 || Type != D3DBACKBUFFER_TYPE_MONO ||
      backBuffer_ == nullptr)
    return D3DERR_INVALIDCALL;
  backBuffer_->AddRef();
  *ppBackBuffer = backBuffer_;
  return D3D_OK;
}

HRESULT Device::SetRenderTarget(DWORD RenderTargetIndex, IDirect3DSurface9* pRenderTarget) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (RenderTargetIndex >= caps_.NumSimultaneousRTs) return D3DERR_INVALIDCALL;
  // Target 0 can never be unset.
  if (pRenderTarget == nullptr) return D3DERR_INVALIDCALL;
  // The cast is unchecked: the surface must be one of this implementation's own, since another
  // IDirect3DSurface9 would be undefined behaviour.
  auto* surface = static_cast<Surface*>(pRenderTarget);
  if ((surface->Info().usage & D3DUSAGE_RENDERTARGET) == 0) return D3DERR_INVALIDCALL;
  Rebind(renderTarget_, pRenderTarget);
  const PixelImage& image = surface->Image();
  // A new target resets the viewport to its full size, so a viewport set for a larger target
  // cannot reach past the edge of a smaller one. An application that wants part of the target has
  // to call SetViewport after this.
  viewport_ = D3DVIEWPORT9{0, 0, image.width, image.height, 0.0f, 1.0f};
  ++state_.generation;
  return D3D_OK;
}

HRESULT Device::GetRenderTarget(DWORD RenderTargetIndex, IDirect3DSurface9** ppRenderTarget) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (ppRenderTarget == nullptr || RenderTargetIndex >= caps_.NumSimultaneousRTs)
    return D3DERR_INVALIDCALL;
  *ppRenderTarget = renderTarget_;
  // The out pointer has already been set to null at this point, so callers can rely on it even
  // when they get D3DERR_NOTFOUND.
  if (renderTarget_ == nullptr) return D3DERR_NOTFOUND;
  renderTarget_->AddRef();
  return D3D_OK;
}

HRESULT Device::SetDepthStencilSurface(IDirect3DSurface9* pNewZStencil) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Unlike render target 0, the depth surface may be null, which leaves the device without one.
  if (pNewZStencil != nullptr &&
      (static_cast<Surface*>(pNewZStencil)->Info().usage & D3DUSAGE_DEPTHSTENCIL) == 0)
    return D3DERR_INVALIDCALL;
  Rebind(depthStencil_, pNewZStencil);
  ++state_.generation;
  return D3D_OK;
}

HRESULT Device::GetDepthStencilSurface(IDirect3DSurface9** ppZStencilSurface) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (ppZStencilSurface == nullptr) return D3DERR_INVALIDCALL;
  *ppZStencilSurface = depthStencil_;
  if (depthStencil_ == nullptr) return D3DERR_NOTFOUND;
  depthStencil_->AddRef();
  return D3D_OK;
}

HRESULT Device::SetViewport(const D3DVIEWPORT9* pViewport) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pViewport == nullptr || renderTarget_ == nullptr) return D3DERR_INVALIDCALL;
  const PixelImage& image = static_cast<Surface*>(renderTarget_)->Image();
  // The sums are made in 64 bits because they can wrap in 32: X = 0xFFFFFFFF with Width = 2 would
  // give 1 and pass, whereas here it gives 4294967297 and is refused.
  if (pViewport->Width == 0 || pViewport->Height == 0 ||
      static_cast<std::uint64_t>(pViewport->X) + pViewport->Width > image.width ||
      static_cast<std::uint64_t>(pViewport->Y) + pViewport->Height > image.height ||
      pViewport->MinZ < 0.0f || pViewport->MaxZ > 1.0f || pViewport->MinZ > pViewport->MaxZ)
    return D3DERR_INVALIDCALL;
  viewport_ = *pViewport;
  ++state_.generation;
  return D3D_OK;
}

HRESULT Device::GetViewport(D3DVIEWPORT9* pViewport) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pViewport == nullptr) return D3DERR_INVALIDCALL;
  *pViewport = viewport_;
  return D3D_OK;
}

HRESULT Device::BeginScene() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Scenes do not nest: a second BeginScene fails and leaves the first scene open, and EndScene
  // fails without one.
  if (inScene_) return D3DERR_INVALIDCALL;
  inScene_ = true;
  return D3D_OK;
}

HRESULT Device::EndScene() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!inScene_) return D3DERR_INVALIDCALL;
  inScene_ = false;
  return D3D_OK;
}

HRESULT Device::SetTransform(D3DTRANSFORMSTATETYPE State, const D3DMATRIX* pMatrix) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pMatrix == nullptr) return D3DERR_INVALIDCALL;
  if (State == D3DTS_WORLD) {
    state_.world = *pMatrix;
  } else if (State == D3DTS_VIEW) {
    state_.view = *pMatrix;
  } else if (State == D3DTS_PROJECTION) {
    state_.projection = *pMatrix;
  } else if (State >= D3DTS_TEXTURE0 && State <= D3DTS_TEXTURE7) {
    // The eight texture matrices have consecutive enum values, so D3DTS_TEXTURE3 lands at index 3.
    state_.textureTransforms[State - D3DTS_TEXTURE0] = *pMatrix;
  } else {
    // Further world matrices belong to vertex blending, which the device does not do.
    return D3DERR_INVALIDCALL;
  }
  // Matrices are not compared with the stored ones, so setting an identical matrix still advances
  // the counter.
  ++state_.vertexGeneration;
  return D3D_OK;
}

HRESULT Device::GetTransform(D3DTRANSFORMSTATETYPE State, D3DMATRIX* pMatrix) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pMatrix == nullptr) return D3DERR_INVALIDCALL;
  if (State == D3DTS_WORLD) {
    *pMatrix = state_.world;
  } else if (State == D3DTS_VIEW) {
    *pMatrix = state_.view;
  } else if (State == D3DTS_PROJECTION) {
    *pMatrix = state_.projection;
  } else if (State >= D3DTS_TEXTURE0 && State <= D3DTS_TEXTURE7) {
    *pMatrix = state_.textureTransforms[State - D3DTS_TEXTURE0];
  } else {
    return D3DERR_INVALIDCALL;
  }
  return D3D_OK;
}

HRESULT Device::SetMaterial(const D3DMATERIAL9* pMaterial) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pMaterial == nullptr) return D3DERR_INVALIDCALL;
  state_.material = *pMaterial;
  ++state_.vertexGeneration;
  return D3D_OK;
}

HRESULT Device::GetMaterial(D3DMATERIAL9* pMaterial) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pMaterial == nullptr) return D3DERR_INVALIDCALL;
  *pMaterial = state_.material;
  return D3D_OK;
}

HRESULT Device::SetLight(DWORD Index, const D3DLIGHT9* pLight) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pLight == nullptr || pLight->Type < D3DLIGHT_POINT || pLight->Type > D3DLIGHT_DIRECTIONAL)
    return D3DERR_INVALIDCALL;
  // Positional lights need a positive range; spot cones need 0 <= Theta <= Phi <= pi.
  if (pLight->Type != D3DLIGHT_DIRECTIONAL && !(pLight->Range >= 0.0f)) return D3DERR_INVALIDCALL;
  // The negated form also rejects NaN angles, since comparisons with NaN are false.
  if (pLight->Type == D3DLIGHT_SPOT &&
      !(pLight->Theta >= 0.0f && pLight->Theta <= pLight->Phi && pLight->Phi <= 3.14159274f))
    return D3DERR_INVALIDCALL;
  // The slot is created on first use. Only its light is replaced, so an enabled light stays
  // enabled while its values change.
  state_.lights[Index].light = *pLight;
  ++state_.vertexGeneration;
  return D3D_OK;
}

HRESULT Device::GetLight(DWORD Index, D3DLIGHT9* pLight) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pLight == nullptr) return D3DERR_INVALIDCALL;
  const auto it = state_.lights.find(Index);
  if (it == state_.lights.end()) return D3DERR_INVALIDCALL;
  *pLight = it->second.light;
  return D3D_OK;
}

HRESULT Device::LightEnable(DWORD Index, BOOL Enable) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = state_.lights.find(Index);
  if (it == state_.lights.end()) {
    // Enabling or disabling an index that was never set gives it a default light, so GetLight
    // succeeds for it from then on.
    it = state_.lights.emplace(Index, LightSlot{DeviceState::DefaultLight(), false}).first;
  }
  if (Enable) {
    unsigned active = 0;
    for (const auto& [index, slot] : state_.lights)
      if (slot.enabled && index != Index) ++active;
    // The light itself is left out of the count, so enabling it twice is harmless. With a limit of
    // 8 and eight lights on, enabling one of them again counts 7 and passes, while a ninth counts
    // 8 and fails.
    if (active >= caps_.MaxActiveLights) return D3DERR_INVALIDCALL;
  }
  it->second.enabled = Enable != FALSE;
  ++state_.vertexGeneration;
  return D3D_OK;
}

HRESULT Device::GetLightEnable(DWORD Index, BOOL* pEnable) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pEnable == nullptr) return D3DERR_INVALIDCALL;
  const auto it = state_.lights.find(Index);
  if (it == state_.lights.end()) return D3DERR_INVALIDCALL;
  *pEnable = it->second.enabled ? TRUE : FALSE;
  return D3D_OK;
}

HRESULT Device::SetRenderState(D3DRENDERSTATETYPE State, DWORD Value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // State is used as an array index below, so this check has to come first.
  if (!IsKnownRenderState(State)) return D3DERR_INVALIDCALL;
  // Writing the value already stored leaves the counter alone, so a redundant call does not look
  // like a change of state.
  if (state_.renderStates[State] != Value) {
    state_.renderStates[State] = Value;
    ++state_.generation;
  }
  return D3D_OK;
}

HRESULT Device::GetRenderState(D3DRENDERSTATETYPE State, DWORD* pValue) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pValue == nullptr || !IsKnownRenderState(State)) return D3DERR_INVALIDCALL;
  *pValue = state_.renderStates[State];
  return D3D_OK;
}

HRESULT Device::GetTexture(DWORD Stage, IDirect3DBaseTexture9** ppTexture) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (ppTexture == nullptr || Stage >= kMaxSamplers) return D3DERR_INVALIDCALL;
  *ppTexture = textures_[Stage];
  if (*ppTexture != nullptr) (*ppTexture)->AddRef();
  return D3D_OK;
}

HRESULT Device::SetTexture(DWORD Stage, IDirect3DBaseTexture9* pTexture) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Textures and sampler states have 16 slots but stage states only 8, so stage 10 can hold a
  // texture while SetTextureStageState refuses it.
  if (Stage >= kMaxSamplers) return D3DERR_INVALIDCALL;
  // The same texture is already referenced by the slot, so neither its count nor the state counter
  // needs to move.
  if (textures_[Stage] != pTexture) {
    Rebind(textures_[Stage], pTexture);
    ++state_.generation;
  }
  return D3D_OK;
}

HRESULT Device::GetTextureStageState(DWORD Stage, D3DTEXTURESTAGESTATETYPE Type, DWORD* pValue) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pValue == nullptr || Stage >= kMaxTextureStages || Type < D3DTSS_COLOROP ||
      Type >= D3D_TEXTURESTAGESTATE_COUNT)
    return D3DERR_INVALIDCALL;
  *pValue = state_.stageStates[Stage][Type];
  return D3D_OK;
}

HRESULT Device::SetTextureStageState(DWORD Stage, D3DTEXTURESTAGESTATETYPE Type, DWORD Value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Both ends of Type are checked because it indexes the row directly; D3DTSS_COLOROP, the lowest
  // valid type, is 1.
  if (Stage >= kMaxTextureStages || Type < D3DTSS_COLOROP || Type >= D3D_TEXTURESTAGESTATE_COUNT)
    return D3DERR_INVALIDCALL;
  if (state_.stageStates[Stage][Type] != Value) {
    state_.stageStates[Stage][Type] = Value;
    ++state_.generation;
  }
  return D3D_OK;
}

HRESULT Device::GetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD* pValue) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pValue == nullptr || Sampler >= kMaxSamplers || Type < D3DSAMP_ADDRESSU ||
      Type >= D3D_SAMPLERSTATE_COUNT)
    return D3DERR_INVALIDCALL;
  *pValue = state_.samplerStates[Sampler][Type];
  return D3D_OK;
}

HRESULT Device::SetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD Value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (Sampler >= kMaxSamplers || Type < D3DSAMP_ADDRESSU || Type >= D3D_SAMPLERSTATE_COUNT)
    return D3DERR_INVALIDCALL;
  if (state_.samplerStates[Sampler][Type] != Value) {
    state_.samplerStates[Sampler][Type] = Value;
    ++state_.generation;
  }
  return D3D_OK;
}

HRESULT Device::SetFVF(DWORD FVF) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (state_.fvf != FVF) {
    state_.fvf = FVF;
    ++state_.generation;
  }
  return D3D_OK;
}

HRESULT Device::GetFVF(DWORD* pFVF) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (pFVF == nullptr) return D3DERR_INVALIDCALL;
  *pFVF = state_.fvf;
  return D3D_OK;
}

HRESULT Device::SetStreamSource(UINT StreamNumber, IDirect3DVertexBuffer9* pStreamData,
                                UINT OffsetInBytes, UINT Stride) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (StreamNumber >= caps_.MaxStreams || Stride > caps_.MaxStreamStride)
    return D3DERR_INVALIDCALL;
  // A null buffer unbinds the stream. Offset and stride are stored either way, and the counter
  // advances even if nothing differs.
  Rebind(stream0_.buffer, pStreamData);
  stream0_.offset = OffsetInBytes;
  stream0_.stride = Stride;
  ++state_.generation;
  return D3D_OK;
}

HRESULT Device::GetStreamSource(UINT StreamNumber, IDirect3DVertexBuffer9** ppStreamData,
                                UINT* pOffsetInBytes, UINT* pStride) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // All three out pointers are required. An unbound stream succeeds with a null buffer, unlike
  // GetRenderTarget, which reports D3DERR_NOTFOUND.
  if (ppStreamData == nullptr || pOffsetInBytes == nullptr || pStride == nullptr ||
      StreamNumber >= caps_.MaxStreams)
    return D3DERR_INVALIDCALL;
  *ppStreamData = stream0_.buffer;
  if (stream0_.buffer != nullptr) stream0_.buffer->AddRef();
  *pOffsetInBytes = stream0_.offset;
  *pStride = stream0_.stride;
  return D3D_OK;
}

HRESULT Device::SetIndices(IDirect3DIndexBuffer9* pIndexData) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Null is accepted and unbinds the index buffer.
  Rebind(indices_, pIndexData);
  ++state_.generation;
  return D3D_OK;
}

HRESULT Device::GetIndices(IDirect3DIndexBuffer9** ppIndexData) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (ppIndexData == nullptr) return D3DERR_INVALIDCALL;
  *ppIndexData = indices_;
  if (indices_ != nullptr) indices_->AddRef();
  return D3D_OK;
}

}  // namespace softd3d

namespace platform {

void SimulateDeviceLoss(IDirect3DDevice9* device, UINT lostReports) {
  // The cast is unchecked, so the pointer must be a softd3d::Device and not a wrapper around one.
  // Null is ignored.
  if (device != nullptr) static_cast<softd3d::Device*>(device)->SimulateLoss(lostReports);
}

unsigned LiveResourceCount(IDirect3DDevice9* device) {
  // Null reads as 0, the same answer as for a device that reports no application resources.
  return device == nullptr ? 0 : static_cast<softd3d::Device*>(device)->ApplicationResources();
}

}  // namespace platform
