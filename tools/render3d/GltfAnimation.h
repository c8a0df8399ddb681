// The moving parts of a glTF model: its node hierarchy, animation clips (translation, rotation,
// scale and morph-weight channels with STEP, LINEAR and CUBICSPLINE interpolation), skins and
// morph targets, posed on the CPU at any time. The loader fills these records; Pose evaluates
// them for one instant.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SceneModel.h"

namespace render3d {

// One primitive's vertex data in its mesh's space, as the file gives it.
struct GltfSource {
  std::vector<Vec3> positions;
  std::vector<Vec3> normals;  // computed from the triangles when the file has none
  std::vector<std::array<std::uint32_t, 4>> joints;  // with weights, when skinned
  std::vector<Vec4> weights;
  std::vector<std::vector<Vec3>> morphPositions;  // one list per morph target (may be empty)
  std::vector<std::vector<Vec3>> morphNormals;
};

// How a drawn vertex derives from source vertices: a weighted blend of up to three of them
// (the corners of the triangle a wrap cut was made in), its normal turned round for the back
// faces of double-sided materials.
struct VertexRecipe {
  std::uint32_t source = 0;  // index into GltfPosedObject::sources
  std::array<std::uint32_t, 3> vertex{0, 0, 0};
  std::array<float, 3> weight{1, 0, 0};
  bool back = false;
};

struct GltfNode {
  std::optional<Matrix> matrix;  // a fixed matrix; then the TRS fields are not used
  Transform rest;
  int parent = -1;
  std::vector<float> weights;  // morph weights at rest (the node's, else its mesh's)
};

struct GltfSkin {
  std::vector<int> joints;          // node indices
  std::vector<Matrix> inverseBind;  // one per joint
};

struct GltfChannel {
  enum class Path { kTranslation, kRotation, kScale, kWeights };
  enum class Interpolation { kStep, kLinear, kCubicSpline };
  int node = 0;
  Path path = Path::kTranslation;
  Interpolation interpolation = Interpolation::kLinear;
  std::vector<float> times;   // strictly increasing
  std::vector<float> values;  // width per key, three times that for cubic splines
  int width = 3;              // components of one value (3, 4, or the morph target count)
};

struct GltfClip {
  std::string name;
  std::vector<GltfChannel> channels;
  double start = 0, end = 0;
};

// One scene object and what it is made from.
struct GltfPosedObject {
  int node = 0;
  Matrix offset = IdentityMatrix();  // applied before the node's world matrix
  int skin = -1;                     // skinned vertices are in world space: no node matrix
  bool morphed = false;
  std::vector<std::shared_ptr<const GltfSource>> sources;
  std::vector<VertexRecipe> recipes;  // one per object vertex (deforming objects)
  std::vector<Vertex> rest;           // colours and texture coordinates of every vertex
};

class GltfAnimation : public SceneAnimation {
 public:
  std::vector<GltfNode> nodes;
  std::vector<int> order;  // node indices, parents before children
  std::vector<GltfSkin> skins;
  std::vector<GltfClip> clips;
  std::vector<GltfPosedObject> objects;  // one per scene object, in order
  int selected = -1;                     // clip played; -1 holds the rest pose

  std::vector<std::string> ClipNames() const override;
  double ClipSeconds(int clip) const override;
  std::string SelectClip(const std::string& indexOrName) override;
  int SelectedClip() const override { return selected; }
  void Pose(double seconds, std::vector<Matrix>* worlds,
            std::vector<std::vector<Vertex>>* vertices) override;

  // The world matrix of every node at `seconds` (of the selected clip) and the morph weights.
  void PoseNodes(double seconds, std::vector<Matrix>* worlds,
                 std::vector<std::vector<float>>* weights) const;
  // The vertices of object `o` for the posed nodes.
  void PoseVertices(size_t o, const std::vector<Matrix>& worlds,
                    const std::vector<std::vector<float>>& weights, std::vector<Vertex>* out) const;
};

// Samples a channel at time t: its value (width floats) between keys, held before the first
// key and after the last.
std::vector<float> SampleChannel(const GltfChannel& c, double t);

}  // namespace render3d
