// The in-memory image and its box blur, checked against window means computed by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "textures/ImageUtility.h"

using VantorImageUtility::CImageARGB;
using VantorImageUtility::CImageBase;

namespace {

// A black image of w x h with `stride` bytes per row, padding bytes filled with 0xAB.
struct Picture {
  // The stride counts bytes and must be at least width * 4. The whole block starts as 0xAB and
  // only the pixels are then cleared, which leaves the padding recognisable.
  Picture(std::uint32_t width, std::uint32_t height, std::uint32_t strideBytes)
      : w(width), h(height), stride(strideBytes), bytes(strideBytes * height, 0xAB) {
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) Set(x, y, 0, 0, 0, 0);
  }
  // Bytes lie in memory as blue, green, red, alpha. Rows are found through the stride, so padding
  // is stepped over.
  void Set(std::uint32_t x, std::uint32_t y, std::uint8_t b, std::uint8_t g, std::uint8_t r,
           std::uint8_t a) {
    std::uint8_t* p = &bytes[y * stride + x * 4];
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = a;
  }
  const std::uint8_t* At(std::uint32_t x, std::uint32_t y) const {
    return &bytes[y * stride + x * 4];
  }
  std::uint32_t w, h, stride;
  std::vector<std::uint8_t> bytes;
};

// The image works directly on the picture's bytes, so the blur happens in place and callers read
// the result from the same picture.
void Blur(Picture& picture, int radius) {
  CImageARGB image(picture.bytes.data(), picture.w, picture.h, picture.stride);
  image.BoxBlur(radius);
}

// The mean divides by the number of window pixels inside the image, not by the full window size.
// With radius 1 that is 9 in the interior, 6 at an edge and 4 in a corner.
TEST(BoxBlur, SingleWhitePixelGivesWindowMeans) {
  struct Case {
    const char* name;
    std::uint32_t px, py;  // the white pixel
    std::uint32_t x, y;    // the probe
    std::uint8_t expected;
  };
  const Case cases[] = {
      {"interior centre, 9 pixels", 3, 3, 3, 3, 255 / 9},
      {"interior neighbour, 9 pixels", 3, 3, 2, 4, 255 / 9},
      {"outside the window", 3, 3, 5, 3, 0},
      {"corner, 4 pixels", 0, 0, 0, 0, 255 / 4},
      {"corner's right neighbour, 6 pixels", 0, 0, 1, 0, 255 / 6},
      {"corner's lower neighbour, 6 pixels", 0, 0, 0, 1, 255 / 6},
      {"corner's diagonal, 9 pixels", 0, 0, 1, 1, 255 / 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture picture(7, 7, 28);
    picture.Set(c.px, c.py, 255, 255, 255, 255);
    Blur(picture, 1);
    const std::uint8_t* p = picture.At(c.x, c.y);
    EXPECT_EQ(p[0], c.expected);
    EXPECT_EQ(p[1], c.expected);
    EXPECT_EQ(p[2], c.expected);
    // Alpha comes out as 0 even where the white pixel's alpha of 255 lies in the window.
    EXPECT_EQ(p[3], 0);
  }
  // These pin down the cut-off in the expected values: 255 / 4 is 63.75 and must give 63, where
  // rounding would give 64.
  EXPECT_EQ(255 / 9, 28);
  EXPECT_EQ(255 / 4, 63);
  EXPECT_EQ(255 / 6, 42);
}

TEST(BoxBlur, UniformImageKeepsColourAndLosesAlpha) {
  Picture picture(9, 6, 36);
  for (std::uint32_t y = 0; y < 6; ++y)
    for (std::uint32_t x = 0; x < 9; ++x) picture.Set(x, y, 10, 120, 250, 200);
  // The smaller side, 6, is larger than 2 * 2, so the radius stays 2. Clipped windows must divide
  // by their own count: a corner sums 9 pixels, and 9 * 10 / 9 is 10 again.
  Blur(picture, 2);
  for (std::uint32_t y = 0; y < 6; ++y)
    for (std::uint32_t x = 0; x < 9; ++x) {
      const std::uint8_t* p = picture.At(x, y);
      ASSERT_EQ(p[0], 10) << x << "," << y;
      ASSERT_EQ(p[1], 120);
      ASSERT_EQ(p[2], 250);
      ASSERT_EQ(p[3], 0);
    }
}

TEST(BoxBlur, RadiusShrinksToTheSmallerSide) {
  // 5 x 100 with radius 3 blurs with radius 2 (min side 5 <= 6). A white column x = 0:
  // at x = 3 radius 2 sees columns 1..4 (all black) where radius 3 would reach column 0; at
  // x = 2 the window is 5 x 5 with 5 white pixels.
  Picture picture(5, 100, 20);
  for (std::uint32_t y = 0; y < 100; ++y) picture.Set(0, y, 255, 255, 255, 255);
  Blur(picture, 3);
  // This probe tells the radii apart. At x = 2 a radius of 3 would also give 51, from 7 white
  // pixels out of 35. Row 50 is far enough from both ends that no window is cut in height.
  EXPECT_EQ(picture.At(3, 50)[0], 0);
  EXPECT_EQ(picture.At(2, 50)[0], 255 * 5 / 25);
}

TEST(BoxBlur, OnePixelImageKeepsColourWithAlphaZero) {
  Picture picture(1, 1, 4);
  picture.Set(0, 0, 1, 2, 3, 4);
  // The window can hold only the pixel itself, so the colour survives, yet the blur still runs and
  // clears alpha, unlike a call with radius 0.
  Blur(picture, 1);
  const std::uint8_t* p = picture.At(0, 0);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[1], 2);
  EXPECT_EQ(p[2], 3);
  EXPECT_EQ(p[3], 0);
}

