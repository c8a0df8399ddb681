#include "Gdi.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BBOX_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>

namespace softgdi {

// One FreeType face. FreeType faces are not thread-safe, so every read goes through `mutex`.
// Faces are kept for the life of the process: there is one per font file ever matched.
class FontFace {
 public:
  FontFace(FT_Face face, std::string path) : face_(face), path_(std::move(path)) {}
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;

  FT_Face Face() const { return face_; }
  const std::string& Path() const { return path_; }
  int UnitsPerEm() const { return face_->units_per_EM; }
  std::mutex& Mutex() { return mutex_; }

 private:
  FT_Face face_;
  std::string path_;
  std::mutex mutex_;
};

namespace {

// Process-wide fontconfig configuration, FreeType library and the caches built on them. Never
// destroyed: font objects may outlive static destruction, and their faces need the library.
class FontRegistry {
 public:
  static FontRegistry& Instance() {
    static FontRegistry* registry = new FontRegistry();
    return *registry;
  }

  std::shared_ptr<FontFace> Resolve(const LOGFONTW& logFont);

 private:
  FontRegistry() {
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
    config_ = FcInitLoadConfigAndFonts();
    // fontconfig keeps parts of a live configuration behind encoded offsets, which leak
    // checkers report as lost; handing it back at exit (or when the library is unloaded)
    // keeps such reports meaningful. Fonts resolved after that get no face.
    std::atexit(ReleaseConfiguration);
  }

  static void ReleaseConfiguration() {
    FontRegistry& registry = Instance();
    std::lock_guard<std::mutex> lock(registry.mutex_);
    if (registry.config_ != nullptr) FcConfigDestroy(registry.config_);
    registry.config_ = nullptr;
  }

  // Opens `path` (face `index`) once; null when FreeType cannot read it as an outline font.
  std::shared_ptr<FontFace> OpenFace(const std::string& path, int index);
  // The face of one fontconfig candidate; null unless it is a readable outline font.
  std::shared_ptr<FontFace> OpenCandidate(FcPattern* candidate);

