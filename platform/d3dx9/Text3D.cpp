// D3DXCreateTextW: extruded meshes from the outlines of the DC's font.
//
// Units are ems: outlines are read in design units and divided by the em square, so the size
// of the DC's font does not matter. Per glyph:
//  1. every contour is flattened so that no chord strays more than the tolerance from its curve;
//  2. the GLU tessellator, with the font's fill rule, reduces the contours to the boundary of the
//     filled region (overlapping contours merge, holes stay holes): loops that have the filled
//     side on their left;
//  3. those loops are triangulated into the two caps and extruded into side walls, which share
//     the caps' edge positions exactly, so the solid is closed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>
#include <vector>

#include "Mesh.h"
#include "gdi/Gdi.h"

// After the platform headers: GL's headers leave their APIENTRY alone when it is defined.
#include <GL/glu.h>

namespace softd3dx {
namespace {

// Corners whose tangents turn by more than this get split wall normals; smaller turns (the
// joins between the curves of a smooth outline) are shaded smooth.
const double kSharpCornerCos = std::cos(30.0 * 3.14159265358979323846 / 180.0);

// Far more outline points than a 16-bit mesh can hold (each boundary point gives at least two
// cap vertices); refusing them early bounds the memory a tiny Deviation could ask for.
constexpr size_t kMaxOutlinePoints = size_t{1} << 20;

struct Vec2 {
  double x = 0, y = 0;
};
Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
double Dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
double Length(Vec2 a) { return std::sqrt(Dot(a, a)); }
Vec2 ToVec(const softgdi::OutlinePoint& p) { return {p.x, p.y}; }

// A point handed to the GLU tessellator; its address is its identity, so the storage must not
// move while a glyph is being built (std::deque).
struct TessVertex {
  GLdouble coords[3];
  bool smooth;   // walls are shaded smooth through this point
  int capIndex;  // front-cap vertex of the current glyph, -1 before it is used
};

TessVertex MakeVertex(Vec2 p, bool smooth) { return TessVertex{{p.x, p.y, 0.0}, smooth, -1}; }

class Failure {
 public:
  explicit Failure(HRESULT hr) : hr_(hr) {}
  HRESULT Result() const { return hr_; }

