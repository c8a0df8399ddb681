// The subset of D3DX 9 that the renderer uses, for the software device on Linux: maths with the
// row-vector conventions, textures and image files, render-to-surface, effects, meshes and 3D
// text. Names and values are D3DX's.
#pragma once

#include <d3d9.h>

// Gives a renderer its maths types and a set of functions that load, draw and build resources on
// an IDirect3DDevice9. The vector and matrix structs are plain float storage with inline
// arithmetic, and they convert to float pointers for calls that want raw data. Functions that
// create an object hand it back through an out pointer and report success as an HRESULT. The
// objects derive from IUnknown, so a holder ends its use with Release. Drawing through the
// render-to-surface and effect interfaces is bracketed: a Begin call must be matched by its End
// call.
#define D3DX_DEFAULT ((UINT)-1)
// Sentinels sit at the top of the UINT range (this one is 0xFFFFFFFE), so code must test for them
// before treating an argument as a real size or level count.
#define D3DX_DEFAULT_NONPOW2 ((UINT)-2)
#define D3DX_DEFAULT_FLOAT 3.402823466e+38f
#define D3DX_FROM_FILE ((UINT)-3)
#define D3DFMT_FROM_FILE ((D3DFORMAT)-3)

// The low filter values are a number, not independent bits: LINEAR is 3, which equals NONE |
// POINT. Mask off the low part and compare it whole; only the values from bit 16 upwards can be
// tested one by one.
#define D3DX_FILTER_NONE (1u << 0)
#define D3DX_FILTER_POINT (2u << 0)
#define D3DX_FILTER_LINEAR (3u << 0)
#define D3DX_FILTER_TRIANGLE (4u << 0)
#define D3DX_FILTER_BOX (5u << 0)
#define D3DX_FILTER_MIRROR_U (1u << 16)
#define D3DX_FILTER_MIRROR_V (2u << 16)
#define D3DX_FILTER_MIRROR_W (4u << 16)
#define D3DX_FILTER_MIRROR (7u << 16)
#define D3DX_FILTER_DITHER (1u << 19)

#define D3DXERR_CANNOTMODIFYINDEXBUFFER MAKE_D3DHRESULT(2900)
#define D3DXERR_INVALIDMESH MAKE_D3DHRESULT(2901)
#define D3DXERR_INVALIDDATA MAKE_D3DHRESULT(2905)

#define D3DX_PI 3.141592654f
// The factor is folded first and the argument is parenthesised, so an integer works too: 90 * (pi
// / 180) gives about 1.5708 with no integer division.
#define D3DXToRadian(degree) ((degree) * (D3DX_PI / 180.0f))
#define D3DXToDegree(radian) ((radian) * (180.0f / D3DX_PI))

// ---- maths ----------------------------------------------------------------------------------------
struct D3DXVECTOR2 {
  float x, y;
  // Defaulted, so a plain local declaration leaves the floats indeterminate, while D3DXVECTOR2()
  // sets them to zero. The other vector and matrix types behave the same way.
  D3DXVECTOR2() = default;
  D3DXVECTOR2(float fx, float fy) : x(fx), y(fy) {}
};

