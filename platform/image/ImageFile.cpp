#include "ImageFile.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

// jpeglib.h needs FILE declared first.
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace softd3dx {
namespace {

bool PixelsAllowed(std::uint64_t width, std::uint64_t height, std::uint64_t maxPixels) {
  return width != 0 && height != 0 && width * height <= maxPixels;
}

// ---- PNG ----

std::uint32_t Big32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// Every chunk whole and matching its CRC, up to and including IEND. libpng checks the CRCs of
// the chunks it needs but only warns about the others, and the simplified reader stops before
// the end of the file.
bool PngChunksIntact(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 8;
  while (size - at >= 12) {
    const std::uint32_t length = Big32(data + at);
    // PNG chunk lengths stop at 2^31 - 1; the limit also keeps the sums below from wrapping.
    if (length > 0x7FFFFFFFu || size - at - 12 < length) return false;
    const std::uint8_t* type = data + at + 4;
    if (Big32(type + 4 + length) != crc32(0, type, length + 4)) return false;
    if (std::memcmp(type, "IEND", 4) == 0) return true;
    at += 12 + std::size_t{length};
  }
  return false;
}

// Deflate cannot expand data by more than about 1032 times, and a 1-bit image packs eight pixels
// a byte: a smaller file cannot hold a longer image, whatever its header says.
constexpr std::uint64_t kPngPixelsPerFileByte = 8 * 1100;

// ---- JPEG ----

// A baseline or progressive JPEG codes each 8x8 block of each component with at least one bit,
// so no file holds more than 512 pixels a byte; the margin covers headers of tiny files.
constexpr std::uint64_t kJpegPixelsPerFileByte = 4096;

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void JpegFail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// libjpeg recovers from corrupt or truncated data with a warning and invented pixels; a texture
// loader must not hand those out as the file's contents.
void JpegMessage(j_common_ptr info, int level) {
  if (level < 0) JpegFail(info);
}

void JpegSilent(j_common_ptr) {}

struct JpegTarget {
  DecodedImage* out;
  std::uint64_t maxPixels;
  std::size_t size;
  HRESULT result;
  // Set: only the header is read, into *header.
  ImageHeader* header;
};

// Only plain C objects live in this frame, so that longjmp skips no destructor.
void DecodeJpegFrame(const std::uint8_t* data, JpegTarget* target) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JpegFail;
  error.manager.emit_message = JpegMessage;
  error.manager.output_message = JpegSilent;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    if (target->result == D3D_OK) target->result = D3DXERR_INVALIDDATA;
    return;
  }
  jpeg_create_decompress(&info);
  // Progressive images keep every coefficient in memory; bound that as well.
  info.mem->max_memory_to_use = 1L << 30;
  jpeg_mem_src(&info, data, static_cast<unsigned long>(target->size));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    target->result = D3DXERR_INVALIDDATA;
    jpeg_destroy_decompress(&info);
    return;
  }
  if (target->header != nullptr) {
    *target->header = ImageHeader{info.image_width, info.image_height, D3DXIFF_JPG};
    jpeg_destroy_decompress(&info);
    target->result = D3D_OK;
    return;
  }
  if (!PixelsAllowed(info.image_width, info.image_height, target->maxPixels)) {
    target->result = E_OUTOFMEMORY;
    target->out->problem = kTooManyPixels;
    jpeg_destroy_decompress(&info);
    return;
  }
  if (static_cast<std::uint64_t>(info.image_width) * info.image_height >
      kJpegPixelsPerFileByte * target->size) {
    target->result = D3DXERR_INVALIDDATA;
    jpeg_destroy_decompress(&info);
    return;
  }
  info.out_color_space = JCS_EXT_BGRX;
  jpeg_start_decompress(&info);
  const std::size_t rowBytes = static_cast<std::size_t>(info.output_width) * 4;
  DecodedImage* out = target->out;
  out->width = info.output_width;
  out->height = info.output_height;
  out->format = D3DFMT_X8R8G8B8;
  out->fileFormat = D3DXIFF_JPG;
  while (info.output_scanline < info.output_height) {
    // The buffer grows with the rows actually decoded.
    const std::size_t row = info.output_scanline;
    try {
      out->pixels.resize((row + 1) * rowBytes);
    } catch (const std::bad_alloc&) {
      target->result = E_OUTOFMEMORY;
      out->problem = kNoMemory;
      jpeg_destroy_decompress(&info);
      return;
    }
    JSAMPROW pointer = out->pixels.data() + row * rowBytes;
    if (jpeg_read_scanlines(&info, &pointer, 1) != 1) {
      target->result = D3DXERR_INVALIDDATA;
      jpeg_destroy_decompress(&info);
      return;
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  // BGRX leaves the fourth byte at 255.
  target->result = D3D_OK;
}

}  // namespace

HRESULT RefuseImage(DecodedImage* out, HRESULT hr, const char* problem) {
  out->pixels.clear();
  out->width = out->height = 0;
  out->problem = problem;
  return hr;
}

