/*
 * Reads image files into memory under a size limit and decodes them to four bytes per pixel in
 * blue, green, red, alpha order. LoadImageFile chains the two steps: ReadFileLimited returns the
 * raw bytes, and DecodeImage checks the header, decodes through stb_image and swaps the colour
 * order. The failures detected here are thrown as LoadError with text built by FormatLoadError.
 * MakeOpacityMask is a separate later step that relies on the hasAlpha flag set during decoding.
 */
#include "ImageFile.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "LoadError.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow=local"
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wshadow"
#pragma clang diagnostic ignored "-Wunused-function"
#pragma clang diagnostic ignored "-Wcast-align"
#endif
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
// Has the same value as kMaxImageSide, so stb_image's own limit agrees with the check in
// DecodeImage; change both together. It must stay above the include to take effect.
#define STBI_MAX_DIMENSIONS 16384
#include <stb_image.h>
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace render3d {

// Empty parts are dropped along with their separator, so file "a", place "" and what "c" give "a:
// c".
std::string FormatLoadError(const std::string& file, const std::string& place,
                            const std::string& what) {
  std::string out = file;
  if (!place.empty()) out += (out.empty() ? "" : ": ") + place;
  out += (out.empty() ? "" : ": ") + what;
  return out;
}

std::string ReadFileLimited(const std::string& path, std::size_t maxBytes,
                            const std::string& context) {
  // Messages read "context: path: what"; context is the scene file and place naming the file.
  const auto fail = [&](const std::string& what) {
    return LoadError(FormatLoadError(context, path, what));
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fail("cannot open the file");
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg returns -1 on failure, which must be caught before the cast to unsigned below turns it
  // into a huge size.
  if (size < 0) throw fail("cannot read the file");
  if (static_cast<unsigned long long>(size) > maxBytes) {
    throw fail("the file is larger than " + std::to_string(maxBytes >> 20) + " MiB");
  }
  in.seekg(0, std::ios::beg);
  std::string data(static_cast<size_t>(size), '\0');
  // An empty file skips the read and yields an empty string; DecodeImage is what rejects it.
  if (size > 0 && !in.read(data.data(), size)) {
    throw fail("cannot read the file");
  }
  return data;
}

Image DecodeImage(const std::uint8_t* data, std::size_t size, const std::string& source) {
  // stb_image takes the length as an int, hence the 0x7fffffff bound, which still protects the
  // cast if kMaxImageFileBytes is raised.
  if (size == 0 || size > kMaxImageFileBytes || size > 0x7fffffffu) {
    throw LoadError(FormatLoadError(source, "", "not a decodable image (empty or too large)"));
  }
  int w = 0, h = 0, channels = 0;
  const int len = static_cast<int>(size);
  if (!stbi_info_from_memory(data, len, &w, &h, &channels)) {
    throw LoadError(FormatLoadError(source, "",
                                    std::string("not a decodable PNG, JPEG, BMP or TGA image (") +
                                        stbi_failure_reason() + ")"));
  }
  // Only the header has been parsed so far, so an oversized image is refused before its pixels are
  // allocated; at the limit they take 16384 * 16384 * 4 bytes, or 1 GiB.
  if (w <= 0 || h <= 0 || w > kMaxImageSide || h > kMaxImageSide) {
    throw LoadError(FormatLoadError(
        source, "",
        "image size " + std::to_string(w) + "x" + std::to_string(h) + " is outside 1..16384"));
  }
  // The final 4 forces RGBA output, while channels still receives the file's own count. The
  // unique_ptr frees the buffer even if the resize below throws.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(data, len, &w, &h, &channels, 4), stbi_image_free);
  if (!pixels) {
    throw LoadError(FormatLoadError(
        source, "", std::string("cannot decode the image (") + stbi_failure_reason() + ")"));
  }
  Image image;
  image.source = source;
  image.width = w;
  image.height = h;
  // Two channels are grey plus alpha, four are RGB plus alpha. With one or three, stb_image fills
  // alpha with 255.
  image.hasAlpha = channels == 2 || channels == 4;
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
  image.bgra.resize(count * 4);
  const stbi_uc* src = pixels.get();
  std::uint8_t* dst = image.bgra.data();
  for (size_t i = 0; i < count; ++i) {
    // Swaps red and blue: RGBA 10, 20, 30, 255 is stored as 30, 20, 10, 255.
    dst[4 * i + 0] = src[4 * i + 2];
    dst[4 * i + 1] = src[4 * i + 1];
    dst[4 * i + 2] = src[4 * i + 0];
    dst[4 * i + 3] = src[4 * i + 3];
  }
  return image;
}

Image LoadImageFile(const std::string& path, const std::string& context) {
  // Stays outside the try block because its errors already carry the context, which would
  // otherwise be prefixed twice.
  const std::string data = ReadFileLimited(path, kMaxImageFileBytes, context);
  try {
    return DecodeImage(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), path);
  } catch (const LoadError& e) {
    throw LoadError(context.empty() ? std::string(e.what()) : context + ": " + e.what());
  }
}

// Colour bytes are left alone. Setting hasAlpha at the end makes a second call do nothing. White
// gives 256 * 255 >> 8 = 255, fully opaque, and pure blue gives 29 * 255 >> 8 = 28.
void MakeOpacityMask(Image* image) {
  if (image->hasAlpha) return;
  std::uint8_t* p = image->bgra.data();
  for (size_t i = 0; i + 3 < image->bgra.size(); i += 4) {
    // Rec. 601 luma weights in 8.8 fixed point (29 + 150 + 77 = 256).
    p[i + 3] = static_cast<std::uint8_t>((29 * p[i] + 150 * p[i + 1] + 77 * p[i + 2]) >> 8);
  }
  image->hasAlpha = true;
}

}  // namespace render3d
