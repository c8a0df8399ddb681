// D3DX textures: creation with D3DX's size and level rules, mip generation, and loading from
// image files.
#include <d3dx9.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "Device.h"
#include "FileData.h"
#include "Resources.h"
#include "image/ImageFile.h"
#include "pipeline/Transfers.h"

namespace softd3dx {
namespace {

using softd3d::PixelImage;
using softd3d::ResampleFilter;
using softd3d::Texture;

// Doubles from 1 until the value reaches v: 0 and 1 give 1, 256 stays 256, 300 gives 512. The
// second loop condition stops at 0x80000000, because one more shift would make p zero and the loop
// would never end; a larger v therefore gets a result below itself.
UINT NextPowerOfTwo(UINT v) {
  UINT p = 1;
  while (p < v && p < 0x80000000u) p <<= 1;
  return p;
}

// The filter part of a D3DX_FILTER value (mirror and dither bits removed); 0 for an invalid one.
DWORD FilterKind(DWORD filter, DWORD fallback) {
  // D3DX_DEFAULT has all bits set, so it must be caught before the mask, which would turn it into
  // 0xFFFF, an invalid kind.
  if (filter == D3DX_DEFAULT) return fallback;
  // D3DX_FILTER_TRIANGLE with D3DX_FILTER_DITHER is 0x80004 and becomes 4 here. A filter of 0
  // stays 0 and is reported as invalid.
  const DWORD kind = filter & 0xFFFF;
  return kind >= D3DX_FILTER_NONE && kind <= D3DX_FILTER_BOX ? kind : 0;
}

// Expects a kind that FilterKind accepted. D3DX_FILTER_NONE would end up as box, so callers handle
// it before coming here.
ResampleFilter ToResample(DWORD kind) {
  switch (kind) {
    case D3DX_FILTER_POINT:
      return ResampleFilter::kPoint;
    case D3DX_FILTER_LINEAR:
      return ResampleFilter::kLinear;
    case D3DX_FILTER_TRIANGLE:
      return ResampleFilter::kTriangle;
    default:
      return ResampleFilter::kBox;
  }
}

RECT Whole(const PixelImage& image) {
  return RECT{0, 0, static_cast<LONG>(image.width), static_cast<LONG>(image.height)};
}

// Regenerates levels below `source` of `texture` from the one above each.
HRESULT FilterLevels(Texture* texture, UINT source, DWORD kind) {
  texture->OwnerDevice()->FlushFor(texture);
  // The order must be ascending, since each pass reads what the previous one wrote: source 0 in a
  // four-level texture writes levels 1, 2 and 3. When source is the last level the loop does
  // nothing.
  for (UINT level = source + 1; level < texture->LevelCount(); ++level) {
    const PixelImage& above = texture->Level(level - 1);
    const PixelImage& below = texture->Level(level);
    if (!softd3d::StretchImage(above, Whole(above), below, Whole(below), ToResample(kind)))
      return E_OUTOFMEMORY;
  }
  texture->MarkAllDirty();
  return D3D_OK;
}

// Scales the decoded image into level 0 of `texture` (which is in a lockable pool).
HRESULT FillLevelZero(const DecodedImage& image, DWORD filterKind, Texture* texture) {
  // This is a view on the decoded pixels, not a copy, so image must outlive it. Pixels take 4
  // bytes, so a 100-pixel row has a pitch of 400. The const_cast is needed to fill the data field;
  // the view is used only as a stretch source.
  const PixelImage source{image.format,    image.width,
                          image.height,    4,
                          image.width * 4, const_cast<std::uint8_t*>(image.pixels.data())};
  const PixelImage& level = texture->Level(0);
  texture->OwnerDevice()->FlushFor(texture);
  if (filterKind == D3DX_FILTER_NONE) {
    // No scaling: the overlap is copied, texels beyond the image are transparent black.
    const RECT black{0, 0, static_cast<LONG>(level.width), static_cast<LONG>(level.height)};
    // Holds one texel of zeros. The loop copies bytesPerPixel bytes from it, so a texel may have
    // at most 16 bytes, as D3DFMT_A32B32G32R32F does.
    std::uint8_t zero[16] = {};
    for (LONG y = black.top; y < black.bottom; ++y)
      for (LONG x = black.left; x < black.right; ++x)
        std::copy(
            zero, zero + level.bytesPerPixel,
            level.Row(static_cast<UINT>(y)) + static_cast<std::size_t>(x) * level.bytesPerPixel);
    const UINT w = std::min(level.width, image.width);
    const UINT h = std::min(level.height, image.height);
    // The same rectangle serves both sides, so point sampling maps texels one to one. A 100x50
    // image in a 128x32 level copies 100x32. This has to follow the clearing loop, which would
    // otherwise wipe the copy.
    const RECT part{0, 0, static_cast<LONG>(w), static_cast<LONG>(h)};
    if (!softd3d::StretchImage(source, part, level, part, ResampleFilter::kPoint))
      return E_OUTOFMEMORY;
  } else if (!softd3d::StretchImage(source, Whole(source), level, Whole(level),
                                    ToResample(filterKind))) {
    return E_OUTOFMEMORY;
  }
  texture->MarkAllDirty();
  return D3D_OK;
}

}  // namespace
}  // namespace softd3dx