 private:
  HRESULT hr_;
};

// Direction at the start and at the end of a segment from `from`, skipping control points that
// coincide with the end points; zero only for a segment that is a single point.
void SegmentTangents(Vec2 from, const softgdi::OutlineSegment& s, Vec2* start, Vec2* end) {
  using Kind = softgdi::OutlineSegment::Kind;
  Vec2 hull[4];  // the control polygon: from, the controls, the end
  size_t count = 0;
  hull[count++] = from;
  if (s.kind != Kind::kLine) hull[count++] = ToVec(s.control1);
  if (s.kind == Kind::kCubic) hull[count++] = ToVec(s.control2);
  const Vec2 to = ToVec(s.end);
  hull[count++] = to;
  *start = Vec2{};
  for (size_t i = 1; i < count; ++i) {
    if (Length(hull[i] - from) > 0) {
      *start = hull[i] - from;
      break;
    }
  }
  *end = Vec2{};
  for (size_t i = count - 1; i-- > 0;) {
    if (Length(to - hull[i]) > 0) {
      *end = to - hull[i];
      break;
    }
  }
}

bool SmoothJoin(Vec2 incoming, Vec2 outgoing) {
  const double li = Length(incoming), lo = Length(outgoing);
  if (li == 0 || lo == 0) return false;
  return Dot(incoming, outgoing) >= kSharpCornerCos * li * lo;
}

// Subdivisions that keep a curve within `tolerance` of its chords. The distance between a
// curve point and the chord point of the same parameter is at most h^2/8 * max|B''| on a
// parameter interval h: |B''| = 2|p0 - 2c + p1| for a quadratic, and at most
// 6 max(|p0 - 2c1 + c2|, |c1 - 2c2 + p1|) for a cubic.
double Subdivisions(Vec2 from, const softgdi::OutlineSegment& s, double tolerance) {
  using Kind = softgdi::OutlineSegment::Kind;
  const Vec2 c1 = ToVec(s.control1), c2 = ToVec(s.control2), to = ToVec(s.end);
  double secondDerivative = 0;
  if (s.kind == Kind::kQuadratic) {
    secondDerivative = 2 * Length(Vec2{from.x - 2 * c1.x + to.x, from.y - 2 * c1.y + to.y});
  } else if (s.kind == Kind::kCubic) {
    const double a = Length(Vec2{from.x - 2 * c1.x + c2.x, from.y - 2 * c1.y + c2.y});
    const double b = Length(Vec2{c1.x - 2 * c2.x + to.x, c1.y - 2 * c2.y + to.y});
    secondDerivative = 6 * std::max(a, b);
  }
  return std::max(1.0, std::ceil(std::sqrt(secondDerivative / (8 * tolerance))));
}

Vec2 Evaluate(Vec2 from, const softgdi::OutlineSegment& s, double t) {
  using Kind = softgdi::OutlineSegment::Kind;
  const Vec2 c1 = ToVec(s.control1), c2 = ToVec(s.control2), to = ToVec(s.end);
  const double u = 1 - t;
  if (s.kind == Kind::kQuadratic) {
    return {u * u * from.x + 2 * u * t * c1.x + t * t * to.x,
            u * u * from.y + 2 * u * t * c1.y + t * t * to.y};
  }
  if (s.kind == Kind::kCubic) {
    const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    return {a * from.x + b * c1.x + c * c2.x + d * to.x,
            a * from.y + b * c1.y + c * c2.y + d * to.y};
  }
  return {from.x + t * (to.x - from.x), from.y + t * (to.y - from.y)};
}

// State shared with the GLU callbacks of one tessellation pass.
struct TessPass {
  std::deque<TessVertex>* storage;
  std::vector<std::vector<TessVertex*>> loops;  // boundary pass
  std::vector<TessVertex*> triangles;           // triangle pass, three per triangle
  bool boundary = false;
  HRESULT error = S_OK;
};

// GL_LINE_LOOP in the boundary pass; GL_TRIANGLES only in the triangle pass (edge flags).
void GLAPIENTRY OnBegin(GLenum, void* data) {
  auto* pass = static_cast<TessPass*>(data);
  if (FAILED(pass->error)) return;
  try {
    if (pass->boundary) pass->loops.emplace_back();
  } catch (const std::bad_alloc&) {
    pass->error = E_OUTOFMEMORY;
  }
}

void GLAPIENTRY OnVertex(void* vertex, void* data) {
  auto* pass = static_cast<TessPass*>(data);
  if (FAILED(pass->error)) return;
  try {
    auto* v = static_cast<TessVertex*>(vertex);
    if (pass->boundary) {
      pass->loops.back().push_back(v);
    } else {
      pass->triangles.push_back(v);
    }
  } catch (const std::bad_alloc&) {
    pass->error = E_OUTOFMEMORY;
  }
}

void GLAPIENTRY OnEnd(void*) {}

// Registering an edge-flag callback makes the tessellator emit independent triangles only.
void GLAPIENTRY OnEdgeFlag(GLboolean, void*) {}

// Where contours cross, the new point is a corner of the walls.
void GLAPIENTRY OnCombine(GLdouble coords[3], void* /*vertexData*/[4], GLfloat /*weight*/[4],
                          void** outData, void* data) {
  auto* pass = static_cast<TessPass*>(data);
  *outData = nullptr;
  if (FAILED(pass->error)) return;
  try {
    pass->storage->push_back(TessVertex{{coords[0], coords[1], 0.0}, false, -1});
    *outData = &pass->storage->back();
  } catch (const std::bad_alloc&) {
    pass->error = E_OUTOFMEMORY;
  }
}

void GLAPIENTRY OnError(GLenum error, void* data) {
  auto* pass = static_cast<TessPass*>(data);
  if (SUCCEEDED(pass->error)) pass->error = error == GLU_OUT_OF_MEMORY ? E_OUTOFMEMORY : E_FAIL;
}

class Tessellator {
 public:
  Tessellator() : tess_(gluNewTess()) {
    if (tess_ == nullptr) throw std::bad_alloc();
    gluTessCallback(tess_, GLU_TESS_BEGIN_DATA, reinterpret_cast<_GLUfuncptr>(OnBegin));
    gluTessCallback(tess_, GLU_TESS_VERTEX_DATA, reinterpret_cast<_GLUfuncptr>(OnVertex));
    gluTessCallback(tess_, GLU_TESS_END_DATA, reinterpret_cast<_GLUfuncptr>(OnEnd));
    gluTessCallback(tess_, GLU_TESS_COMBINE_DATA, reinterpret_cast<_GLUfuncptr>(OnCombine));
    gluTessCallback(tess_, GLU_TESS_ERROR_DATA, reinterpret_cast<_GLUfuncptr>(OnError));
    gluTessNormal(tess_, 0, 0, 1);
  }
  ~Tessellator() { gluDeleteTess(tess_); }
  Tessellator(const Tessellator&) = delete;
  Tessellator& operator=(const Tessellator&) = delete;

