// A loaded scene played on a renderer that a host owns: the render context at the host's size,
// the scene's textures, 3D texts, options and effect switches, then frames by time. For hosts
// other than render3d's command line (the frei0r plugins) that load a scene once and render many
// frames from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SceneModel.h"
#include "SceneRecords.h"

class I3DRenderer;
struct RenderContext;

namespace render3d {

// The index in scene.cameras of the camera called `name`; 0 for an empty name. -1 when the scene
// has no such camera, with a message naming the cameras it has in *error.
int FindCamera(const Scene& scene, const std::string& name, std::string* error);

class ScenePlayer {
 public:
  // `renderer` is borrowed and has its device (InitDevice succeeded).
  explicit ScenePlayer(I3DRenderer* renderer) : renderer_(renderer) {}
  ~ScenePlayer();
  ScenePlayer(const ScenePlayer&) = delete;
  ScenePlayer& operator=(const ScenePlayer&) = delete;

  // Sets `scene` up for rendering with `settings` (picture size, anti-aliasing, transparency,
  // background, shadows, motion blur...) from scene.cameras[camera]. The scene is borrowed and
  // must outlive the player. Returns an empty string, or what failed; effects the renderer lacks
  // are left off and named in *notes. Start is called once per player.
  std::string Start(const Scene& scene, const Settings& settings, int camera,
                    std::vector<std::string>* notes);

  // Changes the anti-aliasing level (0..4) for the frames that follow.
  void SetAntiAlias(int level);

  // The frame rate (> 0) that numbers the scene's keyframes: keyframe f is at f / fps seconds.
  void SetFramesPerSecond(double fps);

  // Renders the scene at `seconds` (keyframes at seconds x fps, fractions interpolating; glTF
  // animations at `seconds`) into `pixels`: height rows of width x 4 bytes (blue, green, red,
  // alpha), `stride` bytes apart. Returns false when the renderer fails, with the message in
  // *error.
  bool Render(double seconds, std::uint8_t* pixels, unsigned stride, std::string* error);

 private:
  bool AddImage(const Image& image, const std::u16string& name);
  std::string Failure(const std::string& what) const;

  I3DRenderer* renderer_;
  RenderContext* context_ = nullptr;
  std::vector<unsigned> textures_;
  std::unique_ptr<SceneRecords> records_;
  bool motionBlur_ = false;
  bool rendered_ = false;
  double fps_ = 24;
  double lastSeconds_ = 0;
};

}  // namespace render3d
