/*
 * Builds boxes, planes and ellipsoids as indexed triangles, and computes smooth normals for any
 * indexed object. MakeShape empties the object's geometry, appends a grid of vertices with their
 * normals, then joins the grid cells through AddTriangle, which reads those normals to settle the
 * winding; vertices must therefore be complete before their triangles are added. The segment count
 * sets the fineness and must be at least 1.
 */
#include "Shapes.h"

#include <algorithm>
#include <cmath>

namespace render3d {

namespace {

Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Appends triangle a, b, c so that it faces along its vertices' normals; drops it when it has
// no area (the poles of a sphere).
void AddTriangle(Object* o, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  const Vertex& va = o->vertices[a];
  const Vec3 n =
      Cross(Sub(o->vertices[b].position, va.position), Sub(o->vertices[c].position, va.position));
  // The squared length of the cross product is zero when corners coincide or lie on one line.
  if (Dot(n, n) == 0.0f) return;
  auto& idx = o->parts[0].indices;
  // Only the first corner's normal is consulted, which is enough to orient the triangle, so
  // callers need not care about the order of b and c.
  if (Dot(n, va.normal) < 0) std::swap(b, c);
  idx.insert(idx.end(), {a, b, c});
}

// A face of a box or a plane, subdivided into segments x segments quads so that lights
// computed per vertex (spot and point lights) vary across it.
void AddQuadFace(Object* o, const Vec3& n, const Vec3& u, const Vec3& v, const Vec3& half,
                 int segments) {
  // Each face appends its own vertices, so the faces of a box share none and their edges keep
  // separate flat normals.
  const auto base = static_cast<std::uint32_t>(o->vertices.size());
  const auto row = static_cast<std::uint32_t>(segments + 1);
  for (int j = 0; j <= segments; ++j) {
    const float sv = 2.0f * float(j) / float(segments) - 1.0f;
    for (int i = 0; i <= segments; ++i) {
      const float su = 2.0f * float(i) / float(segments) - 1.0f;
      Vertex vx;
      // The point is taken on a cube from -1 to 1 and then stretched. With half sizes 1, 2, 3, the
      // corner su = sv = -1 of the +x face goes from (1, -1, 1) to (1, -2, 3).
      for (int k = 0; k < 3; ++k) vx.position[k] = (n[k] + su * u[k] + sv * v[k]) * half[k];
      vx.normal = n;
      // The second texture coordinate runs against v, so 0 lies at the sv = 1 edge.
      vx.uv = {(su + 1) / 2, (1 - sv) / 2};
      o->vertices.push_back(vx);
    }
  }
  for (std::uint32_t j = 0; j < static_cast<std::uint32_t>(segments); ++j) {
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(segments); ++i) {
      // With 2 segments a row has 3 vertices, so cell (1, 1) starts at base + 4 and gives
      // triangles 4, 5, 8 and 4, 8, 7 from base.
      const std::uint32_t a = base + j * row + i;
      AddTriangle(o, a, a + 1, a + row + 1);
      AddTriangle(o, a, a + row + 1, a + row);
    }
  }
}

}  // namespace

int DefaultSegments(ShapeType type) { return type == ShapeType::kBox ? 1 : 24; }

// Counts two triangles per grid cell without building anything. A sphere of 24 segments has 12
// rings and gives 576, an upper limit because AddTriangle drops those without area.
std::size_t ShapeTriangles(ShapeType type, int segments) {
  const auto n = static_cast<std::size_t>(segments);
  switch (type) {
    case ShapeType::kBox:
      return 12 * n * n;
    case ShapeType::kPlane:
      return 2 * n * n;
    default:
      return 2 * n * std::max<std::size_t>(2, n / 2);
  }
}

void MakeShape(ShapeType type, const std::array<double, 3>& size, int segments, Object* o) {
  o->vertices.clear();
  o->parts.assign(1, Part{});
  const Vec3 half{float(size[0] / 2), float(size[1] / 2), float(size[2] / 2)};
  switch (type) {
    case ShapeType::kBox: {
      // Each row holds a face's normal, then its u and v directions, with u cross v equal to the
      // normal.
      const Vec3 faces[6][3] = {
          {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
          {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
          {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {-1, 0, 0}, {0, 1, 0}}};
      for (const auto& f : faces) AddQuadFace(o, f[0], f[1], f[2], half, segments);
      break;
    }
    case ShapeType::kPlane:
      // The zero half height flattens the offset along the normal, leaving the plane at y = 0.
      AddQuadFace(o, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}, {half[0], 0, half[2]}, segments);
      break;
    case ShapeType::kSphere: {
      // At least two rings are needed to have one between the poles. ShapeTriangles uses the same
      // rule, so change both together.
      const int rings = std::max(2, segments / 2);
      const double pi = 3.14159265358979323846;
      for (int i = 0; i <= rings; ++i) {
        const double theta = pi * i / rings;
        // The last column repeats the first position with a texture coordinate of 1 instead of 0,
        // so the texture does not run backwards across the seam.
        for (int j = 0; j <= segments; ++j) {
          const double phi = 2 * pi * j / segments;
          const Vec3 unit{float(std::sin(theta) * std::cos(phi)), float(std::cos(theta)),
                          float(-std::sin(theta) * std::sin(phi))};
          Vertex vx;
          for (int k = 0; k < 3; ++k) vx.position[k] = unit[k] * half[k];
          // The normal of an ellipsoid at p is p divided component-wise by the squared radii.
          Vec3 n{unit[0] / half[0], unit[1] / half[1], unit[2] / half[2]};
          const float len = std::sqrt(Dot(n, n));
          vx.normal = {n[0] / len, n[1] / len, n[2] / len};
          vx.uv = {float(j) / float(segments), float(i) / float(rings)};
          o->vertices.push_back(vx);
        }
      }
      const auto row = static_cast<std::uint32_t>(segments + 1);
      for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
          const std::uint32_t a = i * row + j, b = (i + 1) * row + j;
          AddTriangle(o, a, b, b + 1);
          AddTriangle(o, a, b + 1, a + 1);
        }
      }
      break;
    }
  }
}

// Replaces all normals. The cross product's length is twice the triangle's area, so larger
// triangles weigh more, and vertices shared between parts are smoothed across them. The winding
// decides which way the normals point.
void ComputeNormals(Object* o) {
  std::vector<Vec3> sum(o->vertices.size(), Vec3{0, 0, 0});
  for (const Part& p : o->parts) {
    // An incomplete triple at the end of the list is ignored.
    for (size_t t = 0; t + 2 < p.indices.size(); t += 3) {
      const std::uint32_t a = p.indices[t], b = p.indices[t + 1], c = p.indices[t + 2];
      const Vec3 n = Cross(Sub(o->vertices[b].position, o->vertices[a].position),
                           Sub(o->vertices[c].position, o->vertices[a].position));
      for (std::uint32_t v : {a, b, c}) {
        for (int k = 0; k < 3; ++k) sum[v][k] += n[k];
      }
    }
  }
  for (size_t i = 0; i < sum.size(); ++i) {
    const float len = std::sqrt(Dot(sum[i], sum[i]));
    // Vertices that no triangle uses, sums that cancel out and lengths that overflow get +z
    // instead of a division by zero or infinity.
    o->vertices[i].normal = len > 0 && std::isfinite(len)
                                ? Vec3{sum[i][0] / len, sum[i][1] / len, sum[i][2] / len}
                                : Vec3{0, 0, 1};
  }
}

}  // namespace render3d
