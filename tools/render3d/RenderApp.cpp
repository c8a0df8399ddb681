/*
 * Runs the render3d command line: it parses the arguments, answers help, version and device
 * queries at once, and otherwise loads a scene to describe it as text or JSON or to render it. The
 * renderer is allocated before the scene is read, because its limits bound the loading, but its
 * device is started only for rendering and for the device query. Rendering settles the settings,
 * camera, background and frame range first, then starts the device, hands over textures and texts,
 * and walks the frames one by one through render, encode and write. A signal flag shared with the
 * handler is tested between frames, and failures come back as a message on the error stream plus
 * an exit code.
 */
#include "RenderApp.h"

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <memory>
#include <sstream>

#include <I3DRenderer.h>
#include <nlohmann/json.hpp>

#include "Cli.h"
#include "FrameWriter.h"
#include "HostText.h"
#include "ImageFile.h"
#include "LoadError.h"
#include "OutputFile.h"
#include "PngWriter.h"
#include "SafeFile.h"
#include "SceneLoader.h"
#include "SceneRecords.h"
#include "HostSetup.h"

#ifndef R3D_VERSION
// Fallback for a build that does not define the version itself.
#define R3D_VERSION "0.0.0"
#endif

namespace render3d {

namespace {

// The first SIGINT or SIGTERM asks the render loop to stop after the frame it is on (which is
// written in full); the signal's number is kept for the exit code. A second one ends the
// process at once, after removing the temporary file of a picture being written.
volatile std::sig_atomic_t stopSignal = 0;

// The first signal only stores its number, which the frame loop tests. A later one restores the
// default action and raises the signal again, so that the process ends by that signal and its
// parent can see it; the raised signal stays blocked until this handler returns. A request made
// through RequestStop fills the same flag, so a signal after it already counts as the second. Only
// async-signal-safe calls may be added here.
extern "C" void OnStopSignal(int signal) {
  if (stopSignal == 0) {
    stopSignal = signal;
    return;
  }
  RemovePendingTemporary();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Installs the handlers for the duration of a render and restores the previous ones.
class InterruptScope {
 public:
  InterruptScope() {
    // The flag outlives a render, so a request that stopped an earlier one in the same process
    // must not stop this one.
    stopSignal = 0;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // Each signal is held back while the other's handler runs, so the two cannot interleave on the
    // flag. sa_flags stays zero, without SA_RESTART, so a system call may return EINTR; the file
    // writing loop retries on it.
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaction(SIGINT, &sa, &previousInt_);
    sigaction(SIGTERM, &sa, &previousTerm_);
  }
  ~InterruptScope() {
    sigaction(SIGINT, &previousInt_, nullptr);
    sigaction(SIGTERM, &previousTerm_, nullptr);
  }

 private:
  struct sigaction previousInt_ {};
  struct sigaction previousTerm_ {};
};

// RequestStop stores SIGINT, so a stop asked for by the program yields the same code as Ctrl-C.
int InterruptedExitCode() { return stopSignal == SIGTERM ? kExitTerminated : kExitInterrupted; }

// Every message from files and the command line goes through Printable on its way out.
void Say(std::ostream& err, const std::string& message) {
  err << "render3d: " << Printable(message) << "\n";
}

using r3d_host::Utf16ToUtf8;
// Overload beside the host's own version, which the using line brings in; only the pointer is
// handed on, not the string's length.
std::string Utf16ToUtf8(const std::u16string& s) { return Utf16ToUtf8(s.c_str()); }

// The renderer with its device and one selected context; released in reverse order.
class RendererSession {
 public:
  // Each step is guarded by what was really acquired, so a session that stopped halfway, or that
  // only had Allocate called, is released correctly. Textures and the context go while the device
  // still exists, and the renderer object goes last. Because the destructor owns all of this, the
  // session is passed around by reference.
  ~RendererSession() {
    if (!renderer_) return;
    for (unsigned id : textures_) renderer_->RemoveTexture(id);
    if (context_) renderer_->DestroyRenderContext(context_);
    if (device_) renderer_->ReleaseDevice();
    Release3DRenderer(renderer_);
  }

  // The renderer without its device: enough to read the device's capabilities.
  std::string Allocate() {
    try {
      renderer_ = Allocate3DRenderer();
    } catch (const std::bad_alloc&) {
      return "out of memory creating the renderer";
    }
    if (!renderer_) return "the renderer could not be created";
    return "";
  }

  // Allocates the renderer if that has not happened yet: Caps calls this directly, whereas
  // RunRender3d calls Allocate first to read the limits and leaves the device to Render. device_
  // is set only after InitDevice succeeds, so the destructor never releases a device that was not
  // created.
  std::string Start() {
    if (!renderer_) {
      const std::string e = Allocate();
      if (!e.empty()) return e;
    }
    if (!renderer_->InitDevice(nullptr, nullptr, nullptr)) {
      return "device creation failed (error class " +
             std::to_string(renderer_->GetLastErrorClass()) + ")";
    }
    device_ = true;
    return "";
  }

  // Needs a successful Start. The description is zeroed first, so fields not set here are passed
  // as zero. The new context is selected at once, and the destructor destroys it.
  std::string CreateContext(int width, int height, bool transparent) {
    RenderContextDesc desc{};
    desc.nWidth = static_cast<std::uint32_t>(width);
    desc.nHeight = static_cast<std::uint32_t>(height);
    desc.bTransparentBackground = transparent ? 1 : 0;
    context_ = renderer_->CreateRenderContext(&desc, nullptr);
    if (!context_) {
      return "the renderer cannot make a " + std::to_string(width) + "x" + std::to_string(height) +
             " picture (error class " + std::to_string(renderer_->GetLastErrorClass()) + ")";
    }
    renderer_->SelectRenderContext(context_);
    return "";
  }

  // Registers the pixels under `name`, so that materials naming it use them.
  bool AddImage(const Image& image, const std::u16string& name) {
    // The helper is given textures_ to record the ids in; the destructor removes every id found
    // there.
    return AddNamedTexture(renderer_, context_, image, name, &textures_);
  }

  I3DRenderer* operator->() { return renderer_; }
  I3DRenderer* Get() { return renderer_; }
  RenderContext* Context() { return context_; }

 private:
  I3DRenderer* renderer_ = nullptr;
  bool device_ = false;
  RenderContext* context_ = nullptr;
  std::vector<unsigned> textures_;
};

std::string Vec(const Vec3& v) {
  std::ostringstream s;
  s << "(" << v[0] << ", " << v[1] << ", " << v[2] << ")";
  return s.str();
}

const char* ShadowName(ShadowMode m) {
  switch (m) {
    case ShadowMode::kMap:
      return "map";
    case ShadowMode::kStencil:
      return "stencil";
    default:
      return "none";
  }
}
const char* StereoName(StereoMode m) {
  switch (m) {
    case StereoMode::kParallel:
      return "parallel";
    case StereoMode::kOffAxis:
      return "offaxis";
    case StereoMode::kConverging:
      return "converging";
    default:
      return "off";
  }
}

// Prints the scene's own settings, without the command line's overrides. Names and texts that come
// from files pass through Printable, so control characters in a scene cannot disturb the terminal.
int Info(const Scene& scene, std::ostream& out) {
  const Settings& s = scene.settings;
  out << "scene: " << Printable(scene.file) << "\n";
  out << "picture: " << s.width << "x" << s.height << ", anti-aliasing " << s.antiAlias
      << ", shadows " << ShadowName(s.shadows) << ", motion blur " << (s.motionBlur ? "on" : "off")
      << ", stereo " << StereoName(s.stereo) << "\n";
  out << "frames: " << s.firstFrame << "-" << s.lastFrame << "\n";
  out << "cameras: " << scene.cameras.size() << (scene.defaultCamera ? " (default)" : "") << "\n";
  for (const Camera& c : scene.cameras) {
    out << "  " << Printable(c.name) << ": eye " << Vec(c.eye) << ", target " << Vec(c.target)
        << ", fov " << c.fovDegrees << ", near " << c.nearPlane << ", far " << c.farPlane << "\n";
  }
  // Indexed by the numeric value of LightType, so the order must follow the enum; InfoJson has a
  // table of its own that must change with it.
  static const char* kLightTypes[] = {"point", "directional", "spot"};
  out << "lights: " << scene.lights.size() << (scene.defaultLight ? " (default)" : "") << "\n";
  for (const Light& l : scene.lights) {
    out << "  " << kLightTypes[static_cast<int>(l.type)] << ", colour " << Vec(l.color)
        << ", intensity " << l.intensity << "%\n";
  }
  size_t triangles = 0;
  for (const Object& o : scene.objects) {
    // Three indices make one triangle: a part with 36 indices counts as 12.
    for (const Part& p : o.parts) triangles += p.indices.size() / 3;
  }
  out << "objects: " << scene.objects.size() << " (" << triangles << " triangles)\n";
  for (const Object& o : scene.objects) {
    size_t t = 0;
    for (const Part& p : o.parts) t += p.indices.size() / 3;
    out << "  " << (o.name.empty() ? "(unnamed)" : Printable(o.name)) << ": " << o.vertices.size()
        << " vertices, " << t << " triangles, " << o.parts.size() << " parts"
        << (o.visible ? "" : ", hidden") << (o.transform.Animated() ? ", animated" : "") << "\n";
  }
  out << "textures: " << scene.images.size() << "\n";
  for (const Image& i : scene.images) {
    out << "  " << Printable(i.source) << ": " << i.width << "x" << i.height
        << (i.hasAlpha ? ", alpha" : "") << "\n";
  }
  out << "texts: " << scene.texts.size() << "\n";
  for (const Text& t : scene.texts) {
    out << "  \"" << Printable(Utf16ToUtf8(t.text)) << "\": " << Printable(Utf16ToUtf8(t.font))
        << ", size " << t.size << (t.path.empty() ? "" : ", on a path") << "\n";
  }
  if (scene.animation) {
    const std::vector<std::string> clips = scene.animation->ClipNames();
    out << "animations: " << clips.size() << "\n";
    for (size_t i = 0; i < clips.size(); ++i) {
      // The printed number is the clip's index, the same one that ClipSeconds and SelectedClip
      // work with.
      out << "  " << i << (clips[i].empty() ? "" : " \"" + Printable(clips[i]) + "\"") << ": "
          << scene.animation->ClipSeconds(static_cast<int>(i)) << " s"
          << (static_cast<int>(i) == scene.animation->SelectedClip() ? " (played)" : "") << "\n";
    }
  }
  // Here the warnings are part of the report, so they go to the output stream rather than through
  // Say.
  for (const std::string& w : scene.textureProblems) out << "warning: " << Printable(w) << "\n";
  for (const std::string& w : scene.warnings) out << "warning: " << Printable(w) << "\n";
  return kExitOk;
}

nlohmann::json ToJson(const Vec3& v) { return nlohmann::json::array({v[0], v[1], v[2]}); }

// `info --json`: what the scene holds, for scripts. Keys are stable; text is UTF-8 (bytes that
// are not are replaced) with control characters escaped by JSON itself.
int InfoJson(const Scene& scene, const Options& o, std::ostream& out) {
  using nlohmann::json;
  const Settings& s = scene.settings;
  json j;
  j["scene"] = scene.file;
  j["render"] = {{"width", s.width},
                 {"height", s.height},
                 {"antialias", s.antiAlias},
                 {"shadows", ShadowName(s.shadows)},
                 {"motionBlur", s.motionBlur},
                 {"stereo", StereoName(s.stereo)},
                 {"transparent", s.transparent},
                 {"frames", json::array({s.firstFrame, s.lastFrame})}};
  // The key is present only when a frame rate was given on the command line; a script must not
  // expect it.
  if (o.fps) j["render"]["fps"] = *o.fps;
  // The arrays are created before their loops so that an empty scene yields [] and not a missing
  // key.
  j["cameras"] = json::array();
  for (const Camera& c : scene.cameras) {
    j["cameras"].push_back({{"name", c.name},
                            {"eye", ToJson(c.eye)},
                            {"target", ToJson(c.target)},
                            {"up", ToJson(c.up)},
                            {"fov", c.fovDegrees},
                            {"near", c.nearPlane},
                            {"far", c.farPlane},
                            {"default", scene.defaultCamera}});
  }
  static const char* kLightTypes[] = {"point", "directional", "spot"};
  j["lights"] = json::array();
  for (const Light& l : scene.lights) {
    json light = {{"type", kLightTypes[static_cast<int>(l.type)]},
                  {"color", ToJson(l.color)},
                  {"intensity", l.intensity}};
    // A directional light without a position gets one fitted to the scene when rendering.
    light["position"] =
        l.type == LightType::kDirectional && !l.positioned ? json(nullptr) : ToJson(l.position);
    if (l.type != LightType::kPoint) light["direction"] = ToJson(l.direction);
    if (l.type == LightType::kSpot) {
      light["innerAngle"] = l.innerAngle;
      light["outerAngle"] = l.outerAngle;
    }
    j["lights"].push_back(light);
  }
  j["defaultLight"] = scene.lights.empty() || scene.defaultLight;
  // A negative index means that the material has no such image and becomes null; otherwise the
  // image's source is written, as in the textures list.
  const auto image = [&](int i) {
    return i < 0 ? json(nullptr) : json(scene.images[static_cast<size_t>(i)].source);
  };
  j["objects"] = json::array();
  j["materials"] = json::array();
  j["animations"] = json::array();
  for (const Object& ob : scene.objects) {
    size_t triangles = 0;
    for (const Part& p : ob.parts) triangles += p.indices.size() / 3;
    j["objects"].push_back({{"name", ob.name},
                            {"vertices", ob.vertices.size()},
                            {"triangles", triangles},
                            {"parts", ob.parts.size()},
                            {"visible", ob.visible}});
    for (const Material& m : ob.materials) {
      j["materials"].push_back({{"object", ob.name},
                                {"name", m.name},
                                {"ambient", ToJson(m.ambient)},
                                {"diffuse", ToJson(m.diffuse)},
                                {"specular", ToJson(m.specular)},
                                {"emissive", ToJson(m.emissive)},
                                {"alpha", m.alpha},
                                {"shininess", m.shininess},
                                {"vertexColors", !m.hasColors},
                                {"texture", image(m.texture)},
                                {"opacity", image(m.opacity)}});
    }
    const Track& t = ob.transform;
    if (!t.Animated()) continue;
    json channels = json::array();
    double lo = 0, hi = 0;
    bool any = false;
    // Adds a channel's name and widens the frame span by its first and last key, which relies on
    // the keys being in frame order. Translation keys from 10 to 24 and rotation keys from 5 to 40
    // give [5, 40]. The flag makes the first non-empty list set the span outright: starting from
    // zero would report keys from 10 to 24 as [0, 24]. The lambda is generic because it serves
    // three key lists.
    const auto keys = [&](const auto& list, const char* name) {
      if (list.empty()) return;
      channels.push_back(name);
      lo = any ? std::min(lo, list.front().frame) : list.front().frame;
      hi = any ? std::max(hi, list.back().frame) : list.back().frame;
      any = true;
    };
    keys(t.translationKeys, "translation");
    keys(t.rotationKeys, "rotation");
    keys(t.scaleKeys, "scale");
    j["animations"].push_back(
        {{"object", ob.name}, {"channels", channels}, {"frames", json::array({lo, hi})}});
  }
  // The same array holds two shapes of entry: keyed objects above carry "object", "channels" and
  // "frames", while clips carry "clip", "name", "seconds" and "played". A reader tells them apart
  // by the keys.
  if (scene.animation) {
    const std::vector<std::string> clips = scene.animation->ClipNames();
    for (size_t i = 0; i < clips.size(); ++i) {
      const int clip = static_cast<int>(i);
      j["animations"].push_back({{"clip", clip},
                                 {"name", clips[i]},
                                 {"seconds", scene.animation->ClipSeconds(clip)},
                                 {"played", clip == scene.animation->SelectedClip()}});
    }
  }
  j["textures"] = json::array();
  for (const Image& i : scene.images) {
    j["textures"].push_back(
        {{"source", i.source}, {"width", i.width}, {"height", i.height}, {"alpha", i.hasAlpha}});
  }
  j["texts"] = json::array();
  for (const Text& t : scene.texts) {
    j["texts"].push_back({{"text", Utf16ToUtf8(t.text)}, {"font", Utf16ToUtf8(t.font)}});
  }
  // What was read but cannot be drawn, as the warnings name it.
  j["unsupported"] = scene.warnings;
  j["textureWarnings"] = scene.textureProblems;
  // The box is measured at the scene's first frame only, so motion later in the animation is not
  // included.
  const Bounds b = SceneBounds(scene, s.firstFrame);
  j["bounds"] = b.empty ? json(nullptr) : json{{"min", ToJson(b.lo)}, {"max", ToJson(b.hi)}};
  // The replace handler matters because file names and other strings may hold invalid UTF-8, on
  // which the default handler would throw.
  out << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
  return kExitOk;
}

// Uses a session of its own and starts the device, as the report is about the running device. No
// scene is needed; without a size on the command line the test is made for 1920x1080.
int Caps(const Options& o, std::ostream& out, std::ostream& err) {
  RendererSession r;
  const std::string e = r.Start();
  if (!e.empty()) {
    Say(err, e);
    return kExitRenderFailed;
  }
  DeviceCapsSummary caps{};
  r->GetDeviceCapsSummary(&caps);
  const std::string report =
      Utf16ToUtf8(r->TestDeviceCaps(static_cast<unsigned>(o.width.value_or(1920)),
                                    static_cast<unsigned>(o.height.value_or(1080))));
  out << report;
  if (!report.empty() && report.back() != '\n') out << "\n";
  out << "Maximum texture size: " << caps.nMaxTextureWidth << "x" << caps.nMaxTextureHeight
      << "\nMaximum anti-aliasing level: " << caps.nMaxAntiAliasLevel
      << "\nNon-power-of-two textures: " << (caps.bNonPow2Textures ? "yes" : "no")
      << "\nLinear mip filtering: " << (caps.bMipLinear ? "yes" : "no")
      << "\nIndex format caps: " << int(r->GetIndexFormatCaps()) << "\n";
  // The report is plain text, so an "[Error]" mark anywhere in it is what turns the exit code into
  // a failure.
  return report.find("[Error]") == std::string::npos ? kExitOk : kExitRenderFailed;
}

// Limits the process to the first n processors it may use, which bounds the renderer's
// parallelism without reaching into the library.
std::string LimitThreads(int n) {
  // Starts from the current affinity mask, so a limit already imposed from outside is narrowed and
  // never widened. With processors 2, 3, 6 and 7 allowed and n = 2, the result is 2 and 3; an n
  // above the number allowed keeps them all.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return "cannot read the processor set";
  cpu_set_t limited;
  CPU_ZERO(&limited);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &limited);
      ++taken;
    }
  }
  // Process id 0 means the calling thread, and threads created afterwards inherit its mask. The
  // call therefore has to come before the device starts its workers.
  if (sched_setaffinity(0, sizeof(limited), &limited) != 0) return "cannot limit the processors";
  return "";
}

