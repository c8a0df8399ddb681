// glTF 2.0 models: meshes (triangles, strips and fans, sparse, quantized and Draco-compressed
// accessors), materials (base colour factor x texture x COLOR_0, alpha modes, emissive, unlit,
// texture transforms and wrap modes), the node hierarchy with its animations, skins and morph
// targets, perspective cameras and KHR_lights_punctual. What the renderer cannot draw is named
// once per file.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "GltfAccessors.h"
#include "GltfAnimation.h"
#include "GltfGeometry.h"
#include "GltfImages.h"
#include "GltfParser.h"
#include "GltfVertexColors.h"
#include "ImageFile.h"
#include "LoadError.h"
#include "SafeFile.h"
#include "SceneLoader.h"
#include "Shapes.h"

namespace render3d {

namespace {

namespace fs = std::filesystem;

// File access for the parser: bounded reads, no path expansion, no writes.
bool FileExists(const std::string& path, void*) {
  // The error_code overload returns false instead of throwing, so a missing or unreadable path
  // simply counts as no file.
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}
std::string ExpandFilePath(const std::string& path, void*) { return path; }
bool ReadWholeFile(std::vector<unsigned char>* out, std::string* err, const std::string& path,
                   void*) {
  // The parser's callback reports failure through its return value, so the loader's exception ends
  // here and its text goes into the parser's error string.
  try {
    const std::string data = ReadRegularFile(path, kMaxGltfFileBytes, "");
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
  // The bytes are copied because the pointer is lent for this call. An empty `image` vector later
  // tells DecodedImage that nothing was delivered here and that it has to read the image's uri
  // itself.
  image->image.assign(bytes, bytes + size);
  image->width = -1;  // marks "encoded bytes", not pixels
  return true;
}

// Turns the file's bytes into a parsed model. PrepareGltf goes first, and its result, not
// `original`, is what the parser sees; it also fills the Draco and meshopt records. Failures leave
// as LoadError, whether the parser returned false or threw a standard exception.
tinygltf::Model Parse(const std::string& original, const std::string& file,
                      const std::string& baseDir, DracoPrimitives* draco) {
  MeshoptViews meshopt;
  const std::string data = PrepareGltf(original, file, draco, &meshopt);
  tinygltf::TinyGLTF loader;
  loader.SetFsCallbacks({&FileExists, &ExpandFilePath, &ReadWholeFile, &WriteWholeFile, nullptr});
  loader.SetImageLoader(&KeepImageBytes, nullptr);
  tinygltf::Model model;
  std::string err, warn;
  bool ok = false;
  try {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    // The parser takes its length as an unsigned int. Without this check the cast below would cut
    // a longer buffer's size down silently: 4294967297 bytes would be passed on as 1.
    if (data.size() > 0xFFFFFFFFu) throw LoadError(FormatLoadError(file, "", "file too large"));
    const auto size = static_cast<unsigned int>(data.size());
    // A binary glTF container starts with these four bytes; anything else is parsed as JSON text.
    // The size test keeps memcmp inside buffers shorter than four bytes.
    if (data.size() >= 4 && std::memcmp(data.data(), "glTF", 4) == 0) {
      ok = loader.LoadBinaryFromMemory(&model, &err, &warn, bytes, size, baseDir);
    } else {
      ok = loader.LoadASCIIFromString(&model, &err, &warn, data.data(), size, baseDir);
    }
  } catch (const LoadError&) {
    // A LoadError already carries its own wording, so it passes through unchanged rather than
    // being reworked into the parse failure below.
    throw;
  } catch (const std::exception& e) {
    err = e.what();
    ok = false;
  }
  // The parser's messages can span lines, but the error is reported as one. Trailing newlines and
  // spaces are dropped and inner newlines become semicolons, so "a\nb\n" ends as "a;b". An empty
  // message is replaced by "parse error".
  if (!ok) {
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    for (char& c : err) {
      if (c == '\n') c = ';';
    }
    throw LoadError(FormatLoadError(
        file, "",
        "not a valid glTF 2.0 file: " + (err.empty() ? std::string("parse error") : err)));
  }
#ifdef R3D_HAVE_MESHOPT
  // Needs the parsed model, and has to be done before the accessors are created over that model
  // and start reading its buffers.
  DecodeMeshopt(model, meshopt, file);
#endif
  return model;
}

constexpr double kPi = 3.14159265358979323846;

// What the loader knows about one glTF material, resolved once.
struct MaterialInfo {
  std::string name;
  // The material's path for messages, such as materials[3]. It stays empty for the default
  // material, which has no entry in the file.
  std::string element;
  AlphaMode alphaMode = AlphaMode::kOpaque;
  // Alpha at or above this passes under MASK. 0.5 is glTF's default.
  float cutoff = 0.5f;
  bool doubleSided = false;
  bool unlit = false;
  Vec4 base{1, 1, 1, 1};  // linear
  // -1 stands for no texture. Any other value has passed CheckTexture, so later code indexes
  // `textures` with it unchecked.
  int baseTexture = -1;   // glTF texture index
  // The n of the TEXCOORD_n that the texture reads. The texture transform extension may replace
  // the number given beside the texture.
  int baseTexCoord = 0;
  // KHR_texture_transform of the base colour texture: uv' = T R S uv.
  bool transformed = false;
  // The defaults are the identity, so an extension that gives just one of offset, scale and
  // rotation leaves the others without effect.
  std::array<float, 2> offset{0, 0}, scale{1, 1};
  // In radians.
  float rotation = 0;
  // May exceed 1, because the strength is multiplied in after the factor is clamped.
  Vec3 emissive{0, 0, 0};  // linear, strength applied
  int emissiveTexture = -1;
  int emissiveTexCoord = 0;
};

// The state of one load, handed through all the steps below. OpenModel fills the file, the model
// and the Draco records and leaves `accessors` null; its callers must create the accessors before
// BuildModel, whose counting and reading go through them. The maps are caches keyed by glTF
// numbers, so work shared by several primitives or nodes is done once.
struct GltfContext {
  std::string file;     // the glTF file, for messages
  std::string baseDir;  // for external images
  tinygltf::Model model;
  // Keyed by mesh and primitive number. A primitive found here takes its index accessor from the
  // record instead of from the file's own field.
  DracoPrimitives draco;
  std::unique_ptr<GltfAccessors> accessors;
  // Not owned. Images and texture problems are added to it while the model is built, even when the
  // meshes end up in an object of a larger scene.
  Scene* scene = nullptr;
  std::map<int, std::optional<Image>> decoded;  // glTF image -> pixels (none: failed)
  // The key is the source image, the four colour factors and the cutoff in thousandths, and the
  // alpha mode. The value -1 records that the image could not be used.
  std::map<std::tuple<int, int, int, int, int, int, int>, int> baked;  // -> scene image
  int whiteImage = -1;
  // Keyed by material index, with negative numbers for the default material. ResolveMaterial hands
  // out references into this map; a std::map keeps them valid while further materials are added,
  // which a vector would not.
  std::map<int, MaterialInfo> materials;
  // The set finds repeats; the vector beside it keeps the notes in the order they arose.
  std::set<std::string> noted;
  std::vector<std::string> notes;
  // Set once a part gets an opacity map. ParseGltfScene then turns on the alpha test for the whole
  // scene.
  bool usesOpacity = false;
  std::size_t colorTexels = 0;  // of the vertex-colour copies of textures made so far
};

[[noreturn]] void Fail(const GltfContext& g, const std::string& element, const std::string& what) {
  throw LoadError(FormatLoadError(g.file, element, what));
}

// A note for what is read but not drawn, given once per file whatever the number of uses.
void Note(GltfContext& g, const std::string& what) {
  // insert reports true the first time a text is seen, so two notes count as the same when their
  // wording is identical.
  if (g.noted.insert(what).second) g.notes.push_back(FormatLoadError(g.file, "", what));
}

// Extensions used but not drawn are named (PrepareGltf refuses the required ones).
void CheckExtensions(GltfContext& g) {
  for (const std::string& e : g.model.extensionsUsed) {
    if (!ExtensionSupported(e)) Note(g, "the extension " + e + " is not drawn");
  }
}

// Reads an optional number from an extension object. A missing key, a value of another type and an
// `o` that is not an object all give the fallback.
double NumberOr(const tinygltf::Value& o, const char* key, double fallback) {
  if (!o.IsObject() || !o.Has(key)) return fallback;
  const tinygltf::Value& v = o.Get(key);
  return v.IsNumber() || v.IsInt() ? v.GetNumberAsDouble() : fallback;
}

// The file's image `index` decoded, or none after recording why (the part is then drawn
// without it). Images over the device's largest texture are downscaled.
const Image* DecodedImage(GltfContext& g, int index) {
  // A hit may be an empty optional, which stands for an image that failed before. The caller gets
  // null again without a second message.
  auto it = g.decoded.find(index);
  if (it != g.decoded.end()) return it->second ? &*it->second : nullptr;
  // The empty slot is entered before any work is done, so whichever step below fails leaves the
  // failure on record. The map does not move its elements, which keeps this reference valid and
  // also the pointer returned, for as long as the context lives.
  std::optional<Image>& slot = g.decoded[index];
  const std::string imageElement = "images[" + std::to_string(index) + "]";
  try {
    // Callers pass an index already tested against `images`: BakedImage checks it, and
    // BakeColorLayers runs after a successful BakedImage on the same texture.
    const tinygltf::Image& img = g.model.images[static_cast<size_t>(index)];
    // Declared out here because `bytes` points into it until decoding is done.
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
          ReadRegularFile(name, kMaxImageFileBytes, FormatLoadError(g.file, imageElement, ""));
      bytes = reinterpret_cast<const std::uint8_t*>(fileBytes.data());
      size = fileBytes.size();
    }
    // Images up to twice the device's largest texture are read and downscaled; the header says
    // which are beyond that before anything is decoded.
    ImageSize announced;
    // The decoder's error goes back out through Fail, so that the message names the glTF file and
    // the image. The outer handler then turns it into a recorded problem instead of a failed load.
    try {
      announced = ReadImageSize(bytes, size, name);
    } catch (const LoadError& e) {
      Fail(g, imageElement, e.what());
    }
    if (announced.width > kMaxGltfImageSide || announced.height > kMaxGltfImageSide) {
      Fail(g, imageElement,
           name + ": the " + std::to_string(announced.width) + "x" +
               std::to_string(announced.height) + " image is larger than " +
               std::to_string(kMaxGltfImageSide) + " on a side, the largest image read");
    }
    Image decoded;
    try {
      decoded = DecodeImage(bytes, size, name, kMaxGltfImageSide);
    } catch (const LoadError& e) {
      Fail(g, imageElement, e.what());
    }
    // The image is shrunk before it is cached, so what is baked from it fits the device as well.
    // The old size is kept aside for the message because `decoded` is replaced. Were the limit
    // 4096, a 6000x3000 image would take the factor 2 and become 3000x1500.
    if (decoded.width > kMaxTextureSide || decoded.height > kMaxTextureSide) {
      const int w = decoded.width, h = decoded.height;
      decoded = Downscaled(decoded, kMaxTextureSide);
      g.scene->textureProblems.push_back(FormatLoadError(
          g.file, imageElement,
          "the " + std::to_string(w) + "x" + std::to_string(h) +
              " image is larger than the device's largest texture (" +
              std::to_string(kMaxTextureSide) + "); drawn downscaled to " +
              std::to_string(decoded.width) + "x" + std::to_string(decoded.height)));
    }
    slot = std::move(decoded);
    return &*slot;
  } catch (const LoadError& e) {
    // A bad image costs the model its texture, not the load: the problem is listed, null is
    // returned, and the slot entered above stays empty.
    g.scene->textureProblems.push_back(std::string(e.what()) + "; drawn without the texture");
    return nullptr;
  }
}

// The texture's image with the colour factor and alpha mode baked in, as a scene image, or
// -1 when the image cannot be used.
int BakedImage(GltfContext& g, int texture, const Vec4& factor, AlphaMode mode, float cutoff) {
  // The index is valid because ResolveMaterial passed it through CheckTexture. The image it names
  // is another matter and is tested here.
  const int source = g.model.textures[static_cast<size_t>(texture)].source;
  if (source < 0 || static_cast<size_t>(source) >= g.model.images.size()) {
    g.scene->textureProblems.push_back(
        FormatLoadError(g.file, "textures[" + std::to_string(texture) + "]",
                        "expected an image source; drawn without the texture"));
    return -1;
  }
  // Factors are compared in thousandths, so materials that differ by rounding share one baked
  // image: 0.5 and 0.5004 both give 500. The texels come from whichever factor was seen first.
  auto q = [](float v) { return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 1000)); };
  const auto key = std::make_tuple(source, q(factor[0]), q(factor[1]), q(factor[2]), q(factor[3]),
                                   static_cast<int>(mode), q(cutoff));
  if (auto it = g.baked.find(key); it != g.baked.end()) return it->second;
  const Image* image = DecodedImage(g, source);
  int index = -1;
  if (image) {
    g.scene->images.push_back(BakeTexture(*image, factor, mode, cutoff));
    index = static_cast<int>(g.scene->images.size() - 1);
  }
  // A failure is stored too, as -1, so the same texture and factor are not tried again for the
  // next primitive.
  g.baked[key] = index;
  return index;
}

