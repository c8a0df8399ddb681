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
    const std::string data = ReadFileLimited(path, 1 << 26, "");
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
  ExpectColor(img, 16, 16, {255, 128, 0, 255});
  ExpectColor(img, 9, 9, {255, 128, 0, 255});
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
  ASSERT_EQ(WritePng(Path("two.png"), pixels, 2, 1, 8, false), "");
  std::string scene = kQuadScene;
  scene.replace(scene.find(R"("ambient": [1, 0.5, 0])"), 22,
                R"("ambient": [1, 1, 1], "texture": "two.png")");
  const std::string file = Write("tex.json", scene);
  ASSERT_EQ(Run({"render", file, "-o", Path("tex.png"), "--frames", "1"}), kExitOk) << err_.str();
  const Image img = Read(Path("tex.png"));
  // Texel centres at u = 0.25 and 0.75: pixels 11 and 19 (quad x 8..23) sample them exactly.
  ExpectColor(img, 11, 16, {255, 0, 0, 255});
  ExpectColor(img, 20, 16, {0, 0, 255, 255});
}

TEST_F(Render3dTest, SequenceNumbersFramesAndFollowsTheKeyframes) {
  const std::string scene = Write("quad.json", kQuadScene);
  const std::string pattern = Path("seq/f%03d.png");
  ASSERT_EQ(Run({"render", scene, "-o", pattern, "--frames", "0-2"}), kExitOk) << err_.str();
  for (const char* name : {"seq/f000.png", "seq/f001.png", "seq/f002.png"}) {
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  }
  // Frame 0: the quad spans x 0..15; frame 2: x 16..31.
  const Image first = Read(Path("seq/f000.png")), last = Read(Path("seq/f002.png"));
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
  Write("seq/f1.png", "kept");
  ASSERT_EQ(Run({"render", scene, "-o", Path("seq/f%d.png"), "--frames", "0-2"}), kExitOk);
  std::ifstream kept(dir_ / "seq/f1.png");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
  EXPECT_NE(out_.str().find("skipped 1 existing"), std::string::npos) << out_.str();
  ASSERT_EQ(Run({"render", scene, "-o", Path("seq/f%d.png"), "--frames", "0-2", "--overwrite"}),
            kExitOk);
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
  // The bomb is refused before it is built: the process stays small.
  Child child({"render", Write("hostile.json", bomb), "-o", Path("hostile.png")}, dir_);
  const int status = child.Wait();
  EXPECT_EQ(WEXITSTATUS(status), kExitBadInput) << child.Err();
  EXPECT_LT(child.MaxRssMiB(), 400);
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
  EXPECT_EQ(a.bgra, b.bgra);
  // The pyramid stands in the middle: lit orange there, black in the corners.
  const auto centre = Pixel(a, 48, 40);
  EXPECT_GT(centre[0], 100);
  EXPECT_EQ(centre[2], 0);
  ExpectColor(a, 1, 1, {0, 0, 0, 255});
}

TEST_F(Render3dTest, InfoDescribesTheScene) {
  ASSERT_EQ(Run({"info", Write("quad.json", kQuadScene)}), kExitOk) << err_.str();
  const std::string text = out_.str();
  for (const char* part :
       {"objects: 1 (2 triangles)", "quad: 4 vertices, 2 triangles, 1 parts, animated",
        "frames: 0-2", "lights: 0", "cameras: 1"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in\n" << text;
  }
}

}  // namespace
}  // namespace render3d
