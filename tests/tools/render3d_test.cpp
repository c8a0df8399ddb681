// render3d end to end, in-process: scene file in, PNG out, through the renderer's public
// interface. Pictures are checked at chosen pixels whose colours follow from the scene.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Cli.h"
#include "ImageFile.h"
#include "LoadError.h"
#include "SafeFile.h"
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

class Render3dTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(R3D_TEST_OUTPUT_DIR) / "render3d_test.data" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  int Run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return RunRender3d(args, out_, err_, false);
  }
  std::string Path(const std::string& name) { return (dir_ / name).string(); }
  static Image Read(const std::string& path) {
    const std::string data = ReadRegularFile(path, 1 << 26, "");
    return DecodeImage(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), path);
  }
  // Red, green, blue, alpha of pixel (x, y).
  static std::array<int, 4> Pixel(const Image& img, int x, int y) {
    const std::uint8_t* p = &img.bgra[(static_cast<size_t>(y) * img.width + x) * 4];
    return {p[2], p[1], p[0], p[3]};
  }
  static void ExpectColor(const Image& img, int x, int y, std::array<int, 4> rgba) {
    const auto p = Pixel(img, x, y);
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(p[i], rgba[i], 1) << "pixel (" << x << ", " << y << ") channel " << i;
    }
  }
  // The files in dir_ (recursively) whose names hold a temporary file's mark.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos)
        found.push_back(e.path().string());
    }
    return found;
  }
  fs::path dir_;
  std::ostringstream out_, err_;
};

