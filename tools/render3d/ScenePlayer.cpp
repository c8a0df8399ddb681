/*
 * Sets up one scene on a borrowed renderer and draws frames of it by time. Start makes the
 * context, registers textures, builds the 3D texts and switches effects on, and builds the records
 * last; Render turns a time into a scene description through those records and draws it into the
 * caller's buffer. Rendering and changing the anti-aliasing therefore need a Start that returned
 * an empty string, while the frame rate may be set before or after it.
 */
#include "ScenePlayer.h"

#include <algorithm>
#include <cmath>

#include <I3DRenderer.h>

#include "ImageFile.h"
#include "LoadError.h"
#include "HostSetup.h"

namespace render3d {

namespace {

// The cast relies on WCHAR being 16 bits wide, as on Windows. The pointer is good only while s
// lives unchanged.
const WCHAR* Wide(const std::u16string& s) { return reinterpret_cast<const WCHAR*>(s.c_str()); }

}  // namespace

int FindCamera(const Scene& scene, const std::string& name, std::string* error) {
  if (name.empty()) return 0;
  // The match is exact, and the first of several cameras with the same name wins.
  for (size_t i = 0; i < scene.cameras.size(); ++i) {
    if (scene.cameras[i].name == name) return static_cast<int>(i);
  }
  std::string names;
  for (const Camera& c : scene.cameras) names += (names.empty() ? "" : ", ") + c.name;
  *error = scene.file + ": no camera named \"" + name + "\" (cameras: " + names + ")";
  return -1;
}

ScenePlayer::~ScenePlayer() {
  // The records point into the scene, not into the renderer; the context goes before the
  // textures its name table refers to.
  if (context_) renderer_->DestroyRenderContext(context_);
  for (unsigned id : textures_) renderer_->RemoveTexture(id);
}

// Reads the renderer's last error, so call it straight after the failing call, before another
// renderer call can replace that error.
std::string ScenePlayer::Failure(const std::string& what) const {
  return what + " (error class " + std::to_string(renderer_->GetLastErrorClass()) + ")";
}

// textures_ goes along to collect the ids that the destructor removes.
bool ScenePlayer::AddImage(const Image& image, const std::u16string& name) {
  return AddNamedTexture(renderer_, context_, image, name, &textures_);
}

std::string ScenePlayer::Start(const Scene& scene, const Settings& s, int camera,
                               std::vector<std::string>* notes) {
  Image background;
  // The file is read before the context exists, so an unreadable background fails without touching
  // the renderer. Later failures leave what was already made to the destructor.
  if (!s.background.empty()) {
    try {
      background = LoadImageFile(s.background, scene.file);
    } catch (const LoadError& e) {
      return e.what();
    }
  }
  RenderContextDesc desc{};
  desc.nWidth = static_cast<std::uint32_t>(s.width);
  desc.nHeight = static_cast<std::uint32_t>(s.height);
  desc.bTransparentBackground = s.transparent ? 1 : 0;
  context_ = renderer_->CreateRenderContext(&desc, nullptr);
  if (!context_) {
    return Failure("the renderer cannot make a " + std::to_string(s.width) + "x" +
                   std::to_string(s.height) + " picture");
  }
  renderer_->SelectRenderContext(context_);
  if (!ApplySceneOptions(renderer_, s)) {
    notes->push_back("the device has no linear mip filtering; mipmaps are off");
  }

  // SceneRecords writes the same index-based names into its material records, so image 2 must be
  // registered as render3d-image-2 for its materials to find it.
  for (size_t i = 0; i < scene.images.size(); ++i) {
    if (!AddImage(scene.images[i], ImageTextureName(static_cast<int>(i)))) {
      return Failure(scene.images[i].source + ": the renderer refused the texture");
    }
  }
  if (!background.bgra.empty()) {
    const std::u16string name = u"render3d-background";
    if (!AddImage(background, name)) {
      return Failure(background.source + ": the renderer refused the background");
    }
    renderer_->SetBackgroundImageName(context_, Wide(name));
  }
  for (size_t i = 0; i < scene.texts.size(); ++i) {
    const Text& t = scene.texts[i];
    const LOGFONTW font = TextFont(t);
    const D3DXMATRIX identity = IdentityTransform();
    // The text's index is its id here and its position in the records, so both must follow the
    // order of scene.texts.
    const HRESULT hr = renderer_->SetText3D(static_cast<unsigned>(i), &identity, Wide(t.text),
                                            &font, nullptr, t.deviation, t.extrusion);
    // A negative HRESULT means failure. It is printed as unsigned decimal: 0x80004005 reads
    // 2147500037.
    if (hr < 0) {
      return scene.file + ": /texts/" + std::to_string(i) +
             ": the renderer cannot build the 3D text (HRESULT " +
             std::to_string(static_cast<std::uint32_t>(hr)) + ")";
    }
    renderer_->SetText3DAlignment(static_cast<unsigned>(i), t.centered ? 0 : 1);
  }
  if (s.shadows != ShadowMode::kNone &&
      !renderer_->SetShadowMode(static_cast<std::uint8_t>(s.shadows))) {
    notes->push_back("shadows are not available in this renderer; rendering without them");
    renderer_->SetShadowMode(0);
  }
  // True only when blur was both asked for and accepted, so Render draws lead-in frames only when
  // they matter.
  motionBlur_ = s.motionBlur && renderer_->SetMotionBlur(true, s.motionBlurConst);
  if (s.motionBlur && !motionBlur_) {
    notes->push_back("motion blur is not available in this renderer; rendering without it");
  }
  // camera must be a valid index here, not the -1 of a failed FindCamera. The rate is handed on
  // because it may have been set before the records existed.
  records_ = std::make_unique<SceneRecords>(scene, camera, s.width, s.height);
  records_->SetFramesPerSecond(fps_);
  return "";
}

void ScenePlayer::SetAntiAlias(int level) {
  renderer_->SelectRenderContext(context_);
  SetOptionValue<std::int32_t>(renderer_, 0, level);
}

void ScenePlayer::SetFramesPerSecond(double fps) {
  fps_ = fps;
  if (records_) records_->SetFramesPerSecond(fps);
}

bool ScenePlayer::Render(double seconds, std::uint8_t* pixels, unsigned stride,
                         std::string* error) {
  renderer_->SelectRenderContext(context_);
  auto draw = [&](double at) {
    const SceneDesc& desc = records_->AtTime(at);
    const bool ok = renderer_->RenderScene(pixels, stride, &desc, 0, !rendered_, 0);
    rendered_ = true;
    lastSeconds_ = at;
    return ok;
  };
  // Motion blur reads the motion of this frame and of the one before, which takes the two frames
  // before: when the host jumps, they are rendered first (as render3d does for a frame that
  // starts a share), so that a frame looks the same however the host reaches it.
  const double previous = seconds - 1 / fps_;
  // At 25 fps, 0.40 after 0.36 counts as the next frame, the tolerance absorbing rounding. A jump
  // to 2.00 draws 1.92 and 1.96 first, into the same pixels, which the last draw overwrites.
  if (motionBlur_ && (!rendered_ || std::abs(lastSeconds_ - previous) > 1e-9)) {
    draw(previous - 1 / fps_);
    draw(previous);
  }
  // Only this draw decides the result; those of the lead-in frames are ignored.
  if (draw(seconds)) return true;
  *error = Failure("rendering failed");
  return false;
}

}  // namespace render3d
