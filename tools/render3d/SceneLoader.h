// Reading scene files: the project's JSON format (which can pull in glTF models and image
// files) and glTF 2.0 files given directly. Every failure is a LoadError whose message names
// the file, the place (JSON pointer or glTF element) and what was expected.
#pragma once

#include <cstddef>
#include <string>

#include "ImageFile.h"
#include "LoadError.h"
#include "SceneModel.h"

namespace render3d {

// Limits of what a scene may hold; larger scenes are refused with a message.
constexpr std::size_t kMaxSceneFileBytes = 64u << 20;
constexpr std::size_t kMaxGltfFileBytes = 512u << 20;
constexpr int kMaxJsonDepth = 64;
// The format's bound on a picture side. The real limit is the device's largest texture, which
// render3d reads from the device and passes in LoadOptions.
constexpr int kMaxPictureSide = 65536;
// The renderer's vertex buffer holds 3 vertices of 36 bytes per triangle in one 32-bit size.
constexpr std::size_t kMaxTriangles = 0xFFFFFFFFu / (3 * 36);
// A glTF model's triangles after instancing (each node drawing a mesh builds its own copy),
// about 5 GiB of working memory at this limit.
constexpr std::size_t kMaxGltfTriangles = 10000000;
// The device's largest texture side; glTF images beyond it are downscaled.
constexpr int kMaxTextureSide = kMaxImageSide;
// glTF images are read up to twice that and downscaled.
constexpr int kMaxGltfImageSide = 2 * kMaxTextureSide;
constexpr std::size_t kMaxVerticesPerObject = 0x7FFFFFFF;
constexpr std::size_t kMaxTextLength = 1024;
constexpr int kMaxFrame = 10000000;
// Triangles that built-in shapes may generate in one scene, counted before any is built: a
// small file must not be able to ask for gigabytes of geometry.
constexpr std::size_t kMaxGeneratedTriangles = std::size_t{1} << 22;

struct LoadOptions {
  // The device's largest texture, which bounds the picture and every image.
  int maxTextureWidth = kMaxPictureSide;
  int maxTextureHeight = kMaxPictureSide;
  // A texture that cannot be read is an error rather than a warning (the part drawn without it).
  bool strict = false;
};

// Loads a scene file; the format is chosen by the extension (.gltf and .glb are glTF, anything
// else is the JSON scene format). Relative paths inside are resolved against the file's folder.
Scene LoadSceneFile(const std::string& path, const LoadOptions& options = {});

// Parses a JSON scene held in memory. `file` names it in messages; `baseDir` resolves relative
// paths. Used by LoadSceneFile and by the fuzz target.
Scene ParseJsonScene(const std::string& text, const std::string& file, const std::string& baseDir,
                     const LoadOptions& options = {});

// Parses a glTF 2.0 model (text or binary form, told apart by the content) into a scene with
// one object per mesh node, its cameras and KHR_lights_punctual lights, and a default camera and
// light when it has none.
Scene ParseGltfScene(const std::string& data, const std::string& file, const std::string& baseDir);

// Appends the meshes of a glTF file as one object (one part per primitive), node transforms
// applied to the vertices. Images go to scene->images.
void AppendGltfMeshes(const std::string& path, const std::string& context, Scene* scene,
                      Object* object);

// An image larger than the device's largest texture: refused even where an image that cannot
// be read is only a warning.
class ImageTooLarge : public LoadError {
 public:
  using LoadError::LoadError;
};

// Reads and decodes the image file at `path` (a regular file, SafeFile.h), refusing one larger
// than the device's largest texture. Throws LoadError, its message starting with `context`.
Image ReadImage(const std::string& path, const std::string& context, const LoadOptions& limits);

// Checks the limits that span the whole scene (triangle totals and the like).
void CheckSceneLimits(const Scene& scene);

}  // namespace render3d
