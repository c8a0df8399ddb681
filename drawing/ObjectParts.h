// Drawing an object's parts from the context's geometry buffers, for passes that set their own
// states and effect (shadow depth and mask, velocity).
#pragma once

#include <cstddef>
#include <vector>

#include <d3d9.h>

#include "scene/SceneDesc.h"

namespace r3d {

// Draws every enabled part with triangles of scene object `objectIndex`, addressed through the
// offset tables of the context's buffers (in indexed mode `firstVertex` holds each part's base
// vertex). Parts outside the tables are skipped. Returns the last failing result, or S_OK.
HRESULT DrawObjectParts(IDirect3DDevice9* device, const SceneObject& object,
                        std::size_t objectIndex, bool indexed,
                        const std::vector<std::vector<int>>& firstVertex,
                        const std::vector<std::vector<int>>& firstIndex);

}  // namespace r3d
