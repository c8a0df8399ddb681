/*
 * Issues one device draw per eligible part, taking its offsets from row `objectIndex` of the
 * caller's tables. A failed draw is remembered rather than returned at once, so the parts after it
 * are still attempted.
 */
#include "drawing/ObjectParts.h"

namespace r3d {

HRESULT DrawObjectParts(IDirect3DDevice9* device, const SceneObject& object,
                        std::size_t objectIndex, bool indexed,
                        const std::vector<std::vector<int>>& firstVertex,
                        const std::vector<std::vector<int>>& firstIndex) {
  HRESULT last = S_OK;
  if (objectIndex >= firstVertex.size() || object.pParts == nullptr) return last;
  const std::vector<int>& vertexRow = firstVertex[objectIndex];
  for (int k = 0; k < object.nParts; ++k) {
    const ObjectPart& part = object.pParts[k];
    if (part.bEnabled == 0 || part.nTriangles <= 0) continue;
    const auto p = static_cast<std::size_t>(k);
    if (p >= vertexRow.size()) continue;
    HRESULT hr;
    if (indexed) {
      if (objectIndex >= firstIndex.size() || p >= firstIndex[objectIndex].size()) continue;
      // The device adds vertexRow[p] to the indices it reads. The vertex range given is the whole
      // object's, 0 to nVertices, so it needs no per-part value.
      hr = device->DrawIndexedPrimitive(
          D3DPT_TRIANGLELIST, vertexRow[p], 0, static_cast<UINT>(object.nVertices),
          static_cast<UINT>(firstIndex[objectIndex][p]), static_cast<UINT>(part.nTriangles));
    } else {
      hr = device->DrawPrimitive(D3DPT_TRIANGLELIST, static_cast<UINT>(vertexRow[p]),
                                 static_cast<UINT>(part.nTriangles));
    }
    if (FAILED(hr)) last = hr;
  }
  return last;
}

}  // namespace r3d
