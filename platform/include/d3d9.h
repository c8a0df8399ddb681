// The subset of Direct3D 9 that the renderer uses, for the software device on Linux. Names,
// values and record layouts are Direct3D 9's; the interfaces declare only the methods used, so
// their tables are not Direct3D's own and objects never cross to a Windows binary.
#pragma once

#include <windows.h>

// Applications pass this to Direct3DCreate9, declared at the end of this header, to say which
// header version they were built with.
#define D3D_SDK_VERSION 32u
#define D3DADAPTER_DEFAULT 0u
#define D3DENUM_WHQL_LEVEL 0x00000002u

typedef DWORD D3DCOLOR;
// Each channel is cut to its low 8 bits, not clamped, so 256 becomes 0 and 300 becomes 44. The
// cast to DWORD comes before the shift because an alpha of 0x80 or more shifted by 24 would not
// fit a signed int. D3DCOLOR_ARGB(0x80, 0x11, 0x22, 0x33) gives 0x80112233. Arguments are 0 to 255
// integers; a float 1.0f would turn into 1, not 255.
#define D3DCOLOR_ARGB(a, r, g, b)                                                        \
  ((D3DCOLOR)((((DWORD)(a) & 0xffu) << 24) | (((DWORD)(r) & 0xffu) << 16) | \
              (((DWORD)(g) & 0xffu) << 8) | ((DWORD)(b) & 0xffu)))
// Only the argument order differs: alpha comes last here but still lands in the top byte, so
// D3DCOLOR_RGBA(0x11, 0x22, 0x33, 0x80) is 0x80112233 as well.
#define D3DCOLOR_RGBA(r, g, b, a) D3DCOLOR_ARGB(a, r, g, b)
#define D3DCOLOR_XRGB(r, g, b) D3DCOLOR_ARGB(0xff, r, g, b)

// ---- results -----------------------------------------------------------------------------------
#define MAKE_D3DHRESULT(code) ((HRESULT)(0x88760000u | (DWORD)(code)))
#define D3D_OK S_OK
// These codes are decimal and go into the low 16 bits, which the base value leaves clear.
// D3DERR_INVALIDCALL, for example, is 2156 = 0x86C and becomes 0x8876086C. The top bit of the base
// is set, so each result is negative as an HRESULT and FAILED() is true for it.
#define D3DERR_WRONGTEXTUREFORMAT MAKE_D3DHRESULT(2072)
#define D3DERR_UNSUPPORTEDCOLOROPERATION MAKE_D3DHRESULT(2073)
#define D3DERR_UNSUPPORTEDCOLORARG MAKE_D3DHRESULT(2074)
#define D3DERR_UNSUPPORTEDALPHAOPERATION MAKE_D3DHRESULT(2075)
#define D3DERR_UNSUPPORTEDALPHAARG MAKE_D3DHRESULT(2076)
#define D3DERR_TOOMANYOPERATIONS MAKE_D3DHRESULT(2077)
#define D3DERR_CONFLICTINGTEXTUREFILTER MAKE_D3DHRESULT(2078)
#define D3DERR_UNSUPPORTEDFACTORVALUE MAKE_D3DHRESULT(2079)
#define D3DERR_CONFLICTINGRENDERSTATE MAKE_D3DHRESULT(2081)
#define D3DERR_UNSUPPORTEDTEXTUREFILTER MAKE_D3DHRESULT(2082)
#define D3DERR_DRIVERINTERNALERROR MAKE_D3DHRESULT(2087)
#define D3DERR_NOTFOUND MAKE_D3DHRESULT(2150)
#define D3DERR_MOREDATA MAKE_D3DHRESULT(2151)
// Direct3D 9 tells two stages of a lost device apart. With DEVICELOST the device cannot be
// restored yet and the caller has to wait; with DEVICENOTRESET it is ready for
// IDirect3DDevice9::Reset.
#define D3DERR_DEVICELOST MAKE_D3DHRESULT(2152)
#define D3DERR_DEVICENOTRESET MAKE_D3DHRESULT(2153)
#define D3DERR_NOTAVAILABLE MAKE_D3DHRESULT(2154)
// This code, like WASSTILLDRAWING below, lies outside the 2072 to 2157 run of its neighbours: 380
// is 0x17C, which gives 0x8876017C.
#define D3DERR_OUTOFVIDEOMEMORY MAKE_D3DHRESULT(380)
#define D3DERR_INVALIDDEVICE MAKE_D3DHRESULT(2155)
#define D3DERR_INVALIDCALL MAKE_D3DHRESULT(2156)
#define D3DERR_DRIVERINVALIDCALL MAKE_D3DHRESULT(2157)
#define D3DERR_WASSTILLDRAWING MAKE_D3DHRESULT(540)

// ---- enumerations (all 32-bit) -------------------------------------------------------------------
typedef enum _D3DDEVTYPE {
  D3DDEVTYPE_HAL = 1,
  D3DDEVTYPE_REF = 2,
  D3DDEVTYPE_SW = 3,
  D3DDEVTYPE_NULLREF = 4,
  // This enumerator is not a device type. A value this large makes the enum span every
  // non-negative 32-bit number, so it takes four bytes in the records below and can hold a number
  // that has no name here. The same entry closes the other enums for the same reason.
  D3DDEVTYPE_FORCE_DWORD = 0x7fffffff
} D3DDEVTYPE;

typedef enum _D3DFORMAT {
  D3DFMT_UNKNOWN = 0,
  D3DFMT_R8G8B8 = 20,
  // The name lists channels from the highest bits to the lowest, which is the layout of D3DCOLOR.
  // On a little-endian machine the bytes in memory therefore run blue, green, red, alpha, while
  // A8B8G8R8 runs red, green, blue, alpha.
  D3DFMT_A8R8G8B8 = 21,
  // An X marks bits that take up space but carry no channel: a pixel is still 32 bits wide, and
  // its top byte must not be read as alpha.
  D3DFMT_X8R8G8B8 = 22,
  D3DFMT_R5G6B5 = 23,
  D3DFMT_A8 = 28,
  D3DFMT_A8B8G8R8 = 32,
  D3DFMT_X8B8G8R8 = 33,
  D3DFMT_D16_LOCKABLE = 70,
  D3DFMT_D32 = 71,
  D3DFMT_D24S8 = 75,
  D3DFMT_D24X8 = 77,
  D3DFMT_D16 = 80,
  // The next three describe buffers rather than pixels. VERTEXDATA is what Direct3D 9 reports as
  // the format of a vertex buffer, and the INDEX formats give the width of one index, two or four
  // bytes.
  D3DFMT_VERTEXDATA = 100,
  D3DFMT_INDEX16 = 101,
  D3DFMT_INDEX32 = 102,
  D3DFMT_R16F = 111,
  D3DFMT_G16R16F = 112,
  D3DFMT_A16B16G16R16F = 113,
  D3DFMT_R32F = 114,
  D3DFMT_G32R32F = 115,
  D3DFMT_A32B32G32R32F = 116,
  D3DFMT_FORCE_DWORD = 0x7fffffff
} D3DFORMAT;

typedef enum _D3DMULTISAMPLE_TYPE {
  D3DMULTISAMPLE_NONE = 0,
  // This is the one entry whose number is not a sample count: 0 means no multisampling, and from 2
  // up the value equals the number of samples. With NONMASKABLE, the accompanying quality level
  // selects the mode instead.
  D3DMULTISAMPLE_NONMASKABLE = 1,
  D3DMULTISAMPLE_2_SAMPLES = 2,
  D3DMULTISAMPLE_3_SAMPLES = 3,
  D3DMULTISAMPLE_4_SAMPLES = 4,
  D3DMULTISAMPLE_5_SAMPLES = 5,
  D3DMULTISAMPLE_6_SAMPLES = 6,
  D3DMULTISAMPLE_7_SAMPLES = 7,
  D3DMULTISAMPLE_8_SAMPLES = 8,
  D3DMULTISAMPLE_9_SAMPLES = 9,
  D3DMULTISAMPLE_10_SAMPLES = 10,
  D3DMULTISAMPLE_11_SAMPLES = 11,
  D3DMULTISAMPLE_12_SAMPLES = 12,
  D3DMULTISAMPLE_13_SAMPLES = 13,
  D3DMULTISAMPLE_14_SAMPLES = 14,
  D3DMULTISAMPLE_15_SAMPLES = 15,
  D3DMULTISAMPLE_16_SAMPLES = 16,
  D3DMULTISAMPLE_FORCE_DWORD = 0x7fffffff
} D3DMULTISAMPLE_TYPE;

typedef enum _D3DSWAPEFFECT {
  // Numbering starts at 1, so a zero-filled D3DPRESENT_PARAMETERS holds no named swap effect and
  // the field needs setting. With DISCARD, the back buffer's contents cannot be relied on after
  // Present.
  D3DSWAPEFFECT_DISCARD = 1,
  D3DSWAPEFFECT_FLIP = 2,
  D3DSWAPEFFECT_COPY = 3,
  D3DSWAPEFFECT_FORCE_DWORD = 0x7fffffff
} D3DSWAPEFFECT;

