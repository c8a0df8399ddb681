#include "Mesh.h"

#include <new>

#include "ComObject.h"
#include "Device.h"

namespace softd3dx {

namespace {

// A mesh stands for the vertex and index buffers it would own on a hardware device, so on the
// software device it keeps the device object alive the way a resource does (without taking an
// application reference). Any other device implementation is held by a plain reference.
void HoldDevice(IDirect3DDevice9* device) {
  if (auto* soft = dynamic_cast<softd3d::Device*>(device)) {
    soft->AddResourceReference();
  } else {
    device->AddRef();
  }
}

void LetGoDevice(IDirect3DDevice9* device) {
  if (auto* soft = dynamic_cast<softd3d::Device*>(device)) {
    soft->DropResourceReference();
  } else {
    device->Release();
  }
}

}  // namespace

HRESULT Mesh::Create(IDirect3DDevice9* device, std::vector<MeshVertex> vertices,
                     std::vector<WORD> indices, ID3DXMesh** out) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  *out = nullptr;
  if (device == nullptr || indices.empty() || indices.size() % 3 != 0 ||
      vertices.size() > kMaxVertices)
    return D3DERR_INVALIDCALL;
  for (WORD index : indices)
    if (index >= vertices.size()) return D3DERR_INVALIDCALL;
  try {
    std::vector<DWORD> attributes(indices.size() / 3, 0);
    *out = new Mesh(device, std::move(vertices), std::move(indices), std::move(attributes));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return D3D_OK;
}

Mesh::Mesh(IDirect3DDevice9* device, std::vector<MeshVertex> vertices, std::vector<WORD> indices,
           std::vector<DWORD> attributes)
    : device_(device),
      vertices_(std::move(vertices)),
      indices_(std::move(indices)),
      attributes_(std::move(attributes)) {
  HoldDevice(device_);
}

Mesh::~Mesh() { LetGoDevice(device_); }

HRESULT Mesh::QueryInterface(REFIID riid, void** ppvObject) {
  return softd3d::QueryChain(this, riid, ppvObject, {&IID_IUnknown});
}

ULONG Mesh::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG Mesh::Release() {
  const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

// Draws each run of consecutive faces with attribute `AttribId` as one indexed triangle list
// from the mesh's memory. A subset without faces draws nothing and succeeds.
HRESULT Mesh::DrawSubset(DWORD AttribId) {
  const size_t faces = attributes_.size();
  bool fvfSet = false;
  size_t face = 0;
  while (face < faces) {
    if (attributes_[face] != AttribId) {
      ++face;
      continue;
    }
    size_t runEnd = face + 1;
    while (runEnd < faces && attributes_[runEnd] == AttribId) ++runEnd;
    if (!fvfSet) {
      const HRESULT hr = device_->SetFVF(kFVF);
      if (FAILED(hr)) return hr;
      fvfSet = true;
    }
    const HRESULT hr = device_->DrawIndexedPrimitiveUP(
        D3DPT_TRIANGLELIST, 0, static_cast<UINT>(vertices_.size()),
        static_cast<UINT>(runEnd - face), indices_.data() + face * 3, D3DFMT_INDEX16,
        vertices_.data(), sizeof(MeshVertex));
    if (FAILED(hr)) return hr;
    face = runEnd;
  }
  return D3D_OK;
}

DWORD Mesh::GetNumFaces() { return static_cast<DWORD>(attributes_.size()); }
DWORD Mesh::GetNumVertices() { return static_cast<DWORD>(vertices_.size()); }
DWORD Mesh::GetFVF() { return kFVF; }
DWORD Mesh::GetNumBytesPerVertex() { return sizeof(MeshVertex); }
DWORD Mesh::GetOptions() { return D3DXMESH_MANAGED; }

HRESULT Mesh::GetDevice(IDirect3DDevice9** ppDevice) {
  if (ppDevice == nullptr) return D3DERR_INVALIDCALL;
  device_->AddRef();
  *ppDevice = device_;
  return D3D_OK;
}

// Locks only count: the data lives in the mesh, so every lock sees and changes it directly.
HRESULT Mesh::LockVertexBuffer(DWORD, LPVOID* ppData) {
  if (ppData == nullptr) return D3DERR_INVALIDCALL;
  *ppData = vertices_.data();
  ++vertexLocks_;
  return D3D_OK;
}

HRESULT Mesh::UnlockVertexBuffer() {
  if (vertexLocks_ == 0) return D3DERR_INVALIDCALL;
  --vertexLocks_;
  return D3D_OK;
}

HRESULT Mesh::LockIndexBuffer(DWORD, LPVOID* ppData) {
  if (ppData == nullptr) return D3DERR_INVALIDCALL;
  *ppData = indices_.data();
  ++indexLocks_;
  return D3D_OK;
}

HRESULT Mesh::UnlockIndexBuffer() {
  if (indexLocks_ == 0) return D3DERR_INVALIDCALL;
  --indexLocks_;
  return D3D_OK;
}

HRESULT Mesh::LockAttributeBuffer(DWORD, DWORD** ppData) {
  if (ppData == nullptr) return D3DERR_INVALIDCALL;
  *ppData = attributes_.data();
  ++attributeLocks_;
  return D3D_OK;
}

HRESULT Mesh::UnlockAttributeBuffer() {
  if (attributeLocks_ == 0) return D3DERR_INVALIDCALL;
  --attributeLocks_;
  return D3D_OK;
}

MemoryBuffer* MemoryBuffer::Create(DWORD size) {
  try {
    return new MemoryBuffer(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

HRESULT MemoryBuffer::QueryInterface(REFIID riid, void** ppvObject) {
  return softd3d::QueryChain(this, riid, ppvObject, {&IID_IUnknown});
}

ULONG MemoryBuffer::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG MemoryBuffer::Release() {
  const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

}  // namespace softd3dx
