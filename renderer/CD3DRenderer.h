// The renderer object behind I3DRenderer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <d3d9.h>
#include <d3dx9.h>

#include "renderer/DeviceSettings.h"
#include "renderer/I3DRenderer.h"
#include "renderer/WideString.h"
#include "scene/HostDelivery.h"
#include "textures/TextureRecord.h"

class CD3DRenderer;

namespace r3d {
struct ObjectDrawCall;

// One vertex of a coloured screen quad (D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1).
struct ColouredQuadVertex {
  float x, y, z, rhw;
  D3DCOLOR diffuse;
  float u, v;
};
static_assert(sizeof(ColouredQuadVertex) == 28);
}  // namespace r3d

// Commands of the device thread, indices into DeviceThread::hCommand.
enum DeviceCommand : unsigned { kCreateDevice = 0, kRecoverDevice = 1, kReleaseDevice = 2, kQuit = 3 };

struct DeviceThread {
  r3d::WString sName = r3d::WidenAscii("unNamed");
  HANDLE hThread = nullptr;
  HANDLE hCommand[4] = {nullptr, nullptr, nullptr, nullptr};
  HANDLE hDone = nullptr;
  CD3DRenderer* pOwner = nullptr;
};

// One vertex of the full-screen quad: pre-transformed position and texture coordinate.
struct ScreenQuadVertex {
  float x, y, z, rhw;
  float u, v;
};

// The operations of I3DRenderer, with the members they share. Hosts reach them through
// CRendererBoundary (RendererBoundary.h), which keeps exceptions on this side.
class CD3DRenderer {
 public:
  CD3DRenderer();
  ~CD3DRenderer();
  CD3DRenderer(const CD3DRenderer&) = delete;
  CD3DRenderer& operator=(const CD3DRenderer&) = delete;

  // ---- the interface table, slots 1 to 60 ----
  void GetDeviceCapsSummary(DeviceCapsSummary* pCaps);
  const WCHAR* TestDeviceCaps(unsigned int nWidth, unsigned int nHeight);
  int GetLastErrorClass();
  bool InitDevice(void* pReserved, void* pKeepDevice, IDirect3D9* pD3D);
  bool ReleaseDevice();
  bool SetOption(unsigned int nOption, const void* pValue);
  bool AddMatteName(unsigned int nReserved, const char* szName);
  bool RemoveMatteName(unsigned int nReserved, const char* szName);
  bool AddTexture(unsigned int* outId, const void* pixels, int width, int height, int pitch,
                  int hasAlpha, const unsigned int* mipLevels, bool deviceLocal);
  bool RemoveTexture(unsigned int id);
  bool SetTextureName(RenderContext* pContext, const WCHAR* szName, unsigned int id);
  bool RenderSceneToSurface(void* pBuffer, unsigned int nStride, const SceneDesc* pScene,
                            unsigned int nReserved, bool bRebuild, std::uint8_t nClearMode,
                            IDirect3DSurface9* pTarget);
  bool RenderScene(void* pBuffer, unsigned int nStride, const SceneDesc* pScene,
                   unsigned int nReserved, bool bRebuild, std::uint8_t nClearMode);
  unsigned int GetContextWidth();
  unsigned int GetContextHeight();
  HWND GetDeviceWindow();
  unsigned int GetTransparentBackground();
  unsigned int GetContextTag();
  bool PickObject(const SceneDesc* pScene, unsigned int nReserved, unsigned int x, unsigned int y,
                  int* pObject, int* pMaterial, int* pPart, int* pTriangle);
  void SetHighlightPart(unsigned int nObject, unsigned int nMaterial);
  void SetHighlightTexture(unsigned int nTextureId);
  void ClearHighlightPart();
  bool SetShadowMode(std::uint8_t nMode);
  std::uint8_t GetShadowMode();
  HRESULT SetText3D(unsigned int nGroup, const D3DXMATRIX* pMatrix, const WCHAR* szText,
                    const LOGFONTW* pFont, void* pReserved, float fDeviation,
                    float fExtrusion);
  bool ClearText3D(unsigned int nGroup);
  bool SetText3DAlignment(unsigned int nGroup, unsigned int nValue);
  void DrawText3D(const SceneDesc* pScene);
  bool CreateOverlayTexture(unsigned int nWidth, unsigned int nHeight,
                            unsigned int nPitch);
  void UpdateOverlayTexture(const void* pPixels);
  void GetOverlayTextureSize(unsigned int* pWidth, unsigned int* pHeight,
                             unsigned int* pPitch);
  bool GetTextureInfo(unsigned int id, unsigned int* width, unsigned int* height,
                      unsigned int* pitch, unsigned int* hasAlpha);
  bool UpdateStereoTexture(unsigned int id, const void* pixels, int width, int height,
                           int pitch);
  bool UpdateStereoTextureSideBySide(unsigned int id, const void* pixels, int width, int height,
                                     int pitch);
  void SetFocusTextureName(const WCHAR* szName);
  std::uint8_t GetIndexFormatCaps();
  void SetBackgroundImageName(RenderContext* pContext, const WCHAR* szName);
  bool SetMotionBlur(bool bEnable, float fPixelBlurConst);
  void OverlayImage(const void* pixels, int pitch, IDirect3DSurface9* pTarget);
  void RenderMotionBlurFrame(const SceneDesc* pScene, unsigned int nReserved,
                             std::uint8_t nClearMode);
  void ReadSurfacePixels(void* pBuffer, unsigned int nStride, IDirect3DSurface9* pSurface);
  void SetContextResetCallback(ResetCallback pfn, void* pUser);
  void UploadBackground(const void* pPixels);
  int GetPartScreenCoverage(const SceneDesc* pScene, int nObject, int nPart);
  RenderContext* CreateRenderContext(const RenderContextDesc* pDesc, void* pReserved);
  void DestroyRenderContext(RenderContext* pContext);
  void SelectRenderContext(RenderContext* pContext);
  bool BeginFrame(bool bCopyBackground);
  bool RenderSceneToContext(const SceneDesc* pScene, unsigned int nMode, RenderContext* pLayer,
                            std::uint8_t nEye);
  bool ComposeStereoEye(void* pBuffer, unsigned int nStride, std::uint8_t nEye);
  void CloneRenderContext(RenderContext** ppContext);
  void DestroyClonedContext(RenderContext* pContext);
  void SetResetCallback(ResetCallback pfn, void* pUser);
  int SetDoubledOverlayRows(unsigned int nEnable);
  bool SetUseCameraZero(bool bEnable);
  bool AddSecondEyeTexture(unsigned int* outId, const void* pixels, int width, int height,
                           int pitch, int hasAlpha, const unsigned int* mipLevels,
                           bool deviceLocal);
  int SetSecondEyeTextures(bool bEnable);
  bool AddStereoTexture(unsigned int* outId, const void* firstEyePixels,
                        const void* secondEyePixels, int width, int height, int pitch,
                        int hasAlpha, const unsigned int* mipLevels, bool deviceLocal);
  bool TestDeviceReset();
  int SetFlatDrawing(bool bEnable);

