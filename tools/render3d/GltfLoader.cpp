// glTF 2.0 models: meshes (triangles, strips and fans), materials (base colour factor and
// texture, alpha, emissive), the node hierarchy, perspective cameras and KHR_lights_punctual.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#define TINYGLTF_NO_INCLUDE_JSON
// The parser expects the JSON library declared first (TINYGLTF_NO_INCLUDE_JSON).
#include <nlohmann/json.hpp>

#include <tiny_gltf.h>

#include "ImageFile.h"
#include "LoadError.h"
#include "SceneLoader.h"
#include "Shapes.h"

namespace render3d {

namespace {

namespace fs = std::filesystem;

// File access for the parser: bounded reads, no path expansion, no writes.
bool FileExists(const std::string& path, void*) {
  // The error_code overload makes an unreadable path count as absent instead of throwing through
  // the parser.
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}
std::string ExpandFilePath(const std::string& path, void*) { return path; }
bool ReadWholeFile(std::vector<unsigned char>* out, std::string* err, const std::string& path,
                   void*) {
  // The parser expects failure as a return value with text in err, so a LoadError from the bounded
  // read is converted here.
  try {
    const std::string data = ReadFileLimited(path, kMaxGltfFileBytes, "");
    out->assign(data.begin(), data.end());
    return true;
  } catch (const LoadError& e) {
    if (err) *err += e.what();
    return false;
  }
}
bool WriteWholeFile(std::string* err, const std::string&, const std::vector<unsigned char>&,
                    void*) {
  if (err) *err += "writing is not supported";
  return false;
}
// Keeps the encoded bytes; the tool decodes them itself once it knows the image is used.
bool KeepImageBytes(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
                    const unsigned char* bytes, int size, void*) {
  image->image.assign(bytes, bytes + size);
  image->width = -1;  // marks "encoded bytes", not pixels
  return true;
}

// State of one model while it is converted. The cached image numbers are positions in a scene's
// image list, so a context must stay with the scene it was first used with.
struct GltfContext {
  std::string file;     // the glTF file, for messages
  std::string baseDir;  // for external images
  tinygltf::Model model;
  std::map<std::pair<int, bool>, int> images;  // glTF image (and mask use) -> scene image
};

// Being noreturn, it lets callers carry on after a check without a return of their own.
[[noreturn]] void Fail(const GltfContext& g, const std::string& element, const std::string& what) {
  throw LoadError(FormatLoadError(g.file, element, what));
}

// Picks the binary or the JSON form from the first four bytes, not from the file's extension.
// Relative references are resolved against baseDir.
tinygltf::Model Parse(const std::string& data, const std::string& file,
                      const std::string& baseDir) {
  tinygltf::TinyGLTF loader;
  loader.SetFsCallbacks({&FileExists, &ExpandFilePath, &ReadWholeFile, &WriteWholeFile, nullptr});
  loader.SetImageLoader(&KeepImageBytes, nullptr);
  tinygltf::Model model;
  std::string err, warn;
  bool ok = false;
  try {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // The parser takes the length as a 32-bit number, so a larger input is refused before the cast
    // would cut it short.
    if (data.size() > 0xFFFFFFFFu) throw LoadError(FormatLoadError(file, "", "file too large"));
    const auto size = static_cast<unsigned int>(data.size());
    if (data.size() >= 4 && std::memcmp(data.data(), "glTF", 4) == 0) {
      ok = loader.LoadBinaryFromMemory(&model, &err, &warn, bytes, size, baseDir);
    } else {
      ok = loader.LoadASCIIFromString(&model, &err, &warn, data.data(), size, baseDir);
    }
  } catch (const LoadError&) {
    throw;
  } catch (const std::exception& e) {
    err = e.what();
    ok = false;
  }
  if (!ok) {
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    // Trailing line breaks are gone by now; inner ones become semicolons so that the message stays
    // on one line. "a\nb\n" ends up as "a;b".
    for (char& c : err) {
      if (c == '\n') c = ';';
    }
    throw LoadError(FormatLoadError(
        file, "",
        "not a valid glTF 2.0 file: " + (err.empty() ? std::string("parse error") : err)));
  }
  return model;
}

// Reads element i of an accessor as `n` floats, normalising integer components when the
// accessor says so (or when `normalizeInts` is set, as colours and texture coordinates need).
class AccessorReader {
 public:
  // Makes the range checks for the whole accessor once, so that Component and Index can read
  // without checking. In return, callers must keep i below Count() and c below Components().
  AccessorReader(const GltfContext& g, int index, const std::string& element,
                 std::initializer_list<int> types)
      : g_(g), element_(element) {
    const auto& m = g.model;
    if (index < 0 || static_cast<size_t>(index) >= m.accessors.size()) {
      Fail(g, element, "accessor " + std::to_string(index) + " does not exist");
    }
    const tinygltf::Accessor& a = m.accessors[static_cast<size_t>(index)];
    // Later messages name both the accessor and its use, such as accessors[3]
    // (meshes[0].primitives[0].POSITION).
    element_ = "accessors[" + std::to_string(index) + "] (" + element + ")";
    if (a.sparse.isSparse) Fail(g, element_, "sparse accessors are not supported");
    bool typeOk = false;
    for (int t : types) typeOk = typeOk || a.type == t;
    if (!typeOk) Fail(g, element_, "unexpected accessor type " + std::to_string(a.type));
    components_ = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(a.type));
    componentType_ = a.componentType;
    const int componentSize =
        tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(componentType_));
    // Doubles are refused because Component has no case for them; its default branch would read
    // four of their eight bytes as an integer.
    if (components_ <= 0 || componentSize <= 0 ||
        componentType_ == TINYGLTF_COMPONENT_TYPE_DOUBLE) {
      Fail(g, element_, "unsupported component type " + std::to_string(componentType_));
    }
    normalized_ = a.normalized;
    count_ = a.count;
    if (a.bufferView < 0 || static_cast<size_t>(a.bufferView) >= m.bufferViews.size()) {
      Fail(g, element_, "expected a bufferView");
    }
    const tinygltf::BufferView& view = m.bufferViews[static_cast<size_t>(a.bufferView)];
    if (view.buffer < 0 || static_cast<size_t>(view.buffer) >= m.buffers.size()) {
      Fail(g, element_, "bufferView " + std::to_string(a.bufferView) + " names no buffer");
    }
    const auto& buffer = m.buffers[static_cast<size_t>(view.buffer)].data;
    elementSize_ = static_cast<size_t>(components_) * static_cast<size_t>(componentSize);
    // A byteStride of 0 means that elements follow each other without gaps. Three floats then give
    // a stride of 12.
    stride_ = view.byteStride != 0 ? view.byteStride : elementSize_;
    if (stride_ < elementSize_) Fail(g, element_, "byteStride smaller than an element");
    // The whole range must lie inside the view and the view inside the buffer.
    const unsigned long long viewEnd =
        static_cast<unsigned long long>(view.byteOffset) + view.byteLength;
    if (viewEnd > buffer.size()) Fail(g, element_, "bufferView extends past its buffer");
    // The last element needs only its own size, not a full stride: 3 elements of 12 bytes at
    // stride 32 need 2 * 32 + 12 = 76 bytes. An empty accessor skips the test because count_ - 1
    // would wrap around.
    if (count_ > 0) {
      const unsigned long long need = static_cast<unsigned long long>(a.byteOffset) +
                                      static_cast<unsigned long long>(stride_) * (count_ - 1) +
                                      elementSize_;
      if (count_ > (1ull << 40) || need > view.byteLength) {
        Fail(g, element_, "accessor data extends past its bufferView");
      }
    }
    // Points straight into the model's buffer without a copy, so the model must outlive the reader
    // and its buffers must not change meanwhile.
    data_ = buffer.data() + view.byteOffset + a.byteOffset;
  }