// A 1x1 white opacity map: it leaves a part's alpha as it is, but puts the part among the
// objects drawn after the opaque ones, blended and alpha-tested.
int WhiteImage(GltfContext& g) {
  // Made on first use and shared by the whole file afterwards. The alpha test is requested on each
  // call, not just on the one that creates the image.
  if (g.whiteImage < 0) {
    Image white;
    white.source = g.file + "#opacity";
    white.width = white.height = 1;
    white.hasAlpha = true;
    white.bgra = {255, 255, 255, 255};
    g.scene->images.push_back(std::move(white));
    g.whiteImage = static_cast<int>(g.scene->images.size() - 1);
  }
  g.usesOpacity = true;
  return g.whiteImage;
}

// REPEAT and values that are not known both end as repeat, which is glTF's default.
Wrap WrapMode(int mode) {
  if (mode == TINYGLTF_TEXTURE_WRAP_MIRRORED_REPEAT) return Wrap::kMirror;
  if (mode == TINYGLTF_TEXTURE_WRAP_CLAMP_TO_EDGE) return Wrap::kClamp;
  return Wrap::kRepeat;
}

// Notes the sampler settings of a texture that the frame-wide filtering cannot give.
void NoteSampler(GltfContext& g, int texture) {
  const int sampler = g.model.textures[static_cast<size_t>(texture)].sampler;
  // A texture without a usable sampler has no filter settings to report, so there is nothing to
  // note.
  if (sampler < 0 || static_cast<size_t>(sampler) >= g.model.samplers.size()) return;
  const tinygltf::Sampler& s = g.model.samplers[static_cast<size_t>(sampler)];
  if (s.magFilter == TINYGLTF_TEXTURE_FILTER_NEAREST ||
      s.minFilter == TINYGLTF_TEXTURE_FILTER_NEAREST ||
      s.minFilter == TINYGLTF_TEXTURE_FILTER_NEAREST_MIPMAP_NEAREST ||
      s.minFilter == TINYGLTF_TEXTURE_FILTER_NEAREST_MIPMAP_LINEAR) {
    Note(g, "NEAREST texture filtering is not drawn; textures are filtered linearly");
  }
  // The range test works because the four mipmap filters have consecutive values, 9984 to 9987. A
  // sampler with NEAREST_MIPMAP_LINEAR earns both notes, one for the nearest filter and one for
  // the mipmaps.
  if (s.minFilter >= TINYGLTF_TEXTURE_FILTER_NEAREST_MIPMAP_NEAREST &&
      s.minFilter <= TINYGLTF_TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR) {
    Note(g, "mipmapped minification is not drawn; textures are drawn without mipmaps");
  }
}

// Run on the base colour and emissive textures while a material is resolved. The drawing code
// relies on it when it indexes `textures` directly.
void CheckTexture(const GltfContext& g, int texture, const std::string& element) {
  if (texture < 0 || static_cast<size_t>(texture) >= g.model.textures.size()) {
    Fail(g, element, "texture " + std::to_string(texture) + " does not exist");
  }
}

// Reads a material once, checks it and caches the result. The reference returned points into
// g.materials and stays valid while other materials are resolved. A material is stored after its
// checks have passed, so what the cache holds can be used without testing it again.
const MaterialInfo& ResolveMaterial(GltfContext& g, int index) {
  if (auto it = g.materials.find(index); it != g.materials.end()) return it->second;
  MaterialInfo mi;
  // glTF lets a primitive leave its material out, which arrives as a negative index: opaque,
  // white, single-sided and lit.
  if (index < 0) {
    mi.name = "default";
    return g.materials[index] = mi;
  }
  if (static_cast<size_t>(index) >= g.model.materials.size()) {
    Fail(g, "materials[" + std::to_string(index) + "]", "material does not exist");
  }
  const tinygltf::Material& src = g.model.materials[static_cast<size_t>(index)];
  mi.element = "materials[" + std::to_string(index) + "]";
  mi.name = src.name.substr(0, 259);
  // A missing alphaMode counts as OPAQUE. Other unknown words stop the load, since drawing them
  // opaque could hide what lies behind.
  if (src.alphaMode == "MASK") {
    mi.alphaMode = AlphaMode::kMask;
  } else if (src.alphaMode == "BLEND") {
    mi.alphaMode = AlphaMode::kBlend;
  } else if (src.alphaMode != "OPAQUE" && !src.alphaMode.empty()) {
    Fail(g, mi.element, "expected alphaMode OPAQUE, MASK or BLEND");
  }
  mi.cutoff = static_cast<float>(std::isfinite(src.alphaCutoff) ? src.alphaCutoff : 0.5);
  mi.doubleSided = src.doubleSided;
  const auto& pbr = src.pbrMetallicRoughness;
  // A factor that does not have four numbers is ignored, leaving white. Numbers outside 0..1 are
  // clamped; NaN and infinities become 0, and are tested apart because clamp passes NaN on.
  if (pbr.baseColorFactor.size() == 4) {
    for (size_t i = 0; i < 4; ++i) {
      const double v = pbr.baseColorFactor[i];
      mi.base[i] = std::isfinite(v) ? static_cast<float>(std::clamp(v, 0.0, 1.0)) : 0.0f;
    }
  }
  if (pbr.baseColorTexture.index >= 0) {
    CheckTexture(g, pbr.baseColorTexture.index, mi.element + ".pbrMetallicRoughness");
    mi.baseTexture = pbr.baseColorTexture.index;
    mi.baseTexCoord = pbr.baseColorTexture.texCoord;
    // The flag is set even when the extension object is empty; the transform is then the identity.
    // An offset or scale that is not a pair keeps its default. A texCoord inside the extension
    // overrides the one beside the texture.
    auto t = pbr.baseColorTexture.extensions.find("KHR_texture_transform");
    if (t != pbr.baseColorTexture.extensions.end()) {
      const tinygltf::Value& v = t->second;
      mi.transformed = true;
      if (v.Has("offset") && v.Get("offset").ArrayLen() == 2) {
        for (int k = 0; k < 2; ++k) {
          mi.offset[static_cast<size_t>(k)] =
              static_cast<float>(v.Get("offset").Get(k).GetNumberAsDouble());
        }
      }
      if (v.Has("scale") && v.Get("scale").ArrayLen() == 2) {
        for (int k = 0; k < 2; ++k) {
          mi.scale[static_cast<size_t>(k)] =
              static_cast<float>(v.Get("scale").Get(k).GetNumberAsDouble());
        }
      }
      mi.rotation = static_cast<float>(NumberOr(v, "rotation", 0));
      mi.baseTexCoord = static_cast<int>(NumberOr(v, "texCoord", mi.baseTexCoord));
    }
  }
  // The strength scales the factor after that factor has been clamped to 0..1, so the product may
  // exceed 1: a factor of 0.5 with strength 4 gives 2. The strength itself is held to 0..1e6.
  float strength = 1;
  if (auto e = src.extensions.find("KHR_materials_emissive_strength"); e != src.extensions.end()) {
    strength =
        static_cast<float>(std::clamp(NumberOr(e->second, "emissiveStrength", 1.0), 0.0, 1e6));
  }
  if (src.emissiveFactor.size() == 3) {
    for (size_t i = 0; i < 3; ++i) {
      const double v = src.emissiveFactor[i];
      mi.emissive[i] =
          std::isfinite(v) ? static_cast<float>(std::clamp(v, 0.0, 1.0)) * strength : 0;
    }
  }
  mi.unlit = src.extensions.count("KHR_materials_unlit") > 0;
  if (src.emissiveTexture.index >= 0) {
    CheckTexture(g, src.emissiveTexture.index, mi.element + ".emissiveTexture");
    mi.emissiveTexture = src.emissiveTexture.index;
    mi.emissiveTexCoord = src.emissiveTexture.texCoord;
  }
  // The maps named here affect lighting alone, so an unlit material loses nothing without them and
  // gets no note.
  if (!mi.unlit) {
    if (pbr.metallicRoughnessTexture.index >= 0) {
      Note(g,
           "metallic-roughness textures are not drawn (lighting is the renderer's diffuse and "
           "ambient)");
    }
    if (src.normalTexture.index >= 0) Note(g, "normal textures are not drawn");
    if (src.occlusionTexture.index >= 0) Note(g, "occlusion textures are not drawn");
  }
  return g.materials[index] = mi;
}

// One node as reached by WalkNodes. `parent` is a node number, or -1 for a root, and `world`
// already includes the node's own local transform.
struct NodeInstance {
  int node;
  int parent;
  Matrix world;
};

// A field that is absent or has the wrong length keeps the default of Transform.
Transform NodeTransform(const tinygltf::Node& n) {
  Transform t;
  if (n.translation.size() == 3)
    t.translation = {n.translation[0], n.translation[1], n.translation[2]};
  // glTF stores a quaternion as x, y, z, w. It is brought to unit length before any matrix is
  // composed from it.
  if (n.rotation.size() == 4)
    t.rotation = Normalized({n.rotation[0], n.rotation[1], n.rotation[2], n.rotation[3]});
  if (n.scale.size() == 3) t.scale = {n.scale[0], n.scale[1], n.scale[2]};
  return t;
}

