// The vertical smoothing of the matte pass.
#include <gtest/gtest.h>

#include <vector>

#include "drawing/VerticalSmoothing.h"

namespace {

struct Image {
  int width, height, stride;
  std::vector<unsigned char> pixels;
  Image(int w, int h, int s)
      : width(w), height(h), stride(s), pixels(static_cast<size_t>(s) * h, 0xEE) {}
  unsigned char* At(int x, int y) { return pixels.data() + y * stride + 4 * x; }
  void Set(int x, int y, unsigned char b, unsigned char g, unsigned char r, unsigned char a) {
    unsigned char* p = At(x, y);
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = a;
  }
};

std::vector<unsigned char> Mask(int w, int h, unsigned char value) {
  return std::vector<unsigned char>(static_cast<size_t>(w) * h * 4, value);
}

TEST(SmoothVertically, OpaqueImageBecomesTheVerticalBoxAverage) {
  Image image(2, 4, 12);  // 4 bytes of row padding
  const unsigned char values[4] = {30, 60, 90, 150};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 2; ++x) image.Set(x, y, values[y], values[y], 255, 255);
  const auto mask = Mask(2, 4, 0);
  ASSERT_TRUE(r3d::SmoothVertically(image.pixels.data(), 2, 4, 12, mask.data()));
  const unsigned char expected[4] = {45, 60, 100, 120};  // (30+60)/2, (30+60+90)/3, ...
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(image.At(1, y)[0], expected[y]) << y;
    EXPECT_EQ(image.At(1, y)[3], 255);
  }
  EXPECT_EQ(image.pixels[8], 0xEE);  // padding untouched
}

TEST(SmoothVertically, MaskTransparencyAndSmallImages) {
  Image image(3, 3, 12);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) image.Set(x, y, 0, 0, 0, 0);
  image.Set(0, 1, 10, 20, 30, 255);  // opaque between transparent rows
  image.Set(1, 0, 10, 20, 30, 255);  // first row
  image.Set(2, 1, 90, 90, 90, 255);  // kept by the mask
  auto mask = Mask(3, 3, 0);
  mask[(1 * 3 + 2) * 4] = 255;
  ASSERT_TRUE(r3d::SmoothVertically(image.pixels.data(), 3, 3, 12, mask.data()));
  EXPECT_EQ(image.At(0, 1)[0], 10);   // colour over the contributors only
  EXPECT_EQ(image.At(0, 1)[3], 85);   // alpha over the three rows
  EXPECT_EQ(image.At(0, 0)[2], 30);   // the neighbour row takes the colour...
  EXPECT_EQ(image.At(0, 0)[3], 127);  // ...and half the alpha (two rows at the edge)
  EXPECT_EQ(image.At(1, 0)[3], 127);
  EXPECT_EQ(image.At(2, 1)[0], 90);
  EXPECT_EQ(image.At(2, 1)[3], 255);
  EXPECT_EQ(image.At(2, 0)[3], 127);  // its neighbours are not masked

  Image column(1, 3, 4);
  for (int y = 0; y < 3; ++y) column.Set(0, y, 5, 6, 7, 0);  // fully transparent: unchanged
  const auto columnMask = Mask(1, 3, 0);
  ASSERT_TRUE(r3d::SmoothVertically(column.pixels.data(), 1, 3, 4, columnMask.data()));
  EXPECT_EQ(column.At(0, 1)[1], 6);

  Image two(1, 2, 4);
  two.Set(0, 0, 0, 0, 0, 255);
  two.Set(0, 1, 200, 200, 200, 255);
  const auto twoMask = Mask(1, 2, 0);
  ASSERT_TRUE(r3d::SmoothVertically(two.pixels.data(), 1, 2, 4, twoMask.data()));
  EXPECT_EQ(two.At(0, 1)[0], 200);  // fewer than three rows: unchanged

  EXPECT_FALSE(r3d::SmoothVertically(nullptr, 1, 3, 4, columnMask.data()));
  EXPECT_FALSE(r3d::SmoothVertically(column.pixels.data(), 1, 3, 4, nullptr));
}

}  // namespace
