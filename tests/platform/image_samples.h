// Small image files written from known pixels, for decoder tests and fuzz seeds. Pixels are
// 0xAARRGGBB values, top row first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace samples {

using Bytes = std::vector<std::uint8_t>;

// Writes low byte first whatever the host's byte order, as BMP and TGA expect. Bits above the low
// 16 are dropped silently.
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
  // Rounds the row size up to a multiple of 4: w = 2 gives (6 + 3) & ~3 = 8, while w = 4 stays at
  // 12.
  const unsigned row = (w * 3 + 3) & ~3u;
  Bytes b;
  b.push_back('B');
  b.push_back('M');
  // 54 is the 14-byte file header plus the 40-byte info header; with no palette, the pixels start
  // right there.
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
  // A positive height in the header means the bottom row comes first. Testing before the decrement
  // lets the unsigned counter stop at 0, and h = 0 writes no rows.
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
  // Runs restart on each row, so no packet crosses a row end.
  for (unsigned y = 0; y < h; ++y) {
    unsigned x = 0;
    while (x < w) {
      unsigned n = 1;
      while (x + n < w && n < 128 && px[y * w + x + n] == px[y * w + x]) ++n;
      // The top bit marks a run and the low 7 bits hold the length minus one, hence the limit of
      // 128. Five equal pixels give 0x84; a lone pixel is a run of one, 0x80, so raw packets are
      // never written.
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
  // With a null buffer libpng only reports the size needed. The second call takes size as the
  // capacity and sets it to the bytes written.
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
  // The error manager must be in place before jpeg_create_compress, which already reports through
  // it.
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first. They also reset quality, sampling
  // and scan script, so those overrides must follow.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  for (int c = 0; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(w * 3);
  // jpeg_write_scanlines advances next_scanline, which serves as both loop counter and source row.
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
  // The buffer belongs to the caller, and its pointer and size are final only after
  // jpeg_finish_compress, so it is copied here and then freed.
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
      // Bit 1 selects the bottom half and bit 0 the right half: in a 4 x 4 image, x = 3, y = 1
      // gives q = 1, green with alpha 0x80.
      const unsigned q = (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0);
      static const std::uint32_t colours[4] = {0xFFFF0000u, 0x8000FF00u, 0x400000FFu, 0xFFFFFFFFu};
      px[y * w + x] = colours[q];
    }
  return px;
}

}  // namespace samples