  // Boundary of the region that `contours` fill under the given rule, as loops with the
  // filled side on their left (outer loops counter-clockwise, holes clockwise, y up).
  std::vector<std::vector<TessVertex*>> Boundary(std::vector<std::vector<TessVertex*>>& contours,
                                                 bool evenOdd, std::deque<TessVertex>* storage) {
    TessPass pass;
    pass.storage = storage;
    pass.boundary = true;
    gluTessCallback(tess_, GLU_TESS_EDGE_FLAG_DATA, nullptr);
    gluTessProperty(tess_, GLU_TESS_BOUNDARY_ONLY, GL_TRUE);
    gluTessProperty(tess_, GLU_TESS_WINDING_RULE,
                    evenOdd ? GLU_TESS_WINDING_ODD : GLU_TESS_WINDING_NONZERO);
    Run(contours, &pass);
    return std::move(pass.loops);
  }

  // Triangles covering the inside of simple, non-crossing loops; three vertices each.
  std::vector<TessVertex*> Triangles(std::vector<std::vector<TessVertex*>>& loops,
                                     std::deque<TessVertex>* storage) {
    TessPass pass;
    pass.storage = storage;
    gluTessCallback(tess_, GLU_TESS_EDGE_FLAG_DATA, reinterpret_cast<_GLUfuncptr>(OnEdgeFlag));
    gluTessProperty(tess_, GLU_TESS_BOUNDARY_ONLY, GL_FALSE);
    gluTessProperty(tess_, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_NONZERO);
    Run(loops, &pass);
    return std::move(pass.triangles);
  }

 private:
  void Run(std::vector<std::vector<TessVertex*>>& contours, TessPass* pass) {
    gluTessBeginPolygon(tess_, pass);
    for (auto& contour : contours) {
      gluTessBeginContour(tess_);
      for (TessVertex* v : contour) gluTessVertex(tess_, v->coords, v);
      gluTessEndContour(tess_);
    }
    gluTessEndPolygon(tess_);
    if (FAILED(pass->error)) throw Failure(pass->error);
  }

  GLUtesselator* tess_;
};

class TextMeshBuilder {
 public:
  TextMeshBuilder(double unitsPerEm, double tolerance, float extrusion)
      : em_(unitsPerEm), tolerance_(tolerance), extrusion_(extrusion) {}

  void AddGlyph(const softgdi::GlyphOutline& outline, double penX) {
    std::deque<TessVertex> storage;
    std::vector<std::vector<TessVertex*>> contours;
    for (const auto& contour : outline.contours) Flatten(contour, &storage, &contours);
    if (contours.empty()) return;
    auto loops = tessellator_.Boundary(contours, outline.evenOdd, &storage);
    loops.erase(std::remove_if(loops.begin(), loops.end(),
                               [](const auto& loop) { return loop.size() < 3; }),
                loops.end());
    if (loops.empty()) return;
    const std::vector<TessVertex*> triangles = tessellator_.Triangles(loops, &storage);
    AddCaps(triangles, penX);
    if (extrusion_ > 0)
      for (const auto& loop : loops) AddWall(loop, penX);
  }

