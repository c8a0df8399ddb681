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
constexpr int kExitInterrupted = 130;  // stopped by Ctrl-C after finishing a frame

enum class Command { kNone, kRender, kInfo, kCaps, kHelp, kVersion };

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
  bool quiet = false;
  // Overrides of the scene file's settings.
  std::optional<int> width, height, antiAlias, threads;
  std::optional<ShadowMode> shadows;
  std::optional<float> motionBlurConst;  // set: motion blur on with this constant
  std::optional<StereoMode> stereo;
  std::optional<StereoLayout> layout;
  std::optional<float> eyeSeparation;
  std::optional<std::string> background, camera;
  bool transparent = false;
  // Frames per second: turns frame numbers into the seconds of glTF animations.
  std::optional<double> fps;
  std::optional<std::string> animation;  // glTF animation played, by index or name
  bool strict = false;                   // textures that cannot be used are errors
};

// Parses argv (without the program name). Returns an error message, empty on success.
std::string ParseCommandLine(const std::vector<std::string>& args, Options* options);

// The scene's settings with the command line's overrides applied.
Settings ApplyOverrides(const Settings& file, const Options& options);

std::string HelpText();

// Expands the single printf-style integer conversion (%d, %5d, %05d; %% is a literal percent)
// of an output pattern. Returns false (with a message) for any other use of %.
bool FormatFrameName(const std::string& pattern, int frame, std::string* out, std::string* error);
// True when the pattern holds a frame-number conversion.
bool HasFrameConversion(const std::string& pattern);

}  // namespace render3d
