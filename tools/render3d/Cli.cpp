#include "Cli.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "SceneLoader.h"

namespace render3d {

namespace {

bool ParseInt(const std::string& s, long lo, long hi, int* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

bool ParseFloat(const std::string& s, double lo, double hi, float* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = static_cast<float>(v);
  return true;
}

template <typename E>
bool ParseChoice(const std::string& s, std::initializer_list<const char*> names, E* out) {
  int i = 0;
  for (const char* n : names) {
    if (s == n) {
      *out = static_cast<E>(i);
      return true;
    }
    ++i;
  }
  return false;
}

// Parses one conversion starting at pattern[i] == '%'. Sets *width, *zero and the length.
bool ParseConversion(const std::string& p, size_t i, size_t* length, int* width, bool* zero) {
  size_t j = i + 1;
  *zero = j < p.size() && p[j] == '0';
  if (*zero) ++j;
  int w = 0;
  while (j < p.size() && p[j] >= '0' && p[j] <= '9' && w < 100) w = w * 10 + (p[j++] - '0');
  if (j >= p.size() || p[j] != 'd' || w > 12) return false;
  *width = w;
  *length = j - i + 1;
  return true;
}

}  // namespace

bool FormatFrameName(const std::string& pattern, int frame, std::string* out, std::string* error) {
  out->clear();
  int conversions = 0;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '%') {
      *out += pattern[i++];
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      *out += '%';
      i += 2;
      continue;
    }
    size_t length;
    int width;
    bool zero;
    if (!ParseConversion(pattern, i, &length, &width, &zero)) {
      *error = "output pattern \"" + pattern +
               "\": expected %d, %Nd or %0Nd for the frame number (and %% for a percent sign)";
      return false;
    }
    if (++conversions > 1) {
      *error = "output pattern \"" + pattern + "\": expected one frame-number conversion";
      return false;
    }
    std::string digits = std::to_string(frame < 0 ? -static_cast<long long>(frame) : frame);
    const size_t signWidth = frame < 0 ? 1 : 0;
    if (digits.size() + signWidth < static_cast<size_t>(width)) {
      const std::string pad(static_cast<size_t>(width) - digits.size() - signWidth,
                            zero ? '0' : ' ');
      digits = zero ? pad + digits : digits;
      if (!zero) *out += pad;
    }
    if (frame < 0) *out += '-';
    *out += digits;
    i += length;
  }
  return true;
}

bool HasFrameConversion(const std::string& pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t length;
    int width;
    bool zero;
    if (ParseConversion(pattern, i, &length, &width, &zero)) return true;
  }
  return false;
}

