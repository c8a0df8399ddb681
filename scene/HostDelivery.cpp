/*
 * Copies a read-back surface into the host's buffer, sharing large frames between the caller and
 * parked helper threads. Copy puts the frame into shared members, wakes the helpers through their
 * hGo events, copies the first band itself and waits for every hDone. The critical section is held
 * throughout, so those members belong to one frame at a time.
 */
#include "scene/HostDelivery.h"

namespace r3d {

CFrameDelivery::CFrameDelivery() { InitializeCriticalSection(&csCopy); }

// The helpers use this object's members and must have ended before these go away. No Copy may
// still be running.
CFrameDelivery::~CFrameDelivery() {
  StopHelpers();
  DeleteCriticalSection(&csCopy);
}

DWORD WINAPI CFrameDelivery::HelperProc(LPVOID pParameter) {
  auto* helper = static_cast<Helper*>(pParameter);
  CFrameDelivery& owner = *helper->pOwner;
  for (;;) {
    if (WaitForSingleObject(helper->hGo, INFINITE) != WAIT_OBJECT_0 || owner.bQuit) break;
    // A band ends where the next begins, so no row is missed or copied twice: 1001 rows start
    // their bands at 0, 250, 500 and 750.
    owner.rows.Copy(owner.BandBegin(helper->nBand), owner.BandBegin(helper->nBand + 1));
    SetEvent(helper->hDone);
  }
  return 0;
}

void CFrameDelivery::StartHelpers() {
  // Set before the attempt, so a failed start is not repeated with every large frame.
  bTriedStart = true;
  for (unsigned i = 0; i < kBands - 1; ++i) {
    Helper& helper = helpers[i];
    helper.pOwner = this;
    helper.nBand = i + 1;
    helper.hGo = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    helper.hDone = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (helper.hGo != nullptr && helper.hDone != nullptr)
      helper.hThread = CreateThread(nullptr, 0, HelperProc, &helper, 0, nullptr);
    if (helper.hThread == nullptr) {
      if (helper.hGo != nullptr) CloseHandle(helper.hGo);
      if (helper.hDone != nullptr) CloseHandle(helper.hDone);
      // This helper is not yet counted in nHelpers, so StopHelpers would not close its handles;
      // that has to happen here.
      helper = Helper{};
      break;
    }
    ++nHelpers;
  }
  // Bands are fixed: with fewer helpers than bands the caller copies alone.
  if (nHelpers != kBands - 1) StopHelpers();
}

void CFrameDelivery::StopHelpers() {
  // Must be set before the events, because a woken helper tests it to tell quitting from a new
  // band.
  bQuit = true;
  for (unsigned i = 0; i < nHelpers; ++i) SetEvent(helpers[i].hGo);
  for (unsigned i = 0; i < nHelpers; ++i) {
    Helper& helper = helpers[i];
    WaitForSingleObject(helper.hThread, INFINITE);
    CloseHandle(helper.hThread);
    CloseHandle(helper.hGo);
    CloseHandle(helper.hDone);
    helper = Helper{};
  }
  nHelpers = 0;
  bQuit = false;
}

bool CFrameDelivery::Copy(IDirect3DSurface9* readback, void* pBuffer, unsigned int stride,
                          std::uint32_t width, std::uint32_t height, bool keepAlpha,
                          HRESULT* hrLast) {
  D3DLOCKED_RECT locked{};
  const HRESULT hr = readback->LockRect(&locked, nullptr, D3DLOCK_READONLY);
  if (FAILED(hr)) {
    *hrLast = hr;
    return false;
  }
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  const std::size_t frameBytes = rowBytes * height;
  // A large frame goes straight to memory: its lines would only push the caller's data out of
  // the cache, and writing a line whole spares reading it first (this copy is memory-bound).
  const FrameRows frame{static_cast<const std::uint8_t*>(locked.pBits),
                        static_cast<std::uint8_t*>(pBuffer),
                        locked.Pitch,
                        stride,
                        rowBytes,
                        keepAlpha ? 0u : 0xFF000000u,
                        frameBytes >= kStreamedFrameBytes};
  // A 1920 x 1080 frame has 8294400 bytes and is split; 1280 x 720 has 3686400 and is not. The
  // height test gives every band at least one row.
  const bool banded = frameBytes >= kBandedFrameBytes && height >= kBands;
  EnterCriticalSection(&csCopy);
  if (banded && !bTriedStart) StartHelpers();
  if (banded && nHelpers != 0) {
    // Both must be written before the first SetEvent, as a helper reads them as soon as it wakes.
    rows = frame;
    nRows = height;
    for (unsigned i = 0; i < nHelpers; ++i) SetEvent(helpers[i].hGo);
    rows.Copy(0, BandBegin(1));
    // The surface may be unlocked and the members reused only after every helper has finished its
    // band.
    for (unsigned i = 0; i < nHelpers; ++i) WaitForSingleObject(helpers[i].hDone, INFINITE);
  } else {
    frame.Copy(0, height);
  }
  LeaveCriticalSection(&csCopy);
  readback->UnlockRect();
  return true;
}

}  // namespace r3d
