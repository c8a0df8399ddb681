/*
 * Reads glTF vertex and index data in two stages around the parser. Before parsing, PrepareGltf
 * edits the JSON text: it refuses required extensions that are not drawn, checks buffer ranges,
 * and moves what Draco and meshopt data need into side tables. After parsing, GltfAccessors
 * decodes accessors of the model to floats or 32-bit indices, checking each range against the
 * bytes really loaded. Entries in overrides_ and indexOverrides_ take the place of the file's own
 * accessors. Problems found in either stage are thrown as LoadError with the file and the JSON
 * element named.
 */
#include "GltfAccessors.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "GltfParser.h"
#include "LoadError.h"

namespace render3d {

namespace {

using nlohmann::json;

// Reads an optional member, giving `fallback` when it is absent and throwing when it is present
// but not a whole number >= 0 (5.0 is refused too). Callers pass ~0ull as the fallback where a
// missing member must fail a later check.
std::uint64_t UnsignedMember(const json& o, const char* key, std::uint64_t fallback,
                             const std::string& file, const std::string& element) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    throw LoadError(
        FormatLoadError(file, element, std::string("expected ") + key + " to be an integer >= 0"));
  }
  return it->get<std::uint64_t>();
}

// A result of 0 marks a type that cannot be read; Elements turns it into an error before any data
// is decoded.
int ComponentSize(int type) {
  switch (type) {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
      return 1;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
      return 2;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
    case TINYGLTF_COMPONENT_TYPE_FLOAT:
      return 4;
    default:
      return 0;  // doubles and ints are not glTF accessor types
  }
}

// One component as a float. Values are copied out with memcpy because nothing guarantees that `p`
// is aligned for its type. `normalized` maps integers to 0..1 or -1..1 and has no effect on
// floats.
float Decode(const std::uint8_t* p, int type, bool normalized) {
  switch (type) {
    case TINYGLTF_COMPONENT_TYPE_FLOAT: {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
      return normalized ? p[0] / 255.0f : p[0];
    case TINYGLTF_COMPONENT_TYPE_BYTE: {
      const auto v = static_cast<signed char>(p[0]);
      // The signed range has one more negative value than positive ones: -128 / 127 is about
      // -1.008, so it is clamped to -1.
      return normalized ? std::max(v / 127.0f, -1.0f) : v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return normalized ? v / 65535.0f : v;
    }
    case TINYGLTF_COMPONENT_TYPE_SHORT: {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return normalized ? std::max(v / 32767.0f, -1.0f) : v;
    }
    default: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      // Divided in double, since a float cannot hold every 32-bit integer.
      return normalized ? static_cast<float>(v / 4294967295.0) : static_cast<float>(v);
    }
  }
}

