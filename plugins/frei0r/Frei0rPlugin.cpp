// The frei0r plugins: a source that renders a scene file at the host's size and time, and a
// filter that draws the scene over the host's frame. One source file builds both libraries;
// R3D_FREI0R_FILTER chooses the type, since a frei0r library declares exactly one.
//
// Each instance owns one renderer with its device for its whole life. The scene is loaded on the
// first update after its path (or camera) changes, so that hosts that set every parameter before
// every frame (MLT) load it once. Nothing thrown inside reaches the host: a failure prints one
// message per distinct cause and process on stderr, and the frame falls back to transparent
// (source) or to the input unchanged (filter).
// The header declares the entry points without C linkage of its own.
extern "C" {
#include <frei0r.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <I3DRenderer.h>

#include "Compose.h"
#include "LoadError.h"
#include "SceneLoader.h"
#include "ScenePlayer.h"

#ifndef R3D_FREI0R_FILTER
#error "R3D_FREI0R_FILTER must be 0 (source) or 1 (filter)"
#endif

namespace {

constexpr bool kFilter = R3D_FREI0R_FILTER != 0;
constexpr const char* kPrefix = kFilter ? "render3d_filter" : "render3d_source";

enum ParamIndex { kScene, kTimeOffset, kSpeed, kAntiAlias, kCamera, kOpacity, kTimeUnit, kFps };

struct ParamInfo {
  const char* name;
  int type;
  const char* explanation;
};

// The scene path comes first so that ffmpeg's filter_params=SCENE works alone.
const ParamInfo kParams[] = {
    {"scene", F0R_PARAM_STRING, "Scene file: a JSON scene or a glTF model (.gltf, .glb)"},
    {"time_offset", F0R_PARAM_DOUBLE, "Seconds added to the host's time (default 0)"},
    {"speed", F0R_PARAM_DOUBLE, "Scene seconds per host second (default 1)"},
    {"antialias", F0R_PARAM_DOUBLE,
     "Anti-aliasing level 0..4 (1, 2, 4, 8 or 16 passes); -1: the scene's own (default)"},
    {"camera", F0R_PARAM_STRING, "Name of the scene camera to render from; empty: the scene's"},
    {"opacity", F0R_PARAM_DOUBLE, "Opacity of the rendered scene, 0..1 (default 1)"},
    {"time_unit", F0R_PARAM_STRING,
     "Unit of the host's time: ms (ffmpeg, the default) or s (MLT, GStreamer)"},
    {"fps", F0R_PARAM_DOUBLE,
     "Frames per second of the scene's keyframes: keyframe = scene seconds x fps (25)"},
};
constexpr int kParamCount = static_cast<int>(std::size(kParams));

// Each distinct message once per process: hosts create several instances of one effect (MLT
// one per thread or size) and call update for every frame.
void ReportOnce(const std::string& message) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  try {
    std::lock_guard<std::mutex> lock(mutex);
    if (!reported.insert(message).second) return;
  } catch (...) {
    // Without memory for the bookkeeping the message is still worth printing.
  }
  std::fprintf(stderr, "%s: %s\n", kPrefix, message.c_str());
}

// Reports the exception being handled, also when there is no memory left to build a message.
void ReportException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) std::fprintf(stderr, "%s: out of memory\n", kPrefix);
  } catch (const std::exception& e) {
    try {
      ReportOnce(e.what());
    } catch (...) {
      std::fprintf(stderr, "%s: %s\n", kPrefix, e.what());
    }
  } catch (...) {
    std::fprintf(stderr, "%s: unexpected failure\n", kPrefix);
  }
}

struct Params {
  std::string scene;
  double timeOffset = 0;
  double speed = 1;
  double antiAlias = -1;
  std::string camera;
  double opacity = 1;
  std::string timeUnit = "ms";
  double fps = 25;
};

// The scene time shown at host time `time`, in seconds. It falls on a whole keyframe number
// when within a millionth of one, so that hosts' times reproduce render3d's frames exactly
// (render3d shows frame f at f / fps seconds).
double SceneSeconds(double time, const Params& p) {
  const double seconds = p.timeUnit == "s" ? time : time / 1000.0;
  const double frame = (p.timeOffset + p.speed * seconds) * p.fps;
  if (!std::isfinite(frame)) return 0;
  const double limit = render3d::kMaxFrame;
  const double clamped = std::clamp(frame, -limit, limit);
  const double whole = std::round(clamped);
  return (std::abs(clamped - whole) < 1e-6 ? whole : clamped) / p.fps;
}

