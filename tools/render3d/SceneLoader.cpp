/*
 * Turns scene text into a Scene: the file is read whole, checked for depth, parsed, and walked
 * member by member, with defaults standing where a member is absent. One Reader goes through all
 * the Read functions; it holds the file name, the options, the target Scene and the image cache,
 * and reports a bad value as a LoadError with its JSON pointer. A failure leaves by exception, so
 * no half-built scene is returned. Files ending in .gltf or .glb go to a parser of their own.
 * Order matters: transforms are read before keyframes, and vertices before the triangles that
 * index them.
 */
#include "SceneLoader.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "ImageFile.h"
#include "LoadError.h"
#include "SafeFile.h"
#include "Shapes.h"

namespace render3d {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Refuses nesting deeper than kMaxJsonDepth before the parser sees the text, so that no input
// can exhaust the stack. Brackets inside strings do not count.
void CheckDepth(const std::string& text, const std::string& file) {
  // Exactly kMaxJsonDepth open brackets are accepted and the next one is refused. A closer too
  // many takes the count below zero, but json::parse stops with an error at that closer, so
  // nothing after it is built.
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string, while in \\" the second
        // backslash is skipped and the quote does end it.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        throw LoadError(
            FormatLoadError(file, "byte " + std::to_string(i),
                            "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels"));
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

std::string LineColumn(const std::string& text, size_t byte) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Each input character is handled once, so the tilde of an inserted "~1" is not escaped again:
// "a/b~c" becomes "a~1b~0c".
std::string Escape(const std::string& key) {  // JSON pointer escaping
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// The library keeps signed, unsigned and floating numbers as separate types; all three fall to the
// default and read as "a number".
std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

// The JSON reader: every accessor knows its JSON pointer and fails with it.
class Reader {
 public:
  // The file name, folder and options are copied, but the scene is only pointed to: it must
  // outlive the reader, which appends images and warnings to it.
  Reader(const std::string& file, const std::string& baseDir, const LoadOptions& options,
         Scene* scene)
      : file_(file), baseDir_(baseDir), options_(options), scene_(scene) {}

  // The pointer of the document's root is the empty string, shown as "/" so that the message still
  // names a place. [[noreturn]] lets value-returning callers such as Choice end with this call.
  [[noreturn]] void Fail(const std::string& ptr, const std::string& what) const {
    throw LoadError(FormatLoadError(file_, ptr.empty() ? "/" : ptr, what));
  }
  [[noreturn]] void Expected(const json& v, const std::string& ptr, const std::string& what) const {
    Fail(ptr, "expected " + what + ", found " + TypeName(v));
  }

  // Checks that v is an object whose members are all among `allowed`.
  void Members(const json& v, const std::string& ptr,
               std::initializer_list<const char*> allowed) const {
    // The readers call this before any Find, so the lookups that follow work on a real object.
    if (!v.is_object()) Expected(v, ptr, "an object");
    for (auto it = v.begin(); it != v.end(); ++it) {
      // An unknown member is an error, not ignored, so a misspelt name is reported along with the
      // accepted ones instead of silently leaving a default in place.
      bool known = false;
      for (const char* a : allowed) known = known || it.key() == a;
      if (!known) {
        std::string list;
        for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + a;
        Fail(ptr + "/" + Escape(it.key()), "unknown member; expected one of: " + list);
      }
    }
  }

  // Both bounds are inclusive. The value is returned as a double, and callers that store floats
  // narrow it themselves after the range check.
  double Number(const json& v, const std::string& ptr, double lo, double hi) const {
    if (!v.is_number()) Expected(v, ptr, "a number");
    const double d = v.get<double>();
    // A NaN compares false with both bounds and would pass them, hence the separate test for a
    // finite value.
    if (!std::isfinite(d) || d < lo || d > hi) {
      Fail(ptr, "expected a number in " + Range(lo, hi) + ", found " + v.dump());
    }
    return d;
  }
  int Integer(const json& v, const std::string& ptr, long long lo, long long hi) const {
    // A number written with a fraction or exponent is accepted when its value is whole: 3.0 and
    // 1e2 pass, 3.5 does not.
    if (!v.is_number_integer() &&
        !(v.is_number_float() && std::floor(v.get<double>()) == v.get<double>())) {
      Expected(v, ptr, "an integer");
    }
    // The range is tested on the double, before the cast, because converting a double that does
    // not fit an int is undefined. The bounds that callers pass must therefore fit an int
    // themselves.
    const double d = v.get<double>();
    if (d < double(lo) || d > double(hi)) {
      Fail(ptr, "expected an integer in " + std::to_string(lo) + ".." + std::to_string(hi) +
                    ", found " + v.dump());
    }
    return static_cast<int>(d);
  }
  bool Bool(const json& v, const std::string& ptr) const {
    if (!v.is_boolean()) Expected(v, ptr, "true or false");
    return v.get<bool>();
  }
  std::string String(const json& v, const std::string& ptr, size_t maxLength) const {
    if (!v.is_string()) Expected(v, ptr, "a string");
    const std::string& s = v.get_ref<const std::string&>();
    // The limit counts UTF-8 bytes, so text outside ASCII reaches it with fewer characters.
    if (s.size() > maxLength) {
      Fail(ptr, "expected a string of at most " + std::to_string(maxLength) + " bytes");
    }
    if (s.find('\0') != std::string::npos) Fail(ptr, "expected a string without NUL characters");
    return s;
  }
  template <size_t N>
  std::array<double, N> Numbers(const json& v, const std::string& ptr, double lo, double hi) const {
    if (!v.is_array() || v.size() != N) {
      Fail(ptr, "expected an array of " + std::to_string(N) + " numbers, found " +
                    (v.is_array() ? "an array of " + std::to_string(v.size()) : TypeName(v)));
    }
    std::array<double, N> out{};
    // Each element is reported under its own pointer: a bad third number of "/cameras/0/eye" fails
    // as "/cameras/0/eye/2".
    for (size_t i = 0; i < N; ++i) out[i] = Number(v[i], ptr + "/" + std::to_string(i), lo, hi);
    return out;
  }
  // The default bounds stand for "no limit" in messages, yet they keep each component well inside
  // the range of a float, so the narrowing below cannot give an infinity.
  Vec3 Vector3(const json& v, const std::string& ptr, double lo = -1e30, double hi = 1e30) const {
    const auto a = Numbers<3>(v, ptr, lo, hi);
    return {float(a[0]), float(a[1]), float(a[2])};
  }
  // [r, g, b] with each channel in 0..1.
  Vec3 Color(const json& v, const std::string& ptr) const { return Vector3(v, ptr, 0.0, 1.0); }

  // One of the given names; returns its position in the list.
  int Choice(const json& v, const std::string& ptr,
             std::initializer_list<const char*> names) const {
    std::string list;
    for (const char* n : names) list += std::string(list.empty() ? "" : ", ") + "\"" + n + "\"";
    if (!v.is_string()) Expected(v, ptr, "one of " + list);
    // Positions count from 0, and most callers cast the result to an enum, so the names in a call
    // must stand in the order of the enumerators' values. With "none", "map", "stencil", the name
    // "map" gives 1.
    int i = 0;
    for (const char* n : names) {
      if (v.get_ref<const std::string&>() == n) return i;
      ++i;
    }
    Fail(ptr, "expected one of " + list + ", found " + v.dump());
  }

  // Returns a pointer into the document, valid while the document lives and is not changed, or
  // nullptr when the member is absent. A member whose value is JSON null is found, and then fails
  // the type check of its reader.
  const json* Find(const json& obj, const char* key) const {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  }

  // Relative names are taken from the scene's folder, not from the working directory; absolute
  // ones stay as they are. Normalizing works on the text alone, without touching the disk, and
  // gives different spellings of a path one cache key: with the folder "scenes", "../tex/a.png"
  // becomes "tex/a.png".
  std::string ResolvePath(const std::string& p) const {
    fs::path path = fs::path(p);
    if (path.is_relative()) path = fs::path(baseDir_) / path;
    return path.lexically_normal().string();
  }

  // Loads (once per file and use) an image named at ptr and returns its index in the scene, or
  // -1 when it cannot be read or decoded and the part is to be drawn without it (an error under
  // --strict). A path that is not a regular file and an image larger than the device's largest
  // texture are always errors.
  int ImageAt(const json& v, const std::string& ptr, bool asMask) {
    const std::string name = String(v, ptr, 4096);
    if (name.empty()) Fail(ptr, "expected an image file name");
    const std::string path = ResolvePath(name);
    // The use is part of the key because MakeOpacityMask changes the image: a file used both as
    // texture and as opacity is kept as two images.
    const auto key = std::make_pair(path, asMask);
    auto it = images_.find(key);
    // This also returns a remembered -1, so an unreadable file that many materials share is tried
    // once and warned about once for each use.
    if (it != images_.end()) return it->second;
    Image image;
    try {
      image = ReadImage(path, file_ + ": " + ptr, options_);
    } catch (const NotARegularFile&) {
      // NotARegularFile is itself a LoadError, so it has to be caught ahead of the general
      // handler, which would turn it into a mere warning.
      throw;
    } catch (const ImageTooLarge&) {
      throw;
    } catch (const LoadError& e) {
      if (options_.strict) throw;
      scene_->warnings.push_back(std::string(e.what()) + "; the part is drawn without it");
      images_[key] = -1;
      return -1;
    }
    if (asMask) MakeOpacityMask(&image);
    scene_->images.push_back(std::move(image));
    // Materials refer to images by this position, so entries already in the list must not be
    // removed or reordered.
    const int index = static_cast<int>(scene_->images.size() - 1);
    images_[key] = index;
    return index;
  }

  // Counts triangles that a shape is about to generate, refusing them past the scene's limit.
  void AddGenerated(std::size_t triangles, const std::string& ptr) {
    // The sum runs over the whole scene, since many modest shapes can add up to too much.
    // ReadObject calls this before MakeShape, so a refused shape costs no memory.
    generated_ += triangles;
    if (generated_ > kMaxGeneratedTriangles) {
      Fail(ptr, "the scene's shapes would generate " + std::to_string(generated_) +
                    " triangles so far; a scene may generate at most " +
                    std::to_string(kMaxGeneratedTriangles));
    }
  }

  const LoadOptions& Options() const { return options_; }
  const std::string& File() const { return file_; }
  Scene* GetScene() { return scene_; }

 private:
  // Formats bounds for messages: to_string gives six decimals, the zeros at the end come off and
  // then the bare point, so 1.0 prints as "1". Stripping stops at the point, which keeps the zeros
  // of 100000. Bounds of 1e30 or beyond print as infinite: 1e-6 and 1e30 give "0.000001..inf".
  static std::string Range(double lo, double hi) {
    auto f = [](double d) {
      if (d <= -1e30) return std::string("-inf");
      if (d >= 1e30) return std::string("inf");
      std::string s = std::to_string(d);
      while (s.size() > 1 && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
      return s;
    };
    return f(lo) + ".." + f(hi);
  }

  std::string file_;
  std::string baseDir_;
  LoadOptions options_;
  Scene* scene_;
  // From resolved path and mask flag to the index in the scene's images, or -1 for a file that
  // could not be used.
  std::map<std::pair<std::string, bool>, int> images_;
  std::size_t generated_ = 0;
};

// Decodes one code point per round: the lead byte gives the first bits and the number of bytes to
// follow, and each following byte adds six bits. For C3 A9, C3 leaves 3, and 3 shifted by six with
// 0x29 added is 0xE9. Bad input fails at the pointer of the whole string.
std::u16string Utf8ToUtf16(const std::string& s, const Reader& r, const std::string& ptr) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      // Reached by a continuation byte with no lead byte before it, and by bytes from 0xF8 up.
      r.Fail(ptr, "expected UTF-8 text");
    }
    // The last byte needed is at i + extra; this check comes before the loop so that a sequence
    // cut off at the end of the string is not read past it.
    if (i + static_cast<size_t>(extra) >= s.size() && extra > 0) {
      r.Fail(ptr, "expected UTF-8 text");
    }
    for (int k = 1; k <= extra; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) r.Fail(ptr, "expected UTF-8 text");
      cp = (cp << 6) | (cc & 0x3F);
    }
    i += static_cast<size_t>(extra) + 1;
    // Surrogate values are no characters by themselves and would be mistaken for half of a pair in
    // the output; values above 0x10FFFF have no UTF-16 form.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) r.Fail(ptr, "expected UTF-8 text");
    if (cp >= 0x10000) {
      // Splits the value into two units of ten bits each. For U+1F600 the remainder is 0xF600: its
      // upper bits, 0x3D, give 0xD83D and its lower ten, 0x200, give 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// {"translation", "rotation" (quaternion x, y, z, w) or "rotationDegrees" (about x, then y,
// then z), "scale" (number or three numbers)} or {"matrix": 16 numbers}.
void ReadTransform(Reader& r, const json& v, const std::string& ptr, Track* track) {
  r.Members(v, ptr, {"translation", "rotation", "rotationDegrees", "scale", "matrix"});
  if (const json* m = r.Find(v, "matrix")) {
    // A matrix must be the only member, as there is no rule for combining it with the separate
    // channels.
    if (v.size() != 1) r.Fail(ptr, "expected either \"matrix\" or translation/rotation/scale");
    const auto a = r.Numbers<16>(*m, ptr + "/matrix", -1e30, 1e30);
    Matrix mat;
    // The numbers are kept in the order of the file, with no transposing. Setting track->matrix is
    // also what later makes ReadKeyframes refuse keys.
    for (int i = 0; i < 16; ++i) mat[i] = static_cast<float>(a[i]);
    track->matrix = mat;
    return;
  }
  if (const json* t = r.Find(v, "translation")) {
    track->base.translation = r.Numbers<3>(*t, ptr + "/translation", -1e30, 1e30);
  }
  if (r.Find(v, "rotation") && r.Find(v, "rotationDegrees")) {
    r.Fail(ptr, "expected either \"rotation\" or \"rotationDegrees\", not both");
  }
  if (const json* q = r.Find(v, "rotation")) {
    const auto a = r.Numbers<4>(*q, ptr + "/rotation", -1e30, 1e30);
    // n is the squared length, so the bound turns away quaternions of length 1e-6 or less, which
    // fix no rotation. Others need not have unit length: 0, 0, 0, 2 has n = 4 and passes.
    const double n = a[0] * a[0] + a[1] * a[1] + a[2] * a[2] + a[3] * a[3];
    if (!(n > 1e-12)) r.Fail(ptr + "/rotation", "expected a non-zero quaternion");
    track->base.rotation = Normalized({a[0], a[1], a[2], a[3]});
  }
  if (const json* e = r.Find(v, "rotationDegrees")) {
    const auto a = r.Numbers<3>(*e, ptr + "/rotationDegrees", -1e6, 1e6);
    track->base.rotation = QuatFromEulerDegrees(a[0], a[1], a[2]);
  }
  if (const json* s = r.Find(v, "scale")) {
    // A single number scales all three axes alike. Zero and negative factors are accepted in both
    // forms.
    if (s->is_number()) {
      const double k = r.Number(*s, ptr + "/scale", -1e30, 1e30);
      track->base.scale = {k, k, k};
    } else {
      track->base.scale = r.Numbers<3>(*s, ptr + "/scale", -1e30, 1e30);
    }
  }
}

// [{"frame", "translation", "rotation" | "rotationDegrees", "scale"}, ...]; each channel's
// frames must increase strictly.
void ReadKeyframes(Reader& r, const json& v, const std::string& ptr, Track* track) {
  // This test works only if the transform was read first, which is the order that ReadObject and
  // ReadText keep.
  if (track->matrix)
    r.Fail(ptr, "keyframes need a translation/rotation/scale transform, not a matrix");
  if (!v.is_array()) r.Expected(v, ptr, "an array of keyframes");
  if (v.empty()) r.Fail(ptr, "expected at least one keyframe");
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string p = ptr + "/" + std::to_string(i);
    const json& k = v[i];
    r.Members(k, p, {"frame", "translation", "rotation", "rotationDegrees", "scale"});
    const json* f = r.Find(k, "frame");
    if (!f) r.Fail(p, "expected a member \"frame\"");
    const double frame = r.Number(*f, p + "/frame", -kMaxFrame, kMaxFrame);
    // Each keyframe is parsed into a scratch track, from which only the channels it names are
    // copied. The defaults of the other channels thus never become keys.
    Track one;
    ReadTransform(
        r,
        [&] {
          // ReadTransform refuses members it does not know, so it gets a copy without "frame". The
          // pointer p is still that of the original, and errors point to the right place.
          json copy = k;
          copy.erase("frame");
          return copy;
        }(),
        p, &one);
    auto push = [&](auto& keys, const auto& value, const char* channel) {
      // The frame is compared with the last key of the same channel only. Translation at frame 10
      // followed by rotation at frame 5 is accepted; translation at 10 followed by translation at
      // 10 is not.
      if (!keys.empty() && !(frame > keys.back().frame)) {
        r.Fail(p + "/frame", std::string("expected frames of the ") + channel +
                                 " keys to increase, found " + f->dump() + " after " +
                                 std::to_string(keys.back().frame));
      }
      keys.push_back({frame, value});
    };
    if (r.Find(k, "translation")) push(track->translationKeys, one.base.translation, "translation");
    // Both spellings end in the same quaternion, so a track may mix them from key to key.
    if (r.Find(k, "rotation") || r.Find(k, "rotationDegrees")) {
      push(track->rotationKeys, one.base.rotation, "rotation");
    }
    if (r.Find(k, "scale")) push(track->scaleKeys, one.base.scale, "scale");
  }
}

// Overwrites only the settings that the file names; the rest keep the values they had in *s.
void ReadRender(Reader& r, const json& v, const std::string& ptr, Settings* s) {
  r.Members(v, ptr,
            {"width", "height", "antialias", "shadows", "motionBlur", "stereo", "background",
             "transparent", "camera", "lighting", "culling", "mipmaps", "alphaReference",
             "coordinates", "frames"});
  const auto side = [&](const char* key, int largest, int* out) {
    const json* x = r.Find(v, key);
    if (!x) return;
    const std::string p = ptr + "/" + key;
    *out = r.Integer(*x, p, 1, kMaxPictureSide);
    // Two limits apply in turn: the fixed one above, then that of the device in use, which has its
    // own message so that the user can tell which was passed.
    if (*out > largest) {
      r.Fail(p, "the device's largest picture side is " + std::to_string(largest) + ", found " +
                    x->dump());
    }
  };
  side("width", r.Options().maxTextureWidth, &s->width);
  side("height", r.Options().maxTextureHeight, &s->height);
  if (const json* x = r.Find(v, "antialias"))
    s->antiAlias = r.Integer(*x, ptr + "/antialias", 0, 4);
  if (const json* x = r.Find(v, "shadows")) {
    s->shadows =
        static_cast<ShadowMode>(r.Choice(*x, ptr + "/shadows", {"none", "map", "stencil"}));
  }
  if (const json* x = r.Find(v, "motionBlur")) {
    // A boolean just switches the effect and leaves its constant alone. A number switches it on
    // and sets the constant, and that holds for 0 as well.
    if (x->is_boolean()) {
      s->motionBlur = x->get<bool>();
    } else {
      s->motionBlur = true;
      s->motionBlurConst = static_cast<float>(r.Number(*x, ptr + "/motionBlur", 0.0, 1000.0));
    }
  }
  if (const json* x = r.Find(v, "stereo")) {
    const std::string p = ptr + "/stereo";
    r.Members(*x, p, {"mode", "layout", "eyeSeparation"});
    if (const json* m = r.Find(*x, "mode")) {
      s->stereo = static_cast<StereoMode>(
          r.Choice(*m, p + "/mode", {"off", "parallel", "offaxis", "converging"}));
    }
    if (const json* l = r.Find(*x, "layout")) {
      s->layout = static_cast<StereoLayout>(
          r.Choice(*l, p + "/layout", {"side-by-side", "anaglyph", "left", "right"}));
    }
    if (const json* e = r.Find(*x, "eyeSeparation")) {
      s->eyeSeparation = static_cast<float>(r.Number(*e, p + "/eyeSeparation", 0.0, 10.0));
    }
  }
  if (const json* x = r.Find(v, "background")) {
    const std::string name = r.String(*x, ptr + "/background", 4096);
    // Only the resolved path is stored; the image is not opened here, so a missing background does
    // not show while the scene is parsed.
    s->background = r.ResolvePath(name);
  }
  if (const json* x = r.Find(v, "transparent")) s->transparent = r.Bool(*x, ptr + "/transparent");
  // The name cannot be checked yet, because the cameras are read after the settings;
  // ParseJsonScene looks it up at the end.
  if (const json* x = r.Find(v, "camera")) s->camera = r.String(*x, ptr + "/camera", 259);
  if (const json* x = r.Find(v, "lighting")) s->lighting = r.Bool(*x, ptr + "/lighting");
  if (const json* x = r.Find(v, "culling")) s->culling = r.Bool(*x, ptr + "/culling");
  if (const json* x = r.Find(v, "mipmaps")) s->mipmaps = r.Bool(*x, ptr + "/mipmaps");
  if (const json* x = r.Find(v, "alphaReference")) {
    s->alphaReference = r.Integer(*x, ptr + "/alphaReference", 0, 255);
  }
  if (const json* x = r.Find(v, "coordinates")) {
    s->leftHanded = r.Choice(*x, ptr + "/coordinates", {"right-handed", "left-handed"}) == 1;
  }
  if (const json* x = r.Find(v, "frames")) {
    const std::string p = ptr + "/frames";
    if (!x->is_array() || x->size() != 2) r.Fail(p, "expected [first, last]");
    s->firstFrame = r.Integer((*x)[0], p + "/0", 0, kMaxFrame);
    s->lastFrame = r.Integer((*x)[1], p + "/1", 0, kMaxFrame);
    // Equal ends pass: [5, 5] is accepted, [5, 4] is not.
    if (s->lastFrame < s->firstFrame) r.Fail(p, "expected last >= first");
  }
}

Camera ReadCamera(Reader& r, const json& v, const std::string& ptr) {
  r.Members(v, ptr, {"name", "eye", "target", "up", "fov", "aspect", "near", "far"});
  // The checks at the end run on the finished camera, so they cover given values mixed with
  // defaults as well.
  Camera c;
  if (const json* x = r.Find(v, "name")) c.name = r.String(*x, ptr + "/name", 259);
  if (const json* x = r.Find(v, "eye")) c.eye = r.Vector3(*x, ptr + "/eye");
  if (const json* x = r.Find(v, "target")) c.target = r.Vector3(*x, ptr + "/target");
  if (const json* x = r.Find(v, "up")) c.up = r.Vector3(*x, ptr + "/up");
  if (const json* x = r.Find(v, "fov"))
    c.fovDegrees = float(r.Number(*x, ptr + "/fov", 0.01, 179.0));
  if (const json* x = r.Find(v, "aspect"))
    c.aspect = float(r.Number(*x, ptr + "/aspect", 0.001, 1000.0));
  if (const json* x = r.Find(v, "near"))
    c.nearPlane = float(r.Number(*x, ptr + "/near", 1e-6, 1e30));
  if (const json* x = r.Find(v, "far")) c.farPlane = float(r.Number(*x, ptr + "/far", 1e-6, 1e30));
  // A near plane beyond the default far plane is refused here too, and reported at "/far" even if
  // the file has no such member.
  if (!(c.farPlane > c.nearPlane)) r.Fail(ptr + "/far", "expected far > near");
  const float dx = c.target[0] - c.eye[0], dy = c.target[1] - c.eye[1], dz = c.target[2] - c.eye[2];
  if (dx * dx + dy * dy + dz * dz == 0.0f)
    r.Fail(ptr + "/target", "expected a target apart from the eye");
  // The cross product of viewing direction and up vector is zero when they are parallel or the up
  // vector is zero, and then no sideways axis exists. Direction (0, 0, -5) with up (0, 1, 0) gives
  // (5, 0, 0) and passes; with up (0, 0, 2) it gives zero and fails.
  const float cx = dy * c.up[2] - dz * c.up[1], cy = dz * c.up[0] - dx * c.up[2],
              cz = dx * c.up[1] - dy * c.up[0];
  if (cx * cx + cy * cy + cz * cz == 0.0f) {
    r.Fail(ptr + "/up", "expected an up vector not parallel to the viewing direction");
  }
  return c;
}

Light ReadLight(Reader& r, const json& v, const std::string& ptr) {
  r.Members(v, ptr,
            {"type", "color", "intensity", "position", "direction", "attenuation",
             "attenuationDistance", "innerAngle", "outerAngle"});
  Light l;
  const json* type = r.Find(v, "type");
  // The type is the one required member of a light; everything else falls back to a default.
  if (!type) r.Fail(ptr, "expected a member \"type\" (\"point\", \"directional\" or \"spot\")");
  l.type = static_cast<LightType>(r.Choice(*type, ptr + "/type", {"point", "directional", "spot"}));
  if (const json* x = r.Find(v, "color")) l.color = r.Color(*x, ptr + "/color");
  if (const json* x = r.Find(v, "intensity")) {
    l.intensity = float(r.Number(*x, ptr + "/intensity", 0.0, 1e6));
  }
  if (const json* x = r.Find(v, "position")) {
    l.position = r.Vector3(*x, ptr + "/position");
    // Records that the file gave a position, which the value alone cannot tell when it equals the
    // default.
    l.positioned = true;
  }
  if (const json* x = r.Find(v, "direction")) {
    l.direction = r.Vector3(*x, ptr + "/direction");
    const auto& d = l.direction;
    if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] == 0.0f) {
      r.Fail(ptr + "/direction", "expected a non-zero direction");
    }
  }
  if (const json* x = r.Find(v, "attenuation")) {
    l.attenuation = static_cast<Attenuation>(
        r.Choice(*x, ptr + "/attenuation", {"constant", "linear", "quadratic"}));
  }
  if (const json* x = r.Find(v, "attenuationDistance")) {
    l.attenuationDistance = float(r.Number(*x, ptr + "/attenuationDistance", 1e-6, 1e30));
  }
  if (const json* x = r.Find(v, "innerAngle"))
    l.innerAngle = float(r.Number(*x, ptr + "/innerAngle", 0.0, 180.0));
  if (const json* x = r.Find(v, "outerAngle"))
    l.outerAngle = float(r.Number(*x, ptr + "/outerAngle", 0.0, 180.0));
  // Tested after both angles are in, so one given angle is also held against the other's default.
  // Equal angles are accepted.
  if (l.innerAngle > l.outerAngle) r.Fail(ptr + "/innerAngle", "expected innerAngle <= outerAngle");
  return l;
}