// Adds no data to D3DVECTOR, so arrays of either type have the same layout and vertex data can be
// read through this type.
struct D3DXVECTOR3 : D3DVECTOR {
  D3DXVECTOR3() = default;
  D3DXVECTOR3(float fx, float fy, float fz) : D3DVECTOR{fx, fy, fz} {}
  explicit D3DXVECTOR3(const float* p) : D3DVECTOR{p[0], p[1], p[2]} {}
  // Left implicit so that a D3DVECTOR can be passed wherever a const D3DXVECTOR3& is expected.
  D3DXVECTOR3(const D3DVECTOR& v) : D3DVECTOR(v) {}  // NOLINT(google-explicit-constructor)
  // Also makes v[0] to v[2] work, which relies on x, y and z being adjacent floats. The index is
  // not range checked.
  operator float*() { return &x; }
  operator const float*() const { return &x; }
  D3DXVECTOR3& operator+=(const D3DXVECTOR3& v) { x += v.x; y += v.y; z += v.z; return *this; }
  D3DXVECTOR3& operator-=(const D3DXVECTOR3& v) { x -= v.x; y -= v.y; z -= v.z; return *this; }
  D3DXVECTOR3& operator*=(float f) { x *= f; y *= f; z *= f; return *this; }
  // Divides each component without testing f, so a zero divisor yields infinities or NaN.
  D3DXVECTOR3& operator/=(float f) { x /= f; y /= f; z /= f; return *this; }
  D3DXVECTOR3 operator+() const { return *this; }
  D3DXVECTOR3 operator-() const { return D3DXVECTOR3(-x, -y, -z); }
  D3DXVECTOR3 operator+(const D3DXVECTOR3& v) const { return D3DXVECTOR3(x + v.x, y + v.y, z + v.z); }
  D3DXVECTOR3 operator-(const D3DXVECTOR3& v) const { return D3DXVECTOR3(x - v.x, y - v.y, z - v.z); }
  D3DXVECTOR3 operator*(float f) const { return D3DXVECTOR3(x * f, y * f, z * f); }
  D3DXVECTOR3 operator/(float f) const { return D3DXVECTOR3(x / f, y / f, z / f); }
  friend D3DXVECTOR3 operator*(float f, const D3DXVECTOR3& v) { return v * f; }
  // Exact comparison with no tolerance: 0.0 equals -0.0, and a vector holding NaN differs even
  // from itself. Computed results rarely suit this test.
  bool operator==(const D3DXVECTOR3& v) const { return x == v.x && y == v.y && z == v.z; }
  bool operator!=(const D3DXVECTOR3& v) const { return !(*this == v); }
};

struct D3DXVECTOR4 {
  float x, y, z, w;
  D3DXVECTOR4() = default;
  D3DXVECTOR4(float fx, float fy, float fz, float fw) : x(fx), y(fy), z(fz), w(fw) {}
  explicit D3DXVECTOR4(const float* p) : x(p[0]), y(p[1]), z(p[2]), w(p[3]) {}
  operator float*() { return &x; }
  operator const float*() const { return &x; }
  // w takes part in the arithmetic. Adding two points with w = 1 gives w = 2, while subtracting
  // them gives w = 0, which is a direction.
  D3DXVECTOR4 operator+(const D3DXVECTOR4& v) const { return D3DXVECTOR4(x + v.x, y + v.y, z + v.z, w + v.w); }
  D3DXVECTOR4 operator-(const D3DXVECTOR4& v) const { return D3DXVECTOR4(x - v.x, y - v.y, z - v.z, w - v.w); }
  D3DXVECTOR4 operator*(float f) const { return D3DXVECTOR4(x * f, y * f, z * f, w * f); }
  bool operator==(const D3DXVECTOR4& v) const { return x == v.x && y == v.y && z == v.z && w == v.w; }
};

struct D3DXMATRIX : D3DMATRIX {
  D3DXMATRIX() = default;
  explicit D3DXMATRIX(const float* p) {
    // Reads sixteen floats row by row: i = 6 lands in m[1][2], which is _23.
    for (int i = 0; i < 16; ++i) m[i / 4][i % 4] = p[i];
  }
  D3DXMATRIX(const D3DMATRIX& mat) : D3DMATRIX(mat) {}  // NOLINT(google-explicit-constructor)
  D3DXMATRIX(float f11, float f12, float f13, float f14, float f21, float f22, float f23,
             float f24, float f31, float f32, float f33, float f34, float f41, float f42,
             float f43, float f44) {
    _11 = f11; _12 = f12; _13 = f13; _14 = f14;
    _21 = f21; _22 = f22; _23 = f23; _24 = f24;
    _31 = f31; _32 = f32; _33 = f33; _34 = f34;
    _41 = f41; _42 = f42; _43 = f43; _44 = f44;
  }
  // Indices count from zero while the member names count from one, so (3, 0) is _41, the x
  // translation under the row-vector convention.
  float& operator()(UINT row, UINT col) { return m[row][col]; }
  float operator()(UINT row, UINT col) const { return m[row][col]; }
  operator float*() { return &_11; }
  operator const float*() const { return &_11; }
  // With row vectors the left operand is applied first, so a full transform is written world *
  // view * projection. Swapping the operands changes the result.
  D3DXMATRIX& operator*=(const D3DXMATRIX& mat);
  D3DXMATRIX operator*(const D3DXMATRIX& mat) const;
  bool operator==(const D3DXMATRIX& mat) const;
  bool operator!=(const D3DXMATRIX& mat) const { return !(*this == mat); }
};