  std::mutex mutex_;
  FT_Library library_ = nullptr;
  FcConfig* config_ = nullptr;
  std::map<std::pair<std::string, int>, std::shared_ptr<FontFace>> faces_;
  // Resolved requests; bounded because hosts may ask for any number of names and sizes.
  std::map<std::string, std::shared_ptr<FontFace>> matches_;
  static constexpr size_t kMaxMatches = 256;
};

std::string Utf8FromUtf16(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate cannot be encoded
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// What fontconfig is asked for, derived from the LOGFONTW fields that choose a face.
struct FontRequest {
  std::string family;  // UTF-8, empty = the configuration's default
  double weight;       // OpenType scale 1..1000
  bool italic;
  int width;         // fontconfig width class, 0 = any
  double pixelSize;  // 0 = any

  std::string Key() const {
    return family + '\0' + std::to_string(weight) + '\0' + (italic ? "i" : "r") + '\0' +
           std::to_string(width) + '\0' + std::to_string(pixelSize);
  }
};

FontRequest RequestFor(const LOGFONTW& logFont) {
  FontRequest request;
  request.family = Utf8FromUtf16(FaceName(logFont));
  // FW_DONTCARE (0) selects the regular weight, as GDI's mapper does.
  request.weight =
      logFont.lfWeight <= 0 ? 400.0 : std::min(1000.0, static_cast<double>(logFont.lfWeight));
  request.italic = logFont.lfItalic != 0;
  // lfWidth is an average character width; against the em height it tells how condensed or
  // expanded the font should be. A normal-width face averages about half an em.
  const double height = std::fabs(static_cast<double>(logFont.lfHeight));
  const double width = std::fabs(static_cast<double>(logFont.lfWidth));
  request.width = 0;
  if (height > 0 && width > 0) {
    request.width =
        static_cast<int>(std::lround(std::clamp(100.0 * (width / height) / 0.5, 50.0, 200.0)));
  }
  request.pixelSize = height;
  return request;
}

}  // namespace

std::shared_ptr<FontFace> FontRegistry::OpenFace(const std::string& path, int index) {
  const auto key = std::make_pair(path, index);
  if (auto it = faces_.find(key); it != faces_.end()) return it->second;
  std::shared_ptr<FontFace> result;
  FT_Face face = nullptr;
  if (FT_New_Face(library_, path.c_str(), index, &face) == 0) {
    if (FT_IS_SCALABLE(face) && face->units_per_EM > 0) {
      try {
        result = std::make_shared<FontFace>(face, path);
      } catch (const std::bad_alloc&) {
        FT_Done_Face(face);
        throw;
      }
    } else {
      FT_Done_Face(face);
    }
  }
  // Unusable files are remembered too, so that they are not opened again.
  faces_.emplace(key, result);
  return result;
}

std::shared_ptr<FontFace> FontRegistry::OpenCandidate(FcPattern* candidate) {
  FcChar8* file = nullptr;
  if (FcPatternGetString(candidate, FC_FILE, 0, &file) != FcResultMatch || file == nullptr)
    return nullptr;
  FcBool outline = FcTrue;
  if (FcPatternGetBool(candidate, FC_OUTLINE, 0, &outline) == FcResultMatch && !outline)
    return nullptr;
  int index = 0;
  FcPatternGetInteger(candidate, FC_INDEX, 0, &index);
  return OpenFace(reinterpret_cast<const char*>(file), index);
}

std::shared_ptr<FontFace> FontRegistry::Resolve(const LOGFONTW& logFont) {
  const FontRequest request = RequestFor(logFont);
  const std::string key = request.Key();
  std::lock_guard<std::mutex> lock(mutex_);
  if (library_ == nullptr || config_ == nullptr) return nullptr;
  if (auto it = matches_.find(key); it != matches_.end()) return it->second;

  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) throw std::bad_alloc();
  if (!request.family.empty())
    FcPatternAddString(pattern, FC_FAMILY,
                       reinterpret_cast<const FcChar8*>(request.family.c_str()));
  FcPatternAddDouble(pattern, FC_WEIGHT, FcWeightFromOpenTypeDouble(request.weight));
  FcPatternAddInteger(pattern, FC_SLANT, request.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  if (request.width != 0) FcPatternAddInteger(pattern, FC_WIDTH, request.width);
  if (request.pixelSize > 0) FcPatternAddDouble(pattern, FC_PIXEL_SIZE, request.pixelSize);
  FcPatternAddBool(pattern, FC_OUTLINE, FcTrue);
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(config_, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);

  std::shared_ptr<FontFace> face;
  FcResult result = FcResultNoMatch;
  if (FcPattern* best = FcFontMatch(config_, pattern, &result); best != nullptr) {
    face = OpenCandidate(best);
    FcPatternDestroy(best);
  }
  if (face == nullptr) {
    // The best match is not an outline font (or cannot be read): take the next best that is.
    if (FcFontSet* sorted = FcFontSort(config_, pattern, FcFalse, nullptr, &result);
        sorted != nullptr) {
      for (int i = 0; i < sorted->nfont && face == nullptr; ++i)
        face = OpenCandidate(sorted->fonts[i]);
      FcFontSetDestroy(sorted);
    }
  }
  FcPatternDestroy(pattern);

  if (matches_.size() >= kMaxMatches) matches_.clear();
  matches_.emplace(key, face);
  return face;
}

const FontObject* SelectedFont(HDC hdc) {
  return hdc == nullptr ? nullptr : reinterpret_cast<DeviceContext*>(hdc)->font;
}

std::u16string FaceName(const LOGFONTW& logFont) {
  const WCHAR* name = logFont.lfFaceName;
  const WCHAR* end = std::find(name, name + LF_FACESIZE, u'\0');
  return std::u16string(name, end);
}

std::string FontFilePath(const FontObject& font) {
  return font.face == nullptr ? std::string() : font.face->Path();
}

int UnitsPerEm(const FontObject& font) {
  return font.face == nullptr ? 0 : font.face->UnitsPerEm();
}

namespace {

OutlinePoint ToPoint(const FT_Vector* v) {
  return OutlinePoint{static_cast<double>(v->x), static_cast<double>(v->y)};
}

int MoveTo(const FT_Vector* to, void* user) {
  auto* contours = static_cast<std::vector<OutlineContour>*>(user);
  contours->push_back(OutlineContour{ToPoint(to), {}});
  return 0;
}

int LineTo(const FT_Vector* to, void* user) {
  auto* contours = static_cast<std::vector<OutlineContour>*>(user);
  OutlineSegment segment;
  segment.end = ToPoint(to);
  contours->back().segments.push_back(segment);
  return 0;
}

int ConicTo(const FT_Vector* control, const FT_Vector* to, void* user) {
  auto* contours = static_cast<std::vector<OutlineContour>*>(user);
  OutlineSegment segment;
  segment.kind = OutlineSegment::Kind::kQuadratic;
  segment.control1 = ToPoint(control);
  segment.end = ToPoint(to);
  contours->back().segments.push_back(segment);
  return 0;
}

int CubicTo(const FT_Vector* control1, const FT_Vector* control2, const FT_Vector* to, void* user) {
  auto* contours = static_cast<std::vector<OutlineContour>*>(user);
  OutlineSegment segment;
  segment.kind = OutlineSegment::Kind::kCubic;
  segment.control1 = ToPoint(control1);
  segment.control2 = ToPoint(control2);
  segment.end = ToPoint(to);
  contours->back().segments.push_back(segment);
  return 0;
}

bool IsControlCharacter(char32_t ch) { return ch < 0x20 || (ch >= 0x7F && ch <= 0x9F); }
bool IsCodePoint(char32_t ch) { return ch <= 0x10FFFF && !(ch >= 0xD800 && ch <= 0xDFFF); }

}  // namespace

bool GetGlyphOutline(const FontObject& font, char32_t ch, GlyphOutline* out) {
  *out = GlyphOutline{};
  if (font.face == nullptr) return false;
  if (IsControlCharacter(ch)) return true;

  std::lock_guard<std::mutex> lock(font.face->Mutex());
  FT_Face face = font.face->Face();
  // Glyph 0 is the font's missing-glyph outline.
  FT_UInt glyph = IsCodePoint(ch) ? FT_Get_Char_Index(face, ch) : 0;
  out->missing = glyph == 0;
  // Design units, no hinting, no embedded bitmaps: the outline as drawn by the type designer.
  constexpr FT_Int32 kLoadFlags = FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_IGNORE_TRANSFORM;
  if (FT_Load_Glyph(face, glyph, kLoadFlags) != 0) {
    // A damaged glyph reads as the missing glyph, or as nothing when even that fails.
    out->missing = true;
    if (glyph == 0 || FT_Load_Glyph(face, 0, kLoadFlags) != 0) return true;
  }
  FT_GlyphSlot slot = face->glyph;
  out->advanceX = static_cast<double>(slot->metrics.horiAdvance);
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_contours <= 0) return true;