Material ReadMaterial(Reader& r, const json& v, const std::string& ptr) {
  r.Members(v, ptr,
            {"name", "color", "ambient", "diffuse", "specular", "emissive", "alpha", "shininess",
             "texture", "opacity", "vertexColors"});
  Material m;
  if (const json* x = r.Find(v, "name")) m.name = r.String(*x, ptr + "/name", 259);
  // "color" is a shorthand for both ambient and diffuse and must come before them, so that either
  // can still override it: color [1, 0, 0] with ambient [0.1, 0, 0] keeps the red only as diffuse.
  if (const json* x = r.Find(v, "color")) m.ambient = m.diffuse = r.Color(*x, ptr + "/color");
  if (const json* x = r.Find(v, "ambient")) m.ambient = r.Color(*x, ptr + "/ambient");
  if (const json* x = r.Find(v, "diffuse")) m.diffuse = r.Color(*x, ptr + "/diffuse");
  if (const json* x = r.Find(v, "specular")) m.specular = r.Color(*x, ptr + "/specular");
  if (const json* x = r.Find(v, "emissive")) m.emissive = r.Color(*x, ptr + "/emissive");
  if (const json* x = r.Find(v, "alpha")) m.alpha = float(r.Number(*x, ptr + "/alpha", 0.0, 1.0));
  if (const json* x = r.Find(v, "shininess")) {
    m.shininess = float(r.Number(*x, ptr + "/shininess", 1.0, 1e6));
  }
  if (const json* x = r.Find(v, "vertexColors")) m.hasColors = !r.Bool(*x, ptr + "/vertexColors");
  // Both indices may come back as -1, when the image was left out with a warning, so users of a
  // material must test for a negative index.
  if (const json* x = r.Find(v, "texture")) m.texture = r.ImageAt(*x, ptr + "/texture", false);
  if (const json* x = r.Find(v, "opacity")) m.opacity = r.ImageAt(*x, ptr + "/opacity", true);
  return m;
}

