// Stencil shadow volumes: per light, the light-facing triangles of the scene's objects and 3D
// text are extruded away from the light on the CPU, counted into the stencil buffer with the
// z-pass method and turned into darkening of the stencil-shadow mask.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "contexts/RenderContext.h"
#include "renderer/CD3DRenderer.h"
#include "renderer/DeviceHelpers.h"
#include "scene/SceneDesc.h"

namespace {

// Multiplies the light vector rather than setting a distance: the vector is not normalised here,
// so an L of length 10 pushes the far edge out by 10000 world units.
constexpr float kExtrusion = 1000.0f;

// n x perItem elements of elementSize bytes, or false when the byte count cannot be
// represented (the caller treats that as a failed allocation).
bool ElementCount(std::uint64_t n, std::uint64_t perItem, std::size_t elementSize,
                  std::size_t* out) {
  // Dividing first keeps the test itself from overflowing. With a 32-bit size_t and 12-byte
  // elements the limit is 357913941, so at 6 per item n = 59652323 passes and 59652324 is refused.
  // A zero n skips the division and gives a count of 0.
  const std::uint64_t limit = std::numeric_limits<std::size_t>::max() / elementSize;
  if (n != 0 && perItem > limit / n) return false;
  *out = static_cast<std::size_t>(n * perItem);
  return true;
}

// A count of 0 still allocates one element, so null means failure and nothing else. The array must
// be released with delete[].
template <typename T>
T* AllocateArray(std::uint64_t n, std::uint64_t perItem) {
  std::size_t count = 0;
  if (!ElementCount(n, perItem, sizeof(T), &count)) return nullptr;
  return new (std::nothrow) T[count == 0 ? 1 : count];
}

D3DXVECTOR3 Position(const SceneVertex& v) {
  return D3DXVECTOR3(v.vPosition[0], v.vPosition[1], v.vPosition[2]);
}

// L turned into the local space of `world` (directions only: the inverse's translation is
// not applied). A singular world leaves the direction unturned.
D3DXVECTOR3 LocalDirection(const D3DXVECTOR3& L, const D3DXMATRIX& world) {
  // The inverse followed by `world` gives L back, so a vertex moved by the result in local space
  // moves by L in world space once it is drawn with that matrix, whatever its scale.
  D3DXMATRIX inverse;
  D3DXVECTOR3 out = L;
  if (D3DXMatrixInverse(&inverse, nullptr, &world) != nullptr)
    D3DXVec3TransformNormal(&out, &L, &inverse);
  return out;
}

// The triangle faces the light when its normal (p1 - p0) x (p2 - p1) does not point along Lo.
bool FacesLight(const D3DXVECTOR3& p0, const D3DXVECTOR3& p1, const D3DXVECTOR3& p2,
                const D3DXVECTOR3& Lo) {
  // For (0,0,0), (1,0,0), (0,1,0) the normal is (0,0,1); light travelling along (0,0,-1) gives a
  // dot product of -1, so the triangle faces it. Edge-on and zero-area triangles give 0 and count
  // as facing too.
  D3DXVECTOR3 a = p1 - p0, b = p2 - p1, n;
  D3DXVec3Cross(&n, &a, &b);
  return D3DXVec3Dot(&n, &Lo) <= 0.0f;
}

// Besides testing the flag, this is the range check that lets the builders index pObjects and
// edgeCounts with `o`, since edgeCounts gets one entry per object.
bool Visible(const SceneDesc* scene, int o) {
  return o >= 0 && o < scene->nObjects && scene->pObjects[o].bVisible != 0;
}

// Writes the side wall between edge A-B and its copy moved by Lo as two triangles and leaves `out`
// six vertices further on, which is why the volume arrays hold six per edge. With textWinding the
// same triangles come out in reverse corner order, which swaps the facing that the stencil count
// depends on.
void AppendQuad(D3DXVECTOR3*& out, const D3DXVECTOR3& A, const D3DXVECTOR3& B,
                const D3DXVECTOR3& Lo, bool textWinding) {
  const D3DXVECTOR3 A2 = A + Lo, B2 = B + Lo;
  if (textWinding) {
    *out++ = A2, *out++ = B, *out++ = A, *out++ = A2, *out++ = B2, *out++ = B;
  } else {
    *out++ = A, *out++ = B, *out++ = A2, *out++ = B, *out++ = B2, *out++ = A2;
  }
}

// The group's placement from its text record, as the text drawing takes it; false when the
// record's matrix index lies outside its matrices.
bool PlaceGroup(const SceneText& text, TextGroup& group) {
  if (text.pMatrices == nullptr || text.nMatrixIndex < 0 || text.nMatrixIndex >= text.nMatrices)
    return false;
  // A matrix is 16 floats, so index 2 starts 32 floats in. The copy stays in the group, and the
  // later walks over its glyphs use it without placing the group again.
  std::memcpy(static_cast<void*>(&group.mGroup),
              text.pMatrices + static_cast<std::size_t>(text.nMatrixIndex) * 16, 64);
  return true;
}

// A glyph mesh's vertex positions: 24-byte vertices, position first.
D3DXVECTOR3 MeshPosition(const std::uint8_t* vertices, unsigned index) {
  D3DXVECTOR3 p;
  std::memcpy(&p, vertices + static_cast<std::size_t>(index) * 24, 12);
  return p;
}

}  // namespace

