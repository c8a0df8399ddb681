// glTF models through render3d end to end: hostile files refused before they can read or
// allocate what they claim, and small models that each show one drawing rule by its pixels.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>
#ifdef R3D_HAVE_MESHOPT
#include <meshoptimizer.h>
#endif

#include "Cli.h"
#include "ImageFile.h"
#include "LoadError.h"
#include "SafeFile.h"
#include "PngWriter.h"
#include "RenderApp.h"
#include "SceneLoader.h"

namespace render3d {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Base64(const std::vector<std::uint8_t>& bytes) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                       (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

// Builds a glTF document with one embedded buffer: each Add* appends the data, a buffer view
// and an accessor, and returns the accessor's index.
class GltfBuilder {
 public:
  GltfBuilder() {
    doc_["asset"] = {{"version", "2.0"}};
    doc_["accessors"] = json::array();
    doc_["bufferViews"] = json::array();
  }
  int AddFloats(const std::vector<float>& v, const char* type) {
    const size_t offset = Append(v.data(), v.size() * 4);
    return AddAccessor(offset, v.size() * 4, 5126, v.size() / Components(type), type);
  }
  int AddIndices(const std::vector<std::uint16_t>& v) {
    const size_t offset = Append(v.data(), v.size() * 2);
    return AddAccessor(offset, v.size() * 2, 5123, v.size(), "SCALAR");
  }
  int AddView(const void* data, size_t size) {
    const size_t offset = Append(data, size);
    doc_["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", offset}, {"byteLength", size}});
    return static_cast<int>(doc_["bufferViews"].size() - 1);
  }
  json& Doc() { return doc_; }
  std::string Text() {
    doc_["buffers"] =
        json::array({{{"byteLength", bin_.size()},
                      {"uri", "data:application/octet-stream;base64," + Base64(bin_)}}});
    return doc_.dump();
  }

 private:
  static size_t Components(const std::string& type) {
    return type == "SCALAR" ? 1 : type == "VEC2" ? 2 : type == "VEC3" ? 3 : type == "VEC4" ? 4 : 16;
  }
  size_t Append(const void* data, size_t size) {
    while (bin_.size() % 4) bin_.push_back(0);
    const size_t offset = bin_.size();
    const auto* p = static_cast<const std::uint8_t*>(data);
    bin_.insert(bin_.end(), p, p + size);
    return offset;
  }
  int AddAccessor(size_t offset, size_t size, int componentType, size_t count, const char* type) {
    doc_["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", offset}, {"byteLength", size}});
    doc_["accessors"].push_back({{"bufferView", doc_["bufferViews"].size() - 1},
                                 {"componentType", componentType},
                                 {"count", count},
                                 {"type", type}});
    return static_cast<int>(doc_["accessors"].size() - 1);
  }
  json doc_;
  std::vector<std::uint8_t> bin_;
};

class GltfRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(R3D_TEST_OUTPUT_DIR) / "gltf_render_test.data" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return RunRender3d(args, out_, err_, false);
  }
  static Image Read(const std::string& path) {
    const std::string data = ReadRegularFile(path, 1 << 26, "");
    return DecodeImage(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), path);
  }
  fs::path dir_;
  std::ostringstream out_, err_;
};

// A quad spanning x and y in -1..1 at z = 0, facing +z, texture coordinates 0..1 unless given.
void AddQuad(GltfBuilder& b, int material,
             const std::vector<float>& uvs = {0, 1, 1, 1, 1, 0, 0, 0}) {
  const int pos = b.AddFloats({-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0}, "VEC3");
  const int uv = b.AddFloats(uvs, "VEC2");
  const int idx = b.AddIndices({0, 1, 2, 0, 2, 3});
  json prim = {{"attributes", {{"POSITION", pos}, {"TEXCOORD_0", uv}}}, {"indices", idx}};
  if (material >= 0) prim["material"] = material;
  b.Doc()["meshes"] = json::array({{{"primitives", json::array({prim})}}});
  b.Doc()["nodes"] = json::array({{{"mesh", 0}}});
}