// An explicit matrix takes precedence; otherwise the matrix is composed from translation, rotation
// and scale.
Matrix LocalMatrix(const tinygltf::Node& n) {
  if (n.matrix.size() == 16) {
    // glTF stores column-major matrices for column vectors: the same 16 numbers are the
    // row-major matrix for row vectors.
    Matrix m;
    for (size_t i = 0; i < 16; ++i) m[i] = static_cast<float>(n.matrix[i]);
    return m;
  }
  return ComposeMatrix(NodeTransform(n));
}

// Every node of the default scene (or of all root nodes when the file has no scene) with its
// world matrix, parents before children. A node reached twice is refused (the hierarchy must
// be a forest), which also bounds the walk.
std::vector<NodeInstance> WalkNodes(const GltfContext& g) {
  const auto& m = g.model;
  std::vector<int> roots;
  if (!m.scenes.empty()) {
    // A file may list scenes without naming a default; the first one is then drawn.
    const int s = m.defaultScene >= 0 ? m.defaultScene : 0;
    if (static_cast<size_t>(s) >= m.scenes.size()) Fail(g, "scene", "default scene does not exist");
    roots = m.scenes[static_cast<size_t>(s)].nodes;
  } else {
    // Without a scene, the roots are the nodes that no node lists as a child. Child numbers out of
    // range are passed over here and refused by the walk when their parent is reached.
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
  // Pushed in reverse so that they are popped in file order. With roots 0 and 3, and nodes 1 and 2
  // under node 0, the result is 0, 1, 2, 3.
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) {
    stack.push_back({*it, -1, IdentityMatrix()});
  }
  // An explicit stack, so a long chain of nodes costs heap memory rather than call depth. The node
  // number is tested after the pop, which covers roots and children in one place.
  while (!stack.empty()) {
    NodeInstance cur = stack.back();
    stack.pop_back();
    if (cur.node < 0 || static_cast<size_t>(cur.node) >= m.nodes.size()) {
      Fail(g, "nodes[" + std::to_string(cur.node) + "]", "node does not exist");
    }
    // Catches cycles as well as nodes with two parents. Since a node's children are pushed once at
    // most, the stack cannot grow beyond the number of roots and child entries in the file.
    if (seen[static_cast<size_t>(cur.node)]) {
      Fail(g, "nodes[" + std::to_string(cur.node) + "]", "node is reached twice; expected a tree");
    }
    seen[static_cast<size_t>(cur.node)] = true;
    const tinygltf::Node& n = m.nodes[static_cast<size_t>(cur.node)];
    // Up to this line `cur.world` holds the parent's world matrix. Vectors are rows here, so the
    // local matrix stands on the left and is applied first; swapping the two would turn and scale
    // a child about the wrong origin.
    cur.world = Multiply(LocalMatrix(n), cur.world);
    out.push_back(cur);
    for (auto c = n.children.rbegin(); c != n.children.rend(); ++c) {
      stack.push_back({*c, cur.node, cur.world});
    }
  }
  return out;
}

// Triangles of a primitive, from its counts alone (nothing is read).
std::uint64_t PrimitiveTriangles(const GltfContext& g, const tinygltf::Primitive& prim, int indices,
                                 const std::string& element) {
  // A negative mode means the file gave none, and triangles are glTF's default.
  const int mode = prim.mode < 0 ? TINYGLTF_MODE_TRIANGLES : prim.mode;
  std::uint64_t n = 0;
  if (indices >= 0) {
    n = g.accessors->Count(indices, element + ".indices");
  } else if (auto it = prim.attributes.find("POSITION"); it != prim.attributes.end()) {
    n = g.accessors->Count(it->second, element + ".POSITION");
  }
  // Leftover elements draw nothing: 7 make 2 triangles. In a strip or fan each element after the
  // second adds one, so 5 make 3; the test for 3 keeps the unsigned subtraction from wrapping.
  // Points and lines count as 0.
  if (mode == TINYGLTF_MODE_TRIANGLES) return n / 3;
  if (mode == TINYGLTF_MODE_TRIANGLE_STRIP || mode == TINYGLTF_MODE_TRIANGLE_FAN) {
    return n >= 3 ? n - 2 : 0;
  }
  return 0;
}

// The index accessor of a primitive, or a negative number when it has none. Counting and reading
// both ask here, so the triangle limit is tested against the same indices that are later drawn.
int PrimitiveIndices(const GltfContext& g, int mesh, size_t p) {
  auto it = g.draco.find({mesh, static_cast<int>(p)});
  if (it != g.draco.end()) return it->second.indices;
  return g.model.meshes[static_cast<size_t>(mesh)].primitives[p].indices;
}

// The geometry every mesh node adds, totalled before any of it is built: one mesh instanced
// by many nodes is built once per node, about 520 bytes of working memory a triangle.
// Double-sided materials count twice.
void CheckInstancedTriangles(GltfContext& g, const std::vector<NodeInstance>& nodes) {
  const auto& m = g.model;
  std::map<int, std::uint64_t> perMesh;
  std::uint64_t total = 0, instances = 0;
  for (const NodeInstance& ni : nodes) {
    const int mesh = m.nodes[static_cast<size_t>(ni.node)].mesh;
    if (mesh < 0) continue;
    // Nodes that pass here have a valid mesh number, which BuildModel and BuildNodeObjects rely on
    // when they index `meshes`.
    if (static_cast<size_t>(mesh) >= m.meshes.size()) {
      Fail(g, "meshes[" + std::to_string(mesh) + "]", "mesh does not exist");
    }
    auto it = perMesh.find(mesh);
    // A mesh is counted on its first use and looked up after that. This pass also resolves the
    // materials, so a faulty one stops the load before any geometry is read.
    if (it == perMesh.end()) {
      std::uint64_t t = 0;
      const auto& prims = m.meshes[static_cast<size_t>(mesh)].primitives;
      for (size_t p = 0; p < prims.size(); ++p) {
        // A primitive counts at most 2^29 + 1 elements (its data lies in a buffer of at most
        // 512 MiB, or it has at most kMaxZeroAccessorCount) and a mesh has fewer than 2^29
        // primitives (each takes bytes of the file): the sum stays below 2^60.
        const std::uint64_t n = PrimitiveTriangles(
            g, prims[p], PrimitiveIndices(g, mesh, p),
            "meshes[" + std::to_string(mesh) + "].primitives[" + std::to_string(p) + "]");
        t += ResolveMaterial(g, prims[p].material).doubleSided ? 2 * n : n;
      }
      it = perMesh.emplace(mesh, t).first;
    }
    // Saturates rather than wraps (a hostile file may claim 2^64 triangles in all).
    total = it->second > UINT64_MAX - total ? UINT64_MAX : total + it->second;
    ++instances;
  }
  // A double-sided mesh of 1000 triangles placed by three nodes counts as 6000. The message gives
  // the number of instances too, because a small mesh repeated many times can exceed the limit.
  if (total > kMaxGltfTriangles) {
    Fail(g, "",
         "the model draws " + std::to_string(total) + " triangles (" + std::to_string(instances) +
             " mesh instances); at most " + std::to_string(kMaxGltfTriangles) + " are drawn");
  }
}

// One primitive's vertex attributes beside its GltfSource: what is fixed at load time.
struct PrimitiveData {
  // Shared, because the posed objects keep the source vertices after loading to deform them again.
  std::shared_ptr<GltfSource> source;
  // As stored in the file; the material's texture transform is applied later, when the drawn
  // vertices are made.
  std::vector<std::array<float, 2>> uv;  // of the base colour texture's set
  bool hasUv = false;
  std::vector<Vec4> colors;  // COLOR_0, linear
  bool hasColors = false;
  std::vector<std::uint32_t> triangles;  // 3 per triangle, the file's winding
};

Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Smooth normals for a primitive that has none. The cross product's length is twice the triangle's
// area, so adding it without normalising lets large triangles weigh more. The triangle indices
// must lie within `positions`, which ReadPrimitive has checked.
void ComputeSourceNormals(GltfSource* s, const std::vector<std::uint32_t>& triangles) {
  s->normals.assign(s->positions.size(), Vec3{0, 0, 0});
  for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
    const Vec3& a = s->positions[triangles[t]];
    const Vec3& b = s->positions[triangles[t + 1]];
    const Vec3& c = s->positions[triangles[t + 2]];
    const Vec3 n =
        Cross({b[0] - a[0], b[1] - a[1], b[2] - a[2]}, {c[0] - a[0], c[1] - a[1], c[2] - a[2]});
    for (size_t k = 0; k < 3; ++k) {
      for (size_t i = 0; i < 3; ++i) s->normals[triangles[t + k]][i] += n[i];
    }
  }
  for (Vec3& n : s->normals) {
    const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Vertices of no triangle, or of zero-area ones alone, have a zero sum that cannot be
    // normalised; they get +z, so that no NaN reaches the lighting.
    n = len > 0 && std::isfinite(len) ? Vec3{n[0] / len, n[1] / len, n[2] / len} : Vec3{0, 0, 1};
  }
}

