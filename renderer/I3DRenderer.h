// The renderer's interface: a table of 61 virtual operations on one object, obtained with
// Allocate3DRenderer and disposed of with Release3DRenderer.
//
// No operation throws: one that fails for any reason, lack of memory included, returns its
// failure value (false, null, 0, -1 for GetPartScreenCoverage, a failing HRESULT for SetText3D)
// and leaves the reason for GetLastErrorClass. Only Allocate3DRenderer throws, std::bad_alloc.
//
// The table has the same layout under MSVC, mingw-w64 and Linux compilers, so that a host built
// with one compiler drives a library built with another on the same system. Slot 0 is the
// deleting destructor taking a flags word, as MSVC lays it out; GCC and Clang would give a
// virtual destructor two slots, so there slot 0 is an explicit operation with that signature.
#pragma once

#include <cstdint>

// On Windows the platform's types come from its SDK. On Linux a host gets only the types the
// interface names (HostTypes.h); the library's own sources see the platform layer's full
// headers instead, which define the same types with the same layout.
#if defined(_WIN32) || defined(R3D_PLATFORM_HEADERS)
#include <d3d9.h>
#include <d3dx9.h>
#else
#include "HostTypes.h"
#endif

#include "RendererTypes.h"
#include "SceneDesc.h"

#if defined(_WIN32)
// Pins the calling convention of the exported functions, so a host built with a different default
// convention still cleans the stack the same way.
#define R3D_CALL __cdecl
#if defined(R3D_BUILDING_LIBRARY)
// C linkage keeps the exported names free of C++ mangling, which differs between MSVC and
// mingw-w64. A library build must define R3D_BUILDING_LIBRARY, otherwise its own definitions would
// be marked as imports.
#define R3D_API extern "C" __declspec(dllexport)
#else
#define R3D_API extern "C" __declspec(dllimport)
#endif
#else
#define R3D_CALL
#define R3D_API extern "C" __attribute__((visibility("default")))
#endif

