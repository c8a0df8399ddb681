// render3d's image reading: hostile files refused with the file's name and what is wrong,
// sizes read from the header and checked before decoding, and good files decoded as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ImageFile.h"
#include "LoadError.h"
#include "image_samples.h"

namespace render3d {
namespace {

using samples::Bytes;

std::string WriteFile(const std::string& name, const Bytes& bytes) {
  const std::string path = std::string(R3D_TEST_OUTPUT_DIR) + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr) << path;
  if (f == nullptr) return path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

// The message of the LoadError that loading `path` throws ("" when it loads).
std::string LoadFailure(const std::string& path) {
  try {
    LoadImageFile(path, "scene.json: /objects/0/material/texture");
  } catch (const LoadError& e) {
    return e.what();
  }
  return "";
}

TEST(Render3dImage, HostileFilesAreRefusedWithTheFileAndWhatIsWrong) {
  for (const samples::Hostile& h : samples::HostileImages()) {
    const std::string path = WriteFile("hostile-image", h.bytes);
    EXPECT_EQ(LoadFailure(path),
              "scene.json: /objects/0/material/texture: " + path + ": " + std::string(h.problem))
        << h.name;
  }
}

// Rewrites a PNG's IHDR size; the CRC is left wrong, which only a decoder would see.
Bytes PngAnnouncing(Bytes png, std::uint32_t w, std::uint32_t h) {
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
  }
  return png;
}

TEST(Render3dImage, SizeComesFromTheHeaderAndIsCheckedBeforeDecoding) {
  const Bytes png = samples::Png(16, 8, samples::Quadrants(16, 8), true);
  const ImageSize size = ReadImageSize(png.data(), png.size(), "a.png");
  EXPECT_EQ(size.width, 16);
  EXPECT_EQ(size.height, 8);
  // The device's largest texture is the default limit, and a caller may pass another.
  EXPECT_EQ(kMaxImageSide, 8192);
  const Bytes huge = PngAnnouncing(png, 8193, 8);
  EXPECT_EQ(ReadImageSize(huge.data(), huge.size(), "a.png").width, 8193);
  const std::string path = WriteFile("huge.png", huge);
  EXPECT_EQ(LoadFailure(path), "scene.json: /objects/0/material/texture: " + path +
                                   ": the image is 8193x8, larger than the largest texture, "
                                   "8192x8192");
  try {
    DecodeImage(png.data(), png.size(), "a.png", 15);
    ADD_FAILURE() << "a 16x8 image passed a limit of 15";
  } catch (const LoadError& e) {
    EXPECT_STREQ(e.what(), "a.png: the image is 16x8, larger than the largest texture, 15x15");
  }
  EXPECT_THROW(ReadImageSize(png.data(), 20, "a.png"), LoadError);
}

TEST(Render3dImage, GoodFilesOfEachFormatDecode) {
  const auto px = samples::Quadrants(16, 8);
  // A JPEG without Huffman tables of its own takes the standard ones, which libjpeg supplies
  // and stb_image does not: its picture comes from libjpeg.
  const Bytes jpeg = samples::Jpeg(16, 8, px);
  // Every marker segment before the scan but the Huffman tables (0xC4), then the rest.
  Bytes noTables(jpeg.begin(), jpeg.begin() + 2);
  std::size_t at = 2;
  while (jpeg[at + 1] != 0xDA) {
    const std::size_t length = 2 + ((jpeg[at + 2] << 8) | jpeg[at + 3]);
    if (jpeg[at + 1] != 0xC4)
      noTables.insert(noTables.end(), jpeg.begin() + at, jpeg.begin() + at + length);
    at += length;
  }
  noTables.insert(noTables.end(), jpeg.begin() + at, jpeg.end());
  ASSERT_LT(noTables.size(), jpeg.size());
  struct Case {
    const char* name;
    Bytes bytes;
    bool alpha;
    int tolerance;
  };
  const Case cases[] = {
      {"png", samples::Png(16, 8, px, true), true, 0},
      {"bmp", samples::Bmp24(16, 8, px), false, 0},
      {"tga", samples::Tga32(16, 8, px, true), true, 0},
      {"jpeg", jpeg, false, 3},
      {"jpeg without huffman tables", noTables, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image image = DecodeImage(c.bytes.data(), c.bytes.size(), c.name);
    ASSERT_EQ(image.width, 16);
    ASSERT_EQ(image.height, 8);
    EXPECT_EQ(image.hasAlpha, c.alpha);
    for (std::size_t i = 0; i < px.size(); ++i) {
      for (int channel = 0; channel < 4; ++channel) {
        const int want =
            channel < 3 || c.alpha ? static_cast<int>((px[i] >> (8 * channel)) & 0xFF) : 255;
        ASSERT_NEAR(image.bgra[i * 4 + channel], want, c.tolerance) << i << " " << channel;
      }
    }
  }
}

}  // namespace
}  // namespace render3d
