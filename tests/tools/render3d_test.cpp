// render3d end to end, in-process: scene file in, PNG out, through the renderer's public
// interface. Pictures are checked at chosen pixels whose colours follow from the scene.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Cli.h"
#include "ImageFile.h"
#include "LoadError.h"
#include "PngWriter.h"
#include "RenderApp.h"

namespace render3d {
namespace {

namespace fs = std::filesystem;

// Lighting off: every pixel of the quad is the material's ambient colour (the global ambient
// is white), the rest the black clear colour. The quad spans x and y in -1..1 at z = 0, seen
// from z = 2 through a 90-degree field of view: it covers the middle half of a square picture.
const char* kQuadScene = R"({
  "render": {"width": 32, "height": 32, "antialias": 0, "lighting": false, "frames": [0, 2]},
  "cameras": [{"eye": [0, 0, 2], "target": [0, 0, 0], "fov": 90}],
  "objects": [{"name": "quad",
    "mesh": {"positions": [[-1,-1,0],[1,-1,0],[1,1,0],[-1,1,0]],
             "uvs": [[0,1],[1,1],[1,0],[0,0]], "triangles": [[0,1,2],[0,2,3]]},
    "material": {"ambient": [1, 0.5, 0], "diffuse": [0, 0, 0]},
    "keyframes": [{"frame": 0, "translation": [-1, 0, 0]}, {"frame": 2, "translation": [1, 0, 0]}]}]})";

// Gives a test its own folder and runs the renderer inside the test process, so that exit code,
// messages and pictures can be checked together. The usual order is to Write a scene, Run a
// command, then Read the picture and look at single pixels. out_ and err_ hold the text of the
// latest Run, so check messages before running again.
class Render3dTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name is part of the path, so tests that write the same file name, such as
    // quad.json, do not touch each other's files.
    dir_ = fs::path(R3D_TEST_OUTPUT_DIR) / "render3d_test.data" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run left; an old picture could satisfy an exists check or make the
    // renderer skip a frame. Nothing is deleted afterwards, so the pictures stay on disk.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the renderer opens the file.
    std::ofstream(p) << text;
    return p.string();
  }
  // args starts with the command, such as "render" or "info", with no program name before it.
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return RunRender3d(args, out_, err_, false);
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  static Image Read(const std::string& path) {
    // The limit of 1 << 26 bytes is 64 MiB.
    const std::string data = ReadFileLimited(path, 1 << 26, "");
    return DecodeImage(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), path);
  }
  // Red, green, blue, alpha of pixel (x, y).
  static std::array<int, 4> Pixel(const Image& img, int x, int y) {
    // Rows follow each other without padding, four bytes a pixel: (16, 16) in a picture 32 wide
    // starts at (16 * 32 + 16) * 4 = 2112. The cast makes the product a size_t instead of an int.
    const std::uint8_t* p = &img.bgra[(static_cast<size_t>(y) * img.width + x) * 4];
    // The picture is stored blue first, so bytes 2 and 0 change places.
    return {p[2], p[1], p[0], p[3]};
  }
  static void ExpectColor(const Image& img, int x, int y, std::array<int, 4> rgba) {
    const auto p = Pixel(img, x, y);
    // One step of tolerance leaves room for rounding: a green of 0.5 is 127.5 on the 0..255 scale
    // and may come out as 127 or 128.
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(p[i], rgba[i], 1) << "pixel (" << x << ", " << y << ") channel " << i;
    }
  }
  fs::path dir_;
  std::ostringstream out_, err_;
};

TEST_F(Render3dTest, SingleFrameColoursAndOpaqueBackground) {
  const std::string scene = Write("quad.json", kQuadScene);
  // Frame 1 of the keyframes: the quad at the centre, x 8..23 and y 8..23.
  ASSERT_EQ(Run({"render", scene, "-o", Path("one.png"), "--frames", "1"}), kExitOk) << err_.str();
  const Image img = Read(Path("one.png"));
  ASSERT_EQ(img.width, 32);
  ASSERT_EQ(img.height, 32);
  // Half of the 90-degree view at distance 2 is 2 units, so 32 pixels cover 4 units, 8 pixels
  // each. From the centre at 16, the quad's edges fall at 16 - 8 = 8 and 16 + 8 = 24.
  ExpectColor(img, 16, 16, {255, 128, 0, 255});
  ExpectColor(img, 9, 9, {255, 128, 0, 255});
  // Outside the quad the alpha must still be 255, because the run did not ask for --transparent.
  ExpectColor(img, 2, 2, {0, 0, 0, 255});
  ExpectColor(img, 30, 16, {0, 0, 0, 255});
}

