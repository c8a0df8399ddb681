// Fixed-function scenes rendered by both builds of the renderer: on Linux through the software
// device and on Windows through the system's Direct3D 9, so that the two pictures can be compared.
//
// A scene is a declaration: the context it needs, the renderer calls that prepare it (options,
// textures, overlay, text) and the SceneDesc of its frame. The host makes the calls; nothing here
// touches a renderer, so the same description drives both builds.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "I3DRenderer.h"

namespace parity {

using WideString = std::basic_string<WCHAR>;
WideString Widen(const std::string& ascii);

// A host pixel image: 4 bytes per pixel, blue, green, red, alpha, rows packed.
struct HostImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;
};

struct OptionValue {
  unsigned int id;
  std::vector<std::uint8_t> bytes;  // the value as SetOption reads it
};

// A texture registered with AddTexture and bound to a file name with SetTextureName; scene
// materials name it through szTextureFile.
struct TextureSpec {
  std::string name;
  HostImage image;
  bool alpha = false;
};

struct TextSpec {
  unsigned int group = 0;
  std::string text;
  std::string face;
  float placement[16];
  float deviation = 0.0f;
  float extrusion = 0.1f;
  unsigned int alignment = 0;
};

// Geometry and looks of one object, in triangle-list form. The host-facing records are built from
// it when the scene is wired.
struct ObjectSpec {
  std::string name;
  bool visible = true;
  float world[16];
  struct Part {
    std::vector<SceneTriangle> triangles;
    int material = -1;
    int opacityMap = -1;
    int color = -1;
  };
  std::vector<Part> parts;
  std::vector<std::string> materialTextures;  // one ObjectMaterial per entry (file name)
  std::vector<std::string> opacityTextures;   // one opacity-map record per entry
  std::vector<MaterialColor> colors;
};

struct Scene {
  std::string name;
  // Non-empty: the scene needs a feature that has not landed; the host skips it with this reason.
  std::string pending;
  int width = 160;
  int height = 120;
  bool transparentBackground = false;
  std::uint8_t clearMode = 0;

  std::vector<OptionValue> options;
  std::vector<TextureSpec> textures;
  std::string backgroundTexture;  // SetBackgroundImageName, empty: none
  std::string focusTexture;       // SetFocusTextureName, empty: none
  bool highlight = false;
  unsigned int highlightObject = 0;
  unsigned int highlightMaterial = 0;
  std::string highlightTexture;  // empty: highlight without texture
  HostImage overlay;             // empty: no overlay texture
  HostImage backgroundPixels;    // UploadBackground, used by clear mode 1
  std::uint8_t shadowMode = 0;
  std::vector<TextSpec> texts;
  std::vector<std::string> matteNames;  // AddMatteName
  bool indexed = false;                 // the objects reach the renderer as vertex + index arrays

  SceneCamera camera1{};
  SceneCamera camera2{};
  std::vector<SceneLight> lights;
  std::vector<ObjectSpec> objects;

  // Builds the host records from the specs above; the pointers stay valid while the scene lives
  // and the specs are not changed.
  const SceneDesc* Wire();

 private:
  SceneDesc desc_{};
  std::vector<SceneObject> objectRecords_;
  std::deque<std::vector<ObjectPart>> partRecords_;
  std::deque<std::vector<ObjectMaterial>> materialRecords_;
  std::deque<std::vector<ObjectMaterial>> opacityRecords_;
  std::deque<std::vector<SceneVertex>> vertexRecords_;
  std::deque<std::vector<std::uint32_t>> indexRecords_;
  std::vector<SceneText> textRecords_;
};

struct SceneEntry {
  const char* name;
  std::unique_ptr<Scene> (*make)();
};

// Every scene, in a fixed order; names are unique and usable as file names.
const std::vector<SceneEntry>& AllScenes();
std::unique_ptr<Scene> MakeScene(const std::string& name);

}  // namespace parity