// The matrix builders return pOut, which lets a call be nested as an argument of another.
D3DXMATRIX* WINAPI D3DXMatrixIdentity(D3DXMATRIX* pOut);
BOOL WINAPI D3DXMatrixIsIdentity(const D3DXMATRIX* pM);
D3DXMATRIX* WINAPI D3DXMatrixMultiply(D3DXMATRIX* pOut, const D3DXMATRIX* pM1, const D3DXMATRIX* pM2);
D3DXMATRIX* WINAPI D3DXMatrixTranspose(D3DXMATRIX* pOut, const D3DXMATRIX* pM);
// pDeterminant is optional. A singular matrix has no inverse, and D3DX signals that with a null
// return, so check the result before using pOut.
D3DXMATRIX* WINAPI D3DXMatrixInverse(D3DXMATRIX* pOut, float* pDeterminant, const D3DXMATRIX* pM);
D3DXMATRIX* WINAPI D3DXMatrixTranslation(D3DXMATRIX* pOut, float x, float y, float z);
D3DXMATRIX* WINAPI D3DXMatrixScaling(D3DXMATRIX* pOut, float sx, float sy, float sz);
// Rotation angles are in radians; convert degrees with D3DXToRadian.
D3DXMATRIX* WINAPI D3DXMatrixRotationX(D3DXMATRIX* pOut, float angle);
D3DXMATRIX* WINAPI D3DXMatrixRotationY(D3DXMATRIX* pOut, float angle);
D3DXMATRIX* WINAPI D3DXMatrixRotationZ(D3DXMATRIX* pOut, float angle);
// The LH view looks along +z and the RH view along -z, so pair each with a projection of the same
// handedness, or visible geometry ends up behind the camera.
D3DXMATRIX* WINAPI D3DXMatrixLookAtLH(D3DXMATRIX* pOut, const D3DXVECTOR3* pEye, const D3DXVECTOR3* pAt, const D3DXVECTOR3* pUp);
D3DXMATRIX* WINAPI D3DXMatrixLookAtRH(D3DXMATRIX* pOut, const D3DXVECTOR3* pEye, const D3DXVECTOR3* pAt, const D3DXVECTOR3* pUp);
D3DXMATRIX* WINAPI D3DXMatrixPerspectiveFovLH(D3DXMATRIX* pOut, float fovy, float aspect, float zn, float zf);
D3DXMATRIX* WINAPI D3DXMatrixPerspectiveFovRH(D3DXMATRIX* pOut, float fovy, float aspect, float zn, float zf);
// l, r, b and t are measured on the near plane, so changing zn alone also changes the field of
// view.
D3DXMATRIX* WINAPI D3DXMatrixPerspectiveOffCenterRH(D3DXMATRIX* pOut, float l, float r, float b, float t, float zn, float zf);
D3DXMATRIX* WINAPI D3DXMatrixOrthoOffCenterRH(D3DXMATRIX* pOut, float l, float r, float b, float t, float zn, float zf);

float WINAPI D3DXVec3Length(const D3DXVECTOR3* pV);
float WINAPI D3DXVec3Dot(const D3DXVECTOR3* pV1, const D3DXVECTOR3* pV2);
D3DXVECTOR3* WINAPI D3DXVec3Cross(D3DXVECTOR3* pOut, const D3DXVECTOR3* pV1, const D3DXVECTOR3* pV2);
D3DXVECTOR3* WINAPI D3DXVec3Normalize(D3DXVECTOR3* pOut, const D3DXVECTOR3* pV);
// Three variants differ in w. This one takes w as 1 and keeps all four results, TransformCoord
// then divides by the resulting w, and TransformNormal takes w as 0. Under a translation by (5, 0,
// 0), the vector (1, 0, 0) becomes (6, 0, 0, 1) here but stays (1, 0, 0) as a normal.
D3DXVECTOR4* WINAPI D3DXVec3Transform(D3DXVECTOR4* pOut, const D3DXVECTOR3* pV, const D3DXMATRIX* pM);
D3DXVECTOR3* WINAPI D3DXVec3TransformCoord(D3DXVECTOR3* pOut, const D3DXVECTOR3* pV, const D3DXMATRIX* pM);
D3DXVECTOR3* WINAPI D3DXVec3TransformNormal(D3DXVECTOR3* pOut, const D3DXVECTOR3* pV, const D3DXMATRIX* pM);
D3DXVECTOR4* WINAPI D3DXVec4Transform(D3DXVECTOR4* pOut, const D3DXVECTOR4* pV, const D3DXMATRIX* pM);

