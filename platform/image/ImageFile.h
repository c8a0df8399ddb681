// Decoding of image files (PNG, JPEG, BMP, TGA) into 32-bit BGRA pixels. Every decoder works on
// a byte range only, and refuses before allocating when the header promises more pixels than
// the limit or than the file's size can hold. A file that is cut short or fails a check its
// format carries (a PNG chunk's CRC, a JPEG's entropy-coded data) is refused, never decoded
// into a picture with invented pixels.
#pragma once

#include <d3dx9.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace softd3dx {

// Decoded images larger than this fail with E_OUTOFMEMORY.
constexpr std::uint64_t kMaxDecodedPixels = std::uint64_t{1} << 28;

// What an image file's header announces, read without decoding any pixel.
struct ImageHeader {
  UINT width = 0;
  UINT height = 0;
  D3DXIMAGE_FILEFORMAT fileFormat = D3DXIFF_BMP;
  // After a failure, what was wrong, as in DecodedImage.
  const char* problem = nullptr;
};

struct DecodedImage {
  UINT width = 0;
  UINT height = 0;
  // A8R8G8B8 when the file has an alpha channel, else X8R8G8B8 (alpha bytes 255).
  D3DFORMAT format = D3DFMT_UNKNOWN;
  D3DXIMAGE_FILEFORMAT fileFormat = D3DXIFF_BMP;
  // Rows of width * 4 bytes, B, G, R, A, top row first.
  std::vector<std::uint8_t> pixels;
  // After a failure, what was wrong, for messages ("truncated or corrupt PNG data", ...).
  const char* problem = nullptr;
};

// D3D_OK, or D3DXERR_INVALIDDATA when the bytes start with no PNG, JPEG, BMP or TGA header
// (or one announcing an empty image), `out->problem` saying why.
HRESULT ReadImageHeader(const std::uint8_t* data, std::size_t size, ImageHeader* out);

// D3D_OK, D3DXERR_INVALIDDATA (unknown, truncated or corrupt file) or E_OUTOFMEMORY (more than
// `maxPixels` pixels, or memory could not be had).
HRESULT DecodeImage(const std::uint8_t* data, std::size_t size, DecodedImage* out,
                    std::uint64_t maxPixels = kMaxDecodedPixels);

// The decoders one by one, for the fuzz targets.
HRESULT DecodePng(const std::uint8_t* data, std::size_t size, DecodedImage* out,
                  std::uint64_t maxPixels);
HRESULT DecodeJpeg(const std::uint8_t* data, std::size_t size, DecodedImage* out,
                   std::uint64_t maxPixels);
// BMP and TGA.
HRESULT DecodeStb(const std::uint8_t* data, std::size_t size, DecodedImage* out,
                  std::uint64_t maxPixels);
// For the decoders: clears `out`, notes `problem` in it and returns `hr`.
HRESULT RefuseImage(DecodedImage* out, HRESULT hr, const char* problem);
inline constexpr char kTooManyPixels[] = "more pixels than the decoder takes";
inline constexpr char kNoMemory[] = "out of memory";
inline constexpr char kNotAnImage[] = "not a decodable PNG, JPEG, BMP or TGA image";
inline constexpr char kBadPng[] = "truncated or corrupt PNG data";
inline constexpr char kBadJpeg[] = "truncated or corrupt JPEG data";
inline constexpr char kBadBmp[] = "truncated or corrupt BMP data";
inline constexpr char kBadTga[] = "truncated or corrupt TGA data";

// The size stb_image reads from a BMP or TGA header; false when it reads none.
bool ReadStbHeader(const std::uint8_t* data, std::size_t size, ImageHeader* out);

}  // namespace softd3dx
