// The platform types the interface names, as a host on Linux sees them: exactly these, with
// the layout the library was built with, and no functions or macros. The library itself uses
// the platform layer's full headers, which it does not install; renderer/HostTypesCheck.cpp
// holds these records against them field by field.
//
// The Direct3D objects are opaque here: a host on Linux has no device of its own to take them
// from, so it can only pass null where the interface takes one.
#pragma once

#include <cstdint>

typedef std::int32_t HRESULT;  // negative: failure
typedef char16_t WCHAR;        // UTF-16 code unit
typedef struct HWND__* HWND;

struct IDirect3D9;
struct IDirect3DSurface9;

// A font description for 3D text (92 bytes). lfWeight: 400 normal, 700 bold.
struct LOGFONTW {
  std::int32_t lfHeight;
  std::int32_t lfWidth;
  std::int32_t lfEscapement;
  std::int32_t lfOrientation;
  std::int32_t lfWeight;
  std::uint8_t lfItalic;
  std::uint8_t lfUnderline;
  std::uint8_t lfStrikeOut;
  std::uint8_t lfCharSet;
  std::uint8_t lfOutPrecision;
  std::uint8_t lfClipPrecision;
  std::uint8_t lfQuality;
  std::uint8_t lfPitchAndFamily;
  WCHAR lfFaceName[32];  // NUL-terminated
};

// A 4x4 matrix of row vectors, m[row][column] (64 bytes).
struct D3DXMATRIX {
  float m[4][4];

  float& operator()(unsigned row, unsigned column) { return m[row][column]; }
  float operator()(unsigned row, unsigned column) const { return m[row][column]; }
};
