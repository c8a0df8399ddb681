// glTF 2.0 models: meshes (triangles, strips and fans), materials (base colour factor and
// texture, alpha, emissive), the node hierarchy, perspective cameras and KHR_lights_punctual.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "GltfAccessors.h"
#include "GltfParser.h"
#include "ImageFile.h"
#include "LoadError.h"
#include "SceneLoader.h"
#include "Shapes.h"

namespace render3d {

namespace {

namespace fs = std::filesystem;

// File access for the parser: bounded reads, no path expansion, no writes.
bool FileExists(const std::string& path, void*) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}
std::string ExpandFilePath(const std::string& path, void*) { return path; }
bool ReadWholeFile(std::vector<unsigned char>* out, std::string* err, const std::string& path,
                   void*) {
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

struct GltfContext {
  std::string file;     // the glTF file, for messages
  std::string baseDir;  // for external images
  tinygltf::Model model;
  std::unique_ptr<GltfAccessors> accessors;
  std::map<std::pair<int, bool>, int> images;  // glTF image (and mask use) -> scene image
};

[[noreturn]] void Fail(const GltfContext& g, const std::string& element, const std::string& what) {
  throw LoadError(FormatLoadError(g.file, element, what));
}

tinygltf::Model Parse(const std::string& data, const std::string& file,
                      const std::string& baseDir) {
  tinygltf::TinyGLTF loader;
  loader.SetFsCallbacks({&FileExists, &ExpandFilePath, &ReadWholeFile, &WriteWholeFile, nullptr});
  loader.SetImageLoader(&KeepImageBytes, nullptr);
  tinygltf::Model model;
  std::string err, warn;
  bool ok = false;
  CheckBufferViews(GltfJsonText(data), file);
  try {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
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
    for (char& c : err) {
      if (c == '\n') c = ';';
    }
    throw LoadError(FormatLoadError(
        file, "",
        "not a valid glTF 2.0 file: " + (err.empty() ? std::string("parse error") : err)));
  }
  return model;
}

// The pixel size in a PNG or JPEG header, read before anything is decoded. False for other
// formats and for headers too short to hold it.
bool ImageHeaderSize(const std::uint8_t* p, size_t size, int* width, int* height) {
  auto be32 = [&](size_t i) {
    return (std::uint32_t{p[i]} << 24) | (std::uint32_t{p[i + 1]} << 16) |
           (std::uint32_t{p[i + 2]} << 8) | p[i + 3];
  };
  static const std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (size >= 24 && std::memcmp(p, kPng, 8) == 0 && std::memcmp(p + 12, "IHDR", 4) == 0) {
    const std::uint32_t w = be32(16), h = be32(20);
    *width = static_cast<int>(std::min<std::uint32_t>(w, 0x7fffffff));
    *height = static_cast<int>(std::min<std::uint32_t>(h, 0x7fffffff));
    return true;
  }
  if (size < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
  // JPEG: walk the marker segments up to the first start-of-frame.
  size_t i = 2;
  while (i + 4 <= size) {
    if (p[i] != 0xFF) return false;
    const std::uint8_t marker = p[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    const size_t length = (size_t{p[i + 2]} << 8) | p[i + 3];
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 9 > size) return false;
      *height = (p[i + 5] << 8) | p[i + 6];
      *width = (p[i + 7] << 8) | p[i + 8];
      return true;
    }
    if (length < 2) return false;
    i += 2 + length;
  }
  return false;
}

// The image shrunk by the smallest whole factor that brings both sides to at most `side`,
// each pixel the average of the block it replaces (partial blocks at the edges average what
// they hold).
Image Downscaled(const Image& in, int side) {
  const int f = (std::max(in.width, in.height) + side - 1) / side;
  Image out;
  out.source = in.source;
  out.hasAlpha = in.hasAlpha;
  out.width = (in.width + f - 1) / f;
  out.height = (in.height + f - 1) / f;
  out.bgra.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      unsigned sum[4] = {0, 0, 0, 0}, n = 0;
      for (int sy = y * f; sy < std::min(in.height, (y + 1) * f); ++sy) {
        for (int sx = x * f; sx < std::min(in.width, (x + 1) * f); ++sx) {
          const std::uint8_t* p =
              &in.bgra[(static_cast<size_t>(sy) * static_cast<size_t>(in.width) +
                        static_cast<size_t>(sx)) *
                       4];
          for (int c = 0; c < 4; ++c) sum[c] += p[c];
          ++n;
        }
      }
      std::uint8_t* q = &out.bgra[(static_cast<size_t>(y) * static_cast<size_t>(out.width) +
                                   static_cast<size_t>(x)) *
                                  4];
      for (int c = 0; c < 4; ++c) q[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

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
  std::string fileBytes;
  const std::uint8_t* bytes = img.image.data();
  size_t size = img.image.size();
  std::string name = g.file + "#" + imageElement;
  if (img.image.empty()) {
    if (img.uri.empty()) Fail(g, imageElement, "expected image data");
    fs::path p = fs::path(img.uri);
    if (p.is_relative()) p = fs::path(g.baseDir) / p;
    name = p.lexically_normal().string();
    fileBytes =
        ReadFileLimited(name, kMaxImageFileBytes, FormatLoadError(g.file, imageElement, ""));
    bytes = reinterpret_cast<const std::uint8_t*>(fileBytes.data());
    size = fileBytes.size();
  }
  int headerWidth = 0, headerHeight = 0;
  if (ImageHeaderSize(bytes, size, &headerWidth, &headerHeight) &&
      (headerWidth > kMaxImageSide || headerHeight > kMaxImageSide)) {
    Fail(g, imageElement,
         name + ": the " + std::to_string(headerWidth) + "x" + std::to_string(headerHeight) +
             " image is larger than " + std::to_string(kMaxImageSide) +
             " on a side, the largest image read");
  }
  Image decoded;
  try {
    decoded = DecodeImage(bytes, size, name);
  } catch (const LoadError& e) {
    Fail(g, imageElement, e.what());
  }
  if (decoded.width > kMaxTextureSide || decoded.height > kMaxTextureSide) {
    const int w = decoded.width, h = decoded.height;
    decoded = Downscaled(decoded, kMaxTextureSide);
    scene->warnings.push_back(
        FormatLoadError(g.file, imageElement,
                        "the " + std::to_string(w) + "x" + std::to_string(h) +
                            " image is larger than the device's largest texture (" +
                            std::to_string(kMaxTextureSide) + "); drawn downscaled to " +
                            std::to_string(decoded.width) + "x" + std::to_string(decoded.height)));
  }
  scene->images.push_back(std::move(decoded));
  const int index = static_cast<int>(scene->images.size() - 1);
  g.images[{source, false}] = index;
  return index;
}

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
  if (f.size() == 4) {
    out.diffuse = {float(f[0]), float(f[1]), float(f[2])};
    out.alpha = src.alphaMode == "BLEND" ? float(std::clamp(f[3], 0.0, 1.0)) : 1.0f;
  }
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

struct NodeInstance {
  int node;
  Matrix world;
};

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
    const int s = m.defaultScene >= 0 ? m.defaultScene : 0;
    if (static_cast<size_t>(s) >= m.scenes.size()) Fail(g, "scene", "default scene does not exist");
    roots = m.scenes[static_cast<size_t>(s)].nodes;
  } else {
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
    cur.world = Multiply(LocalMatrix(n), cur.world);
    out.push_back(cur);
    for (auto c = n.children.rbegin(); c != n.children.rend(); ++c)
      stack.push_back({*c, cur.world});
  }
  return out;
}

// Triangles of a primitive, from its counts alone (nothing is read).
std::uint64_t PrimitiveTriangles(const GltfContext& g, const tinygltf::Primitive& prim,
                                 const std::string& element) {
  const int mode = prim.mode < 0 ? TINYGLTF_MODE_TRIANGLES : prim.mode;
  std::uint64_t n = 0;
  if (prim.indices >= 0) {
    n = g.accessors->Count(prim.indices, element + ".indices");
  } else if (auto it = prim.attributes.find("POSITION"); it != prim.attributes.end()) {
    n = g.accessors->Count(it->second, element + ".POSITION");
  }
  if (mode == TINYGLTF_MODE_TRIANGLES) return n / 3;
  if (mode == TINYGLTF_MODE_TRIANGLE_STRIP || mode == TINYGLTF_MODE_TRIANGLE_FAN) {
    return n >= 3 ? n - 2 : 0;
  }
  return 0;
}

// The geometry every mesh node adds, totalled before any of it is built: one mesh instanced
// by many nodes is built once per node, about 520 bytes of working memory a triangle.
void CheckInstancedTriangles(const GltfContext& g, const std::vector<NodeInstance>& nodes) {
  const auto& m = g.model;
  std::map<int, std::uint64_t> perMesh;
  std::uint64_t total = 0, instances = 0;
  for (const NodeInstance& ni : nodes) {
    const int mesh = m.nodes[static_cast<size_t>(ni.node)].mesh;
    if (mesh < 0) continue;
    if (static_cast<size_t>(mesh) >= m.meshes.size()) {
      Fail(g, "meshes[" + std::to_string(mesh) + "]", "mesh does not exist");
    }
    auto it = perMesh.find(mesh);
    if (it == perMesh.end()) {
      std::uint64_t t = 0;
      const auto& prims = m.meshes[static_cast<size_t>(mesh)].primitives;
      for (size_t p = 0; p < prims.size(); ++p) {
        // A primitive counts at most 2^29 + 1 elements (its data lies in a buffer of at most
        // 512 MiB, or it has at most kMaxZeroAccessorCount) and a mesh has fewer than 2^29
        // primitives (each takes bytes of the file): the sum stays below 2^59.
        t += PrimitiveTriangles(
            g, prims[p],
            "meshes[" + std::to_string(mesh) + "].primitives[" + std::to_string(p) + "]");
      }
      it = perMesh.emplace(mesh, t).first;
    }
    // Saturates rather than wraps (a hostile file may claim 2^64 triangles in all).
    total = it->second > UINT64_MAX - total ? UINT64_MAX : total + it->second;
    ++instances;
  }
  if (total > kMaxGltfTriangles) {
    Fail(g, "",
         "the model draws " + std::to_string(total) + " triangles (" + std::to_string(instances) +
             " mesh instances); at most " + std::to_string(kMaxGltfTriangles) + " are drawn");
  }
}

// Appends the primitives of mesh `meshIndex` to `o`, positions transformed by `world`.
void AppendMesh(GltfContext& g, Scene* scene, int meshIndex, const Matrix& world, Object* o) {
  const auto& m = g.model;
  if (meshIndex < 0 || static_cast<size_t>(meshIndex) >= m.meshes.size()) {
    Fail(g, "meshes[" + std::to_string(meshIndex) + "]", "mesh does not exist");
  }
  // Normals take the inverse transpose of the upper 3x3; a mirroring matrix flips the winding.
  const float* w = world.data();
  const double a = w[0], b = w[1], c = w[2], d = w[4], e = w[5], f = w[6], gg = w[8], h = w[9],
               i = w[10];
  const double det = a * (e * i - f * h) - b * (d * i - f * gg) + c * (d * h - e * gg);
  const double cof[9] = {e * i - f * h,    -(d * i - f * gg), d * h - e * gg,
                         -(b * i - c * h), a * i - c * gg,    -(a * h - b * gg),
                         b * f - c * e,    -(a * f - c * d),  a * e - b * d};
  const bool mirrored = det < 0;
  const tinygltf::Mesh& mesh = m.meshes[static_cast<size_t>(meshIndex)];
  for (size_t p = 0; p < mesh.primitives.size(); ++p) {
    const tinygltf::Primitive& prim = mesh.primitives[p];
    const std::string element =
        "meshes[" + std::to_string(meshIndex) + "].primitives[" + std::to_string(p) + "]";
    const int mode = prim.mode < 0 ? TINYGLTF_MODE_TRIANGLES : prim.mode;
    if (mode != TINYGLTF_MODE_TRIANGLES && mode != TINYGLTF_MODE_TRIANGLE_STRIP &&
        mode != TINYGLTF_MODE_TRIANGLE_FAN) {
      scene->warnings.push_back(FormatLoadError(g.file, element, "points and lines are not drawn"));
      continue;
    }
    auto attr = prim.attributes.find("POSITION");
    if (attr == prim.attributes.end()) Fail(g, element, "expected a POSITION attribute");
    const AccessorData pos =
        g.accessors->Read(attr->second, element + ".POSITION", {TINYGLTF_TYPE_VEC3});
    const size_t n = pos.count;
    if (o->vertices.size() + n > kMaxVerticesPerObject) Fail(g, element, "too many vertices");
    const size_t base = o->vertices.size();
    o->vertices.resize(base + n);
    for (size_t k = 0; k < n; ++k) {
      Vertex& v = o->vertices[base + k];
      const float x = pos.At(k, 0), y = pos.At(k, 1), z = pos.At(k, 2);
      for (int r = 0; r < 3; ++r)
        v.position[r] = x * w[r] + y * w[4 + r] + z * w[8 + r] + w[12 + r];
    }
    auto optional = [&](const char* name, std::initializer_list<int> types, bool normalize,
                        auto&& apply) {
      auto it = prim.attributes.find(name);
      if (it == prim.attributes.end()) return false;
      if (g.accessors->Count(it->second, element + "." + name) != n) {
        Fail(g, element + "." + name, "expected as many elements as POSITION");
      }
      const AccessorData r = g.accessors->Read(it->second, element + "." + name, types, normalize);
      if (r.count != n) Fail(g, element + "." + name, "expected as many elements as POSITION");
      for (size_t k = 0; k < n; ++k) apply(r, k, o->vertices[base + k]);
      return true;
    };
    const bool hasNormals = optional(
        "NORMAL", {TINYGLTF_TYPE_VEC3}, false, [&](const AccessorData& r, size_t k, Vertex& v) {
          const double x = r.At(k, 0), y = r.At(k, 1), z = r.At(k, 2);
          double nx = x * cof[0] + y * cof[3] + z * cof[6];
          double ny = x * cof[1] + y * cof[4] + z * cof[7];
          double nz = x * cof[2] + y * cof[5] + z * cof[8];
          if (det < 0) nx = -nx, ny = -ny, nz = -nz;
          const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
          v.normal = len > 0 && std::isfinite(len)
                         ? Vec3{float(nx / len), float(ny / len), float(nz / len)}
                         : Vec3{0, 0, 1};
        });
    optional("TEXCOORD_0", {TINYGLTF_TYPE_VEC2}, false,
             [&](const AccessorData& r, size_t k, Vertex& v) {
               v.uv = {r.At(k, 0), r.At(k, 1)};
             });
    const bool hasColors = optional("COLOR_0", {TINYGLTF_TYPE_VEC3, TINYGLTF_TYPE_VEC4}, true,
                                    [&](const AccessorData& r, size_t k, Vertex& v) {
                                      for (int ch = 0; ch < r.components; ++ch) {
                                        const float value = r.At(k, ch);
                                        v.color[static_cast<size_t>(ch)] = std::clamp(
                                            std::isfinite(value) ? value : 0.0f, 0.0f, 1.0f);
                                      }
                                    });
    // Index list of the primitive (implicit 0..n-1 without indices), then triangles.
    std::vector<std::uint32_t> list;
    if (prim.indices >= 0) {
      list = g.accessors->ReadIndices(prim.indices, element + ".indices");
      for (size_t k = 0; k < list.size(); ++k) {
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
    auto add = [&](std::uint32_t i0, std::uint32_t i1, std::uint32_t i2) {
      if (mirrored) std::swap(i1, i2);
      part.indices.insert(part.indices.end(), {static_cast<std::uint32_t>(base + i0),
                                               static_cast<std::uint32_t>(base + i1),
                                               static_cast<std::uint32_t>(base + i2)});
    };
    if (mode == TINYGLTF_MODE_TRIANGLES) {
      for (size_t k = 0; k + 2 < list.size(); k += 3) add(list[k], list[k + 1], list[k + 2]);
    } else if (mode == TINYGLTF_MODE_TRIANGLE_STRIP) {
      for (size_t k = 0; k + 2 < list.size(); ++k) {
        if (k % 2 == 0) {
          add(list[k], list[k + 1], list[k + 2]);
        } else {
          add(list[k + 1], list[k], list[k + 2]);
        }
      }
    } else {
      for (size_t k = 1; k + 1 < list.size(); ++k) add(list[0], list[k], list[k + 1]);
    }
    o->materials.push_back(ConvertMaterial(g, scene, prim.material, hasColors));
    part.material = static_cast<int>(o->materials.size() - 1);
    o->parts.push_back(std::move(part));
    if (!hasNormals) {
      // Normals of this primitive only, from its own triangles.
      Object tmp;
      tmp.vertices.assign(o->vertices.begin() + static_cast<std::ptrdiff_t>(base),
                          o->vertices.end());
      tmp.parts.push_back(o->parts.back());
      for (auto& idx : tmp.parts[0].indices) idx -= static_cast<std::uint32_t>(base);
      ComputeNormals(&tmp);
      for (size_t k = 0; k < n; ++k) o->vertices[base + k].normal = tmp.vertices[k].normal;
    }
  }
}

Vec3 Row(const Matrix& m, int r) {
  return {m[static_cast<size_t>(r * 4)], m[static_cast<size_t>(r * 4 + 1)],
          m[static_cast<size_t>(r * 4 + 2)]};
}

Vec3 Normalize(Vec3 v) {
  const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (!(len > 0) || !std::isfinite(len)) return {0, 0, -1};
  return {v[0] / len, v[1] / len, v[2] / len};
}

}  // namespace

void AppendGltfMeshes(const std::string& path, const std::string& context, Scene* scene,
                      Object* object) {
  GltfContext g;
  g.file = path;
  g.baseDir = fs::path(path).parent_path().string();
  try {
    g.model = Parse(ReadFileLimited(path, kMaxGltfFileBytes, ""), path, g.baseDir);
    g.accessors = std::make_unique<GltfAccessors>(g.model, g.file);
    const std::vector<NodeInstance> nodes = WalkNodes(g);
    CheckInstancedTriangles(g, nodes);
    for (const NodeInstance& ni : nodes) {
      const tinygltf::Node& n = g.model.nodes[static_cast<size_t>(ni.node)];
      if (n.mesh >= 0) AppendMesh(g, scene, n.mesh, ni.world, object);
    }
  } catch (const LoadError& e) {
    throw LoadError(context.empty() ? std::string(e.what()) : context + ": " + e.what());
  }
  if (object->parts.empty()) {
    throw LoadError(FormatLoadError(context, path, "the model has no triangles to draw"));
  }
}

Scene ParseGltfScene(const std::string& data, const std::string& file, const std::string& baseDir) {
  Scene scene;
  scene.file = file;
  GltfContext g;
  g.file = file;
  g.baseDir = baseDir;
  g.model = Parse(data, file, baseDir);
  g.accessors = std::make_unique<GltfAccessors>(g.model, g.file);
  const auto& m = g.model;
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  const std::vector<NodeInstance> nodes = WalkNodes(g);
  CheckInstancedTriangles(g, nodes);
  for (const NodeInstance& ni : nodes) {
    const tinygltf::Node& n = m.nodes[static_cast<size_t>(ni.node)];
    const std::string element = "nodes[" + std::to_string(ni.node) + "]";
    if (n.mesh >= 0) {
      Object o;
      o.name = (n.name.empty() ? element : n.name).substr(0, 259);
      o.transform.matrix = ni.world;
      AppendMesh(g, &scene, n.mesh, IdentityMatrix(), &o);
      for (const Vertex& v : o.vertices) {
        for (int r = 0; r < 3; ++r) {
          const float x = v.position[0] * ni.world[static_cast<size_t>(r)] +
                          v.position[1] * ni.world[static_cast<size_t>(4 + r)] +
                          v.position[2] * ni.world[static_cast<size_t>(8 + r)] +
                          ni.world[static_cast<size_t>(12 + r)];
          lo[r] = std::min(lo[r], x);
          hi[r] = std::max(hi[r], x);
        }
      }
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
        if (!(p.yfov > 0 && p.yfov < 3.14) || !(p.znear > 0)) {
          Fail(g, ce, "expected yfov in 0..pi and znear > 0");
        }
        Camera c;
        c.name = (cam.name.empty() ? ce : cam.name).substr(0, 259);
        // The camera looks along its node's -z with +y up.
        c.eye = Row(ni.world, 3);
        const Vec3 forward = Normalize(Row(ni.world, 2));
        c.target = {c.eye[0] - forward[0], c.eye[1] - forward[1], c.eye[2] - forward[2]};
        c.up = Normalize(Row(ni.world, 1));
        c.fovDegrees = static_cast<float>(p.yfov * 180.0 / 3.14159265358979323846);
        c.aspect = p.aspectRatio > 0 ? static_cast<float>(p.aspectRatio) : 0.0f;
        c.nearPlane = static_cast<float>(p.znear);
        c.farPlane = p.zfar > p.znear ? static_cast<float>(p.zfar) : 1000.0f;
        if (!(c.farPlane > c.nearPlane)) c.farPlane = c.nearPlane * 1000.0f;
        scene.cameras.push_back(c);
      }
    }
    auto ext = n.extensions.find("KHR_lights_punctual");
    if (ext != n.extensions.end() && ext->second.IsObject() && ext->second.Has("light")) {
      const tinygltf::Value& li = ext->second.Get("light");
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
      l.intensity = static_cast<float>(std::clamp(src.intensity, 0.0, 1e4) * 100.0);
      l.position = Row(ni.world, 3);
      const Vec3 z = Normalize(Row(ni.world, 2));
      l.direction = {-z[0], -z[1], -z[2]};
      // Punctual point and spot lights fall off with the inverse square of the distance.
      l.attenuation =
          l.type == LightType::kDirectional ? Attenuation::kConstant : Attenuation::kQuadratic;
      // glTF cone angles are measured from the axis; the renderer's angles span the whole cone.
      l.innerAngle =
          static_cast<float>(2 * src.spot.innerConeAngle * 180.0 / 3.14159265358979323846);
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
    if (lo[0] > hi[0]) {
      lo[0] = lo[1] = lo[2] = -1;
      hi[0] = hi[1] = hi[2] = 1;
    }
    const Vec3 centre{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
    const float dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
    const float radius = std::max(0.5f * std::sqrt(dx * dx + dy * dy + dz * dz), 1e-3f);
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
  CheckSceneLimits(scene);
  return scene;
}

}  // namespace render3d