// Threads of this process, for --verbose: the device's workers are those that starting the
// device and its first frame add.
int CountThreads() {
  std::error_code ec;
  int n = 0;
  // Linux lists one entry per thread in this folder. The error-code forms do not throw on a
  // filesystem error, so the loop just ends and the count may be 0 or partial, which is enough for
  // a diagnostic line.
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Reads the mask anew, so after LimitThreads it shows the reduced number; 0 means that it could
// not be read.
int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
}

std::string FormatSeconds(double s) {
  // Written as a negated comparison so that NaN is caught along with negatives; Render passes -1
  // when it has no rate yet. The upper bound also keeps the conversion to long in range.
  if (!(s >= 0) || s > 1e7) return "?";
  const long t = static_cast<long>(s + 0.5);
  std::ostringstream o;
  // Hours appear only when needed: 65 seconds give "1:05", and 3725 give "1:02:05".
  if (t >= 3600)
    o << t / 3600 << ":" << std::setw(2) << std::setfill('0') << (t / 60) % 60;
  else
    o << t / 60;
  o << ":" << std::setw(2) << std::setfill('0') << t % 60;
  return o.str();
}

// The device's largest picture and image, from its capabilities.
LoadOptions DeviceLimits(RendererSession& r, const Options& o) {
  DeviceCapsSummary caps{};
  r->GetDeviceCapsSummary(&caps);
  LoadOptions limits;
  limits.maxTextureWidth =
      static_cast<int>(std::min<std::uint32_t>(caps.nMaxTextureWidth, kMaxPictureSide));
  limits.maxTextureHeight =
      static_cast<int>(std::min<std::uint32_t>(caps.nMaxTextureHeight, kMaxPictureSide));
  limits.strict = o.strict;
  return limits;
}

