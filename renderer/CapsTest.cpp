// The capability test: a report with one line per check, a verdict, and the device settings a
// context uses; and the host's capability queries.
#include <cstdio>

#include "renderer/CD3DRenderer.h"
#include "renderer/ErrorClass.h"

namespace {

// Judges whether the default hardware adapter can carry the renderer and derives the settings for
// creating a device. RunCapsTest reads the capabilities once and walks through them in a fixed
// order, adding report lines, clearing a verdict when a required feature is missing, and
// collecting filters, multisampling and index format for DeviceSettings. TestDeviceCaps runs the
// same test but keeps only the text. The two short queries read the capabilities afresh through a
// temporary Direct3D object, so none of this needs an existing device.
constexpr unsigned kRequiredStreamStride = 36;
constexpr std::uint32_t kMaxAntiAliasLevel = 4;

// Appends one report line ending in CR LF.
void AddLine(r3d::WString& report, const char* text) {
  report += r3d::WidenAscii(text);
  report += r3d::WidenAscii("\r\n");
}

template <typename... Args>
void AddLineF(r3d::WString& report, const char* format, Args... args) {
  // Longer text is cut to 255 characters and stays terminated. Callers cast DWORD values to int to
  // match %d.
  char line[256];
  std::snprintf(line, sizeof line, format, args...);
  AddLine(report, line);
}

// Highest multisample type in 16..0 that the adapter accepts for `format`, or -1 for none.
int HighestMultiSample(IDirect3D9* d3d, D3DFORMAT format) {
  // Counting down makes the first accepted type the highest. The range ends at 0, which is no
  // multisampling, so -1 means that the format itself was refused. The TRUE argument asks about
  // windowed mode only.
  for (int i = 16; i >= 0; --i) {
    if (SUCCEEDED(d3d->CheckDeviceMultiSampleType(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, format, TRUE,
                                                  static_cast<D3DMULTISAMPLE_TYPE>(i), nullptr)))
      return i;
  }
  return -1;
}

// The limits are sharp: 0xFFFF gives 0, 0x10000 gives 1, and only 0xFFFFFFFF gives 2. Zeroed
// capabilities give 0.
std::uint8_t IndexFormatClass(DWORD maxVertexIndex) {
  if (maxVertexIndex <= 0xFFFF) return 0;
  return maxVertexIndex < 0xFFFFFFFF ? 1 : 2;
}

}  // namespace

