// Writes the generated seed corpus of the fuzz targets, one folder per target: the sample
// image files the decoder tests use, and a textured triangle as a glTF model in its text form
// (buffer and image as data URIs) and its binary form (the image in a buffer view). The scene
// target's seeds are the example scenes, which the script copies.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image_samples.h"

namespace {

using samples::Bytes;

// fopen creates no folders, so the target's folder must exist already; if it does not, this
// returns false.
bool Write(const std::string& path, const Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first in the condition so that the file is closed after a short write too. It
  // also flushes, so a full disk may only show up here.
  return std::fclose(f) == 0 && ok;
}

bool Write(const std::string& path, const std::string& text) {
  return Write(path, Bytes(text.begin(), text.end()));
}

std::string Base64(const Bytes& b) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes make 24 bits and four digits. Missing bytes at the end count as zero and their
  // digits become '='. The single byte 0x4D gives v = 0x4D0000, digits 19 and 16, and so "TQ==".
  for (std::size_t i = 0; i < b.size(); i += 3) {
    const unsigned v =
        (b[i] << 16) | (i + 1 < b.size() ? b[i + 1] << 8 : 0) | (i + 2 < b.size() ? b[i + 2] : 0);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < b.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < b.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

void PutFloats(Bytes& b, std::initializer_list<float> values) {
  for (float v : values) {
    std::uint32_t u;
    // Copies the bit pattern rather than converting the value: 1.0f goes in as 0x3F800000.
    std::memcpy(&u, &v, 4);
    samples::Put32(b, u);
  }
}

// One triangle: positions, texture coordinates and 16-bit indices, padded to 4 bytes.
Bytes TriangleBuffer() {
  // The layout is 36 bytes of positions, 24 of texture coordinates and 8 of indices, 68 in all.
  // TriangleJson has the offsets 36 and 60 written in, so a change here needs one there. The
  // fourth index is only padding; the index view covers 6 bytes.
  Bytes b;
  PutFloats(b, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  PutFloats(b, {0, 0, 1, 0, 0, 1});
  for (unsigned i : {0u, 1u, 2u, 0u}) samples::Put16(b, i);
  return b;
}

// The model's JSON; `image` is the image's source ("uri": ... or "bufferView": ...).
std::string TriangleJson(const std::string& buffer, std::size_t bufferBytes,
                         const std::string& extraViews, const std::string& image) {
  // The pieces are pasted in as they are. `extraViews` must start with a comma because it follows
  // view 1, and a non-empty `buffer` must end with one because "byteLength" comes right after it.
  return R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0, 1]}],
"nodes": [{"mesh": 0, "translation": [0, 0, -2]}, {"camera": 0}],
"cameras": [{"type": "perspective", "perspective": {"yfov": 0.8, "znear": 0.1}}],
"meshes": [{"primitives": [{"attributes": {"POSITION": 0, "TEXCOORD_0": 1}, "indices": 2,
  "material": 0}]}],
"materials": [{"pbrMetallicRoughness": {"baseColorTexture": {"index": 0}}}],
"textures": [{"source": 0}], "images": [{)" +
         image + R"(}],
"accessors": [
  {"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3",
   "min": [0, 0, 0], "max": [1, 1, 0]},
  {"bufferView": 0, "byteOffset": 36, "componentType": 5126, "count": 3, "type": "VEC2"},
  {"bufferView": 1, "componentType": 5123, "count": 3, "type": "SCALAR"}],
"bufferViews": [{"buffer": 0, "byteLength": 60}, {"buffer": 0, "byteOffset": 60,
  "byteLength": 6})" +
         extraViews + R"(],
"buffers": [{)" +
         buffer + R"("byteLength": )" + std::to_string(bufferBytes) + "}]}";
}

// Takes the JSON by value because it pads it with spaces, which JSON ignores, up to a multiple of
// 4. `bin` is not padded here, so the caller must pass a length that is already a multiple of 4.
Bytes Glb(std::string json, const Bytes& bin) {
  while (json.size() % 4 != 0) json += ' ';
  Bytes out = {'g', 'l', 'T', 'F'};
  samples::Put32(out, 2);
  // The total counts the 12-byte header and an 8-byte header for each of the two chunks: 1000
  // bytes of JSON and 200 of data give 1228.
  samples::Put32(out, static_cast<std::uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
  samples::Put32(out, static_cast<std::uint32_t>(json.size()));
  out.insert(out.end(), {'J', 'S', 'O', 'N'});
  out.insert(out.end(), json.begin(), json.end());
  samples::Put32(out, static_cast<std::uint32_t>(bin.size()));
  out.insert(out.end(), {'B', 'I', 'N', 0});
  out.insert(out.end(), bin.begin(), bin.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means wrong usage, 1 a failed write and 0 a complete corpus.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>  (one existing folder per target)\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const auto small = samples::Quadrants(16, 8);
  const auto tiny = samples::Quadrants(2, 2);
  const Bytes png = samples::Png(2, 2, tiny, true);
  const std::vector<std::pair<std::string, Bytes>> images = {
      {"png/alpha.png", samples::Png(16, 8, small, true)},
      {"png/opaque.png", samples::Png(2, 2, tiny, false)},
      {"jpeg/baseline.jpg", samples::Jpeg(16, 8, small)},
      {"jpeg/progressive.jpg", samples::Jpeg(16, 8, small, true)},
      {"bmp/rgb.bmp", samples::Bmp24(16, 8, small)},
      {"tga/raw.tga", samples::Tga32(2, 2, tiny, false)},
      {"tga/rle.tga", samples::Tga32(16, 8, small, true)},
  };
  bool ok = true;
  // The part before the slash is the target's folder and is cut off for the second copy:
  // png/alpha.png also goes to render3d_image/alpha.png. File names must therefore differ across
  // formats, or one copy would replace another. After the first failure `ok` stops all later
  // writes.
  for (const auto& [name, bytes] : images) {
    ok = ok && Write(dir + "/" + name, bytes);
    // render3d's reader takes every format.
    ok = ok && Write(dir + "/render3d_image/" + name.substr(name.find('/') + 1), bytes);
  }

  Bytes bin = TriangleBuffer();
  // Taken before the picture is appended, so it is the picture's start: 68, already a multiple of
  // 4.
  const std::size_t imageOffset = bin.size();
  bin.insert(bin.end(), png.begin(), png.end());
  while (bin.size() % 4 != 0) bin.push_back(0);
  // This becomes view 2. It records the picture's own length, without the zero bytes that pad the
  // buffer after it.
  const std::string imageView = R"(, {"buffer": 0, "byteOffset": )" + std::to_string(imageOffset) +
                                R"(, "byteLength": )" + std::to_string(png.size()) + "}";
  // The buffer gets no "uri", which in a binary glTF file makes it refer to the BIN chunk.
  ok = ok && Write(dir + "/gltf/triangle.glb",
                   Glb(TriangleJson("", bin.size(), imageView,
                                    R"("bufferView": 2, "mimeType": "image/png")"),
                       bin));
  // Built afresh because `bin` now holds the picture too, while the text form carries that in a
  // URI of its own. The byteLength given is that of the decoded data, 68, not of its 92 Base64
  // digits.
  const Bytes text = TriangleBuffer();
  ok =
      ok && Write(dir + "/gltf/triangle.gltf",
                  TriangleJson(
                      R"("uri": "data:application/octet-stream;base64,)" + Base64(text) + R"(", )",
                      text.size(), "", R"("uri": "data:image/png;base64,)" + Base64(png) + R"(")"));
  if (!ok) std::fprintf(stderr, "cannot write the corpus under %s\n", dir.c_str());
  return ok ? 0 : 1;
}
