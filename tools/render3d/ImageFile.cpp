/*
 * Turns encoded image bytes into a picture in blue, green, red, alpha order, and reports failures
 * as LoadError. Loading from a path reads the file and hands its bytes to the in-memory decoder.
 * That decoder checks the announced size first, then has the softd3dx library decode the whole
 * file as a validity check, and finally takes the pixels from stb_image. A JPEG that relies on
 * Huffman tables it does not define keeps the library's pixels instead. A separate step turns
 * brightness into alpha for masks.
 */
#include "ImageFile.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <utility>

#include "LoadError.h"
#include "SafeFile.h"
#include "image/ImageFile.h"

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
// Must be defined before stb_image.h is included. stb_image refuses larger sides, whatever maxSide
// a caller passes.
#define STBI_MAX_DIMENSIONS 16384
#include <stb_image.h>
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace render3d {

// Empty parts drop out with their separators: file "a.png", an empty place and "bad" give "a.png:
// bad", and "bad" alone stays as it is.
std::string FormatLoadError(const std::string& file, const std::string& place,
                            const std::string& what) {
  std::string out = file;
  if (!place.empty()) out += (out.empty() ? "" : ": ") + place;
  out += (out.empty() ? "" : ": ") + what;
  return out;
}

namespace {

// Whether every Huffman table a JPEG's scans use is defined by the file before the scan.
// libjpeg fills missing tables with the standard ones; stb_image reads them uninitialised.
bool JpegDefinesItsHuffmanTables(const std::uint8_t* data, std::size_t size) {
  // Filled in as the walk meets table definitions, so each scan is judged only by the tables that
  // come before it.
  bool defined[2][4] = {};  // [DC or AC][table]
  bool progressive = false;
  std::size_t at = 2;
  while (at + 4 <= size) {
    if (data[at] != 0xFF) return true;  // not a marker: the decoders judged the file already
    const std::uint8_t marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD9) return true;
    // The big-endian length counts its own two bytes but not the marker's two, hence the 2 +
    // length step below. The loop condition keeps size - at - 2 from going below zero.
    const std::size_t length = (std::size_t{data[at + 2]} << 8) | data[at + 3];
    if (length < 2 || size - at - 2 < length) return true;
    const std::uint8_t* segment = data + at + 4;
    const std::size_t bytes = length - 2;
    if (marker == 0xC2) progressive = true;
    if (marker == 0xC4) {
      // One segment may define several tables: a class and number byte, 16 counts, then as many
      // symbols as the counts add up to. Counts adding up to 12 advance i by 29.
      for (std::size_t i = 0; i + 17 <= bytes;) {
        const int kind = segment[i] >> 4, table = segment[i] & 15;
        if (kind < 2 && table < 4) defined[kind][table] = true;
        std::size_t symbols = 0;
        for (int c = 1; c <= 16; ++c) symbols += segment[i + c];
        i += 17 + symbols;
      }
    }
    at += 2 + length;
    if (marker == 0xDA) {
      // A scan header holds the component count, two bytes per component and three closing bytes.
      // With 3 components that is 10 bytes, with start at index 7 and refinement in the high half
      // of index 9.
      if (bytes < 1 || bytes < 1 + 2 * std::size_t{segment[0]} + 3) return true;
      const std::size_t components = segment[0];
      const std::uint8_t start = segment[1 + 2 * components];
      const std::uint8_t refinement = segment[3 + 2 * components] >> 4;
      for (std::size_t c = 0; c < components; ++c) {
        const int dc = segment[2 + 2 * c] >> 4, ac = segment[2 + 2 * c] & 15;
        // In a progressive file a scan carries either DC or AC coefficients, and DC refinement
        // scans send plain bits without a Huffman table. Other files need both tables in each
        // scan.
        const bool usesDc = !progressive || (start == 0 && refinement == 0);
        const bool usesAc = !progressive || start != 0;
        if ((usesDc && (dc > 3 || !defined[0][dc])) || (usesAc && (ac > 3 || !defined[1][ac])))
          return false;
      }
      // Past the entropy-coded data, to the next marker that is not a restart or a stuffed 0.
      while (at + 1 < size && !(data[at] == 0xFF && data[at + 1] != 0 &&
                                (data[at + 1] < 0xD0 || data[at + 1] > 0xD7)))
        ++at;
    }
  }
  return true;
}

}  // namespace

ImageSize ReadImageSize(const std::uint8_t* data, std::size_t size, const std::string& source) {
  softd3dx::ImageHeader header;
  if (FAILED(softd3dx::ReadImageHeader(data, size, &header)))
    throw LoadError(FormatLoadError(source, "", header.problem));
  return ImageSize{static_cast<int>(header.width), static_cast<int>(header.height)};
}

