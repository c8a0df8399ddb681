/*
 * Turns packed RGBA pixels into PNG or JPEG bytes in memory, and offers a shortcut that converts
 * the renderer's BGRA rows and stores them as a PNG file. Each public encoder clears its output,
 * refuses an empty picture and calls a private function that drives the C library. When the
 * library fails, a callback leaves a message in the ErrorState and jumps back to that function,
 * which frees the library's objects and returns false; the encoder then turns the message into its
 * returned string.
 */
#include "PngWriter.h"

#include <png.h>
// libjpeg's header needs size_t and FILE declared first.
#include <jpeglib.h>
#include <cstdio>

#include <csetjmp>
#include <cstdlib>
#include <memory>

#include "OutputFile.h"

namespace render3d {

namespace {

// Both libraries report errors through longjmp; the message is kept for the caller. Nothing
// that changes after setjmp lives in the encoding functions' automatic variables.
struct ErrorState {
  std::jmp_buf jump;
  // libjpeg's format_message writes up to JMSG_LENGTH_MAX bytes and is given no size, so the
  // buffer must not be smaller than that.
  char message[JMSG_LENGTH_MAX > 256 ? JMSG_LENGTH_MAX : 256];
};

void OnPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof(state->message), "%s", message);
  std::longjmp(state->jump, 1);
}
void OnPngWarning(png_structp, png_const_charp) {}
void OnPngWrite(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}
void OnPngFlush(png_structp) {}

// The row pointers come from the caller, so no vector is created here whose destructor a longjmp
// would skip.
bool Png(const std::vector<png_bytep>& rows, int width, int height, std::vector<std::uint8_t>* out,
         ErrorState* state) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, OnPngError, OnPngWarning);
  if (!png) {
    std::snprintf(state->message, sizeof(state->message), "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(state->jump)) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, out, OnPngWrite, OnPngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct JpegError {
  jpeg_error_mgr manager;
  ErrorState* state;
};

void OnJpegError(j_common_ptr cinfo) {
  // The cast back works because manager is the first member of JpegError, so both share one
  // address.
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->state->message);
  std::longjmp(error->state->jump, 1);
}

bool Jpeg(const std::uint8_t* rgba, int width, int height, int quality, unsigned char** buffer,
          unsigned long* size, ErrorState* state) {
  jpeg_compress_struct cinfo{};
  JpegError error{};
  error.state = state;
  cinfo.err = jpeg_std_error(&error.manager);
  // jpeg_std_error fills the whole manager, so the handler is replaced after it; the default one
  // would exit the process.
  error.manager.error_exit = OnJpegError;
  if (setjmp(state->jump)) {
    // cinfo starts zeroed, so destroying it is valid even when the error came from
    // jpeg_create_compress itself.
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buffer, size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  // libjpeg-turbo reads RGBA rows directly and ignores the fourth byte.
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;
  // The defaults depend on in_color_space, so the input format has to be set first; the quality
  // follows, since the defaults would overwrite it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // jpeg_write_scanlines advances next_scanline, which ends the loop. At width 640, scanline 2
    // starts at byte 2 * 640 * 4 = 5120.
    JSAMPROW row = const_cast<JSAMPROW>(rgba + static_cast<size_t>(cinfo.next_scanline) *
                                                   static_cast<size_t>(width) * 4);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::string EncodePng(const std::uint8_t* rgba, int width, int height,
                      std::vector<std::uint8_t>* out) {
  out->clear();
  if (width <= 0 || height <= 0) return "nothing to write (empty picture)";
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    rows[static_cast<size_t>(y)] =
        const_cast<png_bytep>(rgba + static_cast<size_t>(y) * static_cast<size_t>(width) * 4);
  }
  ErrorState state{};
  if (!Png(rows, width, height, out, &state)) {
    return std::string("PNG encoding failed: ") + state.message;
  }
  return "";
}

std::string EncodeJpeg(const std::uint8_t* rgba, int width, int height, int quality,
                       std::vector<std::uint8_t>* out) {
  out->clear();
  if (width <= 0 || height <= 0) return "nothing to write (empty picture)";
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ErrorState state{};
  const bool ok = Jpeg(rgba, width, height, quality, &buffer, &size, &state);
  // jpeg_mem_dest was given a null buffer and so allocates one with malloc; it has to be released
  // with std::free, not delete.
  std::unique_ptr<unsigned char, void (*)(void*)> owned(buffer, std::free);
  if (!ok) return std::string("JPEG encoding failed: ") + state.message;
  out->assign(buffer, buffer + size);
  return "";
}

std::string WritePng(const std::string& path, const std::uint8_t* bgra, int width, int height,
                     std::size_t stride, bool keepAlpha) {
  if (width <= 0 || height <= 0) return path + ": nothing to write (empty picture)";
  std::vector<std::uint8_t> rgba(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = bgra + static_cast<size_t>(y) * stride;
    std::uint8_t* dst = rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
    for (int x = 0; x < width; ++x) {
      // Swaps blue and red: source bytes 10, 20, 30, 40 become 30, 20, 10, then 40 with keepAlpha
      // or 255 without.
      dst[4 * x + 0] = src[4 * x + 2];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x + 0];
      dst[4 * x + 3] = keepAlpha ? src[4 * x + 3] : 255;
    }
  }
  std::vector<std::uint8_t> bytes;
  const std::string e = EncodePng(rgba.data(), width, height, &bytes);
  if (!e.empty()) return path + ": " + e;
  return WriteFileAtomically(path, bytes);
}

}  // namespace render3d