  size_t Count() const { return count_; }
  int Components() const { return components_; }

  // Returns component c of element i as a float. Integers are scaled when the accessor or the
  // caller asks for it: an unsigned byte of 255 becomes 1, and without scaling it stays 255.
  float Component(size_t i, int c, bool normalizeInts) const {
    const unsigned char* p =
        data_ + i * stride_ +
        static_cast<size_t>(c) * (elementSize_ / static_cast<size_t>(components_));
    const bool norm = normalized_ || normalizeInts;
    switch (componentType_) {
      case TINYGLTF_COMPONENT_TYPE_FLOAT: {
        float f;
        // Copied byte by byte because the stride and offsets need not leave the value aligned for
        // a direct read.
        std::memcpy(&f, p, 4);
        return f;
      }
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
        return norm ? p[0] / 255.0f : p[0];
      case TINYGLTF_COMPONENT_TYPE_BYTE: {
        const auto v = static_cast<signed char>(p[0]);
        // The signed range has one more value below zero than above: -128 / 127 is slightly less
        // than -1, so the result is held at -1. Signed shorts are treated alike.
        return norm ? std::max(v / 127.0f, -1.0f) : v;
      }
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return norm ? v / 65535.0f : v;
      }
      case TINYGLTF_COMPONENT_TYPE_SHORT: {
        std::int16_t v;
        std::memcpy(&v, p, 2);
        return norm ? std::max(v / 32767.0f, -1.0f) : v;
      }
      default: {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return static_cast<float>(v);
      }
    }
  }

  // Reads an index as an exact integer. Going through Component would lose precision, since a
  // float cannot hold each whole number above 16777216.
  std::uint32_t Index(size_t i) const {
    const unsigned char* p = data_ + i * stride_;
    switch (componentType_) {
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
        return p[0];
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
        std::uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
      }
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
      }
      default:
        Fail(g_, element_, "indices must be unsigned byte, short or int");
    }
  }

 private:
  const GltfContext& g_;
  std::string element_;
  int components_ = 0;
  int componentType_ = 0;
  bool normalized_ = false;
  size_t count_ = 0;
  size_t elementSize_ = 0;
  size_t stride_ = 0;
  const unsigned char* data_ = nullptr;
};