bool CD3DRenderer::RunCapsTest(unsigned int width, unsigned int height, D3DFORMAT msFormat,
                               int msRequest, DeviceSettings* settings, r3d::WString* report) {
  // Settings already marked as tested are kept, and the report is left untouched.
  if (settings->tested) return true;

  IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
  // Zeroed so that a missing Direct3D object needs no path of its own: the bit tests below then
  // find nothing, the verdict becomes false, and the settings still get fallback values.
  D3DCAPS9 caps{};
  D3DADAPTER_IDENTIFIER9 identifier{};
  if (d3d != nullptr) {
    d3d->GetDeviceCaps(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, &caps);
    d3d->GetAdapterIdentifier(D3DADAPTER_DEFAULT, 0, &identifier);
  }
  WCHAR description[512] = {};
  // The length -1 converts up to and including the terminator. The source field holds 512 bytes,
  // so 512 wide characters are enough.
  MultiByteToWideChar(CP_ACP, 0, identifier.Description, -1, description, 512);

  r3d::WString& out = *report;
  out.clear();
  out += description;
  out += r3d::WidenAscii("\r\n");
  const LARGE_INTEGER& version = identifier.DriverVersion;
  // Each half of the version packs two 16-bit numbers: a high part of 0x0009000F and a low part of
  // 0x000A0064 print as 9.15.10.100.
  AddLineF(out, "%d.%d.%d.%d", HIWORD(version.u.HighPart), LOWORD(version.u.HighPart),
           HIWORD(version.u.LowPart), LOWORD(version.u.LowPart));
  AddLine(out, "==Caps Testing==");

  bool verdict = true;
  // Testing goes on after a failure, so one report can list several shortfalls.
  auto fail = [&](const char* text) {
    AddLine(out, text);
    verdict = false;
  };

  DWORD vertexProcessing;
  const DWORD lights =
      D3DVTXPCAPS_DIRECTIONALLIGHTS | D3DVTXPCAPS_POSITIONALLIGHTS | D3DVTXPCAPS_MATERIALSOURCE7;
  // All three lighting bits must be present; comparing with the mask rather than with zero rejects
  // a partial set. Falling back to software processing does not fail the test.
  if ((caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) != 0 &&
      (caps.VertexProcessingCaps & lights) == lights) {
    AddLine(out, "[NOTICE]: Hardware vertex processing is chosen.");
    vertexProcessing = D3DCREATE_HARDWARE_VERTEXPROCESSING;
  } else {
    AddLine(out, "[NOTICE]: Software vertex processing is chosen.");
    vertexProcessing = D3DCREATE_SOFTWARE_VERTEXPROCESSING;
  }
  // The two copy checks only inform; they change neither verdict nor settings.
  AddLine(out, (caps.Caps3 & D3DCAPS3_COPY_TO_VIDMEM) != 0
                   ? "[NOTICE]: HW accelerated memory copy: system memory to local video memory."
                   : "[NOTICE]: Non-HW accelerated memory copy: system memory to local video "
                     "memory.");
  AddLine(out, (caps.Caps3 & D3DCAPS3_COPY_TO_SYSTEMMEM) != 0
                   ? "[NOTICE]: HW accelerated memory copy: local video memory to system memory."
                   : "[Warning]: Non-HW accelerated memory copy: local video memory to system "
                     "memory.");
  if ((caps.PrimitiveMiscCaps & D3DPMISCCAPS_CULLNONE) == 0)
    fail("[Error]: Device can not support CULL NONE.");
  if ((caps.PrimitiveMiscCaps & D3DPMISCCAPS_CULLCW) == 0)
    fail("[Error]: Device can not support CULL CW.");
  if ((caps.PrimitiveMiscCaps & D3DPMISCCAPS_CULLCCW) == 0)
    fail("[Error]: Device can not support CULL CCW.");
  if ((caps.ZCmpCaps & D3DPCMPCAPS_LESSEQUAL) == 0)
    fail("[Error]: Device can not support Z-test func D3DPCMPCAPS_LESSEQUAL.");
  if ((caps.SrcBlendCaps & D3DPBLENDCAPS_SRCALPHA) == 0)
    fail("[Error]: Device can not support required SrcBlending operation, D3DPBLENDCAPS_SRCALPHA.");
  if ((caps.DestBlendCaps & D3DPBLENDCAPS_INVSRCALPHA) == 0)
    fail(
        "[Error]: Device can not support required DstBlending operation, "
        "D3DPBLENDCAPS_INVSRCALPHA.");
  // Colour and specular shading share one message, so lacking both still adds a single line.
  if ((caps.ShadeCaps & D3DPSHADECAPS_COLORGOURAUDRGB) == 0 ||
      (caps.ShadeCaps & D3DPSHADECAPS_SPECULARGOURAUDRGB) == 0)
    fail("[Error]: Device can not support Gouraud shading.");

  // Exactly one of the three size notices is written. The conditional bit matters only together
  // with the power-of-two bit; without the latter, sizes count as unrestricted.
  const bool pow2 = (caps.TextureCaps & D3DPTEXTURECAPS_POW2) != 0;
  const bool conditional = (caps.TextureCaps & D3DPTEXTURECAPS_NONPOW2CONDITIONAL) != 0;
  if (pow2 && !conditional) AddLine(out, "[NOTICE]: Device can only support pows of 2 texture.");
  if (pow2 && conditional)
    AddLine(out, "[NOTICE]: Device can support conditional non-pows of 2 texture.");
  if (!pow2) AddLine(out, "[NOTICE]: Device can support non-pows of 2 texture.");
  if ((caps.TextureCaps & D3DPTEXTURECAPS_SQUAREONLY) != 0)
    AddLine(out, "[NOTICE]: Device can only support square texture.");

  // Each filter is picked from best to plainest. Point is the fallback and its own capability bit
  // is not checked, so magnification and minification always end up with a usable value.
  const DWORD filters = caps.TextureFilterCaps;
  DWORD magFilter, minFilter, mipFilter;
  if ((filters & D3DPTFILTERCAPS_MAGFGAUSSIANQUAD) != 0) {
    AddLine(out, "[NOTICE]: MagFilter = D3DTEXF_GAUSSIANQUAD.");
    magFilter = D3DTEXF_GAUSSIANQUAD;
  } else if ((filters & D3DPTFILTERCAPS_MAGFLINEAR) != 0) {
    AddLine(out, "[NOTICE]: MagFilter = D3DTEXF_LINEAR.");
    magFilter = D3DTEXF_LINEAR;
  } else {
    AddLine(out, "[Warning]: MagFilter = D3DTEXF_POINT.");
    magFilter = D3DTEXF_POINT;
  }
  if ((filters & D3DPTFILTERCAPS_MINFGAUSSIANQUAD) != 0) {
    AddLine(out, "[NOTICE]: MinFilter = D3DTEXF_GAUSSIANQUAD.");
    minFilter = D3DTEXF_GAUSSIANQUAD;
  } else if ((filters & D3DPTFILTERCAPS_MINFLINEAR) != 0) {
    AddLine(out, "[NOTICE]: MinFilter = D3DTEXF_LINEAR.");
    minFilter = D3DTEXF_LINEAR;
  } else {
    AddLine(out, "[Warning]: MinFilter = D3DTEXF_POINT.");
    minFilter = D3DTEXF_POINT;
  }
  if ((filters & D3DPTFILTERCAPS_MIPFLINEAR) != 0) {
    AddLine(out, "[NOTICE]: Support MIPFLINEAR.");
    mipFilter = D3DTEXF_LINEAR;
  } else {
    AddLine(out, "[NOTICE]: Not support MIPFLINEAR.");
    // NONE switches mipmapping off, so sampling stays on the largest level in use.
    mipFilter = D3DTEXF_NONE;
  }

  // A limit equal to the required size passes; the same holds for height.
  if (caps.MaxTextureWidth < width) {
    AddLineF(out, "[Error]: Support texture width %d < required width %d.",
             static_cast<int>(caps.MaxTextureWidth), static_cast<int>(width));
    verdict = false;
  }
  if (caps.MaxTextureHeight < height) {
    AddLineF(out, "[Error]: Support texture height %d < required height %d.",
             static_cast<int>(caps.MaxTextureHeight), static_cast<int>(height));
    verdict = false;
  }
  // The count sits in the low bits of FVFCaps, next to unrelated flags, so it must be masked
  // before it is compared.
  const DWORD texCoords = caps.FVFCaps & D3DFVFCAPS_TEXCOORDCOUNTMASK;
  if (texCoords < 2) {
    AddLineF(out, "[Error]: Device only support %d texture coordinate count.",
             static_cast<int>(texCoords));
    verdict = false;
  }
  if ((caps.TextureOpCaps & D3DTEXOPCAPS_SELECTARG1) == 0)
    fail("[Error]: Device can not support D3DTEXOPCAPS_SELECTARG1.");
  if ((caps.TextureOpCaps & D3DTEXOPCAPS_SELECTARG2) == 0)
    fail("[Error]: Device can not support D3DTEXOPCAPS_SELECTARG2.");
  if ((caps.TextureOpCaps & D3DTEXOPCAPS_MODULATE) == 0)
    fail("[Error]: Device can not support D3DTEXOPCAPS_MODULATE.");
  if (caps.MaxTextureBlendStages < 2) {
    AddLineF(out, "[Error]: Device only support %d texture blend stages.",
             static_cast<int>(caps.MaxTextureBlendStages));
    verdict = false;
  }
  if (caps.MaxSimultaneousTextures < 2) {
    AddLineF(out, "[Error]: Device only support %d simultaneous textures. but we need 2.",
             static_cast<int>(caps.MaxSimultaneousTextures));
    verdict = false;
  }
  if (caps.MaxStreams == 0) {
    AddLineF(out, "[Error]: Device only support %d stream(s). but we need 1.",
             static_cast<int>(caps.MaxStreams));
    verdict = false;
  }
  // The stride is the size of one vertex in bytes: a limit of 36 passes, 32 fails.
  if (caps.MaxStreamStride < kRequiredStreamStride) {
    AddLineF(out, "[Error]: Device only support %d stream stride. but we need %d.",
             static_cast<int>(caps.MaxStreamStride), static_cast<int>(kRequiredStreamStride));
    verdict = false;
  }
  if ((caps.DevCaps2 & D3DDEVCAPS2_CAN_STRETCHRECT_FROM_TEXTURES) == 0)
    AddLine(out, "[Warning]: Device can not support D3DDEVCAPS2_CAN_STRETCHRECT_FROM_TEXTURES.");

  DWORD stretchFilter;
  const DWORD stretch = caps.StretchRectFilterCaps;
  // Linear needs both the magnifying and the minifying bit, while point is taken when either of
  // its bits is set. The verdict does not depend on this choice.
  if ((stretch & D3DPTFILTERCAPS_MAGFLINEAR) != 0 && (stretch & D3DPTFILTERCAPS_MINFLINEAR) != 0) {
    AddLine(out, "[NOTICE]: Choose D3DTEXF_LINEAR for StretchRect filter.");
    stretchFilter = D3DTEXF_LINEAR;
  } else if ((stretch & (D3DPTFILTERCAPS_MAGFPOINT | D3DPTFILTERCAPS_MINFPOINT)) != 0) {
    AddLine(out, "[NOTICE]: Choose D3DTEXF_POINT for StretchRect filter.");
    stretchFilter = D3DTEXF_POINT;
  } else {
    AddLine(out, "[ERROR]: No filter for StretchRect filter.");
    stretchFilter = D3DTEXF_NONE;
  }

  int maxMS = 0;
  // A result of -1 leaves maxMS at 0 and writes no line, while 0 is reported as level 0.
  const int highest = d3d != nullptr ? HighestMultiSample(d3d, msFormat) : -1;
  if (highest >= 0) {
    maxMS = highest;
    AddLineF(out, "[NOTICE]: HW supported max multisample level %d.", maxMS);
  }
  // A request of 0 counts as 1, a negative one asks for 2 samples if available, and others are
  // capped. With maxMS 8, a request of 255 gives 8, 4 gives 4, 0 gives 1 and -1 gives 2.
  const int request = msRequest == 0 ? 1 : msRequest;
  int chosen;
  if (request < 1) {
    chosen = maxMS >= 2 ? 2 : 0;
  } else {
    const int cap = maxMS > 1 ? maxMS : 1;
    chosen = request <= cap ? request : cap;
  }
  // The cap above is at least 1, so chosen can be 1 on an adapter without multisampling; with
  // maxMS 0 the stored type is therefore forced to NONE.
  const UINT multiSample = maxMS > 0 ? static_cast<UINT>(chosen) : UINT{D3DMULTISAMPLE_NONE};

  UINT indexFormat;
  switch (IndexFormatClass(caps.MaxVertexIndex)) {
    case 0:
      AddLine(out, "[NOTICE]: Index caps: no support.");
      // Zero equals D3DFMT_UNKNOWN, so it cannot be confused with either index format.
      indexFormat = 0;
      break;
    case 1:
      AddLine(out, "[NOTICE]: Index caps: 16 bits.");
      indexFormat = D3DFMT_INDEX16;
      break;
    default:
      AddLine(out, "[NOTICE]: Index caps: 32 bits.");
      indexFormat = D3DFMT_INDEX32;
      break;
  }

  *settings = DeviceSettings{};
  // The structure was just reset, so fields not assigned below hold their defaults. It is filled
  // in even when the verdict is false.
  settings->caps = caps;
  settings->adapter = D3DADAPTER_DEFAULT;
  settings->deviceType = D3DDEVTYPE_HAL;
  settings->vertexProcessing = vertexProcessing;
  settings->multiSampleType = multiSample;
  settings->minFilter = minFilter;
  settings->magFilter = magFilter;
  settings->mipFilter = mipFilter;
  settings->stretchRectFilter = stretchFilter;
  settings->indexFormat = indexFormat;
  settings->tested = true;
  if (d3d != nullptr) d3d->Release();
  return verdict;
}

