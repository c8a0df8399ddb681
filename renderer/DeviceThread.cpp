// The device thread and the device's lifetime: every creation, reset and release of the
// device runs on the thread "D3D Main Thread" while the issuing thread waits.
#include "contexts/RenderContext.h"
#include "renderer/CD3DRenderer.h"

namespace {

// The fixed presentation parameters of the renderer's device: it only renders off screen, so
// its 256 x 256 back buffer is never presented.
D3DPRESENT_PARAMETERS OffscreenPresentParameters() {
  D3DPRESENT_PARAMETERS pp{};
  pp.BackBufferWidth = 256;
  pp.BackBufferHeight = 256;
  pp.BackBufferFormat = D3DFMT_A8R8G8B8;
  pp.BackBufferCount = 0;
  pp.MultiSampleType = D3DMULTISAMPLE_NONE;
  pp.MultiSampleQuality = 0;
  pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
  pp.hDeviceWindow = nullptr;
  pp.Windowed = TRUE;
  pp.EnableAutoDepthStencil = FALSE;
  pp.AutoDepthStencilFormat = D3DFMT_UNKNOWN;
  pp.Flags = 0;
  pp.FullScreen_RefreshRateInHz = 0;
  pp.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
  return pp;
}

constexpr int kRecoveryTries = 100;
constexpr DWORD kLostSleepMs = 200;

}  // namespace

DWORD WINAPI CD3DRenderer::DeviceThreadProc(LPVOID pParameter) {
  auto* thread = static_cast<DeviceThread*>(pParameter);
  if (thread == nullptr) return 0;
  SetEvent(thread->hDone);
  for (bool running = true; running;) {
    const DWORD r = WaitForMultipleObjects(4, thread->hCommand, FALSE, INFINITE);
    switch (r) {
      case WAIT_OBJECT_0 + kCreateDevice:
        thread->pOwner->CreateDeviceOnThread();
        break;
      case WAIT_OBJECT_0 + kRecoverDevice:
        thread->pOwner->RecoverDevice();
        break;
      case WAIT_OBJECT_0 + kReleaseDevice:
        thread->pOwner->ReleaseDeviceOnThread();
        break;
      case WAIT_OBJECT_0 + kQuit:
        running = false;
        break;
      case WAIT_FAILED:
        // The handles are unusable: no command can ever arrive, so waiting again would spin.
        running = false;
        break;
      default:
        break;
    }
    SetEvent(thread->hDone);
  }
  return 1;
}

void CD3DRenderer::IssueCommand(DeviceCommand command) {
  SetEvent(deviceThread.hCommand[command]);
  WaitForSingleObject(deviceThread.hDone, INFINITE);
}

bool CD3DRenderer::CreateDeviceOnThread() {
  if (pD3D == nullptr) return false;
  D3DPRESENT_PARAMETERS pp = OffscreenPresentParameters();
  HRESULT hr = pD3D->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, hDeviceWindow,
                                  D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED,
                                  &pp, &pDevice);
  if (FAILED(hr)) {
    hr = pD3D->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, GetDesktopWindow(),
                            D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED, &pp,
                            &pDevice);
    if (FAILED(hr)) {
      hrLast = hr;
      pDevice = nullptr;
      return false;
    }
  }
  pDevice->GetRenderTarget(0, &pDeviceTarget);
  return true;
}

void CD3DRenderer::ReleaseDeviceOnThread() {
  if (pDevice != nullptr) {
    pDevice->Release();
    pDevice = nullptr;
  }
}

