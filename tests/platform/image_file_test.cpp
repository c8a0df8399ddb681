// Image files: each decoder against known pixels, and bad input of every kind.
#include <gtest/gtest.h>

#include <d3dx9.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "image/ImageFile.h"
#include "image_samples.h"

namespace {

using samples::Bytes;
using softd3dx::DecodedImage;
using softd3dx::DecodeImage;

// Encodes one small known picture as PNG, BMP, TGA and JPEG in memory and checks what the image
// library makes of it. The first tests hand the bytes straight to DecodeImage and ReadImageHeader:
// intact, cut short, scrambled, or with a header rewritten to announce another size. The
// TextureFiles tests go one layer up, through the D3DX texture functions on a real device, from
// memory or from files written to the test output directory and removed afterwards. Samples()
// supplies the valid files for the direct tests, and PngWithSize() forges oversized headers for
// both layers.
struct Sample {
  const char* name;
  Bytes bytes;
  // Also decides the alpha the pixel test expects: with A8R8G8B8 the source alpha has to come
  // back, otherwise 255.
  D3DFORMAT format;
  D3DXIMAGE_FILEFORMAT fileFormat;
  int tolerance;  // per colour channel
};

// Width and height differ so that a decoder swapping the two fails the size checks.
constexpr unsigned kW = 16, kH = 8;

// Every encoder gets the same pixel array, so a single set of expected pixels serves the whole
// table. The lossless formats must match exactly, while JPEG may be off by 3 per channel. The
// files are encoded anew on each call.
std::vector<Sample> Samples() {
  const auto px = samples::Quadrants(kW, kH);
  return {
      {"png with alpha", samples::Png(kW, kH, px, true), D3DFMT_A8R8G8B8, D3DXIFF_PNG, 0},
      {"png without alpha", samples::Png(kW, kH, px, false), D3DFMT_X8R8G8B8, D3DXIFF_PNG, 0},
      {"bmp 24-bit", samples::Bmp24(kW, kH, px), D3DFMT_X8R8G8B8, D3DXIFF_BMP, 0},
      {"tga 32-bit", samples::Tga32(kW, kH, px, false), D3DFMT_A8R8G8B8, D3DXIFF_TGA, 0},
      {"tga 32-bit rle", samples::Tga32(kW, kH, px, true), D3DFMT_A8R8G8B8, D3DXIFF_TGA, 0},
      // Flat 8x8 blocks survive quality 100 within rounding of the colour transform.
      {"jpeg baseline", samples::Jpeg(kW, kH, px), D3DFMT_X8R8G8B8, D3DXIFF_JPG, 3},
      {"jpeg progressive", samples::Jpeg(kW, kH, px, true), D3DFMT_X8R8G8B8, D3DXIFF_JPG, 3},
  };
}

TEST(ImageFile, EachFileTypeDecodesToKnownPixels) {
  const auto px = samples::Quadrants(kW, kH);
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    DecodedImage image;
    ASSERT_EQ(DecodeImage(s.bytes.data(), s.bytes.size(), &image), D3D_OK);
    EXPECT_EQ(image.width, kW);
    EXPECT_EQ(image.height, kH);
    EXPECT_EQ(image.format, s.format);
    EXPECT_EQ(image.fileFormat, s.fileFormat);
    // Must stop the test on a mismatch, because the loop below indexes 16 * 8 * 4 = 512 bytes
    // without further checks.
    ASSERT_EQ(image.pixels.size(), kW * kH * 4);
    for (unsigned i = 0; i < kW * kH; ++i) {
      for (int c = 0; c < 3; ++c) {
        // Source pixels are 0xAARRGGBB words and decoded ones are bytes in the order B, G, R, A.
        // For 0xFF336699, channel 0 is 0x99 (blue), channel 1 is 0x66 and channel 2 is 0x33.
        const int want = static_cast<int>((px[i] >> (8 * c)) & 0xFF);
        const int got = image.pixels[i * 4 + c];
        ASSERT_LE(std::abs(want - got), s.tolerance) << "pixel " << i << " channel " << c;
      }
      // A file stored without alpha must decode as opaque, whatever alpha the source pixels had.
      const int alpha = s.format == D3DFMT_A8R8G8B8 ? static_cast<int>(px[i] >> 24) : 255;
      ASSERT_EQ(image.pixels[i * 4 + 3], alpha) << "pixel " << i;
    }
  }
}

