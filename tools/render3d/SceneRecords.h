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

class SceneRecords {
 public:
  // `camera` indexes scene.cameras. `width` and `height` give the aspect of cameras that
  // leave it to the picture.
  SceneRecords(const Scene& scene, int camera, int width, int height);
  SceneRecords(const SceneRecords&) = delete;
  SceneRecords& operator=(const SceneRecords&) = delete;

  // The frame rate that turns frames into seconds for the scene's animation (default 24).
  void SetFramesPerSecond(double fps) { fps_ = fps; }

  // Updates the time-dependent fields for `frame` and returns the record: keyframes at
  // `frame`, the scene's animation (glTF clips, skins, morph targets) at frame / fps seconds.
  const SceneDesc& AtFrame(double frame) { return AtTime(frame / fps_); }
  // The same at `seconds`: keyframes at seconds * fps. Deforming objects get new triangles
  // and are marked as changed geometry.
  const SceneDesc& AtTime(double seconds);

 private:
  void PoseDeforming(size_t object, const std::vector<Vertex>& vertices);

  const Scene& scene_;
  double fps_ = 24.0;
  std::vector<size_t> firstPart_;  // per object: its first list in triangles_
  std::vector<Matrix> posedWorlds_;
  std::vector<std::vector<Vertex>> posedVertices_;
  SceneDesc desc_{};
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
