// The glTF parser's implementation, compiled here so that it is built with this project's
// sanitizer and fuzzing flags. Image decoding and external image files are left to the tool
// (ImageFile.cpp), which bounds them. Draco is decoded by the loader itself, after it has
// checked the buffer view (the parser's own Draco path indexes the file's numbers unchecked).
#define TINYGLTF_IMPLEMENTATION
#include "GltfParser.h"