TEST(BoxBlur, LeavesRowPaddingUntouched) {
  Picture picture(4, 4, 24);  // 8 padding bytes per row
  picture.Set(1, 1, 255, 255, 255, 255);
  Blur(picture, 1);
  // Bytes 0 to 15 of each row are the four pixels, and bytes 16 to 23 must still hold the fill
  // value.
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t i = 16; i < 24; ++i) ASSERT_EQ(picture.bytes[y * 24 + i], 0xAB);
}

TEST(BoxBlur, RadiusZeroOrNegativeChangesNothing) {
  for (int radius : {0, -1}) {
    Picture picture(3, 3, 12);
    picture.Set(1, 1, 255, 255, 255, 255);
    // The comparison covers every byte, so the alpha of 255 has to survive as well.
    const std::vector<std::uint8_t> before = picture.bytes;
    Blur(picture, radius);
    EXPECT_EQ(picture.bytes, before) << radius;
  }
}

TEST(BoxBlur, MatchesDirectWindowMeansOnNoise) {
  // Incremental sums against the direct definition over a non-square image with padding.
  const std::uint32_t w = 13, h = 8, stride = 60;
  const int radius = 3;
  Picture picture(w, h, stride);
  // The fixed seed makes the same noise on each run; the unsigned multiplication wraps by
  // definition.
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      seed = seed * 1103515245u + 12345u;
      picture.Set(x, y, seed >> 24, (seed >> 16) & 0xFF, (seed >> 8) & 0xFF, 77);
    }
  // The blur overwrites its input, so the direct sums need a copy taken beforehand.
  const Picture source = picture;
  Blur(picture, radius);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        std::uint32_t sum = 0, n = 0;
        // The casts matter: in unsigned arithmetic 0 - 3 would wrap to a huge number instead of
        // giving -3, which the check below skips.
        for (int yy = static_cast<int>(y) - radius; yy <= static_cast<int>(y) + radius; ++yy)
          for (int xx = static_cast<int>(x) - radius; xx <= static_cast<int>(x) + radius; ++xx) {
            if (xx < 0 || yy < 0 || xx >= static_cast<int>(w) || yy >= static_cast<int>(h))
              continue;
            sum += source.At(xx, yy)[ch];
            ++n;
          }
        // The count n runs from 16 in a corner, 4 x 4, to 49 for a full 7 x 7 window.
        ASSERT_EQ(picture.At(x, y)[ch], sum / n) << x << "," << y << " channel " << ch;
      }
}

TEST(ImageBase, CopyFromNeedsTheSameSize) {
  std::vector<std::uint8_t> a(2 * 2 * 4, 1), b(3 * 2 * 4, 2);
  CImageARGB small(a.data(), 2, 2, 8);
  CImageARGB wide(b.data(), 3, 2, 12);
  small.CopyFrom(wide);
  // With different widths the copy does nothing at all, not even for the part that would fit.
  EXPECT_EQ(a, std::vector<std::uint8_t>(16, 1));

  // Starting from a failure code shows that the constructor itself reports success.
  HRESULT result = E_FAIL;
  CImageBase owned(2, 2, 8, 4, &result);
  EXPECT_EQ(result, S_OK);
  ASSERT_NE(owned.pPixels, nullptr);
  EXPECT_TRUE(owned.bOwnsPixels);
  // The sizes match here, so all 16 bytes are copied into the memory that this image allocated for
  // itself.
  owned.CopyFrom(small);
  EXPECT_EQ(std::vector<std::uint8_t>(owned.pPixels, owned.pPixels + 16), a);
}

}  // namespace
