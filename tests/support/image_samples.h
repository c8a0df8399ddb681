// Small image files written from known pixels, for decoder tests and fuzz seeds. Pixels are
// 0xAARRGGBB values, top row first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace samples {

using Bytes = std::vector<std::uint8_t>;

inline void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// 24-bit bottom-up BMP, rows padded to 4 bytes.
inline Bytes Bmp24(unsigned w, unsigned h, const std::vector<std::uint32_t>& px) {
  const unsigned row = (w * 3 + 3) & ~3u;
  Bytes b;
  b.push_back('B');
  b.push_back('M');
  Put32(b, 54 + row * h);
  Put32(b, 0);
  Put32(b, 54);
  Put32(b, 40);
  Put32(b, w);
  Put32(b, h);
  Put16(b, 1);
  Put16(b, 24);
  Put32(b, 0);
  Put32(b, row * h);
  Put32(b, 2835);
  Put32(b, 2835);
  Put32(b, 0);
  Put32(b, 0);
  for (unsigned y = h; y-- > 0;) {
    for (unsigned x = 0; x < w; ++x) {
      const std::uint32_t p = px[y * w + x];
      b.push_back(p & 0xFF);
      b.push_back((p >> 8) & 0xFF);
      b.push_back((p >> 16) & 0xFF);
    }
    for (unsigned pad = w * 3; pad < row; ++pad) b.push_back(0);
  }
  return b;
}

// 32-bit top-down TGA, uncompressed or run-length encoded (runs of equal pixels).
inline Bytes Tga32(unsigned w, unsigned h, const std::vector<std::uint32_t>& px, bool rle) {
  Bytes b = {0, 0, static_cast<std::uint8_t>(rle ? 10 : 2), 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Put16(b, w);
  Put16(b, h);
  b.push_back(32);
  b.push_back(0x28);                                   // 8 alpha bits, top-left origin
  auto pixel = [&](std::uint32_t p) { Put32(b, p); };  // B, G, R, A in memory
  if (!rle) {
    for (std::uint32_t p : px) pixel(p);
    return b;
  }
  for (unsigned y = 0; y < h; ++y) {
    unsigned x = 0;
    while (x < w) {
      unsigned n = 1;
      while (x + n < w && n < 128 && px[y * w + x + n] == px[y * w + x]) ++n;
      b.push_back(static_cast<std::uint8_t>(0x80 | (n - 1)));
      pixel(px[y * w + x]);
      x += n;
    }
  }
  return b;
}

inline Bytes Png(unsigned w, unsigned h, const std::vector<std::uint32_t>& px, bool alpha) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
  Bytes raw;
  for (std::uint32_t p : px) {
    raw.push_back(p & 0xFF);
    raw.push_back((p >> 8) & 0xFF);
    raw.push_back((p >> 16) & 0xFF);
    if (alpha) raw.push_back(p >> 24);
  }
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, raw.data(), 0, nullptr);
  Bytes out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, raw.data(), 0, nullptr);
  out.resize(size);
  return out;
}

// Baseline JPEG at quality 100 without chroma subsampling.
inline Bytes Jpeg(unsigned w, unsigned h, const std::vector<std::uint32_t>& px,
                  bool progressive = false) {
  jpeg_compress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  for (int c = 0; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(w * 3);
  while (info.next_scanline < h) {
    for (unsigned x = 0; x < w; ++x) {
      const std::uint32_t p = px[info.next_scanline * w + x];
      row[x * 3] = (p >> 16) & 0xFF;
      row[x * 3 + 1] = (p >> 8) & 0xFF;
      row[x * 3 + 2] = p & 0xFF;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

// Four flat quadrants of distinct colours (alpha varies too), w and h even.
inline std::vector<std::uint32_t> Quadrants(unsigned w, unsigned h) {
  std::vector<std::uint32_t> px(w * h);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      const unsigned q = (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0);
      static const std::uint32_t colours[4] = {0xFFFF0000u, 0x8000FF00u, 0x400000FFu, 0xFFFFFFFFu};
      px[y * w + x] = colours[q];
    }
  return px;
}

// A truncated or corrupt file, and the decoders' word for what is wrong with it.
struct Hostile {
  const char* name;
  Bytes bytes;
  const char* problem;
};

inline Bytes Cut(Bytes b, std::size_t dropped) {
  b.resize(b.size() - dropped);
  return b;
}

// The offset of a PNG's first chunk of `type`.
inline std::size_t PngChunk(const Bytes& png, const char* type) {
  for (std::size_t at = 8; at + 8 <= png.size();) {
    if (std::memcmp(png.data() + at + 4, type, 4) == 0) return at;
    at += 12 +
          ((std::size_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]);
  }
  return png.size();
}

// Truncated and corrupt files of every format the decoders read.
inline std::vector<Hostile> HostileImages() {
  const auto px = Quadrants(16, 8);
  const Bytes png = Png(16, 8, px, true), bmp = Bmp24(16, 8, px), jpeg = Jpeg(16, 8, px);
  const Bytes tga = Tga32(16, 8, px, false), rle = Tga32(16, 8, px, true);
  const char* const kPng = "truncated or corrupt PNG data";
  const char* const kJpeg = "truncated or corrupt JPEG data";
  // The image data intact, its CRC not: stb_image reads no CRC.
  Bytes badIdat = png;
  const std::size_t idat = PngChunk(png, "IDAT");
  badIdat[idat + 8 + ((png[idat + 2] << 8) | png[idat + 3])] ^= 0x01;
  // libpng itself only warns about a bad CRC in a chunk it can do without.
  Bytes badText = png;
  const Bytes text = {0, 0, 0, 4, 't', 'E', 'X', 't', 'a', 0, 'b', 'c', 0xDE, 0xAD, 0xBE, 0xEF};
  badText.insert(badText.begin() + 33, text.begin(), text.end());
  // Half-way through the entropy-coded data, between the start-of-scan header and the end.
  std::size_t scan = 2;
  while (scan + 1 < jpeg.size() && !(jpeg[scan] == 0xFF && jpeg[scan + 1] == 0xDA)) ++scan;
  scan += 2 + ((jpeg[scan + 2] << 8) | jpeg[scan + 3]);
  const std::size_t midScan = (scan + jpeg.size() - 2) / 2;
  // A restart marker where none is due.
  Bytes badScan = jpeg;
  badScan[midScan] = 0xFF;
  badScan[midScan + 1] = 0xD3;
  return {
      {"png cut in its image data", Cut(png, png.size() / 2), kPng},
      {"png cut before its end chunk", Cut(png, 12), kPng},
      {"png with a bad CRC in its image data", badIdat, kPng},
      {"png with a bad CRC in a text chunk", badText, kPng},
      {"bmp cut in its pixel rows", Cut(bmp, 10), "truncated or corrupt BMP data"},
      {"tga cut in its pixels", Cut(tga, 5), "truncated or corrupt TGA data"},
      {"tga with short run-length data", Cut(rle, 3), "truncated or corrupt TGA data"},
      {"tga missing its last run-length packet", Cut(rle, 5), "truncated or corrupt TGA data"},
      {"jpeg cut in its header", Cut(jpeg, jpeg.size() - 100), kJpeg},
      {"jpeg cut in its scan", Cut(jpeg, jpeg.size() - midScan), kJpeg},
      {"jpeg cut before its end marker", Cut(jpeg, 2), kJpeg},
      {"jpeg with a stray marker in its scan", badScan, kJpeg},
      {"no image at all",
       {0x13, 0x37, 0x00, 0xFF, 0x42},
       "not a decodable PNG, JPEG, BMP or TGA image"},
  };
}

}  // namespace samples