typedef enum _D3DPOOL {
  // The pool decides what happens around a device reset in Direct3D 9: DEFAULT resources have to
  // be released before Reset and created again after it, while those in the other pools survive.
  D3DPOOL_DEFAULT = 0,
  D3DPOOL_MANAGED = 1,
  D3DPOOL_SYSTEMMEM = 2,
  D3DPOOL_SCRATCH = 3,
  D3DPOOL_FORCE_DWORD = 0x7fffffff
} D3DPOOL;

typedef enum _D3DRESOURCETYPE {
  D3DRTYPE_SURFACE = 1,
  D3DRTYPE_VOLUME = 2,
  D3DRTYPE_TEXTURE = 3,
  D3DRTYPE_VOLUMETEXTURE = 4,
  D3DRTYPE_CUBETEXTURE = 5,
  D3DRTYPE_VERTEXBUFFER = 6,
  D3DRTYPE_INDEXBUFFER = 7,
  D3DRTYPE_FORCE_DWORD = 0x7fffffff
} D3DRESOURCETYPE;

typedef enum _D3DBACKBUFFER_TYPE {
  D3DBACKBUFFER_TYPE_MONO = 0,
  D3DBACKBUFFER_TYPE_FORCE_DWORD = 0x7fffffff
} D3DBACKBUFFER_TYPE;

typedef enum _D3DRENDERSTATETYPE {
  // The numbers are sparse: nothing is named between 9 and 14, for instance. A number below
  // D3D_RENDERSTATE_COUNT is therefore a usable table index but not necessarily a named state.
  D3DRS_ZENABLE = 7,
  D3DRS_FILLMODE = 8,
  D3DRS_SHADEMODE = 9,
  D3DRS_ZWRITEENABLE = 14,
  D3DRS_ALPHATESTENABLE = 15,
  D3DRS_LASTPIXEL = 16,
  D3DRS_SRCBLEND = 19,
  D3DRS_DESTBLEND = 20,
  D3DRS_CULLMODE = 22,
  D3DRS_ZFUNC = 23,
  D3DRS_ALPHAREF = 24,
  D3DRS_ALPHAFUNC = 25,
  D3DRS_DITHERENABLE = 26,
  D3DRS_ALPHABLENDENABLE = 27,
  D3DRS_FOGENABLE = 28,
  D3DRS_SPECULARENABLE = 29,
  D3DRS_FOGCOLOR = 34,
  D3DRS_FOGTABLEMODE = 35,
  // FOGSTART, FOGEND and FOGDENSITY are floats, yet SetRenderState takes a DWORD. The caller
  // passes the float's bit pattern, not a converted number: 1.0f travels as 0x3f800000, whereas a
  // plain cast would send 1. POINTSIZE, SLOPESCALEDEPTHBIAS and DEPTHBIAS work the same way.
  D3DRS_FOGSTART = 36,
  D3DRS_FOGEND = 37,
  D3DRS_FOGDENSITY = 38,
  D3DRS_RANGEFOGENABLE = 48,
  D3DRS_STENCILENABLE = 52,
  D3DRS_STENCILFAIL = 53,
  D3DRS_STENCILZFAIL = 54,
  D3DRS_STENCILPASS = 55,
  D3DRS_STENCILFUNC = 56,
  D3DRS_STENCILREF = 57,
  D3DRS_STENCILMASK = 58,
  D3DRS_STENCILWRITEMASK = 59,
  D3DRS_TEXTUREFACTOR = 60,
  // WRAP0 to WRAP7 are consecutive, so the state for texture coordinate set n is D3DRS_WRAP0 + n,
  // with n from 0 to 7.
  D3DRS_WRAP0 = 128,
  D3DRS_WRAP1 = 129,
  D3DRS_WRAP2 = 130,
  D3DRS_WRAP3 = 131,
  D3DRS_WRAP4 = 132,
  D3DRS_WRAP5 = 133,
  D3DRS_WRAP6 = 134,
  D3DRS_WRAP7 = 135,
  D3DRS_CLIPPING = 136,
  D3DRS_LIGHTING = 137,
  D3DRS_AMBIENT = 139,
  D3DRS_FOGVERTEXMODE = 140,
  D3DRS_COLORVERTEX = 141,
  D3DRS_LOCALVIEWER = 142,
  D3DRS_NORMALIZENORMALS = 143,
  D3DRS_DIFFUSEMATERIALSOURCE = 145,
  D3DRS_SPECULARMATERIALSOURCE = 146,
  D3DRS_AMBIENTMATERIALSOURCE = 147,
  D3DRS_EMISSIVEMATERIALSOURCE = 148,
  D3DRS_VERTEXBLEND = 151,
  D3DRS_CLIPPLANEENABLE = 152,
  D3DRS_POINTSIZE = 154,
  D3DRS_MULTISAMPLEANTIALIAS = 161,
  D3DRS_MULTISAMPLEMASK = 162,
  // The value is a mask of the D3DCOLORWRITEENABLE bits below; 0xf writes all four channels and 0
  // leaves the colour target untouched.
  D3DRS_COLORWRITEENABLE = 168,
  D3DRS_BLENDOP = 171,
  D3DRS_SCISSORTESTENABLE = 174,
  D3DRS_SLOPESCALEDEPTHBIAS = 175,
  // While this is on, the CCW_ states that follow govern counter-clockwise triangles and the plain
  // stencil states govern clockwise ones. The reference value and both masks have no CCW_ twin and
  // are shared.
  D3DRS_TWOSIDEDSTENCILMODE = 185,
  D3DRS_CCW_STENCILFAIL = 186,
  D3DRS_CCW_STENCILZFAIL = 187,
  D3DRS_CCW_STENCILPASS = 188,
  D3DRS_CCW_STENCILFUNC = 189,
  D3DRS_COLORWRITEENABLE1 = 190,
  D3DRS_COLORWRITEENABLE2 = 191,
  D3DRS_COLORWRITEENABLE3 = 192,
  D3DRS_BLENDFACTOR = 193,
  D3DRS_SRGBWRITEENABLE = 194,
  D3DRS_DEPTHBIAS = 195,
  // While this is off, alpha blends with the same factors and operation as colour, and the three
  // ALPHA states after it have no effect.
  D3DRS_SEPARATEALPHABLENDENABLE = 206,
  D3DRS_SRCBLENDALPHA = 207,
  D3DRS_DESTBLENDALPHA = 208,
  // This is the highest state number, so the flat table needs 210 entries. A state added above 209
  // requires raising D3D_RENDERSTATE_COUNT too.
  D3DRS_BLENDOPALPHA = 209,
  D3DRS_FORCE_DWORD = 0x7fffffff
} D3DRENDERSTATETYPE;
// Render states are numbered below this bound; the device keeps them in a flat table.
#define D3D_RENDERSTATE_COUNT 210

typedef enum _D3DZBUFFERTYPE {
  D3DZB_FALSE = 0,
  D3DZB_TRUE = 1,
  D3DZB_USEW = 2,
  D3DZB_FORCE_DWORD = 0x7fffffff
} D3DZBUFFERTYPE;

typedef enum _D3DFILLMODE {
  D3DFILL_POINT = 1,
  D3DFILL_WIREFRAME = 2,
  D3DFILL_SOLID = 3,
  D3DFILL_FORCE_DWORD = 0x7fffffff
} D3DFILLMODE;

typedef enum _D3DSHADEMODE {
  D3DSHADE_FLAT = 1,
  D3DSHADE_GOURAUD = 2,
  D3DSHADE_PHONG = 3,
  D3DSHADE_FORCE_DWORD = 0x7fffffff
} D3DSHADEMODE;

typedef enum _D3DBLEND {
  // A factor n corresponds to capability bit 1 << (n - 1) among the D3DPBLENDCAPS values: SRCALPHA
  // is 5 and its bit is 0x10. INVBLENDFACTOR is the exception, as it has no bit of its own and
  // shares that of BLENDFACTOR.
  D3DBLEND_ZERO = 1,
  D3DBLEND_ONE = 2,
  D3DBLEND_SRCCOLOR = 3,
  D3DBLEND_INVSRCCOLOR = 4,
  D3DBLEND_SRCALPHA = 5,
  D3DBLEND_INVSRCALPHA = 6,
  D3DBLEND_DESTALPHA = 7,
  D3DBLEND_INVDESTALPHA = 8,
  D3DBLEND_DESTCOLOR = 9,
  D3DBLEND_INVDESTCOLOR = 10,
  // The colour factor is the smaller of source alpha and one minus destination alpha, and the
  // alpha factor is 1. With source alpha 0.7 and destination alpha 0.6, colour is scaled by 0.4.
  D3DBLEND_SRCALPHASAT = 11,
  // Given as the source factor, this fixes both sides, source alpha for the source and its inverse
  // for the destination, and overrides the separately set destination factor.
  D3DBLEND_BOTHSRCALPHA = 12,
  D3DBLEND_BOTHINVSRCALPHA = 13,
  D3DBLEND_BLENDFACTOR = 14,
  D3DBLEND_INVBLENDFACTOR = 15,
  D3DBLEND_FORCE_DWORD = 0x7fffffff
} D3DBLEND;