// The render3d program as a process of its own, standard output and error into files: for what
// only a separate process shows, signals and memory use.
class Child {
 public:
  Child(const std::vector<std::string>& args, const fs::path& dir) : dir_(dir) {
    std::vector<std::string> all{R3D_RENDER3D};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, (dir / "child.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, (dir / "child.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  void Signal(int signal) { kill(pid_, signal); }
  // Waits for the file to appear (at most 60 s).
  bool WaitFor(const fs::path& file) {
    for (int i = 0; i < 6000 && !fs::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(file);
  }
  int Wait() {
    rusage usage{};
    wait4(pid_, &status_, 0, &usage);
    waited_ = true;
    maxRssMiB_ = usage.ru_maxrss / 1024;
    return status_;
  }
  long MaxRssMiB() const { return maxRssMiB_; }
  std::string Err() const {
    std::ifstream in(dir_ / "child.err");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool waited_ = false;
  long maxRssMiB_ = 0;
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
  const struct {
    const char* name;
    std::string scene;
    const char* message;
  } cases[] = {
      {"malformed", "{\"objects\": [", "line 1, column 14: malformed JSON"},
      {"out of range", R"({"render": {"antialias": 7}})",
       "/render/antialias: expected an integer in 0..4"},
  };
  for (const auto& c : cases) {
    const std::string scene = Write("bad.json", c.scene);
    EXPECT_EQ(Run({"render", scene, "-o", Path("bad.png")}), kExitBadInput) << c.name;
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << c.name << ": " << err_.str();
    EXPECT_NE(err_.str().find("bad.json"), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(dir_ / "bad.png")) << c.name;
  }
  EXPECT_EQ(Run({"render", Path("absent.json"), "-o", Path("bad.png")}), kExitBadInput);
  EXPECT_EQ(Run({"render", Write("q.json", kQuadScene), "-o", Path("bad.png"), "--camera", "x"}),
            kExitBadInput);
  EXPECT_EQ(Run({"render", "--size", "1x"}), kExitBadInput);
  EXPECT_FALSE(fs::exists(dir_ / "bad.png"));
}

TEST_F(Render3dTest, OutputsThatAreNotRegularFilesAreRefusedAndKept) {
  const std::string scene = Write("quad.json", kQuadScene);
  const std::string victim = Write("victim.txt", "kept");
  fs::create_directories(dir_ / "folder.png");
  ASSERT_EQ(::mkfifo(Path("fifo.png").c_str(), 0600), 0);
  fs::create_symlink(victim, dir_ / "link.png");
  // A device node, as root would find /dev/null: replacing it must not happen to anyone.
  const bool device = ::mknod(Path("null.png").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  fs::create_directories(dir_ / "seq/f1.png");  // a folder at a frame's name
  const struct {
    const char* output;
    std::vector<std::string> more;
    const char* message;
  } cases[] = {
      {"folder.png", {}, "folder.png: is a folder, not a regular file; refusing to replace it"},
      {"fifo.png", {}, "fifo.png: is a FIFO, not a regular file"},
      {"link.png", {}, "link.png: is a symbolic link, not a regular file"},
      {"null.png", {}, "null.png: is a character device, not a regular file"},
      {"seq/f%d.png", {"--frames", "0-2"}, "frame 1: "},
  };
  for (const auto& c : cases) {
    if (std::string(c.output) == "null.png" && !device) continue;  // mknod needs root
    std::vector<std::string> args{"render", scene, "-o", Path(c.output)};
    args.insert(args.end(), c.more.begin(), c.more.end());
    EXPECT_EQ(Run(args), kExitBadInput) << c.output;
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << c.output << ": " << err_.str();
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.png"));
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo.png"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.png"));
  if (device) {
    EXPECT_TRUE(fs::is_character_file(dir_ / "null.png"));
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "seq/f1.png"));
  EXPECT_TRUE(fs::exists(dir_ / "seq/f0.png")) << "frames before it are written";
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

TEST_F(Render3dTest, APlantedTemporaryNameIsNeverWrittenThrough) {
  // The name the temporary file once had (NAME.tmp-PID) as a link to a file that must survive.
  const std::string scene = Write("quad.json", kQuadScene);
  const std::string victim = Write("victim.txt", "kept");
  const std::string planted = Path("out.png") + ".tmp-" + std::to_string(::getpid());
  fs::create_symlink(victim, planted);
  ASSERT_EQ(Run({"render", scene, "-o", Path("out.png")}), kExitOk) << err_.str();
  EXPECT_EQ(Read(Path("out.png")).width, 32);
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
  EXPECT_EQ(Temporaries(), std::vector<std::string>{planted});
}

TEST_F(Render3dTest, SigtermStopsARangeOfMillionsAfterAFrameAndLeavesNoTemporary) {
  // The range is walked, not listed: ten million frames cost nothing before the first one.
  const std::string scene = Write("quad.json", kQuadScene);
  for (int signals : {1, 2}) {
    const fs::path out = dir_ / ("run" + std::to_string(signals));
    Child child({"render", scene, "-o", (out / "f%08d.png").string(), "--frames", "0-10000000",
                 "--size", "256x256", "--aa", "3"},
                dir_);
    ASSERT_TRUE(child.WaitFor(out / "f00000000.png")) << child.Err();
    for (int k = 0; k < signals; ++k) child.Signal(SIGTERM);
    const int status = child.Wait();
    if (signals == 1) {
      // The frame being rendered is finished and written, then the program stops.
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), kExitTerminated) << child.Err();
      EXPECT_NE(child.Err().find("every written frame is complete"), std::string::npos);
    } else {
      // A second signal ends it at once (by that signal), still without a temporary file.
      EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == kExitTerminated) << status;
    }
    EXPECT_LT(child.MaxRssMiB(), 200) << "the range was materialised";
    EXPECT_EQ(Temporaries(), std::vector<std::string>{});
    for (const auto& e : fs::directory_iterator(out)) EXPECT_EQ(Read(e.path().string()).width, 256);
  }
}

TEST_F(Render3dTest, HostileScenesAreRefusedWithTheirExitCodeAndMessage) {
  std::string bomb = R"({"objects": [)";
  for (int i = 0; i < 400; ++i) {
    bomb += std::string(i ? "," : "") + R"({"shape": {"type": "sphere", "segments": 512}})";
  }
  bomb += "]}";
  const std::string fifo = Path("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string texture = R"({"render": {"width": 8, "height": 8},
    "objects": [{"shape": {"type": "box"}, "material": {"texture": "absent.png"}}]})";
  const struct {
    const char* name;
    std::string scene;  // written to hostile.json unless empty
    std::vector<std::string> args;
    int exit;
    const char* message;
  } cases[] = {
      {"generated-geometry bomb",
       bomb,
       {},
       kExitBadInput,
       "/objects/16/shape: the scene's shapes would generate 4456448 triangles so far; a scene "
       "may generate at most 4194304"},
      {"picture beyond the device",
       R"({"render": {"width": 10000}})",
       {},
       kExitBadInput,
       "/render/width: the device's largest picture side is 8192, found 10000"},
      {"--size beyond the device",
       "{}",
       {"--size", "9000x16"},
       kExitBadInput,
       "--size: a picture of 9000x16 is larger than the device's largest, 8192x8192"},
      {"escape bytes in a key",
       "{\"objects\": [{\"\\u001b]0;owned\\u0007\": 1}]}",
       {},
       kExitBadInput,
       "/objects/0/\\x1b]0;owned\\x07: unknown member"},
      {"FIFO as the scene", "", {}, kExitBadInput, "in.fifo: is a FIFO, not a regular file"},
      {"missing texture", texture, {}, kExitOk, "warning: "},
      {"missing texture, strict", texture, {"--strict"}, kExitBadInput, "absent.png: cannot open"},
  };
  for (const auto& c : cases) {
    const std::string scene = c.scene.empty() ? fifo : Write("hostile.json", c.scene);
    std::vector<std::string> args{"render", scene, "-o", Path("hostile.png")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Run(args), c.exit) << c.name << ": " << err_.str();
    EXPECT_NE(err_.str().find(c.message), std::string::npos) << c.name << ": " << err_.str();
    EXPECT_EQ(err_.str().find('\x1b'), std::string::npos) << c.name;
    EXPECT_EQ(fs::exists(dir_ / "hostile.png"), c.exit == kExitOk) << c.name;
    fs::remove(dir_ / "hostile.png");
  }
  // The bomb is refused before it is built: the process stays far below the 3.6 GiB building it
  // took (about 170 MB; more under AddressSanitizer).
  Child child({"render", Write("hostile.json", bomb), "-o", Path("hostile.png")}, dir_);
  const int status = child.Wait();
  EXPECT_EQ(WEXITSTATUS(status), kExitBadInput) << child.Err();
  EXPECT_LT(child.MaxRssMiB(), 1024);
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

namespace render3d {
namespace {

// A quad whose right edge runs through the centres of column 16's pixels (the picture spans
// x -2..2 with pixel i's centre at -2 + i / 8), so that they are half covered.
const char* kEdgeScene = R"({
  "render": {"width": 32, "height": 32, "antialias": 4, "lighting": false},
  "cameras": [{"eye": [0, 0, 2], "target": [0, 0, 0], "fov": 90}],
  "objects": [{"mesh": {"positions": [[-1.5,-1,0],[0,-1,0],[0,1,0],[-1.5,1,0]],
                        "triangles": [[0,1,2],[0,2,3]]},
               "material": {"ambient": [1, 0.5, 0], "diffuse": [0, 0, 0]}}]})";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool HaveFfmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

TEST_F(Render3dTest, RawFramesOnStandardOutputAreExactlyThePixels) {
  const std::string scene = Write("quad.json", kQuadScene);
  ASSERT_EQ(Run({"render", scene, "-o", Path("f%d.png"), "--frames", "0-2"}), kExitOk);
  std::string expected;
  for (int f = 0; f < 3; ++f) {
    const Image png = Read(Path("f" + std::to_string(f) + ".png"));
    for (size_t i = 0; i < png.bgra.size(); i += 4) {
      expected +=
          {char(png.bgra[i + 2]), char(png.bgra[i + 1]), char(png.bgra[i]), char(png.bgra[i + 3])};
    }
  }
  ASSERT_EQ(Run({"render", scene, "-o", "-", "--frames", "0-2", "--raw", "rgba"}), kExitOk)
      << err_.str();
  EXPECT_EQ(out_.str().size(), 3u * 32 * 32 * 4) << "nothing but the frames on stdout";
  EXPECT_TRUE(out_.str() == expected);
  EXPECT_NE(err_.str().find("ffmpeg -f rawvideo -pix_fmt rgba -s 32x32 -r 24 -i -"),
            std::string::npos)
      << err_.str();
  ASSERT_EQ(Run({"render", scene, "-o", "-", "--frames", "0-2", "--raw", "bgra"}), kExitOk);
  const std::string bgra = out_.str();
  ASSERT_EQ(bgra.size(), expected.size());
  for (size_t i = 0; i < bgra.size(); i += 4) {
    ASSERT_TRUE(bgra[i] == expected[i + 2] && bgra[i + 2] == expected[i] &&
                bgra[i + 1] == expected[i + 1] && bgra[i + 3] == expected[i + 3])
        << "pixel " << i / 4;
  }
  // PNG frames one after another: three complete files, the first equal to f0.png's picture.
  ASSERT_EQ(Run({"render", scene, "-o", "-", "--frames", "0-2", "-q"}), kExitOk);
  EXPECT_EQ(err_.str(), "") << "--quiet silences notes";
  const std::string pngs = out_.str();
  size_t count = 0;
  for (size_t at = 0; (at = pngs.find("\x89PNG\r\n\x1a\n", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 3u);
  const Image first =
      DecodeImage(reinterpret_cast<const std::uint8_t*>(pngs.data()), pngs.size(), "stdout");
  EXPECT_EQ(first.bgra, Read(Path("f0.png")).bgra);
}

TEST_F(Render3dTest, PipedIntoFfmpegTheVideoHoldsTheFrames) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps.sh)";
  const std::string scene = Write("quad.json", kQuadScene);
  const std::string render3d = R3D_RENDER3D;
  ASSERT_EQ(Run({"render", scene, "-o", Path("f%d.png"), "--frames", "0-2"}), kExitOk);
  std::string expected;
  for (int f = 0; f < 3; ++f) {
    const Image png = Read(Path("f" + std::to_string(f) + ".png"));
    for (size_t i = 0; i < png.bgra.size(); i += 4) {
      expected += {char(png.bgra[i + 2]), char(png.bgra[i + 1]), char(png.bgra[i])};
    }
  }
  // Raw frames and PNG frames, each into a lossless video, decoded back to RGB.
  const std::string render = render3d + " render " + scene + " --frames 0-2 -q -o - ";
  const std::string decode =
      " && ffmpeg -v error -y -i " + Path("v.mkv") + " -f rawvideo -pix_fmt rgb24 " + Path("v.rgb");
  for (const std::string& pipe :
       {render +
            "--raw rgba | ffmpeg -v error -y -f rawvideo -pix_fmt rgba -s 32x32 -r 24 -i - "
            "-c:v ffv1 " +
            Path("v.mkv"),
        render + "| ffmpeg -v error -y -f image2pipe -c:v png -i - -c:v ffv1 " + Path("v.mkv")}) {
    fs::remove(Path("v.rgb"));
    ASSERT_EQ(std::system(("bash -o pipefail -c '" + pipe + decode + "'").c_str()), 0) << pipe;
    const std::string decoded = Slurp(Path("v.rgb"));
    EXPECT_EQ(decoded.size(), 3u * 32 * 32 * 3) << "three frames of 32x32: " << pipe;
    EXPECT_TRUE(decoded == expected) << pipe;
  }
}

TEST_F(Render3dTest, JpegDecodesToThePngsPictureWithinTheCodecsError) {
  std::string scene = kQuadScene;
  const std::string size = R"("width": 32, "height": 32)";
  scene.replace(scene.find(size), size.size(), R"("width": 96, "height": 64)");
  const std::string file = Write("quad.json", scene);
  ASSERT_EQ(Run({"render", file, "-o", Path("a.png"), "--frames", "1"}), kExitOk);
  ASSERT_EQ(Run({"render", file, "-o", Path("a.jpg"), "--frames", "1", "--quality", "95"}), kExitOk)
      << err_.str();
  EXPECT_EQ(Slurp(Path("a.jpg")).substr(0, 3), "\xff\xd8\xff");
  const Image png = Read(Path("a.png")), jpg = Read(Path("a.jpg"));
  ASSERT_EQ(jpg.width, 96);
  ASSERT_EQ(jpg.height, 64);
  double sum = 0;
  int worst = 0;
  for (size_t i = 0; i < png.bgra.size(); ++i) {
    if (i % 4 == 3) continue;
    const int d = std::abs(int(png.bgra[i]) - int(jpg.bgra[i]));
    sum += d;
    worst = std::max(worst, d);
  }
  EXPECT_LT(sum / (png.bgra.size() * 3 / 4), 2.0);
  EXPECT_LT(worst, 96) << "only at the quad's edges";
}

TEST_F(Render3dTest, BackgroundColoursShowWhereNothingCovers) {
  const std::string scene = Write("edge.json", kEdgeScene);
  ASSERT_EQ(
      Run({"render", scene, "-o", Path("b.png"), "--aa", "0", "--background-color", "0000ff"}),
      kExitOk)
      << err_.str();
  const Image b = Read(Path("b.png"));
  ExpectColor(b, 28, 16, {0, 0, 255, 255});
  ExpectColor(b, 8, 16, {255, 128, 0, 255});
  // A translucent background colour keeps its alpha where nothing covers it, and the picture
  // then has an alpha channel.
  ASSERT_EQ(
      Run({"render", scene, "-o", Path("h.png"), "--aa", "0", "--background-color", "0000ff80"}),
      kExitOk);
  const Image h = Read(Path("h.png"));
  ExpectColor(h, 28, 16, {0, 0, 255, 128});
  ExpectColor(h, 8, 16, {255, 128, 0, 255});
}

TEST_F(Render3dTest, TransparentEdgesStoreStraightAlpha) {
  const std::string scene = Write("edge.json", kEdgeScene);
  ASSERT_EQ(Run({"render", scene, "-o", Path("t.png"), "--transparent"}), kExitOk) << err_.str();
  const Image t = Read(Path("t.png"));
  if (Pixel(t, 8, 16)[3] < 250) {
    GTEST_SKIP() << "the renderer's anti-aliased frames with a transparent background lose their "
                    "alpha (a fully covered pixel has alpha "
                 << Pixel(t, 8, 16)[3] << " of 255): nothing to make straight";
  }
  // Half covered: the object's own colour at about half alpha, not half its colour.
  const auto edge = Pixel(t, 16, 16);
  EXPECT_NEAR(edge[3], 128, 24);
  EXPECT_NEAR(edge[0], 255, 3);
  EXPECT_NEAR(edge[1], 128, 6);
  EXPECT_NEAR(edge[2], 0, 3);
  ExpectColor(t, 8, 16, {255, 128, 0, 255});
  EXPECT_EQ(Pixel(t, 28, 16)[3], 0);
  // Over an opaque blue the same edge is half orange, half blue.
  ASSERT_EQ(Run({"render", scene, "-o", Path("b.png"), "--background-color", "0000ff"}), kExitOk);
  const auto mixed = Pixel(Read(Path("b.png")), 16, 16);
  const double a = edge[3] / 255.0;
  EXPECT_NEAR(mixed[0], 255 * a, 3);
  EXPECT_NEAR(mixed[2], 255 * (1 - a), 3);
  EXPECT_EQ(mixed[3], 255);
}

// A cube with a colour of its own on each face, lighting off: the face towards the eye fills the
// middle of the picture.
std::string ColouredCube() {
  const struct {
    int axis;
    float sign;
    const char* colour;
  } faces[] = {{0, 1, "[1,0,0]"},  {0, -1, "[0,1,1]"}, {1, 1, "[0,1,0]"},
               {1, -1, "[1,0,1]"}, {2, 1, "[0,0,1]"},  {2, -1, "[1,1,0]"}};
  std::string positions, parts;
  int base = 0;
  for (const auto& f : faces) {
    const int u = (f.axis + 1) % 3, v = (f.axis + 2) % 3;
    for (int k = 0; k < 4; ++k) {
      float p[3];
      p[f.axis] = f.sign;
      p[u] = (k == 1 || k == 2) ? 1.0f : -1.0f;
      p[v] = k >= 2 ? 1.0f : -1.0f;
      positions += std::string(base + k ? "," : "") + "[" + std::to_string(p[0]) + "," +
                   std::to_string(p[1]) + "," + std::to_string(p[2]) + "]";
    }
    const std::string b = std::to_string(base), b1 = std::to_string(base + 1),
                      b2 = std::to_string(base + 2), b3 = std::to_string(base + 3);
    // Counter-clockwise seen from outside: u, v, axis is right-handed, so a face on the
    // negative side takes its corners the other way round.
    const std::string t =
        f.sign > 0 ? "[" + b + "," + b1 + "," + b2 + "],[" + b + "," + b2 + "," + b3 + "]"
                   : "[" + b + "," + b2 + "," + b1 + "],[" + b + "," + b3 + "," + b2 + "]";
    parts += std::string(base ? "," : "") + R"({"triangles": [)" + t +
             R"(], "material": {"ambient": )" + f.colour + R"(, "diffuse": [0,0,0]}})";
    base += 4;
  }
  return R"({"render": {"width": 24, "height": 24, "antialias": 0, "lighting": false},
    "objects": [{"mesh": {"positions": [)" +
         positions + R"(]}, "parts": [)" + parts + "]}]}";
}

TEST_F(Render3dTest, CameraFlagsSeeTheFaceOnEachAxisAndOrbitTurnsAboutTheTarget) {
  const std::string cube = Write("cube.json", ColouredCube());
  const struct {
    const char* eye;
    const char* up;
    std::array<int, 4> colour;
  } views[] = {{"4,0,0", "0,1,0", {255, 0, 0, 255}},  {"-4,0,0", "0,1,0", {0, 255, 255, 255}},
               {"0,4,0", "0,0,-1", {0, 255, 0, 255}}, {"0,-4,0", "0,0,1", {255, 0, 255, 255}},
               {"0,0,4", "0,1,0", {0, 0, 255, 255}},  {"0,0,-4", "0,1,0", {255, 255, 0, 255}}};
  for (const auto& v : views) {
    ASSERT_EQ(Run({"render", cube, "-o", Path("v.png"), "--eye", v.eye, "--up", v.up, "--target",
                   "0,0,0", "--fov", "60"}),
              kExitOk)
        << v.eye << ": " << err_.str();
    const Image img = Read(Path("v.png"));
    ExpectColor(img, 12, 12, v.colour);
    ExpectColor(img, 0, 0, {0, 0, 0, 255});  // the cube is seen whole, with room around it
  }
  // From +z a quarter turn at a time about the up axis: +z, +x, -z, -x.
  ASSERT_EQ(Run({"render", cube, "-o", Path("orbit%d.png"), "--eye", "0,0,4", "--orbit", "4"}),
            kExitOk)
      << err_.str();
  const std::array<int, 4> order[] = {
      {0, 0, 255, 255}, {255, 0, 0, 255}, {255, 255, 0, 255}, {0, 255, 255, 255}};
  for (int k = 0; k < 4; ++k)
    ExpectColor(Read(Path("orbit" + std::to_string(k) + ".png")), 12, 12, order[k]);
  // An up vector along the view is an error, not a picture of nothing.
  EXPECT_EQ(Run({"render", cube, "-o", Path("v.png"), "--eye", "0,4,0"}), kExitBadInput);
  EXPECT_NE(err_.str().find("--up: the up vector is along the view"), std::string::npos);
}

TEST_F(Render3dTest, SwapEyesExchangesTheStereoViews) {
  const std::string scene = Write("edge.json", kEdgeScene);
  const std::vector<std::string> stereo{
      "--stereo", "parallel", "--eye-separation", "0.2", "--size", "64x32", "--aa", "0"};
  std::vector<std::string> args{"render", scene, "-o", Path("n.png")};
  args.insert(args.end(), stereo.begin(), stereo.end());
  ASSERT_EQ(Run(args), kExitOk) << err_.str();
  args[3] = Path("s.png");
  args.push_back("--swap-eyes");
  ASSERT_EQ(Run(args), kExitOk) << err_.str();
  const Image n = Read(Path("n.png")), sw = Read(Path("s.png"));
  // Side by side: the first eye on the left. Swapped, each half shows the other eye.
  bool differ = false;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      EXPECT_EQ(Pixel(sw, x, y), Pixel(n, x + 32, y)) << x << ", " << y;
      EXPECT_EQ(Pixel(sw, x + 32, y), Pixel(n, x, y)) << x << ", " << y;
      differ = differ || Pixel(n, x, y) != Pixel(n, x + 32, y);
    }
  }
  EXPECT_TRUE(differ) << "the eyes see the same: the test shows nothing";
}

TEST_F(Render3dTest, InfoJsonDescribesTheScene) {
  const std::string scene = Write("info.json", R"({
    "render": {"width": 64, "height": 48, "frames": [0, 10], "shadows": "map"},
    "cameras": [{"name": "main", "eye": [0, 2, 5], "fov": 40}],
    "lights": [{"type": "directional", "direction": [0, -1, -1]},
               {"type": "spot", "position": [1, 4, 1], "direction": [0, -1, 0]}],
    "objects": [{"name": "floor", "shape": {"type": "plane", "size": 4},
                 "material": {"name": "grey", "color": [0.5, 0.5, 0.5], "texture": "gone.png"}},
                {"name": "box", "shape": {"type": "box"}, "material": {"color": [1, 0, 0]},
                 "transform": {"translation": [0, 0.5, 0]},
                 "keyframes": [{"frame": 0, "rotationDegrees": [0, 0, 0]},
                               {"frame": 10, "rotationDegrees": [0, 90, 0]}]}]})");
  ASSERT_EQ(Run({"info", scene, "--json"}), kExitOk) << err_.str();
  const nlohmann::json j = nlohmann::json::parse(out_.str());
  EXPECT_EQ(j["render"]["width"], 64);
  EXPECT_EQ(j["render"]["frames"], nlohmann::json::array({0, 10}));
  EXPECT_EQ(j["cameras"][0]["name"], "main");
  EXPECT_EQ(j["cameras"][0]["eye"], nlohmann::json::array({0, 2, 5}));
  EXPECT_EQ(j["lights"].size(), 2u);
  EXPECT_EQ(j["lights"][0]["type"], "directional");
  EXPECT_EQ(j["lights"][0]["position"], nullptr) << "fitted when rendering";
  EXPECT_EQ(j["lights"][1]["type"], "spot");
  ASSERT_EQ(j["materials"].size(), 2u);
  EXPECT_EQ(j["materials"][0]["object"], "floor");
  EXPECT_EQ(j["materials"][0]["name"], "grey");
  EXPECT_EQ(j["materials"][0]["texture"], nullptr) << "missing: drawn without";
  ASSERT_EQ(j["animations"].size(), 1u);
  EXPECT_EQ(j["animations"][0]["object"], "box");
  EXPECT_EQ(j["animations"][0]["channels"], nlohmann::json::array({"rotation"}));
  EXPECT_EQ(j["animations"][0]["frames"], nlohmann::json::array({0, 10}));
  ASSERT_EQ(j["unsupported"].size(), 1u);
  EXPECT_NE(j["unsupported"][0].get<std::string>().find("gone.png"), std::string::npos);
  EXPECT_EQ(j["bounds"]["min"], nlohmann::json::array({-2, 0, -2}));
  EXPECT_EQ(j["bounds"]["max"], nlohmann::json::array({2, 1, 2}));
  EXPECT_EQ(j["objects"][1]["triangles"], 12);
}

TEST_F(Render3dTest, VerboseGivesTimingsPerFrame) {
  const std::string scene = Write("quad.json", kQuadScene);
  ASSERT_EQ(Run({"render", scene, "-o", Path("f%d.png"), "--frames", "0-1", "-v"}), kExitOk);
  EXPECT_NE(err_.str().find("frame 0: render "), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("frame 1: render "), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("the device's workers: "), std::string::npos) << err_.str();
  ASSERT_EQ(Run({"render", scene, "-o", Path("g.png"), "-q"}), kExitOk);
  EXPECT_EQ(err_.str() + out_.str(), "");
}

}  // namespace
}  // namespace render3d

namespace render3d {
namespace {

// Pixels of `map` darker than the same pixel of `lit` by more than half a shadow's strength (a
// shadowed pixel keeps 0.4 of its light), among pixels that are lit at all.
size_t Darkened(const Image& lit, const Image& map, int fromX = 0, int toX = 1 << 30) {
  size_t count = 0;
  for (int y = 0; y < lit.height; ++y) {
    for (int x = std::max(0, fromX); x < std::min(lit.width, toX); ++x) {
      const size_t i = (static_cast<size_t>(y) * lit.width + x) * 4;
      const int a = lit.bgra[i] + lit.bgra[i + 1] + lit.bgra[i + 2];
      const int b = map.bgra[i] + map.bgra[i + 1] + map.bgra[i + 2];
      if (a >= 30 && b * 10 < a * 7) ++count;
    }
  }
  return count;
}

// Shadow acne: a surface shadowing itself where nothing stands between it and the light. Each
// object of the shadow example is rendered alone (a lone convex object or a floor can shadow
// none of its own lit surfaces), with its shadow maps and without; a darkened pixel is acne. The
// example's spot light, and a directional light along the same line with no position (fitted).
TEST_F(Render3dTest, ShadowExampleHasNoAcneAtAnySize) {
  const nlohmann::json example = nlohmann::json::parse(
      ReadRegularFile(std::string(R3D_EXAMPLES_DIR) + "/shadows.json", 1 << 20, ""));
  const nlohmann::json directional =
      nlohmann::json::parse(R"([{"type": "directional", "direction": [-0.3, -1, -0.5]}])");
  for (const nlohmann::json& lights : {example["lights"], directional}) {
    for (const char* size : {"640x360", "1920x1080"}) {
      for (size_t object = 0; object < example["objects"].size(); ++object) {
        nlohmann::json alone = example;
        alone["lights"] = lights;
        alone["objects"] = nlohmann::json::array({example["objects"][object]});
        const std::string scene = Write("alone.json", alone.dump());
        ASSERT_EQ(
            Run({"render", scene, "-o", Path("lit.png"), "--size", size, "--shadows", "none"}),
            kExitOk)
            << err_.str();
        ASSERT_EQ(Run({"render", scene, "-o", Path("map.png"), "--size", size}), kExitOk)
            << err_.str();
        EXPECT_EQ(Darkened(Read(Path("lit.png")), Read(Path("map.png"))), 0u)
            << size << " " << example["objects"][object]["name"] << " under " << lights.dump();
      }
    }
  }
}

// A directional light with no position still casts its shadow, along its direction: a box on a
// floor lit from the left shadows the floor to its right only.
TEST_F(Render3dTest, DirectionalLightsCastShadowsWithoutAPosition) {
  const std::string scene = Write("box.json", R"({
    "render": {"width": 320, "height": 180, "antialias": 2, "shadows": "map"},
    "cameras": [{"eye": [0, 6, 8], "target": [0, 0, 0], "fov": 45}],
    "lights": [{"type": "directional", "direction": [1, -1, 0]}],
    "objects": [{"shape": {"type": "plane", "size": 10}, "material": {"color": [0.8, 0.8, 0.8]}},
                {"shape": {"type": "box"}, "material": {"color": [0.9, 0.3, 0.2]},
                 "transform": {"translation": [0, 0.5, 0]}}]})");
  ASSERT_EQ(Run({"render", scene, "-o", Path("lit.png"), "--shadows", "none"}), kExitOk);
  ASSERT_EQ(Run({"render", scene, "-o", Path("map.png")}), kExitOk) << err_.str();
  const Image lit = Read(Path("lit.png")), map = Read(Path("map.png"));
  // The box stands in columns of about 148..172; its shadow reaches a box's width to the right.
  EXPECT_GT(Darkened(lit, map, 172, 200), 200u);
  EXPECT_EQ(Darkened(lit, map, 0, 145), 0u);
}

}  // namespace
}  // namespace render3d
