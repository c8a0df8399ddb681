// The command line of render3d: commands, options and output-name patterns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "SceneModel.h"
#include "Shard.h"

namespace render3d {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitRenderFailed = 1;   // the renderer or the output failed
constexpr int kExitBadInput = 2;       // bad command line or scene file; nothing written
constexpr int kExitInterrupted = 130;  // stopped by SIGINT (Ctrl-C) after finishing a frame
constexpr int kExitTerminated = 143;   // stopped by SIGTERM after finishing a frame

enum class Command { kNone, kRender, kInfo, kCaps, kHelp, kVersion };

// What the pictures are written as: by the output's extension, or streamed to standard output
// (-o -) as PNG files one after another or raw frames of exactly width x height x 4 bytes.
enum class OutputFormat { kPng, kJpeg, kRawRgba, kRawBgra };

struct Options {
  Command command = Command::kNone;
  std::string scene;
  std::string output;
  bool sequence = false;  // --frames given
  int firstFrame = 0;
  int lastFrame = 0;
  int step = 1;
  std::optional<Shard> shard;  // --shard: render only this share of the range
  bool overwrite = false;
  bool quiet = false;    // no progress, summary or notes; warnings and errors still shown
  bool verbose = false;  // timings per frame and the renderer's threads
  bool strict = false;   // an unreadable texture is an error, not a warning
  bool json = false;     // info --json
  // Output.
  OutputFormat format = OutputFormat::kPng;
  bool toStdout = false;  // -o -
  std::optional<OutputFormat> raw;
  std::optional<int> quality;  // JPEG, 1..100
  // Frames per second: the sequence's rate for encoders, and what turns frame numbers into the
  // seconds of glTF animations.
  std::optional<double> fps;
  // Camera: overrides of the chosen camera, and a turntable of `orbit` frames about the target.
  std::optional<Vec3> eye, target, up;
  std::optional<float> fov;
  std::optional<int> orbit;
  bool swapEyes = false;
  // Overrides of the scene file's settings.
  std::optional<int> width, height, antiAlias, threads;
  std::optional<ShadowMode> shadows;
  std::optional<float> motionBlurConst;  // set: motion blur on with this constant
  std::optional<StereoMode> stereo;
  std::optional<StereoLayout> layout;
  std::optional<float> eyeSeparation;
  std::optional<std::string> background, camera;
  std::optional<Vec4> backgroundColor;  // red, green, blue, alpha in 0..1
  bool transparent = false;
  std::optional<std::string> animation;  // glTF animation played, by index or name
};

constexpr int kDefaultJpegQuality = 90;

// Parses argv (without the program name). Returns an error message, empty on success.
std::string ParseCommandLine(const std::vector<std::string>& args, Options* options);

// `text` with control characters (C0, DEL, C1) and malformed UTF-8 bytes written as \xNN, so
// that names taken from files and command lines cannot drive the terminal a message reaches.
std::string Printable(const std::string& text);

// The scene's settings with the command line's overrides applied.
Settings ApplyOverrides(const Settings& file, const Options& options);
// The camera with --eye, --target, --up and --fov applied. Returns "" or what is wrong with the
// result (eye on the target, up along the view).
std::string ApplyCameraOverrides(const Options& options, Camera* camera);

std::string HelpText();

// Expands the single printf-style integer conversion (%d, %5d, %05d; %% is a literal percent)
// of an output pattern. Returns false (with a message) for any other use of %.
bool FormatFrameName(const std::string& pattern, int frame, std::string* out, std::string* error);
// True when the pattern holds a frame-number conversion.
bool HasFrameConversion(const std::string& pattern);

}  // namespace render3d