std::vector<std::uint8_t> PngBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(GltfRenderTest, HostileFilesAreRefusedWithTheirNumbers) {
  static constexpr std::uint64_t kNearWrap = 0xFFFFFFFFFFFFFFF0ull;
  // A valid 1x1 PNG to place in buffer views.
  const std::uint8_t texel[4] = {0, 0, 255, 255};
  ASSERT_EQ(WritePng(Path("texel.png"), texel, 1, 1, 4, true), "");
  const std::vector<std::uint8_t> png = PngBytes(Path("texel.png"));

  const struct {
    const char* name;
    std::function<void(GltfBuilder&)> edit;
    const char* message;
  } cases[] = {
      {"accessor byteOffset wraps",
       [](GltfBuilder& b) { b.Doc()["accessors"][0]["byteOffset"] = kNearWrap; },
       "accessor data (byteOffset 18446744073709551600, count 4) extends past its bufferView"},
      {"accessor count wraps the stride",
       [](GltfBuilder& b) { b.Doc()["accessors"][0]["count"] = 0x4000000000000001ull; },
       "extends past its bufferView"},
      {"view byteOffset wraps",
       [](GltfBuilder& b) { b.Doc()["bufferViews"][0]["byteOffset"] = kNearWrap; },
       "bufferViews[0]: byteOffset 18446744073709551600 + byteLength 48 extends past the"},
      {"view byteLength wraps",
       [](GltfBuilder& b) { b.Doc()["bufferViews"][1]["byteLength"] = kNearWrap; },
       "bufferViews[1]: byteOffset 48 + byteLength 18446744073709551600 extends past the"},
      {"image view past its buffer",
       [&](GltfBuilder& b) {
         const int view = b.AddView(png.data(), png.size());
         b.Doc()["bufferViews"][view]["byteLength"] = 65536;
         b.Doc()["images"] = json::array({{{"bufferView", view}, {"mimeType", "image/png"}}});
       },
       "byteLength 65536 extends past the"},
      {"image view offset wraps",
       [&](GltfBuilder& b) {
         const int view = b.AddView(png.data(), png.size());
         b.Doc()["bufferViews"][view]["byteOffset"] = kNearWrap;
         b.Doc()["images"] = json::array({{{"bufferView", view}, {"mimeType", "image/png"}}});
       },
       "byteOffset 18446744073709551600 + byteLength"},
      {"sparse indices past their view",
       [](GltfBuilder& b) {
         b.Doc()["accessors"][0]["sparse"] = {
             {"count", 4},
             {"indices", {{"bufferView", 2}, {"componentType", 5125}}},
             {"values", {{"bufferView", 0}}}};
       },
       "sparse data extends past its bufferView"},
      {"instancing bomb",
       [](GltfBuilder& b) {
         // 9000 positions without a buffer view (all zeros): 3000 triangles, in 4000 nodes.
         b.Doc()["accessors"].push_back(
             {{"componentType", 5126}, {"count", 9000}, {"type", "VEC3"}});
         auto& prim = b.Doc()["meshes"][0]["primitives"][0];
         prim.erase("indices");
         prim["attributes"] = {{"POSITION", b.Doc()["accessors"].size() - 1}};
         json nodes = json::array(), children = json::array();
         for (int i = 0; i < 4000; ++i) {
           nodes.push_back({{"mesh", 0}, {"translation", {i, 0, 0}}});
           children.push_back(i);
         }
         b.Doc()["nodes"] = nodes;
         b.Doc()["scenes"] = json::array({{{"nodes", children}}});
       },
       "the model draws 12000000 triangles (4000 mesh instances); at most 10000000 are drawn"},
      {"zero-filled accessor bomb",
       [](GltfBuilder& b) {
         b.Doc()["accessors"].push_back(
             {{"componentType", 5126}, {"count", 1ull << 40}, {"type", "VEC3"}});
         b.Doc()["meshes"][0]["primitives"][0]["attributes"]["POSITION"] =
             b.Doc()["accessors"].size() - 1;
       },
       "count 1099511627776 without a bufferView exceeds 16777216"},
  };
  for (const auto& c : cases) {
    GltfBuilder b;
    AddQuad(b, -1);
    c.edit(b);
    const std::string model = Write("hostile.gltf", b.Text());
    EXPECT_EQ(Run({"render", model, "-o", Path("out.png")}), kExitBadInput) << c.name;
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << c.name << ": " << err_.str();
    EXPECT_FALSE(fs::exists(dir_ / "out.png")) << c.name;
    // A JSON scene reaches the same model through its glTF object.
    const std::string scene = Write("scene.json", R"({"objects": [{"gltf": "hostile.gltf"}]})");
    EXPECT_EQ(Run({"render", scene, "-o", Path("out.png")}), kExitBadInput) << c.name;
    EXPECT_NE(err_.str().find(c.message), std::string::npos)
        << c.name << " in JSON: " << err_.str();
  }
}