std::string ParseCommandLine(const std::vector<std::string>& args, Options* o) {
  *o = Options{};
  if (args.empty()) return "expected a command (render, info, caps); see render3d --help";
  size_t i = 0;
  const std::string& cmd = args[i++];
  if (cmd == "render") {
    o->command = Command::kRender;
  } else if (cmd == "info") {
    o->command = Command::kInfo;
  } else if (cmd == "caps") {
    o->command = Command::kCaps;
  } else if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    o->command = Command::kHelp;
    return "";
  } else if (cmd == "--version") {
    o->command = Command::kVersion;
    return "";
  } else {
    return "unknown command \"" + cmd + "\"; expected render, info or caps";
  }
  auto value = [&](const std::string& name, std::string* out) -> std::string {
    if (i >= args.size()) return name + " expects a value";
    *out = args[i++];
    return "";
  };
  std::string v, err;
  while (i < args.size()) {
    const std::string a = args[i++];
    if (a == "--help" || a == "-h") {
      o->command = Command::kHelp;
      return "";
    } else if (a == "-o" || a == "--output") {
      if (!(err = value(a, &o->output)).empty()) return err;
    } else if (a == "--frames") {
      if (!(err = value(a, &v)).empty()) return err;
      const size_t dash = v.find('-', 1);
      const std::string first = dash == std::string::npos ? v : v.substr(0, dash);
      const std::string last = dash == std::string::npos ? v : v.substr(dash + 1);
      if (!ParseInt(first, 0, kMaxFrame, &o->firstFrame) ||
          !ParseInt(last, 0, kMaxFrame, &o->lastFrame) || o->lastFrame < o->firstFrame) {
        return "--frames expects A-B (or A) with 0 <= A <= B <= " + std::to_string(kMaxFrame) +
               ", found \"" + v + "\"";
      }
      o->sequence = true;
    } else if (a == "--step") {
      if (!(err = value(a, &v)).empty()) return err;
      if (!ParseInt(v, 1, kMaxFrame, &o->step)) return "--step expects a whole number >= 1";
    } else if (a == "--shard") {
      if (!(err = value(a, &v)).empty()) return err;
      Shard shard;
      if (!ParseShard(v, &shard)) {
        return "--shard expects I/N with 0 <= I < N <= " + std::to_string(kMaxShards) +
               ", found \"" + v + "\"";
      }
      o->shard = shard;
    } else if (a == "--overwrite") {
      o->overwrite = true;
    } else if (a == "--quiet" || a == "-q") {
      o->quiet = true;
    } else if (a == "--size") {
      if (!(err = value(a, &v)).empty()) return err;
      const size_t x = v.find('x');
      int w, h;
      if (x == std::string::npos || !ParseInt(v.substr(0, x), 1, kMaxPictureSide, &w) ||
          !ParseInt(v.substr(x + 1), 1, kMaxPictureSide, &h)) {
        return "--size expects WxH with each side in 1..16384, found \"" + v + "\"";
      }
      o->width = w;
      o->height = h;
    } else if (a == "--aa") {
      if (!(err = value(a, &v)).empty()) return err;
      int n;
      if (!ParseInt(v, 0, 4, &n)) return "--aa expects 0..4, found \"" + v + "\"";
      o->antiAlias = n;
    } else if (a == "--shadows") {
      if (!(err = value(a, &v)).empty()) return err;
      ShadowMode m;
      if (!ParseChoice(v, {"none", "map", "stencil"}, &m)) {
        return "--shadows expects none, map or stencil, found \"" + v + "\"";
      }
      o->shadows = m;
    } else if (a == "--motion-blur") {
      float k = 1.0f;
      // The constant is optional: take the next argument only when it is a number.
      if (i < args.size() && ParseFloat(args[i], 0.0, 1000.0, &k)) ++i;
      o->motionBlurConst = k;
    } else if (a == "--stereo") {
      if (!(err = value(a, &v)).empty()) return err;
      StereoMode m;
      if (!ParseChoice(v, {"off", "parallel", "offaxis", "converging"}, &m)) {
        return "--stereo expects off, parallel, offaxis or converging, found \"" + v + "\"";
      }
      o->stereo = m;
    } else if (a == "--layout") {
      if (!(err = value(a, &v)).empty()) return err;
      StereoLayout l;
      if (!ParseChoice(v, {"side-by-side", "anaglyph", "left", "right"}, &l)) {
        return "--layout expects side-by-side, anaglyph, left or right, found \"" + v + "\"";
      }
      o->layout = l;
    } else if (a == "--eye-separation") {
      if (!(err = value(a, &v)).empty()) return err;
      float s;
      if (!ParseFloat(v, 0.0, 10.0, &s)) return "--eye-separation expects a number in 0..10";
      o->eyeSeparation = s;
    } else if (a == "--background") {
      if (!(err = value(a, &v)).empty()) return err;
      o->background = v;
    } else if (a == "--transparent") {
      o->transparent = true;
    } else if (a == "--camera") {
      if (!(err = value(a, &v)).empty()) return err;
      o->camera = v;
    } else if (a == "--fps") {
      if (!(err = value(a, &v)).empty()) return err;
      float f;
      if (!ParseFloat(v, 0.001, 10000.0, &f) || !(f > 0)) {
        return "--fps expects a number of frames per second in 0.001..10000";
      }
      o->fps = f;
    } else if (a == "--animation") {
      if (!(err = value(a, &v)).empty()) return err;
      o->animation = v;
    } else if (a == "--strict") {
      o->strict = true;
    } else if (a == "--threads") {
      if (!(err = value(a, &v)).empty()) return err;
      int n;
      if (!ParseInt(v, 1, 4096, &n)) return "--threads expects a whole number in 1..4096";
      o->threads = n;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return "unknown option \"" + a + "\"; see render3d --help";
    } else if (o->scene.empty() && o->command != Command::kCaps) {
      o->scene = a;
    } else {
      return "unexpected argument \"" + a + "\"";
    }
  }
  if (o->command != Command::kCaps && o->scene.empty()) return "expected a scene file";
  if (o->command == Command::kRender) {
    if (o->output.empty()) return "render expects -o OUT.png";
    const bool range = o->sequence && o->lastFrame > o->firstFrame;
    std::string probe;
    if (!FormatFrameName(o->output, 0, &probe, &err)) return err;
    if (o->shard && !o->sequence) return "--shard needs the range it shares: --frames A-B";
    if (range && !HasFrameConversion(o->output)) {
      return "a frame range needs a frame number in the output name, e.g. 'frames/f%04d.png'";
    }
  }
  return "";
}

