// Command-line parsing and output-name patterns.
#include <gtest/gtest.h>

#include "Cli.h"
#include "FrameWriter.h"

namespace render3d {
namespace {

// The frame number goes through a printf-style integer conversion. The width is a minimum, so %02d
// with 12345 keeps its five digits, while %4d pads 12 with two spaces. A doubled percent sign
// prints one, and a pattern without a conversion is accepted here and gives the same name for
// every frame; whether a sequence may use such a name is decided by the command-line parser.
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

// The refused patterns cover a conversion of another type, a second %d, a percent sign at the very
// end, a flag other than zero padding, and %n, which in printf writes through a pointer argument.
TEST(FrameNames, OtherConversionsAreRefused) {
  // Only the frame number may be formatted; nothing reaches a printf-like function.
  for (const char* pattern : {"f%s.png", "f%d%d.png", "f%x.png", "f%", "f%-4d.png", "%n"}) {
    std::string out, error;
    EXPECT_FALSE(FormatFrameName(pattern, 1, &out, &error)) << pattern;
    // The error has to carry this phrase because the parser's error table below looks for the same
    // words when -o is given a%s.png.
    EXPECT_NE(error.find("output pattern"), std::string::npos);
  }
}

// The options come back even when parsing failed, so a test must find the error empty before it
// relies on any field. The arguments start at the command itself, without a program name.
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
  // The --motion-blur argument is followed by another option, so this also shows that its constant
  // may be left out.
  ASSERT_EQ(error, "");
  EXPECT_EQ(o.command, Command::kRender);
  EXPECT_TRUE(o.sequence);
  // The range and the step are kept as typed, 3 to 9 by 2, and are not expanded into a list of
  // frames.
  EXPECT_EQ(o.firstFrame, 3);
  EXPECT_EQ(o.lastFrame, 9);
  EXPECT_EQ(o.step, 2);
  EXPECT_TRUE(o.overwrite);
  Settings file;
  // These two values differ from what the command line asks for, so the checks on width and
  // shadows below fail if the file's settings win.
  file.width = 10;
  file.shadows = ShadowMode::kNone;
  const Settings s = ApplyOverrides(file, o);
  EXPECT_EQ(s.width, 320);
  EXPECT_EQ(s.height, 200);
  EXPECT_EQ(s.antiAlias, 0);
  EXPECT_EQ(s.shadows, ShadowMode::kMap);
  EXPECT_TRUE(s.motionBlur);
  // With no number after --motion-blur the constant ends up as 1.
  EXPECT_FLOAT_EQ(s.motionBlurConst, 1.0f);
  EXPECT_EQ(s.stereo, StereoMode::kConverging);
  EXPECT_EQ(s.layout, StereoLayout::kLeft);
  EXPECT_FLOAT_EQ(s.eyeSeparation, 0.1f);
  EXPECT_TRUE(s.transparent);
  EXPECT_EQ(s.camera, "side");
}

// Bytes that form a valid, printable UTF-8 sequence pass through, and the others become \x
// followed by two lower-case hex digits. The sequence c2 9b is well-formed UTF-8 but encodes a
// control character, so both of its bytes are escaped. The bytes e2 82 begin a three-byte sequence
// that never ends, so they are escaped one by one.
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

// The extension is matched without regard to case and is taken from the file name, so the dot in
// dir.v2 does not count. An output of "-" has no extension: it means PNG on standard output unless
// --raw picks a byte order.
TEST(CommandLine, OutputFormatFollowsTheExtensionOrTheStream) {
  const struct {
    std::vector<std::string> args;
    OutputFormat format;
    bool toStdout;
  } cases[] = {
      {{"-o", "a.png"}, OutputFormat::kPng, false},
      {{"-o", "F%03d.PNG", "--frames", "1-2"}, OutputFormat::kPng, false},
      {{"-o", "a.jpg", "--quality", "70"}, OutputFormat::kJpeg, false},
      {{"-o", "dir.v2/a.JPEG"}, OutputFormat::kJpeg, false},
      {{"-o", "-", "--frames", "0-9"}, OutputFormat::kPng, true},  // no frame number needed
      {{"-o", "-", "--raw", "rgba"}, OutputFormat::kRawRgba, true},
      {{"-o", "-", "--raw", "bgra"}, OutputFormat::kRawBgra, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"render", "s.json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string error;
    const Options o = Parse(args, &error);
    // In each row args[1] is the value of -o, which identifies the failing case; the rows that
    // write to "-" share that label.
    ASSERT_EQ(error, "") << c.args[1];
    EXPECT_EQ(o.format, c.format) << c.args[1];
    EXPECT_EQ(o.toStdout, c.toStdout) << c.args[1];
  }
}

TEST(CommandLine, CameraAndLookOptions) {
  std::string error;
  const Options o = Parse({"render",
                           "s.json",
                           "-o",
                           "f%d.png",
                           "--eye",
                           "1,2.5,-3",
                           "--target",
                           "0,1,0",
                           "--up",
                           "0,0,1",
                           "--fov",
                           "30",
                           "--orbit",
                           "8",
                           "--background-color",
                           "#ff800040",
                           "--swap-eyes",
                           "--fps",
                           "25",
                           "--stereo",
                           "parallel",
                           "--eye-separation",
                           "0.2"},
                          &error);
  ASSERT_EQ(error, "");
  Camera c;
  // Camera options are applied to a camera, apart from the settings handled by ApplyOverrides, and
  // the result is an error text that is empty on success.
  ASSERT_EQ(ApplyCameraOverrides(o, &c), "");
  EXPECT_EQ(c.eye, (Vec3{1, 2.5f, -3}));
  EXPECT_EQ(c.target, (Vec3{0, 1, 0}));
  EXPECT_EQ(c.up, (Vec3{0, 0, 1}));
  EXPECT_FLOAT_EQ(c.fovDegrees, 30);
  EXPECT_EQ(*o.orbit, 8);
  EXPECT_DOUBLE_EQ(*o.fps, 25);
  // Default settings take the place of a scene file's, so the background colour and eye separation
  // checked below come from the command line.
  const Settings s = ApplyOverrides(Settings{}, o);
  ASSERT_TRUE(s.backgroundColor.has_value());
  // The hex pairs of ff800040 are red, green, blue and alpha: ff is 255/255, 80 is 128/255 and 40
  // is 64/255.
  EXPECT_FLOAT_EQ((*s.backgroundColor)[0], 1.0f);
  EXPECT_FLOAT_EQ((*s.backgroundColor)[1], 128 / 255.0f);
  EXPECT_FLOAT_EQ((*s.backgroundColor)[3], 64 / 255.0f);
  // The eyes swap places: the first eye goes to the other side.
  EXPECT_FLOAT_EQ(s.eyeSeparation, -0.2f);
  // An up vector along the view is refused, not rendered as a picture of nothing.
  Options bad = o;
  // The view direction is target minus eye: (0-1, 1-2.5, 0+3) = (-1, -1.5, 3), exactly this
  // vector. Their cross product is zero, so no sideways axis for the camera can be derived from
  // them.
  bad.up = Vec3{-1, -1.5f, 3};
  EXPECT_NE(ApplyCameraOverrides(bad, &c).find("--up: the up vector is along the view"),
            std::string::npos);
}

// The frame's colours are already multiplied by coverage. Straight alpha divides that out: red 128
// * 255 / 128 = 255 and green 64 * 255 / 128 = 127.5, rounded to 128. Over opaque blue the edge
// pixel gains 255 - 128 = 127 of blue. Over blue with alpha 128 the combined alpha is 128 + 128 *
// 127 / 255, about 192, and red becomes 128 * 255 / 191.75, about 170. Rows whose last flag is
// false end with alpha 255 throughout.
TEST(Frames, CoverageBecomesStraightAlphaAndBackgroundsGoBehind) {
  // The renderer's transparent frame, blue-green-red-alpha: an orange edge pixel half covering
  // transparent black (its colour weighted by its coverage), a covered pixel, an empty one.
  const std::uint8_t frame[] = {0, 64, 128, 128, 0, 128, 255, 255, 0, 0, 0, 0};
  const struct {
    FrameLook look;
    std::vector<std::uint8_t> rgba;
  } cases[] = {
      {{false, std::nullopt, false}, {128, 64, 0, 255, 255, 128, 0, 255, 0, 0, 0, 255}},
      {{true, std::nullopt, true}, {255, 128, 0, 128, 255, 128, 0, 255, 0, 0, 0, 0}},
      {{true, Vec4{0, 0, 1, 1}, false}, {128, 64, 127, 255, 255, 128, 0, 255, 0, 0, 255, 255}},
      // Half-transparent blue: half of it shows through the edge, and alone it keeps alpha 128.
      {{true, Vec4{0, 0, 1, 128 / 255.0f}, true},
       {170, 85, 85, 192, 255, 128, 0, 255, 0, 0, 255, 128}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> rgba;
    // The frame is one row of three 4-byte pixels, so its whole size of 12 bytes is also the
    // distance between rows.
    ToStraightRgba(frame, 3, 1, sizeof(frame), c.look, &rgba);
    EXPECT_EQ(rgba, c.rgba);
  }
  // Raw BGRA puts the bytes back in the renderer's order.
  std::vector<std::uint8_t> bytes;
  ASSERT_EQ(EncodeFrame(OutputFormat::kRawBgra, {1, 2, 3, 4}, 1, 1, 90, &bytes), "");
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{3, 2, 1, 4}));
}

// The argument after --motion-blur is taken as the constant only if it is a number. In the second
// command s.json is not one, so it stays available as the scene file.
TEST(CommandLine, MotionBlurTakesAnOptionalConstant) {
  std::string error;
  Options o = Parse({"render", "s.json", "--motion-blur", "2.5", "-o", "a.png"}, &error);
  ASSERT_EQ(error, "");
  EXPECT_FLOAT_EQ(*o.motionBlurConst, 2.5f);
  o = Parse({"render", "--motion-blur", "s.json", "-o", "a.png"}, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(o.scene, "s.json");
}

// Each row breaks one rule and names a part of the message it must produce. Some limits follow
// from others: --orbit 4 has frames 0 to 3, so 2-4 runs past the end, and the orbit alone already
// needs a frame number in the output name. A field of view of 180 degrees is refused because the
// tangent of its half angle, 90 degrees, is not finite.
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
      {{"render", "s.json", "-o", "a.tif"},
       "the output's extension chooses the format: .png, .jpg"},
      {{"render", "s.json", "-o", "noextension"}, "the output's extension chooses the format"},
      {{"render", "s.json", "-o", "a.png", "--raw", "rgba"}, "--raw writes to standard output"},
      {{"render", "s.json", "-o", "-", "--raw", "yuv"}, "--raw expects rgba or bgra"},
      {{"render", "s.json", "-o", "a.png", "--quality", "80"}, "--quality is for JPEG output"},
      {{"render", "s.json", "-o", "a.jpg", "--quality", "0"}, "--quality expects a JPEG quality"},
      {{"render", "s.json", "-o", "a.jpg", "--transparent"}, "JPEG has no alpha channel"},
      {{"render", "s.json", "-o", "a.png", "--json"}, "--json is an option of info"},
      {{"render", "s.json", "-o", "f%d.png", "--orbit", "4", "--frames", "2-4"},
       "--frames selects frames of the orbit, 0-3"},
      {{"render", "s.json", "-o", "a.png", "--orbit", "4"}, "a frame range needs a frame number"},
      {{"render", "s.json", "-o", "a.png", "--eye", "1,2"}, "--eye expects X,Y,Z"},
      {{"render", "s.json", "-o", "a.png", "--up", "0,0,0"}, "--up expects X,Y,Z, not zero"},
      {{"render", "s.json", "-o", "a.png", "--background-color", "red"},
       "--background-color expects RRGGBB or RRGGBBAA"},
      {{"render", "s.json", "-o", "a.png", "--fov", "180"}, "--fov expects degrees"},
      {{"render", "s.json", "-o", "a.png", "-v", "-q"}, "--verbose and --quiet exclude"},
      // Control characters from the command line never reach the terminal raw.
      {{"render", "s.json", "-o", "a.png", "--\x1b[2J"}, "unknown option \"--\\x1b[2J\""},
  };
  for (const auto& c : cases) {
    std::string error;
    // The returned options are dropped on purpose, since only the error text matters here.
    Parse(c.args, &error);
    // No expected message is empty, so a command line that is wrongly accepted leaves an empty
    // error and fails this check.
    EXPECT_NE(error.find(c.message), std::string::npos) << "got: " << error;
  }
}

}  // namespace
}  // namespace render3d
