/*
 * Converts a picture from the renderer's byte order to RGBA and stores it as a PNG, reporting file
 * and encoding failures as a message. WritePng prepares the pixels and row pointers, then hands
 * them with an open temporary file to Encode, whose libpng callbacks leave their text in a shared
 * ErrorState. The target path is touched only by the final rename, after encoding, flushing and
 * closing have all succeeded.
 */
#include "PngWriter.h"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace render3d {

namespace {

// libpng reports errors through longjmp; the message is kept for the caller.
struct ErrorState {
  std::jmp_buf jump;
  char message[256];
};

// libpng requires that an error handler does not return, so this jumps back to the setjmp in
// Encode. snprintf cuts the message to fit the buffer.
void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof(state->message), "%s", message);
  std::longjmp(state->jump, 1);
}
void OnWarning(png_structp, png_const_charp) {}

// Everything libpng touches between setjmp and longjmp lives outside this function's
// automatic variables that change after setjmp.
bool Encode(std::FILE* file, const std::vector<png_bytep>& rows, int width, int height,
            ErrorState* state) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, OnError, OnWarning);
  if (!png) {
    std::snprintf(state->message, sizeof(state->message), "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // A libpng error in a later call comes back here with a non-zero value, so both structures are
  // released in one place. Neither pointer changes between setjmp and such a jump, so both still
  // hold their values.
  if (!info || setjmp(state->jump)) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_init_io(png, file);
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

}  // namespace

std::string WritePng(const std::string& path, const std::uint8_t* bgra, int width, int height,
                     std::size_t stride, bool keepAlpha) {
  namespace fs = std::filesystem;
  if (width <= 0 || height <= 0) return path + ": nothing to write (empty picture)";
  // The casts come before the multiplication so that large pictures do not overflow int: 30000 x
  // 30000 x 4 is 3.6 billion bytes.
  std::vector<std::uint8_t> rgba(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* src = bgra + static_cast<size_t>(y) * stride;
    std::uint8_t* dst = rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
    for (int x = 0; x < width; ++x) {
      // Swaps blue and red: source bytes 10, 20, 30, 128 become 30, 20, 10, 128, or end in 255
      // when alpha is not kept.
      dst[4 * x + 0] = src[4 * x + 2];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x + 0];
      dst[4 * x + 3] = keepAlpha ? src[4 * x + 3] : 255;
    }
    rows[static_cast<size_t>(y)] = dst;
  }

  const fs::path target = fs::path(path);
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return path + ": cannot create the folder: " + ec.message();
  }
  // The temporary file sits next to the target so that the rename stays on one file system.
  const std::string temp = path + ".tmp-" + std::to_string(static_cast<long>(getpid()));
  std::FILE* file = std::fopen(temp.c_str(), "wb");
  if (!file) return path + ": cannot write: " + std::strerror(errno);
  ErrorState state{};
  bool ok = Encode(file, rows, width, height, &state);
  std::string error = ok ? "" : path + ": PNG encoding failed: " + state.message;
  // Buffered data may fail to reach the disk only now, for example when it is full. An earlier
  // encoding message takes precedence.
  if (std::fflush(file) != 0 || std::ferror(file)) {
    if (ok) error = path + ": cannot write: " + std::strerror(errno);
    ok = false;
  }
  if (std::fclose(file) != 0 && ok) {
    error = path + ": cannot write: " + std::strerror(errno);
    ok = false;
  }
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
    error = path + ": cannot rename the finished file into place: " + std::strerror(errno);
    ok = false;
  }
  if (!ok) std::remove(temp.c_str());
  return error;
}

}  // namespace render3d
