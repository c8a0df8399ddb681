// Small helpers shared by the renderer's subsystems.
#pragma once

#include <cstring>

#include <d3dx9.h>

namespace r3d {

// Releases a COM object and clears the pointer; nothing for null.
template <typename T>
void SafeRelease(T*& object) {
  if (object != nullptr) object->Release();
  object = nullptr;
}

// A host matrix (16 floats, row-major, row vectors) as a D3DX matrix.
inline D3DXMATRIX MatrixFromFloats(const float m[16]) {
  D3DXMATRIX out;
  std::memcpy(static_cast<void*>(&out), m, sizeof out);
  return out;
}

}  // namespace r3d