int Render(const Options& o, Scene& scene, RendererSession& r, const LoadOptions& limits,
           std::ostream& out, std::ostream& err, bool terminal) {
  // From here on s, the scene's settings with the command line applied, is what counts;
  // scene.settings keeps the values from the file.
  Settings s = ApplyOverrides(scene.settings, o);
  if (s.width > limits.maxTextureWidth || s.height > limits.maxTextureHeight) {
    Say(err, std::string(o.width ? "--size" : scene.file) + ": a picture of " +
                 std::to_string(s.width) + "x" + std::to_string(s.height) +
                 " is larger than the device's largest, " + std::to_string(limits.maxTextureWidth) +
                 "x" + std::to_string(limits.maxTextureHeight));
    return kExitBadInput;
  }
  // Camera by name.
  int camera = 0;
  // Without a name the first camera is used, so the scene must hold at least one. The search does
  // not stop at a match, so among cameras of the same name the last is taken.
  if (!s.camera.empty()) {
    camera = -1;
    for (size_t i = 0; i < scene.cameras.size(); ++i) {
      if (scene.cameras[i].name == s.camera) camera = static_cast<int>(i);
    }
    if (camera < 0) {
      std::string names;
      for (const Camera& c : scene.cameras) names += (names.empty() ? "" : ", ") + c.name;
      Say(err, scene.file + ": no camera named \"" + s.camera + "\" (cameras: " + names + ")");
      return kExitBadInput;
    }
  }
  // A copy, so that the command line's camera changes do not alter the scene.
  Camera view = scene.cameras[static_cast<size_t>(camera)];
  {
    const std::string e = ApplyCameraOverrides(o, &view);
    if (!e.empty()) {
      Say(err, e);
      return kExitBadInput;
    }
  }
  Image background;
  if (!s.background.empty()) {
    try {
      // The second argument is the origin to blame in messages: the option if it named the
      // picture, else the scene file. NotARegularFile and ImageTooLarge end the run whichever of
      // the two named it; only other load errors can be reduced to a warning below.
      background = ReadImage(s.background, o.background ? "--background" : scene.file, limits);
    } catch (const NotARegularFile& e) {
      Say(err, e.what());
      return kExitBadInput;
    } catch (const ImageTooLarge& e) {
      Say(err, e.what());
      return kExitBadInput;
    } catch (const LoadError& e) {
      // The scene's own background is a texture like any other: drawn without when it cannot
      // be read, unless --strict. One named on the command line must be there.
      if (o.background || o.strict) {
        Say(err, e.what());
        return kExitBadInput;
      }
      // The assignment did not happen, so background.bgra is still empty and the registration step
      // further down is skipped.
      Say(err, std::string("warning: ") + e.what() + "; rendering without the background");
    }
  }
  // The frames are walked, never listed: a range of millions costs nothing before it starts.
  // An orbit's frames are its turns, 0 to N - 1, all at the scene's first frame.
  // With --shard, the share of the range this run renders.
  const FrameRange share = o.sequence ? ShareOf(o.firstFrame, o.lastFrame, o.step,
                                                o.shard.value_or(Shard{}))
                                      : FrameRange{};
  // There are three modes. A sequence walks its share with the given step, an orbit walks its
  // turns, and anything else is a single picture with first and last equal.
  const long first = o.sequence ? share.first : o.orbit ? 0 : s.firstFrame;
  const long last = o.sequence ? share.last : o.orbit ? *o.orbit - 1 : s.firstFrame;
  const long step = o.sequence ? o.step : 1;
  // Both ends are included: frames 1 to 10 with step 3 give (10 - 1) / 3 + 1 = 4, namely 1, 4, 7
  // and 10. An empty share has last below first and must be tested first, since the count is
  // unsigned.
  const size_t total = last < first ? 0 : static_cast<size_t>((last - first) / step + 1);
  if (total == 0) {
    // A share beyond the frame count: nothing of the range is this run's.
    if (!o.quiet) Say(err, "share " + std::to_string(o.shard->index) + "/" +
                               std::to_string(o.shard->count) + " holds no frame of the range");
    return kExitOk;
  }
  if (!o.toStdout) {
    // The first output name is checked before the device starts, so that a single frame with
    // a bad output writes nothing and costs nothing.
    std::string name, e;
    if (!FormatFrameName(o.output, static_cast<int>(first), &name, &e)) {
      Say(err, e);
      return kExitBadInput;
    }
    e = CheckOutputPath(name);
    if (!e.empty()) {
      Say(err, e);
      return kExitBadInput;
    }
  }
  // Has to precede r.Start, because workers that already exist would keep their old processors. A
  // failure costs only speed control, not correctness, so it is a warning.
  if (o.threads) {
    const std::string e = LimitThreads(*o.threads);
    if (!e.empty()) Say(err, "warning: --threads: " + e);
  }

  // A background colour is composited by render3d behind a frame rendered transparent: exact
  // for every edge, since the renderer's transparent frame carries each pixel's coverage.
  FrameLook look;
  look.transparentFrame = s.transparent || s.backgroundColor.has_value();
  look.background = s.backgroundColor;
  // Alpha survives into the output if the scene is transparent or the colour itself is
  // see-through. A colour with alpha 1 is composited and written opaque; one with alpha 0.5 keeps
  // the channel.
  look.keepAlpha = s.transparent || (s.backgroundColor && (*s.backgroundColor)[3] < 1.0f);
  if (look.keepAlpha && o.format == OutputFormat::kJpeg) {
    Say(err, "JPEG has no alpha channel: a transparent background needs PNG or raw output");
    return kExitBadInput;
  }
  // Taken before the device starts, so that the later difference counts only threads added since.
  const int threadsBefore = CountThreads();
  std::string e = r.Start();
  if (e.empty()) e = r.CreateContext(s.width, s.height, look.transparentFrame);
  if (!e.empty()) {
    Say(err, e);
    return kExitRenderFailed;
  }
  if (!ApplySceneOptions(r.Get(), s)) {
    Say(err, "warning: the device has no linear mip filtering; mipmaps are off");
  }

  // Textures are registered under names derived from their index in scene.images, so the list must
  // not be reordered between here and the frames. CreateContext has to come first, because
  // AddImage passes the context on.
  for (size_t i = 0; i < scene.images.size(); ++i) {
    if (!r.AddImage(scene.images[i], ImageTextureName(static_cast<int>(i)))) {
      Say(err, scene.images[i].source + ": the renderer refused the texture (error class " +
                   std::to_string(r->GetLastErrorClass()) + ")");
      return kExitRenderFailed;
    }
  }
  if (!background.bgra.empty()) {
    const std::u16string name = u"render3d-background";
    if (!r.AddImage(background, name)) {
      Say(err, background.source + ": the renderer refused the background");
      return kExitRenderFailed;
    }
    r->SetBackgroundImageName(r.Context(), reinterpret_cast<const WCHAR*>(name.c_str()));
  }
  // The text's index serves as its id in the renderer, so SetText3D and SetText3DAlignment must
  // use the same one.
  for (size_t i = 0; i < scene.texts.size(); ++i) {
    const Text& t = scene.texts[i];
    const LOGFONTW font = TextFont(t);
    const D3DXMATRIX identity = IdentityTransform();
    const HRESULT hr = r->SetText3D(static_cast<unsigned>(i), &identity,
                                    reinterpret_cast<const WCHAR*>(t.text.c_str()), &font, nullptr,
                                    t.deviation, t.extrusion);
    // A negative HRESULT is a failure. It is narrowed to 32 unsigned bits before printing, as
    // otherwise a 64-bit long would show it sign-extended, ffffffff80004005 instead of 80004005.
    if (hr < 0) {
      std::ostringstream m;
      m << scene.file << ": /texts/" << i << ": the renderer cannot build the 3D text (HRESULT 0x"
        << std::hex << static_cast<unsigned long>(static_cast<std::uint32_t>(hr)) << ")";
      Say(err, m.str());
      return kExitRenderFailed;
    }
    r->SetText3DAlignment(static_cast<unsigned>(i), t.centered ? 0 : 1);
  }
  // The enum's numeric value is passed straight to the renderer, so its values must match the
  // renderer's modes; 0 switches shadows off again after a refusal.
  if (s.shadows != ShadowMode::kNone && !r->SetShadowMode(static_cast<std::uint8_t>(s.shadows))) {
    Say(err, std::string("warning: ") + ShadowName(s.shadows) +
                 " shadows are not available in this renderer; rendering without shadows");
    r->SetShadowMode(0);
  }
  // Kept apart from the setting because the renderer may refuse it; the warm-up in the frame loop
  // follows this variable, so a refusal also saves the extra renders.
  bool motionBlur = s.motionBlur;
  if (motionBlur && !r->SetMotionBlur(true, s.motionBlurConst)) {
    Say(err, "warning: motion blur is not available in this renderer; rendering without it");
    motionBlur = false;
  }

  SceneRecords records(scene, camera, s.width, s.height);
  records.SetFramesPerSecond(o.fps.value_or(24.0));
  records.SetCamera(view);
  records.SetShadowMaps(s.shadows == ShadowMode::kMap);
  // Rows are packed with no padding: at width 1920 a row takes 7680 bytes.
  const size_t stride = static_cast<size_t>(s.width) * 4;
  std::vector<std::uint8_t> pixels(stride * static_cast<size_t>(s.height));
  bool firstRender = true;
  // Fills the shared pixel buffer with one frame. In an orbit the argument is the turn: the camera
  // moves while the scene stays at its first frame. Otherwise the argument is the scene's frame.
  // The renderer is told once, on the first call, that it is the first render, and warm-up frames
  // count as that call too. Each call overwrites the previous pixels, so they must be encoded
  // before the next one.
  auto renderFrame = [&](long frame) {
    if (o.orbit) records.SetCamera(OrbitCamera(view, static_cast<int>(frame), *o.orbit));
    const SceneDesc& desc = records.AtFrame(static_cast<double>(o.orbit ? s.firstFrame : frame));
    const bool ok =
        r->RenderScene(pixels.data(), static_cast<unsigned>(stride), &desc, 0, firstRender, 0);
    firstRender = false;
    return ok;
  };

  // Created only now, so that during loading and device setup a signal acts as it did before the
  // call. Every return below restores the earlier handlers through its destructor.
  InterruptScope interrupt;
  const auto start = std::chrono::steady_clock::now();
  // done counts written and skipped frames and drives the progress; rendered counts written ones
  // only and drives the speed and the summary.
  size_t done = 0, rendered = 0, skipped = 0;
  bool warmedUp = !motionBlur;
  const int quality = o.quality.value_or(kDefaultJpegQuality);
  std::vector<std::uint8_t> rgba, bytes;
  if (o.toStdout && !o.quiet) {
    if (o.format == OutputFormat::kPng) {
      Say(err, "writing " + std::to_string(total) + " PNG frame" + (total == 1 ? "" : "s") +
                   " of " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                   " to standard output");
    } else {
      std::ostringstream rate;
      rate << o.fps.value_or(24.0);
      Say(err, "writing " + std::to_string(total) + " raw frame" + (total == 1 ? "" : "s") +
                   " to standard output: ffmpeg -f rawvideo -pix_fmt " +
                   (o.format == OutputFormat::kRawRgba ? "rgba" : "bgra") + " -s " +
                   std::to_string(s.width) + "x" + std::to_string(s.height) + " -r " + rate.str() +
                   " -i -");
    }
  }
  for (long frame = first; frame <= last; frame += step) {
    // Tested before a frame begins, so a frame already under way is still rendered and written
    // whole.
    if (stopSignal) break;
    std::string name = "-", kind;
    if (!o.toStdout) {
      FormatFrameName(o.output, static_cast<int>(frame), &name, &e);
      // Looked at before rendering, so that no time is spent on a frame whose target would be
      // refused. WriteFileAtomically tests again just before its rename.
      const OutputState state = InspectOutput(name, &kind);
      if (state == OutputState::kOther) {
        // The progress bar leaves the cursor on its line, so a message has to begin on a new one.
        if (terminal && !o.quiet) err << "\n";
        Say(err, "frame " + std::to_string(frame) + ": " + name + ": is " + kind +
                     ", not a regular file; refusing to replace it");
        return kExitBadInput;
      }
      // Existing pictures are kept only in a sequence without --overwrite, which lets an
      // interrupted run be resumed. A single picture or an orbit replaces a regular file.
      if (o.sequence && !o.overwrite && state == OutputState::kRegularFile) {
        ++skipped;
        ++done;
        if (!terminal && !o.quiet) {
          err << "frame " << frame << ": " << Printable(name) << " exists, skipped\n";
        }
        warmedUp = !motionBlur;  // the blur's previous frame must be rendered again
        continue;
      }
    }
    if (!warmedUp) {
      // Motion blur reads the motion of this frame and of the one before, which takes the two
      // frames before: render them first, unwritten, so that a frame looks the same whichever
      // sub-range it is rendered in. The range's first frame has one, as it has in the range.
      if (o.sequence && frame > o.firstFrame) renderFrame(frame - 2 * step);
      renderFrame(frame - step);
      warmedUp = true;
    }
    const auto frameStart = std::chrono::steady_clock::now();
    if (!renderFrame(frame)) {
      if (terminal && !o.quiet) err << "\n";
      Say(err, "frame " + std::to_string(frame) + ": rendering failed (error class " +
                   std::to_string(r->GetLastErrorClass()) + ")");
      return kExitRenderFailed;
    }
    const auto rendered_at = std::chrono::steady_clock::now();
    // Encoding works on rgba, not on the renderer's buffer. Both rgba and bytes are declared
    // outside the loop, so their storage can be reused from frame to frame.
    ToStraightRgba(pixels.data(), s.width, s.height, stride, look, &rgba);
    std::string werr = EncodeFrame(o.format, rgba, s.width, s.height, quality, &bytes);
    if (!werr.empty()) {
      werr = name + ": " + werr;
    } else if (o.toStdout) {
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      // Flushed per frame so that the reader gets each picture as soon as it is done, and a failed
      // write is noticed at this frame rather than many frames later.
      out.flush();
      if (!out) werr = "standard output: cannot write (was the reading end closed?)";
    } else {
      werr = WriteFileAtomically(name, bytes);
    }
    if (!werr.empty()) {
      if (terminal && !o.quiet) err << "\n";
      Say(err, werr);
      return kExitRenderFailed;
    }
    ++done;
    ++rendered;
    if (o.verbose) {
      using ms = std::chrono::duration<double, std::milli>;
      std::ostringstream line;
      line << std::fixed << std::setprecision(1) << "frame " << frame << ": render "
           << ms(rendered_at - frameStart).count() << " ms, encode and write "
           << ms(std::chrono::steady_clock::now() - rendered_at).count() << " ms, " << bytes.size()
           << " bytes";
      // Counted after the first written frame, since some workers may start only with it.
      if (rendered == 1) {
        line << "; the device's workers: " << CountThreads() - threadsBefore
             << " threads beside this one, on " << UsableProcessors() << " usable processors";
      }
      Say(err, line.str());
    }
    if (o.quiet || o.verbose) continue;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The rate uses rendered frames only, as skipped ones take almost no time. With 10 frames, 2
    // skipped and 2 rendered in 4 seconds, the rate is 0.5 and the 6 left need 12 seconds. With no
    // rate yet, -1 makes FormatSeconds print "?".
    const double fps = elapsed > 0 ? rendered / elapsed : 0.0;
    const double left = fps > 0 ? (total - done) / fps : -1;
    std::ostringstream line;
    line << std::fixed << std::setprecision(2);
    if (terminal) {
      const int width = 30;
      // Multiplied before dividing, as done / total would stay 0 until the end: 5 of 20 frames
      // give 30 * 5 / 20 = 7 marks. done never exceeds total, so the unfilled part cannot become
      // negative.
      const int filled = static_cast<int>(width * done / total);
      // The carriage return redraws the bar in place, which is why no line end follows.
      line << "\r[" << std::string(static_cast<size_t>(filled), '#')
           << std::string(static_cast<size_t>(width - filled), '.') << "] " << done << "/" << total
           << " frame " << frame << "  " << fps << " fps  " << FormatSeconds(left) << " left ";
    } else {
      line << "frame " << frame << " (" << done << "/" << total << "): " << Printable(name) << ", "
           << fps << " fps, " << FormatSeconds(left) << " left\n";
    }
    err << line.str() << std::flush;
  }
  if (terminal && !o.quiet && !o.verbose) err << "\n";
  // A signal that arrives during the last frame changes nothing: all frames are done, so the run
  // ends as a success.
  if (stopSignal && done < total) {
    Say(err, "stopped after " + std::to_string(done) + " of " + std::to_string(total) +
                 " frames; every written frame is complete");
    return InterruptedExitCode();
  }
  // Asked after the loop, because the records learn of it only as frames are built; one warning
  // then covers the whole run.
  if (records.ShadowRangeExceeded()) {
    Say(err,
        "warning: the scene reaches beyond the 1000 units a directional light's shadow "
        "map covers; parts of it cast no shadow");
  }
  if (!o.quiet) {
    // Nothing but pictures goes to standard output when the pictures go there.
    std::ostream& summary = o.toStdout ? err : out;
    summary << (o.toStdout ? "render3d: wrote " : "wrote ") << rendered << " frame"
            << (rendered == 1 ? "" : "s");
    if (skipped) summary << ", skipped " << skipped << " existing";
    summary << "\n";
  }
  return kExitOk;
}

}  // namespace

