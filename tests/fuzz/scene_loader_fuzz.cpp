// libFuzzer target: the scene loader from memory, built twice: JSON scenes, and glTF models
// (R3D_FUZZ_GLTF; text and binary, which the loader tells apart by content), so that each
// reader grows a corpus of its own kind. Every input must either load or fail with a
// LoadError; anything else (a crash, a sanitizer report, another exception) is a finding.
// Relative file references resolve into a folder that does not exist, so the loader never
// reads the file system's real files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "LoadError.h"
#include "SceneLoader.h"
#include "SceneRecords.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string baseDir = "/nonexistent-render3d-fuzz";
  try {
#ifdef R3D_FUZZ_GLTF
    render3d::Scene scene = render3d::ParseGltfScene(text, "fuzz.gltf", baseDir);
#else
    render3d::Scene scene = render3d::ParseJsonScene(text, "fuzz.json", baseDir);
#endif
    // The records must be buildable from whatever loaded.
    render3d::SceneRecords records(scene, 0, 64, 48);
    records.AtFrame(0.5);
  } catch (const render3d::LoadError&) {
  }
  return 0;
}