void ReadTriangles(Reader& r, const json& v, const std::string& ptr, size_t vertexCount,
                   std::vector<std::uint32_t>* out) {
  if (!v.is_array()) r.Expected(v, ptr, "an array of [i, j, k] vertex index triples");
  // Checked before the reserve below, so that an oversized list is refused without allocating for
  // it.
  if (v.size() > kMaxTriangles) r.Fail(ptr, "more triangles than the renderer can hold");
  out->reserve(out->size() + v.size() * 3);
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string p = ptr + "/" + std::to_string(i);
    if (!v[i].is_array() || v[i].size() != 3) r.Fail(p, "expected an array of 3 vertex indices");
    for (size_t k = 0; k < 3; ++k) {
      const std::string pk = p + "/" + std::to_string(k);
      // Without vertices the upper bound below would be -1 and the message would show the
      // senseless range 0..-1, hence a message of its own.
      if (vertexCount == 0) r.Fail(pk, "expected a vertex index, but the mesh has no positions");
      // Appends the three indices flat, one after another. Each is below vertexCount, so four
      // vertices allow 0..3, and later code may use them as subscripts into the vertices.
      out->push_back(static_cast<std::uint32_t>(
          r.Integer(v[i][k], pk, 0, static_cast<long long>(vertexCount) - 1)));
    }
  }
}