TEST(ImageFile, TruncatedAndCorruptFilesAreInvalidData) {
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    DecodedImage whole;
    // The whole file has to decode first; otherwise the failures of its prefixes would prove
    // nothing about truncation.
    ASSERT_EQ(DecodeImage(s.bytes.data(), s.bytes.size(), &whole), D3D_OK);
    // Every strict prefix: never a crash, never a picture, always a reason.
    for (std::size_t n = 0; n < s.bytes.size(); ++n) {
      DecodedImage image;
      // Starts at length 0, so empty input must also be refused with the same code and a reason.
      ASSERT_EQ(DecodeImage(s.bytes.data(), n, &image), D3DXERR_INVALIDDATA) << "prefix " << n;
      ASSERT_TRUE(image.pixels.empty()) << "prefix " << n;
      ASSERT_NE(image.problem, nullptr) << "prefix " << n;
    }
    // Scrambled bytes past the signature: any result but a crash (checked under ASan), and a
    // success keeps the promised size.
    for (std::size_t at = 4; at < s.bytes.size(); at += 7) {
      // A fresh copy per round keeps the damage to a single byte, and XOR with a nonzero value is
      // certain to change it.
      Bytes bad = s.bytes;
      bad[at] ^= 0x5A;
      DecodedImage image;
      if (DecodeImage(bad.data(), bad.size(), &image) == D3D_OK) {
        // Compared with the size the image itself reports, since the changed byte may lie in the
        // header and announce other dimensions. The cast makes the product a size_t before it can
        // wrap.
        ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(image.width) * image.height * 4);
      }
    }
  }
  const Bytes garbage = {0x13, 0x37, 0x00, 0xFF, 0x42};
  DecodedImage image;
  EXPECT_EQ(DecodeImage(garbage.data(), garbage.size(), &image), D3DXERR_INVALIDDATA);
}

TEST(ImageFile, HostileFilesAreRefusedSayingWhatIsWrong) {
  for (const samples::Hostile& h : samples::HostileImages()) {
    DecodedImage image;
    EXPECT_EQ(DecodeImage(h.bytes.data(), h.bytes.size(), &image), D3DXERR_INVALIDDATA) << h.name;
    EXPECT_TRUE(image.pixels.empty()) << h.name;
    // All these files share one error code, so the text is what shows that the intended check
    // refused the file and not some other one.
    EXPECT_STREQ(image.problem, h.problem) << h.name;
  }
}

TEST(ImageFile, HeaderGivesTheSizeWithoutDecoding) {
  for (const Sample& s : Samples()) {
    softd3dx::ImageHeader header;
    ASSERT_EQ(softd3dx::ReadImageHeader(s.bytes.data(), s.bytes.size(), &header), D3D_OK) << s.name;
    EXPECT_EQ(header.width, kW) << s.name;
    EXPECT_EQ(header.height, kH) << s.name;
    EXPECT_EQ(header.fileFormat, s.fileFormat) << s.name;
  }
  // A header is all it takes: the rest may be missing.
  const Bytes png = samples::Png(kW, kH, samples::Quadrants(kW, kH), true);
  softd3dx::ImageHeader header;
  // 24 bytes end right after the height: 8 of signature, 4 of chunk length, 4 of chunk type, 4 of
  // width and 4 of height.
  ASSERT_EQ(softd3dx::ReadImageHeader(png.data(), 24, &header), D3D_OK);
  EXPECT_EQ(header.width, kW);
  const Bytes garbage = {0x13, 0x37, 0x00, 0xFF, 0x42};
  EXPECT_EQ(softd3dx::ReadImageHeader(garbage.data(), garbage.size(), &header),
            D3DXERR_INVALIDDATA);
  EXPECT_STREQ(header.problem, softd3dx::kNotAnImage);
  // 20 bytes stop before the height. The signature is still there, so the problem is a bad PNG and
  // not an unknown file type.
  EXPECT_EQ(softd3dx::ReadImageHeader(png.data(), 20, &header), D3DXERR_INVALIDDATA);
  EXPECT_STREQ(header.problem, softd3dx::kBadPng);
}

