// Writes the seed corpus of the image-decoder fuzz targets: the sample files the decoder tests
// use, one directory per target.
#include <cstdio>
#include <string>
#include <vector>

#include "image_samples.h"

namespace {

// Succeeds only if the open, the full write and the close all succeed. fclose stands left of the
// && so that it runs even after a short write and the handle is not leaked; its own result counts
// because buffered bytes may reach the disk only at the close.
bool Write(const std::string& path, const samples::Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>  (png/, jpeg/ and stb/ must exist)\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const auto small = samples::Quadrants(16, 8);
  const auto tiny = samples::Quadrants(2, 2);
  // The && chain stops at the first failure: later seeds are not written and earlier ones stay.
  // fopen creates no directories, hence the need for png, jpeg and stb beforehand.
  const bool ok = Write(dir + "/png/alpha.png", samples::Png(16, 8, small, true)) &&
                  Write(dir + "/png/opaque.png", samples::Png(2, 2, tiny, false)) &&
                  Write(dir + "/jpeg/baseline.jpg", samples::Jpeg(16, 8, small)) &&
                  Write(dir + "/jpeg/progressive.jpg", samples::Jpeg(16, 8, small, true)) &&
                  Write(dir + "/stb/rgb.bmp", samples::Bmp24(16, 8, small)) &&
                  Write(dir + "/stb/raw.tga", samples::Tga32(2, 2, tiny, false)) &&
                  Write(dir + "/stb/rle.tga", samples::Tga32(16, 8, small, true));
  if (!ok) std::fprintf(stderr, "cannot write the corpus under %s\n", dir.c_str());
  return ok ? 0 : 1;
}