using namespace softd3dx;

// Turns a requested size into one the device accepts, then a level count for that size, and leaves
// the creation to the device. The order of the steps matters: with both the power-of-two and
// square-only caps, 100x300 becomes 128x512 and then 512x512, before the limits apply.
HRESULT WINAPI D3DXCreateTexture(IDirect3DDevice9* pDevice, UINT Width, UINT Height, UINT MipLevels,
                                 DWORD Usage, D3DFORMAT Format, D3DPOOL Pool,
                                 IDirect3DTexture9** ppTexture) {
  if (ppTexture != nullptr) *ppTexture = nullptr;
  if (pDevice == nullptr || ppTexture == nullptr) return D3DERR_INVALIDCALL;
  D3DCAPS9 caps;
  if (FAILED(pDevice->GetDeviceCaps(&caps))) return D3DERR_INVALIDCALL;
  // Defaults are resolved first, because D3DX_DEFAULT taken as a number would be rounded and
  // clamped like a huge size. A single default copies the other side, so default x 64 becomes
  // 64x64.
  if (Width == D3DX_DEFAULT && Height == D3DX_DEFAULT) {
    Width = Height = 256;
  } else if (Width == D3DX_DEFAULT) {
    Width = Height;
  } else if (Height == D3DX_DEFAULT) {
    Height = Width;
  }
  if (Width == 0) Width = 1;
  if (Height == 0) Height = 1;
  if ((caps.TextureCaps & D3DPTEXTURECAPS_POW2) != 0) {
    Width = NextPowerOfTwo(Width);
    Height = NextPowerOfTwo(Height);
  }
  // Taking the larger side after rounding keeps the power of two.
  if ((caps.TextureCaps & D3DPTEXTURECAPS_SQUAREONLY) != 0)
    Width = Height = std::max(Width, Height);
  // Each side is clamped separately, so proportions can change: 8192x1024 with a limit of 4096
  // becomes 4096x1024.
  Width = std::min(Width, caps.MaxTextureWidth);
  Height = std::min(Height, caps.MaxTextureHeight);
  // Counted from the final size, as the steps above may have changed it. Requests beyond the full
  // chain are cut to it instead of failing.
  const UINT fullChain = Texture::FullChainLength(Width, Height);
  if (MipLevels == 0 || MipLevels == D3DX_DEFAULT || MipLevels > fullChain) MipLevels = fullChain;
  if (Format == D3DFMT_UNKNOWN) Format = D3DFMT_A8R8G8B8;
  return pDevice->CreateTexture(Width, Height, MipLevels, Usage, Format, Pool, ppTexture, nullptr);
}

HRESULT WINAPI D3DXFilterTexture(IDirect3DBaseTexture9* pBaseTexture, const PALETTEENTRY*,
                                 UINT SrcLevel, DWORD Filter) {
  Texture* texture = softd3d::AsTexture(pBaseTexture);
  if (texture == nullptr) return D3DERR_INVALIDCALL;
  if (SrcLevel == D3DX_DEFAULT) SrcLevel = 0;
  const DWORD kind = FilterKind(Filter, D3DX_FILTER_BOX);
  // The last level is a valid source; FilterLevels then has nothing to regenerate.
  if (kind == 0 || SrcLevel >= texture->LevelCount() || !texture->Lockable())
    return D3DERR_INVALIDCALL;
  // Comes after the checks, so a bad level or texture fails even when no filtering is asked for.
  if (kind == D3DX_FILTER_NONE) return D3D_OK;
  return FilterLevels(texture, SrcLevel, kind);
}