// {"positions", "normals", "uvs", "colors", "triangles"}: arrays with one entry per vertex.
void ReadMesh(Reader& r, const json& v, const std::string& ptr, Object* o, bool partsGiven) {
  r.Members(v, ptr, {"positions", "normals", "uvs", "colors", "triangles"});
  const json* pos = r.Find(v, "positions");
  if (!pos) r.Fail(ptr, "expected a member \"positions\"");
  if (!pos->is_array()) r.Expected(*pos, ptr + "/positions", "an array of [x, y, z] positions");
  if (pos->size() > kMaxVerticesPerObject) r.Fail(ptr + "/positions", "too many vertices");
  const size_t n = pos->size();
  // All vertices are made here at once, since the optional arrays below fill in fields of existing
  // ones.
  o->vertices.resize(n);
  for (size_t i = 0; i < n; ++i) {
    o->vertices[i].position = r.Vector3((*pos)[i], ptr + "/positions/" + std::to_string(i));
  }
  auto perVertex = [&](const char* key, auto&& apply) {
    const json* a = r.Find(v, key);
    if (!a) return false;
    const std::string p = ptr + "/" + key;
    // The length must match the positions exactly; a shorter array would leave some vertices on
    // their defaults, and a longer one would write past the last.
    if (!a->is_array() || a->size() != n) {
      r.Fail(p, "expected an array with one entry per position (" + std::to_string(n) + ")");
    }
    for (size_t i = 0; i < n; ++i) apply((*a)[i], p + "/" + std::to_string(i), o->vertices[i]);
    return true;
  };
  perVertex("normals",
            [&](const json& e, const std::string& p, Vertex& vx) { vx.normal = r.Vector3(e, p); });
  perVertex("uvs", [&](const json& e, const std::string& p, Vertex& vx) {
    const auto a = r.Numbers<2>(e, p, -1e30, 1e30);
    vx.uv = {float(a[0]), float(a[1])};
  });
  perVertex("colors", [&](const json& e, const std::string& p, Vertex& vx) {
    // Decided entry by entry, so one mesh may mix both lengths. Three channels get alpha 1;
    // anything else goes to the four-number reader, which also words the error.
    if (e.is_array() && e.size() == 3) {
      const Vec3 c = r.Color(e, p);
      vx.color = {c[0], c[1], c[2], 1.0f};
    } else {
      const auto a = r.Numbers<4>(e, p, 0.0, 1.0);
      vx.color = {float(a[0]), float(a[1]), float(a[2]), float(a[3])};
    }
  });
  if (const json* t = r.Find(v, "triangles")) {
    if (partsGiven)
      r.Fail(ptr + "/triangles", "expected the triangles in \"parts\" when parts are given");
    // An inline mesh without parts becomes an object with a single part, whose material ReadObject
    // sets afterwards if there is one.
    o->parts.push_back({});
    ReadTriangles(r, *t, ptr + "/triangles", n, &o->parts.back().indices);
  } else if (!partsGiven) {
    r.Fail(ptr, "expected a member \"triangles\" (or \"parts\" on the object)");
  }
}

