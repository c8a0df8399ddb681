// The glTF parser's implementation, compiled here so that it is built with this project's
// sanitizer and fuzzing flags. Image decoding and external image files are left to the tool
// (ImageFile.cpp), which bounds them.
#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#define TINYGLTF_NO_INCLUDE_JSON
// The parser expects the JSON library declared first (TINYGLTF_NO_INCLUDE_JSON).
#include <nlohmann/json.hpp>

#include <tiny_gltf.h>