TEST_F(GltfRenderTest, ImagesBeyondTheLargestTextureAreDownscaledOrDropped) {
  // 8200 x 2: downscaled by 2 to 4100 x 1.
  std::vector<std::uint8_t> wide(8200 * 2 * 4, 255);
  ASSERT_EQ(WritePng(Path("wide.png"), wide.data(), 8200, 2, 8200 * 4, false), "");
  // 16400 x 1: beyond what is read at all (its header says so before anything is decoded).
  std::vector<std::uint8_t> huge(16400 * 4, 255);
  ASSERT_EQ(WritePng(Path("huge.png"), huge.data(), 16400, 1, 16400 * 4, false), "");
  const struct {
    const char* image;
    const char* warning;
  } cases[] = {
      {"wide.png",
       "the 8200x2 image is larger than the device's largest texture (8192); drawn downscaled to "
       "4100x1"},
      {"huge.png", "the 16400x1 image is larger than 16384 on a side"},
  };
  for (const auto& c : cases) {
    GltfBuilder b;
    AddQuad(b, 0);
    b.Doc()["images"] = json::array({{{"uri", c.image}}});
    b.Doc()["textures"] = json::array({{{"source", 0}}});
    b.Doc()["materials"] =
        json::array({{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}});
    const std::string model = Write("big.gltf", b.Text());
    ASSERT_EQ(Run({"info", model}), kExitOk) << c.image << ": " << err_.str();
    EXPECT_NE(out_.str().find(c.warning), std::string::npos) << out_.str();
    // A warning, unless --strict.
    EXPECT_EQ(Run({"render", model, "-o", Path("out.png"), "--size", "8x8"}), kExitOk);
    EXPECT_NE(err_.str().find(c.warning), std::string::npos) << err_.str();
    EXPECT_EQ(Run({"render", model, "-o", Path("strict.png"), "--strict"}), kExitBadInput);
    EXPECT_NE(err_.str().find(c.warning), std::string::npos) << err_.str();
    EXPECT_FALSE(fs::exists(dir_ / "strict.png"));
  }
}

// The pixel fixtures: a quad spanning x and y in -1..1 seen by a camera at z = 2 through a
// 90-degree field of view covers the middle half of a 32 x 32 picture, x and y 8..23. The
// texture coordinate u runs along x, so pixel x samples u = (x + 0.5 - 8) / 16 (times the
// coordinates' span): pixels 11 and 19 sample u = 0.22 and 0.72.
class GltfPixelTest : public GltfRenderTest {
 protected:
  // A 4 x 1 texture, `left` in the left half and `right` in the right (red, green, blue,
  // alpha): pixels sampling u = 0.25 +- 0.125 read the left colour alone, whatever the filter.
  std::string TwoTexels(const std::string& name, std::array<std::uint8_t, 4> left,
                        std::array<std::uint8_t, 4> right) {
    std::uint8_t px[16];
    for (size_t i = 0; i < 4; ++i) {
      const auto& c = i < 2 ? left : right;
      px[4 * i] = c[2];
      px[4 * i + 1] = c[1];
      px[4 * i + 2] = c[0];
      px[4 * i + 3] = c[3];
    }
    EXPECT_EQ(WritePng(Path(name), px, 4, 1, 16, true), "");
    return name;
  }
  // Adds the camera node (looking along -z from z = 2, or along +z from z = -2 when `behind`).
  static void AddCamera(GltfBuilder& b, bool behind = false) {
    b.Doc()["cameras"] =
        json::array({{{"type", "perspective"},
                      {"name", "cam"},
                      {"perspective",
                       {{"yfov", 3.14159265358979 / 2}, {"aspectRatio", 1.0}, {"znear", 0.1}}}}});
    json cam = {{"camera", 0}, {"translation", {0, 0, behind ? -2 : 2}}};
    if (behind) cam["rotation"] = {0, 1, 0, 0};
    b.Doc()["nodes"].push_back(cam);
  }
  // A material with one texture from a file; `extra` is merged into the material.
  static void TexturedMaterial(GltfBuilder& b, const std::string& image,
                               json extra = json::object(), json sampler = json()) {
    b.Doc()["images"] = json::array({{{"uri", image}}});
    json texture = {{"source", 0}};
    if (!sampler.is_null()) {
      b.Doc()["samplers"] = json::array({sampler});
      texture["sampler"] = 0;
    }
    b.Doc()["textures"] = json::array({texture});
    json m = {{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}},
              {"extensions", {{"KHR_materials_unlit", json::object()}}}};
    m.merge_patch(extra);
    b.Doc()["materials"] = json::array({m});
  }
  Image Render(GltfBuilder& b, std::vector<std::string> extra = {}) {
    const std::string model = Write("model.gltf", b.Text());
    std::vector<std::string> args = {"render", model,  "-o", Path("out.png"), "--size",
                                     "32x32",  "--aa", "0",  "--camera",      "cam"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(Run(args), kExitOk) << err_.str();
    return Read(Path("out.png"));
  }
  static std::array<int, 4> Pixel(const Image& img, int x, int y) {
    const std::uint8_t* p = &img.bgra[(static_cast<size_t>(y) * img.width + x) * 4];
    return {p[2], p[1], p[0], p[3]};
  }
  static void ExpectRgb(const Image& img, int x, int y, std::array<int, 3> rgb,
                        const std::string& what) {
    const auto p = Pixel(img, x, y);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(p[i], rgb[i], 3)
          << what << ": pixel (" << x << ", " << y << ") channel " << i << " = " << p[i];
    }
  }
};

constexpr std::array<std::uint8_t, 4> kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255};
constexpr std::array<int, 3> kRgbRed{255, 0, 0}, kRgbBlue{0, 0, 255};

