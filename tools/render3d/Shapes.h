// Built-in shapes for scenes that need a floor or a simple solid without writing a mesh, and
// smooth normals for meshes given without them.
#pragma once

#include <array>
#include <cstddef>

#include "SceneModel.h"

namespace render3d {

enum class ShapeType { kBox = 0, kPlane = 1, kSphere = 2 };

// Replaces the object's vertices and parts with the shape, centred on the origin:
// box: size x, y, z, each face split into segments x segments quads; plane: size x by z in the
// x-z plane facing +y, split likewise; sphere: diameters x, y, z, `segments` around and
// segments / 2 from pole to pole. Triangles are counter-clockwise seen from outside, the
// front-face winding of the renderer's right-handed view.
void MakeShape(ShapeType type, const std::array<double, 3>& size, int segments, Object* object);

// The segments a shape gets when the scene names none: 24 for planes and spheres (enough for
// a spot light on a floor to show), 1 for boxes.
int DefaultSegments(ShapeType type);
// The most triangles MakeShape builds for the shape, known before it is built.
std::size_t ShapeTriangles(ShapeType type, int segments);

// Per-vertex normals from the area-weighted normals of the triangles that use each vertex.
void ComputeNormals(Object* object);

}  // namespace render3d
