// Turns a loaded Scene into the renderer's per-frame records. The geometry (triangles, parts,
// material and texture records) is built once; each frame only rewrites cameras, world
// matrices and text placements. The SceneDesc points into this object's storage, which stays
// valid and unmoved until the object is destroyed.
#pragma once

#include <string>
#include <vector>

#include <SceneDesc.h>

#include "SceneModel.h"

namespace render3d {

// The name under which image i of the scene is registered with the renderer (SetTextureName)
// and written into the material records: not a file name, so the renderer never tries to open
// it itself.
std::u16string ImageTextureName(int image);

// Axis-aligned bounds.
struct Bounds {
  Vec3 lo{0, 0, 0}, hi{0, 0, 0};
  bool empty = true;
  void Add(const Vec3& p);
};

// The world-space bounds of the scene's visible objects at `frame` (each object's own bounds
// carried through its transform: a box that holds the object, possibly a little larger).
Bounds SceneBounds(const Scene& scene, double frame);

// `camera` turned about the axis through its target along its up vector by turn / turns of a
// full circle, counter-clockwise seen from above (so from an eye on +z, a quarter turn puts it
// on +x).
Camera OrbitCamera(const Camera& camera, int turn, int turns);

class SceneRecords {
 public:
  // `camera` indexes scene.cameras. `width` and `height` give the aspect of cameras that
  // leave it to the picture.
  SceneRecords(const Scene& scene, int camera, int width, int height);
  SceneRecords(const SceneRecords&) = delete;
  SceneRecords& operator=(const SceneRecords&) = delete;

  // The frame rate that turns frames into seconds for the scene's animation (default 24).
  void SetFramesPerSecond(double fps) { fps_ = fps; }

  // Replaces the camera the frames are rendered from.
  void SetCamera(const Camera& camera);

  // With shadow maps on, the records hold the world scaled by one factor, chosen at the first
  // frame from the lights' distances and the picture size, so that the renderer's fixed depth
  // bias neither lets lit surfaces shadow themselves nor swallows real shadows. The picture is
  // otherwise the same: cameras, lights (their fall-off included) and text scale with it.
  void SetShadowMaps(bool on) { shadowMaps_ = on; }
  float Scale() const { return scale_; }

  // Updates the time-dependent fields for `frame` and returns the record: keyframes at
  // `frame`, the scene's animation (glTF clips, skins, morph targets) at frame / fps seconds.
  // A directional light without a position of its own gets one from the scene's bounds at that
  // frame: the renderer casts its shadow from there toward the camera's target, through a
  // 60-degree frustum that reaches from 1 to 1000 units, so the light is set back along its
  // direction far enough for that frustum to hold the whole scene.
  const SceneDesc& AtFrame(double frame) { return AtTime(frame / fps_); }
  // The same at `seconds`: keyframes at seconds * fps. Deforming objects get new triangles
  // and are marked as changed geometry.
  const SceneDesc& AtTime(double seconds);

  // True when some directional light's fitted shadow frustum could not hold the scene (it is
  // too large for the frustum's 1000-unit reach).
  bool ShadowRangeExceeded() const { return shadowRangeExceeded_; }

 private:
  void PoseDeforming(size_t object, const std::vector<Vertex>& vertices);

  const Scene& scene_;
  double fps_ = 24.0;
  std::vector<size_t> firstPart_;  // per object: its first list in triangles_
  std::vector<Matrix> posedWorlds_;
  std::vector<std::vector<Vertex>> posedVertices_;
  int width_, height_;
  SceneDesc desc_{};
  void ChooseShadowScale(const Bounds& world);
  // The radius about the camera's target of a sphere holding `world`, and the distance from the
  // target at which a 60-degree light frustum holds that sphere.
  float Radius(const Bounds& world) const;
  float FitDistance(const Bounds& world) const;

  Camera camera_;                     // as the scene gives it, unscaled
  std::vector<Bounds> objectBounds_;  // in each object's own space
  bool shadowMaps_ = false;
  bool scaleChosen_ = false;
  float scale_ = 1.0f;
  bool shadowRangeExceeded_ = false;
  std::vector<SceneLight> lights_;
  std::vector<SceneObject> objects_;
  std::vector<std::vector<ObjectPart>> parts_;
  std::vector<std::vector<SceneTriangle>> triangles_;  // one list per part, all objects
  std::vector<std::vector<ObjectMaterial>> textures_;
  std::vector<std::vector<ObjectMaterial>> masks_;
  std::vector<std::vector<MaterialColor>> colors_;
  std::vector<SceneText> texts_;
  std::vector<std::vector<float>> textMatrices_;
};

}  // namespace render3d