typedef enum _D3DBLENDOP {
  D3DBLENDOP_ADD = 1,
  // SUBTRACT is source minus destination and REVSUBTRACT is destination minus source, each after
  // the factors are applied. MIN and MAX compare the two colours without applying the factors.
  D3DBLENDOP_SUBTRACT = 2,
  D3DBLENDOP_REVSUBTRACT = 3,
  D3DBLENDOP_MIN = 4,
  D3DBLENDOP_MAX = 5,
  D3DBLENDOP_FORCE_DWORD = 0x7fffffff
} D3DBLENDOP;

typedef enum _D3DCMPFUNC {
  // The incoming value is the left operand, so LESS passes when the new depth is below the stored
  // one. The value minus 1 also reads as three bits, for less (1), equal (2) and greater (4):
  // LESSEQUAL is 4, and 4 - 1 = 3 = less or equal. The matching D3DPCMPCAPS bit is 1 << (value -
  // 1).
  D3DCMP_NEVER = 1,
  D3DCMP_LESS = 2,
  D3DCMP_EQUAL = 3,
  D3DCMP_LESSEQUAL = 4,
  D3DCMP_GREATER = 5,
  D3DCMP_NOTEQUAL = 6,
  D3DCMP_GREATEREQUAL = 7,
  D3DCMP_ALWAYS = 8,
  D3DCMP_FORCE_DWORD = 0x7fffffff
} D3DCMPFUNC;

typedef enum _D3DSTENCILOP {
  D3DSTENCILOP_KEEP = 1,
  D3DSTENCILOP_ZERO = 2,
  D3DSTENCILOP_REPLACE = 3,
  // The SAT forms stop at the ends of the stencil range, while INCR and DECR at the end of the
  // list wrap around. In an 8-bit buffer, INCRSAT keeps 255 at 255 and INCR turns it into 0.
  D3DSTENCILOP_INCRSAT = 4,
  D3DSTENCILOP_DECRSAT = 5,
  D3DSTENCILOP_INVERT = 6,
  D3DSTENCILOP_INCR = 7,
  D3DSTENCILOP_DECR = 8,
  D3DSTENCILOP_FORCE_DWORD = 0x7fffffff
} D3DSTENCILOP;

typedef enum _D3DCULL {
  // The value names the winding that is thrown away, not the one that is kept. The capability bit
  // is 1 << (value + 3), so CCW, which is 3, maps to 0x40.
  D3DCULL_NONE = 1,
  D3DCULL_CW = 2,
  D3DCULL_CCW = 3,
  D3DCULL_FORCE_DWORD = 0x7fffffff
} D3DCULL;

typedef enum _D3DMATERIALCOLORSOURCE {
  // This chooses where lighting takes a material colour from: the D3DMATERIAL9 record, or the
  // vertex's diffuse (COLOR1) or specular (COLOR2) colour. The vertex sources count only while
  // D3DRS_COLORVERTEX is on.
  D3DMCS_MATERIAL = 0,
  D3DMCS_COLOR1 = 1,
  D3DMCS_COLOR2 = 2,
  D3DMCS_FORCE_DWORD = 0x7fffffff
} D3DMATERIALCOLORSOURCE;

typedef enum _D3DLIGHTTYPE {
  // The type decides which D3DLIGHT9 fields matter: a point light has no use for Direction, a
  // directional light none for Position, Range or attenuation, and only a spot light uses Theta,
  // Phi and Falloff.
  D3DLIGHT_POINT = 1,
  D3DLIGHT_SPOT = 2,
  D3DLIGHT_DIRECTIONAL = 3,
  D3DLIGHT_FORCE_DWORD = 0x7fffffff
} D3DLIGHTTYPE;

typedef enum _D3DPRIMITIVETYPE {
  // Draw calls count primitives, not vertices. For n primitives the vertices needed are n for
  // points, 2n for a line list, n + 1 for a line strip, 3n for a triangle list and n + 2 for a
  // triangle strip or fan. Two triangles thus take six vertices as a list but four as a strip.
  D3DPT_POINTLIST = 1,
  D3DPT_LINELIST = 2,
  D3DPT_LINESTRIP = 3,
  D3DPT_TRIANGLELIST = 4,
  D3DPT_TRIANGLESTRIP = 5,
  D3DPT_TRIANGLEFAN = 6,
  D3DPT_FORCE_DWORD = 0x7fffffff
} D3DPRIMITIVETYPE;

typedef enum _D3DTRANSFORMSTATETYPE {
  D3DTS_VIEW = 2,
  D3DTS_PROJECTION = 3,
  // The eight texture matrices are consecutive, so stage n uses D3DTS_TEXTURE0 + n.
  D3DTS_TEXTURE0 = 16,
  D3DTS_TEXTURE1 = 17,
  D3DTS_TEXTURE2 = 18,
  D3DTS_TEXTURE3 = 19,
  D3DTS_TEXTURE4 = 20,
  D3DTS_TEXTURE5 = 21,
  D3DTS_TEXTURE6 = 22,
  D3DTS_TEXTURE7 = 23,
  D3DTS_FORCE_DWORD = 0x7fffffff
} D3DTRANSFORMSTATETYPE;
// World matrices are numbered from 256, clear of the view, projection and texture slots: index 0
// gives 256 and index 3 gives 259. The cast yields values with no enumerator, which stays well
// defined because FORCE_DWORD widens the enum's range; 23 as the largest value would limit it to 0
// to 31.
#define D3DTS_WORLDMATRIX(index) (D3DTRANSFORMSTATETYPE)((index) + 256)
#define D3DTS_WORLD D3DTS_WORLDMATRIX(0)

typedef enum _D3DTEXTURESTAGESTATETYPE {
  D3DTSS_COLOROP = 1,
  D3DTSS_COLORARG1 = 2,
  D3DTSS_COLORARG2 = 3,
  D3DTSS_ALPHAOP = 4,
  D3DTSS_ALPHAARG1 = 5,
  D3DTSS_ALPHAARG2 = 6,
  // The four matrix entries and the two luminance values (LSCALE, LOFFSET) are floats passed as
  // raw bits in a DWORD, like the fog distances among the render states.
  D3DTSS_BUMPENVMAT00 = 7,
  D3DTSS_BUMPENVMAT01 = 8,
  D3DTSS_BUMPENVMAT10 = 9,
  D3DTSS_BUMPENVMAT11 = 10,
  D3DTSS_TEXCOORDINDEX = 11,
  D3DTSS_BUMPENVLSCALE = 22,
  D3DTSS_BUMPENVLOFFSET = 23,
  D3DTSS_TEXTURETRANSFORMFLAGS = 24,
  // Argument 0 is the third operand, needed by the operations that take three inputs, MULTIPLYADD
  // and LERP. It was numbered after arguments 1 and 2, so the three are not consecutive.
  D3DTSS_COLORARG0 = 26,
  D3DTSS_ALPHAARG0 = 27,
  // This selects whether a stage's result goes to D3DTA_CURRENT or to D3DTA_TEMP, from where a
  // later stage can read it.
  D3DTSS_RESULTARG = 28,
  D3DTSS_CONSTANT = 32,
  D3DTSS_FORCE_DWORD = 0x7fffffff
} D3DTEXTURESTAGESTATETYPE;
// One more than the highest state, D3DTSS_CONSTANT at 32, so a table of this size can be indexed
// by the state number directly; slot 0 and the gaps have no named state.
#define D3D_TEXTURESTAGESTATE_COUNT 33

typedef enum _D3DTEXTUREOP {
  // As a colour operation, DISABLE ends the cascade: this stage and those after it do nothing,
  // whatever their own settings. An operation n has capability bit 1 << (n - 1), so LERP, which is
  // 26, maps to 0x02000000; operations 18 to 23 have no bit defined here.
  D3DTOP_DISABLE = 1,
  D3DTOP_SELECTARG1 = 2,
  D3DTOP_SELECTARG2 = 3,
  D3DTOP_MODULATE = 4,
  D3DTOP_MODULATE2X = 5,
  D3DTOP_MODULATE4X = 6,
  D3DTOP_ADD = 7,
  // Subtracting 0.5 from the sum lets one argument act as a signed offset: 0.6 and 0.3 give 0.4,
  // and an argument of 0.5 changes nothing. ADDSIGNED2X doubles that result.
  D3DTOP_ADDSIGNED = 8,
  D3DTOP_ADDSIGNED2X = 9,
  D3DTOP_SUBTRACT = 10,
  // Computes a + b - a * b, which approaches 1 without passing it: 0.5 and 0.5 give 0.75 where ADD
  // would give 1.
  D3DTOP_ADDSMOOTH = 11,
  // The BLEND operations mix arg1 * alpha + arg2 * (1 - alpha) and differ in where alpha comes
  // from. The PM variant expects arg1 to be multiplied by alpha already and so leaves out the
  // first multiplication.
  D3DTOP_BLENDDIFFUSEALPHA = 12,
  D3DTOP_BLENDTEXTUREALPHA = 13,
  D3DTOP_BLENDFACTORALPHA = 14,
  D3DTOP_BLENDTEXTUREALPHAPM = 15,
  D3DTOP_BLENDCURRENTALPHA = 16,
  D3DTOP_PREMODULATE = 17,
  D3DTOP_MODULATEALPHA_ADDCOLOR = 18,
  D3DTOP_MODULATECOLOR_ADDALPHA = 19,
  D3DTOP_MODULATEINVALPHA_ADDCOLOR = 20,
  D3DTOP_MODULATEINVCOLOR_ADDALPHA = 21,
  D3DTOP_BUMPENVMAP = 22,
  D3DTOP_BUMPENVMAPLUMINANCE = 23,
  // Both arguments are read as signed vectors with 0.5 standing for zero, and the dot product is
  // copied to all channels. This is why normals have to be packed into the 0 to 1 range before
  // use.
  D3DTOP_DOTPRODUCT3 = 24,
  // MULTIPLYADD gives arg0 + arg1 * arg2. LERP gives arg0 * arg1 + (1 - arg0) * arg2, so an arg0
  // of 0.25 takes a quarter of arg1 and three quarters of arg2.
  D3DTOP_MULTIPLYADD = 25,
  D3DTOP_LERP = 26,
  D3DTOP_FORCE_DWORD = 0x7fffffff
} D3DTEXTUREOP;

