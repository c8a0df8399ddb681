// Fonts and device contexts: LOGFONTW requests matched to the DejaVu files the setup installs.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "gdi/Gdi.h"

namespace {

// These tests follow a font request from a LOGFONTW to the font file chosen for it and on to the
// glyph outlines read from it. Request fills the structure; FileFor creates the font, selects it
// into a memory device context and asks softgdi which file stands behind it. The other tests make
// the same calls directly to check fallback, name length, selection and outline data. Fonts and
// contexts are plain handles that each test deletes itself, the context before the font selected
// in it. File names are compared without their directory, so the install location does not matter.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// In GDI a negative height asks for a character height and a positive one for a cell height; a
// width of 0 leaves the proportions to the font.
LOGFONTW Request(const std::u16string& face, LONG weight, bool italic, LONG height = -12,
                 LONG width = 0) {
  LOGFONTW lf{};
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfWeight = weight;
  lf.lfItalic = italic ? 1 : 0;
  // copy() adds no terminator. Stopping at 31 characters keeps the last element at the zero that
  // lf{} gave it, so a longer name is cut but still ends.
  face.copy(lf.lfFaceName, LF_FACESIZE - 1);
  return lf;
}

std::string FileFor(const LOGFONTW& lf) {
  HFONT font = CreateFontIndirectW(&lf);
  // Failures come back as text, so they appear as a mismatch against the expected file name
  // instead of stopping the run.
  if (font == nullptr) return "(no font)";
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, font);
  const softgdi::FontObject* selected = softgdi::SelectedFont(dc);
  std::string file =
      selected == nullptr ? "(not selected)" : BaseName(softgdi::FontFilePath(*selected));
  // The context goes first, because GDI does not allow deleting a font that is still selected. The
  // file name is already held in a string of its own.
  DeleteDC(dc);
  DeleteObject(font);
  return file;
}

TEST(GdiFont, RequestsMatchTheStyledFile) {
  // FW_DONTCARE has to give the regular face. The last two rows bracket the condensed choice: at
  // height 100, width 20 selects it, while width 50, exactly half, keeps the normal face.
  struct Case {
    const char16_t* face;
    LONG weight;
    bool italic;
    LONG height, width;
    const char* file;
  } cases[] = {
      {u"DejaVu Sans", FW_NORMAL, false, -12, 0, "DejaVuSans.ttf"},
      {u"DejaVu Sans", FW_DONTCARE, false, -12, 0, "DejaVuSans.ttf"},
      {u"DejaVu Sans", FW_BOLD, false, -12, 0, "DejaVuSans-Bold.ttf"},
      {u"DejaVu Sans", FW_NORMAL, true, -12, 0, "DejaVuSans-Oblique.ttf"},
      {u"DejaVu Sans", FW_BOLD, true, 20, 0, "DejaVuSans-BoldOblique.ttf"},
      {u"DejaVu Serif", FW_NORMAL, true, -12, 0, "DejaVuSerif-Italic.ttf"},
      {u"DejaVu Sans Mono", FW_BOLD, false, -12, 0, "DejaVuSansMono-Bold.ttf"},
      // Characters far narrower than half the height ask for the condensed face.
      {u"DejaVu Sans", FW_NORMAL, false, -100, 20, "DejaVuSansCondensed.ttf"},
      {u"DejaVu Sans", FW_NORMAL, false, -100, 50, "DejaVuSans.ttf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileFor(Request(c.face, c.weight, c.italic, c.height, c.width)), c.file)
        << "weight " << c.weight << " italic " << c.italic << " width " << c.width;
  }
}

TEST(GdiFont, UnknownOrEmptyFaceFallsBackToAnOutlineFont) {
  // The third name mixes accented letters with a character outside the 16-bit range, which takes
  // two UTF-16 units.
  for (const char16_t* face : {u"No Such Face Anywhere", u"", u"\u00c9\u00e9\U0001f600"}) {
    const LOGFONTW lf = Request(face, FW_NORMAL, false);
    HFONT font = CreateFontIndirectW(&lf);
    ASSERT_NE(font, nullptr);
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, font);
    const softgdi::FontObject& selected = *softgdi::SelectedFont(dc);
    EXPECT_FALSE(softgdi::FontFilePath(selected).empty());
    EXPECT_GT(softgdi::UnitsPerEm(selected), 0);
    softgdi::GlyphOutline outline;
    // A file path alone would not prove the fallback usable; a bitmap-only font could not supply
    // contours for a letter.
    ASSERT_TRUE(softgdi::GetGlyphOutline(selected, U'A', &outline));
    EXPECT_FALSE(outline.contours.empty());
    DeleteDC(dc);
    DeleteObject(font);
  }
}