// Any type other than unsigned byte and short is read as four bytes, so callers must check
// IsIndexType first.
std::uint32_t DecodeIndex(const std::uint8_t* p, int type) {
  if (type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE) return p[0];
  if (type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

bool IsIndexType(int type) {
  return type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ||
         type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ||
         type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
}

}  // namespace

namespace {

// The JSON text of a glTF file held in memory: the file itself, or a .glb's JSON chunk (empty
// when the binary header is malformed; the parser then reports it).
std::string JsonText(const std::string& data) {
  if (data.size() < 4 || std::memcmp(data.data(), "glTF", 4) != 0) return data;
  // A .glb starts with a 12-byte header and the JSON chunk's 8-byte header, so the JSON text
  // begins at byte 20.
  if (data.size() < 20) return "";
  std::uint32_t length;
  std::memcpy(&length, data.data() + 12, 4);  // the JSON chunk's length (little-endian)
  if (!RangeWithin(20, length, data.size())) return "";
  return data.substr(20, length);
}

// The .glb with its JSON chunk replaced; the chunks that follow are kept as they are.
std::string ReplaceJsonChunk(const std::string& data, std::string json) {
  // The old length is used unchecked here: JsonText has already found that the chunk lies within
  // the data, or there would be no parsed JSON to write back. The new text is padded with spaces
  // because .glb chunks must end on a four-byte boundary; 301 bytes become 304.
  std::uint32_t oldLength;
  std::memcpy(&oldLength, data.data() + 12, 4);
  while (json.size() % 4) json += ' ';
  std::string out = data.substr(0, 12);
  const auto length = static_cast<std::uint32_t>(json.size());
  out.append(reinterpret_cast<const char*>(&length), 4);
  out += "JSON";
  out += json;
  // The following chunks are found by the old JSON length, not the new one, which may differ.
  out += data.substr(20 + static_cast<size_t>(oldLength));
  const auto total = static_cast<std::uint32_t>(out.size());
  // The header copied above still holds the old file size at byte 8; it can be set only now that
  // the final size is known.
  std::memcpy(out.data() + 8, &total, 4);
  return out;
}

// Checks the declared ranges of buffer views and images before the parser sees them. It works on
// the JSON alone, so it compares with the byteLength a buffer claims; GltfAccessors::View later
// compares with the data loaded.
void CheckBufferViews(const json& root, const std::string& file) {
  auto buffers = root.find("buffers");
  auto views = root.find("bufferViews");
  if (views == root.end() || !views->is_array()) return;
  std::vector<std::uint64_t> bufferLengths;
  if (buffers != root.end() && buffers->is_array()) {
    for (size_t b = 0; b < buffers->size(); ++b) {
      const json& buffer = (*buffers)[b];
      // An entry that is not an object still gets a length of 0, which keeps positions in
      // bufferLengths equal to buffer indices.
      bufferLengths.push_back(
          buffer.is_object()
              ? UnsignedMember(buffer, "byteLength", 0, file, "buffers[" + std::to_string(b) + "]")
              : 0);
    }
  }
  for (size_t v = 0; v < views->size(); ++v) {
    const json& view = (*views)[v];
    const std::string element = "bufferViews[" + std::to_string(v) + "]";
    if (!view.is_object()) continue;
    // A view without a buffer gets the largest 64-bit value, which the next check is sure to
    // refuse.
    const std::uint64_t buffer = UnsignedMember(view, "buffer", ~0ull, file, element);
    if (buffer >= bufferLengths.size()) {
      throw LoadError(FormatLoadError(file, element, "names no buffer"));
    }
    const std::uint64_t offset = UnsignedMember(view, "byteOffset", 0, file, element);
    const std::uint64_t length = UnsignedMember(view, "byteLength", 0, file, element);
    if (!RangeWithin(offset, length, bufferLengths[buffer])) {
      throw LoadError(FormatLoadError(file, element,
                                      "byteOffset " + std::to_string(offset) + " + byteLength " +
                                          std::to_string(length) + " extends past the " +
                                          std::to_string(bufferLengths[buffer]) +
                                          " bytes of buffers[" + std::to_string(buffer) + "]"));
    }
  }
  // Images are handed to the decoder straight from their view, whose length must fit its
  // 32-bit size.
  auto images = root.find("images");
  if (images == root.end() || !images->is_array()) return;
  for (size_t i = 0; i < images->size(); ++i) {
    const json& image = (*images)[i];
    const std::string element = "images[" + std::to_string(i) + "]";
    if (!image.is_object() || !image.contains("bufferView")) continue;
    const std::uint64_t v = UnsignedMember(image, "bufferView", 0, file, element);
    if (v >= views->size()) throw LoadError(FormatLoadError(file, element, "names no bufferView"));
    const json& view = (*views)[v];
    if (view.is_object() && UnsignedMember(view, "byteLength", 0, file, element) > 0x7fffffffu) {
      throw LoadError(FormatLoadError(file, element, "the image's bufferView is too large"));
    }
  }
}

// Takes the Draco primitives' index accessors out of the file; true when it changed.
bool TakeDracoIndices(json& root, const std::string& file, DracoPrimitives* draco) {
  bool changed = false;
  auto meshes = root.find("meshes");
  if (meshes == root.end() || !meshes->is_array()) return false;
  for (size_t m = 0; m < meshes->size(); ++m) {
    json& mesh = (*meshes)[m];
    if (!mesh.is_object() || !mesh.contains("primitives") || !mesh["primitives"].is_array())
      continue;
    json& prims = mesh["primitives"];
    for (size_t p = 0; p < prims.size(); ++p) {
      json& prim = prims[p];
      if (!prim.is_object()) continue;
      const std::string element =
          "meshes[" + std::to_string(m) + "].primitives[" + std::to_string(p) + "]";
      auto ext = prim.find("extensions");
      if (ext == prim.end() || !ext->is_object()) continue;
      auto d = ext->find("KHR_draco_mesh_compression");
      if (d == ext->end() || !d->is_object()) continue;
      DracoPrimitive out;
      const std::string de = element + ".extensions.KHR_draco_mesh_compression";
      // Capped before the cast so that a huge or missing number stays a large positive int instead
      // of turning negative.
      out.bufferView = static_cast<int>(
          std::min<std::uint64_t>(UnsignedMember(*d, "bufferView", ~0ull, file, de), 0x7fffffff));
      if (auto attributes = d->find("attributes");
          attributes != d->end() && attributes->is_object()) {
        for (auto it = attributes->begin(); it != attributes->end(); ++it) {
          out.attributes[it.key()] = static_cast<int>(std::min<std::uint64_t>(
              UnsignedMember(*attributes, it.key().c_str(), 0, file, de), 0x7fffffff));
        }
      }
      if (prim.contains("indices")) {
        out.indices = static_cast<int>(
            std::min<std::uint64_t>(UnsignedMember(prim, "indices", 0, file, element), 0x7fffffff));
        // Once erased, the accessor number survives only in out.indices, and the parser sees a
        // primitive without indices.
        prim.erase("indices");
        changed = true;
      }
      (*draco)[{static_cast<int>(m), static_cast<int>(p)}] = std::move(out);
    }
  }
  return changed;
}

// Points each meshopt-compressed buffer view at its compressed bytes and gives the fallback
// buffers (no uri, no data) a one-byte data URI (the parser refuses an empty one); true when
// it changed the file.
bool TakeMeshoptViews(json& root, const std::string& file, MeshoptViews* meshopt) {
  bool changed = false;
  auto views = root.find("bufferViews");
  if (views != root.end() && views->is_array()) {
    for (size_t v = 0; v < views->size(); ++v) {
      json& view = (*views)[v];
      if (!view.is_object() || !view.contains("extensions") || !view["extensions"].is_object())
        continue;
      auto ext = view["extensions"].find("EXT_meshopt_compression");
      if (ext == view["extensions"].end() || !ext->is_object()) continue;
      const std::string element =
          "bufferViews[" + std::to_string(v) + "].extensions.EXT_meshopt_compression";
      MeshoptView out;
      out.view = static_cast<int>(v);
      // The fallback ~0ull stands for "missing", which lets one test below catch the absence of
      // either member.
      out.count = UnsignedMember(*ext, "count", ~0ull, file, element);
      out.stride = UnsignedMember(*ext, "byteStride", ~0ull, file, element);
      if (out.count == ~0ull || out.stride == ~0ull) {
        throw LoadError(FormatLoadError(file, element, "expected count and byteStride"));
      }
      auto text = [&](const char* key, const char* fallback) {
        auto it = ext->find(key);
        if (it == ext->end()) return std::string(fallback);
        if (!it->is_string()) {
          throw LoadError(
              FormatLoadError(file, element, std::string("expected ") + key + " to be a string"));
        }
        return it->get<std::string>();
      };
      out.mode = text("mode", "");
      out.filter = text("filter", "NONE");
      // From here on the view describes the compressed bytes, while count, stride, mode and filter
      // stay in the MeshoptView. A missing buffer or byteLength is written as ~0ull, which
      // CheckBufferViews then refuses; it therefore has to run after this function.
      view["buffer"] = UnsignedMember(*ext, "buffer", ~0ull, file, element);
      view["byteOffset"] = UnsignedMember(*ext, "byteOffset", 0, file, element);
      view["byteLength"] = UnsignedMember(*ext, "byteLength", ~0ull, file, element);
      meshopt->push_back(std::move(out));
      changed = true;
    }
  }
  auto buffers = root.find("buffers");
  // Fallback buffers are only touched when at least one view was redirected to its compressed
  // bytes.
  if (!changed || buffers == root.end() || !buffers->is_array()) return changed;
  for (json& buffer : *buffers) {
    if (!buffer.is_object() || buffer.contains("uri") || !buffer.contains("extensions") ||
        !buffer["extensions"].is_object() ||
        !buffer["extensions"].contains("EXT_meshopt_compression")) {
      continue;
    }
    buffer["uri"] = "data:application/octet-stream;base64,AA==";
    // The declared length must agree with the one byte of the URI. It also means that an ordinary
    // view still pointing into this buffer fails CheckBufferViews unless it fits in that byte.
    buffer["byteLength"] = 1;
  }
  return changed;
}

}  // namespace

// Which extensions a model may require. The two compression entries depend on how the program was
// built, and PrepareGltf asks the same list whether to run their steps, so a build without a
// decoder refuses a model that requires it and leaves the JSON of one that merely uses it alone.
bool ExtensionSupported(const std::string& name) {
  static const char* kSupported[] = {
      "KHR_materials_unlit",        "KHR_materials_emissive_strength",
      "KHR_texture_transform",      "KHR_mesh_quantization",
      "KHR_lights_punctual",
#ifdef R3D_HAVE_DRACO
      "KHR_draco_mesh_compression",
#endif
#ifdef R3D_HAVE_MESHOPT
      "EXT_meshopt_compression",
#endif
  };
  for (const char* s : kSupported) {
    if (name == s) return true;
  }
  return false;
}

std::string PrepareGltf(const std::string& data, const std::string& file, DracoPrimitives* draco,
                        MeshoptViews* meshopt) {
  // With exceptions switched off, a syntax error gives a discarded value, and the data goes on
  // unchanged.
  json root = json::parse(JsonText(data), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return data;  // the parser reports it
  if (auto required = root.find("extensionsRequired");
      required != root.end() && required->is_array()) {
    for (const json& e : *required) {
      if (e.is_string() && !ExtensionSupported(e.get<std::string>())) {
        throw LoadError(FormatLoadError(file, "extensionsRequired",
                                        "the model requires the extension " + e.get<std::string>() +
                                            ", which render3d does not draw"));
      }
    }
  }
  bool changed = false;
  if (ExtensionSupported("EXT_meshopt_compression"))
    changed = TakeMeshoptViews(root, file, meshopt);
  // Runs after the meshopt step so that it checks the compressed ranges, which are the ones that
  // will be read, and the shortened fallback buffers.
  CheckBufferViews(root, file);
  if (ExtensionSupported("KHR_draco_mesh_compression")) {
    // The call stands to the left of || so that it still runs when the meshopt step has already
    // changed the file.
    changed = TakeDracoIndices(root, file, draco) || changed;
  }
  // An untouched file is handed on byte for byte rather than written out again from the parsed
  // JSON.
  if (!changed) return data;
  const bool binary = data.size() >= 4 && std::memcmp(data.data(), "glTF", 4) == 0;
  return binary ? ReplaceJsonChunk(data, root.dump()) : root.dump();
}

// Does not return, which lets callers go on after a failed check as if the value were good.
void GltfAccessors::Fail(const std::string& element, const std::string& what) const {
  throw LoadError(FormatLoadError(file_, element, what));
}

// Gives the start and size of a view's bytes, pointing into the model's own buffer rather than a
// copy. `element` names the accessor in messages, since that is what led here.
const std::uint8_t* GltfAccessors::View(int view, const std::string& element,
                                        std::size_t* size) const {
  if (view < 0 || static_cast<size_t>(view) >= model_.bufferViews.size()) {
    Fail(element, "bufferView " + std::to_string(view) + " does not exist");
  }
  const tinygltf::BufferView& v = model_.bufferViews[static_cast<size_t>(view)];
  if (v.buffer < 0 || static_cast<size_t>(v.buffer) >= model_.buffers.size()) {
    Fail(element, "bufferView " + std::to_string(view) + " names no buffer");
  }
  const auto& buffer = model_.buffers[static_cast<size_t>(v.buffer)].data;
  // Measured against the bytes actually loaded, which may be fewer than the JSON declared.
  if (!RangeWithin(v.byteOffset, v.byteLength, buffer.size())) {
    Fail(element, "bufferView " + std::to_string(view) + " extends past its buffer");
  }
  *size = v.byteLength;
  return buffer.data() + v.byteOffset;
}

// The first element of an accessor with its count and stride, or null for an accessor without
// a buffer view (all zeros).
const std::uint8_t* GltfAccessors::Elements(int index, const std::string& element,
                                            std::size_t* count, std::size_t* stride) const {
  // The index is not checked here; Count, Read and ReadIndices each do so before calling.
  const tinygltf::Accessor& a = model_.accessors[static_cast<size_t>(index)];
  const int components = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(a.type));
  const int componentSize = ComponentSize(a.componentType);
  if (components <= 0 || componentSize <= 0) {
    Fail(element, "unsupported component type " + std::to_string(a.componentType));
  }
  // Matrices of one- and two-byte components pad their columns to four bytes.
  size_t elementSize = static_cast<size_t>(components) * static_cast<size_t>(componentSize);
  // Two columns of 2 bytes, each padded to 4, make 8. For a 3x3 matrix, byte columns grow from 3
  // to 4 (12 in all) and short columns from 6 to 8 (24 in all). Short 2x2 columns already fill 4
  // bytes.
  if (a.type == TINYGLTF_TYPE_MAT2 && componentSize == 1) elementSize = 8;
  if (a.type == TINYGLTF_TYPE_MAT3 && componentSize < 4) elementSize = componentSize == 1 ? 12 : 24;
  *count = a.count;
  if (a.bufferView < 0) {
    // Without a view no file data bounds the count, and Read would allocate whatever it says, so a
    // fixed limit applies.
    if (a.count > kMaxZeroAccessorCount) {
      Fail(element, "count " + std::to_string(a.count) + " without a bufferView exceeds " +
                        std::to_string(kMaxZeroAccessorCount));
    }
    *stride = elementSize;
    return nullptr;
  }
  size_t viewSize = 0;
  const std::uint8_t* view = View(a.bufferView, element, &viewSize);
  // A stride of 0 means the elements are tightly packed; otherwise other data may lie between
  // them.
  const size_t viewStride = model_.bufferViews[static_cast<size_t>(a.bufferView)].byteStride;
  *stride = viewStride != 0 ? viewStride : elementSize;
  // Overlapping elements are refused; this also rules out a zero divisor in the range check below.
  if (*stride < elementSize) Fail(element, "byteStride smaller than an element");
  // An empty accessor is skipped, as count - 1 would wrap around.
  if (a.count > 0) {
    // offset + stride * (count - 1) + elementSize <= view size, in steps that cannot wrap.
    const std::uint64_t steps = a.count - 1;
    // Only the last element's own bytes must fit, not a whole stride. With a 100-byte view, offset
    // 4 and 12-byte elements and stride, count 8 ends at 4 + 7 * 12 + 12 = 100 and fits; count 9
    // passes the division (8 <= 96 / 12) but would start its last element at 100 and is refused.
    if (a.byteOffset > viewSize || steps > (viewSize - a.byteOffset) / *stride ||
        !RangeWithin(a.byteOffset + steps * *stride, elementSize, viewSize)) {
      Fail(element, "accessor data (byteOffset " + std::to_string(a.byteOffset) + ", count " +
                        std::to_string(a.count) + ") extends past its bufferView");
    }
  }
  return view + a.byteOffset;
}

// The number of elements without decoding them. Elements is called for its checks as well, so a
// count is not returned for an accessor whose main data runs past its view.
std::size_t GltfAccessors::Count(int index, const std::string& use) const {
  if (auto it = overrides_.find(index); it != overrides_.end()) return it->second.count;
  if (auto it = indexOverrides_.find(index); it != indexOverrides_.end()) return it->second.size();
  if (index < 0 || static_cast<size_t>(index) >= model_.accessors.size()) {
    Fail(use, "accessor " + std::to_string(index) + " does not exist");
  }
  const std::string element = "accessors[" + std::to_string(index) + "] (" + use + ")";
  size_t count, stride;
  Elements(index, element, &count, &stride);
  return count;
}

// Decodes an accessor to floats, `components` per element, with sparse replacements applied. An
// override is returned as it is: neither `types` nor `normalize` is applied to it.
AccessorData GltfAccessors::Read(int index, const std::string& use,
                                 std::initializer_list<int> types, bool normalize) const {
  if (auto it = overrides_.find(index); it != overrides_.end()) return it->second;
  if (index < 0 || static_cast<size_t>(index) >= model_.accessors.size()) {
    Fail(use, "accessor " + std::to_string(index) + " does not exist");
  }
  const tinygltf::Accessor& a = model_.accessors[static_cast<size_t>(index)];
  const std::string element = "accessors[" + std::to_string(index) + "] (" + use + ")";
  if (std::find(types.begin(), types.end(), a.type) == types.end()) {
    Fail(element, "unexpected accessor type " + std::to_string(a.type));
  }
  size_t count, stride;
  const std::uint8_t* data = Elements(index, element, &count, &stride);
  AccessorData out;
  out.count = count;
  out.components = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(a.type));
  // Either the file's flag or the caller's request is enough to scale integers.
  const bool norm = a.normalized || normalize;
  const auto components = static_cast<size_t>(out.components);
  const auto componentSize = static_cast<size_t>(ComponentSize(a.componentType));
  // Matrix columns start on four-byte boundaries.
  const size_t rows = a.type == TINYGLTF_TYPE_MAT2   ? 2
                      : a.type == TINYGLTF_TYPE_MAT3 ? 3
                      : a.type == TINYGLTF_TYPE_MAT4 ? 4
                                                     : components;
  // Rounds a column up to four bytes. In a 3x3 byte matrix a column takes (3 + 3) / 4 * 4 = 4
  // bytes, so component 5 (column 1, row 2) is read at 1 * 4 + 2 = 6. Vectors and scalars do not
  // use this value.
  const size_t columnBytes = (rows * componentSize + 3) / 4 * 4;
  // Zeros are the real values of an accessor without a view, and the base that its sparse entries
  // then replace.
  out.values.assign(count * components, 0.0f);
  if (data) {
    for (size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = data + i * stride;
      for (size_t c = 0; c < components; ++c) {
        const size_t offset = rows == components
                                  ? c * componentSize
                                  : (c / rows) * columnBytes + (c % rows) * componentSize;
        out.values[i * components + c] = Decode(e + offset, a.componentType, norm);
      }
    }
  }
  if (a.sparse.isSparse) {
    const std::string se = element + ".sparse";
    // Replacing more elements than there are is refused; this also bounds the byte sizes computed
    // from n below.
    if (a.sparse.count < 0 || static_cast<size_t>(a.sparse.count) > count) {
      Fail(se,
           "count " + std::to_string(a.sparse.count) + " is outside 0.." + std::to_string(count));
    }
    if (!IsIndexType(a.sparse.indices.componentType)) {
      Fail(se + ".indices", "expected unsigned byte, short or int indices");
    }
    // These offsets are signed and would turn into huge sizes in the casts below.
    if (a.sparse.indices.byteOffset < 0 || a.sparse.values.byteOffset < 0) {
      Fail(se, "expected byteOffset >= 0");
    }
    const auto n = static_cast<size_t>(a.sparse.count);
    const auto indexSize = static_cast<size_t>(ComponentSize(a.sparse.indices.componentType));
    size_t indexViewSize = 0, valueViewSize = 0;
    const std::uint8_t* indices =
        View(a.sparse.indices.bufferView, se + ".indices", &indexViewSize);
    const std::uint8_t* values = View(a.sparse.values.bufferView, se + ".values", &valueViewSize);
    const size_t elementSize = components * componentSize;
    if (!RangeWithin(static_cast<size_t>(a.sparse.indices.byteOffset), n * indexSize,
                     indexViewSize) ||
        !RangeWithin(static_cast<size_t>(a.sparse.values.byteOffset), n * elementSize,
                     valueViewSize)) {
      Fail(se, "sparse data extends past its bufferView");
    }
    indices += a.sparse.indices.byteOffset;
    values += a.sparse.values.byteOffset;
    for (size_t k = 0; k < n; ++k) {
      const std::uint32_t target =
          DecodeIndex(indices + k * indexSize, a.sparse.indices.componentType);
      // The index comes from the file and is used to write into out.values, so it must be checked
      // for each entry. If an index is repeated, the later entry wins.
      if (target >= count) {
        Fail(se + ".indices", "index " + std::to_string(target) + " is outside the " +
                                  std::to_string(count) + " elements");
      }
      for (size_t c = 0; c < components; ++c) {
        out.values[target * components + c] =
            Decode(values + k * elementSize + c * componentSize, a.componentType, norm);
      }
    }
  }
  return out;
}