TEST_F(Render3dTest, TransparentKeepsTheAlphaChannel) {
  const std::string scene = Write("quad.json", kQuadScene);
  ASSERT_EQ(Run({"render", scene, "-o", Path("t.png"), "--frames", "1", "--transparent"}), kExitOk)
      << err_.str();
  const Image img = Read(Path("t.png"));
  EXPECT_EQ(Pixel(img, 2, 2)[3], 0);
  EXPECT_EQ(Pixel(img, 16, 16)[3], 255);
}

TEST_F(Render3dTest, TextureOnAQuad) {
  const std::uint8_t pixels[] = {0, 0, 255, 255, 255, 0, 0, 255};  // red | blue
  // The row size of 8 is two pixels of four bytes.
  ASSERT_EQ(WritePng(Path("two.png"), pixels, 2, 1, 8, false), "");
  std::string scene = kQuadScene;
  // 22 is the length of the text being replaced, and replace throws if find misses it. Ambient
  // turns white so that it leaves the texture's colours unchanged.
  scene.replace(scene.find(R"("ambient": [1, 0.5, 0])"), 22,
                R"("ambient": [1, 1, 1], "texture": "two.png")");
  // The scene goes into the same folder as two.png, since it names the texture by a relative path.
  const std::string file = Write("tex.json", scene);
  ASSERT_EQ(Run({"render", file, "-o", Path("tex.png"), "--frames", "1"}), kExitOk) << err_.str();
  const Image img = Read(Path("tex.png"));
  // Texel centres at u = 0.25 and 0.75: pixels 11 and 19 (quad x 8..23) sample them exactly.
  ExpectColor(img, 11, 16, {255, 0, 0, 255});
  ExpectColor(img, 20, 16, {0, 0, 255, 255});
}

TEST_F(Render3dTest, SequenceNumbersFramesAndFollowsTheKeyframes) {
  const std::string scene = Write("quad.json", kQuadScene);
  // The folder seq does not exist yet, so the renderer has to create it. %03d pads the frame
  // number to three digits.
  const std::string pattern = Path("seq/f%03d.png");
  ASSERT_EQ(Run({"render", scene, "-o", pattern, "--frames", "0-2"}), kExitOk) << err_.str();
  for (const char* name : {"seq/f000.png", "seq/f001.png", "seq/f002.png"}) {
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  }
  // Frame 0: the quad spans x 0..15; frame 2: x 16..31.
  const Image first = Read(Path("seq/f000.png")), last = Read(Path("seq/f002.png"));
  // The keyframes move the quad by one unit, or 8 pixels, to either side of the centre, so pixels
  // 4 and 27 swap colours between the two frames.
  ExpectColor(first, 4, 16, {255, 128, 0, 255});
  ExpectColor(first, 27, 16, {0, 0, 0, 255});
  ExpectColor(last, 4, 16, {0, 0, 0, 255});
  ExpectColor(last, 27, 16, {255, 128, 0, 255});
  // A step of 2 renders only the even frames.
  ASSERT_EQ(Run({"render", scene, "-o", Path("step/%d.png"), "--frames", "0-2", "--step", "2"}),
            kExitOk);
  EXPECT_TRUE(fs::exists(dir_ / "step/0.png"));
  EXPECT_FALSE(fs::exists(dir_ / "step/1.png"));
  EXPECT_TRUE(fs::exists(dir_ / "step/2.png"));
}

