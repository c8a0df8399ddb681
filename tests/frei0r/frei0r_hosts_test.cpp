// The plugins in real hosts: Debian's ffmpeg, melt and GStreamer load them from FREI0R_PATH and
// render the example title scene; their frames are compared with render3d's pictures of the
// same scene frames. The command lines are the ones docs/video-hosts.md shows.
#include "HostRun.h"

namespace r3d_frei0r_test {
namespace {

// The ffmpeg and GStreamer command lines repeat this count as a literal 25, so both must change
// together.
constexpr int kFrames = 25;  // the title scene's frames 0..24: one second at 25 fps

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef R3D_SANITIZED
    // The skip returns from SetUp before dir_ is set, and the test body does not run.
    GTEST_SKIP() << "the hosts cannot load plugins built with the sanitizers; the normal build "
                    "runs these tests";
#endif
    dir_ = TestDir();
  }
  void Need(const std::string& program) {
    // A missing program counts as a failure, not a skip. FAIL leaves only this function; the test
    // body goes on, and the shell's exit code 127 for an unknown command then stops it at its
    // status assertion.
    if (!HaveProgram(program)) FAIL() << program << " is not installed (scripts/install-deps.sh)";
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// A frame of the filter over a solid colour: where render3d's transparent picture is empty the
// colour is unchanged, where it is covered the picture is render3d's opaque one. Anti-aliasing
// is off, so that every pixel is one or the other.
void ExpectSceneOver(const std::vector<std::uint8_t>& frame, const std::uint8_t colour[4],
                     const std::vector<std::uint8_t>& opaque,
                     const std::vector<std::uint8_t>& transparent, int index) {
  // Only `frame` and `opaque` are compared in size; `transparent` is indexed with the same
  // offsets, so it must be just as large. A failed assertion leaves this helper, not the calling
  // test.
  ASSERT_EQ(frame.size(), opaque.size());
  size_t empty = 0, covered = 0, wrong = 0;
  for (size_t i = 0; i < frame.size(); i += 4) {
    // The transparent picture serves as the mask. A pixel with an alpha between 1 and 254 would be
    // counted on neither side.
    const std::uint8_t alpha = transparent[i + 3];
    if (alpha == 0) {
      ++empty;
      // Untouched input must match to the byte, while covered pixels below may be off by one step
      // per channel.
      if (!std::equal(colour, colour + 4, frame.begin() + static_cast<std::ptrdiff_t>(i))) ++wrong;
    } else if (alpha == 255) {
      ++covered;
      // Each channel that is off adds one, so a single pixel can add up to four to `wrong`. Only
      // zero matters in the end.
      for (int c = 0; c < 3; ++c) wrong += std::abs(frame[i + c] - opaque[i + c]) > 1;
      wrong += frame[i + 3] != 255;
    }
  }
  EXPECT_EQ(wrong, 0u) << "frame " << index;
  // Without these two minimums a picture that is all empty or all covered would pass with half of
  // the check never used. A frame has 56,320 pixels.
  EXPECT_GT(covered, 500u) << "frame " << index;
  EXPECT_GT(empty, 500u) << "frame " << index;
}

const std::uint8_t kRed[4] = {0, 0, 255, 255};  // blue, green, red, alpha

TEST_F(HostTest, FfmpegSourceRendersRender3dFramesAtTheHostsTimes) {
  Need("ffmpeg");
  // With -v error ffmpeg prints errors only, which is why standard error can be expected to be
  // empty after a good run.
  const Result r =
      RunHost(dir_,
              "ffmpeg -v error -f lavfi -i \"frei0r_src=size=320x176:framerate=25:"
              "filter_name=render3d_source:filter_params=" +
                  kTitle + "\" -frames:v 25 -pix_fmt bgra -f rawvideo " + Path("source.bgra"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const Frames got = ReadRawFrames(dir_ / "source.bgra");
  const Frames want = Render3dFrames(dir_, kTitle, 0, kFrames - 1);
  ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_LE(MaxDifference(got[i], want[i]), 1) << "frame " << i;
  // Frames 0 and 12 are 0.48 s apart. Were the scene still, the comparisons above would pass even
  // if the host's time were ignored.
  EXPECT_GT(MaxDifference(got[0], got[12]), 100) << "the scene does not move";
}

TEST_F(HostTest, FfmpegSourceOffsetSpeedAndCamera) {
  Need("ffmpeg");
  // Host frame n (n x 40 ms) shows scene frame (0.2 + 2 x n x 0.04) x 25 = 5 + 2n.
  const Result r = RunHost(dir_,
                           "ffmpeg -v error -f lavfi -i \"frei0r_src=size=320x176:framerate=25:"
                           "filter_name=render3d_source:filter_params=" +
                               kTitle + "|0.2|2|-1|above\" -frames:v 4 -pix_fmt bgra -f rawvideo " +
                               Path("fast.bgra"));
  ASSERT_EQ(r.status, 0) << r.err;
  const Frames got = ReadRawFrames(dir_ / "fast.bgra");
  // The last host frame, n = 3, is at 0.2 + 2 x 0.12 = 0.44 s, which is scene frame 11. So frames
  // 5 to 11 cover all four.
  const Frames want = Render3dFrames(dir_, kTitle, 5, 11, "--camera above");
  ASSERT_EQ(got.size(), 4u);
  // The references hold the odd steps between as well, so host frame n is found at index 2n: n = 3
  // reads want[6], which is frame 11.
  for (int n = 0; n < 4; ++n) EXPECT_LE(MaxDifference(got[n], want[2 * n]), 1) << "frame " << n;
}

TEST_F(HostTest, FfmpegFilterDrawsTheSceneOverTheInput) {
  Need("ffmpeg");
  // The trailing 0, 1, 0 are time offset, speed and anti-aliasing. The last must agree with the
  // --aa 0 of both references, or edge pixels would be blends.
  const Result r = RunHost(
      dir_,
      "ffmpeg -v error -f lavfi -i color=c=red:size=320x176:rate=25,format=bgra -vf "
      "\"frei0r=filter_name=render3d_filter:filter_params=" +
          kTitle + "|0|1|0\" -frames:v 25 -pix_fmt bgra -f rawvideo " + Path("filter.bgra"));
  ASSERT_EQ(r.status, 0) << r.err;
  const Frames got = ReadRawFrames(dir_ / "filter.bgra");
  const Frames opaque = Render3dFrames(dir_, kTitle, 0, kFrames - 1, "--aa 0");
  const Frames transparent = Render3dFrames(dir_, kTitle, 0, kFrames - 1, "--aa 0 --transparent");
  ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
  // Checks frames 0, 6, 12, 18 and 24, so both ends of the second are included.
  for (int i = 0; i < kFrames; i += 6) ExpectSceneOver(got[i], kRed, opaque[i], transparent[i], i);
}

TEST_F(HostTest, MeltFilterOnAColourClipWritesTheSceneOverIt) {
  Need("melt");
  Need("ffmpeg");
  // The out point is inclusive: out=11 gives frames 0 to 11, twelve in all. FFV1 is lossless and
  // bgra avoids a colour conversion, so the file can be compared pixel by pixel after decoding.
  const Result r =
      RunHost(dir_, "melt -silent color:red out=11 -filter frei0r.render3d_filter scene=" + kTitle +
                        " time_unit=s antialias=0 -consumer avformat:" + Path("melt.mkv") +
                        " vcodec=ffv1 pix_fmt=bgra an=1 width=320 height=176 "
                        "frame_rate_num=25 frame_rate_den=1 progressive=1");
  ASSERT_EQ(r.status, 0) << r.err;
  // melt writes a Matroska file, so ffmpeg unpacks it to the headerless frames that ReadRawFrames
  // expects.
  const Result decode = RunHost(dir_, "ffmpeg -v error -i " + Path("melt.mkv") +
                                          " -pix_fmt bgra -f rawvideo " + Path("melt.bgra"));
  ASSERT_EQ(decode.status, 0) << decode.err;
  const Frames got = ReadRawFrames(dir_ / "melt.bgra");
  const Frames opaque = Render3dFrames(dir_, kTitle, 0, 11, "--aa 0");
  const Frames transparent = Render3dFrames(dir_, kTitle, 0, 11, "--aa 0 --transparent");
  ASSERT_EQ(got.size(), 12u);
  for (int i = 0; i < 12; i += 3) ExpectSceneOver(got[i], kRed, opaque[i], transparent[i], i);
}

TEST_F(HostTest, GstreamerSourceRendersRender3dFrames) {
  // The element is looked up only when the launcher exists. A non-zero exit of gst-inspect means
  // it is not registered, and the test is then skipped rather than failed.
  if (!HaveProgram("gst-launch-1.0") ||
      RunHost(dir_, "gst-inspect-1.0 frei0r-src-render3d-source >/dev/null").status != 0) {
    GTEST_SKIP() << "GStreamer's frei0r element is not available (gstreamer1.0-plugins-bad, "
                    "gstreamer1.0-tools)";
  }
  // The caps between the exclamation marks fix the size, pixel format and rate. At 25/1 the 25
  // buffers fall on scene frames 0 to 24, the same range as the references.
  const Result r = RunHost(dir_, "gst-launch-1.0 -q frei0r-src-render3d-source scene=" + kTitle +
                                     " time-unit=s num-buffers=25 ! video/x-raw,format=BGRA,"
                                     "width=320,height=176,framerate=25/1 ! filesink location=" +
                                     Path("gst.bgra"));
  ASSERT_EQ(r.status, 0) << r.err;
  const Frames got = ReadRawFrames(dir_ / "gst.bgra");
  const Frames want = Render3dFrames(dir_, kTitle, 0, kFrames - 1);
  ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_LE(MaxDifference(got[i], want[i]), 1) << "frame " << i;
}

// A scene that cannot be loaded: the host runs to its end, the source gives transparent black,
// the filter its input unchanged, and the message comes once however many frames there are.
TEST_F(HostTest, MissingSceneFallsBackWithOneMessage) {
  Need("ffmpeg");
  Need("melt");
  // Nothing creates this file, and TestDir has just emptied the folder, so the load must fail.
  const std::string missing = Path("missing.json");
  Result r =
      RunHost(dir_,
              "ffmpeg -v error -f lavfi -i \"frei0r_src=size=320x176:framerate=25:"
              "filter_name=render3d_source:filter_params=" +
                  missing + "\" -frames:v 5 -pix_fmt bgra -f rawvideo " + Path("source.bgra"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The search text joins the plugin's name and the path, so another message from the host is not
  // counted. One match over five frames shows that the failure is not reported per frame.
  EXPECT_EQ(Count(r.err, "render3d_source: " + missing), 1u) << r.err;
  Frames got = ReadRawFrames(dir_ / "source.bgra");
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], std::vector<std::uint8_t>(got[i].size(), 0)) << "frame " << i;
  }

  // Here out=4 gives five frames, 0 to 4, and the second run reuses `r`, so its message count
  // starts afresh.
  r = RunHost(dir_, "melt -silent color:red out=4 -filter frei0r.render3d_filter scene=" + missing +
                        " time_unit=s -consumer avformat:" + Path("melt.mkv") +
                        " vcodec=ffv1 pix_fmt=bgra an=1 width=320 height=176");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.err, "render3d_filter: " + missing), 1u) << r.err;
  ASSERT_EQ(RunHost(dir_, "ffmpeg -v error -i " + Path("melt.mkv") + " -pix_fmt bgra -f rawvideo " +
                              Path("melt.bgra"))
                .status,
            0);
  got = ReadRawFrames(dir_ / "melt.bgra");
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) {
    for (size_t p = 0; p < got[i].size(); p += 4) {
      if (!std::equal(kRed, kRed + 4, got[i].begin() + static_cast<std::ptrdiff_t>(p))) {
        ADD_FAILURE() << "frame " << i << " pixel " << p / 4 << " changed";
        // One message per frame is enough; otherwise a wholly wrong frame would report 56,320
        // pixels. The byte offset divided by 4 is the pixel number: offset 1280 is pixel 320, the
        // first of the second row.
        break;
      }
    }
  }
}

}  // namespace
}  // namespace r3d_frei0r_test
