#include "Gdi.h"

#include <new>

namespace softgdi {

const FontObject* SelectedFont(HDC hdc) {
  return hdc == nullptr ? nullptr : reinterpret_cast<DeviceContext*>(hdc)->font;
}

}  // namespace softgdi

using softgdi::DeviceContext;
using softgdi::FontObject;

HDC CreateCompatibleDC(HDC) {
  return reinterpret_cast<HDC>(new (std::nothrow) DeviceContext());
}

BOOL DeleteDC(HDC hdc) {
  if (hdc == nullptr) return FALSE;
  delete reinterpret_cast<DeviceContext*>(hdc);
  return TRUE;
}

HFONT CreateFontIndirectW(const LOGFONTW* lplf) {
  if (lplf == nullptr) return nullptr;
  auto* font = new (std::nothrow) FontObject();
  if (font == nullptr) return nullptr;
  font->logFont = *lplf;
  return reinterpret_cast<HFONT>(font);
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
