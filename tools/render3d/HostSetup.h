// What render3d and the frei0r plugins both hand the renderer for a scene: its picture options,
// and for its 3D text the font record and the identity transform, from the interface's own types
// alone (a host sees no Win32 constants).
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <I3DRenderer.h>

#include "SceneModel.h"

namespace render3d {

template <typename T>
bool SetOptionValue(I3DRenderer* r, unsigned id, T value) {
  return r->SetOption(id, &value);
}

// Sets the scene's picture options on the selected context. False when the device cannot give
// the mipmaps the scene asks for (they are off then); the other options always take.
inline bool ApplySceneOptions(I3DRenderer* r, const Settings& s) {
  SetOptionValue<std::int32_t>(r, 0, s.antiAlias);
  const bool mipmapsOk = !s.mipmaps || SetOptionValue<std::uint8_t>(r, 2, 1);
  SetOptionValue<std::uint8_t>(r, 3, s.lighting ? 1 : 0);
  SetOptionValue<std::uint8_t>(r, 5, s.culling ? 1 : 0);
  SetOptionValue<std::uint8_t>(r, 13, static_cast<std::uint8_t>(s.alphaReference));
  SetOptionValue<std::uint8_t>(r, 10, static_cast<std::uint8_t>(s.stereo));
  SetOptionValue<float>(r, 11, s.eyeSeparation);
  SetOptionValue<std::uint8_t>(r, 12, static_cast<std::uint8_t>(s.layout));
  return mipmapsOk;
}

// Registers the image's pixels (one level) with the renderer and names them `name` in
// `context`, so that materials naming it use them. A registered texture's id joins `registered`,
// even when naming it fails, so that the caller releases it.
inline bool AddNamedTexture(I3DRenderer* r, RenderContext* context, const Image& image,
                            const std::u16string& name, std::vector<unsigned>* registered) {
  unsigned id = 0;
  const unsigned levels = 1;
  if (!r->AddTexture(&id, image.bgra.data(), image.width, image.height, image.width * 4,
                     image.hasAlpha ? 1 : 0, &levels, false)) {
    return false;
  }
  registered->push_back(id);
  return r->SetTextureName(context, reinterpret_cast<const WCHAR*>(name.c_str()), id);
}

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