// Returns the position in scene->images of a texture's picture, decoding it on first use. Textures
// that share an image source get the same entry, because the cache is keyed by source and not by
// texture.
int SceneImage(GltfContext& g, Scene* scene, int textureIndex, const std::string& element) {
  const auto& m = g.model;
  if (textureIndex < 0 || static_cast<size_t>(textureIndex) >= m.textures.size()) {
    Fail(g, element, "texture " + std::to_string(textureIndex) + " does not exist");
  }
  const int source = m.textures[static_cast<size_t>(textureIndex)].source;
  if (source < 0 || static_cast<size_t>(source) >= m.images.size()) {
    Fail(g, "textures[" + std::to_string(textureIndex) + "]", "expected an image source");
  }
  auto it = g.images.find({source, false});
  if (it != g.images.end()) return it->second;
  const tinygltf::Image& img = m.images[static_cast<size_t>(source)];
  const std::string imageElement = "images[" + std::to_string(source) + "]";
  Image decoded;
  // Bytes are present when KeepImageBytes stored them for an embedded picture. Otherwise the URI
  // is taken as a file path, relative to the model's directory unless it is absolute.
  if (!img.image.empty()) {
    decoded = DecodeImage(img.image.data(), img.image.size(), g.file + "#" + imageElement);
  } else if (!img.uri.empty()) {
    fs::path p = fs::path(img.uri);
    if (p.is_relative()) p = fs::path(g.baseDir) / p;
    decoded =
        LoadImageFile(p.lexically_normal().string(), FormatLoadError(g.file, imageElement, ""));
  } else {
    Fail(g, imageElement, "expected image data");
  }
  scene->images.push_back(std::move(decoded));
  const int index = static_cast<int>(scene->images.size() - 1);
  g.images[{source, false}] = index;
  return index;
}

// Builds a new scene material on each call, adding its texture to the scene if needed. A negative
// index stands for a primitive without a material.
Material ConvertMaterial(GltfContext& g, Scene* scene, int index, bool vertexColors) {
  Material out;
  if (index < 0) {
    // The glTF default material is white and opaque; vertex colours, when given, replace it.
    out.name = "default";
    out.hasColors = !vertexColors;
    return out;
  }
  const auto& m = g.model;
  if (static_cast<size_t>(index) >= m.materials.size()) {
    Fail(g, "materials[" + std::to_string(index) + "]", "material does not exist");
  }
  const tinygltf::Material& src = m.materials[static_cast<size_t>(index)];
  const std::string element = "materials[" + std::to_string(index) + "]";
  out.name = src.name.substr(0, 259);
  const auto& f = src.pbrMetallicRoughness.baseColorFactor;
  // A factor of any other length leaves the material's defaults in place. Its fourth number counts
  // only in BLEND mode; in the other modes the material is fully opaque.
  if (f.size() == 4) {
    out.diffuse = {float(f[0]), float(f[1]), float(f[2])};
    out.alpha = src.alphaMode == "BLEND" ? float(std::clamp(f[3], 0.0, 1.0)) : 1.0f;
  }
  // The finite test has to come first, since std::clamp passes a NaN through unchanged. Ambient is
  // copied afterwards and so gets the cleaned values.
  for (float& c : out.diffuse) c = std::clamp(std::isfinite(c) ? c : 0.0f, 0.0f, 1.0f);
  out.ambient = out.diffuse;
  if (src.emissiveFactor.size() == 3) {
    for (int i = 0; i < 3; ++i)
      out.emissive[i] = float(std::clamp(src.emissiveFactor[i], 0.0, 1.0));
  }
  const int tex = src.pbrMetallicRoughness.baseColorTexture.index;
  if (tex >= 0)
    out.texture = SceneImage(g, scene, tex, element + ".pbrMetallicRoughness.baseColorTexture");
  return out;
}

// A node together with its matrix to world space, in which the matrices of its parents are already
// included.
struct NodeInstance {
  int node;
  Matrix world;
};

