// Decoding of image files (PNG, JPEG, BMP, TGA) into 32-bit BGRA pixels. Every decoder works on
// a byte range only, and refuses before allocating when the header promises more pixels than
// the limit or than the file's size can hold.
#pragma once

#include <d3dx9.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace softd3dx {

// Decoded images larger than this fail with E_OUTOFMEMORY.
constexpr std::uint64_t kMaxDecodedPixels = std::uint64_t{1} << 28;

struct DecodedImage {
  UINT width = 0;
  UINT height = 0;
  // A8R8G8B8 when the file has an alpha channel, else X8R8G8B8 (alpha bytes 255).
  D3DFORMAT format = D3DFMT_UNKNOWN;
  D3DXIMAGE_FILEFORMAT fileFormat = D3DXIFF_BMP;
  // Rows of width * 4 bytes, B, G, R, A, top row first.
  std::vector<std::uint8_t> pixels;
};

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

}  // namespace softd3dx