Settings ApplyOverrides(const Settings& file, const Options& o) {
  Settings s = file;
  if (o.width) s.width = *o.width;
  if (o.height) s.height = *o.height;
  if (o.antiAlias) s.antiAlias = *o.antiAlias;
  if (o.shadows) s.shadows = *o.shadows;
  if (o.motionBlurConst) {
    s.motionBlur = true;
    s.motionBlurConst = *o.motionBlurConst;
  }
  if (o.stereo) s.stereo = *o.stereo;
  if (o.layout) s.layout = *o.layout;
  if (o.eyeSeparation) s.eyeSeparation = *o.eyeSeparation;
  if (o.background) s.background = *o.background;
  if (o.transparent) s.transparent = true;
  if (o.camera) s.camera = *o.camera;
  return s;
}

std::string HelpText() {
  return R"(render3d: renders scene files and glTF 2.0 models to PNG

Usage:
  render3d render SCENE -o OUT.png [options]
  render3d render SCENE -o 'frames/f%04d.png' --frames A-B [--step N] [options]
  render3d info SCENE
  render3d caps [--size WxH]
  render3d --help | --version

SCENE is a JSON scene file (see docs/scene-format.md) or a .gltf / .glb model.

Options (they override the scene file's "render" settings):
  -o, --output FILE      output PNG; for a frame range a pattern with %d, %4d or %04d
  --frames A-B           render frames A to B (or a single frame A); frames already written
                         are skipped unless --overwrite
  --step N               render every Nth frame of the range (default 1)
  --shard I/N            render only share I (0 to N-1) of N contiguous shares of the range,
                         as render farms do: the N shares render every frame exactly once
  --overwrite            rewrite frames that exist already
  --size WxH             picture size, each side 1..16384
  --aa 0..4              anti-aliasing level: 1, 2, 4, 8 or 16 passes
  --shadows MODE         none, map (soft shadow maps) or stencil (shadow volumes)
  --motion-blur [CONST]  motion blur, optionally with its blur constant (default 1)
  --stereo MODE          off, parallel, offaxis or converging
  --layout LAYOUT        side-by-side, anaglyph, left or right (stereo output)
  --eye-separation S     stereo eye separation, 0..10
  --background FILE      image drawn behind the scene
  --transparent          keep the alpha channel (transparent background)
  --camera NAME          the scene camera to render from (default: the first)
  --threads N            use at most N processor cores
  --fps F                frames per second of glTF animations (default 24)
  --animation INDEX|NAME the glTF animation played (default the first)
  --strict               a texture that cannot be used is an error, not a warning
  -q, --quiet            no progress output

Exit codes: 0 every frame written; 1 rendering or writing failed; 2 bad command line or
scene (nothing written); 130 stopped by Ctrl-C (the frames finished so far are complete).
)";
}

}  // namespace render3d