// Reads one primitive into arrays that share a single vertex numbering and turns its indices into
// plain triangles. Every attribute kept must have as many elements as POSITION, and every index
// must be below that count; AppendPrimitive and the posing data index the arrays on that basis.
// The winding is left as in the file, since mirroring belongs to the node.
PrimitiveData ReadPrimitive(GltfContext& g, int meshIndex, size_t p, const MaterialInfo& mi,
                            bool skinned) {
  const tinygltf::Primitive& prim = g.model.meshes[static_cast<size_t>(meshIndex)].primitives[p];
  const std::string element =
      "meshes[" + std::to_string(meshIndex) + "].primitives[" + std::to_string(p) + "]";
  PrimitiveData d;
  auto source = std::make_shared<GltfSource>();
  d.source = source;
#ifdef R3D_HAVE_DRACO
  // Decoding works through g.accessors, the same object the reads below use, so it has to come
  // before the first of them.
  if (auto it = g.draco.find({meshIndex, static_cast<int>(p)}); it != g.draco.end()) {
    DecodeDraco(*g.accessors, prim, it->second, element);
  }
#endif
  auto attr = prim.attributes.find("POSITION");
  if (attr == prim.attributes.end()) Fail(g, element, "expected a POSITION attribute");
  const AccessorData pos =
      g.accessors->Read(attr->second, element + ".POSITION", {TINYGLTF_TYPE_VEC3});
  const size_t n = pos.count;
  // Tested before the arrays are sized. The finished object is tested again later, because cutting
  // and back faces add vertices.
  if (n > kMaxVerticesPerObject) Fail(g, element, "too many vertices");
  source->positions.resize(n);
  for (size_t k = 0; k < n; ++k) source->positions[k] = {pos.At(k, 0), pos.At(k, 1), pos.At(k, 2)};
  auto read = [&](const std::string& name, std::initializer_list<int> types, bool normalize,
                  AccessorData* out) {
    auto it = prim.attributes.find(name);
    if (it == prim.attributes.end()) return false;
    // The count is compared before the data is read. An absent attribute returns false and leaves
    // `out` as it was, so callers must go by the result and not by the contents of `out`.
    if (g.accessors->Count(it->second, element + "." + name) != n) {
      Fail(g, element + "." + name, "expected as many elements as POSITION");
    }
    *out = g.accessors->Read(it->second, element + "." + name, types, normalize);
    return true;
  };
  // Reused for one attribute after another, so its values have to be copied out before the next
  // read.
  AccessorData a;
  const bool hasNormals = read("NORMAL", {TINYGLTF_TYPE_VEC3}, false, &a);
  if (hasNormals) {
    source->normals.resize(n);
    for (size_t k = 0; k < n; ++k) source->normals[k] = {a.At(k, 0), a.At(k, 1), a.At(k, 2)};
  }
  // A part carries one set of coordinates. The base colour texture chooses it, and the emissive
  // texture does so just when there is no base colour texture: with sets 1 and 0 for the two,
  // TEXCOORD_1 is read.
  const int texCoord =
      mi.baseTexture >= 0 ? mi.baseTexCoord : (mi.emissiveTexture >= 0 ? mi.emissiveTexCoord : 0);
  if (texCoord < 0 || texCoord > 7) Fail(g, mi.element, "expected texCoord in 0..7");
  const std::string uvName = "TEXCOORD_" + std::to_string(texCoord);
  d.hasUv = read(uvName, {TINYGLTF_TYPE_VEC2}, false, &a);
  if (d.hasUv) {
    d.uv.resize(n);
    for (size_t k = 0; k < n; ++k) d.uv[k] = {a.At(k, 0), a.At(k, 1)};
  } else if (mi.baseTexture >= 0 || mi.emissiveTexture >= 0) {
    Note(g, element + ": the texture's " + uvName + " is missing; drawn with coordinates 0, 0");
  }
  d.hasColors = read("COLOR_0", {TINYGLTF_TYPE_VEC3, TINYGLTF_TYPE_VEC4}, true, &a);
  if (d.hasColors) {
    d.colors.resize(n);
    for (size_t k = 0; k < n; ++k) {
      // Three-component colours leave alpha at 1. Values are held to 0..1 and a non-finite one
      // becomes 0, so the averages formed from them stay finite.
      Vec4 c{1, 1, 1, 1};
      for (int ch = 0; ch < a.components; ++ch) {
        const float v = a.At(k, ch);
        c[static_cast<size_t>(ch)] = std::clamp(std::isfinite(v) ? v : 0.0f, 0.0f, 1.0f);
      }
      d.colors[k] = c;
    }
  }
  if (skinned) {
    AccessorData joints, weights;
    // Joints are kept just when both attributes are present; with either one missing both arrays
    // stay empty.
    if (read("JOINTS_0", {TINYGLTF_TYPE_VEC4}, false, &joints) &&
        read("WEIGHTS_0", {TINYGLTF_TYPE_VEC4}, false, &weights)) {
      source->joints.resize(n);
      source->weights.resize(n);
      for (size_t k = 0; k < n; ++k) {
        for (size_t c = 0; c < 4; ++c) {
          const float j = joints.At(k, static_cast<int>(c));
          const float w = weights.At(k, static_cast<int>(c));
          // Converting a float outside the target's range to an integer is undefined, so such
          // values, and NaN, which fails the first comparison, become joint 0. Whether the joint
          // exists in the skin is checked in BuildModel, where the skin is known.
          source->joints[k][c] = j >= 0 && j < 65536 ? static_cast<std::uint32_t>(j) : 0;
          source->weights[k][c] = std::isfinite(w) && w > 0 ? w : 0;
        }
      }
    }
    if (prim.attributes.count("JOINTS_1")) {
      Note(g, "more than four joint influences a vertex (JOINTS_1) are not drawn");
    }
  }
  for (size_t t = 0; t < prim.targets.size(); ++t) {
    const std::string te = element + ".targets[" + std::to_string(t) + "]";
    // A target may move positions, normals or both. Whichever is absent is pushed as an empty
    // array, so that entry t of both lists still belongs to target t. Other attributes are passed
    // over.
    std::vector<Vec3> dp, dn;
    for (const auto& [name, accessor] : prim.targets[t]) {
      if (name != "POSITION" && name != "NORMAL") continue;
      if (g.accessors->Count(accessor, te + "." + name) != n) {
        Fail(g, te + "." + name, "expected as many elements as POSITION");
      }
      const AccessorData delta = g.accessors->Read(accessor, te + "." + name, {TINYGLTF_TYPE_VEC3});
      std::vector<Vec3>& out = name == "POSITION" ? dp : dn;
      out.resize(n);
      for (size_t k = 0; k < n; ++k) out[k] = {delta.At(k, 0), delta.At(k, 1), delta.At(k, 2)};
    }
    source->morphPositions.push_back(std::move(dp));
    source->morphNormals.push_back(std::move(dn));
  }
  // The index list (implicit 0..n-1 without indices), then triangles.
  std::vector<std::uint32_t> list;
  const int indices = PrimitiveIndices(g, meshIndex, p);
  if (indices >= 0) {
    list = g.accessors->ReadIndices(indices, element + ".indices");
    for (size_t k = 0; k < list.size(); ++k) {
      // The one range check on indices. Normals, recipes and colours are later looked up with
      // these numbers directly.
      if (list[k] >= n) {
        Fail(g, element + ".indices",
             "index " + std::to_string(list[k]) + " at " + std::to_string(k) + " is outside the " +
                 std::to_string(n) + " vertices");
      }
    }
  } else {
    list.resize(n);
    for (size_t k = 0; k < n; ++k) list[k] = static_cast<std::uint32_t>(k);
  }
  const int mode = prim.mode < 0 ? TINYGLTF_MODE_TRIANGLES : prim.mode;
  auto add = [&](std::uint32_t i0, std::uint32_t i1, std::uint32_t i2) {
    d.triangles.insert(d.triangles.end(), {i0, i1, i2});
  };
  // Writing the bound as k + 2 < size drops an incomplete last triangle and also copes with an
  // empty list, where size - 2 would wrap round.
  if (mode == TINYGLTF_MODE_TRIANGLES) {
    for (size_t k = 0; k + 2 < list.size(); k += 3) add(list[k], list[k + 1], list[k + 2]);
  } else if (mode == TINYGLTF_MODE_TRIANGLE_STRIP) {
    for (size_t k = 0; k + 2 < list.size(); ++k) {
      // The winding alternates along a strip, so odd triangles swap their first two corners to
      // face the same way as the even ones. Vertices 0, 1, 2, 3 give (0, 1, 2) and (2, 1, 3).
      if (k % 2 == 0) {
        add(list[k], list[k + 1], list[k + 2]);
      } else {
        add(list[k + 1], list[k], list[k + 2]);
      }
    }
  } else {
    // A fan shares its first vertex: 0, 1, 2, 3 give (0, 1, 2) and (0, 2, 3). Points and lines do
    // not get here, because BuildNodeObjects skips them.
    for (size_t k = 1; k + 1 < list.size(); ++k) add(list[0], list[k], list[k + 1]);
  }
  // Has to wait until the triangles are known, as the normals are summed from them.
  if (!hasNormals) ComputeSourceNormals(source.get(), d.triangles);
  if (!source->morphNormals.empty()) {
    for (auto& mn : source->morphNormals) {
      if (mn.empty()) mn.assign(0, Vec3{});
    }
  }
  return d;
}

// uv' = offset + rotate(scale * uv), as KHR_texture_transform composes it.
std::array<float, 2> TransformUv(const MaterialInfo& mi, std::array<float, 2> uv) {
  if (!mi.transformed) return uv;
  // Scale comes first, then rotation, then offset. With scale 2, 2, no rotation and offset 0.5, 0,
  // the point (0.25, 0.5) is scaled to (0.5, 1) and ends at (1, 1).
  const float x = uv[0] * mi.scale[0], y = uv[1] * mi.scale[1];
  const float c = std::cos(mi.rotation), s = std::sin(mi.rotation);
  return {c * x + s * y + mi.offset[0], -s * x + c * y + mi.offset[1]};
}

// One scene object under construction with the recipes of its vertices.
struct ObjectBuild {
  // posed.recipes runs in step with object.vertices: recipe i says which source vertices, in what
  // proportions, make vertex i. Code that adds to one has to add to the other.
  Object object;
  GltfPosedObject posed;
};

// How a primitive's parts are drawn, decided from its material.
struct PartLook {
  Material material;          // with hasColors false for vertex colours
  bool vertexColors = false;  // vertices carry display(factor x COLOR_0)
  // The material's factor without the average of COLOR_0, because the vertices bring their own
  // colours.
  Vec4 vertexScale{1, 1, 1, 1};
  bool primer = false;  // a degenerate part first sets `primerMaterial` on the device
  Material primerMaterial;
  bool skip = false;  // nothing to draw (a MASK part wholly below its cutoff)
  bool textured = false;
  // Stays -1 unless COLOR_0 varies over a base colour texture; otherwise it sends the part through
  // BakeColorLayers.
  int colorTexture = -1;  // the glTF texture whose copies carry a varying COLOR_0
  Wrap wrapS = Wrap::kRepeat, wrapT = Wrap::kRepeat;
};

// For red, green and blue. Alpha is a coverage, not a light value, and is not converted.
Vec3 Display(const Vec3& linear) {
  return {LinearToDisplay(linear[0]), LinearToDisplay(linear[1]), LinearToDisplay(linear[2])};
}