// A full matrix takes precedence over separate translation, rotation and scale. Of those three,
// any that the file leaves out keeps the default in Transform.
Matrix LocalMatrix(const tinygltf::Node& n) {
  if (n.matrix.size() == 16) {
    // glTF stores column-major matrices for column vectors: the same 16 numbers are the
    // row-major matrix for row vectors.
    Matrix m;
    for (int i = 0; i < 16; ++i) m[i] = static_cast<float>(n.matrix[i]);
    return m;
  }
  Transform t;
  if (n.translation.size() == 3)
    t.translation = {n.translation[0], n.translation[1], n.translation[2]};
  if (n.rotation.size() == 4)
    t.rotation = Normalized({n.rotation[0], n.rotation[1], n.rotation[2], n.rotation[3]});
  if (n.scale.size() == 3) t.scale = {n.scale[0], n.scale[1], n.scale[2]};
  return ComposeMatrix(t);
}

// Every node of the default scene (or of all root nodes when the file has no scene) with its
// world matrix, parents before children. A node reached twice is refused (the hierarchy must
// be a forest), which also bounds the walk.
std::vector<NodeInstance> WalkNodes(const GltfContext& g) {
  const auto& m = g.model;
  std::vector<int> roots;
  if (!m.scenes.empty()) {
    // Without a default scene the first one is used.
    const int s = m.defaultScene >= 0 ? m.defaultScene : 0;
    if (static_cast<size_t>(s) >= m.scenes.size()) Fail(g, "scene", "default scene does not exist");
    roots = m.scenes[static_cast<size_t>(s)].nodes;
  } else {
    // Without scenes, the roots are the nodes that no other node lists as a child. Child numbers
    // out of range are passed over here and refused by the walk below when it reaches them.
    std::vector<bool> child(m.nodes.size(), false);
    for (const auto& n : m.nodes) {
      for (int c : n.children) {
        if (c >= 0 && static_cast<size_t>(c) < child.size()) child[static_cast<size_t>(c)] = true;
      }
    }
    for (size_t i = 0; i < m.nodes.size(); ++i) {
      if (!child[i]) roots.push_back(static_cast<int>(i));
    }
  }
  std::vector<NodeInstance> out;
  std::vector<bool> seen(m.nodes.size(), false);
  std::vector<NodeInstance> stack;
  // The stack hands back the last entry first, so roots and children are pushed in reverse to be
  // visited in file order. Keeping an explicit stack also means that a deep hierarchy does not use
  // up the call stack.
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back({*it, IdentityMatrix()});
  while (!stack.empty()) {
    NodeInstance cur = stack.back();
    stack.pop_back();
    if (cur.node < 0 || static_cast<size_t>(cur.node) >= m.nodes.size()) {
      Fail(g, "nodes[" + std::to_string(cur.node) + "]", "node does not exist");
    }
    if (seen[static_cast<size_t>(cur.node)]) {
      Fail(g, "nodes[" + std::to_string(cur.node) + "]", "node is reached twice; expected a tree");
    }
    seen[static_cast<size_t>(cur.node)] = true;
    const tinygltf::Node& n = m.nodes[static_cast<size_t>(cur.node)];
    // With row vectors the local matrix comes first and the parent's second. A child moved by 1
    // under a parent scaled by 2 ends up at 2; the other order would leave it at 1.
    cur.world = Multiply(LocalMatrix(n), cur.world);
    out.push_back(cur);
    for (auto c = n.children.rbegin(); c != n.children.rend(); ++c)
      stack.push_back({*c, cur.world});
  }
  return out;
}

