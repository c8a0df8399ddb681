// Device contexts and fonts: the GDI objects behind HDC and HFONT.
#pragma once

#include <windows.h>

namespace softgdi {

struct FontObject {
  LOGFONTW logFont{};
};

struct DeviceContext {
  FontObject* font = nullptr;
};

// The font currently selected into `hdc`, or null.
const FontObject* SelectedFont(HDC hdc);

}  // namespace softgdi