// Stands in for a first SIGINT, for callers that run the tool inside their own process. It works
// only while a render is in its frame loop, as InterruptScope clears the flag when it is created.
void RequestStop() { stopSignal = SIGINT; }

// Reports problems through err and the returned exit code. Help, version and the device query
// return before a session is made here; only info and render go on to load the scene.
int RunRender3d(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                bool errIsTerminal) {
  Options o;
  const std::string usage = ParseCommandLine(args, &o);
  if (!usage.empty()) {
    Say(err, usage);
    return kExitBadInput;
  }
  switch (o.command) {
    case Command::kHelp:
      out << HelpText();
      return kExitOk;
    case Command::kVersion:
      out << "render3d " << R3D_VERSION << "\n";
      return kExitOk;
    case Command::kCaps:
      return Caps(o, out, err);
    default:
      break;
  }
  // The device's limits bound what the scene may ask for, so they are read before it is.
  RendererSession r;
  // Only Allocate, not Start: the limits can be read without a device, so info never starts one.
  const std::string started = r.Allocate();
  if (!started.empty()) {
    Say(err, started);
    return kExitRenderFailed;
  }
  const LoadOptions limits = DeviceLimits(r, o);
  Scene scene;
  try {
    scene = LoadSceneFile(o.scene, limits);
  } catch (const LoadError& e) {
    Say(err, e.what());
    return kExitBadInput;
  } catch (const std::bad_alloc&) {
    Say(err, o.scene + ": out of memory reading the scene");
    return kExitBadInput;
  }
  // Done before info is printed, so that the clip marked as played is the one the command line
  // chose.
  if (o.animation) {
    const std::string e = scene.animation
                              ? scene.animation->SelectClip(*o.animation)
                              : "no animation \"" + *o.animation + "\" (the scene has none)";
    if (!e.empty()) {
      Say(err, scene.file + ": --animation: " + e);
      return kExitBadInput;
    }
  }
  // Comes before the --strict test, so info lists texture problems in its report where a render
  // would end with the first of them.
  if (o.command == Command::kInfo) return o.json ? InfoJson(scene, o, out) : Info(scene, out);
  if (o.strict && !scene.textureProblems.empty()) {
    Say(err, "--strict: " + scene.textureProblems.front());
    return kExitBadInput;
  }
  for (const std::string& w : scene.textureProblems) Say(err, "warning: " + w);
  for (const std::string& w : scene.warnings) Say(err, "warning: " + w);
  return Render(o, scene, r, limits, out, err, errIsTerminal);
}

}  // namespace render3d
