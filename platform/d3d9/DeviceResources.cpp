// Resource creation, clears, transfers, Reset and Present.
#include "Device.h"
#include "Resources.h"

namespace softd3d {

HRESULT Device::CreateTexture(UINT, UINT, UINT, DWORD, D3DFORMAT, D3DPOOL,
                              IDirect3DTexture9** ppTexture, HANDLE*) {
  if (ppTexture != nullptr) *ppTexture = nullptr;
  return E_NOTIMPL;
}

HRESULT Device::CreateVertexBuffer(UINT, DWORD, DWORD, D3DPOOL,
                                   IDirect3DVertexBuffer9** ppVertexBuffer, HANDLE*) {
  if (ppVertexBuffer != nullptr) *ppVertexBuffer = nullptr;
  return E_NOTIMPL;
}

HRESULT Device::CreateIndexBuffer(UINT, DWORD, D3DFORMAT, D3DPOOL,
                                  IDirect3DIndexBuffer9** ppIndexBuffer, HANDLE*) {
  if (ppIndexBuffer != nullptr) *ppIndexBuffer = nullptr;
  return E_NOTIMPL;
}

HRESULT Device::CreateRenderTarget(UINT, UINT, D3DFORMAT, D3DMULTISAMPLE_TYPE, DWORD, BOOL,
                                   IDirect3DSurface9** ppSurface, HANDLE*) {
  if (ppSurface != nullptr) *ppSurface = nullptr;
  return E_NOTIMPL;
}

HRESULT Device::CreateDepthStencilSurface(UINT, UINT, D3DFORMAT, D3DMULTISAMPLE_TYPE, DWORD,
                                          BOOL, IDirect3DSurface9** ppSurface, HANDLE*) {
  if (ppSurface != nullptr) *ppSurface = nullptr;
  return E_NOTIMPL;
}

HRESULT Device::CreateOffscreenPlainSurface(UINT, UINT, D3DFORMAT, D3DPOOL,
                                            IDirect3DSurface9** ppSurface, HANDLE*) {
  if (ppSurface != nullptr) *ppSurface = nullptr;
  return E_NOTIMPL;
}

HRESULT Device::UpdateSurface(IDirect3DSurface9*, const RECT*, IDirect3DSurface9*, const POINT*) {
  return E_NOTIMPL;
}

HRESULT Device::UpdateTexture(IDirect3DBaseTexture9*, IDirect3DBaseTexture9*) { return E_NOTIMPL; }

HRESULT Device::GetRenderTargetData(IDirect3DSurface9*, IDirect3DSurface9*) { return E_NOTIMPL; }

HRESULT Device::StretchRect(IDirect3DSurface9*, const RECT*, IDirect3DSurface9*, const RECT*,
                            D3DTEXTUREFILTERTYPE) {
  return E_NOTIMPL;
}

HRESULT Device::ColorFill(IDirect3DSurface9*, const RECT*, D3DCOLOR) { return E_NOTIMPL; }

HRESULT Device::Clear(DWORD, const D3DRECT*, DWORD, D3DCOLOR, float, DWORD) { return E_NOTIMPL; }

HRESULT Device::Reset(D3DPRESENT_PARAMETERS*) { return E_NOTIMPL; }

HRESULT Device::Present(const RECT*, const RECT*, HWND, const RGNDATA*) { return E_NOTIMPL; }

}  // namespace softd3d