// An argument is a source number in the low four bits plus optional modifier flags, so the mask
// has to be applied before comparing. D3DTA_TEXTURE | D3DTA_COMPLEMENT is 0x12; masked it is 2,
// the texture.
#define D3DTA_SELECTMASK 0x0000000fu
#define D3DTA_DIFFUSE 0x00000000u
// CURRENT is the result of the preceding stage. Stage 0 has none before it, and there it stands
// for the diffuse colour.
#define D3DTA_CURRENT 0x00000001u
#define D3DTA_TEXTURE 0x00000002u
// TFACTOR is one colour shared by all stages, set through D3DRS_TEXTUREFACTOR, while CONSTANT is
// kept per stage in D3DTSS_CONSTANT.
#define D3DTA_TFACTOR 0x00000003u
#define D3DTA_SPECULAR 0x00000004u
#define D3DTA_TEMP 0x00000005u
#define D3DTA_CONSTANT 0x00000006u
// COMPLEMENT replaces the value x with 1 - x, and ALPHAREPLICATE copies alpha into the colour
// channels. When both are set, alpha is copied first and then inverted.
#define D3DTA_COMPLEMENT 0x00000010u
#define D3DTA_ALPHAREPLICATE 0x00000020u

typedef enum _D3DSAMPLERSTATETYPE {
  D3DSAMP_ADDRESSU = 1,
  D3DSAMP_ADDRESSV = 2,
  D3DSAMP_ADDRESSW = 3,
  D3DSAMP_BORDERCOLOR = 4,
  D3DSAMP_MAGFILTER = 5,
  D3DSAMP_MINFILTER = 6,
  D3DSAMP_MIPFILTER = 7,
  // Another float handed over as raw bits in the DWORD: a bias of -1.0f is sent as 0xbf800000.
  D3DSAMP_MIPMAPLODBIAS = 8,
  // Despite the name, this is the most detailed level allowed, and level 0 is the largest image. A
  // value of 2 keeps levels 0 and 1 from being sampled.
  D3DSAMP_MAXMIPLEVEL = 9,
  D3DSAMP_MAXANISOTROPY = 10,
  D3DSAMP_SRGBTEXTURE = 11,
  D3DSAMP_ELEMENTINDEX = 12,
  D3DSAMP_DMAPOFFSET = 13,
  D3DSAMP_FORCE_DWORD = 0x7fffffff
} D3DSAMPLERSTATETYPE;
// One more than the highest sampler state, DMAPOFFSET at 13, so state numbers index the table
// without an offset.
#define D3D_SAMPLERSTATE_COUNT 14

typedef enum _D3DTEXTUREADDRESS {
  // For a coordinate of 1.25, WRAP samples at 0.25, MIRROR at 0.75 and CLAMP at 1. The
  // D3DPTADDRESSCAPS bit is 1 << (value - 1) for the first four modes, but MIRRORONCE uses 0x20
  // because 0x10 means INDEPENDENTUV.
  D3DTADDRESS_WRAP = 1,
  D3DTADDRESS_MIRROR = 2,
  D3DTADDRESS_CLAMP = 3,
  D3DTADDRESS_BORDER = 4,
  D3DTADDRESS_MIRRORONCE = 5,
  D3DTADDRESS_FORCE_DWORD = 0x7fffffff
} D3DTEXTUREADDRESS;

typedef enum _D3DTEXTUREFILTERTYPE {
  // NONE is meaningful for the mip filter, where it turns mipmapping off and samples the largest
  // permitted level. The numbers jump from 3 to 6, while the matching capability bits carry on
  // without a gap, so a filter's bit cannot be found by shifting for every value.
  D3DTEXF_NONE = 0,
  D3DTEXF_POINT = 1,
  D3DTEXF_LINEAR = 2,
  D3DTEXF_ANISOTROPIC = 3,
  D3DTEXF_PYRAMIDALQUAD = 6,
  D3DTEXF_GAUSSIANQUAD = 7,
  D3DTEXF_FORCE_DWORD = 0x7fffffff
} D3DTEXTUREFILTERTYPE;

// ---- flags -----------------------------------------------------------------------------------------
#define D3DCREATE_FPU_PRESERVE 0x00000002u
#define D3DCREATE_MULTITHREADED 0x00000004u
#define D3DCREATE_PUREDEVICE 0x00000010u
// Direct3D 9 expects exactly one of the three VERTEXPROCESSING flags at device creation; the other
// D3DCREATE flags are combined with it.
#define D3DCREATE_SOFTWARE_VERTEXPROCESSING 0x00000020u
#define D3DCREATE_HARDWARE_VERTEXPROCESSING 0x00000040u
#define D3DCREATE_MIXED_VERTEXPROCESSING 0x00000080u

#define D3DPRESENT_INTERVAL_DEFAULT 0x00000000u
#define D3DPRESENT_INTERVAL_ONE 0x00000001u
#define D3DPRESENT_INTERVAL_TWO 0x00000002u
// IMMEDIATE presents without waiting for the display's refresh. It is the top bit rather than the
// next number, so it cannot be treated as an interval count.
#define D3DPRESENT_INTERVAL_IMMEDIATE 0x80000000u
#define D3DPRESENTFLAG_LOCKABLE_BACKBUFFER 0x00000001u
#define D3DPRESENTFLAG_DISCARD_DEPTHSTENCIL 0x00000002u

#define D3DUSAGE_RENDERTARGET 0x00000001u
#define D3DUSAGE_DEPTHSTENCIL 0x00000002u
#define D3DUSAGE_WRITEONLY 0x00000008u
#define D3DUSAGE_SOFTWAREPROCESSING 0x00000010u
#define D3DUSAGE_DONOTCLIP 0x00000020u
#define D3DUSAGE_DYNAMIC 0x00000200u
#define D3DUSAGE_AUTOGENMIPMAP 0x00000400u

#define D3DLOCK_READONLY 0x00000010u
#define D3DLOCK_NOSYSLOCK 0x00000800u
// NOOVERWRITE promises that the caller leaves data used by earlier draws alone, and DISCARD gives
// up the old contents entirely. Either lets a dynamic buffer be filled without waiting for pending
// draws, but a caller that breaks the promise can corrupt them.
#define D3DLOCK_NOOVERWRITE 0x00001000u
#define D3DLOCK_DISCARD 0x00002000u
#define D3DLOCK_DONOTWAIT 0x00004000u
#define D3DLOCK_NO_DIRTY_UPDATE 0x00008000u

// These are combined to clear several buffers in one call. By Direct3D 9's rules, asking for depth
// or stencil without a surface that has it makes Clear fail, so the flags should follow the depth
// format in use.
#define D3DCLEAR_TARGET 0x00000001u
#define D3DCLEAR_ZBUFFER 0x00000002u
#define D3DCLEAR_STENCIL 0x00000004u

// Red is the lowest bit here, the reverse of D3DCOLOR, where blue is lowest. A mask cannot be made
// by shifting a colour's channel position.
#define D3DCOLORWRITEENABLE_RED (1u << 0)
#define D3DCOLORWRITEENABLE_GREEN (1u << 1)
#define D3DCOLORWRITEENABLE_BLUE (1u << 2)
#define D3DCOLORWRITEENABLE_ALPHA (1u << 3)

#define D3DFVF_RESERVED0 0x001u
// The position kind is a code spread over bits 1 to 3 and 14, not a set of flags. Mask first and
// then compare for equality, because other Direct3D 9 position codes contain the XYZ or XYZRHW bit
// without meaning that kind.
#define D3DFVF_POSITION_MASK 0x400Eu
#define D3DFVF_XYZ 0x002u
// XYZRHW vertices are already in screen space with four floats, so they skip the world, view and
// projection transforms.
#define D3DFVF_XYZRHW 0x004u
#define D3DFVF_NORMAL 0x010u
#define D3DFVF_PSIZE 0x020u
// Fields lie in the vertex in a fixed order whatever order the flags are combined in: position,
// normal, point size, diffuse, specular, texture coordinates. XYZRHW | DIFFUSE is 0x044 and takes
// 16 + 4 = 20 bytes per vertex.
#define D3DFVF_DIFFUSE 0x040u
#define D3DFVF_SPECULAR 0x080u
// The number of coordinate sets is a count in bits 8 to 11. XYZ | NORMAL | TEX1 is 0x112; (0x112 &
// 0xf00) >> 8 gives 1. TEX1 and TEX2 are not flags: combining them gives 0x300, three sets.
#define D3DFVF_TEXCOUNT_MASK 0xf00u
#define D3DFVF_TEXCOUNT_SHIFT 8
#define D3DFVF_TEX0 0x000u
#define D3DFVF_TEX1 0x100u
#define D3DFVF_TEX2 0x200u

