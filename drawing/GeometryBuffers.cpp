// The scene's geometry in the current context's vertex and index buffers, with the per-part
// offset tables that address each part inside them.
#include <cstddef>
#include <cstring>

#include "contexts/RenderContext.h"
#include "drawing/BufferVertex.h"
#include "renderer/CD3DRenderer.h"
#include "scene/SceneAccess.h"

namespace {

using r3d::RecordCount;
using Table = std::vector<std::vector<int>>;

// Builds and refills the vertex and index buffers that a context draws its scene from.
// RebuildGeometryBuffers runs the whole path: it releases the old buffers, has the create
// functions size new ones and write the offset tables, then copies the vertices in with a fill. A
// scene is laid out either as loose triangles with three vertices each, or as shared vertices per
// object plus an index buffer. The fills take their write positions from the tables, so table and
// buffer must come from the same build. Buffers, tables and dirty flag live in the context; device
// failures go to hrLast.
constexpr UINT kVertexBytes = sizeof(BufferVertex);

// Turns the four colour floats into one 32-bit diffuse value and copies the rest unchanged. The
// SSE branch reads the scene vertex as twelve packed floats and writes 16 + 16 + 4 = 36 bytes;
// neither address has to be aligned.
void WriteFull(std::uint8_t* destination, const SceneVertex& source) {
#if defined(__SSE2__) || defined(_M_X64)
  // Three loads and three stores instead of a field at a time: the frame refills every vertex
  // of a changed object, and this loop runs alone on the host's thread.
  static_assert(offsetof(SceneVertex, vColor) == 24 && offsetof(SceneVertex, vTexCoord) == 40);
  const auto* f = reinterpret_cast<const float*>(&source);
  const __m128 positionNormal = _mm_loadu_ps(f);     // x y z nx
  const __m128 normalColour = _mm_loadu_ps(f + 4);   // ny nz r g
  const __m128 colourTexture = _mm_loadu_ps(f + 8);  // b a u v
  // Takes the upper two lanes of the first operand and the lower two of the second, which joins r
  // g with b a.
  const __m128 rgba = _mm_shuffle_ps(normalColour, colourTexture, _MM_SHUFFLE(1, 0, 3, 2));
  // The packed colour moves into the lane as raw bits; a conversion to float would change its
  // value.
  const __m128 diffuse =
      _mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(r3d::ConvertColour(rgba))));
  // Interleaving gives diffuse, u, 0, v; only the low pair is used below.
  const __m128 diffuseU = _mm_unpacklo_ps(
      diffuse, _mm_shuffle_ps(colourTexture, colourTexture, _MM_SHUFFLE(3, 3, 3, 2)));
  auto* out = reinterpret_cast<float*>(destination);
  _mm_storeu_ps(out, positionNormal);
  _mm_storeu_ps(out + 4, _mm_movelh_ps(normalColour, diffuseU));  // ny nz diffuse u
  // Stores v alone: a fourth full store would run 12 bytes into the next vertex, or past the end
  // after the last one.
  _mm_store_ss(out + 8, _mm_shuffle_ps(colourTexture, colourTexture, _MM_SHUFFLE(3, 3, 3, 3)));
#else
  BufferVertex v;
  v.x = source.vPosition[0];
  v.y = source.vPosition[1];
  v.z = source.vPosition[2];
  v.nx = source.vNormal[0];
  v.ny = source.vNormal[1];
  v.nz = source.vNormal[2];
  v.diffuse = r3d::ConvertColour(source.vColor);
  v.u = source.vTexCoord[0];
  v.v = source.vTexCoord[1];
  std::memcpy(destination, &v, sizeof v);
#endif
}

// Position and normal only: the colour and texture coordinate in the buffer stay.
void WritePositionNormal(std::uint8_t* destination, const SceneVertex& source) {
  std::memcpy(destination, source.vPosition, 12);
  std::memcpy(destination + 12, source.vNormal, 12);
}

// A failed query yields 0, so that Fits then refuses every range that is not empty.
UINT BufferSize(IDirect3DVertexBuffer9* buffer) {
  D3DVERTEXBUFFER_DESC desc{};
  return SUCCEEDED(buffer->GetDesc(&desc)) ? desc.Size : 0;
}

