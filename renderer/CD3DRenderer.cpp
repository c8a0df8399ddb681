// Construction, destruction and the simple switches of the renderer object.
#include "renderer/CD3DRenderer.h"

#include <new>

// Brings the renderer object up and down and holds its plain switches. Construction prepares three
// locks, a device thread with four command events and one completion event, then blocks until
// hDone is signalled. Destruction runs roughly backwards: textures and device first, then the
// thread and its events, then the Direct3D object and the locks. The small setters only store a
// value for other methods to read, and they take no lock.
CD3DRenderer::CD3DRenderer() {
  InitializeCriticalSection(&csFirstEye);
  InitializeCriticalSection(&csSecondEye);
  InitializeCriticalSection(&csContexts);

  hDeviceWindow = FindHostWindow();
  deviceThread.sName = r3d::WidenAscii("D3D Main Thread");
  deviceThread.pOwner = this;
  // Created suspended, so the thread cannot run before pOwner and the events it reads through its
  // parameter are in place.
  deviceThread.hThread =
      CreateThread(nullptr, 0, DeviceThreadProc, &deviceThread, CREATE_SUSPENDED, nullptr);
  // Auto-reset and initially unsignalled: one wait consumes one SetEvent.
  for (HANDLE& command : deviceThread.hCommand)
    command = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  deviceThread.hDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  // Without its thread or events the renderer could never create a device, and waiting on a
  // missing event would not return: fail construction instead of going on.
  bool complete = deviceThread.hThread != nullptr && deviceThread.hDone != nullptr;
  for (HANDLE command : deviceThread.hCommand) complete = complete && command != nullptr;
  if (!complete) {
    if (deviceThread.hThread != nullptr) {
      // The thread is still suspended; resuming it with the quit command set lets it end.
      if (deviceThread.hCommand[kQuit] != nullptr) SetEvent(deviceThread.hCommand[kQuit]);
      ResumeThread(deviceThread.hThread);
      CloseHandle(deviceThread.hThread);
    }
    for (HANDLE command : deviceThread.hCommand)
      if (command != nullptr) CloseHandle(command);
    if (deviceThread.hDone != nullptr) CloseHandle(deviceThread.hDone);
    DeleteCriticalSection(&csContexts);
    DeleteCriticalSection(&csSecondEye);
    DeleteCriticalSection(&csFirstEye);
    // The destructor does not run when a constructor throws, so handles and locks had to be given
    // back by hand above.
    throw std::bad_alloc();
  }

  ResumeThread(deviceThread.hThread);
  // This wait also consumes the signal; left set, it would make the next wait on hDone return at
  // once.
  WaitForSingleObject(deviceThread.hDone, INFINITE);
}

CD3DRenderer::~CD3DRenderer() {
  ReleaseFileTextures();

  // Both registries are emptied under the first-eye lock alone.
  EnterCriticalSection(&csFirstEye);
  for (auto& [id, record] : firstEyeTextures)
    if (record.texture != nullptr) record.texture->Release();
  firstEyeTextures.clear();
  for (auto& [id, record] : secondEyeTextures)
    if (record.texture != nullptr) record.texture->Release();
  secondEyeTextures.clear();
  LeaveCriticalSection(&csFirstEye);

  // The device is released while its thread still runs, before the quit command.
  ReleaseDevice();

  SetEvent(deviceThread.hCommand[kQuit]);
  WaitForSingleObject(deviceThread.hDone, INFINITE);
  if (WaitForSingleObject(deviceThread.hThread, 1000) == WAIT_TIMEOUT) {
    TerminateThread(deviceThread.hThread, 0);
  }
  CloseHandle(deviceThread.hThread);
  for (HANDLE command : deviceThread.hCommand) CloseHandle(command);
  CloseHandle(deviceThread.hDone);

  if (pD3D != nullptr) {
    pD3D->Release();
    pD3D = nullptr;
  }

  DeleteCriticalSection(&csContexts);
  DeleteCriticalSection(&csSecondEye);
  DeleteCriticalSection(&csFirstEye);
}

// Walks the top-level windows from the top of the Z order and takes the first that belongs to this
// process, visible or not; null when there is none.
HWND CD3DRenderer::FindHostWindow() {
  const DWORD process = GetCurrentProcessId();
  for (HWND window = GetTopWindow(nullptr); window != nullptr;
       window = GetWindow(window, GW_HWNDNEXT)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == process) return window;
  }
  return nullptr;
}

bool CD3DRenderer::AddMatteName(unsigned int, const char* szName) {
  // A null name names nothing; it is accepted and ignored.
  if (szName != nullptr) matteNames[szName] = true;
  return true;
}

// True only if the name was registered; adding a name twice still needs just one removal.
bool CD3DRenderer::RemoveMatteName(unsigned int, const char* szName) {
  if (szName == nullptr) return false;
  return matteNames.erase(szName) != 0;
}

HWND CD3DRenderer::GetDeviceWindow() { return hDeviceWindow; }

bool CD3DRenderer::SetUseCameraZero(bool bEnable) {
  bUseCameraZero = bEnable;
  return true;
}

int CD3DRenderer::SetSecondEyeTextures(bool bEnable) {
  bSecondEyeTextures = bEnable;
  return 0;
}

int CD3DRenderer::SetFlatDrawing(bool bEnable) {
  bFlatDrawing = bEnable;
  return 0;
}

// Reports a reset once and clears the flag, so several resets between two calls count as one.
bool CD3DRenderer::TestDeviceReset() {
  if (!bDeviceWasReset) return false;
  bDeviceWasReset = false;
  return true;
}

// Clearing the map after the releases makes a second call harmless.
void CD3DRenderer::ReleaseFileTextures() {
  for (auto& [name, texture] : fileTextures)
    if (texture != nullptr) texture->Release();
  fileTextures.clear();
}

void CD3DRenderer::SetResetCallback(ResetCallback pfn, void* pUser) {
  pfnReset = pfn;
  pResetUser = pUser;
}

int CD3DRenderer::SetDoubledOverlayRows(unsigned int nEnable) {
  bDoubledOverlayRows = nEnable;
  return 0;
}
