// The plugins in a host of the tests' own that loads them the way MLT does: several instances
// in one process, updated from threads of their own, parameters changed between frames. Runs
// in the sanitizer build too, where the plugins are built with AddressSanitizer.
#include <dlfcn.h>

#include <fstream>
#include <thread>

#include "HostRun.h"

extern "C" {
#include <frei0r.h>
}

namespace r3d_frei0r_test {
namespace {

class Plugin {
 public:
  explicit Plugin(const std::string& name) {
    const std::string path = std::string(R3D_FREI0R_PLUGIN_DIR) + "/" + name + ".so";
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      ADD_FAILURE() << dlerror();
      return;
    }
    Bind(init, "f0r_init");
    Bind(deinit, "f0r_deinit");
    Bind(info, "f0r_get_plugin_info");
    Bind(paramInfo, "f0r_get_param_info");
    Bind(construct, "f0r_construct");
    Bind(destruct, "f0r_destruct");
    Bind(set, "f0r_set_param_value");
    Bind(get, "f0r_get_param_value");
    Bind(update, "f0r_update");
    init();
  }
  ~Plugin() {
    if (!handle_) return;
    deinit();
    dlclose(handle_);
  }
  bool Loaded() const { return handle_ && update; }

  void SetString(f0r_instance_t i, int index, const std::string& value) const {
    std::string copy = value;  // the plugin must keep its own copy
    f0r_param_string s = copy.data();
    set(i, &s, index);
  }
  void SetDouble(f0r_instance_t i, int index, double value) const { set(i, &value, index); }

  decltype(&f0r_init) init = nullptr;
  decltype(&f0r_deinit) deinit = nullptr;
  decltype(&f0r_get_plugin_info) info = nullptr;
  decltype(&f0r_get_param_info) paramInfo = nullptr;
  decltype(&f0r_construct) construct = nullptr;
  decltype(&f0r_destruct) destruct = nullptr;
  decltype(&f0r_set_param_value) set = nullptr;
  decltype(&f0r_get_param_value) get = nullptr;
  decltype(&f0r_update) update = nullptr;

 private:
  template <typename F>
  void Bind(F& f, const char* symbol) {
    f = reinterpret_cast<F>(dlsym(handle_, symbol));
    if (!f) ADD_FAILURE() << "no " << symbol;
  }
  void* handle_ = nullptr;
};

constexpr size_t kFrameWords = static_cast<size_t>(kWidth) * kHeight;
constexpr std::uint32_t kCanary = 0xC0FFEE11u;

// A frame the host hands over, with guard words behind it that the plugin must not touch.
struct HostFrame {
  std::vector<std::uint32_t> words = std::vector<std::uint32_t>(kFrameWords + 16, kCanary);
  std::uint32_t* data() { return words.data(); }
  std::vector<std::uint8_t> Bytes() const {
    const auto* b = reinterpret_cast<const std::uint8_t*>(words.data());
    return {b, b + kFrameWords * 4};
  }
  bool GuardIntact() const {
    return std::all_of(words.begin() + kFrameWords, words.end(),
                       [](std::uint32_t w) { return w == kCanary; });
  }
};

class InstancesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = TestDir(); }
  fs::path dir_;
};

TEST_F(InstancesTest, DeclaresTypesColourModelAndParameters) {
  for (const char* name : {"render3d_source", "render3d_filter"}) {
    Plugin p(name);
    ASSERT_TRUE(p.Loaded());
    f0r_plugin_info_t info{};
    p.info(&info);
    EXPECT_EQ(info.plugin_type, std::string(name) == "render3d_source" ? F0R_PLUGIN_TYPE_SOURCE
                                                                       : F0R_PLUGIN_TYPE_FILTER);
    EXPECT_EQ(info.color_model, F0R_COLOR_MODEL_BGRA8888);
    EXPECT_EQ(info.frei0r_version, FREI0R_MAJOR_VERSION);
    ASSERT_EQ(info.num_params, 8);
    const std::pair<const char*, int> params[] = {
        {"scene", F0R_PARAM_STRING},     {"time_offset", F0R_PARAM_DOUBLE},
        {"speed", F0R_PARAM_DOUBLE},     {"antialias", F0R_PARAM_DOUBLE},
        {"camera", F0R_PARAM_STRING},    {"opacity", F0R_PARAM_DOUBLE},
        {"time_unit", F0R_PARAM_STRING}, {"fps", F0R_PARAM_DOUBLE}};
    for (int i = 0; i < info.num_params; ++i) {
      f0r_param_info_t pi{};
      p.paramInfo(&pi, i);
      EXPECT_STREQ(pi.name, params[i].first);
      EXPECT_EQ(pi.type, params[i].second);
    }
    EXPECT_EQ(p.construct(0, kHeight), nullptr);
    EXPECT_EQ(p.construct(kWidth, 20000), nullptr);
    // Defaults, and the values set coming back.
    f0r_instance_t inst = p.construct(kWidth, kHeight);
    ASSERT_NE(inst, nullptr);
    double d = 0;
    f0r_param_string s = nullptr;
    p.get(inst, &s, 6);
    EXPECT_STREQ(s, "ms");
    p.get(inst, &d, 7);
    EXPECT_EQ(d, 25);
    p.SetString(inst, 0, kTitle);
    p.SetDouble(inst, 2, 0.5);
    p.get(inst, &s, 0);
    EXPECT_EQ(s, kTitle);
    p.get(inst, &d, 2);
    EXPECT_EQ(d, 0.5);
    p.destruct(inst);
  }
}

