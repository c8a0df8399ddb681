// The object a host holds: every slot of I3DRenderer runs the renderer's operation of the same
// name and keeps any exception on this side of the library boundary. A slot whose operation
// throws returns the slot's failure value and leaves the reason in the renderer's last error
// (E_OUTOFMEMORY for lack of memory, else E_FAIL), as a failing device call does.
#pragma once

#include <new>
#include <type_traits>

#include "CD3DRenderer.h"
#include "I3DRenderer.h"

// Apart from slot 0 and SetText3D, a slot wraps its call in a lambda and hands it to one of the
// two Guard overloads, chosen by whether the operation returns a value. The slots are noexcept, so
// an exception that got past them would end the process through std::terminate. Slot order comes
// from I3DRenderer, not from the order of the overrides here. Guard undoes nothing: output
// parameters and renderer state stay as they were when the exception arose.
class CRendererBoundary final : public I3DRenderer {
 public:
  // Builds the renderer member, and is deliberately left without noexcept: there is no object yet
  // to hold a last error, so a failure has to travel as an exception to Allocate3DRenderer, which
  // sorts it.
  CRendererBoundary() = default;
  // Under MSVC this overrides the virtual destructor in slot 0, so delete through the interface
  // reaches it. Elsewhere the base destructor is not virtual, so this one takes no slot and
  // DeletingDestructor has to run it.
  ~CRendererBoundary() = default;
  // The device thread reaches its renderer through pOwner, so a copy at another address would not
  // be the object that thread works on.
  CRendererBoundary(const CRendererBoundary&) = delete;
  CRendererBoundary& operator=(const CRendererBoundary&) = delete;

#if !defined(_MSC_VER)
  // With nFlags 1, as Release3DRenderer passes, the object is destroyed and its memory freed; with
  // 0 it is destroyed in place and the storage stays with the caller. The class is final, so this
  // is the whole object and the explicit destructor call leaves out no derived part.
  void* DeletingDestructor(unsigned int nFlags) noexcept override {
    this->~CRendererBoundary();
    // Pairs with the plain new in Allocate3DRenderer. The destructor has already run, so only raw
    // memory is left to free here.
    if ((nFlags & 1) != 0) ::operator delete(this);
    // After a freeing call this is just an address and must not be dereferenced.
    return this;
  }
#endif
  void GetDeviceCapsSummary(DeviceCapsSummary* pCaps) noexcept override {
    // Capturing by reference is enough here and in the other slots, because Guard runs the lambda
    // before the slot returns, while the parameters still exist.
    Guard([&] { renderer.GetDeviceCapsSummary(pCaps); });
  }
  const WCHAR* TestDeviceCaps(unsigned int nWidth, unsigned int nHeight) noexcept override {
    // The fallback points to static storage rather than being null, so the host can read it as a
    // terminated string after the call and has nothing to free.
    return Guard([&] { return renderer.TestDeviceCaps(nWidth, nHeight); }, kNoReport);
  }
  int GetLastErrorClass() noexcept override {
    // The fallback 1 is the class for any other result, so a failure while reading the error is
    // never reported as success, which is 0.
    return Guard([&] { return renderer.GetLastErrorClass(); }, 1);
  }
  bool InitDevice(void* pReserved, void* pKeepDevice, IDirect3D9* pD3D) noexcept override {
    // False does not by itself mean an exception: InitDevice also returns it when hrLast is
    // negative, for instance after both CreateDevice attempts have failed. With pKeepDevice set,
    // no release clears hrLast first, so an error noted by an earlier call makes it return false
    // as well.
    return Guard([&] { return renderer.InitDevice(pReserved, pKeepDevice, pD3D); }, false);
  }
  bool ReleaseDevice() noexcept override {
    // A completed release sets hrLast to 0, so a host that wants the reason for an earlier failure
    // must ask for it before calling this.
    return Guard([&] { return renderer.ReleaseDevice(); }, false);
  }
  bool SetOption(unsigned int nOption, const void* pValue) noexcept override {
    return Guard([&] { return renderer.SetOption(nOption, pValue); }, false);
  }
  bool AddMatteName(unsigned int nReserved, const char* szName) noexcept override {
    return Guard([&] { return renderer.AddMatteName(nReserved, szName); }, false);
  }
  bool RemoveMatteName(unsigned int nReserved, const char* szName) noexcept override {
    return Guard([&] { return renderer.RemoveMatteName(nReserved, szName); }, false);
  }
  bool AddTexture(unsigned int* outId, const void* pixels, int width, int height, int pitch,
                  int hasAlpha, const unsigned int* mipLevels, bool deviceLocal) noexcept override {
    return Guard(
        [&] {
          return renderer.AddTexture(outId, pixels, width, height, pitch, hasAlpha, mipLevels,
                                     deviceLocal);
        },
        false);
  }
  bool RemoveTexture(unsigned int id) noexcept override {
    return Guard([&] { return renderer.RemoveTexture(id); }, false);
  }
  bool SetTextureName(RenderContext* pContext, const WCHAR* szName,
                      unsigned int id) noexcept override {
    return Guard([&] { return renderer.SetTextureName(pContext, szName, id); }, false);
  }
  bool RenderSceneToSurface(void* pBuffer, unsigned int nStride, const SceneDesc* pScene,
                            unsigned int nReserved, bool bRebuild, std::uint8_t nClearMode,
                            IDirect3DSurface9* pTarget) noexcept override {
    return Guard(
        [&] {
          return renderer.RenderSceneToSurface(pBuffer, nStride, pScene, nReserved, bRebuild,
                                               nClearMode, pTarget);
        },
        false);
  }
  bool RenderScene(void* pBuffer, unsigned int nStride, const SceneDesc* pScene,
                   unsigned int nReserved, bool bRebuild,
                   std::uint8_t nClearMode) noexcept override {
    return Guard(
        [&] {
          return renderer.RenderScene(pBuffer, nStride, pScene, nReserved, bRebuild, nClearMode);
        },
        false);
  }
  unsigned int GetContextWidth() noexcept override {
    // A literal 0 serves slots of several types, because Guard takes its result type from the
    // lambda and converts the fallback to it.
    return Guard([&] { return renderer.GetContextWidth(); }, 0);
  }
  unsigned int GetContextHeight() noexcept override {
    return Guard([&] { return renderer.GetContextHeight(); }, 0);
  }
  HWND GetDeviceWindow() noexcept override {
    return Guard([&] { return renderer.GetDeviceWindow(); }, nullptr);
  }
  unsigned int GetTransparentBackground() noexcept override {
    return Guard([&] { return renderer.GetTransparentBackground(); }, 0);
  }
  unsigned int GetContextTag() noexcept override {
    return Guard([&] { return renderer.GetContextTag(); }, 0);
  }
  bool PickObject(const SceneDesc* pScene, unsigned int nReserved, unsigned int x, unsigned int y,
                  int* pObject, int* pMaterial, int* pPart, int* pTriangle) noexcept override {
    return Guard(
        [&] {
          return renderer.PickObject(pScene, nReserved, x, y, pObject, pMaterial, pPart, pTriangle);
        },
        false);
  }
  void SetHighlightPart(unsigned int nObject, unsigned int nMaterial) noexcept override {
    Guard([&] { renderer.SetHighlightPart(nObject, nMaterial); });
  }
  void SetHighlightTexture(unsigned int nTextureId) noexcept override {
    Guard([&] { renderer.SetHighlightTexture(nTextureId); });
  }
  void ClearHighlightPart() noexcept override {
    Guard([&] { renderer.ClearHighlightPart(); });
  }
  bool SetShadowMode(std::uint8_t nMode) noexcept override {
    return Guard([&] { return renderer.SetShadowMode(nMode); }, false);
  }
  std::uint8_t GetShadowMode() noexcept override {
    return Guard([&] { return renderer.GetShadowMode(); }, 0);
  }
  HRESULT SetText3D(unsigned int nGroup, const D3DXMATRIX* pMatrix, const WCHAR* szText,
                    const LOGFONTW* pFont, void* pReserved, float fDeviation,
                    float fExtrusion) noexcept override {
    // Written out instead of using Guard because the failure value depends on the exception:
    // Guard's fallback is fixed before the call runs, while here the HRESULT is known only once
    // the exception has been sorted.
    try {
      return renderer.SetText3D(nGroup, pMatrix, szText, pFont, pReserved, fDeviation, fExtrusion);
    } catch (...) {
      // Both codes NoteException can record are negative, so a host testing with FAILED sees the
      // failure.
      return NoteException();
    }
  }
  bool ClearText3D(unsigned int nGroup) noexcept override {
    return Guard([&] { return renderer.ClearText3D(nGroup); }, false);
  }
  bool SetText3DAlignment(unsigned int nGroup, unsigned int nValue) noexcept override {
    return Guard([&] { return renderer.SetText3DAlignment(nGroup, nValue); }, false);
  }
  void DrawText3D(const SceneDesc* pScene) noexcept override {
    Guard([&] { renderer.DrawText3D(pScene); });
  }
  bool CreateOverlayTexture(unsigned int nWidth, unsigned int nHeight,
                            unsigned int nPitch) noexcept override {
    return Guard([&] { return renderer.CreateOverlayTexture(nWidth, nHeight, nPitch); }, false);
  }
  void UpdateOverlayTexture(const void* pPixels) noexcept override {
    Guard([&] { renderer.UpdateOverlayTexture(pPixels); });
  }
  void GetOverlayTextureSize(unsigned int* pWidth, unsigned int* pHeight,
                             unsigned int* pPitch) noexcept override {
    Guard([&] { renderer.GetOverlayTextureSize(pWidth, pHeight, pPitch); });
  }
  bool GetTextureInfo(unsigned int id, unsigned int* width, unsigned int* height,
                      unsigned int* pitch, unsigned int* hasAlpha) noexcept override {
    return Guard([&] { return renderer.GetTextureInfo(id, width, height, pitch, hasAlpha); },
                 false);
  }
  bool UpdateStereoTexture(unsigned int id, const void* pixels, int width, int height,
                           int pitch) noexcept override {
    return Guard([&] { return renderer.UpdateStereoTexture(id, pixels, width, height, pitch); },
                 false);
  }
  bool UpdateStereoTextureSideBySide(unsigned int id, const void* pixels, int width, int height,
                                     int pitch) noexcept override {
    return Guard(
        [&] { return renderer.UpdateStereoTextureSideBySide(id, pixels, width, height, pitch); },
        false);
  }
  void SetFocusTextureName(const WCHAR* szName) noexcept override {
    Guard([&] { renderer.SetFocusTextureName(szName); });
  }
  std::uint8_t GetIndexFormatCaps() noexcept override {
    return Guard([&] { return renderer.GetIndexFormatCaps(); }, 0);
  }
  void SetBackgroundImageName(RenderContext* pContext, const WCHAR* szName) noexcept override {
    Guard([&] { renderer.SetBackgroundImageName(pContext, szName); });
  }
  bool SetMotionBlur(bool bEnable, float fPixelBlurConst) noexcept override {
    return Guard([&] { return renderer.SetMotionBlur(bEnable, fPixelBlurConst); }, false);
  }
  void OverlayImage(const void* pixels, int pitch, IDirect3DSurface9* pTarget) noexcept override {
    Guard([&] { renderer.OverlayImage(pixels, pitch, pTarget); });
  }
  void RenderMotionBlurFrame(const SceneDesc* pScene, unsigned int nReserved,
                             std::uint8_t nClearMode) noexcept override {
    Guard([&] { renderer.RenderMotionBlurFrame(pScene, nReserved, nClearMode); });
  }
  void ReadSurfacePixels(void* pBuffer, unsigned int nStride,
                         IDirect3DSurface9* pSurface) noexcept override {
    Guard([&] { renderer.ReadSurfacePixels(pBuffer, nStride, pSurface); });
  }
  void SetContextResetCallback(ResetCallback pfn, void* pUser) noexcept override {
    Guard([&] { renderer.SetContextResetCallback(pfn, pUser); });
  }
  void UploadBackground(const void* pPixels) noexcept override {
    Guard([&] { renderer.UploadBackground(pPixels); });
  }
  int GetPartScreenCoverage(const SceneDesc* pScene, int nObject, int nPart) noexcept override {
    // The fallback is -1 so that an exception can be told apart from a coverage of 0.
    return Guard([&] { return renderer.GetPartScreenCoverage(pScene, nObject, nPart); }, -1);
  }
  RenderContext* CreateRenderContext(const RenderContextDesc* pDesc,
                                     void* pReserved) noexcept override {
    return Guard([&] { return renderer.CreateRenderContext(pDesc, pReserved); }, nullptr);
  }
  void DestroyRenderContext(RenderContext* pContext) noexcept override {
    Guard([&] { renderer.DestroyRenderContext(pContext); });
  }
  void SelectRenderContext(RenderContext* pContext) noexcept override {
    Guard([&] { renderer.SelectRenderContext(pContext); });
  }
  bool BeginFrame(bool bCopyBackground) noexcept override {
    return Guard([&] { return renderer.BeginFrame(bCopyBackground); }, false);
  }
  bool RenderSceneToContext(const SceneDesc* pScene, unsigned int nMode, RenderContext* pLayer,
                            std::uint8_t nEye) noexcept override {
    return Guard([&] { return renderer.RenderSceneToContext(pScene, nMode, pLayer, nEye); }, false);
  }
  bool ComposeStereoEye(void* pBuffer, unsigned int nStride, std::uint8_t nEye) noexcept override {
    return Guard([&] { return renderer.ComposeStereoEye(pBuffer, nStride, nEye); }, false);
  }
  void CloneRenderContext(RenderContext** ppContext) noexcept override {
    // Nothing is written to *ppContext on an exception beyond what the operation had already
    // stored, and a void slot cannot signal it, so the host has to consult the last error.
    Guard([&] { renderer.CloneRenderContext(ppContext); });
  }
  void DestroyClonedContext(RenderContext* pContext) noexcept override {
    Guard([&] { renderer.DestroyClonedContext(pContext); });
  }
  void SetResetCallback(ResetCallback pfn, void* pUser) noexcept override {
    Guard([&] { renderer.SetResetCallback(pfn, pUser); });
  }
  int SetDoubledOverlayRows(unsigned int nEnable) noexcept override {
    return Guard([&] { return renderer.SetDoubledOverlayRows(nEnable); }, 0);
  }
  bool SetUseCameraZero(bool bEnable) noexcept override {
    return Guard([&] { return renderer.SetUseCameraZero(bEnable); }, false);
  }
  bool AddSecondEyeTexture(unsigned int* outId, const void* pixels, int width, int height,
                           int pitch, int hasAlpha, const unsigned int* mipLevels,
                           bool deviceLocal) noexcept override {
    return Guard(
        [&] {
          return renderer.AddSecondEyeTexture(outId, pixels, width, height, pitch, hasAlpha,
                                              mipLevels, deviceLocal);
        },
        false);
  }
  int SetSecondEyeTextures(bool bEnable) noexcept override {
    return Guard([&] { return renderer.SetSecondEyeTextures(bEnable); }, 0);
  }
  bool AddStereoTexture(unsigned int* outId, const void* firstEyePixels,
                        const void* secondEyePixels, int width, int height, int pitch, int hasAlpha,
                        const unsigned int* mipLevels, bool deviceLocal) noexcept override {
    return Guard(
        [&] {
          return renderer.AddStereoTexture(outId, firstEyePixels, secondEyePixels, width, height,
                                           pitch, hasAlpha, mipLevels, deviceLocal);
        },
        false);
  }
  bool TestDeviceReset() noexcept override {
    return Guard([&] { return renderer.TestDeviceReset(); }, false);
  }
  int SetFlatDrawing(bool bEnable) noexcept override {
    return Guard([&] { return renderer.SetFlatDrawing(bEnable); }, 0);
  }