// Appends the primitives of mesh `meshIndex` to `o`, positions transformed by `world`.
void AppendMesh(GltfContext& g, Scene* scene, int meshIndex, const Matrix& world, Object* o) {
  // Each drawable primitive adds its vertices, one part and one material to the object. Anything
  // already in the object stays, so several meshes can be gathered into one by repeated calls.
  const auto& m = g.model;
  if (meshIndex < 0 || static_cast<size_t>(meshIndex) >= m.meshes.size()) {
    Fail(g, "meshes[" + std::to_string(meshIndex) + "]", "mesh does not exist");
  }
  // Normals take the inverse transpose of the upper 3x3; a mirroring matrix flips the winding.
  const float* w = world.data();
  const double a = w[0], b = w[1], c = w[2], d = w[4], e = w[5], f = w[6], gg = w[8], h = w[9],
               i = w[10];
  const double det = a * (e * i - f * h) - b * (d * i - f * gg) + c * (d * h - e * gg);
  // The cofactors equal the inverse transpose times the determinant, which gives the direction
  // without a division and so also works for a flattened matrix. Stretching x by 2 gives the
  // diagonal 1, 2, 2, which turns a normal along (1, 1, 0) to (1, 2, 0).
  const double cof[9] = {e * i - f * h,    -(d * i - f * gg), d * h - e * gg,
                         -(b * i - c * h), a * i - c * gg,    -(a * h - b * gg),
                         b * f - c * e,    -(a * f - c * d),  a * e - b * d};
  const bool mirrored = det < 0;
  const tinygltf::Mesh& mesh = m.meshes[static_cast<size_t>(meshIndex)];
  for (size_t p = 0; p < mesh.primitives.size(); ++p) {
    const tinygltf::Primitive& prim = mesh.primitives[p];
    const std::string element =
        "meshes[" + std::to_string(meshIndex) + "].primitives[" + std::to_string(p) + "]";
    // A negative mode means that the file gave none, for which glTF prescribes triangles.
    const int mode = prim.mode < 0 ? TINYGLTF_MODE_TRIANGLES : prim.mode;
    if (mode != TINYGLTF_MODE_TRIANGLES && mode != TINYGLTF_MODE_TRIANGLE_STRIP &&
        mode != TINYGLTF_MODE_TRIANGLE_FAN) {
      scene->warnings.push_back(FormatLoadError(g.file, element, "points and lines are not drawn"));
      continue;
    }
    auto attr = prim.attributes.find("POSITION");
    if (attr == prim.attributes.end()) Fail(g, element, "expected a POSITION attribute");
    const AccessorReader pos(g, attr->second, element + ".POSITION", {TINYGLTF_TYPE_VEC3});
    const size_t n = pos.Count();
    if (o->vertices.size() + n > kMaxVerticesPerObject) Fail(g, element, "too many vertices");
    // All primitives share the object's one vertex list, so base marks where this one starts and
    // is added to its indices later.
    const size_t base = o->vertices.size();
    o->vertices.resize(base + n);
    for (size_t k = 0; k < n; ++k) {
      Vertex& v = o->vertices[base + k];
      const float x = pos.Component(k, 0, false), y = pos.Component(k, 1, false),
                  z = pos.Component(k, 2, false);
      for (int r = 0; r < 3; ++r)
        v.position[r] = x * w[r] + y * w[4 + r] + z * w[8 + r] + w[12 + r];
    }
    // Applies an attribute to this primitive's vertices if it is present and tells the caller
    // whether it was. The count must equal that of POSITION, because the loop visits exactly those
    // n vertices.
    auto optional = [&](const char* name, std::initializer_list<int> types, auto&& apply) {
      auto it = prim.attributes.find(name);
      if (it == prim.attributes.end()) return false;
      const AccessorReader r(g, it->second, element + "." + name, types);
      if (r.Count() != n) Fail(g, element + "." + name, "expected as many elements as POSITION");
      for (size_t k = 0; k < n; ++k) apply(r, k, o->vertices[base + k]);
      return true;
    };
    const bool hasNormals =
        optional("NORMAL", {TINYGLTF_TYPE_VEC3}, [&](const AccessorReader& r, size_t k, Vertex& v) {
          const double x = r.Component(k, 0, false), y = r.Component(k, 1, false),
                       z = r.Component(k, 2, false);
          double nx = x * cof[0] + y * cof[3] + z * cof[6];
          double ny = x * cof[1] + y * cof[4] + z * cof[7];
          double nz = x * cof[2] + y * cof[5] + z * cof[8];
          // The cofactors carry the sign of the determinant. For a mirror in x they are 1, -1, -1,
          // which leaves the normal (1, 0, 0) as it is; the negation gives the correct (-1, 0, 0).
          if (det < 0) nx = -nx, ny = -ny, nz = -nz;
          const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
          // A normal that collapses to zero length or is not finite is replaced by +z, which
          // avoids dividing by zero.
          v.normal = len > 0 && std::isfinite(len)
                         ? Vec3{float(nx / len), float(ny / len), float(nz / len)}
                         : Vec3{0, 0, 1};
        });
    optional("TEXCOORD_0", {TINYGLTF_TYPE_VEC2}, [&](const AccessorReader& r, size_t k, Vertex& v) {
      v.uv = {r.Component(k, 0, true), r.Component(k, 1, true)};
    });
    const bool hasColors = optional("COLOR_0", {TINYGLTF_TYPE_VEC3, TINYGLTF_TYPE_VEC4},
                                    [&](const AccessorReader& r, size_t k, Vertex& v) {
                                      // Three-component colours write three channels only, and the
                                      // fourth keeps the vertex's default.
                                      for (int ch = 0; ch < r.Components(); ++ch) {
                                        const float value = r.Component(k, ch, true);
                                        v.color[static_cast<size_t>(ch)] = std::clamp(
                                            std::isfinite(value) ? value : 0.0f, 0.0f, 1.0f);
                                      }
                                    });
    // Index list of the primitive (implicit 0..n-1 without indices), then triangles.
    std::vector<std::uint32_t> list;
    if (prim.indices >= 0) {
      const AccessorReader idx(g, prim.indices, element + ".indices", {TINYGLTF_TYPE_SCALAR});
      if (idx.Count() > 3 * kMaxTriangles) Fail(g, element, "too many indices");
      list.resize(idx.Count());
      for (size_t k = 0; k < list.size(); ++k) {
        list[k] = idx.Index(k);
        // Checked before base is added, so a primitive cannot refer to vertices of another one or
        // past the end of the list.
        if (list[k] >= n) {
          Fail(g, element + ".indices",
               "index " + std::to_string(list[k]) + " at " + std::to_string(k) +
                   " is outside the " + std::to_string(n) + " vertices");
        }
      }
    } else {
      list.resize(n);
      for (size_t k = 0; k < n; ++k) list[k] = static_cast<std::uint32_t>(k);
    }
    Part part;
    // Swapping two corners undoes the reversal of the winding that a mirroring matrix causes, so
    // front faces stay in front.
    auto add = [&](std::uint32_t i0, std::uint32_t i1, std::uint32_t i2) {
      if (mirrored) std::swap(i1, i2);
      part.indices.insert(part.indices.end(), {static_cast<std::uint32_t>(base + i0),
                                               static_cast<std::uint32_t>(base + i1),
                                               static_cast<std::uint32_t>(base + i2)});
    };
    if (mode == TINYGLTF_MODE_TRIANGLES) {
      // One or two indices left over at the end form no triangle and are dropped: 7 indices give 2
      // triangles.
      for (size_t k = 0; k + 2 < list.size(); k += 3) add(list[k], list[k + 1], list[k + 2]);
    } else if (mode == TINYGLTF_MODE_TRIANGLE_STRIP) {
      // Each further index forms a triangle with the two before it, which reverses the winding
      // every second time. The odd steps swap the first two corners to correct this: 0, 1, 2, 3
      // gives (0, 1, 2) and (2, 1, 3).
      for (size_t k = 0; k + 2 < list.size(); ++k) {
        if (k % 2 == 0) {
          add(list[k], list[k + 1], list[k + 2]);
        } else {
          add(list[k + 1], list[k], list[k + 2]);
        }
      }
    } else {
      // All triangles of a fan share the first vertex: 0, 1, 2, 3 gives (0, 1, 2) and (0, 2, 3).
      for (size_t k = 1; k + 1 < list.size(); ++k) add(list[0], list[k], list[k + 1]);
    }
    // Each primitive gets its own copy of the material, even when two name the same one, because
    // the result also depends on whether the primitive has vertex colours.
    o->materials.push_back(ConvertMaterial(g, scene, prim.material, hasColors));
    part.material = static_cast<int>(o->materials.size() - 1);
    o->parts.push_back(std::move(part));
    if (!hasNormals) {
      // Normals of this primitive only, from its own triangles.
      Object tmp;
      tmp.vertices.assign(o->vertices.begin() + static_cast<std::ptrdiff_t>(base),
                          o->vertices.end());
      tmp.parts.push_back(o->parts.back());
      // The temporary object starts at vertex 0, so the offset is taken out again: with base 24,
      // index 25 becomes 1. Its positions and winding are already transformed, and the normals
      // need no further conversion.
      for (auto& idx : tmp.parts[0].indices) idx -= static_cast<std::uint32_t>(base);
      ComputeNormals(&tmp);
      for (size_t k = 0; k < n; ++k) o->vertices[base + k].normal = tmp.vertices[k].normal;
    }
  }
}

