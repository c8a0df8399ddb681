// --shard: the shares of a range, and sharded renders against a whole-range render.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "Cli.h"
#include "RenderApp.h"
#include "Shard.h"

namespace render3d {
namespace {

namespace fs = std::filesystem;

// Checks that splitting a frame range into shares changes nothing in the output. The Shares tests
// work on numbers and command lines alone: the shares must join up to the whole sequence, and
// malformed arguments must be refused. The ShardRenderTest cases render a small moving scene into
// folders of their own and compare the files byte for byte with a render of the full range. Motion
// blur makes that comparison strict, since a share that starts mid-range needs the state of a
// frame it did not write.
TEST(Shares, CoverTheRangeExactlyOnceInContiguousRunsOfNearlyEqualSize) {
  // The cases include uneven splits and more shares than frames. Frames 10 to 99 in steps of 7 are
  // 13 frames, so six shares get two or three each, while 0 to 9 in 11 shares leaves one share
  // empty.
  const struct {
    int first, last, step, count;
  } cases[] = {{0, 23, 1, 4}, {0, 23, 1, 5}, {3, 3, 1, 1},  {3, 3, 1, 3},    {10, 99, 7, 6},
               {0, 9, 1, 10}, {0, 9, 1, 11}, {5, 17, 4, 2}, {0, 99999, 1, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.first << "-" << c.last << " step " << c.step << ", " << c.count << " shares");
    const std::vector<int> whole = SequenceFrames(c.first, c.last, c.step);
    std::vector<int> joined;
    // The smallest size starts at its upper bound and the largest at 0, so the first share sets
    // both.
    size_t smallest = whole.size(), largest = 0;
    for (int i = 0; i < c.count; ++i) {
      const std::vector<int> share = SequenceFrames(c.first, c.last, c.step, Shard{i, c.count});
      joined.insert(joined.end(), share.begin(), share.end());
      smallest = std::min(smallest, share.size());
      largest = std::max(largest, share.size());
    }
    // Concatenated in share order the shares are the whole sequence: every frame once, each
    // share one run.
    EXPECT_EQ(joined, whole);
    EXPECT_LE(largest - smallest, 1u);
  }
  // The last frame is included when the step lands on it, as 17 does here.
  EXPECT_EQ(SequenceFrames(5, 17, 4), (std::vector<int>{5, 9, 13, 17}));
  // Share indices start at 0: 24 frames in four shares are six each, so share 1 begins at frame 6.
  EXPECT_EQ(SequenceFrames(0, 23, 1, Shard{1, 4}), (std::vector<int>{6, 7, 8, 9, 10, 11}));
}

TEST(Shares, CommandLineTakesIndexSlashCountAndNeedsARange) {
  Options o;
  ASSERT_EQ(ParseCommandLine(
                {"render", "s.json", "-o", "f%d.png", "--frames", "0-9", "--shard", "2/3"}, &o),
            "");
  ASSERT_TRUE(o.shard);
  EXPECT_EQ(o.shard->index, 2);
  EXPECT_EQ(o.shard->count, 3);
  // The index must lie below the count, as 3/3 shows, and signs, missing parts and trailing
  // characters are refused. In 0/1000001 the index is fine, so it is the size of the count that is
  // rejected.
  for (const char* bad :
       {"3/3", "-1/3", "1/0", "1", "1/", "/3", "a/3", "1/3x", "+1/3", "0/1000001"}) {
    const std::string error = ParseCommandLine(
        {"render", "s.json", "-o", "f%d.png", "--frames", "0-9", "--shard", bad}, &o);
    EXPECT_NE(error.find("--shard expects I/N"), std::string::npos) << bad << ": " << error;
  }
  EXPECT_NE(ParseCommandLine({"render", "s.json", "-o", "f.png", "--shard", "0/2"}, &o)
                .find("--shard needs the range"),
            std::string::npos);
}

// A sphere crossing the picture with motion blur on: every frame differs, and a frame's blur
// depends on the frame before it, which a share starting there has not written.
const char* kMovingScene = R"({
  "render": {"width": 48, "height": 32, "antialias": 0, "motionBlur": 1.0},
  "cameras": [{"eye": [0, 0, 5], "target": [0, 0, 0], "fov": 50}],
  "objects": [{"shape": {"type": "sphere", "size": 1}, "material": {"color": [0.9, 0.4, 0.1]},
    "keyframes": [{"frame": 0, "translation": [-2, 0, 0]}, {"frame": 9, "translation": [2, 0, 0]}]}]})";