  // Held by value, so it is created and destroyed with this object. It is the only data member,
  // and NoteException writes straight into its hrLast.
  CD3DRenderer renderer;

 private:
  // What TestDeviceCaps returns when building the report failed.
  static constexpr WCHAR kNoReport[1] = {0};

  // Records the exception being handled as the renderer's last error and returns it.
  HRESULT NoteException() noexcept {
    // Raising the current exception again lets the handlers below sort it by type, which keeps
    // that decision in one place for both Guards and SetText3D. It must be called from inside a
    // catch block: with no exception being handled, a bare throw ends the process through
    // std::terminate.
    try {
      throw;
    } catch (const std::bad_alloc&) {
      // Also catches types derived from std::bad_alloc. ClassifyHResult turns this code into class
      // 6, whereas a std::length_error, say, ends up as E_FAIL below and gives class 1.
      renderer.hrLast = E_OUTOFMEMORY;
    } catch (...) {
      renderer.hrLast = E_FAIL;
    }
    return renderer.hrLast;
  }

  // The type of failure is not deduced from the argument but follows from what the lambda returns.
  // That is why false, 0, nullptr or an array can be passed as they are: nullptr becomes an HWND
  // in GetDeviceWindow, for example. The fallback is evaluated before the call, so it cannot
  // depend on how the call fails.
  template <typename Call>
  std::invoke_result_t<Call&> Guard(Call call, std::invoke_result_t<Call&> failure) noexcept {
    try {
      return call();
    } catch (...) {
      NoteException();
      return failure;
    }
  }

  // Chosen when no fallback is passed. The only trace of an exception is hrLast, and a call that
  // succeeds does not clear it here, so a last error read after a void slot may stem from an
  // earlier operation.
  template <typename Call>
  void Guard(Call call) noexcept {
    try {
      call();
    } catch (...) {
      NoteException();
    }
  }
};