// ---- capability bits ---------------------------------------------------------------------------------
#define D3DCAPS3_ALPHA_FULLSCREEN_FLIP_OR_DISCARD 0x00000020u
#define D3DCAPS3_LINEAR_TO_SRGB_PRESENTATION 0x00000080u
#define D3DCAPS3_COPY_TO_VIDMEM 0x00000100u
#define D3DCAPS3_COPY_TO_SYSTEMMEM 0x00000200u

#define D3DDEVCAPS_EXECUTESYSTEMMEMORY 0x00000010u
#define D3DDEVCAPS_TLVERTEXSYSTEMMEMORY 0x00000040u
#define D3DDEVCAPS_TEXTURESYSTEMMEMORY 0x00000100u
#define D3DDEVCAPS_DRAWPRIMTLVERTEX 0x00000400u
#define D3DDEVCAPS_CANRENDERAFTERFLIP 0x00000800u
#define D3DDEVCAPS_DRAWPRIMITIVES2 0x00002000u
#define D3DDEVCAPS_DRAWPRIMITIVES2EX 0x00008000u
// Applications commonly test this bit to choose between hardware and software vertex processing
// when they create the device.
#define D3DDEVCAPS_HWTRANSFORMANDLIGHT 0x00010000u
#define D3DDEVCAPS_PUREDEVICE 0x00100000u
#define D3DDEVCAPS_HWRASTERIZATION 0x00080000u

#define D3DDEVCAPS2_STREAMOFFSET 0x00000001u
#define D3DDEVCAPS2_CAN_STRETCHRECT_FROM_TEXTURES 0x00000010u

#define D3DPMISCCAPS_MASKZ 0x00000002u
#define D3DPMISCCAPS_CULLNONE 0x00000010u
#define D3DPMISCCAPS_CULLCW 0x00000020u
#define D3DPMISCCAPS_CULLCCW 0x00000040u
#define D3DPMISCCAPS_COLORWRITEENABLE 0x00000080u
#define D3DPMISCCAPS_CLIPTLVERTS 0x00000200u
#define D3DPMISCCAPS_BLENDOP 0x00000800u
#define D3DPMISCCAPS_SEPARATEALPHABLEND 0x00020000u

#define D3DPRASTERCAPS_DITHER 0x00000001u
#define D3DPRASTERCAPS_ZTEST 0x00000010u
#define D3DPRASTERCAPS_MIPMAPLODBIAS 0x00002000u
#define D3DPRASTERCAPS_SCISSORTEST 0x01000000u

#define D3DPCMPCAPS_NEVER 0x00000001u
#define D3DPCMPCAPS_LESS 0x00000002u
#define D3DPCMPCAPS_EQUAL 0x00000004u
#define D3DPCMPCAPS_LESSEQUAL 0x00000008u
#define D3DPCMPCAPS_GREATER 0x00000010u
#define D3DPCMPCAPS_NOTEQUAL 0x00000020u
#define D3DPCMPCAPS_GREATEREQUAL 0x00000040u
#define D3DPCMPCAPS_ALWAYS 0x00000080u

#define D3DPBLENDCAPS_ZERO 0x00000001u
#define D3DPBLENDCAPS_ONE 0x00000002u
#define D3DPBLENDCAPS_SRCCOLOR 0x00000004u
#define D3DPBLENDCAPS_INVSRCCOLOR 0x00000008u
#define D3DPBLENDCAPS_SRCALPHA 0x00000010u
#define D3DPBLENDCAPS_INVSRCALPHA 0x00000020u
#define D3DPBLENDCAPS_DESTALPHA 0x00000040u
#define D3DPBLENDCAPS_INVDESTALPHA 0x00000080u
#define D3DPBLENDCAPS_DESTCOLOR 0x00000100u
#define D3DPBLENDCAPS_INVDESTCOLOR 0x00000200u
#define D3DPBLENDCAPS_SRCALPHASAT 0x00000400u
#define D3DPBLENDCAPS_BOTHSRCALPHA 0x00000800u
#define D3DPBLENDCAPS_BOTHINVSRCALPHA 0x00001000u
#define D3DPBLENDCAPS_BLENDFACTOR 0x00002000u

#define D3DPSHADECAPS_COLORGOURAUDRGB 0x00000008u
#define D3DPSHADECAPS_SPECULARGOURAUDRGB 0x00000200u
#define D3DPSHADECAPS_ALPHAGOURAUDBLEND 0x00004000u

#define D3DPTEXTURECAPS_PERSPECTIVE 0x00000001u
// POW2 and SQUAREONLY are restrictions, so a set bit means less is allowed. POW2 together with
// NONPOW2CONDITIONAL permits other sizes under conditions, and POW2 clear means no power-of-two
// limit.
#define D3DPTEXTURECAPS_POW2 0x00000002u
#define D3DPTEXTURECAPS_ALPHA 0x00000004u
#define D3DPTEXTURECAPS_SQUAREONLY 0x00000020u
#define D3DPTEXTURECAPS_TEXREPEATNOTSCALEDBYSIZE 0x00000040u
#define D3DPTEXTURECAPS_NONPOW2CONDITIONAL 0x00000100u
#define D3DPTEXTURECAPS_PROJECTED 0x00000400u
#define D3DPTEXTURECAPS_MIPMAP 0x00004000u

// One mask holds three groups: minification starts at bit 8, mipmapping at bit 16 and
// magnification at bit 24. Within the min and mag groups the filters follow the same order.
#define D3DPTFILTERCAPS_MINFPOINT 0x00000100u
#define D3DPTFILTERCAPS_MINFLINEAR 0x00000200u
#define D3DPTFILTERCAPS_MINFANISOTROPIC 0x00000400u
#define D3DPTFILTERCAPS_MINFPYRAMIDALQUAD 0x00000800u
#define D3DPTFILTERCAPS_MINFGAUSSIANQUAD 0x00001000u
#define D3DPTFILTERCAPS_MIPFPOINT 0x00010000u
#define D3DPTFILTERCAPS_MIPFLINEAR 0x00020000u
#define D3DPTFILTERCAPS_MAGFPOINT 0x01000000u
#define D3DPTFILTERCAPS_MAGFLINEAR 0x02000000u
#define D3DPTFILTERCAPS_MAGFANISOTROPIC 0x04000000u
#define D3DPTFILTERCAPS_MAGFPYRAMIDALQUAD 0x08000000u
#define D3DPTFILTERCAPS_MAGFGAUSSIANQUAD 0x10000000u

#define D3DPTADDRESSCAPS_WRAP 0x00000001u
#define D3DPTADDRESSCAPS_MIRROR 0x00000002u
#define D3DPTADDRESSCAPS_CLAMP 0x00000004u
#define D3DPTADDRESSCAPS_BORDER 0x00000008u
#define D3DPTADDRESSCAPS_INDEPENDENTUV 0x00000010u
#define D3DPTADDRESSCAPS_MIRRORONCE 0x00000020u

#define D3DSTENCILCAPS_KEEP 0x00000001u
#define D3DSTENCILCAPS_ZERO 0x00000002u
#define D3DSTENCILCAPS_REPLACE 0x00000004u
#define D3DSTENCILCAPS_INCRSAT 0x00000008u
#define D3DSTENCILCAPS_DECRSAT 0x00000010u
#define D3DSTENCILCAPS_INVERT 0x00000020u
#define D3DSTENCILCAPS_INCR 0x00000040u
#define D3DSTENCILCAPS_DECR 0x00000080u
// Unlike the eight bits before it, which match D3DSTENCILOP value n as 1 << (n - 1), this one
// reports support for D3DRS_TWOSIDEDSTENCILMODE.
#define D3DSTENCILCAPS_TWOSIDED 0x00000100u

// The low 16 bits of FVFCaps are a number, the count of texture coordinate sets supported, so they
// are read with this mask and not tested bit by bit.
#define D3DFVFCAPS_TEXCOORDCOUNTMASK 0x0000ffffu
#define D3DFVFCAPS_DONOTSTRIPELEMENTS 0x00080000u

