// The renderer's interface: a table of 61 virtual operations on one object, obtained with
// Allocate3DRenderer and disposed of with Release3DRenderer.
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
#define R3D_CALL __cdecl
#if defined(R3D_BUILDING_LIBRARY)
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
  virtual void* DeletingDestructor(unsigned int nFlags) = 0;
#endif
  virtual void GetDeviceCapsSummary(DeviceCapsSummary* pCaps) = 0;
  virtual const WCHAR* TestDeviceCaps(unsigned int nWidth, unsigned int nHeight) = 0;
  virtual int GetLastErrorClass() = 0;
  virtual bool InitDevice(void* pReserved, void* pKeepDevice, IDirect3D9* pD3D) = 0;
  virtual bool ReleaseDevice() = 0;
  virtual bool SetOption(unsigned int nOption, const void* pValue) = 0;
  virtual bool AddMatteName(unsigned int nReserved, const char* szName) = 0;
  virtual bool RemoveMatteName(unsigned int nReserved, const char* szName) = 0;
  virtual bool AddTexture(unsigned int* outId, const void* pixels, int width, int height,
                          int pitch, int hasAlpha, const unsigned int* mipLevels,
                          bool deviceLocal) = 0;
  virtual bool RemoveTexture(unsigned int id) = 0;
  virtual bool SetTextureName(RenderContext* pContext, const WCHAR* szName,
                              unsigned int id) = 0;
  virtual bool RenderSceneToSurface(void* pBuffer, unsigned int nStride, const SceneDesc* pScene,
                                    unsigned int nReserved, bool bRebuild,
                                    std::uint8_t nClearMode, IDirect3DSurface9* pTarget) = 0;
  virtual bool RenderScene(void* pBuffer, unsigned int nStride, const SceneDesc* pScene,
                           unsigned int nReserved, bool bRebuild, std::uint8_t nClearMode) = 0;
  virtual unsigned int GetContextWidth() = 0;
  virtual unsigned int GetContextHeight() = 0;
  virtual HWND GetDeviceWindow() = 0;
  virtual unsigned int GetTransparentBackground() = 0;
  virtual unsigned int GetContextTag() = 0;
  virtual bool PickObject(const SceneDesc* pScene, unsigned int nReserved, unsigned int x,
                          unsigned int y, int* pObject, int* pMaterial, int* pPart,
                          int* pTriangle) = 0;
  virtual void SetHighlightPart(unsigned int nObject, unsigned int nMaterial) = 0;
  virtual void SetHighlightTexture(unsigned int nTextureId) = 0;
  virtual void ClearHighlightPart() = 0;
  virtual bool SetShadowMode(std::uint8_t nMode) = 0;
  virtual std::uint8_t GetShadowMode() = 0;
  virtual HRESULT SetText3D(unsigned int nGroup, const D3DXMATRIX* pMatrix, const WCHAR* szText,
                            const LOGFONTW* pFont, void* pReserved, float fDeviation,
                            float fExtrusion) = 0;
  virtual bool ClearText3D(unsigned int nGroup) = 0;
  virtual bool SetText3DAlignment(unsigned int nGroup, unsigned int nValue) = 0;
  virtual void DrawText3D(const SceneDesc* pScene) = 0;
  virtual bool CreateOverlayTexture(unsigned int nWidth, unsigned int nHeight,
                                    unsigned int nPitch) = 0;
  virtual void UpdateOverlayTexture(const void* pPixels) = 0;
  virtual void GetOverlayTextureSize(unsigned int* pWidth, unsigned int* pHeight,
                                     unsigned int* pPitch) = 0;
  virtual bool GetTextureInfo(unsigned int id, unsigned int* width, unsigned int* height,
                              unsigned int* pitch, unsigned int* hasAlpha) = 0;
  virtual bool UpdateStereoTexture(unsigned int id, const void* pixels, int width, int height,
                                   int pitch) = 0;
  virtual bool UpdateStereoTextureSideBySide(unsigned int id, const void* pixels, int width,
                                             int height, int pitch) = 0;
  virtual void SetFocusTextureName(const WCHAR* szName) = 0;
  virtual std::uint8_t GetIndexFormatCaps() = 0;
  virtual void SetBackgroundImageName(RenderContext* pContext, const WCHAR* szName) = 0;
  virtual bool SetMotionBlur(bool bEnable, float fPixelBlurConst) = 0;
  virtual void OverlayImage(const void* pixels, int pitch, IDirect3DSurface9* pTarget) = 0;
  virtual void RenderMotionBlurFrame(const SceneDesc* pScene, unsigned int nReserved,
                                     std::uint8_t nClearMode) = 0;
  virtual void ReadSurfacePixels(void* pBuffer, unsigned int nStride,
                                 IDirect3DSurface9* pSurface) = 0;
  virtual void SetContextResetCallback(ResetCallback pfn, void* pUser) = 0;
  virtual void UploadBackground(const void* pPixels) = 0;
  virtual int GetPartScreenCoverage(const SceneDesc* pScene, int nObject, int nPart) = 0;
  virtual RenderContext* CreateRenderContext(const RenderContextDesc* pDesc, void* pReserved) = 0;
  virtual void DestroyRenderContext(RenderContext* pContext) = 0;
  virtual void SelectRenderContext(RenderContext* pContext) = 0;
  virtual bool BeginFrame(bool bCopyBackground) = 0;
  virtual bool RenderSceneToContext(const SceneDesc* pScene, unsigned int nMode,
                                    RenderContext* pLayer, std::uint8_t nEye) = 0;
  virtual bool ComposeStereoEye(void* pBuffer, unsigned int nStride, std::uint8_t nEye) = 0;
  virtual void CloneRenderContext(RenderContext** ppContext) = 0;
  virtual void DestroyClonedContext(RenderContext* pContext) = 0;
  virtual void SetResetCallback(ResetCallback pfn, void* pUser) = 0;
  virtual int SetDoubledOverlayRows(unsigned int nEnable) = 0;
  virtual bool SetUseCameraZero(bool bEnable) = 0;
  virtual bool AddSecondEyeTexture(unsigned int* outId, const void* pixels, int width,
                                   int height, int pitch, int hasAlpha,
                                   const unsigned int* mipLevels, bool deviceLocal) = 0;
  virtual int SetSecondEyeTextures(bool bEnable) = 0;
  virtual bool AddStereoTexture(unsigned int* outId, const void* firstEyePixels,
                                const void* secondEyePixels, int width, int height, int pitch,
                                int hasAlpha, const unsigned int* mipLevels,
                                bool deviceLocal) = 0;
  virtual bool TestDeviceReset() = 0;
  virtual int SetFlatDrawing(bool bEnable) = 0;

 protected:
#if !defined(_MSC_VER)
  ~I3DRenderer() = default;
#endif
};

// Creates a renderer with its device thread running and no device. Lack of memory propagates
// as std::bad_alloc.
R3D_API I3DRenderer* R3D_CALL Allocate3DRenderer();
// Destroys and frees a renderer. False for null.
R3D_API bool R3D_CALL Release3DRenderer(I3DRenderer* p);