// Rows 0 to 2 of a world matrix are the node's x, y and z axes, and row 3 is its position.
Vec3 Row(const Matrix& m, int r) {
  return {m[static_cast<size_t>(r * 4)], m[static_cast<size_t>(r * 4 + 1)],
          m[static_cast<size_t>(r * 4 + 2)]};
}

Vec3 Normalize(Vec3 v) {
  const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // The negated comparison also catches a NaN length, which a plain len <= 0 would let through.
  if (!(len > 0) || !std::isfinite(len)) return {0, 0, -1};
  return {v[0] / len, v[1] / len, v[2] / len};
}

}  // namespace

// Gathers the whole model into one object: each node's world matrix is worked into the vertex
// positions and the hierarchy is gone afterwards. The model's cameras and lights are not read.
void AppendGltfMeshes(const std::string& path, const std::string& context, Scene* scene,
                      Object* object) {
  GltfContext g;
  g.file = path;
  g.baseDir = fs::path(path).parent_path().string();
  try {
    g.model = Parse(ReadFileLimited(path, kMaxGltfFileBytes, ""), path, g.baseDir);
    for (const NodeInstance& ni : WalkNodes(g)) {
      const tinygltf::Node& n = g.model.nodes[static_cast<size_t>(ni.node)];
      if (n.mesh >= 0) AppendMesh(g, scene, n.mesh, ni.world, object);
    }
  } catch (const LoadError& e) {
    // The caller's context, when given, goes in front of the message, so that the error names the
    // place that refers to the model as well as the model itself.
    throw LoadError(context.empty() ? std::string(e.what()) : context + ": " + e.what());
  }
  // A model made only of points and lines gets here with warnings but no parts, and is refused.
  if (object->parts.empty()) {
    throw LoadError(FormatLoadError(context, path, "the model has no triangles to draw"));
  }
}

