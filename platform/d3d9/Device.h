// The software device: Direct3D 9's fixed-function device implemented on the CPU.
//
// Method bodies live by area: Device.cpp (lifetime, states, bindings), DeviceResources.cpp
// (resource creation, targets, clears and transfers, Reset, Present), DeviceDraw.cpp (draw
// calls and the pipeline).
#pragma once

#include <d3d9.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Adapter.h"
#include "ComObject.h"
#include "pipeline/DeviceState.h"

namespace softd3d {

class Surface;
class TrackedResource;
class TileQueue;
struct DrawJob;
struct DrawState;
struct VertexLayout;
struct ProgramPair;

// What the pipeline reads from stream 0.
struct StreamBinding {
  IDirect3DVertexBuffer9* buffer = nullptr;
  UINT offset = 0;
  UINT stride = 0;
};

class Device final : public IDirect3DDevice9 {
 public:
  // Validates nothing: IDirect3D9::CreateDevice has checked the parameters.
  static HRESULT Create(IDirect3D9* parent, HWND focusWindow, DWORD behaviorFlags,
                        D3DPRESENT_PARAMETERS* params, Device** out);

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IDirect3DDevice9
  HRESULT TestCooperativeLevel() override;
  HRESULT GetDirect3D(IDirect3D9** ppD3D9) override;
  HRESULT GetDeviceCaps(D3DCAPS9* pCaps) override;
  HRESULT Reset(D3DPRESENT_PARAMETERS* pPresentationParameters) override;
  HRESULT Present(const RECT* pSourceRect, const RECT* pDestRect, HWND hDestWindowOverride,
                  const RGNDATA* pDirtyRegion) override;
  HRESULT GetBackBuffer(UINT iSwapChain, UINT iBackBuffer, D3DBACKBUFFER_TYPE Type,
                        IDirect3DSurface9** ppBackBuffer) override;
  HRESULT CreateTexture(UINT Width, UINT Height, UINT Levels, DWORD Usage, D3DFORMAT Format,
                        D3DPOOL Pool, IDirect3DTexture9** ppTexture,
                        HANDLE* pSharedHandle) override;
  HRESULT CreateVertexBuffer(UINT Length, DWORD Usage, DWORD FVF, D3DPOOL Pool,
                             IDirect3DVertexBuffer9** ppVertexBuffer,
                             HANDLE* pSharedHandle) override;
  HRESULT CreateIndexBuffer(UINT Length, DWORD Usage, D3DFORMAT Format, D3DPOOL Pool,
                            IDirect3DIndexBuffer9** ppIndexBuffer, HANDLE* pSharedHandle) override;
  HRESULT CreateRenderTarget(UINT Width, UINT Height, D3DFORMAT Format,
                             D3DMULTISAMPLE_TYPE MultiSample, DWORD MultisampleQuality,
                             BOOL Lockable, IDirect3DSurface9** ppSurface,
                             HANDLE* pSharedHandle) override;
  HRESULT CreateDepthStencilSurface(UINT Width, UINT Height, D3DFORMAT Format,
                                    D3DMULTISAMPLE_TYPE MultiSample, DWORD MultisampleQuality,
                                    BOOL Discard, IDirect3DSurface9** ppSurface,
                                    HANDLE* pSharedHandle) override;
  HRESULT UpdateSurface(IDirect3DSurface9* pSourceSurface, const RECT* pSourceRect,
                        IDirect3DSurface9* pDestinationSurface, const POINT* pDestPoint) override;
  HRESULT UpdateTexture(IDirect3DBaseTexture9* pSourceTexture,
                        IDirect3DBaseTexture9* pDestinationTexture) override;
  HRESULT GetRenderTargetData(IDirect3DSurface9* pRenderTarget,
                              IDirect3DSurface9* pDestSurface) override;
  HRESULT StretchRect(IDirect3DSurface9* pSourceSurface, const RECT* pSourceRect,
                      IDirect3DSurface9* pDestSurface, const RECT* pDestRect,
                      D3DTEXTUREFILTERTYPE Filter) override;
  HRESULT ColorFill(IDirect3DSurface9* pSurface, const RECT* pRect, D3DCOLOR color) override;
  HRESULT CreateOffscreenPlainSurface(UINT Width, UINT Height, D3DFORMAT Format, D3DPOOL Pool,
                                      IDirect3DSurface9** ppSurface,
                                      HANDLE* pSharedHandle) override;
  HRESULT SetRenderTarget(DWORD RenderTargetIndex, IDirect3DSurface9* pRenderTarget) override;
  HRESULT GetRenderTarget(DWORD RenderTargetIndex, IDirect3DSurface9** ppRenderTarget) override;
  HRESULT SetDepthStencilSurface(IDirect3DSurface9* pNewZStencil) override;
  HRESULT GetDepthStencilSurface(IDirect3DSurface9** ppZStencilSurface) override;
  HRESULT BeginScene() override;
  HRESULT EndScene() override;
  HRESULT Clear(DWORD Count, const D3DRECT* pRects, DWORD Flags, D3DCOLOR Color, float Z,
                DWORD Stencil) override;
  HRESULT SetTransform(D3DTRANSFORMSTATETYPE State, const D3DMATRIX* pMatrix) override;
  HRESULT GetTransform(D3DTRANSFORMSTATETYPE State, D3DMATRIX* pMatrix) override;
  HRESULT SetViewport(const D3DVIEWPORT9* pViewport) override;
  HRESULT GetViewport(D3DVIEWPORT9* pViewport) override;
  HRESULT SetMaterial(const D3DMATERIAL9* pMaterial) override;
  HRESULT GetMaterial(D3DMATERIAL9* pMaterial) override;
  HRESULT SetLight(DWORD Index, const D3DLIGHT9* pLight) override;
  HRESULT GetLight(DWORD Index, D3DLIGHT9* pLight) override;
  HRESULT LightEnable(DWORD Index, BOOL Enable) override;
  HRESULT GetLightEnable(DWORD Index, BOOL* pEnable) override;
  HRESULT SetRenderState(D3DRENDERSTATETYPE State, DWORD Value) override;
  HRESULT GetRenderState(D3DRENDERSTATETYPE State, DWORD* pValue) override;
  HRESULT GetTexture(DWORD Stage, IDirect3DBaseTexture9** ppTexture) override;
  HRESULT SetTexture(DWORD Stage, IDirect3DBaseTexture9* pTexture) override;
  HRESULT GetTextureStageState(DWORD Stage, D3DTEXTURESTAGESTATETYPE Type, DWORD* pValue) override;
  HRESULT SetTextureStageState(DWORD Stage, D3DTEXTURESTAGESTATETYPE Type, DWORD Value) override;
  HRESULT GetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD* pValue) override;
  HRESULT SetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD Value) override;
  HRESULT DrawPrimitive(D3DPRIMITIVETYPE PrimitiveType, UINT StartVertex,
                        UINT PrimitiveCount) override;
  HRESULT DrawIndexedPrimitive(D3DPRIMITIVETYPE PrimitiveType, INT BaseVertexIndex,
                               UINT MinVertexIndex, UINT NumVertices, UINT startIndex,
                               UINT primCount) override;
  HRESULT DrawPrimitiveUP(D3DPRIMITIVETYPE PrimitiveType, UINT PrimitiveCount,
                          const void* pVertexStreamZeroData, UINT VertexStreamZeroStride) override;
  HRESULT DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE PrimitiveType, UINT MinVertexIndex,
                                 UINT NumVertices, UINT PrimitiveCount, const void* pIndexData,
                                 D3DFORMAT IndexDataFormat, const void* pVertexStreamZeroData,
                                 UINT VertexStreamZeroStride) override;
  HRESULT SetFVF(DWORD FVF) override;
  HRESULT GetFVF(DWORD* pFVF) override;
  HRESULT SetStreamSource(UINT StreamNumber, IDirect3DVertexBuffer9* pStreamData,
                          UINT OffsetInBytes, UINT Stride) override;
  HRESULT GetStreamSource(UINT StreamNumber, IDirect3DVertexBuffer9** ppStreamData,
                          UINT* pOffsetInBytes, UINT* pStride) override;
  HRESULT SetIndices(IDirect3DIndexBuffer9* pIndexData) override;
  HRESULT GetIndices(IDirect3DIndexBuffer9** ppIndexData) override;

  // ---- inside the platform layer ----
  // Resources hold the device alive: the device object is destroyed only when the
  // application's references and every resource are gone.
  void AddResourceReference();
  void DropResourceReference();
  unsigned LiveResources() const { return liveResources_.load(); }

  // Runs the deferred work that reads or writes `resource` (a surface, texture or buffer of
  // this device) before it is read or written outside the pipeline. FlushAll runs everything.
  void FlushFor(const void* resource);
  void FlushAll();
  // No draw, queued or to come, reads buffer contents `stamp` (its buffer is gone, or was
  // written after the draws that read it ran).
  void ForgetContents(std::uint64_t stamp);

  void SimulateLoss(UINT lostReports);
  const D3DPRESENT_PARAMETERS& PresentParameters() const { return params_; }
  const DeviceState& State() const { return state_; }
  DWORD BehaviorFlags() const { return behaviorFlags_; }

 private:
  Device(IDirect3D9* parent, HWND focusWindow, DWORD behaviorFlags,
         const D3DPRESENT_PARAMETERS& params);
  ~Device();
  // Creates the back buffer and the automatic depth-stencil surface, binds them and sets the
  // viewport; used at creation and by Reset.
  HRESULT CreateSwapChainSurfaces();
  // Drops every binding (render targets, depth, textures, streams, indices).
  void UnbindAll();
  void OnApplicationReleased();

  std::atomic<ULONG> applicationRefs_{1};
  std::atomic<unsigned> liveResources_{0};
  IDirect3D9* parent_;
  HWND focusWindow_;
  DWORD behaviorFlags_;
  D3DPRESENT_PARAMETERS params_;
  D3DCAPS9 caps_;

  // Serialises the device for D3DCREATE_MULTITHREADED callers.
  std::recursive_mutex mutex_;

  Surface* backBuffer_ = nullptr;
  Surface* autoDepthStencil_ = nullptr;
  IDirect3DSurface9* renderTarget_ = nullptr;
  IDirect3DSurface9* depthStencil_ = nullptr;
  D3DVIEWPORT9 viewport_{};
  std::array<IDirect3DBaseTexture9*, kMaxSamplers> textures_{};
  StreamBinding stream0_;
  IDirect3DIndexBuffer9* indices_ = nullptr;
  DeviceState state_;
  bool inScene_ = false;

  // Device-loss simulation: reports of DEVICELOST left, then NOTRESET until Reset.
  UINT lostReportsLeft_ = 0;
  bool needsReset_ = false;

  // ---- resources ----
 public:
  // Objects the application created (directly or through D3DX) that are still alive; the
  // device's own back buffer and automatic depth-stencil surface are not among them.
  unsigned ApplicationResources() const;
  void RegisterResource(TrackedResource* resource);
  void UnregisterResource(TrackedResource* resource);
  const D3DCAPS9& Caps() const { return caps_; }
  bool InScene() const { return inScene_; }

 private:
  // Counts what the application made and still holds when its last device reference goes;
  // called after the device dropped its bindings.
  void RecordLeaksAtRelease();
  // Application references to default-pool resources (device bindings subtracted).
  bool ApplicationHoldsDefaultPoolResources();
  // The rectangles of a Clear, clipped to the viewport and the target.
  std::vector<RECT> ClearRects(DWORD count, const D3DRECT* rects) const;

  mutable std::mutex resourceListMutex_;
  std::vector<TrackedResource*> trackedResources_;

  // ---- pipeline ----
 public:
  // Draws with `programs` (vertex and pixel program) and their constant block in place of
  // fixed function until called again; null restores fixed function.
  void SetPrograms(std::shared_ptr<const ProgramPair> programs, const float* constants,
                   std::size_t constantCount);
  // Queues a clear of `target` (colour, may be null) and/or `depth` (D3DCLEAR_ZBUFFER and
  // STENCIL in `depthFlags`) over `rects` (validated and clipped by the caller) behind the
  // queued draws, so that it runs tile by tile in order with them.
  HRESULT QueueClear(Surface* target, Surface* depth, DWORD depthFlags, D3DCOLOR color, float z,
                     DWORD stencil, std::vector<RECT> rects);
  // Queues a copy of `rect` from `source` to the same place of `destination` (one format,
  // distinct surfaces, `rect` inside both), run tile by tile in order with the queued work.
  HRESULT QueueCopy(Surface* source, Surface* destination, const RECT& rect);

 private:
  struct TileQueueDeleter {
    void operator()(TileQueue* queue) const;
  };
  // Queues one draw whose vertices and (rebased) indices were copied into `job`.
  HRESULT SubmitDraw(std::unique_ptr<DrawJob> job, DWORD fvf, UINT stride);
  TileQueue& Queue();  // created on first use
  HRESULT DeriveDrawState(DWORD fvf, UINT stride, std::shared_ptr<const DrawState>* out);
  void DeriveVertexPart(const VertexLayout& layout, UINT stride, unsigned stageCount,
                        DrawState* st) const;
  bool DrawsAreDiscarded() const { return lostReportsLeft_ > 0 || needsReset_; }

  std::unique_ptr<TileQueue, TileQueueDeleter> tileQueue_;
  std::shared_ptr<const ProgramPair> programs_;
  std::vector<float> programConstants_;
  // The last derived draw state and what it was derived from.
  std::shared_ptr<const DrawState> drawState_;
  std::uint64_t drawStateGeneration_ = 0;
  std::uint64_t drawStateVertexGeneration_ = 0;
  DWORD drawStateFvf_ = 0;
  UINT drawStateStride_ = 0;
  std::uint64_t drawStateEpoch_ = 0;
};

}  // namespace softd3d