// Keeps a list of undirected edges in which a second occurrence removes the first. Fed the three
// edges of each light-facing triangle, it drops those shared by two of them and leaves the
// outline. Edges match by vertex index, so two vertices at the same position but with different
// indices do not cancel. The search is linear in the list's length.
void CD3DRenderer::ToggleEdge(std::uint32_t* edges, std::size_t& count, std::uint32_t a,
                              std::uint32_t b) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t x = edges[2 * i], y = edges[2 * i + 1];
    if ((x == a && y == b) || (x == b && y == a)) {
      // The last edge fills the gap, so order is not kept. With (0,1), (1,2), (2,0) listed,
      // toggling (2,1) removes the middle one and leaves (0,1), (2,0) and a count of 2.
      --count;
      edges[2 * i] = edges[2 * count];
      edges[2 * i + 1] = edges[2 * count + 1];
      return;
    }
  }
  edges[2 * count] = a;
  edges[2 * count + 1] = b;
  ++count;
}

namespace {

// Triangles of the enabled parts of the visible objects in `drawOrder`, summed in 64 bits so
// that the buffer sizes derived from it cannot overflow.
std::uint64_t CasterTriangles(const SceneDesc* scene, const std::vector<int>& drawOrder) {
  std::uint64_t triangles = 0;
  for (int o : drawOrder) {
    if (!Visible(scene, o)) continue;
    const SceneObject& obj = scene->pObjects[o];
    // Parts without a triangle array are counted as well, so for BuildObjectShadowVolumes, which
    // skips them, the sum is an upper bound.
    for (int p = 0; p < obj.nParts && obj.pParts != nullptr; ++p)
      if (obj.pParts[p].bEnabled != 0 && obj.pParts[p].nTriangles > 0)
        triangles += static_cast<std::uint64_t>(obj.pParts[p].nTriangles);
  }
  return triangles;
}

}  // namespace