#define D3DTEXOPCAPS_DISABLE 0x00000001u
#define D3DTEXOPCAPS_SELECTARG1 0x00000002u
#define D3DTEXOPCAPS_SELECTARG2 0x00000004u
#define D3DTEXOPCAPS_MODULATE 0x00000008u
#define D3DTEXOPCAPS_MODULATE2X 0x00000010u
#define D3DTEXOPCAPS_MODULATE4X 0x00000020u
#define D3DTEXOPCAPS_ADD 0x00000040u
#define D3DTEXOPCAPS_ADDSIGNED 0x00000080u
#define D3DTEXOPCAPS_ADDSIGNED2X 0x00000100u
#define D3DTEXOPCAPS_SUBTRACT 0x00000200u
#define D3DTEXOPCAPS_ADDSMOOTH 0x00000400u
#define D3DTEXOPCAPS_BLENDDIFFUSEALPHA 0x00000800u
#define D3DTEXOPCAPS_BLENDTEXTUREALPHA 0x00001000u
#define D3DTEXOPCAPS_BLENDFACTORALPHA 0x00002000u
#define D3DTEXOPCAPS_BLENDTEXTUREALPHAPM 0x00004000u
#define D3DTEXOPCAPS_BLENDCURRENTALPHA 0x00008000u
#define D3DTEXOPCAPS_PREMODULATE 0x00010000u
#define D3DTEXOPCAPS_DOTPRODUCT3 0x00800000u
#define D3DTEXOPCAPS_MULTIPLYADD 0x01000000u
#define D3DTEXOPCAPS_LERP 0x02000000u

#define D3DVTXPCAPS_TEXGEN 0x00000001u
#define D3DVTXPCAPS_MATERIALSOURCE7 0x00000002u
#define D3DVTXPCAPS_DIRECTIONALLIGHTS 0x00000008u
#define D3DVTXPCAPS_POSITIONALLIGHTS 0x00000010u
#define D3DVTXPCAPS_LOCALVIEWER 0x00000020u

#define D3DPRESENT_BACK_BUFFERS_MAX 3u

// ---- records --------------------------------------------------------------------------------------------
typedef struct _D3DVSHADERCAPS2_0 {
  DWORD Caps;
  INT DynamicFlowControlDepth;
  INT NumTemps;
  INT StaticFlowControlDepth;
} D3DVSHADERCAPS2_0;

typedef struct _D3DPSHADERCAPS2_0 {
  DWORD Caps;
  INT DynamicFlowControlDepth;
  INT NumTemps;
  INT StaticFlowControlDepth;
  INT NumInstructionSlots;
} D3DPSHADERCAPS2_0;

typedef struct _D3DCAPS9 {
  D3DDEVTYPE DeviceType;
  UINT AdapterOrdinal;
  DWORD Caps;
  DWORD Caps2;
  DWORD Caps3;
  DWORD PresentationIntervals;
  DWORD CursorCaps;
  DWORD DevCaps;
  DWORD PrimitiveMiscCaps;
  DWORD RasterCaps;
  DWORD ZCmpCaps;
  DWORD SrcBlendCaps;
  DWORD DestBlendCaps;
  DWORD AlphaCmpCaps;
  DWORD ShadeCaps;
  DWORD TextureCaps;
  DWORD TextureFilterCaps;
  DWORD CubeTextureFilterCaps;
  DWORD VolumeTextureFilterCaps;
  DWORD TextureAddressCaps;
  DWORD VolumeTextureAddressCaps;
  DWORD LineCaps;
  DWORD MaxTextureWidth;
  DWORD MaxTextureHeight;
  DWORD MaxVolumeExtent;
  DWORD MaxTextureRepeat;
  DWORD MaxTextureAspectRatio;
  DWORD MaxAnisotropy;
  float MaxVertexW;
  float GuardBandLeft;
  float GuardBandTop;
  float GuardBandRight;
  float GuardBandBottom;
  float ExtentsAdjust;
  DWORD StencilCaps;
  DWORD FVFCaps;
  DWORD TextureOpCaps;
  DWORD MaxTextureBlendStages;
  DWORD MaxSimultaneousTextures;
  DWORD VertexProcessingCaps;
  DWORD MaxActiveLights;
  DWORD MaxUserClipPlanes;
  DWORD MaxVertexBlendMatrices;
  DWORD MaxVertexBlendMatrixIndex;
  float MaxPointSize;
  DWORD MaxPrimitiveCount;
  DWORD MaxVertexIndex;
  DWORD MaxStreams;
  DWORD MaxStreamStride;
  DWORD VertexShaderVersion;
  DWORD MaxVertexShaderConst;
  DWORD PixelShaderVersion;
  float PixelShader1xMaxValue;
  DWORD DevCaps2;
  float MaxNpatchTessellationLevel;
  DWORD Reserved5;
  UINT MasterAdapterOrdinal;
  UINT AdapterOrdinalInGroup;
  UINT NumberOfAdaptersInGroup;
  DWORD DeclTypes;
  DWORD NumSimultaneousRTs;
  DWORD StretchRectFilterCaps;
  D3DVSHADERCAPS2_0 VS20Caps;
  D3DPSHADERCAPS2_0 PS20Caps;
  DWORD VertexTextureFilterCaps;
  DWORD MaxVShaderInstructionsExecuted;
  DWORD MaxPShaderInstructionsExecuted;
  DWORD MaxVertexShader30InstructionSlots;
  DWORD MaxPixelShader30InstructionSlots;
} D3DCAPS9;
// The two nested shader records take 16 and 20 bytes: PS20Caps starts at 248 + 16 = 264 and ends
// at 284, and the five DWORDs after it reach 304. The checks stop the build if a field is added,
// dropped or resized, for example by a DWORD that is eight bytes wide.
static_assert(sizeof(D3DCAPS9) == 304, "D3DCAPS9 is 304 bytes");
static_assert(offsetof(D3DCAPS9, NumSimultaneousRTs) == 240, "D3DCAPS9 layout");
static_assert(offsetof(D3DCAPS9, VS20Caps) == 248, "D3DCAPS9 layout");
static_assert(offsetof(D3DCAPS9, PS20Caps) == 264, "D3DCAPS9 layout");

#define MAX_DEVICE_IDENTIFIER_STRING 512
typedef struct _D3DADAPTER_IDENTIFIER9 {
  char Driver[MAX_DEVICE_IDENTIFIER_STRING];
  char Description[MAX_DEVICE_IDENTIFIER_STRING];
  char DeviceName[32];
  LARGE_INTEGER DriverVersion;
  DWORD VendorId;
  DWORD DeviceId;
  DWORD SubSysId;
  DWORD Revision;
  GUID DeviceIdentifier;
  DWORD WHQLLevel;
} D3DADAPTER_IDENTIFIER9;

typedef struct _D3DDISPLAYMODE {
  UINT Width;
  UINT Height;
  UINT RefreshRate;
  D3DFORMAT Format;
} D3DDISPLAYMODE;

typedef struct _D3DPRESENT_PARAMETERS_ {
  UINT BackBufferWidth;
  UINT BackBufferHeight;
  D3DFORMAT BackBufferFormat;
  UINT BackBufferCount;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  DWORD MultiSampleQuality;
  D3DSWAPEFFECT SwapEffect;
  // Seven four-byte fields come before this pointer, 28 bytes in all, so a 64-bit build inserts
  // four bytes of padding to align it at 32. The six fields after it run from 40 to 64, the size
  // checked below.
  HWND hDeviceWindow;
  BOOL Windowed;
  BOOL EnableAutoDepthStencil;
  // Read only when EnableAutoDepthStencil is true; the device then creates a depth surface of this
  // format along with the back buffer.
  D3DFORMAT AutoDepthStencilFormat;
  DWORD Flags;
  UINT FullScreen_RefreshRateInHz;
  UINT PresentationInterval;
} D3DPRESENT_PARAMETERS;
static_assert(sizeof(D3DPRESENT_PARAMETERS) == 64, "D3DPRESENT_PARAMETERS is 64 bytes");
static_assert(offsetof(D3DPRESENT_PARAMETERS, hDeviceWindow) == 32, "D3DPRESENT_PARAMETERS layout");

typedef struct _D3DCOLORVALUE {
  // Channels are floats with red first, nominally 0 to 1, so this record cannot be reinterpreted
  // as a D3DCOLOR, which packs bytes with alpha on top.
  float r;
  float g;
  float b;
  float a;
} D3DCOLORVALUE;

typedef struct _D3DVECTOR {
  float x;
  float y;
  float z;
} D3DVECTOR;

typedef struct _D3DMATRIX {
  // Both views share the same 16 floats: _11 is m[0][0] and _43 is m[3][2]. Direct3D multiplies
  // row vectors from the left, so translation sits in the last row, _41 to _43.
  union {
    struct {
      float _11, _12, _13, _14;
      float _21, _22, _23, _24;
      float _31, _32, _33, _34;
      float _41, _42, _43, _44;
    };
    float m[4][4];
  };
} D3DMATRIX;

typedef struct _D3DMATERIAL9 {
  D3DCOLORVALUE Diffuse;
  D3DCOLORVALUE Ambient;
  D3DCOLORVALUE Specular;
  D3DCOLORVALUE Emissive;
  float Power;
} D3DMATERIAL9;
static_assert(sizeof(D3DMATERIAL9) == 68, "D3DMATERIAL9 is 68 bytes");

typedef struct _D3DLIGHT9 {
  D3DLIGHTTYPE Type;
  D3DCOLORVALUE Diffuse;
  D3DCOLORVALUE Specular;
  D3DCOLORVALUE Ambient;
  D3DVECTOR Position;
  D3DVECTOR Direction;
  float Range;
  float Falloff;
  // Brightness at distance d is divided by Attenuation0 + Attenuation1 * d + Attenuation2 * d * d.
  // With 1, 0 and 0.25, a vertex at distance 2 gets 1 / (1 + 1), half the light; beyond Range it
  // gets none.
  float Attenuation0;
  float Attenuation1;
  float Attenuation2;
  // Theta is the full angle of the bright inner cone and Phi that of the outer cone, both in
  // radians, with Theta no larger than Phi. Light fades between the two, shaped by Falloff.
  float Theta;
  float Phi;
} D3DLIGHT9;
static_assert(sizeof(D3DLIGHT9) == 104, "D3DLIGHT9 is 104 bytes");

