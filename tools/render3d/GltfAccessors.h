// Reading glTF accessors into plain arrays. Every offset, length, stride and count comes from
// the file, so each is checked with arithmetic that cannot wrap before a byte is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace tinygltf {
class Model;
struct Primitive;
}  // namespace tinygltf

namespace render3d {

// True when [offset, offset + length) lies inside [0, size); never wraps.
constexpr bool RangeWithin(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// The elements of one accessor as floats, `components` per element.
struct AccessorData {
  std::size_t count = 0;
  int components = 0;
  std::vector<float> values;
  float At(std::size_t i, int c) const {
    return values[i * static_cast<std::size_t>(components) + static_cast<std::size_t>(c)];
  }
};

// Accessors without a buffer view are all zeros (sparse ones get their values on top); their
// count is bounded here since no buffer bounds it.
constexpr std::size_t kMaxZeroAccessorCount = 1u << 24;

// A Draco-compressed primitive: its compressed buffer view, the Draco attribute ids of its
// attributes, and its index accessor (held here: the parser refuses index accessors without a
// buffer view, so PrepareGltf takes them out of the primitive).
struct DracoPrimitive {
  int bufferView = -1;
  std::map<std::string, int> attributes;
  int indices = -1;
};
using DracoPrimitives = std::map<std::pair<int, int>, DracoPrimitive>;  // (mesh, primitive)

// An EXT_meshopt_compression buffer view. PrepareGltf points the view at its compressed bytes
// (and gives the uri-less fallback buffers a one-byte data URI, which the parser needs);
// DecodeMeshopt then replaces those bytes with the `count` x `stride` decoded ones.
struct MeshoptView {
  int view = -1;
  std::uint64_t count = 0;
  std::uint64_t stride = 0;
  std::string mode;    // ATTRIBUTES, TRIANGLES or INDICES
  std::string filter;  // NONE, OCTAHEDRAL, QUATERNION or EXPONENTIAL
};
using MeshoptViews = std::vector<MeshoptView>;

// True for the extensions render3d draws; a file that requires any other is refused.
bool ExtensionSupported(const std::string& name);

// Checks a glTF file held in memory before the parser reads it: buffer views (and the images
// taken from them) must lie inside their buffers, and every required extension must be one
// render3d draws. Returns the file as the parser should read it, with the Draco primitives'
// index accessors taken out into `draco` and the meshopt-compressed views into `meshopt`.
// Throws LoadError naming `file` and the element.
std::string PrepareGltf(const std::string& data, const std::string& file, DracoPrimitives* draco,
                        MeshoptViews* meshopt);

// Decodes the meshopt-compressed views into buffers of their own, after checking each view's
// count, stride, mode and filter and the compressed range. Throws LoadError.
void DecodeMeshopt(tinygltf::Model& model, const MeshoptViews& views, const std::string& file);

class GltfAccessors;

// Decodes a Draco-compressed primitive and makes its accessors read the decoded data.
// Throws LoadError when the data cannot be decoded or does not match the accessors.
void DecodeDraco(GltfAccessors& accessors, const tinygltf::Primitive& primitive,
                 const DracoPrimitive& draco, const std::string& element);

class GltfAccessors {
 public:
  GltfAccessors(const tinygltf::Model& model, const std::string& file)
      : model_(model), file_(file) {}

  // Elements of accessor `index`, whose type must be one of `types`. Integer components are
  // normalised when the accessor says so or when `normalize` is set (colours need it).
  // Sparse substitutions are applied. `element` names the use in messages.
  AccessorData Read(int index, const std::string& element, std::initializer_list<int> types,
                    bool normalize = false) const;
  // An index list: unsigned byte, short or int scalars.
  std::vector<std::uint32_t> ReadIndices(int index, const std::string& element) const;
  // The element count of an accessor, checked against its data, without reading it.
  std::size_t Count(int index, const std::string& element) const;

  // Decoded data that replaces an accessor's own (Draco-compressed primitives).
  void Override(int index, AccessorData data) { overrides_[index] = std::move(data); }
  void Override(int index, std::vector<std::uint32_t> indices) {
    indexOverrides_[index] = std::move(indices);
  }

  const tinygltf::Model& Model() const { return model_; }
  const std::string& File() const { return file_; }

  // The bytes of a buffer view, checked against its buffer.
  const std::uint8_t* View(int view, const std::string& element, std::size_t* size) const;

 private:
  [[noreturn]] void Fail(const std::string& element, const std::string& what) const;
  const std::uint8_t* Elements(int index, const std::string& element, std::size_t* count,
                               std::size_t* stride) const;

  const tinygltf::Model& model_;
  std::string file_;
  std::map<int, AccessorData> overrides_;
  std::map<int, std::vector<std::uint32_t>> indexOverrides_;
};

}  // namespace render3d
