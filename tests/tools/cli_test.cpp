// Command-line parsing and output-name patterns.
#include <gtest/gtest.h>

#include "Cli.h"

namespace render3d {
namespace {

TEST(FrameNames, PatternsExpandTheFrameNumber) {
  const struct {
    const char* pattern;
    int frame;
    const char* expected;
  } cases[] = {{"f%04d.png", 7, "f0007.png"},         {"f%d.png", 123, "f123.png"},
               {"f%4d.png", 12, "f  12.png"},         {"f%02d.png", 12345, "f12345.png"},
               {"100%%-%03d.png", 5, "100%-005.png"}, {"still.png", 3, "still.png"}};
  for (const auto& c : cases) {
    std::string out, error;
    ASSERT_TRUE(FormatFrameName(c.pattern, c.frame, &out, &error)) << c.pattern << ": " << error;
    EXPECT_EQ(out, c.expected);
  }
}

TEST(FrameNames, OtherConversionsAreRefused) {
  // Only the frame number may be formatted; nothing reaches a printf-like function.
  for (const char* pattern : {"f%s.png", "f%d%d.png", "f%x.png", "f%", "f%-4d.png", "%n"}) {
    std::string out, error;
    EXPECT_FALSE(FormatFrameName(pattern, 1, &out, &error)) << pattern;
    EXPECT_NE(error.find("output pattern"), std::string::npos);
  }
}

Options Parse(std::vector<std::string> args, std::string* error) {
  Options o;
  *error = ParseCommandLine(args, &o);
  return o;
}

TEST(CommandLine, RenderOptionsOverrideTheFile) {
  std::string error;
  const Options o = Parse({"render",
                           "s.json",
                           "-o",
                           "f%03d.png",
                           "--frames",
                           "3-9",
                           "--step",
                           "2",
                           "--size",
                           "320x200",
                           "--aa",
                           "0",
                           "--shadows",
                           "map",
                           "--motion-blur",
                           "--stereo",
                           "converging",
                           "--layout",
                           "left",
                           "--eye-separation",
                           "0.1",
                           "--transparent",
                           "--camera",
                           "side",
                           "--threads",
                           "2",
                           "--overwrite"},
                          &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(o.command, Command::kRender);
  EXPECT_TRUE(o.sequence);
  EXPECT_EQ(o.firstFrame, 3);
  EXPECT_EQ(o.lastFrame, 9);
  EXPECT_EQ(o.step, 2);
  EXPECT_TRUE(o.overwrite);
  Settings file;
  file.width = 10;
  file.shadows = ShadowMode::kNone;
  const Settings s = ApplyOverrides(file, o);
  EXPECT_EQ(s.width, 320);
  EXPECT_EQ(s.height, 200);
  EXPECT_EQ(s.antiAlias, 0);
  EXPECT_EQ(s.shadows, ShadowMode::kMap);
  EXPECT_TRUE(s.motionBlur);
  EXPECT_FLOAT_EQ(s.motionBlurConst, 1.0f);
  EXPECT_EQ(s.stereo, StereoMode::kConverging);
  EXPECT_EQ(s.layout, StereoLayout::kLeft);
  EXPECT_FLOAT_EQ(s.eyeSeparation, 0.1f);
  EXPECT_TRUE(s.transparent);
  EXPECT_EQ(s.camera, "side");
}

TEST(Messages, ControlCharactersAreEscaped) {
  const struct {
    const char* text;
    const char* printed;
  } cases[] = {
      {"plain text, caf\xc3\xa9", "plain text, caf\xc3\xa9"},  // UTF-8 passes
      {"a\x1b[31mred\x07", "a\\x1b[31mred\\x07"},
      {"tab\tnew\nline\x7f", "tab\\x09new\\x0aline\\x7f"},
      {"c1 \xc2\x9b csi", "c1 \\xc2\\x9b csi"},  // U+009B, the one-byte CSI
      {"raw \x9b byte \xff", "raw \\x9b byte \\xff"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.text), c.printed) << c.printed;
}

TEST(CommandLine, MotionBlurTakesAnOptionalConstant) {
  std::string error;
  Options o = Parse({"render", "s.json", "--motion-blur", "2.5", "-o", "a.png"}, &error);
  ASSERT_EQ(error, "");
  EXPECT_FLOAT_EQ(*o.motionBlurConst, 2.5f);
  o = Parse({"render", "--motion-blur", "s.json", "-o", "a.png"}, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(o.scene, "s.json");
}

TEST(CommandLine, ErrorsSayWhatWasExpected) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "expected a command"},
      {{"draw", "s.json"}, "unknown command \"draw\""},
      {{"render", "s.json"}, "render expects -o OUT.png"},
      {{"render", "-o", "a.png"}, "expected a scene file"},
      {{"render", "s.json", "-o", "a.png", "--size", "0x10"}, "--size expects WxH"},
      {{"render", "s.json", "-o", "a.png", "--size", "70000x10"}, "--size expects WxH"},
      {{"render", "s.json", "-o", "a.png", "--aa", "5"}, "--aa expects 0..4"},
      {{"render", "s.json", "-o", "a.png", "--shadows", "soft"}, "--shadows expects none, map"},
      {{"render", "s.json", "-o", "a.png", "--frames", "9-3"}, "--frames expects A-B"},
      {{"render", "s.json", "-o", "a.png", "--frames", "1-3"},
       "a frame range needs a frame number"},
      {{"render", "s.json", "-o", "a%s.png"}, "output pattern"},
      {{"render", "s.json", "-o", "a.png", "--bogus"}, "unknown option \"--bogus\""},
      {{"render", "s.json", "-o"}, "-o expects a value"},
      {{"info", "a.json", "b.json"}, "unexpected argument \"b.json\""},
      // Control characters from the command line never reach the terminal raw.
      {{"render", "s.json", "-o", "a.png", "--\x1b[2J"}, "unknown option \"--\\x1b[2J\""},
  };
  for (const auto& c : cases) {
    std::string error;
    Parse(c.args, &error);
    EXPECT_NE(error.find(c.message), std::string::npos) << "got: " << error;
  }
}

}  // namespace
}  // namespace render3d