TEST_F(GltfPixelTest, WrapModesOverCoordinatesZeroToTwo) {
  TwoTexels("two.png", kRed, kBlue);
  // u runs 0..2 across the quad: pixels 10, 13, 18 and 21 sample u = 0.31, 0.69, 1.31, 1.69.
  const struct {
    int mode;
    std::array<std::array<int, 3>, 4> colours;
  } cases[] = {
      {10497, {kRgbRed, kRgbBlue, kRgbRed, kRgbBlue}},   // REPEAT
      {33648, {kRgbRed, kRgbBlue, kRgbBlue, kRgbRed}},   // MIRRORED_REPEAT
      {33071, {kRgbRed, kRgbBlue, kRgbBlue, kRgbBlue}},  // CLAMP_TO_EDGE: the edge texel
  };
  for (const auto& c : cases) {
    GltfBuilder b;
    AddQuad(b, 0, {0, 1, 2, 1, 2, 0, 0, 0});
    AddCamera(b);
    TexturedMaterial(b, "two.png", json::object(), {{"wrapS", c.mode}, {"wrapT", c.mode}});
    const Image img = Render(b);
    const int xs[4] = {10, 13, 18, 21};
    for (size_t k = 0; k < 4; ++k) {
      ExpectRgb(img, xs[k], 16, c.colours[k], "wrap " + std::to_string(c.mode));
    }
  }
}

TEST_F(GltfPixelTest, BaseColourIsFactorTimesTextureTimesVertexColour) {
  TwoTexels("grey.png", {200, 100, 50, 255}, {200, 100, 50, 255});
  GltfBuilder b;
  AddQuad(b, 0);
  const int colours = b.AddFloats({1, 0.5f, 1, 1, 0.5f, 1, 1, 0.5f, 1, 1, 0.5f, 1}, "VEC3");
  b.Doc()["meshes"][0]["primitives"][0]["attributes"]["COLOR_0"] = colours;
  AddCamera(b);
  TexturedMaterial(b, "grey.png",
                   {{"pbrMetallicRoughness", {{"baseColorFactor", {0.5, 1, 1, 1}}}}});
  const Image img = Render(b);
  // Linear 0.5 is 0.7354 in the display encoding: red 200 x 0.7354 (factor), green
  // 100 x 0.7354 (vertex colour), blue 50.
  const double half = 1.055 * std::pow(0.5, 1 / 2.4) - 0.055;
  ExpectRgb(img, 16, 16, {static_cast<int>(200 * half), static_cast<int>(100 * half), 50},
            "factor x texture x COLOR_0");
}

