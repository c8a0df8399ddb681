// Draw calls and the deferred pipeline.
#include "Device.h"

namespace softd3d {

HRESULT Device::DrawPrimitive(D3DPRIMITIVETYPE, UINT, UINT) { return E_NOTIMPL; }

HRESULT Device::DrawIndexedPrimitive(D3DPRIMITIVETYPE, INT, UINT, UINT, UINT, UINT) {
  return E_NOTIMPL;
}

HRESULT Device::DrawPrimitiveUP(D3DPRIMITIVETYPE, UINT, const void*, UINT) { return E_NOTIMPL; }

HRESULT Device::DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE, UINT, UINT, UINT, const void*, D3DFORMAT,
                                       const void*, UINT) {
  return E_NOTIMPL;
}

// Nothing is deferred yet.
void Device::FlushFor(const void*) {}
void Device::FlushAll() {}

}  // namespace softd3d