// The colour rule of the glTF material turned into what one part of the renderer can draw:
// base colour = baseColorFactor x texture x COLOR_0, each converted from linear light to the
// display encoding. The renderer's textured parts show texture x lit white, so factor and
// colour go into a baked copy of the texture; its untextured parts with a colour record ignore
// vertex colours, so varying COLOR_0 is drawn through the vertex-colour path, whose ambient and
// emissive colours a degenerate primer part sets first.
PartLook DecideLook(GltfContext& g, const MaterialInfo& mi, const PrimitiveData& d) {
  PartLook look;
  look.material.name = mi.name;
  // COLOR_0 that is the same on every vertex folds into the factor.
  Vec4 factor = mi.base;
  bool varying = false;
  // Colours count as varying when any channel, alpha included, differs from the first vertex by
  // more than half an 8-bit step, about 0.002. The average goes into the factor in either case: a
  // base of 0.8 with an average of 0.5 gives 0.4. Paths that cannot show the variation use that
  // average.
  if (d.hasColors && !d.colors.empty()) {
    Vec4 sum{0, 0, 0, 0};
    for (const Vec4& c : d.colors) {
      for (size_t i = 0; i < 4; ++i) {
        sum[i] += c[i];
        varying = varying || std::fabs(c[i] - d.colors[0][i]) > 0.5f / 255;
      }
    }
    for (size_t i = 0; i < 4; ++i) factor[i] *= sum[i] / static_cast<float>(d.colors.size());
  }
  const Vec3 displayFactor = Display({factor[0], factor[1], factor[2]});
  const Vec3 emissive = Display(mi.emissive);
  const bool blend = mi.alphaMode == AlphaMode::kBlend, mask = mi.alphaMode == AlphaMode::kMask;
  int texture = mi.baseTexture;
  Vec4 textureFactor{displayFactor[0], displayFactor[1], displayFactor[2], factor[3]};
  bool unlit = mi.unlit;
  if (texture < 0 && mi.emissiveTexture >= 0) {
    // Emissive texels can stand in for the base colour when there is next to nothing to add them
    // to. The texture then takes the emissive factor, with alpha 1, in place of the base factor.
    if (mi.unlit || std::max({mi.base[0], mi.base[1], mi.base[2]}) < 0.02f) {
      // A glowing texture on a dark base: its own colours, drawn unlit.
      texture = mi.emissiveTexture;
      textureFactor = {emissive[0], emissive[1], emissive[2], 1};
      unlit = true;
    } else {
      Note(g, "emissive textures are not drawn on a lit base colour");
    }
  } else if (mi.emissiveTexture >= 0) {
    Note(g, "emissive textures are not drawn beside a base colour texture");
  }
  if (texture >= 0) {
    NoteSampler(g, texture);
    const int image = BakedImage(g, texture, textureFactor, mi.alphaMode, mi.cutoff);
    if (image >= 0) {
      // The image baked above holds the average colour. It stays in use for the triangles that
      // BakeColorLayers cannot give a copy of their own.
      if (varying && texture == mi.baseTexture) {
        look.colorTexture = texture;
      } else if (varying) {
        // Reached when the texture shown is the emissive one: COLOR_0 scales the base colour, so
        // it is not baked into these texels.
        Note(g, "COLOR_0 that varies across a textured primitive is drawn as its average");
      }
      const int sampler = g.model.textures[static_cast<size_t>(texture)].sampler;
      if (sampler >= 0 && static_cast<size_t>(sampler) < g.model.samplers.size()) {
        look.wrapS = WrapMode(g.model.samplers[static_cast<size_t>(sampler)].wrapS);
        look.wrapT = WrapMode(g.model.samplers[static_cast<size_t>(sampler)].wrapT);
      }
      look.textured = true;
      look.material.texture = image;
      if (unlit) {
        // Without a colour record the texture stage shows the texels unlit; their alpha then
        // comes through the opacity map.
        look.material.hasColors = false;
        if (blend || mask) look.material.opacity = image;
      } else {
        // White, because the factor is already in the texels; putting it here as well would apply
        // it twice.
        look.material.ambient = look.material.diffuse = {1, 1, 1};
        look.material.emissive = emissive;
        if (blend || mask) look.material.opacity = WhiteImage(g);
      }
      // Covers the unlit case, where the texture is its own opacity map and WhiteImage was not
      // called to set the flag.
      if (look.material.opacity >= 0) g.usesOpacity = true;
      return look;
    }
    // The texture failed: drawn with the factor alone.
  }
  if (varying) {
    look.vertexColors = true;
    // Uses mi.base and not `factor`: `factor` contains the average of COLOR_0, and the vertex
    // colours would then be multiplied by it a second time.
    look.vertexScale = mi.base;
    look.material.hasColors = false;
    if (blend || mask) look.material.opacity = WhiteImage(g);
    look.primer = true;
    look.primerMaterial.name = mi.name;
    // The primer carries the average colour, as a material holds one ambient and one diffuse
    // colour for the whole part.
    look.primerMaterial.ambient = look.primerMaterial.diffuse = displayFactor;
    look.primerMaterial.emissive = emissive;
    if (unlit) Note(g, "COLOR_0 of an unlit material is drawn lit");
    return look;
  }
  // With one alpha for the whole part the mask has a single answer. An alpha of 0.3 against a
  // cutoff of 0.5 drops the part; 0.7 keeps it, and it is then drawn without an opacity map.
  if (mask && factor[3] < mi.cutoff) {
    look.skip = true;
    return look;
  }
  // With ambient and diffuse black the lights add nothing, and the emissive term shows the colour
  // as it is.
  if (unlit) {
    look.material.ambient = look.material.diffuse = {0, 0, 0};
    look.material.emissive = displayFactor;
  } else {
    look.material.ambient = look.material.diffuse = displayFactor;
    look.material.emissive = emissive;
  }
  // The alpha goes into the material, and the white map places the part among the transparent
  // objects.
  if (blend) {
    look.material.alpha = factor[3];
    look.material.opacity = WhiteImage(g);
  }
  return look;
}

// Moves the triangles of `part` whose varying COLOR_0 the bake can carry into parts of their
// own, one per copy of the texture; the others stay in `part`, drawn with the average colour.
void BakeColorLayers(GltfContext& g, const PrimitiveData& d, const MaterialInfo& mi,
                     const PartLook& look, ObjectBuild* b, Part* part) {
  Object& o = b->object;
  // Built from the part's finished indices, after wrap cuts and back faces, so its corners are
  // drawn vertices. The recipe of a vertex leads back to the source vertices whose colours it
  // mixes.
  std::vector<ColorTriangle> triangles(part->indices.size() / 3);
  for (size_t t = 0; t < triangles.size(); ++t) {
    for (size_t k = 0; k < 3; ++k) {
      const std::uint32_t v = part->indices[3 * t + k];
      const VertexRecipe& r = b->posed.recipes[v];
      Vec4 c{0, 0, 0, 0};
      for (size_t j = 0; j < 3; ++j) {
        for (size_t i = 0; i < 4; ++i) c[i] += r.weight[j] * d.colors[r.vertex[j]][i];
      }
      // The corner colours are mixed in linear light and converted afterwards, in the same order
      // as for vertices that carry their colour themselves.
      const Vec3 rgb = Display({c[0] * mi.base[0], c[1] * mi.base[1], c[2] * mi.base[2]});
      triangles[t].uv[k] = o.vertices[v].uv;
      triangles[t].color[k] = {rgb[0], rgb[1], rgb[2], c[3] * mi.base[3]};
    }
  }
  const int source = g.model.textures[static_cast<size_t>(look.colorTexture)].source;
  const Image* image = DecodedImage(g, source);  // decoded before: the part is textured
  // The part then keeps all its triangles and the averaged texture.
  if (!image) return;
  // The last argument is what remains of the file's texel budget after the copies made for earlier
  // primitives.
  ColorBake bake = BakeVertexColors(*image, mi.alphaMode, mi.cutoff, triangles,
                                    kMaxColorFileTexels - g.colorTexels);
  std::vector<Part> layers(bake.layers.size());
  Part rest;
  for (size_t t = 0; t < triangles.size(); ++t) {
    // A negative layer number means that the triangle got no copy and stays with the averaged
    // texture. Triangles keep their order within each group.
    const int l = bake.layerOf[t];
    Part& to = l >= 0 ? layers[static_cast<size_t>(l)] : rest;
    to.indices.insert(to.indices.end(), part->indices.begin() + static_cast<std::ptrdiff_t>(3 * t),
                      part->indices.begin() + static_cast<std::ptrdiff_t>(3 * t + 3));
  }
  for (size_t l = 0; l < layers.size(); ++l) {
    // The size is taken before the layer is moved into the scene. Widening before the
    // multiplication keeps the product out of int range limits.
    g.colorTexels += static_cast<std::size_t>(bake.layers[l].width) *
                     static_cast<std::size_t>(bake.layers[l].height);
    g.scene->images.push_back(std::move(bake.layers[l]));
    const int index = static_cast<int>(g.scene->images.size() - 1);
    Material m = look.material;
    // When the texture is its own opacity map, the map has to follow to the new copy, or the part
    // would blend with the averaged alpha. The shared white map differs from the texture and is
    // left in place.
    if (m.opacity == m.texture) m.opacity = index;
    m.texture = index;
    o.materials.push_back(m);
    layers[l].material = static_cast<int>(o.materials.size() - 1);
    o.parts.push_back(std::move(layers[l]));
  }
  if (!rest.indices.empty()) {
    Note(g,
         "COLOR_0 that varies across a textured primitive is drawn as its average where "
         "texture coordinates lie outside 0..1 after wrapping, where more than " +
             std::to_string(kMaxColorLayers) +
             " triangles overlap in texture space with different colours, or where the "
             "copies would exceed " +
             std::to_string(kMaxColorBakeTexels) + " texels for one primitive or " +
             std::to_string(kMaxColorFileTexels) + " for the file");
  }
  // May be empty now; AppendPrimitive then adds no averaged part.
  part->indices = std::move(rest.indices);
}

