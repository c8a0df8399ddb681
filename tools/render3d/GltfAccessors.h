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
}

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

// Refuses buffer views (and the images taken from them) that do not lie inside their buffer,
// before the parser reads them. `json` is the glTF JSON text (the first chunk of a .glb).
// Throws LoadError naming `file` and the element.
void CheckBufferViews(const std::string& json, const std::string& file);

// The JSON text of a glTF file held in memory: the file itself, or a .glb's JSON chunk (empty
// when the binary header is malformed; the parser then reports it).
std::string GltfJsonText(const std::string& data);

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