  // ---- device thread and device lifetime ----
  static DWORD WINAPI DeviceThreadProc(LPVOID pParameter);
  bool CreateDeviceOnThread();
  void RecoverDevice();
  void ReleaseDeviceOnThread();
  void IssueCommand(DeviceCommand command);
  void CheckDevice() { IssueCommand(kRecoverDevice); }
  void ReleaseDeviceResources();

  // ---- capabilities ----
  static bool RunCapsTest(unsigned int width, unsigned int height, D3DFORMAT msFormat,
                          int msRequest, DeviceSettings* settings, r3d::WString* report);

  // ---- camera, projection and draw order ----
  bool SetViewFromCamera(const SceneCamera* camera, float fSeparation, unsigned char nViewMode);
  bool SetProjectionFromCamera(const SceneCamera* camera, float fJitterX, float fJitterY,
                               float fSeparation);
  static void BuildViewMatrix(float out[16], const SceneCamera* camera, float fSeparation,
                              unsigned char nViewMode);
  static void BuildProjectionMatrix(float out[16], const SceneCamera* camera, int fullWidth,
                                    int fullHeight, int width, int height, float fJitterX,
                                    float fJitterY, bool bContextAspect, float fSeparation);
  static void BuildDrawOrder(const SceneDesc* scene, std::vector<int>& out,
                             bool bSplitTransparent, const float (*pView)[16], int nMode,
                             int nCamera);

  // ---- lights and materials ----
  bool SetupSceneLights(const SceneDesc* scene);
  static void MakeLight(D3DLIGHT9* out, D3DLIGHTTYPE type, float x, float y, float z, float r,
                        float g, float b, float intensity, float dx, float dy, float dz);
  bool BuildMaterialLists(const SceneDesc* scene);
  bool ClearMaterialLists();

