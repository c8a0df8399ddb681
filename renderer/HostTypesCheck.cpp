// Holds the host's view of the platform types (HostTypes.h, installed) against the platform
// layer's own (used to build the library): a host built against the installed headers passes
// and receives exactly the records the library reads and writes. Compiles to nothing.
#if !defined(_WIN32)

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <d3d9.h>
#include <d3dx9.h>

namespace host {
#include "HostTypes.h"
}  // namespace host

#define R3D_SAME_FIELD(type, field)                                       \
  static_assert(offsetof(host::type, field) == offsetof(::type, field) && \
                    sizeof(host::type::field) == sizeof(::type::field),   \
                "the host's " #type "::" #field " differs from the library's")

static_assert(std::is_same_v<host::HRESULT, ::HRESULT>);
static_assert(std::is_same_v<host::WCHAR, ::WCHAR>);
static_assert(sizeof(host::HWND) == sizeof(::HWND));

static_assert(sizeof(host::LOGFONTW) == sizeof(::LOGFONTW));
static_assert(alignof(host::LOGFONTW) == alignof(::LOGFONTW));
R3D_SAME_FIELD(LOGFONTW, lfHeight);
R3D_SAME_FIELD(LOGFONTW, lfWidth);
R3D_SAME_FIELD(LOGFONTW, lfEscapement);
R3D_SAME_FIELD(LOGFONTW, lfOrientation);
R3D_SAME_FIELD(LOGFONTW, lfWeight);
R3D_SAME_FIELD(LOGFONTW, lfItalic);
R3D_SAME_FIELD(LOGFONTW, lfUnderline);
R3D_SAME_FIELD(LOGFONTW, lfStrikeOut);
R3D_SAME_FIELD(LOGFONTW, lfCharSet);
R3D_SAME_FIELD(LOGFONTW, lfOutPrecision);
R3D_SAME_FIELD(LOGFONTW, lfClipPrecision);
R3D_SAME_FIELD(LOGFONTW, lfQuality);
R3D_SAME_FIELD(LOGFONTW, lfPitchAndFamily);
R3D_SAME_FIELD(LOGFONTW, lfFaceName);
static_assert(std::is_signed_v<decltype(host::LOGFONTW::lfWeight)> ==
              std::is_signed_v<decltype(::LOGFONTW::lfWeight)>);

static_assert(sizeof(host::D3DXMATRIX) == sizeof(::D3DXMATRIX));
static_assert(alignof(host::D3DXMATRIX) == alignof(::D3DXMATRIX));
R3D_SAME_FIELD(D3DXMATRIX, m);
static_assert(std::is_trivially_copyable_v<host::D3DXMATRIX> &&
              std::is_trivially_copyable_v<::D3DXMATRIX>);

#undef R3D_SAME_FIELD

#endif