// On a hit the point is p0 + U(p1 - p0) + V(p2 - p0), and equally pRayPos + Dist * pRayDir. Dist
// is therefore a true distance only when pRayDir has unit length.
BOOL WINAPI D3DXIntersectTri(const D3DXVECTOR3* p0, const D3DXVECTOR3* p1, const D3DXVECTOR3* p2,
                             const D3DXVECTOR3* pRayPos, const D3DXVECTOR3* pRayDir, float* pU,
                             float* pV, float* pDist);
// dwStride is in bytes, from one position to the next, so interleaved vertices work: position plus
// normal is 24.
HRESULT WINAPI D3DXComputeBoundingBox(const D3DXVECTOR3* pFirstPosition, DWORD NumVertices,
                                      DWORD dwStride, D3DXVECTOR3* pMin, D3DXVECTOR3* pMax);

// ---- buffers ------------------------------------------------------------------------------------------
struct ID3DXBuffer : IUnknown {
  virtual void* GetBufferPointer() = 0;
  virtual DWORD GetBufferSize() = 0;
};
typedef ID3DXBuffer* LPD3DXBUFFER;
HRESULT WINAPI D3DXCreateBuffer(DWORD NumBytes, ID3DXBuffer** ppBuffer);

// ---- textures and image files ---------------------------------------------------------------------------
typedef enum _D3DXIMAGE_FILEFORMAT {
  D3DXIFF_BMP = 0,
  D3DXIFF_JPG = 1,
  D3DXIFF_TGA = 2,
  D3DXIFF_PNG = 3,
  D3DXIFF_DDS = 4,
  D3DXIFF_PPM = 5,
  D3DXIFF_DIB = 6,
  D3DXIFF_HDR = 7,
  D3DXIFF_PFM = 8,
  // Widens the enum so that it occupies 32 bits.
  D3DXIFF_FORCE_DWORD = 0x7fffffff
} D3DXIMAGE_FILEFORMAT;

// Describes the image as stored in the source file, which can differ from the size and format of
// the texture made from it.
typedef struct _D3DXIMAGE_INFO {
  UINT Width;
  UINT Height;
  UINT Depth;
  UINT MipLevels;
  D3DFORMAT Format;
  D3DRESOURCETYPE ResourceType;
  D3DXIMAGE_FILEFORMAT ImageFileFormat;
} D3DXIMAGE_INFO;

HRESULT WINAPI D3DXCreateTexture(IDirect3DDevice9* pDevice, UINT Width, UINT Height,
                                 UINT MipLevels, DWORD Usage, D3DFORMAT Format, D3DPOOL Pool,
                                 IDirect3DTexture9** ppTexture);
// Filter governs scaling the image into the top level and MipFilter governs building the smaller
// levels from it. A ColorKey of 0 turns keying off; otherwise matching pixels become transparent
// black.
HRESULT WINAPI D3DXCreateTextureFromFileExW(IDirect3DDevice9* pDevice, LPCWSTR pSrcFile,
                                            UINT Width, UINT Height, UINT MipLevels, DWORD Usage,
                                            D3DFORMAT Format, D3DPOOL Pool, DWORD Filter,
                                            DWORD MipFilter, D3DCOLOR ColorKey,
                                            D3DXIMAGE_INFO* pSrcInfo, PALETTEENTRY* pPalette,
                                            IDirect3DTexture9** ppTexture);