Object ReadObject(Reader& r, const json& v, const std::string& ptr) {
  r.Members(
      v, ptr,
      {"name", "visible", "mesh", "shape", "gltf", "material", "parts", "transform", "keyframes"});
  Object o;
  if (const json* x = r.Find(v, "name")) o.name = r.String(*x, ptr + "/name", 259);
  if (const json* x = r.Find(v, "visible")) o.visible = r.Bool(*x, ptr + "/visible");
  const json* mesh = r.Find(v, "mesh");
  const json* shape = r.Find(v, "shape");
  const json* gltf = r.Find(v, "gltf");
  // Each comparison adds 0 or 1, so the sum is the number of sources given; both none and two are
  // refused.
  if ((mesh != nullptr) + (shape != nullptr) + (gltf != nullptr) != 1) {
    r.Fail(ptr, "expected exactly one of \"mesh\", \"shape\" and \"gltf\"");
  }
  const json* parts = r.Find(v, "parts");
  if (parts && !mesh) r.Fail(ptr + "/parts", "parts are only for inline meshes (\"mesh\")");
  if (parts && r.Find(v, "material")) {
    r.Fail(ptr + "/material", "expected the materials inside \"parts\" when parts are given");
  }
  // Stays true for shapes and glTF models, so normals are computed below only for inline meshes
  // that lack them.
  bool normalsGiven = true;
  if (mesh) {
    ReadMesh(r, *mesh, ptr + "/mesh", &o, parts != nullptr);
    normalsGiven = r.Find(*mesh, "normals") != nullptr;
  } else if (shape) {
    const std::string p = ptr + "/shape";
    r.Members(*shape, p, {"type", "size", "segments"});
    const json* t = r.Find(*shape, "type");
    if (!t) r.Fail(p, "expected a member \"type\" (\"box\", \"plane\" or \"sphere\")");
    const int kind = r.Choice(*t, p + "/type", {"box", "plane", "sphere"});
    std::array<double, 3> size{1, 1, 1};
    if (const json* s = r.Find(*shape, "size")) {
      if (s->is_number()) {
        const double k = r.Number(*s, p + "/size", 1e-6, 1e30);
        size = {k, k, k};
      } else {
        size = r.Numbers<3>(*s, p + "/size", 1e-6, 1e30);
      }
    }
    const auto type = static_cast<ShapeType>(kind);
    int segments = DefaultSegments(type);
    if (const json* s = r.Find(*shape, "segments")) {
      // A sphere needs at least 3 segments, the other shapes 1. The type must be known by now, as
      // it also picks the default.
      segments = r.Integer(*s, p + "/segments", type == ShapeType::kSphere ? 3 : 1, 512);
    }
    r.AddGenerated(ShapeTriangles(type, segments), p);
    MakeShape(type, size, segments, &o);
  } else {
    const std::string name = r.String(*gltf, ptr + "/gltf", 4096);
    AppendGltfMeshes(r.ResolvePath(name), FormatLoadError(r.File(), ptr + "/gltf", ""),
                     r.GetScene(), &o);
  }
  if (parts) {
    if (!parts->is_array() || parts->empty())
      r.Fail(ptr + "/parts", "expected a non-empty array of parts");
    for (size_t i = 0; i < parts->size(); ++i) {
      const std::string p = ptr + "/parts/" + std::to_string(i);
      r.Members((*parts)[i], p, {"triangles", "material"});
      Part part;
      const json* t = r.Find((*parts)[i], "triangles");
      if (!t) r.Fail(p, "expected a member \"triangles\"");
      // The vertex count is final here because the mesh was read first, so part indices are
      // checked against all of the object's vertices.
      ReadTriangles(r, *t, p + "/triangles", o.vertices.size(), &part.indices);
      if (const json* m = r.Find((*parts)[i], "material")) {
        o.materials.push_back(ReadMaterial(r, *m, p + "/material"));
        // A part names its material by position in the object's own list; a part without one keeps
        // the default of Part.
        part.material = static_cast<int>(o.materials.size() - 1);
      }
      o.parts.push_back(std::move(part));
    }
  } else if (const json* m = r.Find(v, "material")) {
    // One material for every part (a glTF model's own materials are replaced).
    o.materials.assign(1, ReadMaterial(r, *m, ptr + "/material"));
    // The assignment above leaves exactly one material, so 0 is its index, and any index a part
    // held before would no longer be valid.
    for (Part& part : o.parts) part.material = 0;
  }
  // Waits until the parts are in, because an object described with "parts" has no triangles before
  // that.
  if (!normalsGiven) ComputeNormals(&o);
  if (const json* x = r.Find(v, "transform"))
    ReadTransform(r, *x, ptr + "/transform", &o.transform);
  if (const json* x = r.Find(v, "keyframes"))
    ReadKeyframes(r, *x, ptr + "/keyframes", &o.transform);
  return o;
}

