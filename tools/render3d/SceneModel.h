// The tool's own picture of a scene file: what the JSON and glTF readers produce and what the
// record builder turns into the renderer's SceneDesc for one frame. Everything here is plain
// data, already validated: indices are in range, counts fit the renderer's 32-bit fields.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Keyframes.h"

namespace render3d {

using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;

// A decoded image in the renderer's pixel layout: blue, green, red, alpha bytes, rows packed
// top row first.
struct Image {
  std::string source;  // file (or file#element for embedded glTF images), for messages
  int width = 0;
  int height = 0;
  bool hasAlpha = false;
  std::vector<std::uint8_t> bgra;
};

struct Camera {
  std::string name;
  Vec3 eye{0, 0, 5};
  Vec3 target{0, 0, 0};
  Vec3 up{0, 1, 0};
  float fovDegrees = 45.0f;
  // Horizontal factor of the projection window; 0 means "derive from the picture size".
  float aspect = 0.0f;
  float nearPlane = 0.1f;
  float farPlane = 1000.0f;
  // Above 0: the eye moves along its line of sight until a sphere of this radius around the
  // target fits the picture's vertical and horizontal fields of view (the picture's aspect is
  // known only when rendering).
  float fitRadius = 0.0f;
};

enum class LightType { kPoint = 0, kDirectional = 1, kSpot = 2 };
enum class Attenuation { kConstant = 0, kLinear = 1, kQuadratic = 2 };

struct Light {
  LightType type = LightType::kDirectional;
  Vec3 position{0, 0, 0};
  // False when the file gives no position: a directional light's position (which only its
  // shadow map uses) is then fitted to the scene's bounds.
  bool positioned = false;
  Vec3 direction{0, 0, -1};
  Vec3 color{1, 1, 1};
  float intensity = 100.0f;  // percent
  Attenuation attenuation = Attenuation::kConstant;
  float attenuationDistance = 1.0f;
  float innerAngle = 30.0f;  // degrees
  float outerAngle = 45.0f;  // degrees
};

struct Vertex {
  Vec3 position{0, 0, 0};
  Vec3 normal{0, 0, 1};
  Vec4 color{1, 1, 1, 1};
  std::array<float, 2> uv{0, 0};
};

// Colours of one part. Without colours the part is drawn with its vertex colours.
struct Material {
  std::string name;
  bool hasColors = true;
  Vec3 ambient{1, 1, 1};
  Vec3 diffuse{1, 1, 1};
  Vec3 specular{0, 0, 0};
  Vec3 emissive{0, 0, 0};
  float alpha = 1.0f;
  float shininess = 1.0f;
  int texture = -1;  // index into Scene::images
  int opacity = -1;  // index into Scene::images; its alpha channel is the mask
};

struct Part {
  std::vector<std::uint32_t> indices;  // 3 per triangle, into the mesh's vertices
  int material = -1;                   // index into Object::materials
};

struct Object {
  std::string name;
  bool visible = true;
  std::vector<Vertex> vertices;
  std::vector<Part> parts;
  std::vector<Material> materials;
  Track transform;         // object-to-world, possibly keyframed
  bool deforming = false;  // the scene's animation rewrites the vertices for each frame
};

struct Text {
  std::u16string text;
  std::u16string font = u"DejaVu Sans";
  int size = 1;  // world units per em, horizontally and vertically
  bool bold = false;
  bool italic = false;
  float extrusion = 0.2f;
  float deviation = 0.01f;
  bool centered = true;
  Track transform;
  // Two or more points: the glyphs follow this path (walked backwards from pathIndex).
  std::vector<Vec3> path;
  int pathIndex = 0;
};

enum class ShadowMode { kNone = 0, kMap = 1, kStencil = 2 };
enum class StereoMode { kOff = 0, kParallel = 1, kOffAxis = 2, kConverging = 3 };
enum class StereoLayout { kSideBySide = 0, kAnaglyph = 1, kLeft = 2, kRight = 3 };

// Rendering settings: from the file's "render" block, overridden by the command line.
struct Settings {
  int width = 640;
  int height = 360;
  int antiAlias = 2;
  ShadowMode shadows = ShadowMode::kNone;
  bool motionBlur = false;
  float motionBlurConst = 1.0f;
  StereoMode stereo = StereoMode::kOff;
  StereoLayout layout = StereoLayout::kSideBySide;
  float eyeSeparation = 0.03f;
  bool transparent = false;
  std::string background;               // image file, resolved
  std::optional<Vec4> backgroundColor;  // red, green, blue, alpha in 0..1, behind the scene
  std::string camera;                   // camera name; empty: the first
  bool lighting = true;
  bool culling = false;
  bool mipmaps = false;
  int alphaReference = 0;
  bool leftHanded = false;
  int firstFrame = 0;
  int lastFrame = 0;
};

struct Scene;

// The time-dependent poses of a scene's objects (glTF animations, skins and morph targets).
class SceneAnimation {
 public:
  virtual ~SceneAnimation() = default;
  // The animations ("clips") the model holds, by name (empty when unnamed), and their lengths.
  virtual std::vector<std::string> ClipNames() const = 0;
  virtual double ClipSeconds(int clip) const = 0;
  // Selects the clip played, by index or name; returns an error message, empty on success.
  virtual std::string SelectClip(const std::string& indexOrName) = 0;
  virtual int SelectedClip() const = 0;
  // The scene's objects at `seconds`: every object's world matrix, and the vertices of the
  // objects marked deforming (the same count and order as their Object::vertices; the others'
  // lists are left alone). Both vectors have one entry per object.
  virtual void Pose(double seconds, std::vector<Matrix>* worlds,
                    std::vector<std::vector<Vertex>>* vertices) = 0;
};

struct Scene {
  std::string file;  // the scene file, for messages
  Settings settings;
  std::vector<Camera> cameras;
  std::vector<Light> lights;
  std::vector<Object> objects;
  std::vector<Text> texts;
  std::vector<Image> images;
  bool defaultCamera = false;         // cameras[0] was made up because the file has none
  bool defaultLight = false;          // lights[0] was made up because the file has none
  std::vector<std::string> warnings;  // what was read but cannot be drawn
  // Textures that could not be used (missing, undecodable, oversized and downscaled): the part
  // is drawn without them, or with the downscaled image; errors under --strict.
  std::vector<std::string> textureProblems;
  std::shared_ptr<SceneAnimation> animation;  // null for scenes that do not move this way
};

}  // namespace render3d
