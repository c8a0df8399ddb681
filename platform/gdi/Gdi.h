// Device contexts and fonts: the GDI objects behind HDC and HFONT.
//
// A font is a LOGFONTW matched through fontconfig to one outline font file, which FreeType
// reads. Glyph outlines come out in font design units (y up, origin at the character origin),
// the form D3DXCreateTextW builds meshes from.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace softgdi {

struct OutlinePoint {
  double x = 0;
  double y = 0;
};

// One piece of a contour, from the end of the previous piece (or the contour's start).
struct OutlineSegment {
  enum class Kind { kLine, kQuadratic, kCubic };
  Kind kind = Kind::kLine;
  OutlinePoint control1;  // quadratic and cubic
  OutlinePoint control2;  // cubic only
  OutlinePoint end;
};

// A closed contour: the last segment ends where the contour starts (or is closed implicitly
// by a straight line back to the start).
struct OutlineContour {
  OutlinePoint start;
  std::vector<OutlineSegment> segments;
};

struct GlyphOutline {
  std::vector<OutlineContour> contours;
  double advanceX = 0;
  // Exact bounding box of the outline; all zero when there are no contours.
  double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
  // The font's fill rule: non-zero winding unless the outline asks for even-odd.
  bool evenOdd = false;
  // The font lacks the character; the outline is the font's missing-glyph outline.
  bool missing = false;
};

// An opened font file (shared by every font object that resolves to it).
class FontFace;

struct FontObject {
  LOGFONTW logFont{};
  // Null only when no outline font could be opened at all (no usable font installed).
  std::shared_ptr<FontFace> face;
};

struct DeviceContext {
  FontObject* font = nullptr;
};

// The font currently selected into `hdc`, or null.
const FontObject* SelectedFont(HDC hdc);

// The face name of `logFont` as UTF-16: up to its terminating zero, or all 32 characters when
// none is there.
std::u16string FaceName(const LOGFONTW& logFont);

// File the font resolved to; empty when it has no face.
std::string FontFilePath(const FontObject& font);

// Design units per em of the font's face (0 when it has none).
int UnitsPerEm(const FontObject& font);

// Reads the outline of code point `ch` (surrogates and values above U+10FFFF count as
// characters the font lacks). Control characters (U+0000-U+001F, U+007F-U+009F) have no
// outline and no advance, like blanks. Returns false when the font has no outline face.
// May throw std::bad_alloc.
bool GetGlyphOutline(const FontObject& font, char32_t ch, GlyphOutline* out);

}  // namespace softgdi
