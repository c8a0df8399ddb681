// Interface identifiers. The values are this platform's own: objects never cross to Windows.
#include <d3d9.h>

namespace {
constexpr GUID MakeId(DWORD n) {
  return GUID{0x5D3D0000u | n, 0x7a11, 0x4c0d, {0x9e, 0x33, 0x52, 0x44, 0x33, 0x44, 0x39, 0x00}};
}
}  // namespace

extern "C" {
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDirect3D9 = MakeId(1);
const IID IID_IDirect3DDevice9 = MakeId(2);
const IID IID_IDirect3DResource9 = MakeId(3);
const IID IID_IDirect3DBaseTexture9 = MakeId(4);
const IID IID_IDirect3DTexture9 = MakeId(5);
const IID IID_IDirect3DSurface9 = MakeId(6);
const IID IID_IDirect3DVertexBuffer9 = MakeId(7);
const IID IID_IDirect3DIndexBuffer9 = MakeId(8);
}
