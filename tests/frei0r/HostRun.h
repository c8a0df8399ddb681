// What the frei0r tests share: running host programs, reading their raw frames and render3d's
// reference pictures, and comparing them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ImageFile.h"

namespace r3d_frei0r_test {

namespace fs = std::filesystem;

// Raw video carries no size of its own, so ReadRawFrames cuts files by these two numbers. The host
// command lines spell 320 and 176 out as text and must change together with them.
constexpr int kWidth = 320;
constexpr int kHeight = 176;
inline const std::string kTitle = std::string(R3D_EXAMPLES_DIR) + "/title.json";
inline const std::string kTextured = std::string(R3D_EXAMPLES_DIR) + "/textured.json";

// A fresh folder for the running test.
inline fs::path TestDir() {
  // Null when no test is running, so this may only be called from a fixture's SetUp or a test
  // body.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path dir = fs::path(R3D_TEST_OUTPUT_DIR) / "frei0r.data" /
                       (std::string(info->test_suite_name()) + "." + info->name());
  // Clearing first means a host that writes nothing cannot pass on the output of an earlier run.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Result {
  int status = -1;
  std::string err;  // standard error
};

// Runs a shell command with the plugins as the only frei0r folder, standard error kept.
inline Result RunHost(const fs::path& dir, const std::string& command) {
  // Each run in the same folder overwrites this file; the text lives on in the returned Result.
  const fs::path err = dir / "stderr.txt";
  // The variable and the redirections bind to one simple command, so `command` should not be a
  // pipeline or a list. Empty standard input keeps a host from waiting on the terminal.
  const std::string line =
      "FREI0R_PATH='" R3D_FREI0R_PLUGIN_DIR "' " + command + " 2>'" + err.string() + "' </dev/null";
  Result r;
  const int raw = std::system(line.c_str());
  // std::system gives a wait status, not an exit code. Anything but a normal exit becomes -1,
  // which no `status == 0` check accepts.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.err = ReadText(err);
  return r;
}

inline bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Frames of kWidth x kHeight pixels, bytes blue, green, red, alpha.
struct Frames {
  std::vector<std::vector<std::uint8_t>> frames;
  size_t size() const { return frames.size(); }
  const std::vector<std::uint8_t>& operator[](size_t i) const { return frames[i]; }
};

inline Frames ReadRawFrames(const fs::path& path) {
  const std::string data = ReadText(path);
  const size_t frameBytes = static_cast<size_t>(kWidth) * kHeight * 4;
  Frames f;
  // A trailing part of a frame is dropped: two and a half frames of data give two. A missing file
  // reads as empty text and gives none, so callers check size() before indexing.
  for (size_t at = 0; at + frameBytes <= data.size(); at += frameBytes) {
    f.frames.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(at + frameBytes));
  }
  return f;
}

// render3d's pictures of frames first..last of `scene` at the tests' size.
inline Frames Render3dFrames(const fs::path& dir, const std::string& scene, int first, int last,
                             const std::string& options = "") {
  // Calls with the same range and different non-empty options share a folder. That works because
  // --overwrite replaces the pictures and each call has loaded its own into memory before it
  // returns.
  const fs::path out = dir / ("ref" + std::to_string(first) + "-" + std::to_string(last) +
                              (options.empty() ? "" : "x"));
  std::ostringstream command;
  command << "'" R3D_RENDER3D_EXE "' render '" << scene << "' -o '" << (out / "f%03d.png").string()
          << "' --frames " << first << "-" << last << " --size " << kWidth << "x" << kHeight
          << " -q --overwrite " << options;
  const Result r = RunHost(dir, command.str());
  // The ASSERT macros need a void function, so a failed run is recorded here and the loading below
  // is still tried.
  EXPECT_EQ(r.status, 0) << command.str() << "\n" << r.err;
  Frames f;
  for (int i = first; i <= last; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.png", i);
    f.frames.push_back(render3d::LoadImageFile((out / name).string(), "reference").bgra);
  }
  return f;
}

inline int MaxDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Bytes differ by at most 255, so 256 fails every tolerance when the sizes disagree.
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace r3d_frei0r_test