HRESULT DecodePng(const std::uint8_t* data, std::size_t size, DecodedImage* out,
                  std::uint64_t maxPixels) {
  if (size < 8 || !PngChunksIntact(data, size))
    return RefuseImage(out, D3DXERR_INVALIDDATA, kBadPng);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, data, size) == 0)
    return RefuseImage(out, D3DXERR_INVALIDDATA, kBadPng);
  if (!PixelsAllowed(image.width, image.height, maxPixels)) {
    png_image_free(&image);
    return RefuseImage(out, E_OUTOFMEMORY, kTooManyPixels);
  }
  if (static_cast<std::uint64_t>(image.width) * image.height > kPngPixelsPerFileByte * size) {
    png_image_free(&image);
    return RefuseImage(out, D3DXERR_INVALIDDATA, kBadPng);
  }
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_BGRA;
  try {
    out->pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  } catch (const std::bad_alloc&) {
    png_image_free(&image);
    return RefuseImage(out, E_OUTOFMEMORY, kNoMemory);
  }
  if (png_image_finish_read(&image, nullptr, out->pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return RefuseImage(out, D3DXERR_INVALIDDATA, kBadPng);
  }
  out->width = image.width;
  out->height = image.height;
  out->format = alpha ? D3DFMT_A8R8G8B8 : D3DFMT_X8R8G8B8;
  out->fileFormat = D3DXIFF_PNG;
  png_image_free(&image);
  return D3D_OK;
}

HRESULT DecodeJpeg(const std::uint8_t* data, std::size_t size, DecodedImage* out,
                   std::uint64_t maxPixels) {
  if (size == 0 || size > 0x7FFFFFFF) return RefuseImage(out, D3DXERR_INVALIDDATA, kBadJpeg);
  JpegTarget target{out, maxPixels, size, D3D_OK, nullptr};
  DecodeJpegFrame(data, &target);
  if (FAILED(target.result))
    return RefuseImage(out, target.result, out->problem != nullptr ? out->problem : kBadJpeg);
  return target.result;
}

namespace {

enum class Signature { kPng, kJpeg, kOther };

Signature SignatureOf(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (size >= 8 && std::memcmp(data, kPng, 8) == 0) return Signature::kPng;
  if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return Signature::kJpeg;
  // BMP has a signature; TGA has none and is what is left.
  return Signature::kOther;
}

}  // namespace

HRESULT ReadImageHeader(const std::uint8_t* data, std::size_t size, ImageHeader* out) {
  if (out == nullptr) return D3DXERR_INVALIDDATA;
  *out = ImageHeader{};
  const auto fail = [out](const char* problem) {
    *out = ImageHeader{};
    out->problem = problem;
    return D3DXERR_INVALIDDATA;
  };
  if (data == nullptr || size == 0) return fail(kNotAnImage);
  switch (SignatureOf(data, size)) {
    case Signature::kPng:
      // IHDR must be the first chunk, 13 bytes long.
      if (size < 24 || Big32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0)
        return fail(kBadPng);
      *out = ImageHeader{Big32(data + 16), Big32(data + 20), D3DXIFF_PNG};
      // PNG sides stop at 2^31 - 1.
      if (out->width > 0x7FFFFFFFu || out->height > 0x7FFFFFFFu) return fail(kBadPng);
      break;
    case Signature::kJpeg: {
      if (size > 0x7FFFFFFF) return fail(kBadJpeg);
      DecodedImage unused;
      JpegTarget target{&unused, 0, size, D3D_OK, out};
      DecodeJpegFrame(data, &target);
      if (FAILED(target.result)) return fail(kBadJpeg);
      break;
    }
    case Signature::kOther:
      if (!ReadStbHeader(data, size, out))
        return fail(size >= 2 && data[0] == 'B' && data[1] == 'M' ? kBadBmp : kNotAnImage);
      break;
  }
  if (out->width == 0 || out->height == 0) {
    const D3DXIMAGE_FILEFORMAT format = out->fileFormat;
    return fail(format == D3DXIFF_PNG ? kBadPng : format == D3DXIFF_JPG ? kBadJpeg : kNotAnImage);
  }
  return D3D_OK;
}

HRESULT DecodeImage(const std::uint8_t* data, std::size_t size, DecodedImage* out,
                    std::uint64_t maxPixels) {
  if (out == nullptr) return D3DXERR_INVALIDDATA;
  *out = DecodedImage{};
  if (data == nullptr || size == 0) return RefuseImage(out, D3DXERR_INVALIDDATA, kNotAnImage);
  switch (SignatureOf(data, size)) {
    case Signature::kPng:
      return DecodePng(data, size, out, maxPixels);
    case Signature::kJpeg:
      return DecodeJpeg(data, size, out, maxPixels);
    case Signature::kOther:
      break;
  }
  return DecodeStb(data, size, out, maxPixels);
}

}  // namespace softd3dx