// The returned text belongs to the renderer and stays valid only until sCapsReport changes or the
// object is destroyed; a caller that needs it longer must copy it.
const WCHAR* CD3DRenderer::TestDeviceCaps(unsigned int nWidth, unsigned int nHeight) {
  DeviceSettings settings;
  r3d::WString report;
  // Verdict and settings are dropped here, so a failed requirement shows only as a line in the
  // report.
  RunCapsTest(nWidth, nHeight, D3DFMT_X8R8G8B8, 255, &settings, &report);
  sCapsReport = std::move(report);
  return sCapsReport.c_str();
}

// With a null pointer or no Direct3D the structure is left unwritten, so the caller should
// initialise it first.
void CD3DRenderer::GetDeviceCapsSummary(DeviceCapsSummary* pCaps) {
  if (pCaps == nullptr) return;
  IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
  if (d3d == nullptr) return;
  D3DCAPS9 caps{};
  d3d->GetDeviceCaps(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, &caps);
  // Only unrestricted support gives 1; an adapter with conditional support still sets the
  // power-of-two bit and gives 0.
  pCaps->bNonPow2Textures = (caps.TextureCaps & D3DPTEXTURECAPS_POW2) == 0 ? 1 : 0;
  pCaps->bSquareOnly = (caps.TextureCaps & D3DPTEXTURECAPS_SQUAREONLY) != 0 ? 1 : 0;
  pCaps->nMaxTextureWidth = caps.MaxTextureWidth;
  pCaps->nMaxTextureHeight = caps.MaxTextureHeight;
  // A fixed limit of the renderer, not a value read from the adapter.
  pCaps->nMaxAntiAliasLevel = kMaxAntiAliasLevel;
  pCaps->bMipLinear = (caps.TextureFilterCaps & D3DPTFILTERCAPS_MIPFLINEAR) != 0 ? 1 : 0;
  const int highest = HighestMultiSample(d3d, D3DFMT_X8R8G8B8);
  // Shifts the meaning for the host: 0 says the format was refused, 1 covers no multisampling as
  // well as type 1, and higher types pass unchanged, so 8 stays 8.
  pCaps->nMaxMultiSample =
      highest < 0 ? 0 : (highest == 0 ? 1 : static_cast<std::uint32_t>(highest));
  d3d->Release();
}

// Returns the class 0 to 2 of the vertex index limit; 0 also stands for Direct3D being
// unavailable. The capabilities are a local copy, so releasing the object before reading them is
// fine.
std::uint8_t CD3DRenderer::GetIndexFormatCaps() {
  IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
  if (d3d == nullptr) return 0;
  D3DCAPS9 caps{};
  d3d->GetDeviceCaps(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, &caps);
  d3d->Release();
  return IndexFormatClass(caps.MaxVertexIndex);
}

// hrLast starts at 0, which is S_OK, so before a failure is stored this classifies success.
int CD3DRenderer::GetLastErrorClass() { return r3d::ClassifyHResult(hrLast); }