// Works in two walks over the same objects and parts: the first records the edges of light-facing
// triangles, the second turns them into quads once their number is known. Both walks must skip
// exactly the same parts, or edges would be paired with the wrong triangles. On return edgeCounts
// holds triangles to draw per object, and the context owns the vertex array until the caller
// deletes it.
void CD3DRenderer::BuildObjectShadowVolumes(const SceneDesc* scene,
                                            const std::vector<int>& drawOrder, const D3DXVECTOR3& L,
                                            std::vector<int>& edgeCounts) {
  RenderContext* c = pCurrentContext;
  if (c == nullptr || scene == nullptr) return;
  edgeCounts.assign(static_cast<std::size_t>(std::max(scene->nObjects, 0)), 0);
  const std::uint64_t T = CasterTriangles(scene, drawOrder);
  // Three edges of two keys each make six entries per triangle, the most the first walk can write.
  std::uint32_t* edges = AllocateArray<std::uint32_t>(T, 6);
  if (edges == nullptr) {
    // After a failed allocation pShadowVolumeVertices is not set, and the draw methods return
    // early when it is null.
    c->nShadowMode = 0;
    return;
  }
  // Corner keys 3t + k are never shared between triangles, so no edge can cancel: every
  // edge of a light-facing triangle is appended without searching the list.
  std::size_t E = 0;
  std::vector<std::size_t> partEdgeCounts;  // per part walked, in walking order
  for (int o : drawOrder) {
    if (!Visible(scene, o)) continue;
    const SceneObject& obj = scene->pObjects[o];
    const D3DXVECTOR3 Lo = LocalDirection(L, r3d::MatrixFromFloats(obj.mWorld));
    for (int p = 0; p < obj.nParts && obj.pParts != nullptr; ++p) {
      const ObjectPart& part = obj.pParts[p];
      if (part.bEnabled == 0 || part.nTriangles <= 0 || part.pTriangles == nullptr) continue;
      std::size_t n = 0;
      std::uint32_t* partEdges = edges + 2 * E;
      for (std::uint32_t t = 0; t < static_cast<std::uint32_t>(part.nTriangles); ++t) {
        const SceneVertex* v = part.pTriangles[t].vertices;
        if (!FacesLight(Position(v[0]), Position(v[1]), Position(v[2]), Lo)) continue;
        for (std::uint32_t k = 0; k < 3; ++k) {
          // A key names a triangle and a corner: triangle 2 yields (6,7), (7,8), (8,6), and the
          // second walk decodes 7 as triangle 7 / 3 = 2, corner 7 % 3 = 1. Keys restart at 0 in
          // each part, so they mean something only together with the part they came from.
          partEdges[2 * n] = 3 * t + k;
          partEdges[2 * n + 1] = 3 * t + (k + 1) % 3;
          ++n;
        }
      }
      edgeCounts[o] += static_cast<int>(n);
      E += n;
      partEdgeCounts.push_back(n);
    }
  }
  if (E == 0) {
    delete[] edges;
    return;
  }
  auto* volume = AllocateArray<D3DXVECTOR3>(E, 6);
  if (volume == nullptr) {
    delete[] edges;
    c->nShadowMode = 0;
    return;
  }
  c->pShadowVolumeVertices = volume;
  D3DXVECTOR3* out = volume;
  const std::uint32_t* edge = edges;
  std::size_t partIndex = 0;
  for (int o : drawOrder) {
    if (!Visible(scene, o)) continue;
    const SceneObject& obj = scene->pObjects[o];
    // Only here is the direction scaled; the facing test of the first walk used the plain one.
    const D3DXVECTOR3 Lo = LocalDirection(L, r3d::MatrixFromFloats(obj.mWorld)) * kExtrusion;
    for (int p = 0; p < obj.nParts && obj.pParts != nullptr; ++p) {
      const ObjectPart& part = obj.pParts[p];
      if (part.bEnabled == 0 || part.nTriangles <= 0 || part.pTriangles == nullptr) continue;
      // This part's edges are the next ones.
      const std::size_t n = partEdgeCounts[partIndex++];
      for (std::size_t i = 0; i < n; ++i, edge += 2) {
        const SceneVertex& a = part.pTriangles[edge[0] / 3].vertices[edge[0] % 3];
        const SceneVertex& b = part.pTriangles[edge[1] / 3].vertices[edge[1] % 3];
        AppendQuad(out, Position(a), Position(b), Lo, false);
      }
    }
    // From edges to triangles: each edge became a quad of two, and the draw method passes this
    // number on as its primitive count.
    edgeCounts[o] *= 2;
  }
  delete[] edges;
}