// Each test gets a folder named after itself. It is wiped first because a sharded run skips frames
// that already exist, so leftovers from an earlier run could hide a failure.
class ShardRenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(R3D_TEST_OUTPUT_DIR) / "shard_test.data" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    scene_ = (dir_ / "moving.json").string();
    std::ofstream(scene_) << kMovingScene;
  }
  // Renders frames 0 to 9 into the given folder, with any extra arguments appended. The exit code
  // is checked here, so an empty share must also succeed. The two-digit file names make
  // alphabetical order equal to frame order.
  int Run(const std::string& folder, std::vector<std::string> extra) {
    std::vector<std::string> args = {
        "render", scene_, "-o", (dir_ / folder / "f%02d.png").string(), "--frames", "0-9", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::ostringstream out, err;
    const int code = RunRender3d(args, out, err, false);
    EXPECT_EQ(code, kExitOk) << err.str();
    return code;
  }
  // File name to contents, for every file of the folder.
  std::map<std::string, std::string> Files(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_ / folder)) {
      // Binary mode keeps line-end translation from altering the image bytes.
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    return files;
  }
  // The folder holds the frames of `whole`, each byte for byte; a failure names the frame.
  void ExpectFrames(const std::string& folder, const std::map<std::string, std::string>& whole) {
    const auto files = Files(folder);
    // Comparing the counts catches surplus files, which the loop over the expected names would not
    // notice.
    EXPECT_EQ(files.size(), whole.size()) << folder;
    for (const auto& [name, bytes] : whole) {
      const auto it = files.find(name);
      EXPECT_TRUE(it != files.end() && it->second == bytes) << folder << "/" << name;
    }
  }
  fs::path dir_;
  std::string scene_;
};

TEST_F(ShardRenderTest, SharesTogetherWriteTheWholeRangeByteForByte) {
  Run("whole", {});
  const auto whole = Files("whole");
  ASSERT_EQ(whole.size(), 10u);
  // Four shares (3, 2, 3, 2 frames) and twelve (two of them empty) into one folder each.
  for (int count : {4, 12}) {
    const std::string folder = "shares" + std::to_string(count);
    for (int i = 0; i < count; ++i) {
      Run(folder, {"--shard", std::to_string(i) + "/" + std::to_string(count)});
    }
    ExpectFrames(folder, whole);
  }
}

TEST_F(ShardRenderTest, ARerunOfAShareWritesOnlyItsMissingFrames) {
  Run("whole", {});
  // Share 1 of 2 covers frames 5 to 9, hence the five files.
  Run("share", {"--shard", "1/2"});
  ASSERT_EQ(Files("share").size(), 5u);
  const fs::path removed = dir_ / "share" / "f07.png";
  const fs::path kept = dir_ / "share" / "f05.png";
  fs::remove(removed);
  // The time is read before the second run. If frame 5 were rendered again its bytes would be the
  // same, so only the unchanged time shows that it was skipped.
  const auto keptTime = fs::last_write_time(kept);
  Run("share", {"--shard", "1/2"});
  EXPECT_EQ(fs::last_write_time(kept), keptTime);
  auto second = Files("whole");
  // Removing the names that sort before f05.png leaves frames 5 to 9 of the full render. The new
  // frame 7 must match there too, although its blur depends on frame 6, which was not rewritten.
  std::erase_if(second, [](const auto& file) { return file.first < "f05.png"; });
  ExpectFrames("share", second);
}

}  // namespace
}  // namespace render3d