// Two sources with different scenes, each updated on a thread of its own and on a new thread
// every round, render their own scene's frames.
TEST_F(InstancesTest, TwoInstancesWithDifferentScenesRenderTheirOwn) {
  Plugin p("render3d_source");
  ASSERT_TRUE(p.Loaded());
  const Frames title = Render3dFrames(dir_, kTitle, 0, 3);
  const Frames textured = Render3dFrames(dir_, kTextured, 0, 0);
  f0r_instance_t a = p.construct(kWidth, kHeight);
  f0r_instance_t b = p.construct(kWidth, kHeight);
  ASSERT_TRUE(a && b);
  p.SetString(a, 0, kTitle);
  p.SetString(b, 0, kTextured);
  for (int round = 0; round < 4; ++round) {
    HostFrame fa, fb;
    std::thread ta([&] { p.update(a, round * 40.0, nullptr, fa.data()); });
    std::thread tb([&] { p.update(b, round * 40.0, nullptr, fb.data()); });
    ta.join();
    tb.join();
    EXPECT_LE(MaxDifference(fa.Bytes(), title[round]), 1) << "round " << round;
    EXPECT_LE(MaxDifference(fb.Bytes(), textured[0]), 1) << "round " << round;
    EXPECT_TRUE(fa.GuardIntact() && fb.GuardIntact());
  }
  // A new path is loaded at the next frame; the old scene is gone.
  p.SetString(a, 0, kTextured);
  HostFrame f;
  p.update(a, 0, nullptr, f.data());
  EXPECT_LE(MaxDifference(f.Bytes(), textured[0]), 1);
  p.destruct(a);
  p.destruct(b);
}

// Host times in seconds, the anti-aliasing level and the opacity of the source.
TEST_F(InstancesTest, SourceTimeUnitAntiAliasingAndOpacity) {
  Plugin p("render3d_source");
  ASSERT_TRUE(p.Loaded());
  const Frames plain = Render3dFrames(dir_, kTitle, 12, 12, "--aa 0");
  f0r_instance_t inst = p.construct(kWidth, kHeight);
  ASSERT_NE(inst, nullptr);
  p.SetString(inst, 0, kTitle);
  p.SetString(inst, 6, "s");
  p.SetDouble(inst, 3, 0);
  HostFrame f;
  p.update(inst, 0.48, nullptr, f.data());
  EXPECT_LE(MaxDifference(f.Bytes(), plain[0]), 1);
  p.SetDouble(inst, 5, 0.5);
  p.update(inst, 0.48, nullptr, f.data());
  std::vector<std::uint8_t> half = plain[0];
  for (size_t i = 3; i < half.size(); i += 4) half[i] = 128;
  EXPECT_LE(MaxDifference(f.Bytes(), half), 1);
  p.destruct(inst);
}