  std::vector<MeshVertex>& Vertices() { return vertices_; }
  std::vector<WORD>& Indices() { return indices_; }

 private:
  // Appends the flattened contour (without repeating its start) to `contours`.
  void Flatten(const softgdi::OutlineContour& contour, std::deque<TessVertex>* storage,
               std::vector<std::vector<TessVertex*>>* contours) {
    std::vector<softgdi::OutlineSegment> segments;
    Vec2 from = ToVec(contour.start);
    for (const auto& s : contour.segments) {
      Vec2 t0, t1;
      SegmentTangents(from, s, &t0, &t1);
      if (Length(t0) == 0) continue;  // a segment that stays on one point
      segments.push_back(s);
      from = ToVec(s.end);
    }
    if (Length(from - ToVec(contour.start)) > 0) {
      softgdi::OutlineSegment closing;
      closing.end = contour.start;
      segments.push_back(closing);
    }
    if (segments.empty()) return;

    const size_t count = segments.size();
    std::vector<Vec2> startTangent(count), endTangent(count);
    from = ToVec(contour.start);
    for (size_t k = 0; k < count; ++k) {
      SegmentTangents(from, segments[k], &startTangent[k], &endTangent[k]);
      from = ToVec(segments[k].end);
    }

    std::vector<TessVertex> points;
    from = ToVec(contour.start);
    for (size_t k = 0; k < count; ++k) {
      const bool smooth = SmoothJoin(endTangent[(k + count - 1) % count], startTangent[k]);
      points.push_back(MakeVertex(from, smooth));
      const double steps = Subdivisions(from, segments[k], tolerance_);
      if (steps > static_cast<double>(kMaxOutlinePoints) ||
          points.size() + totalPoints_ + static_cast<size_t>(steps) > kMaxOutlinePoints)
        throw Failure(D3DERR_INVALIDCALL);
      const int n = static_cast<int>(steps);
      for (int i = 1; i < n; ++i)
        points.push_back(MakeVertex(Evaluate(from, segments[k], static_cast<double>(i) / n), true));
      from = ToVec(segments[k].end);
    }
    totalPoints_ += points.size();

    // Curves flattened finely can repeat a point; the tessellator wants none.
    std::vector<TessVertex*> polygon;
    for (const TessVertex& p : points) {
      if (!polygon.empty() && polygon.back()->coords[0] == p.coords[0] &&
          polygon.back()->coords[1] == p.coords[1]) {
        polygon.back()->smooth = polygon.back()->smooth && p.smooth;
        continue;
      }
      storage->push_back(p);
      polygon.push_back(&storage->back());
    }
    while (polygon.size() > 1 && polygon.back()->coords[0] == polygon.front()->coords[0] &&
           polygon.back()->coords[1] == polygon.front()->coords[1]) {
      polygon.front()->smooth = polygon.front()->smooth && polygon.back()->smooth;
      polygon.pop_back();
    }
    if (polygon.size() >= 3) contours->push_back(std::move(polygon));
  }

  // The one place that turns design units into mesh positions, so that caps and walls get
  // bit-identical positions for the same outline point.
  MeshVertex Position(const TessVertex& v, double penX, float z) const {
    return MeshVertex{static_cast<float>((v.coords[0] + penX) / em_),
                      static_cast<float>(v.coords[1] / em_),
                      z,
                      0,
                      0,
                      0};
  }

  void Reserve(size_t more) const {
    if (vertices_.size() + more > Mesh::kMaxVertices) throw Failure(D3DERR_INVALIDCALL);
  }

