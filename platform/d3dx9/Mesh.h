// ID3DXMesh for the software device: a managed mesh of 24-byte XYZ|NORMAL vertices and 16-bit
// indices, kept in system memory and drawn through the device's indexed user-pointer path.
#pragma once

#include <d3dx9.h>

#include <atomic>
#include <vector>

namespace softd3dx {

struct MeshVertex {
  float x, y, z;
  float nx, ny, nz;
};
static_assert(sizeof(MeshVertex) == 24, "XYZ|NORMAL vertices are 24 bytes");

class Mesh final : public ID3DXMesh {
 public:
  static constexpr DWORD kFVF = D3DFVF_XYZ | D3DFVF_NORMAL;
  static constexpr DWORD kMaxVertices = 65535;

  // Takes the geometry as is; every face gets attribute 0. D3DERR_INVALIDCALL for a null
  // device, no faces, more than kMaxVertices vertices, an index count that is not a multiple
  // of 3 or an index outside the vertices.
  static HRESULT Create(IDirect3DDevice9* device, std::vector<MeshVertex> vertices,
                        std::vector<WORD> indices, ID3DXMesh** out);

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // ID3DXMesh
  HRESULT DrawSubset(DWORD AttribId) override;
  DWORD GetNumFaces() override;
  DWORD GetNumVertices() override;
  DWORD GetFVF() override;
  DWORD GetNumBytesPerVertex() override;
  DWORD GetOptions() override;
  HRESULT GetDevice(IDirect3DDevice9** ppDevice) override;
  HRESULT LockVertexBuffer(DWORD Flags, LPVOID* ppData) override;
  HRESULT UnlockVertexBuffer() override;
  HRESULT LockIndexBuffer(DWORD Flags, LPVOID* ppData) override;
  HRESULT UnlockIndexBuffer() override;
  HRESULT LockAttributeBuffer(DWORD Flags, DWORD** ppData) override;
  HRESULT UnlockAttributeBuffer() override;

 private:
  Mesh(IDirect3DDevice9* device, std::vector<MeshVertex> vertices, std::vector<WORD> indices,
       std::vector<DWORD> attributes);
  ~Mesh();

  std::atomic<ULONG> refs_{1};
  IDirect3DDevice9* device_;
  std::vector<MeshVertex> vertices_;
  std::vector<WORD> indices_;
  std::vector<DWORD> attributes_;  // one per face
  // Outstanding locks; an unlock without a lock is refused.
  int vertexLocks_ = 0;
  int indexLocks_ = 0;
  int attributeLocks_ = 0;
};

// ID3DXBuffer over a block of bytes (the adjacency of a mesh).
class MemoryBuffer final : public ID3DXBuffer {
 public:
  // Null when the memory cannot be had.
  static MemoryBuffer* Create(DWORD size);

  HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG AddRef() override;
  ULONG Release() override;
  void* GetBufferPointer() override { return bytes_.data(); }
  DWORD GetBufferSize() override { return static_cast<DWORD>(bytes_.size()); }

 private:
  explicit MemoryBuffer(DWORD size) : bytes_(size) {}
  ~MemoryBuffer() = default;

  std::atomic<ULONG> refs_{1};
  std::vector<BYTE> bytes_;
};

}  // namespace softd3dx