// Appends one primitive to `b` as a part (two when a primer goes first). `flip` reverses the
// winding (a mirroring node matrix).
void AppendPrimitive(GltfContext& g, const PrimitiveData& d, const MaterialInfo& mi, bool flip,
                     ObjectBuild* b) {
  const PartLook look = DecideLook(g, mi, d);
  // Returns before `b` is touched, so a primitive that draws nothing leaves no source or part
  // behind, and an object made of such primitives alone stays empty and is dropped later.
  if (look.skip || d.triangles.empty()) return;
  Object& o = b->object;
  const GltfSource& src = *d.source;
  // An object can hold several primitives, so each recipe records which entry of `sources` its
  // vertex numbers refer to.
  const auto sourceIndex = static_cast<std::uint32_t>(b->posed.sources.size());
  b->posed.sources.push_back(d.source);
  // Where this primitive's vertices start; the back faces below copy from here on and leave
  // earlier primitives alone.
  const size_t first = o.vertices.size();
  // The drawn vertex for a blend of source vertices, with its texture coordinates.
  auto emit = [&](const std::array<std::uint32_t, 3>& v, const std::array<float, 3>& w,
                  const std::array<float, 2>& uv) {
    VertexRecipe r;
    r.source = sourceIndex;
    r.vertex = v;
    r.weight = w;
    Vertex out;
    Vec3 n{0, 0, 0};
    Vec4 c{0, 0, 0, 0};
    for (size_t k = 0; k < 3; ++k) {
      for (size_t i = 0; i < 3; ++i) {
        out.position[i] += w[k] * src.positions[v[k]][i];
        n[i] += w[k] * src.normals[v[k]][i];
      }
      if (d.hasColors) {
        for (size_t i = 0; i < 4; ++i) c[i] += w[k] * d.colors[v[k]][i];
      }
    }
    // Mixed unit normals are shorter than 1, and opposite ones cancel to zero, which is replaced
    // by +z.
    const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    out.normal =
        len > 0 && std::isfinite(len) ? Vec3{n[0] / len, n[1] / len, n[2] / len} : Vec3{0, 0, 1};
    if (look.vertexColors) {
      const Vec3 rgb = Display(
          {c[0] * look.vertexScale[0], c[1] * look.vertexScale[1], c[2] * look.vertexScale[2]});
      // OPAQUE ignores the stored alpha. MASK is decided at the vertices, giving 0 or 1, since
      // this path has no texels to bake the cutoff into.
      float alpha = mi.alphaMode == AlphaMode::kOpaque ? 1.0f : c[3] * look.vertexScale[3];
      if (mi.alphaMode == AlphaMode::kMask) alpha = alpha >= mi.cutoff ? 1.0f : 0.0f;
      out.color = {rgb[0], rgb[1], rgb[2], alpha};
    }
    out.uv = uv;
    // Vertex and recipe are added together, which keeps the two arrays in step.
    o.vertices.push_back(out);
    b->posed.recipes.push_back(r);
    return static_cast<std::uint32_t>(o.vertices.size() - 1);
  };
  Part part;
  // The key is the source vertex together with the whole number of repeats taken off its u and v.
  // A vertex used in two repeats of the texture needs two drawn vertices, because its coordinates
  // differ.
  std::map<std::pair<std::uint32_t, std::pair<long, long>>, std::uint32_t> shared;
  bool uncut = false;
  std::vector<CutCorner> pieces;
  for (size_t t = 0; t + 2 < d.triangles.size(); t += 3) {
    std::array<std::uint32_t, 3> tri = {d.triangles[t], d.triangles[t + 1], d.triangles[t + 2]};
    // The winding is turned before the coordinates are gathered, so corners, coordinates and cut
    // weights all follow the new order.
    if (flip) std::swap(tri[1], tri[2]);
    std::array<std::array<float, 2>, 3> uv{};
    for (size_t k = 0; k < 3; ++k)
      uv[k] = d.hasUv ? TransformUv(mi, d.uv[tri[k]]) : std::array<float, 2>{0, 0};
    pieces.clear();
    const bool cut =
        look.textured && d.hasUv && CutAtWrapLines(uv, look.wrapS, look.wrapT, &pieces);
    // Remembered so that the note is given once after the loop, instead of its text being built
    // for each triangle.
    if (look.textured && d.hasUv && !cut) uncut = true;
    // Corners are not shared on this path, so a quad of two triangles makes six vertices.
    if (!cut) {
      for (size_t k = 0; k < 3; ++k) {
        part.indices.push_back(emit({tri[k], tri[k], tri[k]}, {1, 0, 0}, uv[k]));
      }
      continue;
    }
    // Corners that are the triangle's own vertices are shared between triangles.
    for (const CutCorner& c : pieces) {
      int corner = -1;
      for (size_t k = 0; k < 3; ++k) {
        // A weight of exactly 1 marks a corner of the original triangle. Points on a cut line mix
        // two or three corners and get a vertex of their own.
        if (c.weight[k] == 1) corner = static_cast<int>(k);
      }
      if (corner < 0) {
        part.indices.push_back(emit(tri, c.weight, c.uv));
        continue;
      }
      const std::uint32_t v = tri[static_cast<size_t>(corner)];
      // Adding 0.5 and taking the floor rounds the shift to a whole number, so float error does
      // not split a vertex in two. If the cut moved u from 2.25 to 0.25, the shift is 2.
      const auto key = std::make_pair(
          v, std::make_pair(
                 std::lround(std::floor(uv[static_cast<size_t>(corner)][0] - c.uv[0] + 0.5f)),
                 std::lround(std::floor(uv[static_cast<size_t>(corner)][1] - c.uv[1] + 0.5f))));
      auto it = shared.find(key);
      if (it == shared.end()) it = shared.emplace(key, emit({v, v, v}, {1, 0, 0}, c.uv)).first;
      part.indices.push_back(it->second);
    }
  }
  if (uncut) {
    Note(g, "texture coordinates that repeat more than " + std::to_string(kMaxWrapCells) +
                " times across one triangle are drawn mirrored");
  }
  if (mi.doubleSided) {
    // The back faces: the same corners in reverse order, normals turned round, so that each
    // side is lit from the side that faces the camera.
    const size_t last = o.vertices.size();
    // `last` is fixed before the loop, which appends to the array it reads. The vertex is copied
    // out first, because growing the array may move it. The recipe is marked `back`, so the posing
    // data knows these copies as back faces too.
    for (size_t v = first; v < last; ++v) {
      Vertex back = o.vertices[v];
      back.normal = {-back.normal[0], -back.normal[1], -back.normal[2]};
      o.vertices.push_back(back);
      VertexRecipe r = b->posed.recipes[v];
      r.back = true;
      b->posed.recipes.push_back(r);
    }
    const size_t front = part.indices.size();
    const auto shift = static_cast<std::uint32_t>(last - first);
    // `front` holds the count before the loop adds to the same list. Swapping the last two corners
    // turns the winding: with six front vertices, (0, 1, 2) becomes (6, 8, 7).
    for (size_t i = 0; i + 2 < front; i += 3) {
      part.indices.insert(part.indices.end(), {part.indices[i] + shift, part.indices[i + 2] + shift,
                                               part.indices[i + 1] + shift});
    }
  }
  // Counts the whole object, earlier primitives included, after cutting and doubling have added
  // their vertices.
  if (o.vertices.size() > kMaxVerticesPerObject) Fail(g, mi.element, "too many vertices");
  // Comes after the back faces are made, so that they get the varying colours as well.
  if (look.colorTexture >= 0) {
    BakeColorLayers(g, d, mi, look, b, &part);
    if (part.indices.empty()) return;
  }
  if (look.primer) {
    // One zero-area triangle: it draws nothing but sets its material on the device.
    Part primer;
    // A look with a primer has no texture, so BakeColorLayers has taken nothing away and the part
    // holds at least one triangle. The primer must go in before the part that depends on the
    // colours it sets.
    primer.indices = {part.indices[0], part.indices[0], part.indices[0]};
    o.materials.push_back(look.primerMaterial);
    primer.material = static_cast<int>(o.materials.size() - 1);
    o.parts.push_back(std::move(primer));
  }
  o.materials.push_back(look.material);
  part.material = static_cast<int>(o.materials.size() - 1);
  o.parts.push_back(std::move(part));
}

// The determinant of the upper-left 3x3, computed in double. A negative value means that the
// matrix mirrors, as a scale of (-1, 1, 1) does with -1.
double Determinant(const Matrix& w) {
  const double a = w[0], b = w[1], c = w[2], d = w[4], e = w[5], f = w[6], gg = w[8], h = w[9],
               i = w[10];
  return a * (e * i - f * h) - b * (d * i - f * gg) + c * (d * h - e * gg);
}