// pSrcData holds a complete image file, header included, not bare pixels, and SrcDataSize is its
// length in bytes.
HRESULT WINAPI D3DXCreateTextureFromFileInMemoryEx(IDirect3DDevice9* pDevice, LPCVOID pSrcData,
                                                   UINT SrcDataSize, UINT Width, UINT Height,
                                                   UINT MipLevels, DWORD Usage, D3DFORMAT Format,
                                                   D3DPOOL Pool, DWORD Filter, DWORD MipFilter,
                                                   D3DCOLOR ColorKey, D3DXIMAGE_INFO* pSrcInfo,
                                                   PALETTEENTRY* pPalette,
                                                   IDirect3DTexture9** ppTexture);
// SrcLevel is the level whose image is kept; the smaller levels after it are regenerated from it.
HRESULT WINAPI D3DXFilterTexture(IDirect3DBaseTexture9* pBaseTexture, const PALETTEENTRY* pPalette,
                                 UINT SrcLevel, DWORD Filter);

// ---- render to surface ------------------------------------------------------------------------------------
typedef struct _D3DXRTS_DESC {
  UINT Width;
  UINT Height;
  D3DFORMAT Format;
  BOOL DepthStencil;
  D3DFORMAT DepthStencilFormat;
} D3DXRTS_DESC;

struct ID3DXRenderToSurface : IUnknown {
  virtual HRESULT GetDevice(IDirect3DDevice9** ppDevice) = 0;
  virtual HRESULT GetDesc(D3DXRTS_DESC* pDesc) = 0;
  // Redirects drawing to pSurface until EndScene, so the device's own BeginScene must not be
  // active around it. The surface has to match the size and format given at creation.
  virtual HRESULT BeginScene(IDirect3DSurface9* pSurface, const D3DVIEWPORT9* pViewport) = 0;
  virtual HRESULT EndScene(DWORD MipFilter) = 0;
  // Call this before resetting the device and OnResetDevice afterwards, since default-pool
  // resources that are still held make a reset fail.
  virtual HRESULT OnLostDevice() = 0;
  virtual HRESULT OnResetDevice() = 0;
};
typedef ID3DXRenderToSurface* LPD3DXRENDERTOSURFACE;
HRESULT WINAPI D3DXCreateRenderToSurface(IDirect3DDevice9* pDevice, UINT Width, UINT Height,
                                         D3DFORMAT Format, BOOL DepthStencil,
                                         D3DFORMAT DepthStencilFormat,
                                         ID3DXRenderToSurface** ppRenderToSurface);

// ---- effects ---------------------------------------------------------------------------------------------------
typedef const char* D3DXHANDLE;
// Macro lists carry no count: the array ends with an entry whose Name and Definition are both
// null.
typedef struct _D3DXMACRO {
  const char* Name;
  const char* Definition;
} D3DXMACRO;
struct ID3DXInclude;
struct ID3DXEffectPool;

#define D3DXFX_DONOTSAVESTATE (1u << 0)
#define D3DXFX_DONOTSAVESHADERSTATE (1u << 1)
#define D3DXFX_DONOTSAVESAMPLERSTATE (1u << 2)
#define D3DXFX_NOT_CLONEABLE (1u << 11)