// A face name that fills all 32 characters has no terminator: exactly those 32 characters are
// the name, and nothing past the structure is read (the structure sits at the end of its own
// allocation, so a sanitizer run catches an over-read).
TEST(GdiFont, UnterminatedFaceNameIsThirtyTwoCharacters) {
  auto lf = std::make_unique<LOGFONTW>();
  const std::u16string name = u"DejaVu Sans Mono XXXXXXXXXXXXXXXX";
  ASSERT_GE(name.size(), size_t{LF_FACESIZE});
  // One character more than Request copies, so the whole array is filled and no zero is left to
  // end the name.
  name.copy(lf->lfFaceName, LF_FACESIZE);
  lf->lfWeight = FW_NORMAL;
  EXPECT_EQ(softgdi::FaceName(*lf), name.substr(0, LF_FACESIZE));
  HFONT font = CreateFontIndirectW(lf.get());
  ASSERT_NE(font, nullptr);
  DeleteObject(font);

  // The counterpart: with a terminator present, the name stops there and the zeros after it are
  // not part of it.
  LOGFONTW terminated = Request(u"DejaVu Serif", FW_NORMAL, false);
  EXPECT_EQ(softgdi::FaceName(terminated), u"DejaVu Serif");
}

TEST(GdiFont, SelectObjectSwapsFontsAndNullsAreRefused) {
  const LOGFONTW lf = Request(u"DejaVu Sans", FW_NORMAL, false);
  HFONT first = CreateFontIndirectW(&lf);
  HFONT second = CreateFontIndirectW(&lf);
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_NE(dc, nullptr);
  // A new context reports no font here, so the first SelectObject has nothing to hand back and
  // returns null. After that each call returns the font it replaces.
  EXPECT_EQ(softgdi::SelectedFont(dc), nullptr);
  EXPECT_EQ(SelectObject(dc, first), nullptr);
  EXPECT_EQ(SelectObject(dc, second), first);
  EXPECT_EQ(SelectObject(dc, first), second);
  EXPECT_EQ(SelectObject(dc, nullptr), nullptr);
  EXPECT_EQ(SelectObject(nullptr, first), nullptr);
  EXPECT_EQ(CreateFontIndirectW(nullptr), nullptr);
  EXPECT_EQ(DeleteDC(nullptr), FALSE);
  EXPECT_EQ(DeleteObject(nullptr), FALSE);
  // The context still has first selected, so it is deleted before the fonts.
  EXPECT_EQ(DeleteDC(dc), TRUE);
  EXPECT_EQ(DeleteObject(first), TRUE);
  EXPECT_EQ(DeleteObject(second), TRUE);
}

TEST(GdiFont, GlyphOutlinesInDesignUnits) {
  const LOGFONTW lf = Request(u"DejaVu Sans", FW_NORMAL, false);
  HFONT font = CreateFontIndirectW(&lf);
  // The handle is itself a pointer to the FontObject, so no device context is needed. The
  // reference is valid only until DeleteObject.
  const auto& object = *reinterpret_cast<const softgdi::FontObject*>(font);
  // The advances below are in units of 2048 to the em, so a different em size would make them
  // meaningless. The 1612 of 'O' at 12 pixels per em is 1612 * 12 / 2048, about 9.4 pixels.
  ASSERT_EQ(softgdi::UnitsPerEm(object), 2048);
  // Reused for all the calls below, so each one must replace the previous result: the blank has to
  // clear the contours that 'O' left behind.
  softgdi::GlyphOutline outline;

  // 'O' is two closed contours (ring and counter) filled by the non-zero rule.
  ASSERT_TRUE(softgdi::GetGlyphOutline(object, U'O', &outline));
  EXPECT_EQ(outline.contours.size(), 2u);
  EXPECT_FALSE(outline.evenOdd);
  EXPECT_FALSE(outline.missing);
  EXPECT_EQ(outline.advanceX, 1612);

  // A blank advances without contours; a control character has neither.
  ASSERT_TRUE(softgdi::GetGlyphOutline(object, U' ', &outline));
  EXPECT_TRUE(outline.contours.empty());
  EXPECT_EQ(outline.advanceX, 651);
  for (char32_t control : {U'\t', U'\n', char32_t{0x85}}) {
    ASSERT_TRUE(softgdi::GetGlyphOutline(object, control, &outline));
    EXPECT_TRUE(outline.contours.empty());
    EXPECT_EQ(outline.advanceX, 0);
  }

  // What the font lacks, and what is no character, reads as the missing glyph.
  for (char32_t absent : {char32_t{0x4E00}, char32_t{0xDC00}, char32_t{0x110000}}) {
    ASSERT_TRUE(softgdi::GetGlyphOutline(object, absent, &outline));
    EXPECT_TRUE(outline.missing);
    EXPECT_FALSE(outline.contours.empty());
  }
  DeleteObject(font);
}

}  // namespace