// Locks the context's vertex buffer on first use during a fill. A failed lock releases the
// buffer so that the next frame rebuilds it.
class VertexBufferWriter {
 public:
  VertexBufferWriter(RenderContext& context, HRESULT& hrLast)
      : context_(context), hrLast_(hrLast) {}
  ~VertexBufferWriter() {
    if (data_ != nullptr) context_.pVertexBuffer->Unlock();
  }
  // Null when there is nothing to write into.
  std::uint8_t* Data() {
    // After one failure failed_ stays set, so later calls in the same fill return null without
    // locking again.
    if (data_ == nullptr && !failed_) {
      if (context_.pVertexBuffer == nullptr) {
        failed_ = true;
        return nullptr;
      }
      void* data = nullptr;
      const HRESULT hr = context_.pVertexBuffer->Lock(0, 0, &data, 0);
      if (FAILED(hr)) {
        context_.pVertexBuffer->Release();
        // Clearing the context's pointer also matters to the destructor, which unlocks only when
        // data_ was set and so leaves a released buffer alone.
        context_.pVertexBuffer = nullptr;
        hrLast_ = hr;
        failed_ = true;
        return nullptr;
      }
      data_ = static_cast<std::uint8_t*>(data);
      size_ = BufferSize(context_.pVertexBuffer);
    }
    return data_;
  }
  // Whether `count` vertices starting at vertex `first` lie inside the buffer. A table from an
  // earlier scene with more geometry must never write past the end.
  bool Fits(long long first, long long count) const {
    // The size is known only once Data() has locked the buffer; before that it is 0. The sum is
    // done in 64 bits. With 36-byte vertices, a 360-byte buffer holds ten: first 8 with count 3
    // needs 396 bytes and is refused.
    return first >= 0 && count >= 0 && (first + count) * kVertexBytes <= size_;
  }

 private:
  RenderContext& context_;
  HRESULT& hrLast_;
  std::uint8_t* data_ = nullptr;
  UINT size_ = 0;
  bool failed_ = false;
};

// A full fill takes every visible object, a partial one only those whose geometry changed.
bool Selected(const SceneObject& object, bool bFull) {
  return object.bVisible != 0 && (object.bGeometryChanged != 0 || bFull);
}

// A write-only default-pool buffer of `vertices` device vertices; null (with the reason in
// `hrLast`) when the device refuses it or its size does not fit the device's 32-bit length.
IDirect3DVertexBuffer9* CreateSceneVertexBuffer(IDirect3DDevice9* device, long long vertices,
                                                HRESULT& hrLast) {
  const long long bytes = vertices * kVertexBytes;
  // At 36 bytes a vertex the limit is 119,304,647 vertices. Without this test the cast below would
  // wrap and create a buffer far too small.
  if (bytes > 0xFFFFFFFFll) {
    hrLast = E_OUTOFMEMORY;
    return nullptr;
  }
  IDirect3DVertexBuffer9* buffer = nullptr;
  const HRESULT hr =
      device->CreateVertexBuffer(static_cast<UINT>(bytes), D3DUSAGE_WRITEONLY, kBufferVertexFvf,
                                 D3DPOOL_DEFAULT, &buffer, nullptr);
  if (FAILED(hr)) {
    hrLast = hr;
    return nullptr;
  }
  return buffer;
}

}  // namespace

// Gives each enabled part its own run of vertices. Parts of 2, 5 (disabled) and 4 triangles get
// the entries 0, -1 and 6, in a buffer of 18 vertices. Invisible objects keep an empty row. The
// early returns leave the table as it was; otherwise the caller owns the returned buffer.
IDirect3DVertexBuffer9* CD3DRenderer::CreateObjectVertexBuffer(const SceneDesc* scene,
                                                               Table& partFirstVertex) {
  if (pDevice == nullptr || scene == nullptr) return nullptr;
  const int objects = RecordCount(scene->nObjects, scene->pObjects);
  if (objects == 0) return nullptr;
  partFirstVertex.assign(static_cast<size_t>(objects), {});
  long long triangles = 0;
  for (int i = 0; i < objects; ++i) {
    const SceneObject& object = scene->pObjects[i];
    if (object.bVisible == 0) continue;
    const int parts = RecordCount(object.nParts, object.pParts);
    std::vector<int>& row = partFirstVertex[static_cast<size_t>(i)];
    // The -1 stays for disabled parts, and both Fits and the draw routine take it as no room.
    row.assign(static_cast<size_t>(parts), -1);
    for (int p = 0; p < parts; ++p) {
      const ObjectPart& part = object.pParts[p];
      if (part.bEnabled == 0) continue;
      // The narrowing cannot harm a usable buffer: a total too large for an int is also beyond the
      // byte limit, so creation fails.
      row[static_cast<size_t>(p)] = static_cast<int>(3 * triangles);
      triangles += part.nTriangles > 0 ? part.nTriangles : 0;
    }
  }
  return CreateSceneVertexBuffer(pDevice, 3 * triangles, hrLast);
}