typedef struct _D3DVIEWPORT9 {
  DWORD X;
  DWORD Y;
  DWORD Width;
  DWORD Height;
  // MinZ and MaxZ are the depth range the scene is mapped to, normally 0 and 1. A zero-filled
  // viewport would flatten all depths to 0.
  float MinZ;
  float MaxZ;
} D3DVIEWPORT9;

typedef struct _D3DRECT {
  LONG x1;
  LONG y1;
  // The second corner is exclusive, so the width is x2 - x1 and a rectangle with x1 equal to x2
  // covers nothing.
  LONG x2;
  LONG y2;
} D3DRECT;

typedef struct _D3DSURFACE_DESC {
  D3DFORMAT Format;
  D3DRESOURCETYPE Type;
  DWORD Usage;
  D3DPOOL Pool;
  D3DMULTISAMPLE_TYPE MultiSampleType;
  DWORD MultiSampleQuality;
  UINT Width;
  UINT Height;
} D3DSURFACE_DESC;

typedef struct _D3DVERTEXBUFFER_DESC {
  D3DFORMAT Format;
  D3DRESOURCETYPE Type;
  DWORD Usage;
  D3DPOOL Pool;
  UINT Size;
  DWORD FVF;
} D3DVERTEXBUFFER_DESC;

typedef struct _D3DINDEXBUFFER_DESC {
  D3DFORMAT Format;
  D3DRESOURCETYPE Type;
  DWORD Usage;
  D3DPOOL Pool;
  // Size is in bytes, so the number of indices depends on Format: 600 bytes hold 300 INDEX16 or
  // 150 INDEX32 entries.
  UINT Size;
} D3DINDEXBUFFER_DESC;

typedef struct _D3DLOCKED_RECT {
  // Bytes from one row to the next, which may exceed width times pixel size. Row y has to be
  // reached as (char*)pBits + y * Pitch. On a 64-bit build, four bytes of padding follow so that
  // pBits is aligned, hence the 16 bytes checked below.
  INT Pitch;
  void* pBits;
} D3DLOCKED_RECT;
static_assert(sizeof(D3DLOCKED_RECT) == 16, "D3DLOCKED_RECT is 16 bytes");

// ---- interfaces ---------------------------------------------------------------------------------------------
struct IDirect3D9;
struct IDirect3DDevice9;
struct IDirect3DResource9;
struct IDirect3DBaseTexture9;
struct IDirect3DTexture9;
struct IDirect3DSurface9;
struct IDirect3DVertexBuffer9;
struct IDirect3DIndexBuffer9;
typedef IDirect3D9* LPDIRECT3D9;
typedef IDirect3DDevice9* LPDIRECT3DDEVICE9;
typedef IDirect3DTexture9* LPDIRECT3DTEXTURE9;
typedef IDirect3DSurface9* LPDIRECT3DSURFACE9;
typedef IDirect3DVertexBuffer9* LPDIRECT3DVERTEXBUFFER9;
typedef IDirect3DIndexBuffer9* LPDIRECT3DINDEXBUFFER9;

// These are declarations only; one source file has to define each identifier or the link fails.
// The extern matters because a const at namespace scope would otherwise be private to each file
// that includes the header.
extern "C" const IID IID_IDirect3D9;
extern "C" const IID IID_IDirect3DDevice9;
extern "C" const IID IID_IDirect3DResource9;
extern "C" const IID IID_IDirect3DBaseTexture9;
extern "C" const IID IID_IDirect3DTexture9;
extern "C" const IID IID_IDirect3DSurface9;
extern "C" const IID IID_IDirect3DVertexBuffer9;
extern "C" const IID IID_IDirect3DIndexBuffer9;

// The order of the virtual methods fixes their slots in the table. After inserting or moving one,
// everything that includes this header has to be rebuilt, or calls will land on another method.
struct IDirect3D9 : IUnknown {
  virtual UINT GetAdapterCount() = 0;
  virtual HRESULT GetAdapterIdentifier(UINT Adapter, DWORD Flags,
                                       D3DADAPTER_IDENTIFIER9* pIdentifier) = 0;
  virtual HRESULT GetAdapterDisplayMode(UINT Adapter, D3DDISPLAYMODE* pMode) = 0;
  virtual HRESULT CheckDeviceFormat(UINT Adapter, D3DDEVTYPE DeviceType, D3DFORMAT AdapterFormat,
                                    DWORD Usage, D3DRESOURCETYPE RType,
                                    D3DFORMAT CheckFormat) = 0;
  // On success, valid quality values for the sample type run from 0 to *pQualityLevels - 1.
  virtual HRESULT CheckDeviceMultiSampleType(UINT Adapter, D3DDEVTYPE DeviceType,
                                             D3DFORMAT SurfaceFormat, BOOL Windowed,
                                             D3DMULTISAMPLE_TYPE MultiSampleType,
                                             DWORD* pQualityLevels) = 0;
  virtual HRESULT GetDeviceCaps(UINT Adapter, D3DDEVTYPE DeviceType, D3DCAPS9* pCaps) = 0;
  virtual HRESULT CreateDevice(UINT Adapter, D3DDEVTYPE DeviceType, HWND hFocusWindow,
                               DWORD BehaviorFlags, D3DPRESENT_PARAMETERS* pPresentationParameters,
                               IDirect3DDevice9** ppReturnedDeviceInterface) = 0;
};

struct IDirect3DResource9 : IUnknown {
  virtual HRESULT GetDevice(IDirect3DDevice9** ppDevice) = 0;
  // Returns the previous priority rather than an HRESULT, so the result must not be tested with
  // FAILED(). SetLOD on textures follows the same pattern.
  virtual DWORD SetPriority(DWORD PriorityNew) = 0;
  virtual DWORD GetPriority() = 0;
  virtual void PreLoad() = 0;
  virtual D3DRESOURCETYPE GetType() = 0;
};

struct IDirect3DBaseTexture9 : IDirect3DResource9 {
  virtual DWORD SetLOD(DWORD LODNew) = 0;
  virtual DWORD GetLOD() = 0;
  virtual DWORD GetLevelCount() = 0;
};

struct IDirect3DTexture9 : IDirect3DBaseTexture9 {
  virtual HRESULT GetLevelDesc(UINT Level, D3DSURFACE_DESC* pDesc) = 0;
  // By COM convention the returned surface carries a reference that the caller has to release;
  // otherwise it keeps the texture alive. The same goes for the other Get methods that hand out an
  // interface through a pointer.
  virtual HRESULT GetSurfaceLevel(UINT Level, IDirect3DSurface9** ppSurfaceLevel) = 0;
  // A null pRect locks the whole level. The pointer in pLockedRect is valid until UnlockRect is
  // called for the same level, so each successful lock needs its unlock.
  virtual HRESULT LockRect(UINT Level, D3DLOCKED_RECT* pLockedRect, const RECT* pRect,
                           DWORD Flags) = 0;
  virtual HRESULT UnlockRect(UINT Level) = 0;
  virtual HRESULT AddDirtyRect(const RECT* pDirtyRect) = 0;
};

struct IDirect3DSurface9 : IDirect3DResource9 {
  virtual HRESULT GetContainer(REFIID riid, void** ppContainer) = 0;
  virtual HRESULT GetDesc(D3DSURFACE_DESC* pDesc) = 0;
  virtual HRESULT LockRect(D3DLOCKED_RECT* pLockedRect, const RECT* pRect, DWORD Flags) = 0;
  virtual HRESULT UnlockRect() = 0;
};

struct IDirect3DVertexBuffer9 : IDirect3DResource9 {
  // The offset and size are in bytes, and passing 0 for both locks the entire buffer.
  virtual HRESULT Lock(UINT OffsetToLock, UINT SizeToLock, void** ppbData, DWORD Flags) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetDesc(D3DVERTEXBUFFER_DESC* pDesc) = 0;
};

struct IDirect3DIndexBuffer9 : IDirect3DResource9 {
  virtual HRESULT Lock(UINT OffsetToLock, UINT SizeToLock, void** ppbData, DWORD Flags) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetDesc(D3DINDEXBUFFER_DESC* pDesc) = 0;
};

struct IDirect3DDevice9 : IUnknown {
  virtual HRESULT TestCooperativeLevel() = 0;
  virtual HRESULT GetDirect3D(IDirect3D9** ppD3D9) = 0;
  virtual HRESULT GetDeviceCaps(D3DCAPS9* pCaps) = 0;
  // In Direct3D 9 the caller releases its DEFAULT pool resources first, or Reset fails. Render
  // states, transforms and bindings return to their defaults, so they have to be set again
  // afterwards.
  virtual HRESULT Reset(D3DPRESENT_PARAMETERS* pPresentationParameters) = 0;
  virtual HRESULT Present(const RECT* pSourceRect, const RECT* pDestRect,
                          HWND hDestWindowOverride, const RGNDATA* pDirtyRegion) = 0;
  virtual HRESULT GetBackBuffer(UINT iSwapChain, UINT iBackBuffer, D3DBACKBUFFER_TYPE Type,
                                IDirect3DSurface9** ppBackBuffer) = 0;