// A glTF triangle whose node moves from x = -1 to x = 1 over one second: the plugin plays the
// model's animation on the host's time, in seconds whatever `fps` numbers the keyframes with.
TEST_F(InstancesTest, SourcePlaysAGltfAnimationAtTheHostsTime) {
  const float data[] = {-0.5f, -0.5f, 0, 0.5f, -0.5f, 0, 0, 0.5f, 0,  // positions
                        0,     1,                                     // key times
                        -1,    0,     0, 1,    0,     0};             // translations
  std::ofstream(dir_ / "moving.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), sizeof data);
  const std::string model = (dir_ / "moving.gltf").string();
  std::ofstream(model) << R"({"asset": {"version": "2.0"},
    "buffers": [{"uri": "moving.bin", "byteLength": 68}],
    "bufferViews": [{"buffer": 0, "byteLength": 36}, {"buffer": 0, "byteOffset": 36, "byteLength": 8},
                    {"buffer": 0, "byteOffset": 44, "byteLength": 24}],
    "accessors": [
      {"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
       "min": [-0.5, -0.5, 0], "max": [0.5, 0.5, 0]},
      {"bufferView": 1, "componentType": 5126, "count": 2, "type": "SCALAR", "min": [0], "max": [1]},
      {"bufferView": 2, "componentType": 5126, "count": 2, "type": "VEC3"}],
    "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}],
    "nodes": [{"mesh": 0}],
    "animations": [{"samplers": [{"input": 1, "output": 2}],
                    "channels": [{"sampler": 0, "target": {"node": 0, "path": "translation"}}]}]})";
  Plugin p("render3d_source");
  ASSERT_TRUE(p.Loaded());
  const Frames reference = Render3dFrames(dir_, model, 0, 12, "--aa 0 --fps 25");
  ASSERT_EQ(reference.frames.size(), 13u);
  EXPECT_GT(MaxDifference(reference.frames[0], reference.frames[12]), 100);
  f0r_instance_t inst = p.construct(kWidth, kHeight);
  ASSERT_NE(inst, nullptr);
  p.SetString(inst, 0, model);
  p.SetString(inst, 6, "s");
  p.SetDouble(inst, 3, 0);
  const struct {
    double fps;
    double seconds;
    int frame;  // render3d's frame at 25 fps
  } cases[] = {{25, 0, 0}, {25, 0.24, 6}, {25, 0.48, 12}, {50, 0.24, 6}, {10, 0.4, 10}};
  for (const auto& c : cases) {
    p.SetDouble(inst, 7, c.fps);
    HostFrame f;
    p.update(inst, c.seconds, nullptr, f.data());
    EXPECT_LE(MaxDifference(f.Bytes(), reference.frames[static_cast<size_t>(c.frame)]), 1)
        << c.seconds << " s at fps " << c.fps;
  }
  p.destruct(inst);
}

// The filter over a half-transparent input keeps straight alpha; at opacity 0 and with a scene
// that fails it hands the input over unchanged, also when the host renders in place.
TEST_F(InstancesTest, FilterComposesOverTheInputAndFallsBackToIt) {
  Plugin p("render3d_filter");
  ASSERT_TRUE(p.Loaded());
  const Frames opaque = Render3dFrames(dir_, kTitle, 12, 12, "--aa 0");
  const Frames transparent = Render3dFrames(dir_, kTitle, 12, 12, "--aa 0 --transparent");
  f0r_instance_t inst = p.construct(kWidth, kHeight);
  ASSERT_NE(inst, nullptr);
  p.SetString(inst, 0, kTitle);
  p.SetDouble(inst, 3, 0);
  HostFrame in;
  std::fill_n(in.data(), kFrameWords, 0x80204060u);  // blue 0x60, green 0x40, red 0x20, alpha 0x80
  const std::vector<std::uint8_t> input = in.Bytes();
  HostFrame out;
  p.update(inst, 480, in.data(), out.data());
  const std::vector<std::uint8_t> got = out.Bytes();
  size_t covered = 0;
  for (size_t i = 0; i < got.size(); i += 4) {
    const std::uint8_t a = transparent[0][i + 3];
    if (a == 0) {
      ASSERT_TRUE(std::equal(got.begin() + i, got.begin() + i + 4, input.begin() + i)) << i / 4;
    } else if (a == 255) {
      ++covered;
      for (int c = 0; c < 3; ++c) ASSERT_LE(std::abs(got[i + c] - opaque[0][i + c]), 1) << i / 4;
      ASSERT_EQ(got[i + 3], 255);
    }
  }
  EXPECT_GT(covered, 500u);
  EXPECT_TRUE(out.GuardIntact());

  p.SetDouble(inst, 5, 0);
  p.update(inst, 480, in.data(), out.data());
  EXPECT_EQ(out.Bytes(), input);

  p.SetDouble(inst, 5, 1);
  p.SetString(inst, 0, (dir_ / "missing.json").string());
  p.update(inst, 480, in.data(), in.data());
  EXPECT_EQ(in.Bytes(), input);
  EXPECT_TRUE(in.GuardIntact());
  p.destruct(inst);
}

}  // namespace
}  // namespace r3d_frei0r_test