// The objects of one mesh node: the opaque primitives together, the MASK ones together, and
// each BLEND primitive alone (its origin at its centre, so that the renderer orders it back to
// front among the transparent objects).
std::vector<ObjectBuild> BuildNodeObjects(GltfContext& g, const NodeInstance& ni) {
  const tinygltf::Node& n = g.model.nodes[static_cast<size_t>(ni.node)];
  const tinygltf::Mesh& mesh = g.model.meshes[static_cast<size_t>(n.mesh)];
  const std::string name = (n.name.empty() ? "nodes[" + std::to_string(ni.node) + "]" : n.name);
  const bool skinned = n.skin >= 0;
  // A skinned mesh is drawn in the joints' space, which decides its winding itself.
  const bool flip = !skinned && Determinant(ni.world) < 0;
  ObjectBuild opaque, masked;
  std::vector<ObjectBuild> out, blended;
  for (size_t p = 0; p < mesh.primitives.size(); ++p) {
    const tinygltf::Primitive& prim = mesh.primitives[p];
    const int mode = prim.mode < 0 ? TINYGLTF_MODE_TRIANGLES : prim.mode;
    if (mode != TINYGLTF_MODE_TRIANGLES && mode != TINYGLTF_MODE_TRIANGLE_STRIP &&
        mode != TINYGLTF_MODE_TRIANGLE_FAN) {
      Note(g, "points and lines are not drawn");
      continue;
    }
    const MaterialInfo& mi = ResolveMaterial(g, prim.material);
    // Read afresh for each node that uses the mesh, which is why the triangle limit counts
    // instances and not meshes.
    const PrimitiveData d = ReadPrimitive(g, n.mesh, p, mi, skinned);
    if (mi.alphaMode == AlphaMode::kBlend) {
      ObjectBuild b;
      AppendPrimitive(g, d, mi, flip, &b);
      // A blended primitive that draws nothing is dropped here, so it does not count when the
      // names are chosen.
      if (!b.object.parts.empty()) blended.push_back(std::move(b));
    } else {
      AppendPrimitive(g, d, mi, flip, mi.alphaMode == AlphaMode::kMask ? &masked : &opaque);
    }
  }
  // Decided for the whole mesh: one primitive with targets marks all objects of the node as
  // morphed.
  const bool morphed = std::any_of(mesh.primitives.begin(), mesh.primitives.end(),
                                   [](const tinygltf::Primitive& p) { return !p.targets.empty(); });
  auto finish = [&](ObjectBuild& b, const std::string& suffix) {
    // An object without parts is dropped. One that is kept is moved into `out`, so `b` must not be
    // read afterwards.
    if (b.object.parts.empty()) return;
    b.object.name = (name + suffix).substr(0, 259);
    b.posed.node = ni.node;
    b.posed.skin = skinned ? n.skin : -1;
    b.posed.morphed = morphed;
    out.push_back(std::move(b));
  };
  finish(opaque, "");
  finish(masked, masked.object.parts.empty() || opaque.object.parts.empty() ? "" : " (mask)");
  for (size_t i = 0; i < blended.size(); ++i) {
    ObjectBuild& b = blended[i];
    // Skinned and morphed objects are left as they are, because their vertices are worked out
    // again from the sources. For the others the box centre moves into the offset: x from 2 to 6
    // has its centre at 4, so the vertices run from -2 to 2 and the offset adds 4 back.
    if (!skinned && !morphed) {
      float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
      for (const Vertex& v : b.object.vertices) {
        for (size_t a = 0; a < 3; ++a) {
          lo[a] = std::min(lo[a], v.position[a]);
          hi[a] = std::max(hi[a], v.position[a]);
        }
      }
      const Vec3 c{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
      for (Vertex& v : b.object.vertices) {
        for (size_t a = 0; a < 3; ++a) v.position[a] -= c[a];
      }
      b.posed.offset = TranslationMatrix(c[0], c[1], c[2]);
    }
    // The number tells several objects of one node apart; a single one keeps the plain node name.
    const bool alone = blended.size() == 1 && out.empty();
    finish(b, alone ? "" : " (blend " + std::to_string(i) + ")");
  }
  return out;
}

// Skins keep the file's order, so a node's skin number can index anim->skins directly. BuildModel
// tests that number before it uses it.
void ReadSkins(GltfContext& g, GltfAnimation* anim) {
  const auto& m = g.model;
  for (size_t s = 0; s < m.skins.size(); ++s) {
    const tinygltf::Skin& skin = m.skins[s];
    const std::string element = "skins[" + std::to_string(s) + "]";
    GltfSkin out;
    for (int j : skin.joints) {
      if (j < 0 || static_cast<size_t>(j) >= m.nodes.size()) {
        Fail(g, element, "joint " + std::to_string(j) + " is not a node");
      }
      out.joints.push_back(j);
    }
    // Without the accessor glTF takes the matrices to be the identity.
    out.inverseBind.assign(out.joints.size(), IdentityMatrix());
    if (skin.inverseBindMatrices >= 0) {
      const AccessorData a = g.accessors->Read(
          skin.inverseBindMatrices, element + ".inverseBindMatrices", {TINYGLTF_TYPE_MAT4});
      // More matrices than joints are accepted and the surplus is not read; fewer would leave
      // joints without one.
      if (a.count < out.joints.size()) {
        Fail(g, element, "expected an inverse bind matrix for each joint");
      }
      for (size_t j = 0; j < out.joints.size(); ++j) {
        // Copied in storage order: as with node matrices, glTF's column-major numbers are the
        // row-major matrix for row vectors.
        for (size_t k = 0; k < 16; ++k) out.inverseBind[j][k] = a.At(j, static_cast<int>(k));
      }
    }
    anim->skins.push_back(std::move(out));
  }
}

// Turns each animation into a clip. Channels that cannot be drawn are left out, but the clip is
// still added, so clip numbers match the file's animation numbers.
void ReadClips(GltfContext& g, GltfAnimation* anim) {
  const auto& m = g.model;
  for (size_t i = 0; i < m.animations.size(); ++i) {
    const tinygltf::Animation& a = m.animations[i];
    const std::string element = "animations[" + std::to_string(i) + "]";
    GltfClip clip;
    clip.name = a.name;
    bool any = false;
    for (size_t c = 0; c < a.channels.size(); ++c) {
      const tinygltf::AnimationChannel& ch = a.channels[c];
      const std::string ce = element + ".channels[" + std::to_string(c) + "]";
      if (ch.target_node < 0) continue;  // targets named by extensions
      if (static_cast<size_t>(ch.target_node) >= m.nodes.size()) {
        Fail(g, ce, "target node " + std::to_string(ch.target_node) + " does not exist");
      }
      if (ch.sampler < 0 || static_cast<size_t>(ch.sampler) >= a.samplers.size()) {
        Fail(g, ce, "sampler " + std::to_string(ch.sampler) + " does not exist");
      }
      const tinygltf::AnimationSampler& s = a.samplers[static_cast<size_t>(ch.sampler)];
      const std::string se = element + ".samplers[" + std::to_string(ch.sampler) + "]";
      GltfChannel out;
      out.node = ch.target_node;
      if (ch.target_path == "translation") {
        out.path = GltfChannel::Path::kTranslation;
        out.width = 3;
      } else if (ch.target_path == "rotation") {
        out.path = GltfChannel::Path::kRotation;
        out.width = 4;
      } else if (ch.target_path == "scale") {
        out.path = GltfChannel::Path::kScale;
        out.width = 3;
      } else if (ch.target_path == "weights") {
        out.path = GltfChannel::Path::kWeights;
        // A weights channel holds one number per morph target at each key. The count is taken from
        // the mesh's first primitive; with no targets there is nothing to drive and the channel is
        // skipped.
        const int mesh = m.nodes[static_cast<size_t>(ch.target_node)].mesh;
        out.width =
            mesh >= 0 && static_cast<size_t>(mesh) < m.meshes.size() &&
                    !m.meshes[static_cast<size_t>(mesh)].primitives.empty()
                ? static_cast<int>(m.meshes[static_cast<size_t>(mesh)].primitives[0].targets.size())
                : 0;
        if (out.width == 0) continue;
      } else {
        Note(g, "animation of " + ch.target_path + " is not drawn");
        continue;
      }
      if (s.interpolation == "STEP") {
        out.interpolation = GltfChannel::Interpolation::kStep;
      } else if (s.interpolation == "CUBICSPLINE") {
        out.interpolation = GltfChannel::Interpolation::kCubicSpline;
      } else if (s.interpolation != "LINEAR" && !s.interpolation.empty()) {
        Fail(g, se, "expected interpolation STEP, LINEAR or CUBICSPLINE");
      }
      const AccessorData input = g.accessors->Read(s.input, se + ".input", {TINYGLTF_TYPE_SCALAR});
      out.times = input.values;
      if (out.times.empty()) Fail(g, se + ".input", "expected at least one key");
      for (size_t k = 0; k < out.times.size(); ++k) {
        // Writing the comparison as a negated "greater" refuses equal times as well. Strictly
        // rising times leave no zero-length gap between two keys to divide by.
        if (!std::isfinite(out.times[k]) || (k > 0 && !(out.times[k] > out.times[k - 1]))) {
          Fail(g, se + ".input", "expected finite, strictly increasing key times");
        }
      }
      const AccessorData output =
          g.accessors->Read(s.output, se + ".output",
                            {TINYGLTF_TYPE_SCALAR, TINYGLTF_TYPE_VEC3, TINYGLTF_TYPE_VEC4}, false);
      out.values = output.values;
      // A cubic spline stores an in-tangent, a value and an out-tangent for each key. A rotation
      // of width 4 thus needs 12 numbers a key, 60 for 5 keys; a linear one needs 20.
      const size_t per = (out.interpolation == GltfChannel::Interpolation::kCubicSpline ? 3 : 1) *
                         static_cast<size_t>(out.width);
      // Counts single numbers and not accessor elements, so weights stored as scalars are measured
      // the same way as vectors.
      if (out.values.size() != out.times.size() * per) {
        Fail(g, se + ".output",
             "expected " + std::to_string(out.times.size() * per) + " values for " +
                 std::to_string(out.times.size()) + " keys, found " +
                 std::to_string(out.values.size()));
      }
      for (float& v : out.values) v = std::isfinite(v) ? v : 0.0f;
      // The clip spans all its channels: keys from 0 to 2 in one and from 1 to 5 in another give 0
      // to 5. `any` keeps the initial start and end out of the minimum and maximum.
      clip.start = any ? std::min<double>(clip.start, out.times.front()) : out.times.front();
      clip.end = any ? std::max<double>(clip.end, out.times.back()) : out.times.back();
      any = true;
      clip.channels.push_back(std::move(out));
    }
    anim->clips.push_back(std::move(clip));
  }
  if (!anim->clips.empty()) anim->selected = 0;
}

// Rows 0 to 2 of a world matrix are the node's axes in world space, scale included; row 3 is its
// position.
Vec3 Row(const Matrix& m, int r) {
  return {m[static_cast<size_t>(r * 4)], m[static_cast<size_t>(r * 4 + 1)],
          m[static_cast<size_t>(r * 4 + 2)]};
}

Vec3 Normalize(Vec3 v) {
  const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // A zero or non-finite vector has no direction, so a fixed one along -z is returned in its
  // place.
  if (!(len > 0) || !std::isfinite(len)) return {0, 0, -1};
  return {v[0] / len, v[1] / len, v[2] / len};
}

// The model's objects with everything that poses them. Vertices are at rest: skins and morph
// targets at the rest pose, world matrices in the objects' transforms.
struct BuiltModel {
  std::vector<Object> objects;
  // Null when the model has no clips and nothing deforms; the transforms alone then place the
  // objects.
  std::shared_ptr<GltfAnimation> animation;
  std::vector<NodeInstance> nodes;
};

// Builds the objects and all that poses them. The order matters: the walk proves the hierarchy is
// a forest and the triangle total is checked before geometry is built; skins are read before
// objects are tested against them; and the rest pose needs everything in place.
BuiltModel BuildModel(GltfContext& g) {
  const auto& m = g.model;
  CheckExtensions(g);
  BuiltModel out;
  out.nodes = WalkNodes(g);
  CheckInstancedTriangles(g, out.nodes);
  auto anim = std::make_shared<GltfAnimation>();
  // Sized by the file's node numbers, so joints and channels can use those directly. Nodes that
  // the walk did not reach keep their default values.
  anim->nodes.resize(m.nodes.size());
  for (const NodeInstance& ni : out.nodes) {
    const tinygltf::Node& n = m.nodes[static_cast<size_t>(ni.node)];
    GltfNode& node = anim->nodes[static_cast<size_t>(ni.node)];
    // Set just for nodes that give a matrix; the separate rest transform is filled in for all
    // nodes of the walk.
    if (n.matrix.size() == 16) node.matrix = LocalMatrix(n);
    node.rest = NodeTransform(n);
    node.parent = ni.parent;
    const std::vector<double>* weights = &n.weights;
    // A node's own weights override the mesh's defaults. The mesh number was tested in
    // CheckInstancedTriangles.
    if (weights->empty() && n.mesh >= 0) weights = &m.meshes[static_cast<size_t>(n.mesh)].weights;
    for (double w : *weights) node.weights.push_back(std::isfinite(w) ? static_cast<float>(w) : 0);
    anim->order.push_back(ni.node);
  }
  ReadSkins(g, anim.get());
  ReadClips(g, anim.get());
  for (const NodeInstance& ni : out.nodes) {
    const tinygltf::Node& n = m.nodes[static_cast<size_t>(ni.node)];
    if (n.mesh < 0) continue;
    if (n.skin >= 0 && static_cast<size_t>(n.skin) >= m.skins.size()) {
      Fail(g, "nodes[" + std::to_string(ni.node) + "]",
           "skin " + std::to_string(n.skin) + " does not exist");
    }
    for (ObjectBuild& b : BuildNodeObjects(g, ni)) {
      if (b.posed.skin >= 0) {
        const size_t joints = anim->skins[static_cast<size_t>(b.posed.skin)].joints.size();
        for (const auto& s : b.posed.sources) {
          for (const auto& j : s->joints) {
            // Joint numbers could not be tested when the vertices were read, as the skin belongs
            // to the node and not to the mesh. A skin of 20 joints allows 0 to 19.
            if (*std::max_element(j.begin(), j.end()) >= joints) {
              Fail(g, "nodes[" + std::to_string(ni.node) + "]",
                   "a vertex names a joint beyond the skin's " + std::to_string(joints));
            }
          }
        }
      }
      // The vertices are copied before the object is moved away. The two lists grow together, so
      // anim->objects[i] describes out.objects[i]; the poses read below depend on that.
      b.posed.rest = b.object.vertices;
      anim->objects.push_back(std::move(b.posed));
      out.objects.push_back(std::move(b.object));
    }
  }
  // The rest pose: skins and morph targets applied with no clip playing.
  const int clip = anim->selected;
  // -1 selects no clip for this one call; the real selection is put back right after it.
  anim->selected = -1;
  std::vector<Matrix> worlds;
  std::vector<std::vector<Vertex>> vertices;
  anim->Pose(0, &worlds, &vertices);
  anim->selected = clip;
  bool deforms = false;
  for (size_t o = 0; o < out.objects.size(); ++o) {
    const GltfPosedObject& p = anim->objects[o];
    // Rigid objects keep the vertices they were built with and take just the world matrix. An
    // object counts as deforming when there is also a clip to move it.
    if (p.skin >= 0 || p.morphed) {
      out.objects[o].vertices = vertices[o];
      out.objects[o].deforming = !anim->clips.empty();
      deforms = true;
    }
    out.objects[o].transform.matrix = worlds[o];
  }
  if (!anim->clips.empty() || deforms) out.animation = anim;
  return out;
}

// Parses the file and gathers the context. `accessors` stays null here; each caller creates it
// before going on.
GltfContext OpenModel(const std::string& data, const std::string& file, const std::string& baseDir,
                      Scene* scene) {
  GltfContext g;
  g.file = file;
  g.baseDir = baseDir;
  g.scene = scene;
  g.model = Parse(data, file, baseDir, &g.draco);
  return g;
}

}  // namespace