// Rewrites a PNG's IHDR size (and its CRC).
Bytes PngWithSize(Bytes png, std::uint32_t w, std::uint32_t h) {
  // PNG stores integers with the most significant byte first: 16385 (0x4001) becomes 00 00 40 01.
  auto put = [&](std::size_t at, std::uint32_t v) {
    png[at] = v >> 24;
    png[at + 1] = (v >> 16) & 0xFF;
    png[at + 2] = (v >> 8) & 0xFF;
    png[at + 3] = v & 0xFF;
  };
  put(16, w);
  put(20, h);
  // Has to follow both size writes. The CRC covers the chunk type and its 13 data bytes, 17 bytes
  // from offset 12, and is stored right behind them at 29. With a stale CRC the file could be
  // refused for its checksum instead of its size.
  put(29, static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
  return png;
}

TEST(ImageFile, HeadersPromisingTooMuchAreRefusedBeforeAllocating) {
  const auto px = samples::Quadrants(kW, kH);
  const Bytes png = samples::Png(kW, kH, px, true);
  Bytes bmp = samples::Bmp24(kW, kH, px);
  // BMP keeps width at offset 18 and height at 22, least significant byte first, so 20000 (0x4E20)
  // becomes 20 4E 00 00. There is no checksum to renew.
  auto bmpWithSize = [&](std::uint32_t w, std::uint32_t h) {
    Bytes b = bmp;
    for (int i = 0; i < 4; ++i) {
      b[18 + i] = static_cast<std::uint8_t>(w >> (8 * i));
      b[22 + i] = static_cast<std::uint8_t>(h >> (8 * i));
    }
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    HRESULT expected;
  };
  // The error code tells which check answered. 16384 * 16384 is exactly 2^28 and passes the limit,
  // so it fails later for lack of data. For BMP, 20000 * 20000 = 400 million is over the limit and
  // 4000 * 4000 = 16 million is under it.
  const Case cases[] = {
      // 16385^2 is just over 2^28 pixels.
      {"png over the pixel limit", PngWithSize(png, 16385, 16385), E_OUTOFMEMORY},
      {"png at the limit but far beyond its data", PngWithSize(png, 16384, 16384),
       D3DXERR_INVALIDDATA},
      {"bmp over the pixel limit", bmpWithSize(20000, 20000), E_OUTOFMEMORY},
      {"bmp far beyond its data", bmpWithSize(4000, 4000), D3DXERR_INVALIDDATA},
  };
  for (const Case& c : cases) {
    DecodedImage image;
    EXPECT_EQ(DecodeImage(c.bytes.data(), c.bytes.size(), &image), c.expected) << c.what;
    EXPECT_TRUE(image.pixels.empty()) << c.what;
  }
  // The limit is a parameter: the same small file fails under a smaller one.
  DecodedImage image;
  // The picture has 128 pixels and the limit is 127, so being one over is enough.
  EXPECT_EQ(DecodeImage(png.data(), png.size(), &image, kW * kH - 1), E_OUTOFMEMORY);
}

class TextureFiles : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so no test sees a device that another one has used.
  void SetUp() override {
    d3d_ = Direct3DCreate9(D3D_SDK_VERSION);
    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = 16;
    pp.BackBufferHeight = 16;
    pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.Windowed = TRUE;
    ASSERT_EQ(d3d_->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr,
                                 D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &device_),
              D3D_OK);
  }
  void TearDown() override {
    device_->Release();
    d3d_->Release();
  }
  IDirect3D9* d3d_ = nullptr;
  IDirect3DDevice9* device_ = nullptr;
};

