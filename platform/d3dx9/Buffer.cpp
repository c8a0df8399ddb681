// D3DXCreateBuffer: a block of bytes behind ID3DXBuffer.
#include <d3dx9.h>

#include "Mesh.h"

HRESULT WINAPI D3DXCreateBuffer(DWORD NumBytes, ID3DXBuffer** ppBuffer) {
  if (ppBuffer == nullptr) return D3DERR_INVALIDCALL;
  *ppBuffer = softd3dx::MemoryBuffer::Create(NumBytes);
  return *ppBuffer != nullptr ? D3D_OK : E_OUTOFMEMORY;
}
