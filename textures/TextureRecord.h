// One entry of the texture registry.
#pragma once

#include <cstdint>

#include <d3d9.h>

struct TextureRecord {
  IDirect3DTexture9* texture = nullptr;  // the registry owns one reference
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t pitch = 0;     // the host's source row stride, as given
  std::int32_t hasAlpha = 0;  // stored as given, not reduced to 0/1
  bool deviceLocal = false;   // created in D3DPOOL_DEFAULT
};