// Parts of one object share its vertices, so the whole row holds the same base. Objects with 8 and
// 24 vertices get the bases 0 and 8, in a buffer of 32 vertices.
IDirect3DVertexBuffer9* CD3DRenderer::CreateIndexedVertexBuffer(const SceneDesc* scene,
                                                                Table& partBaseVertex) {
  if (pDevice == nullptr || scene == nullptr) return nullptr;
  const int objects = RecordCount(scene->nObjects, scene->pObjects);
  partBaseVertex.assign(static_cast<size_t>(objects), {});
  long long vertices = 0;
  for (int i = 0; i < objects; ++i) {
    const SceneObject& object = scene->pObjects[i];
    if (object.bVisible == 0) continue;
    const int parts = RecordCount(object.nParts, object.pParts);
    partBaseVertex[static_cast<size_t>(i)].assign(static_cast<size_t>(parts),
                                                  static_cast<int>(vertices));
    vertices += object.nVertices > 0 ? object.nVertices : 0;
  }
  return CreateSceneVertexBuffer(pDevice, vertices, hrLast);
}

// Sizes the buffer in a first pass over the visible objects and copies the indices in a second.
// The table is assigned only after the lock succeeds, so a failure leaves the previous one in
// place.
IDirect3DIndexBuffer9* CD3DRenderer::CreateObjectIndexBuffer(const SceneDesc* scene,
                                                             Table& partFirstIndex) {
  if (pDevice == nullptr || pCurrentContext == nullptr || scene == nullptr) return nullptr;
  const int objects = RecordCount(scene->nObjects, scene->pObjects);
  long long indices = 0;
  for (int i = 0; i < objects; ++i) {
    const SceneObject& object = scene->pObjects[i];
    if (object.bVisible != 0 && object.nIndexedTriangles > 0)
      indices += 3ll * object.nIndexedTriangles;
  }
  const bool sixteenBit = pCurrentContext->settings.indexFormat == D3DFMT_INDEX16;
  // 100 triangles have 300 indices, which take 600 bytes in the 16-bit format and 1200 in the
  // 32-bit one.
  const long long bytes = indices * (sixteenBit ? 2 : 4);
  if (bytes > 0xFFFFFFFFll) {
    hrLast = E_OUTOFMEMORY;
    return nullptr;
  }
  IDirect3DIndexBuffer9* buffer = nullptr;
  HRESULT hr = pDevice->CreateIndexBuffer(static_cast<UINT>(bytes), D3DUSAGE_WRITEONLY,
                                          sixteenBit ? D3DFMT_INDEX16 : D3DFMT_INDEX32,
                                          D3DPOOL_DEFAULT, &buffer, nullptr);
  if (FAILED(hr)) {
    hrLast = hr;
    return nullptr;
  }
  void* data = nullptr;
  hr = buffer->Lock(0, 0, &data, 0);
  if (FAILED(hr)) {
    buffer->Release();
    hrLast = hr;
    return nullptr;
  }
  partFirstIndex.assign(static_cast<size_t>(objects), {});
  // written follows each object's nIndexedTriangles, first the nTriangles of its parts. The
  // entries point at the right indices as long as the parts of each visible object add up to its
  // nIndexedTriangles.
  long long written = 0;
  int first = 0;
  for (int i = 0; i < objects; ++i) {
    const SceneObject& object = scene->pObjects[i];
    if (object.bVisible == 0) continue;
    const int parts = RecordCount(object.nParts, object.pParts);
    std::vector<int>& row = partFirstIndex[static_cast<size_t>(i)];
    row.resize(static_cast<size_t>(parts));
    for (int p = 0; p < parts; ++p) {
      // Disabled parts take up index room too, unlike in the loose triangle layout. Parts of 2 and
      // 3 triangles start at 0 and 6, and the next object at 15.
      row[static_cast<size_t>(p)] = first;
      first += 3 * (object.pParts[p].nTriangles > 0 ? object.pParts[p].nTriangles : 0);
    }
    const long long count = object.pIndices != nullptr && object.nIndexedTriangles > 0
                                ? 3ll * object.nIndexedTriangles
                                : 0;
    // Indices stay local to their object: the draw call adds the object's base vertex.
    if (sixteenBit) {
      auto* out = static_cast<std::uint16_t*>(data) + written;
      // The cast keeps the low 16 bits, so in this format an object's local indices must not
      // exceed 65535.
      for (long long k = 0; k < count; ++k) out[k] = static_cast<std::uint16_t>(object.pIndices[k]);
    } else if (count > 0) {
      std::memcpy(static_cast<std::uint32_t*>(data) + written, object.pIndices,
                  static_cast<size_t>(count) * 4);
    }
    // Advances even when the object has no index array, because the first pass reserved that room
    // and later objects are placed after it.
    written += 3ll * (object.nIndexedTriangles > 0 ? object.nIndexedTriangles : 0);
  }
  buffer->Unlock();
  return buffer;
}