// Two quads in one primitive over the same texture coordinates 0..1: the left one (pixels
// 8..15) fades from white at its left edge to black at its right, the right one (pixels 16..23)
// is blue. Vertex colours are converted at the corners and interpolated, as the untextured
// vertex-colour path draws them. Pixel centres lie on whole coordinates, so pixel x of the left
// quad samples u = (x - 8) / 8 and shows texel x (1 - u).
TEST_F(GltfPixelTest, VaryingVertexColoursOnATextureAreBakedWhereTheyFit) {
  TwoTexels("grey.png", {200, 100, 50, 255}, {200, 100, 50, 255});
  const double display = 1.055 * std::pow(0.25, 1 / 2.4) - 0.055;  // of linear 0.25
  const double blue = 1.055 * std::pow(0.75, 1 / 2.4) - 0.055;
  const struct {
    const char* what;
    int wrap;
    float rightUv;  // the right quad's u runs 0..rightUv
    std::array<int, 3> right;
    bool note;
  } cases[] = {
      {"overlapping coordinates", 10497, 1, {0, 0, 50}, false},
      // Mirrored coordinates past 1 are not followed: the right quad takes the average colour,
      // (0.25, 0.25, 0.75) in linear light, and says so.
      {"mirrored past 1",
       33648,
       2,
       {static_cast<int>(200 * display), static_cast<int>(100 * display),
        static_cast<int>(50 * blue)},
       true},
  };
  for (const auto& c : cases) {
    GltfBuilder b;
    const int pos = b.AddFloats(
        {-1, -1, 0, 0, -1, 0, 0, 1, 0, -1, 1, 0, 0, -1, 0, 1, -1, 0, 1, 1, 0, 0, 1, 0}, "VEC3");
    const float r = c.rightUv;
    const int uv = b.AddFloats({0, 1, 1, 1, 1, 0, 0, 0, 0, 1, r, 1, r, 0, 0, 0}, "VEC2");
    const int colours = b.AddFloats(
        {1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, "VEC3");
    const int idx = b.AddIndices({0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7});
    b.Doc()["meshes"] = json::array(
        {{{"primitives",
           json::array(
               {{{"attributes", {{"POSITION", pos}, {"TEXCOORD_0", uv}, {"COLOR_0", colours}}},
                 {"indices", idx},
                 {"material", 0}}})}}});
    b.Doc()["nodes"] = json::array({{{"mesh", 0}}});
    AddCamera(b);
    TexturedMaterial(b, "grey.png", json::object(), {{"wrapS", c.wrap}, {"wrapT", c.wrap}});
    const Image img = Render(b);
    for (int x : {9, 12, 14}) {
      const double f = 1 - (x - 8) / 8.0;
      ExpectRgb(img, x, 16,
                {static_cast<int>(200 * f), static_cast<int>(100 * f), static_cast<int>(50 * f)},
                std::string(c.what) + ": left quad");
    }
    ExpectRgb(img, 20, 16, c.right, std::string(c.what) + ": right quad");
    EXPECT_EQ(err_.str().find("drawn as its average") != std::string::npos, c.note) << err_.str();
  }
}

TEST_F(GltfPixelTest, AlphaModesOverAnOpaqueObject) {
  TwoTexels("alpha.png", {255, 0, 0, 64}, {255, 0, 0, 191});
  const struct {
    const char* mode;
    std::array<int, 3> left, right;
  } cases[] = {
      {"OPAQUE", {255, 0, 0}, {255, 0, 0}},   // alpha ignored
      {"MASK", {0, 255, 0}, {255, 0, 0}},     // cut at 0.5: the left half is not drawn
      {"BLEND", {64, 191, 0}, {191, 64, 0}},  // over the green quad behind
  };
  for (const auto& c : cases) {
    GltfBuilder b;
    AddQuad(b, 0);
    AddCamera(b);
    TexturedMaterial(b, "alpha.png", {{"alphaMode", c.mode}});
    // Behind it, filling the picture: the same quad in green, unlit, three times larger. It
    // comes later in the file, yet the transparent quad is drawn after it.
    b.Doc()["materials"].push_back({{"pbrMetallicRoughness", {{"baseColorFactor", {0, 1, 0, 1}}}},
                                    {"extensions", {{"KHR_materials_unlit", json::object()}}}});
    json green = b.Doc()["meshes"][0];
    green["primitives"][0]["material"] = 1;
    b.Doc()["meshes"].push_back(green);
    b.Doc()["nodes"].push_back({{"mesh", 1}, {"translation", {0, 0, -0.5}}, {"scale", {3, 3, 1}}});
    const Image img = Render(b);
    ExpectRgb(img, 11, 16, c.left, c.mode);
    ExpectRgb(img, 19, 16, c.right, c.mode);
    ExpectRgb(img, 2, 2, {0, 255, 0}, c.mode);
  }
}

TEST_F(GltfPixelTest, DoubleSidedQuadSeenFromBehindAndAMirroredNode) {
  TwoTexels("two.png", kRed, kBlue);
  for (bool doubleSided : {false, true}) {
    GltfBuilder b;
    AddQuad(b, 0);
    AddCamera(b, true);
    TexturedMaterial(b, "two.png", {{"doubleSided", doubleSided}});
    const Image img = Render(b);
    if (doubleSided) {
      // Seen from behind, the texture's left half (red) is on the right.
      ExpectRgb(img, 19, 16, kRgbRed, "double-sided from behind");
      ExpectRgb(img, 11, 16, kRgbBlue, "double-sided from behind");
    } else {
      ExpectRgb(img, 16, 16, {0, 0, 0}, "single-sided from behind");
    }
  }
  // A node scaled by -1 along x mirrors the quad, which still faces the camera.
  GltfBuilder b;
  AddQuad(b, 0);
  b.Doc()["nodes"][0]["scale"] = {-1, 1, 1};
  AddCamera(b);
  TexturedMaterial(b, "two.png");
  const Image img = Render(b);
  ExpectRgb(img, 11, 16, kRgbBlue, "mirrored");
  ExpectRgb(img, 19, 16, kRgbRed, "mirrored");
}

TEST_F(GltfPixelTest, TextureTransformShiftsTheCoordinates) {
  TwoTexels("two.png", kRed, kBlue);
  GltfBuilder b;
  AddQuad(b, 0);
  AddCamera(b);
  TexturedMaterial(
      b, "two.png",
      {{"pbrMetallicRoughness",
        {{"baseColorTexture",
          {{"index", 0}, {"extensions", {{"KHR_texture_transform", {{"offset", {0.5, 0}}}}}}}}}}});
  b.Doc()["extensionsUsed"] = {"KHR_texture_transform", "KHR_materials_unlit"};
  const Image img = Render(b);
  // u + 0.5: the left texel centre samples u = 0.75 (blue), the right one 1.25, repeated 0.25.
  ExpectRgb(img, 11, 16, kRgbBlue, "offset");
  ExpectRgb(img, 19, 16, kRgbRed, "offset");
}

TEST_F(GltfPixelTest, UnknownRequiredExtensionAndMissingTexture) {
  GltfBuilder b;
  AddQuad(b, 0);
  AddCamera(b);
  TexturedMaterial(b, "absent.png",
                   {{"pbrMetallicRoughness", {{"baseColorFactor", {0, 1, 0, 1}}}}});
  // The missing texture: a warning, and the quad drawn with its factor alone.
  const Image img = Render(b);
  EXPECT_NE(err_.str().find("warning: "), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("absent.png"), std::string::npos) << err_.str();
  ExpectRgb(img, 16, 16, {0, 255, 0}, "untextured");
  EXPECT_EQ(Run({"render", Path("model.gltf"), "-o", Path("s.png"), "--strict"}), kExitBadInput);
  EXPECT_NE(err_.str().find("absent.png"), std::string::npos) << err_.str();

  b.Doc()["extensionsRequired"] = {"KHR_unknown_thing"};
  const std::string model = Write("required.gltf", b.Text());
  EXPECT_EQ(Run({"render", model, "-o", Path("r.png")}), kExitBadInput);
  EXPECT_NE(err_.str().find("requires the extension KHR_unknown_thing"), std::string::npos)
      << err_.str();
}

#ifdef R3D_HAVE_MESHOPT
// The pixel quad with its positions (exponential filter) and its triangles compressed with
// EXT_meshopt_compression, their views pointing at a fallback buffer that holds no data.
TEST_F(GltfPixelTest, MeshoptCompressedQuadAndBadCompressedViews) {
  const std::vector<float> positions = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
  std::vector<std::uint8_t> filtered(positions.size() * 4);
  meshopt_encodeFilterExp(filtered.data(), 4, 12, 24, positions.data());
  std::vector<std::uint8_t> vertices(meshopt_encodeVertexBufferBound(4, 12));
  vertices.resize(
      meshopt_encodeVertexBuffer(vertices.data(), vertices.size(), filtered.data(), 4, 12));
  const unsigned int triangles[6] = {0, 1, 2, 0, 2, 3};
  std::vector<std::uint8_t> indices(meshopt_encodeIndexBufferBound(6, 4));
  indices.resize(meshopt_encodeIndexBuffer(indices.data(), indices.size(), triangles, 6));
  ASSERT_GT(vertices.size(), 0u);
  ASSERT_GT(indices.size(), 0u);

  GltfBuilder b;
  const int pv = b.AddView(vertices.data(), vertices.size());
  const int iv = b.AddView(indices.data(), indices.size());
  auto compress = [&](int view, json ext) {
    json& v = b.Doc()["bufferViews"][static_cast<size_t>(view)];
    ext["buffer"] = 0;
    ext["byteOffset"] = v["byteOffset"];
    ext["byteLength"] = v["byteLength"];
    v = {{"buffer", 1},
         {"byteLength", ext["count"].get<int>() * ext["byteStride"].get<int>()},
         {"extensions", {{"EXT_meshopt_compression", ext}}}};
  };
  compress(pv,
           {{"byteStride", 12}, {"count", 4}, {"mode", "ATTRIBUTES"}, {"filter", "EXPONENTIAL"}});
  compress(iv, {{"byteStride", 2}, {"count", 6}, {"mode", "TRIANGLES"}});
  b.Doc()["accessors"] = json::array(
      {{{"bufferView", pv}, {"componentType", 5126}, {"count", 4}, {"type", "VEC3"}},
       {{"bufferView", iv}, {"componentType", 5123}, {"count", 6}, {"type", "SCALAR"}}});
  b.Doc()["meshes"] = json::array(
      {{{"primitives",
         json::array({{{"attributes", {{"POSITION", 0}}}, {"indices", 1}, {"material", 0}}})}}});
  b.Doc()["materials"] =
      json::array({{{"pbrMetallicRoughness", {{"baseColorFactor", {1, 0, 0, 1}}}},
                    {"extensions", {{"KHR_materials_unlit", json::object()}}}}});
  b.Doc()["nodes"] = json::array({{{"mesh", 0}}});
  b.Doc()["extensionsUsed"] = {"EXT_meshopt_compression", "KHR_materials_unlit"};
  b.Doc()["extensionsRequired"] = {"EXT_meshopt_compression"};
  AddCamera(b);
  // The fallback buffer is added after the builder writes its own.
  auto text = [&]() {
    json doc = json::parse(b.Text());
    doc["buffers"].push_back(
        {{"byteLength", 80}, {"extensions", {{"EXT_meshopt_compression", {{"fallback", true}}}}}});
    return doc.dump();
  };
  const std::string model = Write("model.gltf", text());
  ASSERT_EQ(Run({"render", model, "-o", Path("out.png"), "--size", "32x32", "--aa", "0", "--camera",
                 "cam"}),
            kExitOk)
      << err_.str();
  const Image img = Read(Path("out.png"));
  // The quad covers pixels 8..23.
  ExpectRgb(img, 8, 16, kRgbRed, "left edge");
  ExpectRgb(img, 23, 23, kRgbRed, "bottom right");
  ExpectRgb(img, 16, 16, kRgbRed, "middle");
  ExpectRgb(img, 6, 16, {0, 0, 0}, "outside");

  const json good = b.Doc();
  const struct {
    int view;
    json patch;
    const char* message;
  } bad[] = {
      {pv, {{"mode", "STRIPS"}}, "expected mode ATTRIBUTES, TRIANGLES or INDICES"},
      {pv, {{"byteStride", 6}}, "byteStride 6 does not suit mode ATTRIBUTES"},
      {iv, {{"byteStride", 1}}, "byteStride 1 does not suit mode TRIANGLES"},
      {iv, {{"count", 5}}, "count is not a multiple of 3"},
      {pv, {{"filter", "QUATERNION"}}, "filter QUATERNION does not suit"},
      {pv, {{"count", 1ull << 40}}, "decodes to more than"},
      {pv, {{"byteLength", 3}}, "cannot decode the compressed data"},
      {iv, {{"byteOffset", 1ull << 33}}, "extends past"},
      {iv, {{"count", json()}}, "expected count and byteStride"},
  };
  for (const auto& c : bad) {
    b.Doc() = good;
    b.Doc()["bufferViews"][static_cast<size_t>(c.view)]["extensions"]["EXT_meshopt_compression"]
        .merge_patch(c.patch);
    const std::string file = Write("bad.gltf", text());
    EXPECT_EQ(Run({"info", file}), kExitBadInput) << c.message;
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
    EXPECT_NE(err_.str().find("bufferViews[" + std::to_string(c.view) + "]"), std::string::npos)
        << err_.str();
  }
}
#endif

// Animation, skins and morph targets: the posed scene at chosen times against the rule.
Scene ParseModel(GltfBuilder& b) { return ParseGltfScene(b.Text(), "model.gltf", "."); }

struct Posed {
  std::vector<Matrix> worlds;
  std::vector<std::vector<Vertex>> vertices;
};
Posed PoseAt(Scene& s, double seconds) {
  Posed p;
  s.animation->Pose(seconds, &p.worlds, &p.vertices);
  return p;
}

TEST(GltfAnimation, RotationKeysSampledBetweenKeys) {
  // 0 to 90 degrees about z over one second, sampled at 0.25 s.
  const float h = static_cast<float>(std::sqrt(0.5));
  const struct {
    const char* interpolation;
    std::vector<float> values;
    double degrees;
  } cases[] = {
      {"LINEAR", {0, 0, 0, 1, 0, 0, h, h}, 22.5},  // slerp: a quarter of the angle
      {"STEP", {0, 0, 0, 1, 0, 0, h, h}, 0},
      // Zero tangents: the Hermite weight 3t^2 - 2t^3 = 0.15625 blends the keys, normalised.
      {"CUBICSPLINE",
       {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, h, h, 0, 0, 0, 0},
       2 * std::atan2(0.15625 * h, 0.84375 + 0.15625 * h) * 180 / 3.14159265358979},
  };
  for (const auto& c : cases) {
    GltfBuilder b;
    AddQuad(b, -1);
    const int times = b.AddFloats({0, 1}, "SCALAR");
    const int values = b.AddFloats(c.values, "VEC4");
    b.Doc()["animations"] = json::array(
        {{{"name", "turn"},
          {"samplers",
           {{{"input", times}, {"output", values}, {"interpolation", c.interpolation}}}},
          {"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "rotation"}}}}}}}});
    Scene s = ParseModel(b);
    ASSERT_TRUE(s.animation) << c.interpolation;
    EXPECT_EQ(s.animation->ClipNames(), std::vector<std::string>{"turn"});
    EXPECT_DOUBLE_EQ(s.animation->ClipSeconds(0), 1.0);
    const Posed p = PoseAt(s, 0.25);
    const double a = c.degrees * 3.14159265358979 / 180;
    // Row-vector rotation about z: the first row is (cos, sin, 0).
    EXPECT_NEAR(p.worlds[0][0], std::cos(a), 1e-4) << c.interpolation;
    EXPECT_NEAR(p.worlds[0][1], std::sin(a), 1e-4) << c.interpolation;
    // After the last key the last value holds.
    EXPECT_NEAR(PoseAt(s, 5).worlds[0][1], 1, 1e-5) << c.interpolation;
  }
}

TEST(GltfAnimation, TwoJointSkinBentNinetyDegrees) {
  GltfBuilder b;
  // A thin triangle up the y axis: the two lower corners follow joint 0, the tip joint 1.
  const int pos = b.AddFloats({0, 0.5f, 0, 0.1f, 0.5f, 0, 0, 2, 0}, "VEC3");
  const int joints = b.AddFloats({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, "VEC4");
  b.Doc()["accessors"][joints]["componentType"] = 5126;
  const int weights = b.AddFloats({1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, "VEC4");
  // Joint 1 sits at y = 1: its inverse bind matrix moves it back to the origin.
  const int ibm = b.AddFloats({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0,  0, 1,  //
                               1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1},
                              "MAT4");
  b.Doc()["meshes"] = json::array(
      {{{"primitives",
         {{{"attributes", {{"POSITION", pos}, {"JOINTS_0", joints}, {"WEIGHTS_0", weights}}}}}}}});
  const float h = static_cast<float>(std::sqrt(0.5));
  b.Doc()["nodes"] = json::array({{{"mesh", 0}, {"skin", 0}},
                                  {{"children", {2}}},
                                  {{"translation", {0, 1, 0}}, {"rotation", {0, 0, h, h}}}});
  b.Doc()["scenes"] = json::array({{{"nodes", {0, 1}}}});
  b.Doc()["skins"] = json::array({{{"joints", {1, 2}}, {"inverseBindMatrices", ibm}}});
  const Scene s = ParseModel(b);
  ASSERT_EQ(s.objects.size(), 1u);
  const std::vector<Vertex>& v = s.objects[0].vertices;
  ASSERT_EQ(v.size(), 3u);
  // The tip, one unit above joint 1, turns 90 degrees about z around it: (-1, 1, 0).
  EXPECT_NEAR(v[2].position[0], -1, 1e-5);
  EXPECT_NEAR(v[2].position[1], 1, 1e-5);
  // The corners on joint 0 stay.
  EXPECT_NEAR(v[1].position[0], 0.1f, 1e-6);
  EXPECT_NEAR(v[1].position[1], 0.5f, 1e-6);
}

TEST(GltfAnimation, MorphTargetAtHalfWeightAndWeightAnimation) {
  GltfBuilder b;
  AddQuad(b, -1);
  const int delta = b.AddFloats({0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0}, "VEC3");
  b.Doc()["meshes"][0]["primitives"][0]["targets"] = {{{"POSITION", delta}}};
  b.Doc()["meshes"][0]["weights"] = {0.5};
  {
    const Scene s = ParseModel(b);
    EXPECT_NEAR(s.objects[0].vertices[0].position[1], -0.5f, 1e-6);  // -1 + 0.5 x 1
  }
  const int times = b.AddFloats({0, 2}, "SCALAR");
  const int weights = b.AddFloats({0, 1}, "SCALAR");
  b.Doc()["animations"] = json::array(
      {{{"samplers", {{{"input", times}, {"output", weights}}}},
        {"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "weights"}}}}}}}});
  Scene s = ParseModel(b);
  EXPECT_TRUE(s.objects[0].deforming);
  const Posed p = PoseAt(s, 1.5);  // weight 0.75
  EXPECT_NEAR(p.vertices[0][0].position[1], -0.25f, 1e-5);
  EXPECT_NEAR(p.vertices[0][2].position[1], 1.75f, 1e-5);
}

TEST_F(GltfRenderTest, AnimationOptionsSelectTheClipAndItsFrameTimes) {
  GltfBuilder b;
  AddQuad(b, -1);
  const int times = b.AddFloats({0, 1}, "SCALAR");
  const int moves = b.AddFloats({0, 0, 0, 4, 0, 0}, "VEC3");
  b.Doc()["animations"] = json::array(
      {{{"name", "slide"},
        {"samplers", {{{"input", times}, {"output", moves}}}},
        {"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "translation"}}}}}}}});
  const std::string model = Write("anim.gltf", b.Text());
  ASSERT_EQ(Run({"info", model}), kExitOk) << err_.str();
  EXPECT_NE(out_.str().find("animations: 1"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("0 \"slide\": 1 s (played)"), std::string::npos) << out_.str();
  EXPECT_EQ(Run({"render", model, "-o", Path("a.png"), "--animation", "walk"}), kExitBadInput);
  EXPECT_NE(err_.str().find("no animation \"walk\" (animations: 0 \"slide\")"), std::string::npos)
      << err_.str();
  // Frames 0 and 12 at 24 fps are 0 s and 0.5 s; at 12 fps frame 12 is the end of the clip.
  ASSERT_EQ(Run({"render", model, "-o", Path("f%02d.png"), "--frames", "0-12", "--step", "12",
                 "--animation", "slide", "--size", "16x16"}),
            kExitOk)
      << err_.str();
  ASSERT_EQ(Run({"render", model, "-o", Path("slow.png"), "--frames", "12", "--fps", "12",
                 "--animation", "0", "--size", "16x16"}),
            kExitOk)
      << err_.str();
  EXPECT_NE(Read(Path("f00.png")).bgra, Read(Path("f12.png")).bgra);
  EXPECT_NE(Read(Path("f12.png")).bgra, Read(Path("slow.png")).bgra);
}

}  // namespace
}  // namespace render3d