// Adds a model's meshes to one object of a larger scene, at their rest pose with the node matrices
// worked into the vertices. The model's cameras and lights are not taken over. Load errors are
// passed on with `context` in front, and the notes become scene warnings.
void AppendGltfMeshes(const std::string& path, const std::string& context, Scene* scene,
                      Object* object) {
  try {
    GltfContext g = OpenModel(ReadRegularFile(path, kMaxGltfFileBytes, ""), path,
                              fs::path(path).parent_path().string(), scene);
    g.accessors = std::make_unique<GltfAccessors>(g.model, g.file);
    BuiltModel model = BuildModel(g);
    if (model.animation && !model.animation->clips.empty()) {
      Note(g, "animations are played only when the model is the scene; drawn at rest");
    }
    // Every object's vertices into the one object, world matrices applied.
    for (const Object& o : model.objects) {
      // BuildModel gives every object a matrix, so the optional holds a value.
      const Matrix& w = *o.transform.matrix;
      const bool mirrored = Determinant(w) < 0;
      // Where this object's vertices will start. It is taken before they are appended and added to
      // the part indices below.
      const auto base = static_cast<std::uint32_t>(object->vertices.size());
      if (object->vertices.size() + o.vertices.size() > kMaxVerticesPerObject) {
        Fail(g, "", "too many vertices for one object");
      }
      for (Vertex v : o.vertices) {
        const Vec3 p = v.position, n = v.normal;
        for (size_t r = 0; r < 3; ++r) {
          v.position[r] = p[0] * w[r] + p[1] * w[4 + r] + p[2] * w[8 + r] + w[12 + r];
        }
        // Normals by the inverse transpose: the cofactors of the upper 3x3 (the determinant's
        // sign is put back so that mirrored parts keep outward normals).
        const double a = w[0], b = w[1], c = w[2], d = w[4], e = w[5], f = w[6], gg = w[8],
                     h = w[9], i = w[10];
        // Multiplying normals by the matrix itself would tilt them under uneven scale. A scale of
        // (2, 1, 1) has the cofactors 1, 2, 2 on the diagonal, so a normal along (1, 1, 0) turns
        // towards (1, 2, 0), which is still at right angles to the stretched surface.
        const double cof[9] = {e * i - f * h,    -(d * i - f * gg), d * h - e * gg,
                               -(b * i - c * h), a * i - c * gg,    -(a * h - b * gg),
                               b * f - c * e,    -(a * f - c * d),  a * e - b * d};
        double nn[3];
        for (size_t k = 0; k < 3; ++k) {
          nn[k] = n[0] * cof[k] + n[1] * cof[3 + k] + n[2] * cof[6 + k];
          if (mirrored) nn[k] = -nn[k];
        }
        const double len = std::sqrt(nn[0] * nn[0] + nn[1] * nn[1] + nn[2] * nn[2]);
        v.normal = len > 0 && std::isfinite(len)
                       ? Vec3{float(nn[0] / len), float(nn[1] / len), float(nn[2] / len)}
                       : Vec3{0, 0, 1};
        object->vertices.push_back(v);
      }
      const auto materialBase = static_cast<int>(object->materials.size());
      object->materials.insert(object->materials.end(), o.materials.begin(), o.materials.end());
      for (Part p : o.parts) {
        for (auto& i : p.indices) i += base;
        // Material numbers shift by the materials already present; a negative one means no
        // material and stays negative.
        if (p.material >= 0) p.material += materialBase;
        object->parts.push_back(std::move(p));
      }
    }
    scene->warnings.insert(scene->warnings.end(), g.notes.begin(), g.notes.end());
  } catch (const LoadError& e) {
    throw LoadError(context.empty() ? std::string(e.what()) : context + ": " + e.what());
  }
  if (object->parts.empty()) {
    throw LoadError(FormatLoadError(context, path, "the model has no triangles to draw"));
  }
}

// Loads a model as a scene of its own: objects and animation from BuildModel, then the file's
// cameras and lights, then a framing camera and a light where needed. The settings and the limit
// check come last, when the scene is complete.
Scene ParseGltfScene(const std::string& data, const std::string& file, const std::string& baseDir) {
  Scene scene;
  scene.file = file;
  GltfContext g = OpenModel(data, file, baseDir, &scene);
  g.accessors = std::make_unique<GltfAccessors>(g.model, g.file);
  const auto& m = g.model;
  BuiltModel model = BuildModel(g);
  scene.objects = std::move(model.objects);
  scene.animation = model.animation;
  for (const NodeInstance& ni : model.nodes) {
    const tinygltf::Node& n = m.nodes[static_cast<size_t>(ni.node)];
    const std::string element = "nodes[" + std::to_string(ni.node) + "]";
    if (n.camera >= 0) {
      if (static_cast<size_t>(n.camera) >= m.cameras.size()) {
        Fail(g, element, "camera " + std::to_string(n.camera) + " does not exist");
      }
      const tinygltf::Camera& cam = m.cameras[static_cast<size_t>(n.camera)];
      const std::string ce = "cameras[" + std::to_string(n.camera) + "]";
      if (cam.type != "perspective") {
        Note(g, ce + ": only perspective cameras are used");
      } else {
        const auto& p = cam.perspective;
        // Written as negated comparisons so that NaN is refused along with values out of range.
        if (!(p.yfov > 0 && p.yfov < 3.14) || !(p.znear > 0)) {
          Fail(g, ce, "expected yfov in 0..pi and znear > 0");
        }
        Camera c;
        c.name = (cam.name.empty() ? ce : cam.name).substr(0, 259);
        // The camera looks along its node's -z with +y up.
        c.eye = Row(ni.world, 3);
        // This is the node's +z axis, the direction away from the view, which is why the target is
        // found by subtracting it from the eye.
        const Vec3 forward = Normalize(Row(ni.world, 2));
        c.target = {c.eye[0] - forward[0], c.eye[1] - forward[1], c.eye[2] - forward[2]};
        c.up = Normalize(Row(ni.world, 1));
        c.fovDegrees = static_cast<float>(p.yfov * 180.0 / kPi);
        // 0 stands for no aspect ratio given in the file.
        c.aspect = p.aspectRatio > 0 ? static_cast<float>(p.aspectRatio) : 0.0f;
        c.nearPlane = static_cast<float>(p.znear);
        // glTF lets a camera leave zfar out for an endless view, but a far plane is needed here,
        // so 1000 is used. If the near plane lies at or beyond that, as with 2000, the far plane
        // becomes a thousand times the near one, 2000000.
        c.farPlane = p.zfar > p.znear ? static_cast<float>(p.zfar) : 1000.0f;
        if (!(c.farPlane > c.nearPlane)) c.farPlane = c.nearPlane * 1000.0f;
        scene.cameras.push_back(c);
      }
    }
    auto ext = n.extensions.find("KHR_lights_punctual");
    if (ext != n.extensions.end() && ext->second.IsObject() && ext->second.Has("light")) {
      const tinygltf::Value& li = ext->second.Get("light");
      // A value that is not a number becomes -1 and fails the range test below with the same
      // message as a light that does not exist.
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
        for (size_t k = 0; k < 3; ++k) l.color[k] = float(std::clamp(src.color[k], 0.0, 1.0));
      }
      // The file's intensity is held to 0..10000 and then given as a percentage: 1.5 becomes 150.
      l.intensity = static_cast<float>(std::clamp(src.intensity, 0.0, 1e4) * 100.0);
      l.position = Row(ni.world, 3);
      // A light shines along its node's -z axis, like a camera's view, so the normalised z row is
      // negated.
      const Vec3 z = Normalize(Row(ni.world, 2));
      l.direction = {-z[0], -z[1], -z[2]};
      // Punctual point and spot lights fall off with the inverse square of the distance.
      l.attenuation =
          l.type == LightType::kDirectional ? Attenuation::kConstant : Attenuation::kQuadratic;
      // glTF cone angles are measured from the axis; the renderer's angles span the whole cone.
      l.innerAngle = static_cast<float>(2 * src.spot.innerConeAngle * 180.0 / kPi);
      // A half-angle of pi/8 is 22.5 degrees and becomes a cone of 45. The largest half-angle
      // accepted, pi/2, gives 180.
      l.outerAngle = static_cast<float>(2 * src.spot.outerConeAngle * 180.0 / kPi);
      if (!(l.innerAngle >= 0 && l.outerAngle <= 180 && l.innerAngle <= l.outerAngle)) {
        Fail(g, le, "expected 0 <= innerConeAngle <= outerConeAngle <= pi/2");
      }
      scene.lights.push_back(l);
    }
  }
  // The first camera frames the whole model (over the first clip, when it moves) from the
  // front, to the right and above, so that its depth shows; the file's cameras follow it and
  // are used when asked for by name.
  float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
  // Widens the box by one vertex in world space. It starts inside out, so the first vertex sets
  // both ends.
  auto extend = [&](const Vertex& v, const Matrix& w) {
    for (size_t r = 0; r < 3; ++r) {
      const float x =
          v.position[0] * w[r] + v.position[1] * w[4 + r] + v.position[2] * w[8 + r] + w[12 + r];
      lo[r] = std::min(lo[r], x);
      hi[r] = std::max(hi[r], x);
    }
  };
  for (const Object& o : scene.objects) {
    for (const Vertex& v : o.vertices) extend(v, *o.transform.matrix);
  }
  // The clip is sampled at eight evenly spaced times up to its end, so a clip of 4 seconds is
  // posed at 0.5, 1 and on to 4. The rest pose is already in the box.
  if (scene.animation && scene.animation->SelectedClip() >= 0) {
    std::vector<Matrix> worlds;
    std::vector<std::vector<Vertex>> vertices;
    const double seconds = scene.animation->ClipSeconds(scene.animation->SelectedClip());
    for (int k = 1; k <= 8; ++k) {
      scene.animation->Pose(seconds * k / 8, &worlds, &vertices);
      for (size_t o = 0; o < scene.objects.size(); ++o) {
        // Deforming objects have new vertices in each pose; for the others the rest vertices are
        // combined with the pose's world matrix.
        const std::vector<Vertex>& vs =
            scene.objects[o].deforming ? vertices[o] : scene.objects[o].vertices;
        for (const Vertex& v : vs) extend(v, worlds[o]);
      }
    }
  }
  {
    Camera c;
    c.name = "default";
    // The box is still inside out when there was no vertex at all. A cube of side 2 round the
    // origin then gives the camera something to frame.
    if (lo[0] > hi[0]) {
      lo[0] = lo[1] = lo[2] = -1;
      hi[0] = hi[1] = hi[2] = 1;
    }
    const Vec3 centre{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
    const float dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
    // Half the box's diagonal, the radius of a sphere that holds the box: a 2x2x2 box gives about
    // 1.73. The lower bound keeps a model that is a single point from giving a camera with no
    // distance and no depth range.
    const float radius = std::max(0.5f * std::sqrt(dx * dx + dy * dy + dz * dz), 1e-3f);
    const Vec3 direction = Normalize({0.5f, 0.4f, 1.0f});
    c.target = centre;
    c.eye = {centre[0] + direction[0] * radius * 3, centre[1] + direction[1] * radius * 3,
             centre[2] + direction[2] * radius * 3};
    c.fitRadius = radius;
    // The eye stands three radii from the centre, so the sphere lies between two and four radii
    // away, well inside the planes at 0.05 and 10.
    c.nearPlane = radius * 0.05f;
    c.farPlane = radius * 10;
    // Inserted at the front, ahead of the cameras already read from the file.
    scene.cameras.insert(scene.cameras.begin(), c);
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
  // MASK and BLEND parts carry opacity maps; the alpha test at 1 keeps their fully
  // transparent texels out of the depth buffer.
  if (g.usesOpacity) scene.settings.alphaReference = 1;
  if (scene.animation && scene.animation->SelectedClip() >= 0) {
    const double seconds = scene.animation->ClipSeconds(scene.animation->SelectedClip());
    // Counts 24 frames a second, rounded up so that the end of the clip is reached: 2 seconds give
    // 48 and 2.01 give 49. The small subtraction keeps rounding error, such as 48.0000001, from
    // adding a frame.
    scene.settings.lastFrame = static_cast<int>(std::ceil(seconds * 24 - 1e-6));
  }
  scene.warnings.insert(scene.warnings.end(), g.notes.begin(), g.notes.end());
  CheckSceneLimits(scene);
  return scene;
}

}  // namespace render3d