// Checks the header, decodes, applies the colour key, settles size and format, then fills level 0
// and the mip chain. The caller's pointer stays null until everything has succeeded, and each
// failure after creation releases what was built.
HRESULT WINAPI D3DXCreateTextureFromFileInMemoryEx(IDirect3DDevice9* pDevice, LPCVOID pSrcData,
                                                   UINT SrcDataSize, UINT Width, UINT Height,
                                                   UINT MipLevels, DWORD Usage, D3DFORMAT Format,
                                                   D3DPOOL Pool, DWORD Filter, DWORD MipFilter,
                                                   D3DCOLOR ColorKey, D3DXIMAGE_INFO* pSrcInfo,
                                                   PALETTEENTRY*, IDirect3DTexture9** ppTexture) {
  if (ppTexture != nullptr) *ppTexture = nullptr;
  if (pDevice == nullptr || pSrcData == nullptr || SrcDataSize == 0 || ppTexture == nullptr)
    return D3DERR_INVALIDCALL;
  const DWORD filterKind = FilterKind(Filter, D3DX_FILTER_TRIANGLE);
  const DWORD mipKind = FilterKind(MipFilter, D3DX_FILTER_BOX);
  if (filterKind == 0 || mipKind == 0) return D3DERR_INVALIDCALL;

  // The header's size is checked against the device's largest texture before any pixel is
  // decoded, so that a small file announcing a huge image costs nothing.
  const auto* data = static_cast<const std::uint8_t*>(pSrcData);
  ImageHeader header;
  HRESULT hr = ReadImageHeader(data, SrcDataSize, &header);
  if (FAILED(hr)) return hr;
  D3DCAPS9 caps;
  if (FAILED(pDevice->GetDeviceCaps(&caps))) return D3DERR_INVALIDCALL;
  if (header.width > caps.MaxTextureWidth || header.height > caps.MaxTextureHeight)
    return D3DERR_NOTAVAILABLE;
  DecodedImage image;
  // The 64-bit operand keeps the product from wrapping: 65536 x 65536 would be 0 in 32 bits.
  hr = DecodeImage(
      data, SrcDataSize, &image,
      std::min(kMaxDecodedPixels, std::uint64_t{caps.MaxTextureWidth} * caps.MaxTextureHeight));
  if (FAILED(hr)) return hr;
  // Filled before the colour key step, which may change image.format, so the caller sees the
  // format as decoded.
  if (pSrcInfo != nullptr)
    *pSrcInfo = D3DXIMAGE_INFO{image.width,      image.height,    1, 1, image.format,
                               D3DRTYPE_TEXTURE, image.fileFormat};

  // The colour key becomes transparent black before any scaling.
  if (ColorKey != 0) {
    auto* p = reinterpret_cast<std::uint32_t*>(image.pixels.data());
    const std::size_t count = image.pixels.size() / 4;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t v = p[i];
      // The unused byte of an X8R8G8B8 pixel is taken as opaque for the comparison, so key
      // 0xFFFF00FF matches a stored 0x00FF00FF. With alpha formats all 32 bits must match, alpha
      // included.
      if (image.format == D3DFMT_X8R8G8B8) v |= 0xFF000000u;
      if (v == ColorKey) p[i] = 0;
    }
    // The transparency of keyed pixels needs a format with alpha. This also changes the texture
    // format chosen below when the caller leaves it to the file.
    if (image.format == D3DFMT_X8R8G8B8) image.format = D3DFMT_A8R8G8B8;
  }

  // D3DX rounds default sizes up to powers of two whatever the device allows.
  if (Width == 0 || Width == D3DX_DEFAULT) Width = NextPowerOfTwo(image.width);
  if (Height == 0 || Height == D3DX_DEFAULT) Height = NextPowerOfTwo(image.height);
  // These take the exact image size, but D3DXCreateTexture still rounds it on a device that
  // requires powers of two.
  if (Width == D3DX_DEFAULT_NONPOW2 || Width == D3DX_FROM_FILE) Width = image.width;
  if (Height == D3DX_DEFAULT_NONPOW2 || Height == D3DX_FROM_FILE) Height = image.height;
  // Only D3DX_FROM_FILE means one level here; 0 and D3DX_DEFAULT pass through and become the full
  // chain in D3DXCreateTexture.
  if (MipLevels == D3DX_FROM_FILE) MipLevels = 1;
  if (Format == D3DFMT_UNKNOWN || Format == D3DFMT_FROM_FILE) Format = image.format;

  // Level 0 and the chain are built where they can be written; a default-pool result gets them
  // through a system-memory staging texture.
  const bool staged = Pool == D3DPOOL_DEFAULT;
  IDirect3DTexture9* built = nullptr;
  // The staging texture gets no usage flags, since some, such as D3DUSAGE_RENDERTARGET, are valid
  // only in the default pool. The caller's Usage goes to the final texture.
  hr = D3DXCreateTexture(pDevice, Width, Height, MipLevels, staged ? 0 : Usage, Format,
                         staged ? D3DPOOL_SYSTEMMEM : Pool, &built);
  if (FAILED(hr)) return hr;
  Texture* texture = softd3d::AsTexture(built);
  hr = FillLevelZero(image, filterKind, texture);
  // Level 0 must be filled first, as the chain derives from it. With D3DX_FILTER_NONE the lower
  // levels are not written here.
  if (SUCCEEDED(hr) && mipKind != D3DX_FILTER_NONE && texture->LevelCount() > 1)
    hr = FilterLevels(texture, 0, mipKind);
  if (FAILED(hr)) {
    built->Release();
    return hr;
  }
  if (!staged) {
    *ppTexture = built;
    return D3D_OK;
  }
  IDirect3DTexture9* result = nullptr;
  // Size and level count come from the staging texture, not the parameters, because
  // D3DXCreateTexture may have adjusted them and UpdateTexture needs the two to match.
  hr = pDevice->CreateTexture(texture->Level(0).width, texture->Level(0).height,
                              texture->LevelCount(), Usage, Format, D3DPOOL_DEFAULT, &result,
                              nullptr);
  if (SUCCEEDED(hr)) hr = pDevice->UpdateTexture(built, result);
  // Releases the staging texture on success and failure alike; the texture pointer must not be
  // used after this.
  built->Release();
  if (FAILED(hr)) {
    // Non-null here when creation worked but UpdateTexture failed.
    if (result != nullptr) result->Release();
    return hr;
  }
  *ppTexture = result;
  return D3D_OK;
}