  // ---- geometry buffers of the current context ----
  IDirect3DVertexBuffer9* CreateObjectVertexBuffer(const SceneDesc* scene,
                                                   std::vector<std::vector<int>>& partFirstVertex);
  IDirect3DVertexBuffer9* CreateIndexedVertexBuffer(const SceneDesc* scene,
                                                    std::vector<std::vector<int>>& partBaseVertex);
  IDirect3DIndexBuffer9* CreateObjectIndexBuffer(const SceneDesc* scene,
                                                 std::vector<std::vector<int>>& partFirstIndex);
  void FillObjectVertexBuffer(const SceneDesc* scene,
                              const std::vector<std::vector<int>>& partFirstVertex, bool bFull);
  void FillIndexedVertexBuffer(const SceneDesc* scene,
                               const std::vector<std::vector<int>>& partBaseVertex, bool bFull);
  // Releases the current context's buffers, creates and fills them from `scene` in full, and
  // clears the geometry-dirty flag.
  void RebuildGeometryBuffers(const SceneDesc* scene);

  // ---- view culling ----
  // True when the box, transformed by world x viewProjection, lies wholly beyond one side
  // plane of the view in x or in y (depth is not tested): the object may be skipped.
  static bool IsBoxOutsideView(const D3DXVECTOR3& boxMin, const D3DXVECTOR3& boxMax,
                               const D3DXMATRIX& world, const D3DXMATRIX& viewProjection);

  // ---- object drawing ----
  // pass 1 is the matte pass, any other value a colour pass. nClearMode 0 clears colour and
  // depth, 1 clears depth and copies the context background, 2 clears nothing.
  bool DrawSceneObjects(const SceneDesc* scene, IDirect3DVertexBuffer9* vertexBuffer,
                        const std::vector<std::vector<int>>& partFirstVertex,
                        const std::vector<int>& drawOrder, int pass, std::uint8_t nClearMode,
                        float fStereoSeparation);
  bool DrawSceneObjectsIndexed(const SceneDesc* scene, IDirect3DVertexBuffer9* vertexBuffer,
                               IDirect3DIndexBuffer9* indexBuffer,
                               const std::vector<std::vector<int>>& partBaseVertex,
                               const std::vector<std::vector<int>>& partFirstIndex,
                               const std::vector<int>& drawOrder, int pass,
                               std::uint8_t nClearMode, float fStereoSeparation);
  bool DrawSceneObjectsForEye(const SceneDesc* scene, IDirect3DVertexBuffer9* vertexBuffer,
                              const std::vector<std::vector<int>>& partFirstVertex,
                              const std::vector<int>& drawOrder, int pass,
                              std::uint8_t nClearMode, int nEye);
  bool DrawObjects(const r3d::ObjectDrawCall& call);
  // The part's entry in the context's material lists (by nColor), or null.
  const D3DMATERIAL9* FindPartMaterial(const SceneDesc* scene, int object, int part);
  // *texture is set to null first; the flags are written only once the part's material
  // names a file.
  void FindPartTexture(const SceneDesc* scene, int object, int part, IDirect3DTexture9** texture,
                       bool* notSubtexture, bool* isFocus);
  void FindPartTextureForEye(const SceneDesc* scene, int object, int part,
                             IDirect3DTexture9** texture, bool* notSubtexture, bool* isFocus,
                             int nEye);
  void FindPartOpacityMap(const SceneDesc* scene, int object, int part,
                          IDirect3DTexture9** texture);
  void FindPartOpacityMapForEye(const SceneDesc* scene, int object, int part,
                                IDirect3DTexture9** texture, int nEye);
  // Multiplies light `index`'s colours by 0.2 (bDim) or 5.
  void ScaleLightColours(DWORD index, bool bDim);
  // Pixels by which one eye's background copy is cropped for stereo separation s.
  static int ComputeBackgroundShift(int width, const SceneCamera& camera,
                                    std::pair<int, int> sizePair, bool bContextAspect, float s);

  // ---- composition ----
  // Copies the current context's render target into its staging texture and binds that as the
  // stage-0 texture of a plain texture-select cascade, for a blended full-screen quad.
  bool BindStagedRenderTarget();
  bool ComposeSample(int sampleIndex, int sampleCount, std::uint8_t nEye);
  static void BuildScreenQuad(r3d::ColouredQuadVertex vertices[4], const RECT& rect,
                              D3DCOLOR colour);