class Instance {
 public:
  Instance(unsigned width, unsigned height) : width_(width), height_(height) {}
  ~Instance() {
    player_.reset();
    if (!renderer_) return;
    if (device_) renderer_->ReleaseDevice();
    Release3DRenderer(renderer_);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // The renderer and its device; false (with the message printed) when either fails.
  bool Start() {
    renderer_ = Allocate3DRenderer();
    if (!renderer_) {
      ReportOnce("the renderer could not be created");
      return false;
    }
    device_ = renderer_->InitDevice(nullptr, nullptr, nullptr);
    if (!device_) {
      ReportOnce("device creation failed (error class " +
                 std::to_string(renderer_->GetLastErrorClass()) + ")");
      return false;
    }
    // The picture is one of the device's textures: its largest bounds the host's frame.
    DeviceCapsSummary caps{};
    renderer_->GetDeviceCapsSummary(&caps);
    if (width_ > caps.nMaxTextureWidth || height_ > caps.nMaxTextureHeight) {
      ReportOnce("cannot render a " + std::to_string(width_) + "x" + std::to_string(height_) +
                 " picture (the device's largest is " + std::to_string(caps.nMaxTextureWidth) +
                 "x" + std::to_string(caps.nMaxTextureHeight) + ")");
      return false;
    }
    return true;
  }

  void Set(int index, f0r_param_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kParams[index].type == F0R_PARAM_STRING) {
      const char* s = *static_cast<f0r_param_string*>(value);
      String(index) = s ? s : "";
      if (index == kTimeUnit && params_.timeUnit != "s" && params_.timeUnit != "ms") {
        ReportOnce("time_unit \"" + params_.timeUnit + "\" is neither s nor ms; using ms");
        params_.timeUnit = "ms";
      }
      return;
    }
    const double v = *static_cast<const double*>(value);
    if (index == kFps && !(v > 0 && std::isfinite(v))) {
      ReportOnce("fps must be a number above 0; keeping " + std::to_string(params_.fps));
      return;
    }
    if (std::isfinite(v)) Double(index) = v;
  }

  void Get(int index, f0r_param_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kParams[index].type == F0R_PARAM_STRING) {
      *static_cast<f0r_param_string*>(value) = String(index).data();
    } else {
      *static_cast<double*>(value) = Double(index);
    }
  }

  void Update(double time, const std::uint32_t* in, std::uint32_t* out) noexcept {
    const size_t bytes = static_cast<size_t>(width_) * height_ * 4;
    auto* outBytes = reinterpret_cast<std::uint8_t*>(out);
    const auto* inBytes = reinterpret_cast<const std::uint8_t*>(in);
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      if (kFilter) {
        layer_.resize(bytes);
        if (in && Draw(time, layer_.data())) {
          r3d_frei0r::ComposeOver(layer_.data(), inBytes, outBytes, bytes / 4, Opacity());
          return;
        }
      } else if (Draw(time, outBytes)) {
        if (Opacity() < 1) r3d_frei0r::ScaleAlpha(outBytes, bytes / 4, Opacity());
        return;
      }
    } catch (...) {
      ReportException();
    }
    // The fallback: transparent black from the source, the input from the filter.
    if (kFilter && in) {
      if (in != out) std::memcpy(outBytes, inBytes, bytes);
    } else {
      std::memset(outBytes, 0, bytes);
    }
  }

 private:
  std::string& String(int index) {
    if (index == kScene) return params_.scene;
    return index == kCamera ? params_.camera : params_.timeUnit;
  }
  double& Double(int index) {
    switch (index) {
      case kTimeOffset:
        return params_.timeOffset;
      case kSpeed:
        return params_.speed;
      case kAntiAlias:
        return params_.antiAlias;
      case kOpacity:
        return params_.opacity;
      default:
        return params_.fps;
    }
  }
  double Opacity() const { return std::clamp(params_.opacity, 0.0, 1.0); }

  // Loads the scene and sets the player up when the path or camera changed since the last try.
  // A failed try is not repeated until one of them changes.
  void Prepare() {
    if (tried_ && params_.scene == triedScene_ && params_.camera == triedCamera_) return;
    tried_ = true;
    triedScene_ = params_.scene;
    triedCamera_ = params_.camera;
    player_.reset();
    scene_.reset();
    if (params_.scene.empty()) {
      ReportOnce("no scene file given (parameter 0, \"scene\")");
      return;
    }
    auto scene = std::make_unique<render3d::Scene>();
    try {
      *scene = render3d::LoadSceneFile(params_.scene);
    } catch (const render3d::LoadError& e) {
      ReportOnce(e.what());
      return;
    }
    std::string error;
    const int camera = render3d::FindCamera(*scene, params_.camera, &error);
    if (camera < 0) {
      ReportOnce(error);
      return;
    }
    render3d::Settings s = scene->settings;
    s.width = static_cast<int>(width_);
    s.height = static_cast<int>(height_);
    if (kFilter) {
      // The host's frame is the background.
      s.transparent = true;
      s.background.clear();
    }
    sceneAntiAlias_ = s.antiAlias;
    antiAlias_ = s.antiAlias;
    auto player = std::make_unique<render3d::ScenePlayer>(renderer_);
    std::vector<std::string> notes = scene->warnings;
    error = player->Start(*scene, s, camera, &notes);
    for (const std::string& n : notes) ReportOnce(params_.scene + ": note: " + n);
    if (!error.empty()) {
      ReportOnce(error);
      return;
    }
    scene_ = std::move(scene);
    player_ = std::move(player);
  }

  bool Draw(double time, std::uint8_t* pixels) {
    Prepare();
    if (!player_) return false;
    const int level = params_.antiAlias < 0
                          ? sceneAntiAlias_
                          : static_cast<int>(std::lround(std::min(params_.antiAlias, 4.0)));
    if (level != antiAlias_) {
      player_->SetAntiAlias(level);
      antiAlias_ = level;
    }
    std::string error;
    player_->SetFramesPerSecond(params_.fps);
    if (player_->Render(SceneSeconds(time, params_), pixels, width_ * 4, &error)) return true;
    ReportOnce(params_.scene + ": " + error);
    return false;
  }

  std::mutex mutex_;  // frei0r lets one thread at a time use an instance; this makes sure
  const unsigned width_, height_;
  Params params_;
  I3DRenderer* renderer_ = nullptr;
  bool device_ = false;
  bool tried_ = false;
  std::string triedScene_, triedCamera_;
  std::unique_ptr<render3d::Scene> scene_;  // what player_ renders; outlives it
  std::unique_ptr<render3d::ScenePlayer> player_;
  int sceneAntiAlias_ = 0, antiAlias_ = 0;
  std::vector<std::uint8_t> layer_;  // the filter's scene, composed over the input
};

}  // namespace