  FT_Outline_Funcs funcs{};
  funcs.move_to = MoveTo;
  funcs.line_to = LineTo;
  funcs.conic_to = ConicTo;
  funcs.cubic_to = CubicTo;
  if (FT_Outline_Decompose(&slot->outline, &funcs, &out->contours) != 0) {
    out->contours.clear();
    return true;
  }
  out->evenOdd = (slot->outline.flags & FT_OUTLINE_EVEN_ODD_FILL) != 0;
  FT_BBox box{};
  if (FT_Outline_Get_BBox(&slot->outline, &box) == 0) {
    out->xMin = static_cast<double>(box.xMin);
    out->yMin = static_cast<double>(box.yMin);
    out->xMax = static_cast<double>(box.xMax);
    out->yMax = static_cast<double>(box.yMax);
  }
  return true;
}

}  // namespace softgdi

using softgdi::DeviceContext;
using softgdi::FontObject;

HDC CreateCompatibleDC(HDC) { return reinterpret_cast<HDC>(new (std::nothrow) DeviceContext()); }

BOOL DeleteDC(HDC hdc) {
  if (hdc == nullptr) return FALSE;
  delete reinterpret_cast<DeviceContext*>(hdc);
  return TRUE;
}

// Like GDI, creating a font never fails for want of a matching face: fontconfig's best match
// for the request is used. Only a system without any readable outline font gives a font
// without face, which D3DXCreateTextW then refuses.
HFONT CreateFontIndirectW(const LOGFONTW* lplf) {
  if (lplf == nullptr) return nullptr;
  try {
    auto* font = new FontObject();
    font->logFont = *lplf;
    try {
      font->face = softgdi::FontRegistry::Instance().Resolve(*lplf);
    } catch (const std::bad_alloc&) {
      delete font;
      return nullptr;
    }
    return reinterpret_cast<HFONT>(font);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Only fonts are selectable; the previous font is returned (null when there was none).
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
  if (hdc == nullptr || h == nullptr) return nullptr;
  auto* dc = reinterpret_cast<DeviceContext*>(hdc);
  FontObject* previous = dc->font;
  dc->font = reinterpret_cast<FontObject*>(h);
  return reinterpret_cast<HGDIOBJ>(previous);
}

// Deleting a font that is still selected is the caller's error, as on Windows; the DC keeps
// a dangling selection, so callers deselect first.
BOOL DeleteObject(HGDIOBJ ho) {
  if (ho == nullptr) return FALSE;
  delete reinterpret_cast<FontObject*>(ho);
  return TRUE;
}