Text ReadText(Reader& r, const json& v, const std::string& ptr) {
  r.Members(v, ptr,
            {"text", "font", "size", "bold", "italic", "extrusion", "deviation", "align",
             "transform", "keyframes", "path", "pathIndex"});
  Text t;
  const json* s = r.Find(v, "text");
  if (!s) r.Fail(ptr, "expected a member \"text\"");
  t.text = Utf8ToUtf16(r.String(*s, ptr + "/text", kMaxTextLength), r, ptr + "/text");
  if (const json* x = r.Find(v, "font")) {
    t.font = Utf8ToUtf16(r.String(*x, ptr + "/font", 31), r, ptr + "/font");
    if (t.font.size() > 31) r.Fail(ptr + "/font", "expected a font name of at most 31 characters");
  }
  if (const json* x = r.Find(v, "size")) t.size = r.Integer(*x, ptr + "/size", 1, 100000);
  if (const json* x = r.Find(v, "bold")) t.bold = r.Bool(*x, ptr + "/bold");
  if (const json* x = r.Find(v, "italic")) t.italic = r.Bool(*x, ptr + "/italic");
  if (const json* x = r.Find(v, "extrusion"))
    t.extrusion = float(r.Number(*x, ptr + "/extrusion", 0.0, 1e6));
  if (const json* x = r.Find(v, "deviation")) {
    t.deviation = float(r.Number(*x, ptr + "/deviation", 0.0001, 1.0));
  }
  // "center" is the first name, so position 0 means centered.
  if (const json* x = r.Find(v, "align"))
    t.centered = r.Choice(*x, ptr + "/align", {"center", "start"}) == 0;
  if (const json* x = r.Find(v, "transform"))
    ReadTransform(r, *x, ptr + "/transform", &t.transform);
  if (const json* x = r.Find(v, "keyframes"))
    ReadKeyframes(r, *x, ptr + "/keyframes", &t.transform);
  if (const json* x = r.Find(v, "path")) {
    // A path needs two points to have any length.
    if (!x->is_array() || x->size() < 2 || x->size() > 100000) {
      r.Fail(ptr + "/path", "expected an array of 2 to 100000 points");
    }
    for (size_t i = 0; i < x->size(); ++i) {
      t.path.push_back(r.Vector3((*x)[i], ptr + "/path/" + std::to_string(i)));
    }
    // The last point is the default, so five points give 4; "pathIndex" is read after this line
    // and may replace it.
    t.pathIndex = static_cast<int>(t.path.size() - 1);
  }
  if (const json* x = r.Find(v, "pathIndex")) {
    if (t.path.empty()) r.Fail(ptr + "/pathIndex", "expected a \"path\" for the path index");
    t.pathIndex = r.Integer(*x, ptr + "/pathIndex", 0, static_cast<long long>(t.path.size()) - 1);
  }
  return t;
}