HRESULT WINAPI D3DXCreateTextureFromFileExW(IDirect3DDevice9* pDevice, LPCWSTR pSrcFile, UINT Width,
                                            UINT Height, UINT MipLevels, DWORD Usage,
                                            D3DFORMAT Format, D3DPOOL Pool, DWORD Filter,
                                            DWORD MipFilter, D3DCOLOR ColorKey,
                                            D3DXIMAGE_INFO* pSrcInfo, PALETTEENTRY* pPalette,
                                            IDirect3DTexture9** ppTexture) {
  // Cleared here too, because a bad name or unreadable file returns before the in-memory function
  // is reached.
  if (ppTexture != nullptr) *ppTexture = nullptr;
  if (pDevice == nullptr || pSrcFile == nullptr || ppTexture == nullptr) return D3DERR_INVALIDCALL;
  // UTF-16 name to a UTF-8 path; unpaired surrogates make the name invalid.
  std::string path;
  try {
    for (const WCHAR* p = pSrcFile; *p != 0; ++p) {
      char32_t c = *p;
      if (c >= 0xD800 && c <= 0xDBFF) {
        // Reading p[1] stays within the string: after a final high surrogate it is the terminator,
        // which fails the range test.
        if (p[1] < 0xDC00 || p[1] > 0xDFFF) return D3DERR_INVALIDCALL;
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
        ++p;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        return D3DERR_INVALIDCALL;
      }
      // The ranges give one to four bytes: U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC and
      // U+1F600 becomes F0 9F 98 80.
      if (c < 0x80) {
        path += static_cast<char>(c);
      } else if (c < 0x800) {
        path += static_cast<char>(0xC0 | (c >> 6));
        path += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        path += static_cast<char>(0xE0 | (c >> 12));
        path += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        path += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        path += static_cast<char>(0xF0 | (c >> 18));
        path += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        path += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        path += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  std::vector<std::uint8_t> bytes;
  // A file beyond what SrcDataSize can express cannot be a texture here.
  const HRESULT hr = ReadRegularFile(path.c_str(), 0x7FFFFFFFu, &bytes);
  if (FAILED(hr)) return hr;
  // An empty buffer is rejected by the called function's size check. The palette is passed along,
  // but that function does not use it.
  return D3DXCreateTextureFromFileInMemoryEx(pDevice, bytes.data(), static_cast<UINT>(bytes.size()),
                                             Width, Height, MipLevels, Usage, Format, Pool, Filter,
                                             MipFilter, ColorKey, pSrcInfo, pPalette, ppTexture);
}