// Follows the same two-step plan as BuildObjectShadowVolumes, but triangles come from the object's
// index array, and the second step repeats the facing test instead of reading stored edges. Both
// steps go through `walk`, so the number of edges counted and the number of quads written agree.
void CD3DRenderer::BuildIndexedShadowVolumes(const SceneDesc* scene,
                                             const std::vector<int>& drawOrder,
                                             const D3DXVECTOR3& L, std::vector<int>& edgeCounts) {
  RenderContext* c = pCurrentContext;
  if (c == nullptr || scene == nullptr) return;
  edgeCounts.assign(static_cast<std::size_t>(std::max(scene->nObjects, 0)), 0);
  const std::uint64_t T = CasterTriangles(scene, drawOrder);
  std::uint32_t* edges = AllocateArray<std::uint32_t>(T, 6);
  if (edges == nullptr) {
    c->nShadowMode = 0;
    return;
  }
  // The corners of the object's triangles, part after part, as positions in pIndices; a
  // corner whose index or position lies outside the object's arrays makes its triangle cast
  // nothing. Keys are positions, so never shared: edges are appended without a search.
  auto walk = [&](const SceneObject& obj, const D3DXVECTOR3& Lo, auto&& onEdge) {
    // Advances over disabled parts too, because their indices still occupy the array. If a
    // disabled part of 2 triangles comes first, the next part starts at position 6.
    std::uint64_t position = 0;
    for (int p = 0; p < obj.nParts && obj.pParts != nullptr; ++p) {
      const ObjectPart& part = obj.pParts[p];
      const std::uint64_t count =
          part.nTriangles > 0 ? 3u * static_cast<std::uint64_t>(part.nTriangles) : 0;
      if (part.bEnabled != 0) {
        for (std::uint64_t k = position; k + 3 <= position + count; k += 3) {
          // Positions only grow, so once one lies past the array the rest of the part does as well
          // and the loop ends. A bad vertex index says nothing about the next triangle, so that
          // case only continues.
          if (obj.pIndices == nullptr || obj.pVertices == nullptr ||
              k + 3 > 3u * static_cast<std::uint64_t>(std::max(obj.nIndexedTriangles, 0)))
            break;
          const std::uint32_t i0 = obj.pIndices[k], i1 = obj.pIndices[k + 1],
                              i2 = obj.pIndices[k + 2];
          const auto nv = static_cast<std::uint32_t>(std::max(obj.nVertices, 0));
          if (i0 >= nv || i1 >= nv || i2 >= nv) continue;
          const D3DXVECTOR3 p0 = Position(obj.pVertices[i0]), p1 = Position(obj.pVertices[i1]),
                            p2 = Position(obj.pVertices[i2]);
          if (!FacesLight(p0, p1, p2, Lo)) continue;
          const auto key = static_cast<std::uint32_t>(k);
          onEdge(key, key + 1, p0, p1);
          onEdge(key + 1, key + 2, p1, p2);
          onEdge(key + 2, key, p2, p0);
        }
      }
      position += count;
    }
  };
  std::size_t E = 0;
  for (int o : drawOrder) {
    if (!Visible(scene, o)) continue;
    const SceneObject& obj = scene->pObjects[o];
    std::size_t n = 0;
    walk(obj, LocalDirection(L, r3d::MatrixFromFloats(obj.mWorld)),
         [&](std::uint32_t a, std::uint32_t b, const D3DXVECTOR3&, const D3DXVECTOR3&) {
           // E covers the objects before this one and n the edges found so far in it, so the list
           // stays contiguous.
           edges[2 * (E + n)] = a;
           edges[2 * (E + n) + 1] = b;
           ++n;
         });
    edgeCounts[o] = static_cast<int>(n);
    E += n;
  }
  delete[] edges;  // the second walk finds the same edges with their positions
  if (E == 0) return;
  auto* volume = AllocateArray<D3DXVECTOR3>(E, 6);
  if (volume == nullptr) {
    c->nShadowMode = 0;
    return;
  }
  c->pShadowVolumeVertices = volume;
  D3DXVECTOR3* out = volume;
  for (int o : drawOrder) {
    if (!Visible(scene, o)) continue;
    const SceneObject& obj = scene->pObjects[o];
    const D3DXVECTOR3 Lo = LocalDirection(L, r3d::MatrixFromFloats(obj.mWorld));
    const D3DXVECTOR3 extrusion = Lo * kExtrusion;
    // `walk` gets the unscaled direction, the same value as in the first step, so the facing test
    // gives the same answers and the array is filled exactly. Only the quads use the scaled one.
    walk(obj, Lo, [&](std::uint32_t, std::uint32_t, const D3DXVECTOR3& A, const D3DXVECTOR3& B) {
      AppendQuad(out, A, B, extrusion, false);
    });
    edgeCounts[o] *= 2;
  }
}