// Makes a separate object for each node with a mesh and keeps the node's matrix in its transform,
// unlike AppendGltfMeshes. A mesh used by two nodes is therefore converted twice. A camera and a
// light are added when the file brings none.
Scene ParseGltfScene(const std::string& data, const std::string& file, const std::string& baseDir) {
  Scene scene;
  scene.file = file;
  GltfContext g;
  g.file = file;
  g.baseDir = baseDir;
  g.model = Parse(data, file, baseDir);
  const auto& m = g.model;
  // The box starts inside out so that the first vertex sets both ends. If lo is still above hi at
  // the end, there were no vertices.
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  for (const NodeInstance& ni : WalkNodes(g)) {
    const tinygltf::Node& n = m.nodes[static_cast<size_t>(ni.node)];
    const std::string element = "nodes[" + std::to_string(ni.node) + "]";
    if (n.mesh >= 0) {
      Object o;
      o.name = (n.name.empty() ? element : n.name).substr(0, 259);
      o.transform.matrix = ni.world;
      // The identity keeps the vertices in the node's own space, since the transform set above
      // already places them. Passing ni.world here as well would apply it twice.
      AppendMesh(g, &scene, n.mesh, IdentityMatrix(), &o);
      for (const Vertex& v : o.vertices) {
        for (int r = 0; r < 3; ++r) {
          // The stored positions are local, so the box around the model needs them moved to world
          // space first.
          const float x = v.position[0] * ni.world[static_cast<size_t>(r)] +
                          v.position[1] * ni.world[static_cast<size_t>(4 + r)] +
                          v.position[2] * ni.world[static_cast<size_t>(8 + r)] +
                          ni.world[static_cast<size_t>(12 + r)];
          lo[r] = std::min(lo[r], x);
          hi[r] = std::max(hi[r], x);
        }
      }
      // A mesh whose primitives were all skipped leaves no parts, and no object is added for it.
      if (!o.parts.empty()) scene.objects.push_back(std::move(o));
    }
    if (n.camera >= 0) {
      if (static_cast<size_t>(n.camera) >= m.cameras.size()) {
        Fail(g, element, "camera " + std::to_string(n.camera) + " does not exist");
      }
      const tinygltf::Camera& cam = m.cameras[static_cast<size_t>(n.camera)];
      const std::string ce = "cameras[" + std::to_string(n.camera) + "]";
      if (cam.type != "perspective") {
        scene.warnings.push_back(FormatLoadError(file, ce, "only perspective cameras are used"));
      } else {
        const auto& p = cam.perspective;
        // Written as negated comparisons so that NaN values are refused too. The angle is in
        // radians.
        if (!(p.yfov > 0 && p.yfov < 3.14) || !(p.znear > 0)) {
          Fail(g, ce, "expected yfov in 0..pi and znear > 0");
        }
        Camera c;
        c.name = (cam.name.empty() ? ce : cam.name).substr(0, 259);
        // The camera looks along its node's -z with +y up.
        c.eye = Row(ni.world, 3);
        // Row 2 is the node's +z axis, which points away from the view. Subtracting it below puts
        // the target one unit in front of the eye.
        const Vec3 forward = Normalize(Row(ni.world, 2));
        c.target = {c.eye[0] - forward[0], c.eye[1] - forward[1], c.eye[2] - forward[2]};
        c.up = Normalize(Row(ni.world, 1));
        c.fovDegrees = static_cast<float>(p.yfov * 180.0 / 3.14159265358979323846);
        // An aspect ratio missing from the file is passed on as 0.
        c.aspect = p.aspectRatio > 0 ? static_cast<float>(p.aspectRatio) : 0.0f;
        c.nearPlane = static_cast<float>(p.znear);
        // Without a usable far plane 1000 is assumed. If the near plane lies at or beyond that,
        // the next line moves the far plane out: a near distance of 2000 gives 2000000.
        c.farPlane = p.zfar > p.znear ? static_cast<float>(p.zfar) : 1000.0f;
        if (!(c.farPlane > c.nearPlane)) c.farPlane = c.nearPlane * 1000.0f;
        scene.cameras.push_back(c);
      }
    }
    auto ext = n.extensions.find("KHR_lights_punctual");
    if (ext != n.extensions.end() && ext->second.IsObject() && ext->second.Has("light")) {
      const tinygltf::Value& li = ext->second.Get("light");
      // A value that is not a number becomes -1, which the range check below refuses.
      const int index = li.IsNumber() || li.IsInt() ? li.GetNumberAsInt() : -1;
      if (index < 0 || static_cast<size_t>(index) >= m.lights.size()) {
        Fail(g, element + ".extensions.KHR_lights_punctual",
             "light " + std::to_string(index) + " does not exist");
      }
      const tinygltf::Light& src = m.lights[static_cast<size_t>(index)];
      const std::string le = "KHR_lights_punctual.lights[" + std::to_string(index) + "]";
      Light l;
      if (src.type == "directional") {
        l.type = LightType::kDirectional;
      } else if (src.type == "point") {
        l.type = LightType::kPoint;
      } else if (src.type == "spot") {
        l.type = LightType::kSpot;
      } else {
        Fail(g, le, "expected type directional, point or spot");
      }
      if (src.color.size() == 3) {
        for (int k = 0; k < 3; ++k) l.color[k] = float(std::clamp(src.color[k], 0.0, 1.0));
      }
      // The file's intensity is held to 0..10000 and multiplied by 100, so 1 becomes 100.
      l.intensity = static_cast<float>(std::clamp(src.intensity, 0.0, 1e4) * 100.0);
      l.position = Row(ni.world, 3);
      const Vec3 z = Normalize(Row(ni.world, 2));
      // A light shines along its node's -z axis, hence the reversed z row.
      l.direction = {-z[0], -z[1], -z[2]};
      // Punctual point and spot lights fall off with the inverse square of the distance.
      l.attenuation =
          l.type == LightType::kDirectional ? Attenuation::kConstant : Attenuation::kQuadratic;
      // glTF cone angles are measured from the axis; the renderer's angles span the whole cone.
      l.innerAngle =
          static_cast<float>(2 * src.spot.innerConeAngle * 180.0 / 3.14159265358979323846);
      // An outer angle of pi / 4 from the axis becomes a full cone of 90 degrees. The check that
      // follows runs for each light type, not just for spots.
      l.outerAngle =
          static_cast<float>(2 * src.spot.outerConeAngle * 180.0 / 3.14159265358979323846);
      if (!(l.innerAngle >= 0 && l.outerAngle <= 180 && l.innerAngle <= l.outerAngle)) {
        Fail(g, le, "expected 0 <= innerConeAngle <= outerConeAngle <= pi/2");
      }
      scene.lights.push_back(l);
    }
  }
  if (scene.cameras.empty()) {
    // Frames the whole model: 45 degrees vertical field of view, looking down -z.
    Camera c;
    c.name = "default";
    // A scene without vertices gets a box from -1 to 1, so that the camera below still has
    // something to frame.
    if (lo[0] > hi[0]) {
      lo[0] = lo[1] = lo[2] = -1;
      hi[0] = hi[1] = hi[2] = 1;
    }
    const Vec3 centre{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
    const float dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
    // Half the box's diagonal is the radius of a sphere around the whole model. The lower bound
    // keeps the distance above zero when the model is a single point.
    const float radius = std::max(0.5f * std::sqrt(dx * dx + dy * dy + dz * dz), 1e-3f);
    // At radius / sin(half the angle) the sphere just touches the edges of the view, and the
    // factor 1.1 leaves a margin. A radius of 1 gives about 2.87, with the near plane at 1.37 and
    // the far plane at 4.87.
    const float distance = radius / std::sin(22.5f * 3.14159265f / 180.0f) * 1.1f;
    c.target = centre;
    c.eye = {centre[0], centre[1], centre[2] + distance};
    c.nearPlane = std::max(distance - radius * 1.5f, distance * 0.01f);
    c.farPlane = distance + radius * 2.0f;
    scene.cameras.push_back(c);
    scene.defaultCamera = true;
  }
  if (scene.lights.empty()) {
    // A white light from above, to the right and in front of the default view.
    Light l;
    l.type = LightType::kDirectional;
    l.direction = {-0.4f, -0.6f, -1.0f};
    scene.lights.push_back(l);
    scene.defaultLight = true;
  }
  // Comes last so that the check sees the finished scene, including the camera and light added
  // above.
  CheckSceneLimits(scene);
  return scene;
}

}  // namespace render3d
