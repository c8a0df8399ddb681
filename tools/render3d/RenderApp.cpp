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

#include "Cli.h"
#include "HostText.h"
#include "ImageFile.h"
#include "LoadError.h"
#include "PngWriter.h"
#include "SceneLoader.h"
#include "SceneRecords.h"

#ifndef R3D_VERSION
#define R3D_VERSION "0.0.0"
#endif

namespace render3d {

namespace {

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void OnInterrupt(int) {
  stopRequested = 1;
  // A second Ctrl-C ends the process at once.
  std::signal(SIGINT, SIG_DFL);
}

// Installs the Ctrl-C handler for the duration of a render and restores the previous one.
class InterruptScope {
 public:
  InterruptScope() {
    stopRequested = 0;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &previous_);
  }
  ~InterruptScope() { sigaction(SIGINT, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

using r3d_host::Utf16ToUtf8;
std::string Utf16ToUtf8(const std::u16string& s) { return Utf16ToUtf8(s.c_str()); }

// The renderer with its device and one selected context; released in reverse order.
class RendererSession {
 public:
  ~RendererSession() {
    if (!renderer_) return;
    for (unsigned id : textures_) renderer_->RemoveTexture(id);
    if (context_) renderer_->DestroyRenderContext(context_);
    if (device_) renderer_->ReleaseDevice();
    Release3DRenderer(renderer_);
  }

  std::string Start() {
    try {
      renderer_ = Allocate3DRenderer();
    } catch (const std::bad_alloc&) {
      return "out of memory creating the renderer";
    }
    if (!renderer_) return "the renderer could not be created";
    if (!renderer_->InitDevice(nullptr, nullptr, nullptr)) {
      return "device creation failed (error class " +
             std::to_string(renderer_->GetLastErrorClass()) + ")";
    }
    device_ = true;
    return "";
  }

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
    unsigned id = 0;
    const unsigned levels = 1;
    if (!renderer_->AddTexture(&id, image.bgra.data(), image.width, image.height, image.width * 4,
                               image.hasAlpha ? 1 : 0, &levels, false)) {
      return false;
    }
    textures_.push_back(id);
    return renderer_->SetTextureName(context_, reinterpret_cast<const WCHAR*>(name.c_str()), id);
  }

  I3DRenderer* operator->() { return renderer_; }
  RenderContext* Context() { return context_; }

 private:
  I3DRenderer* renderer_ = nullptr;
  bool device_ = false;
  RenderContext* context_ = nullptr;
  std::vector<unsigned> textures_;
};

template <typename T>
bool SetOptionValue(RendererSession& r, unsigned id, T value) {
  return r->SetOption(id, &value);
}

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

int Info(const Scene& scene, std::ostream& out) {
  const Settings& s = scene.settings;
  out << "scene: " << scene.file << "\n";
  out << "picture: " << s.width << "x" << s.height << ", anti-aliasing " << s.antiAlias
      << ", shadows " << ShadowName(s.shadows) << ", motion blur " << (s.motionBlur ? "on" : "off")
      << ", stereo " << StereoName(s.stereo) << "\n";
  out << "frames: " << s.firstFrame << "-" << s.lastFrame << "\n";
  out << "cameras: " << scene.cameras.size() << (scene.defaultCamera ? " (default)" : "") << "\n";
  for (const Camera& c : scene.cameras) {
    out << "  " << c.name << ": eye " << Vec(c.eye) << ", target " << Vec(c.target) << ", fov "
        << c.fovDegrees << ", near " << c.nearPlane << ", far " << c.farPlane << "\n";
  }
  static const char* kLightTypes[] = {"point", "directional", "spot"};
  out << "lights: " << scene.lights.size() << (scene.defaultLight ? " (default)" : "") << "\n";
  for (const Light& l : scene.lights) {
    out << "  " << kLightTypes[static_cast<int>(l.type)] << ", colour " << Vec(l.color)
        << ", intensity " << l.intensity << "%\n";
  }
  size_t triangles = 0;
  for (const Object& o : scene.objects) {
    for (const Part& p : o.parts) triangles += p.indices.size() / 3;
  }
  out << "objects: " << scene.objects.size() << " (" << triangles << " triangles)\n";
  for (const Object& o : scene.objects) {
    size_t t = 0;
    for (const Part& p : o.parts) t += p.indices.size() / 3;
    out << "  " << (o.name.empty() ? "(unnamed)" : o.name) << ": " << o.vertices.size()
        << " vertices, " << t << " triangles, " << o.parts.size() << " parts"
        << (o.visible ? "" : ", hidden") << (o.transform.Animated() ? ", animated" : "") << "\n";
  }
  out << "textures: " << scene.images.size() << "\n";
  for (const Image& i : scene.images) {
    out << "  " << i.source << ": " << i.width << "x" << i.height << (i.hasAlpha ? ", alpha" : "")
        << "\n";
  }
  out << "texts: " << scene.texts.size() << "\n";
  for (const Text& t : scene.texts) {
    out << "  \"" << Utf16ToUtf8(t.text) << "\": " << Utf16ToUtf8(t.font) << ", size " << t.size
        << (t.path.empty() ? "" : ", on a path") << "\n";
  }
  if (scene.animation) {
    const std::vector<std::string> clips = scene.animation->ClipNames();
    out << "animations: " << clips.size() << "\n";
    for (size_t i = 0; i < clips.size(); ++i) {
      out << "  " << i << (clips[i].empty() ? "" : " \"" + clips[i] + "\"") << ": "
          << scene.animation->ClipSeconds(static_cast<int>(i)) << " s"
          << (static_cast<int>(i) == scene.animation->SelectedClip() ? " (played)" : "") << "\n";
    }
  }
  for (const std::string& w : scene.textureProblems) out << "warning: " << w << "\n";
  for (const std::string& w : scene.warnings) out << "note: " << w << "\n";
  return kExitOk;
}

int Caps(const Options& o, std::ostream& out, std::ostream& err) {
  RendererSession r;
  const std::string e = r.Start();
  if (!e.empty()) {
    err << "render3d: " << e << "\n";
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
  return report.find("[Error]") == std::string::npos ? kExitOk : kExitRenderFailed;
}

// Limits the process to the first n processors it may use, which bounds the renderer's
// parallelism without reaching into the library.
std::string LimitThreads(int n) {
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
  if (sched_setaffinity(0, sizeof(limited), &limited) != 0) return "cannot limit the processors";
  return "";
}

std::string FormatSeconds(double s) {
  if (!(s >= 0) || s > 1e7) return "?";
  const long t = static_cast<long>(s + 0.5);
  std::ostringstream o;
  if (t >= 3600)
    o << t / 3600 << ":" << std::setw(2) << std::setfill('0') << (t / 60) % 60;
  else
    o << t / 60;
  o << ":" << std::setw(2) << std::setfill('0') << t % 60;
  return o.str();
}

int Render(const Options& o, Scene& scene, std::ostream& out, std::ostream& err, bool terminal) {
  Settings s = ApplyOverrides(scene.settings, o);
  // Camera by name.
  int camera = 0;
  if (!s.camera.empty()) {
    camera = -1;
    for (size_t i = 0; i < scene.cameras.size(); ++i) {
      if (scene.cameras[i].name == s.camera) camera = static_cast<int>(i);
    }
    if (camera < 0) {
      std::string names;
      for (const Camera& c : scene.cameras) names += (names.empty() ? "" : ", ") + c.name;
      err << "render3d: " << scene.file << ": no camera named \"" << s.camera
          << "\" (cameras: " << names << ")\n";
      return kExitBadInput;
    }
  }
  Image background;
  if (!s.background.empty()) {
    try {
      background = LoadImageFile(s.background, o.background ? "--background" : scene.file);
    } catch (const LoadError& e) {
      err << "render3d: " << e.what() << "\n";
      return kExitBadInput;
    }
  }
  // The frames to render, and their output names, are settled before anything is drawn.
  std::vector<int> frames;
  if (o.sequence) {
    frames = SequenceFrames(o.firstFrame, o.lastFrame, o.step, o.shard.value_or(Shard{}));
  } else {
    frames.push_back(s.firstFrame);
  }
  std::vector<std::string> names;
  for (int f : frames) {
    std::string name, e;
    if (!FormatFrameName(o.output, f, &name, &e)) {
      err << "render3d: " << e << "\n";
      return kExitBadInput;
    }
    names.push_back(name);
  }
  if (o.threads) {
    const std::string e = LimitThreads(*o.threads);
    if (!e.empty()) err << "render3d: warning: --threads: " << e << "\n";
  }

  RendererSession r;
  std::string e = r.Start();
  if (e.empty()) e = r.CreateContext(s.width, s.height, s.transparent);
  if (!e.empty()) {
    err << "render3d: " << e << "\n";
    return kExitRenderFailed;
  }
  SetOptionValue<std::int32_t>(r, 0, s.antiAlias);
  if (s.mipmaps && !SetOptionValue<std::uint8_t>(r, 2, 1)) {
    err << "render3d: warning: the device has no linear mip filtering; mipmaps are off\n";
  }
  SetOptionValue<std::uint8_t>(r, 3, s.lighting ? 1 : 0);
  SetOptionValue<std::uint8_t>(r, 5, s.culling ? 1 : 0);
  SetOptionValue<std::uint8_t>(r, 13, static_cast<std::uint8_t>(s.alphaReference));
  SetOptionValue<std::uint8_t>(r, 10, static_cast<std::uint8_t>(s.stereo));
  SetOptionValue<float>(r, 11, s.eyeSeparation);
  SetOptionValue<std::uint8_t>(r, 12, static_cast<std::uint8_t>(s.layout));

  for (size_t i = 0; i < scene.images.size(); ++i) {
    if (!r.AddImage(scene.images[i], ImageTextureName(static_cast<int>(i)))) {
      err << "render3d: " << scene.images[i].source
          << ": the renderer refused the texture (error class " << r->GetLastErrorClass() << ")\n";
      return kExitRenderFailed;
    }
  }
  if (!background.bgra.empty()) {
    const std::u16string name = u"render3d-background";
    if (!r.AddImage(background, name)) {
      err << "render3d: " << background.source << ": the renderer refused the background\n";
      return kExitRenderFailed;
    }
    r->SetBackgroundImageName(r.Context(), reinterpret_cast<const WCHAR*>(name.c_str()));
  }
  for (size_t i = 0; i < scene.texts.size(); ++i) {
    const Text& t = scene.texts[i];
    LOGFONTW font{};
    font.lfHeight = t.size;
    font.lfWidth = t.size;
    font.lfWeight = t.bold ? 700 : 400;
    font.lfItalic = t.italic ? 1 : 0;
    font.lfCharSet = 1;       // the default character set
    font.lfOutPrecision = 4;  // outline fonts
    std::copy(t.font.begin(), t.font.end(), font.lfFaceName);
    D3DXMATRIX identity{};
    for (int d = 0; d < 4; ++d) identity.m[d][d] = 1.0f;
    const HRESULT hr = r->SetText3D(static_cast<unsigned>(i), &identity,
                                    reinterpret_cast<const WCHAR*>(t.text.c_str()), &font, nullptr,
                                    t.deviation, t.extrusion);
    if (hr < 0) {
      err << "render3d: " << scene.file << ": /texts/" << i
          << ": the renderer cannot build the 3D text"
          << " (HRESULT 0x" << std::hex
          << static_cast<unsigned long>(static_cast<std::uint32_t>(hr)) << std::dec << ")\n";
      return kExitRenderFailed;
    }
    r->SetText3DAlignment(static_cast<unsigned>(i), t.centered ? 0 : 1);
  }
  if (s.shadows != ShadowMode::kNone && !r->SetShadowMode(static_cast<std::uint8_t>(s.shadows))) {
    err << "render3d: warning: " << ShadowName(s.shadows)
        << " shadows are not available in this renderer; rendering without shadows\n";
    r->SetShadowMode(0);
  }
  bool motionBlur = s.motionBlur;
  if (motionBlur && !r->SetMotionBlur(true, s.motionBlurConst)) {
    err << "render3d: warning: motion blur is not available in this renderer; rendering without "
           "it\n";
    motionBlur = false;
  }

  SceneRecords records(scene, camera, s.width, s.height);
  records.SetFramesPerSecond(o.fps.value_or(24.0));
  const size_t stride = static_cast<size_t>(s.width) * 4;
  std::vector<std::uint8_t> pixels(stride * static_cast<size_t>(s.height));
  bool first = true;
  auto renderFrame = [&](int frame) {
    const SceneDesc& desc = records.AtFrame(frame);
    const bool ok =
        r->RenderScene(pixels.data(), static_cast<unsigned>(stride), &desc, 0, first, 0);
    first = false;
    return ok;
  };

  InterruptScope interrupt;
  const auto start = std::chrono::steady_clock::now();
  size_t done = 0, rendered = 0, skipped = 0;
  bool warmedUp = !motionBlur;
  for (size_t k = 0; k < frames.size(); ++k) {
    if (stopRequested) break;
    const int frame = frames[k];
    const std::string& name = names[k];
    std::error_code ec;
    if (o.sequence && !o.overwrite && std::filesystem::exists(std::filesystem::path(name), ec)) {
      ++skipped;
      ++done;
      if (!terminal && !o.quiet) err << "frame " << frame << ": " << name << " exists, skipped\n";
      warmedUp = !motionBlur;  // the blur's previous frame must be rendered again
      continue;
    }
    if (!warmedUp) {
      // Motion blur reads the motion of this frame and of the one before, which takes the two
      // frames before: render them first, unwritten, so that a frame looks the same whichever
      // sub-range it is rendered in. The range's first frame has one, as it has in the range.
      const int back = o.sequence ? o.step : 1;
      if (o.sequence && frame > o.firstFrame) renderFrame(frame - 2 * back);
      renderFrame(frame - back);
      warmedUp = true;
    }
    if (!renderFrame(frame)) {
      if (terminal && !o.quiet) err << "\n";
      err << "render3d: frame " << frame << ": rendering failed (error class "
          << r->GetLastErrorClass() << ")\n";
      return kExitRenderFailed;
    }
    const std::string werr =
        WritePng(name, pixels.data(), s.width, s.height, stride, s.transparent);
    if (!werr.empty()) {
      if (terminal && !o.quiet) err << "\n";
      err << "render3d: " << werr << "\n";
      return kExitRenderFailed;
    }
    ++done;
    ++rendered;
    if (o.quiet) continue;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double fps = elapsed > 0 ? rendered / elapsed : 0.0;
    const double left = fps > 0 ? (frames.size() - done) / fps : -1;
    std::ostringstream line;
    line << std::fixed << std::setprecision(2);
    if (terminal) {
      const int width = 30;
      const int filled = static_cast<int>(width * done / frames.size());
      line << "\r[" << std::string(static_cast<size_t>(filled), '#')
           << std::string(static_cast<size_t>(width - filled), '.') << "] " << done << "/"
           << frames.size() << " frame " << frame << "  " << fps << " fps  " << FormatSeconds(left)
           << " left ";
    } else {
      line << "frame " << frame << " (" << done << "/" << frames.size() << "): " << name << ", "
           << fps << " fps, " << FormatSeconds(left) << " left\n";
    }
    err << line.str() << std::flush;
  }
  if (terminal && !o.quiet) err << "\n";
  if (stopRequested && done < frames.size()) {
    err << "render3d: stopped after " << done << " of " << frames.size()
        << " frames; every written frame is complete\n";
    return kExitInterrupted;
  }
  if (!o.quiet) {
    out << "wrote " << rendered << " frame" << (rendered == 1 ? "" : "s");
    if (skipped) out << ", skipped " << skipped << " existing";
    out << "\n";
  }
  return kExitOk;
}

}  // namespace

void RequestStop() { stopRequested = 1; }

int RunRender3d(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                bool errIsTerminal) {
  Options o;
  const std::string usage = ParseCommandLine(args, &o);
  if (!usage.empty()) {
    err << "render3d: " << usage << "\n";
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
  Scene scene;
  try {
    scene = LoadSceneFile(o.scene);
  } catch (const LoadError& e) {
    err << "render3d: " << e.what() << "\n";
    return kExitBadInput;
  } catch (const std::bad_alloc&) {
    err << "render3d: " << o.scene << ": out of memory reading the scene\n";
    return kExitBadInput;
  }
  if (o.animation) {
    const std::string e = scene.animation
                              ? scene.animation->SelectClip(*o.animation)
                              : "no animation \"" + *o.animation + "\" (the scene has none)";
    if (!e.empty()) {
      err << "render3d: " << scene.file << ": --animation: " << e << "\n";
      return kExitBadInput;
    }
  }
  if (o.command == Command::kInfo) return Info(scene, out);
  if (o.strict && !scene.textureProblems.empty()) {
    err << "render3d: --strict: " << scene.textureProblems.front() << "\n";
    return kExitBadInput;
  }
  for (const std::string& w : scene.textureProblems) err << "render3d: warning: " << w << "\n";
  for (const std::string& w : scene.warnings) err << "render3d: note: " << w << "\n";
  return Render(o, scene, out, err, errIsTerminal);
}

}  // namespace render3d