// Builds the walls for glyph meshes, with edgeCounts holding one entry per glyph across all
// groups. Meshes share vertices by index, so ToggleEdge can cancel inner edges and only the
// outline of the light-facing faces is extruded. `entry` moves on for skipped glyphs too, which
// keeps it in step between both walks here and the one in DrawTextShadowVolumes.
void CD3DRenderer::BuildTextShadowVolumes(const SceneDesc* scene, const D3DXVECTOR3& L,
                                          std::vector<int>& edgeCounts) {
  RenderContext* c = pCurrentContext;
  if (c == nullptr || scene == nullptr) return;
  // A group needs a text record for its matrices, so the walks stop at the shorter of the two
  // lists. The sizing loop below covers all groups and can only overestimate.
  const std::size_t groups =
      std::min(c->textGroups.size(), scene->pTexts != nullptr
                                         ? static_cast<std::size_t>(std::max(scene->nTexts, 0))
                                         : std::size_t{0});
  std::size_t glyphEntries = 0;
  std::uint64_t faces = 0;
  for (std::size_t g = 0; g < c->textGroups.size(); ++g) {
    for (const TextGlyph& glyph : c->textGroups[g].glyphs) {
      ++glyphEntries;
      // A glyph can occur many times in the text, and its faces count at each occurrence because
      // each one gets its own edge list.
      if (glyph.nGlyph >= 0 && static_cast<std::size_t>(glyph.nGlyph) < c->glyphCache.size() &&
          c->glyphCache[glyph.nGlyph].pMesh != nullptr)
        faces += c->glyphCache[glyph.nGlyph].pMesh->GetNumFaces();
    }
  }
  edgeCounts.assign(glyphEntries, 0);
  std::uint32_t* edges = AllocateArray<std::uint32_t>(faces, 6);
  if (edges == nullptr) {
    c->nShadowMode = 0;
    return;
  }
  auto meshOf = [&](const TextGlyph& glyph) -> ID3DXMesh* {
    if (glyph.nGlyph < 0 || static_cast<std::size_t>(glyph.nGlyph) >= c->glyphCache.size())
      return nullptr;
    return c->glyphCache[glyph.nGlyph].pMesh;
  };
  // Each glyph's silhouette edges are kept as [begin, begin + count) of `edges`.
  std::vector<std::size_t> begins(glyphEntries, 0);
  std::size_t E = 0, entry = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const SceneText& text = scene->pTexts[g];
    TextGroup& group = c->textGroups[g];
    const bool placed = PlaceGroup(text, group);
    int pathIndex = text.nMatrixIndex;
    for (std::size_t i = 0; i < group.glyphs.size(); ++i, ++entry) {
      ID3DXMesh* mesh = meshOf(group.glyphs[i]);
      // Set before any of the skips, so a glyph without edges still has a valid, empty range.
      begins[entry] = E;
      if (mesh == nullptr || !placed) continue;
      ComputeGlyphMatrix(&text, static_cast<unsigned>(g), static_cast<unsigned>(i), &pathIndex);
      void* vertexData = nullptr;
      void* indexData = nullptr;
      if (FAILED(mesh->LockVertexBuffer(D3DLOCK_READONLY, &vertexData))) continue;
      if (FAILED(mesh->LockIndexBuffer(D3DLOCK_READONLY, &indexData))) {
        // The vertex buffer is already locked at this point and must be released before the glyph
        // is skipped.
        mesh->UnlockVertexBuffer();
        continue;
      }
      // Read after ComputeGlyphMatrix has run for this glyph; the drawing walk uses the same order
      // and sets this matrix as the world transform.
      const D3DXVECTOR3 Lo = LocalDirection(L, group.glyphs[i].mWorld);
      const auto* v = static_cast<const std::uint8_t*>(vertexData);
      const auto* idx = static_cast<const std::uint16_t*>(indexData);
      const DWORD vertexCount = mesh->GetNumVertices();
      std::size_t n = 0;
      for (DWORD f = 0; f < mesh->GetNumFaces(); ++f) {
        const std::uint16_t i0 = idx[3 * f], i1 = idx[3 * f + 1], i2 = idx[3 * f + 2];
        if (i0 >= vertexCount || i1 >= vertexCount || i2 >= vertexCount) continue;
        if (!FacesLight(MeshPosition(v, i0), MeshPosition(v, i1), MeshPosition(v, i2), Lo))
          continue;
        // The list handed over starts at this glyph's own range and `n` restarts at 0, so edges of
        // different glyphs with equal indices never cancel each other.
        ToggleEdge(edges + 2 * E, n, i0, i1);
        ToggleEdge(edges + 2 * E, n, i1, i2);
        ToggleEdge(edges + 2 * E, n, i2, i0);
      }
      edgeCounts[entry] = static_cast<int>(n);
      E += n;
      mesh->UnlockIndexBuffer();
      mesh->UnlockVertexBuffer();
    }
  }
  if (E == 0) {
    delete[] edges;
    return;
  }
  auto* volume = AllocateArray<D3DXVECTOR3>(E, 6);
  if (volume == nullptr) {
    delete[] edges;
    c->nShadowMode = 0;
    return;
  }
  c->pShadowVolumeVertices = volume;
  D3DXVECTOR3* out = volume;
  entry = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const SceneText& text = scene->pTexts[g];
    TextGroup& group = c->textGroups[g];
    int pathIndex = text.nMatrixIndex;
    for (std::size_t i = 0; i < group.glyphs.size(); ++i, ++entry) {
      ID3DXMesh* mesh = meshOf(group.glyphs[i]);
      if (mesh == nullptr || edgeCounts[entry] == 0) continue;
      ComputeGlyphMatrix(&text, static_cast<unsigned>(g), static_cast<unsigned>(i), &pathIndex);
      void* vertexData = nullptr;
      if (FAILED(mesh->LockVertexBuffer(D3DLOCK_READONLY, &vertexData))) {
        // No quads were written for this glyph. A zero count makes the draw method skip it without
        // advancing its offset, so the following glyphs still find their own vertices.
        edgeCounts[entry] = 0;
        continue;
      }
      const D3DXVECTOR3 Lo = LocalDirection(L, group.glyphs[i].mWorld) * kExtrusion;
      const auto* v = static_cast<const std::uint8_t*>(vertexData);
      // ToggleEdge stored mesh vertex indices, so they are looked up directly, unlike the
      // triangle-and-corner keys of the object builder.
      const std::uint32_t* edge = edges + 2 * begins[entry];
      for (int k = 0; k < edgeCounts[entry]; ++k, edge += 2)
        AppendQuad(out, MeshPosition(v, edge[0]), MeshPosition(v, edge[1]), Lo, true);
      // Must come after the loop above, which still needs the number of edges; from here on it is
      // a number of triangles.
      edgeCounts[entry] *= 2;
      mesh->UnlockVertexBuffer();
    }
  }
  delete[] edges;
}