TEST_F(TextureFiles, SizeFormatAndPoolRules) {
  // Neither 12 nor 6 is a power of two, which makes rounding up distinguishable from keeping the
  // file's size.
  const auto px = samples::Quadrants(12, 6);
  const Bytes png = samples::Png(12, 6, px, true);
  struct Case {
    const char* what;
    UINT w, h, levels;
    D3DFORMAT format;
    D3DPOOL pool;
    UINT expectW, expectH, expectLevels;
    D3DFORMAT expectFormat;
  };
  // Level counts follow from halving down to 1x1: 16x8, 8x4, 4x2, 2x1, 1x1 is 5 levels, and 5x3,
  // 2x1, 1x1 is 3. A requested size beyond the device limit is clamped, here from 20000 to 8192,
  // and does not fail.
  const Case cases[] = {
      {"defaults round up to powers of two", D3DX_DEFAULT, 0, D3DX_DEFAULT, D3DFMT_UNKNOWN,
       D3DPOOL_MANAGED, 16, 8, 5, D3DFMT_A8R8G8B8},
      {"exact size from the file", D3DX_DEFAULT_NONPOW2, D3DX_FROM_FILE, 1, D3DFMT_UNKNOWN,
       D3DPOOL_MANAGED, 12, 6, 1, D3DFMT_A8R8G8B8},
      {"explicit size and format", 5, 3, 0, D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM, 5, 3, 3,
       D3DFMT_X8R8G8B8},
      {"default pool through staging", D3DX_DEFAULT_NONPOW2, D3DX_DEFAULT_NONPOW2, 2,
       D3DFMT_UNKNOWN, D3DPOOL_DEFAULT, 12, 6, 2, D3DFMT_A8R8G8B8},
      {"larger than the device allows", 20000, 20, 1, D3DFMT_UNKNOWN, D3DPOOL_MANAGED, 8192, 20, 1,
       D3DFMT_A8R8G8B8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IDirect3DTexture9* t = nullptr;
    D3DXIMAGE_INFO info{};
    ASSERT_EQ(D3DXCreateTextureFromFileInMemoryEx(
                  device_, png.data(), static_cast<UINT>(png.size()), c.w, c.h, c.levels, 0,
                  c.format, c.pool, D3DX_DEFAULT, D3DX_DEFAULT, 0, &info, nullptr, &t),
              D3D_OK);
    // The info describes the file, so it stays 12x6 even where the texture is 16x8.
    EXPECT_EQ(info.Width, 12u);
    EXPECT_EQ(info.Height, 6u);
    EXPECT_EQ(info.ImageFileFormat, D3DXIFF_PNG);
    D3DSURFACE_DESC desc;
    ASSERT_EQ(t->GetLevelDesc(0, &desc), D3D_OK);
    EXPECT_EQ(desc.Width, c.expectW);
    EXPECT_EQ(desc.Height, c.expectH);
    EXPECT_EQ(desc.Format, c.expectFormat);
    EXPECT_EQ(desc.Pool, c.pool);
    EXPECT_EQ(t->GetLevelCount(), c.expectLevels);
    t->Release();
  }
}

TEST_F(TextureFiles, ExactSizeKeepsPixelsAndUtf16NamesOpenFiles) {
  const auto px = samples::Quadrants(kW, kH);
  const Bytes tga = samples::Tga32(kW, kH, px, true);
  // A name outside ASCII checks the UTF-16 to UTF-8 conversion.
  const std::string path = std::string(R3D_TEST_OUTPUT_DIR) + "/t\xC3\xA9st-\xE2\x82\xAC.tga";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(tga.data(), 1, tga.size(), f);
  std::fclose(f);
  std::u16string name;
  // Widening byte by byte is right for ASCII only, so the accented part is appended below as a
  // UTF-16 literal.
  for (char c : std::string(R3D_TEST_OUTPUT_DIR) + "/t") name += static_cast<char16_t>(c);
  // Must name the same file as the UTF-8 path: U+00E9 is C3 A9 there and U+20AC is E2 82 AC.
  name += u"\u00e9st-\u20ac.tga";
  IDirect3DTexture9* t = nullptr;
  // Exact size, one level and no filter leave nothing to resample, so the pixels can be compared
  // for equality.
  ASSERT_EQ(D3DXCreateTextureFromFileExW(device_, reinterpret_cast<LPCWSTR>(name.c_str()),
                                         D3DX_DEFAULT_NONPOW2, D3DX_DEFAULT_NONPOW2, 1, 0,
                                         D3DFMT_UNKNOWN, D3DPOOL_MANAGED, D3DX_FILTER_NONE,
                                         D3DX_FILTER_NONE, 0, nullptr, nullptr, &t),
            D3D_OK);
  D3DLOCKED_RECT lr;
  ASSERT_EQ(t->LockRect(0, &lr, nullptr, D3DLOCK_READONLY), D3D_OK);
  for (unsigned y = 0; y < kH; ++y)
    for (unsigned x = 0; x < kW; ++x) {
      std::uint32_t v;
      // Rows are Pitch bytes apart, which may be more than the 64 bytes of pixels in a row.
      std::memcpy(&v, static_cast<std::uint8_t*>(lr.pBits) + y * lr.Pitch + x * 4, 4);
      ASSERT_EQ(v, px[y * kW + x]) << x << "," << y;
    }
  t->UnlockRect(0);
  t->Release();
  std::remove(path.c_str());

  const std::u16string missing = u"/nonexistent/none.png";
  // t still holds the pointer released above, so the null check after this call passes only if the
  // failing load clears it.
  EXPECT_EQ(D3DXCreateTextureFromFileExW(device_, reinterpret_cast<LPCWSTR>(missing.c_str()), 0, 0,
                                         0, 0, D3DFMT_UNKNOWN, D3DPOOL_MANAGED, D3DX_DEFAULT,
                                         D3DX_DEFAULT, 0, nullptr, nullptr, &t),
            D3DXERR_INVALIDDATA);
  EXPECT_EQ(t, nullptr);
}

// Each char becomes one UTF-16 unit, which is correct for ASCII paths only.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Reduces a load to its result code: a texture that was created is released here, so callers own
// nothing.
HRESULT LoadFile(IDirect3DDevice9* device, const std::string& path) {
  IDirect3DTexture9* t = nullptr;
  const std::u16string name = Wide(path);
  const HRESULT hr = D3DXCreateTextureFromFileExW(device, reinterpret_cast<LPCWSTR>(name.c_str()),
                                                  D3DX_DEFAULT_NONPOW2, D3DX_DEFAULT_NONPOW2, 1, 0,
                                                  D3DFMT_UNKNOWN, D3DPOOL_MANAGED, D3DX_FILTER_NONE,
                                                  D3DX_FILTER_NONE, 0, nullptr, nullptr, &t);
  if (t != nullptr) t->Release();
  return hr;
}

// Mode "wb" truncates, which lets tests write one file after another to the same path.
void WriteFile(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TEST_F(TextureFiles, HostileFilesAreInvalidData) {
  const std::string path = std::string(R3D_TEST_OUTPUT_DIR) + "/hostile-texture";
  for (const samples::Hostile& h : samples::HostileImages()) {
    WriteFile(path, h.bytes);
    EXPECT_EQ(LoadFile(device_, path), D3DXERR_INVALIDDATA) << h.name;
  }
  std::remove(path.c_str());
}

TEST_F(TextureFiles, ImagesLargerThanTheDeviceTakesAreRefusedBeforeDecoding) {
  D3DCAPS9 caps;
  ASSERT_EQ(device_->GetDeviceCaps(&caps), D3D_OK);
  // Taken from the device caps, so the test sits exactly on the border whatever the limit is.
  const UINT side = caps.MaxTextureWidth;
  const std::vector<std::uint32_t> row(side + 1, 0xFF336699u);
  const Bytes fits = samples::Png(side, 1, std::vector<std::uint32_t>(side, 0xFF336699u), false);
  // Complete and valid, just one pixel too wide, so its width is the sole reason to refuse it.
  const Bytes wide = samples::Png(side + 1, 1, row, false);
  // A few hundred bytes announcing four giga-pixels: refused on its header alone.
  const Bytes huge = PngWithSize(fits, 65536, 65536);
  const std::string path = std::string(R3D_TEST_OUTPUT_DIR) + "/large-texture.png";
  WriteFile(path, fits);
  EXPECT_EQ(LoadFile(device_, path), D3D_OK);
  WriteFile(path, wide);
  EXPECT_EQ(LoadFile(device_, path), D3DERR_NOTAVAILABLE);
  WriteFile(path, huge);
  // 65536 * 65536 is also over the decoder's own pixel limit, which would answer E_OUTOFMEMORY.
  // This code shows that the device limit was checked first.
  EXPECT_EQ(LoadFile(device_, path), D3DERR_NOTAVAILABLE);
  std::remove(path.c_str());
}

TEST_F(TextureFiles, PathsThatAreNoRegularFileAreRefusedWithoutWaiting) {
  const std::string fifo = std::string(R3D_TEST_OUTPUT_DIR) + "/texture-fifo.png";
  // mkfifo fails if the path exists, so a FIFO left by an aborted run has to go first.
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading without O_NONBLOCK waits for a writer for ever.
  EXPECT_EQ(LoadFile(device_, fifo), D3DXERR_INVALIDDATA);
  std::remove(fifo.c_str());
  // On POSIX systems a directory can be opened for reading, so a successful open alone does not
  // make it a file.
  EXPECT_EQ(LoadFile(device_, R3D_TEST_OUTPUT_DIR), D3DXERR_INVALIDDATA);
}

}  // namespace
