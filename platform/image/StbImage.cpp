// BMP and TGA through stb_image, restricted to those two formats and to memory input.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "ImageFile.h"

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS (1 << 20)
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Weverything"
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wshadow=local"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmisleading-indentation"
#endif
#include <stb_image.h>
#if defined(__clang__)
#pragma clang diagnostic pop
#else
#pragma GCC diagnostic pop
#endif

namespace softd3dx {
namespace {

// stb_image reads uncompressed BMP only (at least one bit a pixel), and a TGA run-length packet
// of one byte of header and one of colour-map index codes at most 128 pixels: a file smaller
// than that cannot hold the image its header announces.
constexpr std::uint64_t kBmpPixelsPerFileByte = 8;
constexpr std::uint64_t kTgaPixelsPerFileByte = 64;

constexpr int kStbBufferSize = 128;

std::uint32_t Little(const std::uint8_t* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The bytes an uncompressed BMP or TGA needs for the pixels its header announces (0 when the
// layout is one whose size cannot be told from the header).
std::uint64_t UncompressedSize(const std::uint8_t* d, std::size_t size, bool bmp, int width,
                               int height) {
  const std::uint64_t w = static_cast<std::uint64_t>(width);
  const std::uint64_t h = static_cast<std::uint64_t>(height);
  if (bmp) {
    if (size < 34) return 0;
    const std::uint32_t offset = Little(d + 10, 4);
    const std::uint32_t bits = Little(d + 28, 2);
    const std::uint32_t compression = Little(d + 30, 4);
    if (compression != 0 && compression != 3) return 0;
    return offset + ((w * bits + 31) / 32) * 4 * h;
  }
  if (size < 18) return 0;
  const std::uint32_t type = d[2];
  if (type != 1 && type != 2 && type != 3) return 0;
  const std::uint64_t mapBytes = d[1] != 0 ? Little(d + 5, 2) * ((d[7] + 7u) / 8u) : 0;
  return 18 + d[0] + mapBytes + w * h * ((d[16] + 7u) / 8u);
}

// Feeds stb_image from memory and notes when it asks for bytes beyond the end: stb_image
// decodes a truncated file with zeros in place of the missing bytes, which must not pass for
// the file's pixels.
struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position;
  bool overran;

  static int Read(void* user, char* out, int wanted) {
    auto* r = static_cast<Reader*>(user);
    const std::size_t left = r->size - r->position;
    const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(wanted));
    // stb_image refills its 128-byte buffer with partial reads at the end of a whole file;
    // any other short read is data it needed and did not get.
    if (n < static_cast<std::size_t>(wanted) && (n == 0 || wanted != kStbBufferSize))
      r->overran = true;
    std::memcpy(out, r->data + r->position, n);
    r->position += n;
    return static_cast<int>(n);
  }
  static void Skip(void* user, int n) {
    auto* r = static_cast<Reader*>(user);
    if (n < 0) {
      const std::size_t back =
          std::min<std::size_t>(r->position, static_cast<std::size_t>(-static_cast<long long>(n)));
      r->position -= back;
      return;
    }
    const std::size_t left = r->size - r->position;
    if (static_cast<std::size_t>(n) > left) r->overran = true;
    r->position += std::min<std::size_t>(left, static_cast<std::size_t>(n));
  }
  static int Eof(void* user) {
    auto* r = static_cast<Reader*>(user);
    return r->position >= r->size ? 1 : 0;
  }
};

}  // namespace

bool ReadStbHeader(const std::uint8_t* data, std::size_t size, ImageHeader* out) {
  if (size == 0 || size > static_cast<std::size_t>(INT_MAX)) return false;
  int width = 0, height = 0, channels = 0;
  if (stbi_info_from_memory(data, static_cast<int>(size), &width, &height, &channels) == 0 ||
      width <= 0 || height <= 0)
    return false;
  const bool bmp = size >= 2 && data[0] == 'B' && data[1] == 'M';
  *out = ImageHeader{static_cast<UINT>(width), static_cast<UINT>(height),
                     bmp ? D3DXIFF_BMP : D3DXIFF_TGA};
  return true;
}

HRESULT DecodeStb(const std::uint8_t* data, std::size_t size, DecodedImage* out,
                  std::uint64_t maxPixels) {
  const bool bmp = size >= 2 && data[0] == 'B' && data[1] == 'M';
  const char* const corrupt = bmp ? kBadBmp : kBadTga;
  ImageHeader header;
  if (!ReadStbHeader(data, size, &header))
    return RefuseImage(out, D3DXERR_INVALIDDATA, bmp ? corrupt : kNotAnImage);
  int width = static_cast<int>(header.width), height = static_cast<int>(header.height);
  const std::uint64_t pixels = std::uint64_t{header.width} * header.height;
  if (pixels > maxPixels) return RefuseImage(out, E_OUTOFMEMORY, kTooManyPixels);
  if (pixels > (bmp ? kBmpPixelsPerFileByte : kTgaPixelsPerFileByte) * size)
    return RefuseImage(out, D3DXERR_INVALIDDATA, corrupt);
  if (UncompressedSize(data, size, bmp, width, height) > size)
    return RefuseImage(out, D3DXERR_INVALIDDATA, corrupt);
  int fileChannels = 0;
  Reader reader{data, size, 0, false};
  const stbi_io_callbacks callbacks{&Reader::Read, &Reader::Skip, &Reader::Eof};
  stbi_uc* rgba = stbi_load_from_callbacks(&callbacks, &reader, &width, &height, &fileChannels, 4);
  if (rgba == nullptr) return RefuseImage(out, D3DXERR_INVALIDDATA, corrupt);
  if (reader.overran) {
    stbi_image_free(rgba);
    return RefuseImage(out, D3DXERR_INVALIDDATA, corrupt);
  }
  try {
    out->pixels.resize(static_cast<std::size_t>(pixels) * 4);
  } catch (const std::bad_alloc&) {
    stbi_image_free(rgba);
    return RefuseImage(out, E_OUTOFMEMORY, kNoMemory);
  }
  const bool alpha = fileChannels == 2 || fileChannels == 4;
  for (std::size_t i = 0; i < pixels; ++i) {
    out->pixels[i * 4 + 0] = rgba[i * 4 + 2];
    out->pixels[i * 4 + 1] = rgba[i * 4 + 1];
    out->pixels[i * 4 + 2] = rgba[i * 4 + 0];
    out->pixels[i * 4 + 3] = alpha ? rgba[i * 4 + 3] : 255;
  }
  stbi_image_free(rgba);
  out->width = static_cast<UINT>(width);
  out->height = static_cast<UINT>(height);
  out->format = alpha ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8;
  out->fileFormat = bmp ? D3DXIFF_BMP : D3DXIFF_TGA;
  return D3D_OK;
}

}  // namespace softd3dx