// Relies on the order in which the builder wrote the vertices: drawOrder and edgeCounts must be
// the ones used for the build, since an object's place in the array is known only from the counts
// before it.
void CD3DRenderer::DrawObjectShadowVolumes(const SceneDesc* scene,
                                           const std::vector<int>& drawOrder,
                                           const std::vector<int>& edgeCounts) {
  RenderContext* c = pCurrentContext;
  if (c == nullptr || c->pShadowVolumeVertices == nullptr) return;
  const auto* volume = static_cast<const D3DXVECTOR3*>(c->pShadowVolumeVertices);
  pDevice->SetFVF(D3DFVF_XYZ);
  pDevice->BeginScene();
  std::size_t offset = 0;
  for (int o : drawOrder) {
    // Objects the builder found invisible or without edges have a count of 0 and no vertices, so
    // skipping them leaves the offset right.
    if (o < 0 || static_cast<std::size_t>(o) >= edgeCounts.size() || edgeCounts[o] == 0) continue;
    const D3DXMATRIX world = r3d::MatrixFromFloats(scene->pObjects[o].mWorld);
    pDevice->SetTransform(D3DTS_WORLD, &world);
    const auto n = static_cast<UINT>(edgeCounts[o]);
    pDevice->DrawPrimitiveUP(D3DPT_TRIANGLELIST, n, volume + offset, sizeof(D3DXVECTOR3));
    // Three vertices per triangle: an object with 8 edges has 16 triangles, and the next object
    // starts 48 vertices later.
    offset += 3u * n;
  }
  pDevice->EndScene();
}

// Text counterpart of DrawObjectShadowVolumes, walking groups and glyphs as the builder did. The
// vertices are in each glyph's local space, so its matrix is computed again and set before the
// draw.
void CD3DRenderer::DrawTextShadowVolumes(const SceneDesc* scene,
                                         const std::vector<int>& edgeCounts) {
  RenderContext* c = pCurrentContext;
  if (c == nullptr || c->pShadowVolumeVertices == nullptr || scene->pTexts == nullptr) return;
  const auto* volume = static_cast<const D3DXVECTOR3*>(c->pShadowVolumeVertices);
  pDevice->SetFVF(D3DFVF_XYZ);
  pDevice->BeginScene();
  std::size_t offset = 0, entry = 0;
  const std::size_t groups =
      std::min(c->textGroups.size(), static_cast<std::size_t>(std::max(scene->nTexts, 0)));
  for (std::size_t g = 0; g < groups; ++g) {
    const SceneText& text = scene->pTexts[g];
    int pathIndex = text.nMatrixIndex;
    TextGroup& group = c->textGroups[g];
    for (std::size_t i = 0; i < group.glyphs.size(); ++i, ++entry) {
      if (entry >= edgeCounts.size() || edgeCounts[entry] == 0) continue;
      ComputeGlyphMatrix(&text, static_cast<unsigned>(g), static_cast<unsigned>(i), &pathIndex);
      pDevice->SetTransform(D3DTS_WORLD, &group.glyphs[i].mWorld);
      const auto n = static_cast<UINT>(edgeCounts[entry]);
      pDevice->DrawPrimitiveUP(D3DPT_TRIANGLELIST, n, volume + offset, sizeof(D3DXVECTOR3));
      offset += 3u * n;
    }
  }
  pDevice->EndScene();
}