  // Front cap at z = 0 facing +z, back cap at z = -extrusion facing -z. Face winding follows
  // the normal: (v1 - v0) x (v2 - v0) points along it. The tessellator winds all its triangles
  // alike, so one orientation, taken from their total area, is applied to every triangle;
  // zero-area triangles are kept because their edges close the surface where the
  // tessellator set a point on another triangle's side.
  void AddCaps(const std::vector<TessVertex*>& triangles, double penX) {
    const size_t count = triangles.size() / 3 * 3;
    double totalArea = 0;
    for (size_t i = 0; i < count; i += 3) {
      const TessVertex* a = triangles[i];
      const TessVertex* b = triangles[i + 1];
      const TessVertex* c = triangles[i + 2];
      totalArea += (b->coords[0] - a->coords[0]) * (c->coords[1] - a->coords[1]) -
                   (b->coords[1] - a->coords[1]) * (c->coords[0] - a->coords[0]);
    }
    const bool flip = totalArea < 0;
    std::vector<TessVertex*> capVertices;
    std::vector<int> front;
    for (size_t i = 0; i < count; i += 3) {
      TessVertex* a = triangles[i];
      TessVertex* b = triangles[i + 1];
      TessVertex* c = triangles[i + 2];
      if (flip) std::swap(b, c);
      for (TessVertex* v : {a, b, c}) {
        if (v->capIndex < 0) {
          v->capIndex = static_cast<int>(capVertices.size());
          capVertices.push_back(v);
        }
        front.push_back(v->capIndex);
      }
    }
    if (front.empty()) return;
    const size_t capCount = capVertices.size();
    Reserve(2 * capCount);
    const size_t base = vertices_.size();
    for (TessVertex* v : capVertices) {
      MeshVertex m = Position(*v, penX, 0.0f);
      m.nz = 1;
      vertices_.push_back(m);
    }
    for (TessVertex* v : capVertices) {
      MeshVertex m = Position(*v, penX, -extrusion_);
      m.nz = -1;
      vertices_.push_back(m);
    }
    for (size_t i = 0; i < front.size(); i += 3) {
      for (size_t j = 0; j < 3; ++j) indices_.push_back(static_cast<WORD>(base + front[i + j]));
    }
    for (size_t i = 0; i < front.size(); i += 3) {
      indices_.push_back(static_cast<WORD>(base + capCount + front[i]));
      indices_.push_back(static_cast<WORD>(base + capCount + front[i + 2]));
      indices_.push_back(static_cast<WORD>(base + capCount + front[i + 1]));
    }
  }