// Per draw, the order is SetTechnique, Begin, then BeginPass, draw and EndPass for each pass, and
// finally End.
struct ID3DXEffect : IUnknown {
  virtual D3DXHANDLE GetParameterByName(D3DXHANDLE hParameter, const char* pName) = 0;
  virtual D3DXHANDLE GetTechniqueByName(const char* pName) = 0;
  virtual HRESULT SetTechnique(D3DXHANDLE hTechnique) = 0;
  virtual D3DXHANDLE GetCurrentTechnique() = 0;
  virtual HRESULT SetBool(D3DXHANDLE hParameter, BOOL b) = 0;
  virtual HRESULT SetInt(D3DXHANDLE hParameter, INT n) = 0;
  virtual HRESULT SetFloat(D3DXHANDLE hParameter, float f) = 0;
  virtual HRESULT SetVector(D3DXHANDLE hParameter, const D3DXVECTOR4* pVector) = 0;
  virtual HRESULT SetMatrix(D3DXHANDLE hParameter, const D3DXMATRIX* pMatrix) = 0;
  virtual HRESULT SetTexture(D3DXHANDLE hParameter, IDirect3DBaseTexture9* pTexture) = 0;
  virtual HRESULT GetFloat(D3DXHANDLE hParameter, float* pf) = 0;
  virtual HRESULT GetMatrix(D3DXHANDLE hParameter, D3DXMATRIX* pMatrix) = 0;
  // Writes the pass count of the current technique to pPasses, which bounds the BeginPass loop.
  // Flags choose which device state is left unsaved and so not restored by End.
  virtual HRESULT Begin(UINT* pPasses, DWORD Flags) = 0;
  virtual HRESULT BeginPass(UINT Pass) = 0;
  // Needed when a parameter is set between BeginPass and EndPass; without it the next draw still
  // uses the earlier values.
  virtual HRESULT CommitChanges() = 0;
  virtual HRESULT EndPass() = 0;
  virtual HRESULT End() = 0;
  virtual HRESULT OnLostDevice() = 0;
  virtual HRESULT OnResetDevice() = 0;
};
typedef ID3DXEffect* LPD3DXEFFECT;
// Compiler messages arrive as text in ppCompilationErrors, a buffer the caller releases.
HRESULT WINAPI D3DXCreateEffect(IDirect3DDevice9* pDevice, LPCVOID pSrcData, UINT SrcDataLen,
                                const D3DXMACRO* pDefines, ID3DXInclude* pInclude, DWORD Flags,
                                ID3DXEffectPool* pPool, ID3DXEffect** ppEffect,
                                ID3DXBuffer** ppCompilationErrors);

// ---- meshes and 3D text -------------------------------------------------------------------------------------------
typedef struct _GLYPHMETRICSFLOAT {
  FLOAT gmfBlackBoxX;
  FLOAT gmfBlackBoxY;
  struct {
    FLOAT x;
    FLOAT y;
  } gmfptGlyphOrigin;
  FLOAT gmfCellIncX;
  FLOAT gmfCellIncY;
} GLYPHMETRICSFLOAT, *LPGLYPHMETRICSFLOAT;
// Six 4-byte floats with no padding, which keeps arrays of these metrics at the expected stride.
static_assert(sizeof(GLYPHMETRICSFLOAT) == 24, "GLYPHMETRICSFLOAT is 24 bytes");

#define D3DXMESH_32BIT 0x001u
// Combines two bits, 0x200 and 0x020, for a managed index buffer and a managed vertex buffer, so
// test it against the whole mask.
#define D3DXMESH_MANAGED 0x220u

struct ID3DXMesh : IUnknown {
  // Draws only the faces whose entry in the attribute buffer equals AttribId.
  virtual HRESULT DrawSubset(DWORD AttribId) = 0;
  virtual DWORD GetNumFaces() = 0;
  virtual DWORD GetNumVertices() = 0;
  virtual DWORD GetFVF() = 0;
  virtual DWORD GetNumBytesPerVertex() = 0;
  virtual DWORD GetOptions() = 0;
  virtual HRESULT GetDevice(IDirect3DDevice9** ppDevice) = 0;
  virtual HRESULT LockVertexBuffer(DWORD Flags, LPVOID* ppData) = 0;
  virtual HRESULT UnlockVertexBuffer() = 0;
  // Check GetOptions for D3DXMESH_32BIT before casting the pointer: indices are DWORDs with it and
  // WORDs without it. Each face takes three.
  virtual HRESULT LockIndexBuffer(DWORD Flags, LPVOID* ppData) = 0;
  virtual HRESULT UnlockIndexBuffer() = 0;
  // Holds one DWORD per face, so GetNumFaces gives its length.
  virtual HRESULT LockAttributeBuffer(DWORD Flags, DWORD** ppData) = 0;
  virtual HRESULT UnlockAttributeBuffer() = 0;
};
typedef ID3DXMesh* LPD3DXMESH;
// Uses the font selected into hDC, which must be an outline font. Deviation limits how far the
// flattened curves may stray from the true outline, and Extrusion is the depth of the text.
// pGlyphMetrics, when given, needs one element per character of pText.
HRESULT WINAPI D3DXCreateTextW(IDirect3DDevice9* pDevice, HDC hDC, LPCWSTR pText,
                               FLOAT Deviation, FLOAT Extrusion, ID3DXMesh** ppMesh,
                               ID3DXBuffer** ppAdjacency, LPGLYPHMETRICSFLOAT pGlyphMetrics);