// A partial fill rewrites only positions and normals of changed objects, so it relies on an
// earlier full fill for colours and texture coordinates. Triangle counts must still be those the
// table was built from.
void CD3DRenderer::FillObjectVertexBuffer(const SceneDesc* scene, const Table& partFirstVertex,
                                          bool bFull) {
  if (pCurrentContext == nullptr || scene == nullptr) return;
  VertexBufferWriter writer(*pCurrentContext, hrLast);
  const int objects = RecordCount(scene->nObjects, scene->pObjects);
  for (int i = 0; i < objects; ++i) {
    const SceneObject& object = scene->pObjects[i];
    if (!Selected(object, bFull)) continue;
    // Asking for the data only after an object is selected means that a frame without changes
    // never locks the buffer.
    std::uint8_t* data = writer.Data();
    if (data == nullptr) return;
    if (static_cast<size_t>(i) >= partFirstVertex.size()) continue;
    const std::vector<int>& row = partFirstVertex[static_cast<size_t>(i)];
    const int parts = RecordCount(object.nParts, object.pParts);
    for (int p = 0; p < parts && static_cast<size_t>(p) < row.size(); ++p) {
      const ObjectPart& part = object.pParts[p];
      const int triangles = RecordCount(part.nTriangles, part.pTriangles);
      // A part that was disabled when the table was built has -1 here and is skipped even if it is
      // enabled now.
      if (part.bEnabled == 0 || !writer.Fits(row[static_cast<size_t>(p)], 3ll * triangles))
        continue;
      std::uint8_t* out = data + static_cast<size_t>(row[static_cast<size_t>(p)]) * kVertexBytes;
      for (int t = 0; t < triangles; ++t) {
        for (const SceneVertex& corner : part.pTriangles[t].vertices) {
          if (bFull) {
            WriteFull(out, corner);
          } else {
            WritePositionNormal(out, corner);
          }
          out += kVertexBytes;
        }
      }
    }
  }
}

// Here bFull only widens the selection: a changed object has its vertices rewritten whole, colour
// and texture coordinate included.
void CD3DRenderer::FillIndexedVertexBuffer(const SceneDesc* scene, const Table& partBaseVertex,
                                           bool bFull) {
  if (pCurrentContext == nullptr || scene == nullptr) return;
  VertexBufferWriter writer(*pCurrentContext, hrLast);
  const int objects = RecordCount(scene->nObjects, scene->pObjects);
  for (int i = 0; i < objects; ++i) {
    const SceneObject& object = scene->pObjects[i];
    if (!Selected(object, bFull) || RecordCount(object.nParts, object.pParts) == 0) continue;
    std::uint8_t* data = writer.Data();
    if (data == nullptr) return;
    if (static_cast<size_t>(i) >= partBaseVertex.size() ||
        partBaseVertex[static_cast<size_t>(i)].empty())
      continue;
    // The first entry serves for the whole object, since its parts share one base.
    const int base = partBaseVertex[static_cast<size_t>(i)][0];
    const int vertices = RecordCount(object.nVertices, object.pVertices);
    if (!writer.Fits(base, vertices)) continue;
    std::uint8_t* out = data + static_cast<size_t>(base) * kVertexBytes;
    for (int v = 0; v < vertices; ++v, out += kVertexBytes) WriteFull(out, object.pVertices[v]);
  }
}

// The new vertex buffer must be in the context before the fill runs, because the writer locks the
// context's pointer. One table serves both layouts: it holds first vertices for loose triangles
// and base vertices for indexed geometry.
void CD3DRenderer::RebuildGeometryBuffers(const SceneDesc* scene) {
  if (pCurrentContext == nullptr || scene == nullptr) return;
  RenderContext& c = *pCurrentContext;
  if (c.pVertexBuffer != nullptr) c.pVertexBuffer->Release();
  if (c.pIndexBuffer != nullptr) c.pIndexBuffer->Release();
  c.pVertexBuffer = nullptr;
  c.pIndexBuffer = nullptr;
  if (scene->bIndexedGeometry == 0) {
    c.pVertexBuffer = CreateObjectVertexBuffer(scene, c.partFirstVertex);
    FillObjectVertexBuffer(scene, c.partFirstVertex, true);
  } else {
    c.pVertexBuffer = CreateIndexedVertexBuffer(scene, c.partFirstVertex);
    c.pIndexBuffer = CreateObjectIndexBuffer(scene, c.partFirstIndex);
    FillIndexedVertexBuffer(scene, c.partFirstVertex, true);
  }
  // Cleared whether or not creation succeeded; a failed one shows as a null buffer pointer in the
  // context.
  c.bGeometryDirty = 0;
}