  // Side wall of one boundary loop (filled side on the left). Each edge faces outwards, to its
  // right; a smooth point shares one averaged normal between its two edges, a corner keeps
  // one vertex pair per edge so that the edge between the walls stays crisp.
  void AddWall(const std::vector<TessVertex*>& loop, double penX) {
    const size_t n = loop.size();
    std::vector<Vec2> normal(n);  // of edge i, from loop[i] to loop[i + 1]
    for (size_t i = 0; i < n; ++i) {
      const TessVertex* a = loop[i];
      const TessVertex* b = loop[(i + 1) % n];
      const Vec2 d{b->coords[0] - a->coords[0], b->coords[1] - a->coords[1]};
      const double length = Length(d);
      normal[i] = length > 0 ? Vec2{d.y / length, -d.x / length} : Vec2{};
    }
    // Where the walls bend smoothly, and the averaged normal there.
    std::vector<Vec2> pointNormal(n);
    std::vector<bool> smooth(n);
    size_t needed = 0;
    for (size_t i = 0; i < n; ++i) {
      const Vec2 before = normal[(i + n - 1) % n];
      const Vec2 sum{before.x + normal[i].x, before.y + normal[i].y};
      const double length = Length(sum);
      smooth[i] = loop[i]->smooth && length > 1e-6;
      if (smooth[i]) pointNormal[i] = Vec2{sum.x / length, sum.y / length};
      needed += smooth[i] ? 2 : 4;
    }
    Reserve(needed);
    auto addPair = [&](const TessVertex& v, Vec2 nrm) {
      const size_t index = vertices_.size();
      for (float z : {0.0f, -extrusion_}) {
        MeshVertex m = Position(v, penX, z);
        m.nx = static_cast<float>(nrm.x);
        m.ny = static_cast<float>(nrm.y);
        vertices_.push_back(m);
      }
      return index;
    };
    // Vertex pair (top at z = 0, bottom at z = -extrusion) where edge i starts and where the
    // edge before it ends.
    std::vector<size_t> starts(n), ends(n);
    for (size_t i = 0; i < n; ++i) {
      if (smooth[i]) {
        starts[i] = ends[i] = addPair(*loop[i], pointNormal[i]);
      } else {
        ends[i] = addPair(*loop[i], normal[(i + n - 1) % n]);
        starts[i] = addPair(*loop[i], normal[i]);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (normal[i].x == 0 && normal[i].y == 0) continue;
      const size_t j = (i + 1) % n;
      const WORD a0 = static_cast<WORD>(starts[i]), a1 = static_cast<WORD>(starts[i] + 1);
      const WORD b0 = static_cast<WORD>(ends[j]), b1 = static_cast<WORD>(ends[j] + 1);
      indices_.insert(indices_.end(), {a0, a1, b0, b0, a1, b1});
    }
  }

  double em_;
  double tolerance_;
  float extrusion_;
  size_t totalPoints_ = 0;
  Tessellator tessellator_;
  std::vector<MeshVertex> vertices_;
  std::vector<WORD> indices_;
};

// Neighbour of each face across its edges v0-v1, v1-v2, v2-v0, matched by vertex position
// (caps and walls do not share vertices); 0xFFFFFFFF where no face is across.
std::vector<DWORD> Adjacency(const std::vector<MeshVertex>& vertices,
                             const std::vector<WORD>& indices) {
  struct Key {
    float x, y, z;
    bool operator==(const Key& k) const { return x == k.x && y == k.y && z == k.z; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint32_t bits[3];
      std::memcpy(bits, &k, sizeof bits);
      return (size_t{bits[0]} * 0x9E3779B1u) ^ (size_t{bits[1]} * 0x85EBCA77u) ^
             (size_t{bits[2]} * 0xC2B2AE3Du);
    }
  };
  std::unordered_map<Key, uint32_t, KeyHash> ids;
  std::vector<uint32_t> positionOf(vertices.size());
  for (size_t i = 0; i < vertices.size(); ++i) {
    // +0.0f folds -0 into 0, so that both compare and hash alike.
    const Key key{vertices[i].x + 0.0f, vertices[i].y + 0.0f, vertices[i].z + 0.0f};
    positionOf[i] = ids.emplace(key, static_cast<uint32_t>(ids.size())).first->second;
  }
  const size_t faces = indices.size() / 3;
  std::unordered_map<uint64_t, DWORD> edgeFace;
  auto edge = [&](size_t face, int k) {
    const uint64_t a = positionOf[indices[face * 3 + k]];
    const uint64_t b = positionOf[indices[face * 3 + (k + 1) % 3]];
    return std::make_pair(a, b);
  };
  for (size_t f = 0; f < faces; ++f)
    for (int k = 0; k < 3; ++k) {
      const auto [a, b] = edge(f, k);
      edgeFace.emplace((a << 32) | b, static_cast<DWORD>(f));
    }
  std::vector<DWORD> result(faces * 3, 0xFFFFFFFFu);
  for (size_t f = 0; f < faces; ++f)
    for (int k = 0; k < 3; ++k) {
      const auto [a, b] = edge(f, k);
      if (auto it = edgeFace.find((b << 32) | a); it != edgeFace.end())
        result[f * 3 + k] = it->second;
    }
  return result;
}

}  // namespace
}  // namespace softd3dx

HRESULT WINAPI D3DXCreateTextW(IDirect3DDevice9* pDevice, HDC hDC, LPCWSTR pText, FLOAT Deviation,
                               FLOAT Extrusion, ID3DXMesh** ppMesh, ID3DXBuffer** ppAdjacency,
                               LPGLYPHMETRICSFLOAT pGlyphMetrics) {
  using softd3dx::Failure;
  if (ppMesh != nullptr) *ppMesh = nullptr;
  if (ppAdjacency != nullptr) *ppAdjacency = nullptr;
  if (pDevice == nullptr || hDC == nullptr || pText == nullptr || pText[0] == 0 ||
      ppMesh == nullptr)
    return D3DERR_INVALIDCALL;
  // Negative, NaN and infinite sizes would give no mesh or a mesh of non-finite positions.
  if (!(Deviation >= 0) || !(Extrusion >= 0) || !std::isfinite(Deviation) ||
      !std::isfinite(Extrusion))
    return D3DERR_INVALIDCALL;
  const softgdi::FontObject* font = softgdi::SelectedFont(hDC);
  if (font == nullptr) return D3DERR_INVALIDCALL;
  const int unitsPerEm = softgdi::UnitsPerEm(*font);
  if (unitsPerEm <= 0) return D3DERR_INVALIDCALL;

  try {
    const double em = unitsPerEm;
    const double tolerance = Deviation > 0 ? static_cast<double>(Deviation) * em : 1.0;
    softd3dx::TextMeshBuilder builder(em, tolerance, Extrusion);
    softgdi::GlyphOutline outline;
    double pen = 0;
    for (size_t i = 0; pText[i] != 0; ++i) {
      char32_t ch = pText[i];
      const bool pair =
          ch >= 0xD800 && ch <= 0xDBFF && pText[i + 1] >= 0xDC00 && pText[i + 1] <= 0xDFFF;
      if (pair) ch = 0x10000 + ((ch - 0xD800) << 10) + (pText[i + 1] - 0xDC00);
      softgdi::GetGlyphOutline(*font, ch, &outline);
      if (pGlyphMetrics != nullptr) {
        GLYPHMETRICSFLOAT& m = pGlyphMetrics[i];
        m = GLYPHMETRICSFLOAT{};
        if (!outline.contours.empty()) {
          m.gmfBlackBoxX = static_cast<float>((outline.xMax - outline.xMin) / em);
          m.gmfBlackBoxY = static_cast<float>((outline.yMax - outline.yMin) / em);
          m.gmfptGlyphOrigin.x = static_cast<float>(outline.xMin / em);
          m.gmfptGlyphOrigin.y = static_cast<float>(outline.yMax / em);
        }
        m.gmfCellIncX = static_cast<float>(outline.advanceX / em);
        // The low half of a surrogate pair keeps one entry per UTF-16 unit, empty.
        if (pair) pGlyphMetrics[i + 1] = GLYPHMETRICSFLOAT{};
      }
      builder.AddGlyph(outline, pen);
      pen += outline.advanceX;
      if (pair) ++i;
    }
    if (builder.Indices().empty()) return D3DERR_INVALIDCALL;  // nothing but blanks

    std::vector<DWORD> adjacency;
    if (ppAdjacency != nullptr)
      adjacency = softd3dx::Adjacency(builder.Vertices(), builder.Indices());
    ID3DXMesh* mesh = nullptr;
    const HRESULT hr = softd3dx::Mesh::Create(pDevice, std::move(builder.Vertices()),
                                              std::move(builder.Indices()), &mesh);
    if (FAILED(hr)) return hr;
    if (ppAdjacency != nullptr) {
      const DWORD bytes = static_cast<DWORD>(adjacency.size() * sizeof(DWORD));
      softd3dx::MemoryBuffer* buffer = softd3dx::MemoryBuffer::Create(bytes);
      if (buffer == nullptr) {
        mesh->Release();
        return E_OUTOFMEMORY;
      }
      std::memcpy(buffer->GetBufferPointer(), adjacency.data(), bytes);
      *ppAdjacency = buffer;
    }
    *ppMesh = mesh;
    return D3D_OK;
  } catch (const Failure& failure) {
    return failure.Result();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