  // ---- frame passes and render entry points ----
  // The composed frame with a reference for the caller, or null.
  IDirect3DSurface9* RenderScenePasses(void* pBuffer, unsigned int nStride, const SceneDesc* scene,
                                       unsigned int nReserved, bool bRebuild,
                                       std::uint8_t nClearMode);
  // The anti-aliasing passes of a mono frame from `camera`: each draws the objects, the
  // background image and the 3D text and is composed into the context's composition texture.
  void DrawMonoPasses(const SceneDesc* scene, const SceneCamera* camera,
                      const std::vector<int>& drawOrder, std::uint8_t nClearMode);
  void DrawBackgroundTexture();
  bool ComposeTextLayer(int sampleIndex, int sampleCount);
  void BlendOverlay(IDirect3DSurface9* target, IDirect3DTexture9* texture,
                    std::uint8_t bInvertAlpha);
  void ApplyShadowMask(IDirect3DTexture9* frame, IDirect3DTexture9* mask);
  // Renders the current context's shadow mask for `scene` and draws `frame` times the mask
  // into the main render target; false, with nothing drawn, when the frame has no shadow (mode
  // 0, resources missing, or no light). `frame` keeps its reference.
  bool ShadeFrame(IDirect3DSurface9* frame, const SceneDesc* scene);
  // Shadow and motion-blur passes; they do nothing until their effects exist.
  void RenderShadowMaps(const SceneDesc* scene);
  void RenderStencilShadowMask(const SceneDesc* scene);
  void ApplyMotionBlur(const SceneDesc* scene, const std::vector<int>& drawOrder);

  // ---- effects ----
  // Shadow maps. The matrix parameter is set to each object's world times `view`; false
  // without device or context.
  bool DrawShadowDepth(const SceneDesc* scene, IDirect3DVertexBuffer9* vertexBuffer,
                       IDirect3DIndexBuffer9* indexBuffer,
                       const std::vector<std::vector<int>>& partFirstVertex,
                       const std::vector<std::vector<int>>& partFirstIndex,
                       const std::vector<int>& drawOrder, const D3DXMATRIX& lightView);
  bool DrawLightMask(const SceneDesc* scene, IDirect3DVertexBuffer9* vertexBuffer,
                     IDirect3DIndexBuffer9* indexBuffer,
                     const std::vector<std::vector<int>>& partFirstVertex,
                     const std::vector<std::vector<int>>& partFirstIndex,
                     const std::vector<int>& drawOrder, const D3DXMATRIX& cameraView);
  bool DrawShadowPass(const SceneDesc* scene, IDirect3DVertexBuffer9* vertexBuffer,
                      IDirect3DIndexBuffer9* indexBuffer,
                      const std::vector<std::vector<int>>& partFirstVertex,
                      const std::vector<std::vector<int>>& partFirstIndex,
                      const std::vector<int>& drawOrder, const D3DXMATRIX& view, bool depthPass);
  bool AccumulateShadowMask(std::uint32_t lightIndex, std::uint32_t lightCount,
                            IDirect3DTexture9* lightMask);
  // Stencil shadow volumes. A build leaves its volume array in the context's
  // pShadowVolumeVertices (new[] of D3DXVECTOR3, or null); edgeCounts end as volume triangles
  // per object (object builds) or per glyph entry (text builds).
  void BuildObjectShadowVolumes(const SceneDesc* scene, const std::vector<int>& drawOrder,
                                const D3DXVECTOR3& L, std::vector<int>& edgeCounts);
  void BuildIndexedShadowVolumes(const SceneDesc* scene, const std::vector<int>& drawOrder,
                                 const D3DXVECTOR3& L, std::vector<int>& edgeCounts);
  void BuildTextShadowVolumes(const SceneDesc* scene, const D3DXVECTOR3& L,
                              std::vector<int>& edgeCounts);
  // Removes (a, b) or (b, a) from the first `count` pairs of `edges`, else appends (a, b);
  // `edges` has room for one more pair.
  static void ToggleEdge(std::uint32_t* edges, std::size_t& count, std::uint32_t a,
                         std::uint32_t b);
  void StencilObjectShadowVolumes(const SceneDesc* scene, const std::vector<int>& drawOrder,
                                  const std::vector<int>& edgeCounts);
  void StencilTextShadowVolumes(const SceneDesc* scene, const std::vector<int>& edgeCounts);
  // Object volumes when drawOrder is given, else the text volumes.
  void StencilShadowVolumes(const SceneDesc* scene, const std::vector<int>* drawOrder,
                            const std::vector<int>& edgeCounts);
  void DrawObjectShadowVolumes(const SceneDesc* scene, const std::vector<int>& drawOrder,
                               const std::vector<int>& edgeCounts);
  void DrawTextShadowVolumes(const SceneDesc* scene, const std::vector<int>& edgeCounts);
  void DarkenStencilShadows();
  // Motion blur.
  void DrawVelocity(const SceneDesc* scene, IDirect3DVertexBuffer9* vertexBuffer,
                    IDirect3DIndexBuffer9* indexBuffer,
                    const std::vector<std::vector<int>>& partFirstVertex,
                    const std::vector<std::vector<int>>& partFirstIndex,
                    const std::vector<int>& drawOrder);

