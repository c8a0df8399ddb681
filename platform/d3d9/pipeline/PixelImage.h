// Pixel memory as the pipeline reads and writes it: the storage behind every surface and
// texture level, without the resource around it.
#pragma once

#include <d3d9.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace softd3d {

// Pixel memory of one surface: rows `pitch` bytes apart, 64-byte aligned, in the memory layout
// of its Direct3D format.
struct PixelImage {
  D3DFORMAT format = D3DFMT_UNKNOWN;
  UINT width = 0;
  UINT height = 0;
  UINT bytesPerPixel = 0;
  UINT pitch = 0;
  std::uint8_t* bits = nullptr;

  std::uint8_t* Row(UINT y) const { return bits + static_cast<std::size_t>(y) * pitch; }
  std::size_t SizeInBytes() const { return static_cast<std::size_t>(pitch) * height; }
};

// Bytes of memory that device resources (surfaces, texture levels, vertex and index buffers)
// hold in this process: what tells a process's working memory from its resources'.
std::size_t ResourceBytes();
// Counts `bytes` more (or, negative, fewer) as held by resources.
void CountResourceBytes(std::ptrdiff_t bytes);

// Owns an aligned pixel block.
class PixelStorage {
 public:
  // Returns false when the block cannot be allocated.
  bool Allocate(D3DFORMAT format, UINT width, UINT height, UINT bytesPerPixel);
  const PixelImage& Image() const { return image_; }

 private:
  struct AlignedFree {
    std::size_t size;  // value-initialised (0) when no block is held
    void operator()(std::uint8_t* p) const;
  };
  PixelImage image_;
  std::unique_ptr<std::uint8_t, AlignedFree> block_;
};

}  // namespace softd3d