Image DecodeImage(const std::uint8_t* data, std::size_t size, const std::string& source,
                  int maxSide) {
  // The 0x7fffffff bound keeps the later cast of size to int from overflowing, since stb_image
  // takes its length as an int.
  if (size == 0 || size > kMaxImageFileBytes || size > 0x7fffffffu) {
    throw LoadError(FormatLoadError(source, "", "not a decodable image (empty or too large)"));
  }
  // The header alone is read here, so a small file that announces a huge picture is refused before
  // memory is taken for its pixels.
  const ImageSize announced = ReadImageSize(data, size, source);
  if (announced.width > maxSide || announced.height > maxSide) {
    throw LoadError(FormatLoadError(source, "",
                                    "the image is " + std::to_string(announced.width) + "x" +
                                        std::to_string(announced.height) +
                                        ", larger than the largest texture, " +
                                        std::to_string(maxSide) + "x" + std::to_string(maxSide)));
  }
  // stb_image decodes cut-short files with invented pixels and checks no PNG CRC; the
  // library's decoders refuse those. They check the file, and stb_image still decodes it, so
  // that every picture keeps the pixels it always had (the two JPEG decoders round apart, and
  // libpng applies a file's gamma where stb_image does not).
  softd3dx::DecodedImage check;
  if (FAILED(softd3dx::DecodeImage(data, size, &check)))
    throw LoadError(FormatLoadError(source, "", check.problem));
  Image image;
  image.source = source;
  if (check.fileFormat == D3DXIFF_JPG && !JpegDefinesItsHuffmanTables(data, size)) {
    // stb_image cannot decode it; libjpeg's picture stands.
    image.width = static_cast<int>(check.width);
    image.height = static_cast<int>(check.height);
    image.bgra = std::move(check.pixels);
    return image;
  }
  // Releases the library's picture before stb_image allocates its own, so the two are not held
  // together. The branch above needs those pixels and therefore has to come first.
  check = softd3dx::DecodedImage{};
  int w = 0, h = 0, channels = 0;
  const int len = static_cast<int>(size);
  // The 4 requests four bytes per pixel whatever the file holds, while channels still receives the
  // file's own count. The unique_ptr frees the pixels even if the resize below throws.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(data, len, &w, &h, &channels, 4), stbi_image_free);
  if (!pixels) {
    throw LoadError(FormatLoadError(
        source, "", std::string("cannot decode the image (") + stbi_failure_reason() + ")"));
  }
  image.width = w;
  image.height = h;
  // Two channels are grey with alpha and four are colour with alpha. For 1 or 3, stb_image fills
  // the alpha with 255.
  image.hasAlpha = channels == 2 || channels == 4;
  const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
  image.bgra.resize(count * 4);
  const stbi_uc* src = pixels.get();
  std::uint8_t* dst = image.bgra.data();
  for (size_t i = 0; i < count; ++i) {
    dst[4 * i + 0] = src[4 * i + 2];
    dst[4 * i + 1] = src[4 * i + 1];
    dst[4 * i + 2] = src[4 * i + 0];
    dst[4 * i + 3] = src[4 * i + 3];
  }
  return image;
}

Image LoadImageFile(const std::string& path, const std::string& context, int maxSide) {
  const std::string data = ReadRegularFile(path, kMaxImageFileBytes, context);
  try {
    return DecodeImage(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), path,
                       maxSide);
  } catch (const LoadError& e) {
    // The decoder's message already starts with the path, so the context goes in front of it:
    // "scene: a.png: ..." for context "scene".
    throw LoadError(context.empty() ? std::string(e.what()) : context + ": " + e.what());
  }
}

void MakeOpacityMask(Image* image) {
  // An existing alpha channel is kept as the mask. Since hasAlpha is set at the end, a second call
  // changes nothing.
  if (image->hasAlpha) return;
  std::uint8_t* p = image->bgra.data();
  // The weights add up to 256, so white stays 255 and black 0, while pure red gives 77 * 255 >> 8
  // = 76. Colours are left as they were, and an empty image skips the loop.
  for (size_t i = 0; i + 3 < image->bgra.size(); i += 4) {
    // Rec. 601 luma weights in 8.8 fixed point (29 + 150 + 77 = 256).
    p[i + 3] = static_cast<std::uint8_t>((29 * p[i] + 150 * p[i + 1] + 77 * p[i + 2]) >> 8);
  }
  image->hasAlpha = true;
}

}  // namespace render3d