void CD3DRenderer::RecoverDevice() {
  if (pDevice == nullptr || bNoDeviceRecovery) return;
  for (int attempt = 0; attempt < kRecoveryTries; ++attempt) {
    HRESULT hr = pDevice->TestCooperativeLevel();
    if (hr < 0) hrLast = hr;
    if (hr == D3DERR_DEVICELOST) {
      Sleep(kLostSleepMs);
      continue;
    }
    if (hr != D3DERR_DEVICENOTRESET) continue;

    // Reset refuses while any default-pool object is still held: release them all first.
    EnterCriticalSection(&csContexts);
    for (RenderContext* context : contexts) ReleaseContextResources(context);
    LeaveCriticalSection(&csContexts);
    ReleaseDeviceResources();
    PurgeDeviceLocalTextures();

    D3DPRESENT_PARAMETERS pp = OffscreenPresentParameters();
    hr = pDevice->Reset(&pp);
    bDeviceWasReset = true;
    if (hr < 0) hrLast = hr;
    pDevice->GetRenderTarget(0, &pDeviceTarget);

    EnterCriticalSection(&csContexts);
    RenderContext* const previous = pCurrentContext;
    bool rebuilt = true;
    for (RenderContext* context : contexts) {
      if (FAILED(CreateContextResources(context))) {
        rebuilt = false;
        break;
      }
      const std::uint8_t shadowMode = context->nShadowMode;
      const bool motionBlur = context->bMotionBlur != 0;
      const float blur = context->fPixelBlurConst;
      SelectRenderContext(context);
      SetShadowMode(0);
      SetMotionBlur(false, blur);
      SetShadowMode(shadowMode);
      SetMotionBlur(motionBlur, blur);
      CreateOverlayTexture(context->nOverlayWidth, context->nOverlayHeight, context->nOverlayPitch);
    }
    if (!rebuilt) {
      // The contexts handled so far keep their new resources; a later try finds the device
      // reset and does nothing more.
      LeaveCriticalSection(&csContexts);
      continue;
    }
    SelectRenderContext(previous);
    LeaveCriticalSection(&csContexts);
    // Only the current context's overlay is refilled; the others wait for the host.
    UpdateOverlayTexture(pOverlayPixels);
    ApplyDefaultRenderStates();
    ApplyDefaultSamplerStates();
    ApplyDefaultStageStates();
    bResetPending = true;
    return;
  }
}

void CD3DRenderer::ReleaseDeviceResources() {
  if (pDeviceTarget != nullptr) {
    pDeviceTarget->Release();
    pDeviceTarget = nullptr;
  }
}

bool CD3DRenderer::InitDevice(void*, void* pKeepDevice, IDirect3D9* pD3DArgument) {
  if (pKeepDevice == nullptr) {
    // The renderer takes over the caller's reference. A Direct3D object from an earlier
    // InitDevice is released first rather than leaked.
    if (pD3D != nullptr && pD3D != pD3DArgument) pD3D->Release();
    pD3D = pD3DArgument;
    if (pD3D == nullptr) {
      pD3D = Direct3DCreate9(D3D_SDK_VERSION);
      if (pD3D == nullptr) return false;
    }
    ReleaseDevice();
    IssueCommand(kCreateDevice);
  }
  if (hrLast < 0) return false;

  mtlMatteBlack = D3DMATERIAL9{};
  mtlMatteBlack.Diffuse.a = 1.0f;
  mtlMatteBlack.Ambient.a = 1.0f;
  mtlMatteBlack.Specular.a = 1.0f;
  mtlMatteWhite = D3DMATERIAL9{};
  const D3DCOLORVALUE white = {1.0f, 1.0f, 1.0f, 1.0f};
  mtlMatteWhite.Diffuse = mtlMatteWhite.Ambient = mtlMatteWhite.Specular = mtlMatteWhite.Emissive =
      white;
  mtlMatteWhite.Power = 0.0f;

  ApplyDefaultRenderStates();
  ApplyDefaultStageStates();
  ApplyDefaultSamplerStates();
  return true;
}

bool CD3DRenderer::ReleaseDevice() {
  ReleaseDeviceResources();
  IssueCommand(kReleaseDevice);
  bShadowMapReady = false;
  bStencilShadowReady = false;
  hrLast = 0;
  delete[] pMatteScratch;
  pMatteScratch = nullptr;
  return true;
}
