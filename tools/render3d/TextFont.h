// What a host hands the renderer for a scene's 3D text: the font record and the identity
// transform, from the interface's own types alone (a host sees no Win32 constants).
#pragma once

#include <algorithm>
#include <iterator>

#include <I3DRenderer.h>

#include "SceneModel.h"

namespace render3d {

inline LOGFONTW TextFont(const Text& t) {
  LOGFONTW font{};
  font.lfHeight = t.size;
  font.lfWidth = t.size;
  font.lfWeight = t.bold ? 700 : 400;  // bold, normal
  font.lfItalic = t.italic ? 1 : 0;
  font.lfCharSet = 1;       // the default character set
  font.lfOutPrecision = 4;  // outline fonts
  // The face name keeps its terminating NUL.
  const auto length = std::min(t.font.size(), std::size(font.lfFaceName) - 1);
  std::copy_n(t.font.begin(), length, font.lfFaceName);
  return font;
}

inline D3DXMATRIX IdentityTransform() {
  D3DXMATRIX identity{};
  for (int d = 0; d < 4; ++d) identity.m[d][d] = 1.0f;
  return identity;
}

}  // namespace render3d