TEST_F(Render3dTest, ExistingFramesAreKeptUnlessOverwrite) {
  const std::string scene = Write("quad.json", kQuadScene);
  fs::create_directories(dir_ / "seq");
  // Plain text instead of a picture: if frame 1 were rendered again, this content would be gone.
  Write("seq/f1.png", "kept");
  ASSERT_EQ(Run({"render", scene, "-o", Path("seq/f%d.png"), "--frames", "0-2"}), kExitOk);
  std::ifstream kept(dir_ / "seq/f1.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
  // Skipping is reported as a message and does not change the exit code.
  EXPECT_NE(out_.str().find("skipped 1 existing"), std::string::npos) << out_.str();
  ASSERT_EQ(Run({"render", scene, "-o", Path("seq/f%d.png"), "--frames", "0-2", "--overwrite"}),
            kExitOk);
  // Decoding succeeds only if the text "kept" was replaced by a real picture.
  EXPECT_EQ(Read(Path("seq/f1.png")).width, 32);
}

TEST_F(Render3dTest, BadInputWritesNothingAndExitsWith2) {
  // Three kinds of failure: broken syntax, a referenced file that does not exist, and a value out
  // of range. The first text is 13 characters long, so the parser reports column 14, just past its
  // end.
  const struct {
    const char* name;
    std::string scene;
    const char* message;
  } cases[] = {
      {"malformed", "{\"objects\": [", "line 1, column 14: malformed JSON"},
      {"missing image",
       R"({"objects": [{"shape": {"type": "box"}, "material": {"texture": "none.png"}}]})",
       "/objects/0/material/texture: "},
      {"out of range", R"({"render": {"width": 20000}})",
       "/render/width: expected an integer in 1..16384"},
  };
  for (const auto& c : cases) {
    const std::string scene = Write("bad.json", c.scene);
    EXPECT_EQ(Run({"render", scene, "-o", Path("bad.png")}), kExitBadInput) << c.name;
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << c.name << ": " << err_.str();
    EXPECT_NE(err_.str().find("bad.json"), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "bad.png")) << c.name;
  }
  // The remaining failures do not come from the content of a scene: an absent scene file, a camera
  // name the scene lacks and a malformed size.
  EXPECT_EQ(Run({"render", Path("absent.json"), "-o", Path("bad.png")}), kExitBadInput);
  EXPECT_EQ(Run({"render", Write("q.json", kQuadScene), "-o", Path("bad.png"), "--camera", "x"}),
            kExitBadInput);
  EXPECT_EQ(Run({"render", "--size", "1x"}), kExitBadInput);
  EXPECT_FALSE(fs::exists(dir_ / "bad.png"));
}

TEST_F(Render3dTest, UnwritableOutputExitsWith1AndLeavesNoTemporaryFile) {
  const std::string scene = Write("quad.json", kQuadScene);
  fs::create_directories(dir_ / "taken.png");  // a folder where the picture should go
  EXPECT_EQ(Run({"render", scene, "-o", Path("taken.png")}), kExitRenderFailed);
  EXPECT_NE(err_.str().find("taken.png"), std::string::npos) << err_.str();
  size_t files = 0;
  // The iterator does not enter subfolders, and the folder taken.png is not a regular file. A
  // temporary file left beside the output would raise the count to 2.
  for (const auto& entry : fs::directory_iterator(dir_)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "only the scene file";
}

TEST_F(Render3dTest, GltfModelMatchesTheSameMeshGivenInline) {
  const std::string examples = R3D_EXAMPLES_DIR;
  ASSERT_EQ(
      Run({"render", examples + "/gltf-model.json", "-o", Path("gltf.png"), "--size", "96x72"}),
      kExitOk)
      << err_.str();
  ASSERT_EQ(Run({"render", examples + "/pyramid-inline.json", "-o", Path("inline.png"), "--size",
                 "96x72"}),
            kExitOk)
      << err_.str();
  const Image a = Read(Path("gltf.png")), b = Read(Path("inline.png"));
  // The buffers are compared byte for byte with no tolerance, so both loading paths must give the
  // renderer equivalent geometry and materials.
  EXPECT_EQ(a.bgra, b.bgra);
  // The pyramid stands in the middle: lit orange there, black in the corners.
  const auto centre = Pixel(a, 48, 40);
  // Red has just a lower bound, as its shade depends on the lighting; blue must be exactly 0.
  EXPECT_GT(centre[0], 100);
  EXPECT_EQ(centre[2], 0);
  ExpectColor(a, 1, 1, {0, 0, 0, 255});
}

TEST_F(Render3dTest, InfoDescribesTheScene) {
  ASSERT_EQ(Run({"info", Write("quad.json", kQuadScene)}), kExitOk) << err_.str();
  const std::string text = out_.str();
  // Each part is searched for separately, so the order and layout of the report are free to
  // change.
  for (const char* part :
       {"objects: 1 (2 triangles)", "quad: 4 vertices, 2 triangles, 1 parts, animated",
        "frames: 0-2", "lights: 0", "cameras: 1"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
  }
}

}  // namespace
}  // namespace render3d
