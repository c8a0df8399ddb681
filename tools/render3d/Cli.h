// The command line of render3d: commands, options and output-name patterns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "SceneModel.h"

namespace render3d {

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitRenderFailed = 1;   // the renderer or the output failed
constexpr int kExitBadInput = 2;       // bad command line or scene file; nothing written
constexpr int kExitInterrupted = 130;  // stopped by SIGINT (Ctrl-C) after finishing a frame
constexpr int kExitTerminated = 143;   // stopped by SIGTERM after finishing a frame

enum class Command { kNone, kRender, kInfo, kCaps, kHelp, kVersion };

struct Options {
  Command command = Command::kNone;
  std::string scene;
  std::string output;
  bool sequence = false;  // --frames given
  int firstFrame = 0;
  int lastFrame = 0;
  int step = 1;
  bool overwrite = false;
  bool quiet = false;
  bool strict = false;  // an unreadable texture is an error, not a warning
  // Overrides of the scene file's settings.
  std::optional<int> width, height, antiAlias, threads;
  std::optional<ShadowMode> shadows;
  std::optional<float> motionBlurConst;  // set: motion blur on with this constant
  std::optional<StereoMode> stereo;
  std::optional<StereoLayout> layout;
  std::optional<float> eyeSeparation;
  std::optional<std::string> background, camera;
  bool transparent = false;
};

// Parses argv (without the program name). Returns an error message, empty on success.
std::string ParseCommandLine(const std::vector<std::string>& args, Options* options);

// `text` with control characters (C0, DEL, C1) and malformed UTF-8 bytes written as \xNN, so
// that names taken from files and command lines cannot drive the terminal a message reaches.
std::string Printable(const std::string& text);

// The scene's settings with the command line's overrides applied.
Settings ApplyOverrides(const Settings& file, const Options& options);

std::string HelpText();

// Expands the single printf-style integer conversion (%d, %5d, %05d; %% is a literal percent)
// of an output pattern. Returns false (with a message) for any other use of %.
bool FormatFrameName(const std::string& pattern, int frame, std::string* out, std::string* error);
// True when the pattern holds a frame-number conversion.
bool HasFrameConversion(const std::string& pattern);

}  // namespace render3d