extern "C" {

int f0r_init() { return 1; }

void f0r_deinit() {}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
  info->name = kPrefix;
  info->author = "renderer3d";
  info->plugin_type = kFilter ? F0R_PLUGIN_TYPE_FILTER : F0R_PLUGIN_TYPE_SOURCE;
  // The renderer's own pixel layout: bytes blue, green, red, alpha.
  info->color_model = F0R_COLOR_MODEL_BGRA8888;
  info->frei0r_version = FREI0R_MAJOR_VERSION;
  info->major_version = 0;
  info->minor_version = 1;
  info->num_params = kParamCount;
  info->explanation = kFilter ? "Draws a 3D scene file over the video"
                              : "Renders a 3D scene file (JSON scene or glTF model)";
}

void f0r_get_param_info(f0r_param_info_t* info, int index) {
  if (index < 0 || index >= kParamCount) return;
  info->name = kParams[index].name;
  info->type = kParams[index].type;
  info->explanation = kParams[index].explanation;
}

f0r_instance_t f0r_construct(unsigned width, unsigned height) {
  try {
    const auto limit = static_cast<unsigned>(render3d::kMaxPictureSide);
    if (width == 0 || height == 0 || width > limit || height > limit) {
      ReportOnce("cannot render a " + std::to_string(width) + "x" + std::to_string(height) +
                 " picture (sides 1 to " + std::to_string(limit) + ")");
      return nullptr;
    }
    auto instance = std::make_unique<Instance>(width, height);
    if (!instance->Start()) return nullptr;
    return instance.release();
  } catch (...) {
    ReportException();
  }
  return nullptr;
}

void f0r_destruct(f0r_instance_t instance) { delete static_cast<Instance*>(instance); }

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t value, int index) {
  if (!instance || !value || index < 0 || index >= kParamCount) return;
  try {
    static_cast<Instance*>(instance)->Set(index, value);
  } catch (...) {
    ReportException();
  }
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t value, int index) {
  if (!instance || !value || index < 0 || index >= kParamCount) return;
  static_cast<Instance*>(instance)->Get(index, value);
}

void f0r_update(f0r_instance_t instance, double time, const std::uint32_t* in, std::uint32_t* out) {
  if (!instance || !out) return;
  static_cast<Instance*>(instance)->Update(time, in, out);
}

}  // extern "C"