// Counts volume walls in the stencil buffer, adding for one facing and subtracting for the other.
// A pixel whose visible surface lies between two walls passes the depth test for the near one only
// and keeps a nonzero count; one behind or in front of both ends at 0. A null drawOrder selects
// the text volumes. Depth must already hold the scene.
void CD3DRenderer::StencilShadowVolumes(const SceneDesc* scene, const std::vector<int>* drawOrder,
                                        const std::vector<int>& edgeCounts) {
  auto draw = [&] {
    if (drawOrder != nullptr)
      DrawObjectShadowVolumes(scene, *drawOrder, edgeCounts);
    else
      DrawTextShadowVolumes(scene, edgeCounts);
  };
  IDirect3DDevice9* d = pDevice;
  // The walls must be tested against the scene's depth without changing it, or one wall would hide
  // the next from the count.
  d->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
  d->SetRenderState(D3DRS_STENCILENABLE, TRUE);
  d->SetRenderState(D3DRS_SHADEMODE, D3DSHADE_FLAT);
  d->SetRenderState(D3DRS_STENCILFUNC, D3DCMP_ALWAYS);
  // Walls behind the visible surface leave the count alone, which is what makes this the z-pass
  // method.
  d->SetRenderState(D3DRS_STENCILZFAIL, D3DSTENCILOP_KEEP);
  d->SetRenderState(D3DRS_STENCILFAIL, D3DSTENCILOP_KEEP);
  d->SetRenderState(D3DRS_STENCILREF, 1);
  d->SetRenderState(D3DRS_STENCILMASK, 0xffffffff);
  d->SetRenderState(D3DRS_STENCILWRITEMASK, 0xffffffff);
  // INCR and DECR wrap instead of clamping, so the order of adding and subtracting does not
  // matter: 0 may go to 255 and back to 0. The clamping variants would lose the subtraction at 0.
  d->SetRenderState(D3DRS_STENCILPASS, D3DSTENCILOP_INCR);
  d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  // Zero times the source plus one times the target leaves the colours as they are, so the walls
  // only touch the stencil.
  d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ZERO);
  d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
  if ((pCurrentContext->settings.caps.StencilCaps & D3DSTENCILCAPS_TWOSIDED) == 0) {
    // Without two-sided stencil the geometry goes through twice, once per facing. The first pass
    // uses the cull mode in force on entry, so that mode is a precondition of this branch.
    draw();
    d->SetRenderState(D3DRS_CULLMODE, D3DCULL_CCW);
    d->SetRenderState(D3DRS_STENCILPASS, D3DSTENCILOP_DECR);
    draw();
  } else {
    d->SetRenderState(D3DRS_TWOSIDEDSTENCILMODE, TRUE);
    d->SetRenderState(D3DRS_CCW_STENCILPASS, D3DSTENCILOP_DECR);
    // Both facings have to reach the stencil stage in this single draw, where the device picks the
    // operation by winding.
    d->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    draw();
    d->SetRenderState(D3DRS_TWOSIDEDSTENCILMODE, FALSE);
  }
  // These are fixed values, not the states found on entry; the blend factors and stencil
  // operations stay as set above.
  d->SetRenderState(D3DRS_SHADEMODE, D3DSHADE_GOURAUD);
  d->SetRenderState(D3DRS_CULLMODE, D3DCULL_CW);
  d->SetRenderState(D3DRS_ZWRITEENABLE, TRUE);
  d->SetRenderState(D3DRS_STENCILENABLE, FALSE);
  d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
}

void CD3DRenderer::StencilObjectShadowVolumes(const SceneDesc* scene,
                                              const std::vector<int>& drawOrder,
                                              const std::vector<int>& edgeCounts) {
  StencilShadowVolumes(scene, &drawOrder, edgeCounts);
}

void CD3DRenderer::StencilTextShadowVolumes(const SceneDesc* scene,
                                            const std::vector<int>& edgeCounts) {
  StencilShadowVolumes(scene, nullptr, edgeCounts);
}

// Draws one half-transparent black quad over the target wherever the stencil is nonzero. As it is
// drawn once per light, overlapping volumes of the same light darken a pixel once, while several
// lights add up.
void CD3DRenderer::DarkenStencilShadows() {
  IDirect3DDevice9* d = pDevice;
  if (d == nullptr) return;
  d->SetRenderState(D3DRS_ZENABLE, FALSE);
  d->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
  d->SetRenderState(D3DRS_STENCILENABLE, TRUE);
  d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  // Alpha 127 of 255 keeps about half of what is there: white 255 becomes 128 in the shadow of one
  // light and about 64 in that of two.
  d->SetRenderState(D3DRS_TEXTUREFACTOR, 0x7f000000);
  d->SetRenderState(D3DRS_LIGHTING, FALSE);
  d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TFACTOR);
  d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
  d->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TFACTOR);
  d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
  // Passes where 1 <= stencil: a count of 1 and a count wrapped to 255 both darken.
  d->SetRenderState(D3DRS_STENCILREF, 1);
  d->SetRenderState(D3DRS_STENCILFUNC, D3DCMP_LESSEQUAL);
  d->SetRenderState(D3DRS_STENCILPASS, D3DSTENCILOP_KEEP);
  d->BeginScene();
  DrawScreenQuad();
  d->EndScene();
  d->SetRenderState(D3DRS_ZWRITEENABLE, TRUE);
  d->SetRenderState(D3DRS_STENCILENABLE, FALSE);
  d->SetRenderState(D3DRS_STENCILFUNC, D3DCMP_ALWAYS);
  // Undoes the texture factor selection made for the quad.
  ApplyDefaultStageStates();
  d->SetRenderState(D3DRS_LIGHTING, TRUE);
  d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
  d->SetRenderState(D3DRS_ZENABLE, TRUE);
}