// Calls f for each element of a top-level array, in file order, with the element's pointer, such
// as "/lights/0". An absent array counts as empty, while one of the wrong type is an error.
template <typename F>
void ForArray(Reader& r, const json& root, const char* key, F&& f) {
  const json* a = r.Find(root, key);
  if (!a) return;
  const std::string p = std::string("/") + key;
  if (!a->is_array()) r.Expected(*a, p, "an array");
  for (size_t i = 0; i < a->size(); ++i) f((*a)[i], p + "/" + std::to_string(i));
}

}  // namespace

Image ReadImage(const std::string& path, const std::string& context, const LoadOptions& limits) {
  // The read stands outside the try block, so a NotARegularFile keeps its type on the way to
  // ImageAt, which treats it differently from other errors.
  const std::string data = ReadRegularFile(path, kMaxImageFileBytes, context);
  Image image;
  try {
    image = DecodeImage(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), path);
  } catch (const LoadError& e) {
    // Puts the context in front, so that the message names the scene member as well as the image.
    // The result is a plain LoadError whatever type was caught, and ImageAt may turn it into a
    // warning.
    throw LoadError(context.empty() ? std::string(e.what()) : context + ": " + e.what());
  }
  // The size is known only once the image is decoded. An image exactly as large as the device's
  // limit passes.
  if (image.width > limits.maxTextureWidth || image.height > limits.maxTextureHeight) {
    throw ImageTooLarge(FormatLoadError(context, path,
                                        "image size " + std::to_string(image.width) + "x" +
                                            std::to_string(image.height) +
                                            " is larger than the device's largest texture, " +
                                            std::to_string(limits.maxTextureWidth) + "x" +
                                            std::to_string(limits.maxTextureHeight)));
  }
  return image;
}