  // ---- default states; false without a device ----
  bool ApplyDefaultRenderStates();
  bool ApplyDefaultSamplerStates();
  bool ApplyDefaultStageStates();

  // ---- textures ----
  std::uint32_t NextTextureId();
  void ReleaseFileTextures();
  // Copies the record of `id` out of the first-eye or second-eye map under that map's lock;
  // false when the id is not registered there.
  bool FindTextureRecord(std::uint32_t id, bool secondEye, TextureRecord* record);
  // Loads the texture files the scene's materials name that the current context does not
  // bind to registered ids; false without a device or context, or when any load failed.
  bool LoadFileTextures(const SceneDesc* pScene);
  // Forgets every default-pool texture (they do not survive a reset) and the file textures.
  void PurgeDeviceLocalTextures();

  // ---- 3D text ----
  // Index of the current context's cached glyph mesh made with exactly this font (all 92
  // bytes), deviation, extrusion and character; -1 when there is none.
  int FindGlyphMesh(const LOGFONTW* pFont, float fDeviation, float fExtrusion, WCHAR ch);
  // Drops the glyph meshes no group uses and renumbers the rest in order of first use.
  void CompactGlyphCache();
  // Places the glyphs of a group of the current context along its line (spaces included).
  void LayoutTextGroup(unsigned int nGroup);
  // Brings a dirty glyph's world matrix up to date from its text record; on a path of two or
  // more matrices it advances *pPathIndex along the path.
  void ComputeGlyphMatrix(const SceneText* pText, unsigned int nGroup, unsigned int nGlyph,
                          int* pPathIndex);

  // ---- context resources ----
  // True when pContext was created or cloned here and not destroyed since: the slots that take
  // a context ignore or refuse any other pointer, without reading through it.
  bool IsLiveContext(const RenderContext* pContext);
  HRESULT CreateContextResources(RenderContext* pContext);
  void ReleaseContextResources(RenderContext* pContext);
  void BindContextTargets();
  void FireResetCallbacks();
  // Rebuilds screenQuad for the current context.
  void UpdateScreenQuad();
  // Draws the current context's full-screen quad with the states bound; a failure is also
  // stored as the last error.
  HRESULT DrawScreenQuad();

  static HWND FindHostWindow();

  // ---- members, in construction order ----
  const void* pOverlayPixels = nullptr;
  HWND hDeviceWindow = nullptr;
  HRESULT hrLast = 0;
  r3d::WString sCapsReport;
  DeviceThread deviceThread;
  IDirect3D9* pD3D = nullptr;
  IDirect3DDevice9* pDevice = nullptr;
  IDirect3DSurface9* pDeviceTarget = nullptr;
  RenderContext* pCurrentContext = nullptr;
  std::map<r3d::WString, IDirect3DTexture9*> fileTextures;
  std::map<std::uint32_t, TextureRecord> firstEyeTextures;
  std::map<std::uint32_t, TextureRecord> secondEyeTextures;
  // Atomic: textures may be added from several host threads at once.
  std::atomic<std::uint32_t> nextTextureId{0};
  std::atomic<std::uint32_t> nextSecondEyeId{0};
  std::atomic<std::uint32_t> lastTextureId{0};
  D3DMATERIAL9 mtlMatteBlack{};
  D3DMATERIAL9 mtlMatteWhite{};
  std::uint8_t* pMatteScratch = nullptr;
  std::size_t nMatteScratchBytes = 0;  // valid only while pMatteScratch is not null
  ScreenQuadVertex screenQuad[4]{};
  std::map<std::string, bool> matteNames;
  CRITICAL_SECTION csFirstEye{};
  CRITICAL_SECTION csSecondEye{};
  bool bShadowMapReady = false;
  bool bStencilShadowReady = false;
  CRITICAL_SECTION csContexts{};
  std::list<RenderContext*> contexts;
  bool bResetPending = false;
  ResetCallback pfnReset = nullptr;
  void* pResetUser = nullptr;
  std::uint32_t nLightsEnabled = 0;
  bool bNoDeviceRecovery = false;
  std::uint32_t bDoubledOverlayRows = 0;
  bool bUseCameraZero = false;
  bool bSecondEyeTextures = false;
  bool bDeviceWasReset = false;
  bool bFlatDrawing = false;
  r3d::CFrameDelivery frameDelivery;  // ends its helper threads after the body of ~CD3DRenderer
};