// Fills the mask in three stages: scene depth into the mask's own depth buffer, then for each
// light the stencil count of object and text volumes, then the darkening. The depth is laid down
// once and shared by all lights, while stencil and volume arrays are renewed for each. One
// drawOrder serves every build and draw, as their offsets depend on it.
void CD3DRenderer::RenderStencilShadowMask(const SceneDesc* scene) {
  RenderContext* c = pCurrentContext;
  IDirect3DDevice9* d = pDevice;
  if (d == nullptr || c == nullptr || scene == nullptr) return;
  if (c->pStencilMask == nullptr || c->pStencilMaskDepth == nullptr) return;
  IDirect3DSurface9* previous = nullptr;
  // Adds a reference to the surface, as GetSurfaceLevel does for the mask; both are released at
  // the end.
  d->GetDepthStencilSurface(&previous);
  std::vector<int> drawOrder;
  BuildDrawOrder(scene, drawOrder, true, nullptr, 0, 1);
  std::vector<int> edgeCounts;
  IDirect3DSurface9* mask = nullptr;
  c->pStencilMask->GetSurfaceLevel(0, &mask);
  SetViewFromCamera(&scene->cameras[1], 0.0f, 0);
  SetProjectionFromCamera(&scene->cameras[1], 0.0f, 0.0f, 0.0f);
  d->SetDepthStencilSurface(c->pStencilMaskDepth);
  if (mask != nullptr) d->SetRenderTarget(0, mask);

  // Depth of the scene as the camera sees it, the volumes are counted against.
  if (scene->bIndexedGeometry != 0)
    DrawSceneObjectsIndexed(scene, c->pVertexBuffer, c->pIndexBuffer, c->partFirstVertex,
                            c->partFirstIndex, drawOrder, 0, 0, 0.0f);
  else
    DrawSceneObjects(scene, c->pVertexBuffer, c->partFirstVertex, drawOrder, 0, 0, 0.0f);
  DrawText3D(scene);

  for (int i = 0; i < scene->nLights && scene->pLights != nullptr; ++i) {
    const SceneLight& light = scene->pLights[i];
    D3DXVECTOR3 L;
    // Type 0 uses one direction, from the light's position to the camera target, for the whole
    // scene. A light at (0,10,0) with the target at the origin gives (0,-10,0), and all casters
    // are extruded in parallel along it.
    if (light.nType == 0) {
      const float* target = scene->cameras[1].vTarget;
      L = D3DXVECTOR3(target[0] - light.vPosition[0], target[1] - light.vPosition[1],
                      target[2] - light.vPosition[2]);
    } else {
      L = D3DXVECTOR3(light.vDirection[0], light.vDirection[1], light.vDirection[2]);
    }
    // Only the stencil is cleared, so the depth drawn before the loop stays valid for this light.
    d->Clear(0, nullptr, D3DCLEAR_STENCIL, 0xff000000, 1.0f, 0);
    if (scene->bIndexedGeometry != 0)
      BuildIndexedShadowVolumes(scene, drawOrder, L, edgeCounts);
    else
      BuildObjectShadowVolumes(scene, drawOrder, L, edgeCounts);
    StencilObjectShadowVolumes(scene, drawOrder, edgeCounts);
    // The object and text builders use the same pointer in turn. It has to be null again before
    // the next build, because a builder that finds no edges leaves it untouched and the draw
    // method would then read freed memory.
    delete[] static_cast<D3DXVECTOR3*>(c->pShadowVolumeVertices);
    c->pShadowVolumeVertices = nullptr;
    // Replaces the per-object counts with per-glyph ones, so the object volumes have to be drawn
    // before this call. The stencil is not cleared in between, and both kinds of volume add to one
    // count.
    BuildTextShadowVolumes(scene, L, edgeCounts);
    StencilTextShadowVolumes(scene, edgeCounts);
    delete[] static_cast<D3DXVECTOR3*>(c->pShadowVolumeVertices);
    c->pShadowVolumeVertices = nullptr;
    // From the first light on the mask is white; before, it held the depth pass's colours.
    if (i == 0) d->Clear(0, nullptr, D3DCLEAR_TARGET, 0xffffffff, 1.0f, 0);
    DarkenStencilShadows();
  }

  // The colour target comes from the context, but the depth surface is the one found on entry; if
  // there was none, null is set again.
  d->SetRenderTarget(0, c->pRenderTarget);
  d->SetDepthStencilSurface(previous);
  if (previous != nullptr) previous->Release();
  if (mask != nullptr) mask->Release();
}