void CheckSceneLimits(const Scene& scene) {
  size_t triangles = 0;
  for (const Object& o : scene.objects) {
    for (const Part& p : o.parts) triangles += p.indices.size() / 3;
  }
  if (triangles > kMaxTriangles) {
    throw LoadError(FormatLoadError(scene.file, "",
                                    "the scene has " + std::to_string(triangles) +
                                        " triangles; the renderer holds at most " +
                                        std::to_string(kMaxTriangles)));
  }
  // 0x7FFFFFFF is the largest value of a signed 32-bit count.
  if (scene.objects.size() > 0x7FFFFFFF || scene.lights.size() > 0x7FFFFFFF ||
      scene.texts.size() > 0x7FFFFFFF) {
    throw LoadError(
        FormatLoadError(scene.file, "", "more records than the renderer's counts hold"));
  }
}

Scene ParseJsonScene(const std::string& text, const std::string& file, const std::string& baseDir,
                     const LoadOptions& options) {
  Scene scene;
  scene.file = file;
  CheckDepth(text, file);
  json root;
  try {
    root = json::parse(text);
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    // The library's text starts with an identifier and its own position; the message keeps the
    // part from "syntax error" on, because the position is given separately below.
    const size_t colon = what.find("syntax error");
    if (colon != std::string::npos) what = what.substr(colon);
    // The library counts bytes from 1 and LineColumn from 0, hence the subtraction; the test for 0
    // keeps the unsigned value from wrapping round.
    throw LoadError(FormatLoadError(file, LineColumn(text, e.byte > 0 ? e.byte - 1 : 0),
                                    "malformed JSON: " + what));
  } catch (const json::exception& e) {
    // A number beyond the range of a double, for one, is refused without a position.
    throw LoadError(FormatLoadError(file, "", std::string("malformed JSON: ") + e.what()));
  }
  Reader r(file, baseDir, options, &scene);
  r.Members(root, "", {"version", "render", "cameras", "lights", "objects", "texts"});
  // Called for its check alone: only 1 is accepted, and a file without a version is read in the
  // same way.
  if (const json* x = r.Find(root, "version")) r.Integer(*x, "/version", 1, 1);
  if (const json* x = r.Find(root, "render")) ReadRender(r, *x, "/render", &scene.settings);
  ForArray(r, root, "cameras", [&](const json& v, const std::string& p) {
    scene.cameras.push_back(ReadCamera(r, v, p));
  });
  ForArray(r, root, "lights", [&](const json& v, const std::string& p) {
    scene.lights.push_back(ReadLight(r, v, p));
  });
  size_t triangles = 0;
  ForArray(r, root, "objects", [&](const json& v, const std::string& p) {
    scene.objects.push_back(ReadObject(r, v, p));
    // The total is checked object by object, so that a scene too large is refused as soon as
    // it is known to be, not after all of it was built.
    for (const Part& part : scene.objects.back().parts) triangles += part.indices.size() / 3;
    // CheckSceneLimits counts again from the scene and throws, so the message is worded in one
    // place.
    if (triangles > kMaxTriangles) CheckSceneLimits(scene);
  });
  ForArray(r, root, "texts",
           [&](const json& v, const std::string& p) { scene.texts.push_back(ReadText(r, v, p)); });
  if (!scene.settings.camera.empty()) {
    bool found = false;
    for (const Camera& c : scene.cameras) found = found || c.name == scene.settings.camera;
    if (!found) r.Fail("/render/camera", "no camera is named \"" + scene.settings.camera + "\"");
  }
  // Comes after the name check, so a file that asks for the camera "default" without defining it
  // is still refused. The flag tells this camera from one the file gave.
  if (scene.cameras.empty()) {
    scene.cameras.push_back(Camera{});
    scene.cameras.back().name = "default";
    scene.defaultCamera = true;
  }
  // Covers the numbers of lights and texts as well, which the check inside the object loop does
  // not reach in time.
  CheckSceneLimits(scene);
  return scene;
}

Scene LoadSceneFile(const std::string& path, const LoadOptions& options) {
  const fs::path p = fs::path(path);
  std::string ext = p.extension().string();
  // Extensions match in any case, so "MODEL.GLB" counts as ".glb". The character goes to tolower
  // as unsigned because a negative value is undefined there.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // For a bare file name this is empty, and the names inside the scene are then relative to the
  // working directory.
  const std::string baseDir = p.parent_path().string();
  if (ext == ".gltf" || ext == ".glb") {
    return ParseGltfScene(ReadRegularFile(path, kMaxGltfFileBytes, ""), path, baseDir);
  }
  // Any other extension, or none, is read as a JSON scene, and the parser decides whether the
  // content is one.
  return ParseJsonScene(ReadRegularFile(path, kMaxSceneFileBytes, ""), path, baseDir, options);
}

}  // namespace render3d