  // Levels of 0 asks for the full chain down to 1 by 1, halving the larger side each time: a 256
  // by 64 texture gets 9 levels. A value of 1 gives a single image without mipmaps.
  virtual HRESULT CreateTexture(UINT Width, UINT Height, UINT Levels, DWORD Usage,
                                D3DFORMAT Format, D3DPOOL Pool, IDirect3DTexture9** ppTexture,
                                HANDLE* pSharedHandle) = 0;
  virtual HRESULT CreateVertexBuffer(UINT Length, DWORD Usage, DWORD FVF, D3DPOOL Pool,
                                     IDirect3DVertexBuffer9** ppVertexBuffer,
                                     HANDLE* pSharedHandle) = 0;
  virtual HRESULT CreateIndexBuffer(UINT Length, DWORD Usage, D3DFORMAT Format, D3DPOOL Pool,
                                    IDirect3DIndexBuffer9** ppIndexBuffer,
                                    HANDLE* pSharedHandle) = 0;
  virtual HRESULT CreateRenderTarget(UINT Width, UINT Height, D3DFORMAT Format,
                                     D3DMULTISAMPLE_TYPE MultiSample, DWORD MultisampleQuality,
                                     BOOL Lockable, IDirect3DSurface9** ppSurface,
                                     HANDLE* pSharedHandle) = 0;
  virtual HRESULT CreateDepthStencilSurface(UINT Width, UINT Height, D3DFORMAT Format,
                                            D3DMULTISAMPLE_TYPE MultiSample,
                                            DWORD MultisampleQuality, BOOL Discard,
                                            IDirect3DSurface9** ppSurface,
                                            HANDLE* pSharedHandle) = 0;
  // The copy goes from a SYSTEMMEM surface to a DEFAULT one. GetRenderTargetData below covers the
  // opposite direction, reading a rendered image back.
  virtual HRESULT UpdateSurface(IDirect3DSurface9* pSourceSurface, const RECT* pSourceRect,
                                IDirect3DSurface9* pDestinationSurface,
                                const POINT* pDestPoint) = 0;
  virtual HRESULT UpdateTexture(IDirect3DBaseTexture9* pSourceTexture,
                                IDirect3DBaseTexture9* pDestinationTexture) = 0;
  virtual HRESULT GetRenderTargetData(IDirect3DSurface9* pRenderTarget,
                                      IDirect3DSurface9* pDestSurface) = 0;
  virtual HRESULT StretchRect(IDirect3DSurface9* pSourceSurface, const RECT* pSourceRect,
                              IDirect3DSurface9* pDestSurface, const RECT* pDestRect,
                              D3DTEXTUREFILTERTYPE Filter) = 0;
  virtual HRESULT ColorFill(IDirect3DSurface9* pSurface, const RECT* pRect, D3DCOLOR color) = 0;
  virtual HRESULT CreateOffscreenPlainSurface(UINT Width, UINT Height, D3DFORMAT Format,
                                              D3DPOOL Pool, IDirect3DSurface9** ppSurface,
                                              HANDLE* pSharedHandle) = 0;
  // Changing target 0 also resets the viewport to the full size of the new surface, so a custom
  // viewport has to be set after this call, not before.
  virtual HRESULT SetRenderTarget(DWORD RenderTargetIndex, IDirect3DSurface9* pRenderTarget) = 0;
  virtual HRESULT GetRenderTarget(DWORD RenderTargetIndex, IDirect3DSurface9** ppRenderTarget) = 0;
  virtual HRESULT SetDepthStencilSurface(IDirect3DSurface9* pNewZStencil) = 0;
  virtual HRESULT GetDepthStencilSurface(IDirect3DSurface9** ppZStencilSurface) = 0;
  // Drawing belongs between BeginScene and EndScene, which must be paired, and the scene has to be
  // ended before Present.
  virtual HRESULT BeginScene() = 0;
  virtual HRESULT EndScene() = 0;
  // A Count of 0 with null pRects clears the whole viewport, not the whole surface, so a smaller
  // viewport leaves the rest untouched.
  virtual HRESULT Clear(DWORD Count, const D3DRECT* pRects, DWORD Flags, D3DCOLOR Color, float Z,
                        DWORD Stencil) = 0;
  virtual HRESULT SetTransform(D3DTRANSFORMSTATETYPE State, const D3DMATRIX* pMatrix) = 0;
  virtual HRESULT GetTransform(D3DTRANSFORMSTATETYPE State, D3DMATRIX* pMatrix) = 0;
  virtual HRESULT SetViewport(const D3DVIEWPORT9* pViewport) = 0;
  virtual HRESULT GetViewport(D3DVIEWPORT9* pViewport) = 0;
  virtual HRESULT SetMaterial(const D3DMATERIAL9* pMaterial) = 0;
  virtual HRESULT GetMaterial(D3DMATERIAL9* pMaterial) = 0;
  virtual HRESULT SetLight(DWORD Index, const D3DLIGHT9* pLight) = 0;
  virtual HRESULT GetLight(DWORD Index, D3DLIGHT9* pLight) = 0;
  virtual HRESULT LightEnable(DWORD Index, BOOL Enable) = 0;
  virtual HRESULT GetLightEnable(DWORD Index, BOOL* pEnable) = 0;
  virtual HRESULT SetRenderState(D3DRENDERSTATETYPE State, DWORD Value) = 0;
  virtual HRESULT GetRenderState(D3DRENDERSTATETYPE State, DWORD* pValue) = 0;
  virtual HRESULT GetTexture(DWORD Stage, IDirect3DBaseTexture9** ppTexture) = 0;
  // A null texture unbinds the stage. The device holds a reference to a bound texture, so one the
  // caller has released lives on until it is replaced.
  virtual HRESULT SetTexture(DWORD Stage, IDirect3DBaseTexture9* pTexture) = 0;
  virtual HRESULT GetTextureStageState(DWORD Stage, D3DTEXTURESTAGESTATETYPE Type,
                                       DWORD* pValue) = 0;
  virtual HRESULT SetTextureStageState(DWORD Stage, D3DTEXTURESTAGESTATETYPE Type,
                                       DWORD Value) = 0;
  virtual HRESULT GetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD* pValue) = 0;
  virtual HRESULT SetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD Value) = 0;
  virtual HRESULT DrawPrimitive(D3DPRIMITIVETYPE PrimitiveType, UINT StartVertex,
                                UINT PrimitiveCount) = 0;
  // The vertex fetched is BaseVertexIndex plus the value read from the index buffer: base 100 and
  // index 5 fetch vertex 105. MinVertexIndex and NumVertices describe the range of indices before
  // the base is added.
  virtual HRESULT DrawIndexedPrimitive(D3DPRIMITIVETYPE PrimitiveType, INT BaseVertexIndex,
                                       UINT MinVertexIndex, UINT NumVertices, UINT startIndex,
                                       UINT primCount) = 0;
  // The UP calls read vertices straight from the caller's memory, which can be reused once the
  // call returns. They leave stream 0 unset, so SetStreamSource is needed before the next buffered
  // draw; the indexed form clears the index buffer too.
  virtual HRESULT DrawPrimitiveUP(D3DPRIMITIVETYPE PrimitiveType, UINT PrimitiveCount,
                                  const void* pVertexStreamZeroData,
                                  UINT VertexStreamZeroStride) = 0;
  virtual HRESULT DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE PrimitiveType, UINT MinVertexIndex,
                                         UINT NumVertices, UINT PrimitiveCount,
                                         const void* pIndexData, D3DFORMAT IndexDataFormat,
                                         const void* pVertexStreamZeroData,
                                         UINT VertexStreamZeroStride) = 0;
  virtual HRESULT SetFVF(DWORD FVF) = 0;
  virtual HRESULT GetFVF(DWORD* pFVF) = 0;
  // Stride is the distance in bytes between vertices and has to agree with the layout chosen by
  // SetFVF: 32 for XYZ | NORMAL | TEX1 with two-float coordinates (12 + 12 + 8).
  virtual HRESULT SetStreamSource(UINT StreamNumber, IDirect3DVertexBuffer9* pStreamData,
                                  UINT OffsetInBytes, UINT Stride) = 0;
  virtual HRESULT GetStreamSource(UINT StreamNumber, IDirect3DVertexBuffer9** ppStreamData,
                                  UINT* pOffsetInBytes, UINT* pStride) = 0;
  virtual HRESULT SetIndices(IDirect3DIndexBuffer9* pIndexData) = 0;
  virtual HRESULT GetIndices(IDirect3DIndexBuffer9** ppIndexData) = 0;
};

// This is the entry point: the object returned creates the device, which in turn creates the
// resources. The caller owns one reference and has to check for null, since no HRESULT reports a
// failure. The extern "C" keeps the exported name unmangled.
extern "C" IDirect3D9* WINAPI Direct3DCreate9(UINT SDKVersion);
