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

#include "Cli.h"
#include "ImageFile.h"
#include "LoadError.h"
#include "PngWriter.h"
#include "RenderApp.h"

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
    const std::string data = ReadFileLimited(path, 1 << 26, "");
    return DecodeImage(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), path);
  }
  fs::path dir_;
  std::ostringstream out_, err_;
};

// A unit quad in x, y at z = 0 with texture coordinates 0..1, facing +z.
void AddQuad(GltfBuilder& b, int material) {
  const int pos = b.AddFloats({-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0}, "VEC3");
  const int uv = b.AddFloats({0, 1, 1, 1, 1, 0, 0, 0}, "VEC2");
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

TEST_F(GltfRenderTest, ImagesBeyondTheLargestTextureAreDownscaledOrRefused) {
  // 8200 x 2: downscaled by 2 to 4100 x 1, red on the left half, blue on the right.
  std::vector<std::uint8_t> wide(8200 * 2 * 4);
  for (size_t i = 0; i < 8200 * 2; ++i) {
    const bool left = i % 8200 < 4100;
    wide[i * 4 + 0] = left ? 0 : 255;
    wide[i * 4 + 2] = left ? 255 : 0;
    wide[i * 4 + 3] = 255;
  }
  ASSERT_EQ(WritePng(Path("wide.png"), wide.data(), 8200, 2, 8200 * 4, false), "");
  std::vector<std::uint8_t> huge(16400 * 4, 255);
  ASSERT_EQ(WritePng(Path("huge.png"), huge.data(), 16400, 1, 16400 * 4, false), "");
  for (const char* image : {"wide.png", "huge.png"}) {
    GltfBuilder b;
    AddQuad(b, 0);
    b.Doc()["images"] = json::array({{{"uri", image}}});
    b.Doc()["textures"] = json::array({{{"source", 0}}});
    b.Doc()["materials"] =
        json::array({{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}},
                      {"extensions", {{"KHR_materials_unlit", json::object()}}}}});
    const std::string model = Write("big.gltf", b.Text());
    ASSERT_EQ(Run({"info", model}), std::string(image) == "wide.png" ? kExitOk : kExitBadInput)
        << image << ": " << err_.str();
    if (std::string(image) == "wide.png") {
      EXPECT_NE(out_.str().find("the 8200x2 image is larger than the device's largest texture "
                                "(8192); drawn downscaled to 4100x1"),
                std::string::npos)
          << out_.str();
      EXPECT_NE(out_.str().find("4100x1"), std::string::npos) << out_.str();
    } else {
      EXPECT_NE(err_.str().find("the 16400x1 image is larger than 16384"), std::string::npos)
          << err_.str();
    }
  }
}

}  // namespace
}  // namespace render3d