class I3DRenderer {
 public:
#if defined(_MSC_VER)
  virtual ~I3DRenderer() {}
#else
  // Bit 0 of nFlags set: free the object's memory after destroying it. Returns the object.
  virtual void* DeletingDestructor(unsigned int nFlags) noexcept = 0;
#endif
  virtual void GetDeviceCapsSummary(DeviceCapsSummary* pCaps) noexcept = 0;
  virtual const WCHAR* TestDeviceCaps(unsigned int nWidth, unsigned int nHeight) noexcept = 0;
  virtual int GetLastErrorClass() noexcept = 0;
  virtual bool InitDevice(void* pReserved, void* pKeepDevice, IDirect3D9* pD3D) noexcept = 0;
  virtual bool ReleaseDevice() noexcept = 0;
  virtual bool SetOption(unsigned int nOption, const void* pValue) noexcept = 0;
  virtual bool AddMatteName(unsigned int nReserved, const char* szName) noexcept = 0;
  virtual bool RemoveMatteName(unsigned int nReserved, const char* szName) noexcept = 0;
  virtual bool AddTexture(unsigned int* outId, const void* pixels, int width, int height, int pitch,
                          int hasAlpha, const unsigned int* mipLevels,
                          bool deviceLocal) noexcept = 0;
  virtual bool RemoveTexture(unsigned int id) noexcept = 0;
  virtual bool SetTextureName(RenderContext* pContext, const WCHAR* szName,
                              unsigned int id) noexcept = 0;
  virtual bool RenderSceneToSurface(void* pBuffer, unsigned int nStride, const SceneDesc* pScene,
                                    unsigned int nReserved, bool bRebuild, std::uint8_t nClearMode,
                                    IDirect3DSurface9* pTarget) noexcept = 0;
  virtual bool RenderScene(void* pBuffer, unsigned int nStride, const SceneDesc* pScene,
                           unsigned int nReserved, bool bRebuild,
                           std::uint8_t nClearMode) noexcept = 0;
  virtual unsigned int GetContextWidth() noexcept = 0;
  virtual unsigned int GetContextHeight() noexcept = 0;
  virtual HWND GetDeviceWindow() noexcept = 0;
  virtual unsigned int GetTransparentBackground() noexcept = 0;
  virtual unsigned int GetContextTag() noexcept = 0;
  virtual bool PickObject(const SceneDesc* pScene, unsigned int nReserved, unsigned int x,
                          unsigned int y, int* pObject, int* pMaterial, int* pPart,
                          int* pTriangle) noexcept = 0;
  virtual void SetHighlightPart(unsigned int nObject, unsigned int nMaterial) noexcept = 0;
  virtual void SetHighlightTexture(unsigned int nTextureId) noexcept = 0;
  virtual void ClearHighlightPart() noexcept = 0;
  virtual bool SetShadowMode(std::uint8_t nMode) noexcept = 0;
  virtual std::uint8_t GetShadowMode() noexcept = 0;
  virtual HRESULT SetText3D(unsigned int nGroup, const D3DXMATRIX* pMatrix, const WCHAR* szText,
                            const LOGFONTW* pFont, void* pReserved, float fDeviation,
                            float fExtrusion) noexcept = 0;
  virtual bool ClearText3D(unsigned int nGroup) noexcept = 0;
  virtual bool SetText3DAlignment(unsigned int nGroup, unsigned int nValue) noexcept = 0;
  virtual void DrawText3D(const SceneDesc* pScene) noexcept = 0;
  virtual bool CreateOverlayTexture(unsigned int nWidth, unsigned int nHeight,
                                    unsigned int nPitch) noexcept = 0;
  virtual void UpdateOverlayTexture(const void* pPixels) noexcept = 0;
  virtual void GetOverlayTextureSize(unsigned int* pWidth, unsigned int* pHeight,
                                     unsigned int* pPitch) noexcept = 0;
  virtual bool GetTextureInfo(unsigned int id, unsigned int* width, unsigned int* height,
                              unsigned int* pitch, unsigned int* hasAlpha) noexcept = 0;
  virtual bool UpdateStereoTexture(unsigned int id, const void* pixels, int width, int height,
                                   int pitch) noexcept = 0;
  virtual bool UpdateStereoTextureSideBySide(unsigned int id, const void* pixels, int width,
                                             int height, int pitch) noexcept = 0;
  virtual void SetFocusTextureName(const WCHAR* szName) noexcept = 0;
  virtual std::uint8_t GetIndexFormatCaps() noexcept = 0;
  virtual void SetBackgroundImageName(RenderContext* pContext, const WCHAR* szName) noexcept = 0;
  virtual bool SetMotionBlur(bool bEnable, float fPixelBlurConst) noexcept = 0;
  virtual void OverlayImage(const void* pixels, int pitch, IDirect3DSurface9* pTarget) noexcept = 0;
  virtual void RenderMotionBlurFrame(const SceneDesc* pScene, unsigned int nReserved,
                                     std::uint8_t nClearMode) noexcept = 0;
  virtual void ReadSurfacePixels(void* pBuffer, unsigned int nStride,
                                 IDirect3DSurface9* pSurface) noexcept = 0;
  virtual void SetContextResetCallback(ResetCallback pfn, void* pUser) noexcept = 0;
  virtual void UploadBackground(const void* pPixels) noexcept = 0;
  virtual int GetPartScreenCoverage(const SceneDesc* pScene, int nObject, int nPart) noexcept = 0;
  virtual RenderContext* CreateRenderContext(const RenderContextDesc* pDesc,
                                             void* pReserved) noexcept = 0;
  virtual void DestroyRenderContext(RenderContext* pContext) noexcept = 0;
  virtual void SelectRenderContext(RenderContext* pContext) noexcept = 0;
  virtual bool BeginFrame(bool bCopyBackground) noexcept = 0;
  virtual bool RenderSceneToContext(const SceneDesc* pScene, unsigned int nMode,
                                    RenderContext* pLayer, std::uint8_t nEye) noexcept = 0;
  virtual bool ComposeStereoEye(void* pBuffer, unsigned int nStride,
                                std::uint8_t nEye) noexcept = 0;
  virtual void CloneRenderContext(RenderContext** ppContext) noexcept = 0;
  virtual void DestroyClonedContext(RenderContext* pContext) noexcept = 0;
  virtual void SetResetCallback(ResetCallback pfn, void* pUser) noexcept = 0;
  virtual int SetDoubledOverlayRows(unsigned int nEnable) noexcept = 0;
  virtual bool SetUseCameraZero(bool bEnable) noexcept = 0;
  virtual bool AddSecondEyeTexture(unsigned int* outId, const void* pixels, int width, int height,
                                   int pitch, int hasAlpha, const unsigned int* mipLevels,
                                   bool deviceLocal) noexcept = 0;
  virtual int SetSecondEyeTextures(bool bEnable) noexcept = 0;
  virtual bool AddStereoTexture(unsigned int* outId, const void* firstEyePixels,
                                const void* secondEyePixels, int width, int height, int pitch,
                                int hasAlpha, const unsigned int* mipLevels,
                                bool deviceLocal) noexcept = 0;
  virtual bool TestDeviceReset() noexcept = 0;
  virtual int SetFlatDrawing(bool bEnable) noexcept = 0;

 protected:
#if !defined(_MSC_VER)
  // Protected and not virtual: a host cannot delete through the interface, which would skip the
  // derived destructor, and the destructor takes no slot in the table.
  ~I3DRenderer() = default;
#endif
};

// Creates a renderer with its device thread running and no device. Lack of memory propagates
// as std::bad_alloc; any other failure to start returns null.
R3D_API I3DRenderer* R3D_CALL Allocate3DRenderer();
// Destroys and frees a renderer. False for null.
R3D_API bool R3D_CALL Release3DRenderer(I3DRenderer* p) noexcept;