// Kept apart from Read because floats cannot hold every index: 16777217 would come back as
// 16777216. Like Read, it lets an override win before the accessor is looked up.
std::vector<std::uint32_t> GltfAccessors::ReadIndices(int index, const std::string& use) const {
  if (auto it = indexOverrides_.find(index); it != indexOverrides_.end()) return it->second;
  if (index < 0 || static_cast<size_t>(index) >= model_.accessors.size()) {
    Fail(use, "accessor " + std::to_string(index) + " does not exist");
  }
  const tinygltf::Accessor& a = model_.accessors[static_cast<size_t>(index)];
  const std::string element = "accessors[" + std::to_string(index) + "] (" + use + ")";
  // Sparse index accessors are refused outright, as no replacement step follows here.
  if (a.type != TINYGLTF_TYPE_SCALAR || !IsIndexType(a.componentType) || a.sparse.isSparse) {
    Fail(element, "indices must be unsigned byte, short or int scalars");
  }
  size_t count, stride;
  const std::uint8_t* data = Elements(index, element, &count, &stride);
  // Without a buffer view the indices stay at zero, as glTF defines such an accessor.
  std::vector<std::uint32_t> out(count, 0);
  if (data) {
    for (size_t i = 0; i < count; ++i) out[i] = DecodeIndex(data + i * stride, a.componentType);
  }
  return out;
}

}  // namespace render3d
