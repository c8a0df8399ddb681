/*
 * Builds a fixed set of small named scenes that exercise a renderer's features one by one, and
 * turns each into the flat records of the renderer's interface. A scene starts from NewScene, gets
 * its geometry from the shape helpers and often from AddStillLife, and then adds the lights,
 * options and textures under test. AllScenes pairs the builders with their names, and MakeScene
 * runs the one asked for. Scene::Wire then fills records that point into the scene's own vectors,
 * so the scene must stay alive and unchanged while the description is in use. After a change, Wire
 * must be called again.
 */
#include "ParityScenes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace parity {

// Each byte becomes one wide character, which is right for ASCII. Going through unsigned char
// keeps a byte above 127 from being sign-extended: 0xE9 gives 0x00E9 and not 0xFFE9.
WideString Widen(const std::string& ascii) {
  WideString out;
  for (char c : ascii) out.push_back(static_cast<WCHAR>(static_cast<unsigned char>(c)));
  return out;
}

namespace {

constexpr float kPi = 3.14159265f;

struct Vec3 {
  float x, y, z;
};
Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(Vec3 a, float k) { return {a.x * k, a.y * k, a.z * k}; }
float Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// Right-handed order: x cross y gives +z. AddTriangle depends on this sign to decide the winding.
Vec3 Cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

struct Rgba {
  float r, g, b, a;
};
constexpr Rgba kWhite{1, 1, 1, 1};

// Overwrites all 16 elements, so call it before setting single ones.
void SetIdentity(float m[16]) {
  std::memset(m, 0, sizeof(float) * 16);
  m[0] = m[5] = m[10] = m[15] = 1.0f;
}

// Row-vector convention: translation in elements 12..14.
void SetTranslation(float m[16], Vec3 t) {
  SetIdentity(m);
  m[12] = t.x;
  m[13] = t.y;
  m[14] = t.z;
}

// Rotation about +y by `radians` followed by a translation.
void SetRotationYTranslation(float m[16], float radians, Vec3 t) {
  // The translation comes first because it resets the whole matrix; set afterwards, it would erase
  // the rotation.
  SetTranslation(m, t);
  const float c = std::cos(radians), s = std::sin(radians);
  // Row 0 is where +x goes and row 8..10 where +z goes. At 90 degrees c is 0 and s is 1, so (1, 0,
  // 0) lands on (0, 0, -1).
  m[0] = c;
  m[2] = -s;
  m[8] = s;
  m[10] = c;
}

SceneVertex MakeVertex(Vec3 p, Vec3 n, Rgba c, float u, float v) {
  // Value initialisation zeroes any field that is not set below.
  SceneVertex out{};
  out.vPosition[0] = p.x;
  out.vPosition[1] = p.y;
  out.vPosition[2] = p.z;
  out.vNormal[0] = n.x;
  out.vNormal[1] = n.y;
  out.vNormal[2] = n.z;
  out.vColor[0] = c.r;
  out.vColor[1] = c.g;
  out.vColor[2] = c.b;
  out.vColor[3] = c.a;
  out.vTexCoord[0] = u;
  out.vTexCoord[1] = v;
  return out;
}

// Appends a triangle wound counter-clockwise when seen from the side `outward` points to: with
// the renderer's clockwise culling and right-handed view, that side is the one drawn.
void AddTriangle(std::vector<SceneTriangle>& out, SceneVertex a, SceneVertex b, SceneVertex c,
                 Vec3 outward) {
  const Vec3 pa{a.vPosition[0], a.vPosition[1], a.vPosition[2]};
  const Vec3 pb{b.vPosition[0], b.vPosition[1], b.vPosition[2]};
  const Vec3 pc{c.vPosition[0], c.vPosition[1], c.vPosition[2]};
  // The cross product points to the side from which a, b, c run counter-clockwise. For a =
  // (0,0,0), b = (0,1,0), c = (1,0,0) it is (0, 0, -1); with outward +z the product is -1, so b
  // and c are exchanged. Whole vertices move, so normals, colours and texture coordinates stay
  // with their corners.
  if (Dot(Cross(pb - pa, pc - pa), outward) < 0.0f) std::swap(b, c);
  out.push_back(SceneTriangle{{a, b, c}});
}

// A quad p0..p3 in order around its edge, texture coordinates (0,0) (1,0) (1,1) (0,1).
void AddQuad(std::vector<SceneTriangle>& out, const Vec3 p[4], Vec3 n, Rgba c) {
  const SceneVertex v0 = MakeVertex(p[0], n, c, 0, 0), v1 = MakeVertex(p[1], n, c, 1, 0);
  const SceneVertex v2 = MakeVertex(p[2], n, c, 1, 1), v3 = MakeVertex(p[3], n, c, 0, 1);
  // Both triangles share the diagonal p0 to p2. The corners may run either way round, since
  // AddTriangle corrects the winding from n.
  AddTriangle(out, v0, v1, v2, n);
  AddTriangle(out, v0, v2, v3, n);
}

// Makes 6 faces of 2 triangles. Corners are not shared between faces, so each face keeps one flat
// normal and its own full texture square.
std::vector<SceneTriangle> Box(Vec3 centre, Vec3 half, Rgba c) {
  std::vector<SceneTriangle> out;
  const Vec3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const float h[3] = {half.x, half.y, half.z};
  for (int axis = 0; axis < 3; ++axis) {
    // The two axes other than `axis` span the face, each scaled to its half size. For axis 0 these
    // are y and z.
    const Vec3 u = axes[(axis + 1) % 3] * h[(axis + 1) % 3];
    const Vec3 v = axes[(axis + 2) % 3] * h[(axis + 2) % 3];
    for (float sign : {1.0f, -1.0f}) {
      const Vec3 n = axes[axis] * sign;
      // Centre of the face; the four corners lie at plus or minus u and v from it.
      const Vec3 f = centre + axes[axis] * (h[axis] * sign);
      const Vec3 p[4] = {f - u - v, f + u - v, f + u + v, f - u + v};
      AddQuad(out, p, n, c);
    }
  }
  return out;
}

// Builds the sphere as a grid: j runs from the +y pole to the -y pole and i runs around the y
// axis. With 24 slices and 16 stacks it gives 24 * (2 * 16 - 2) = 720 triangles.
std::vector<SceneTriangle> Sphere(Vec3 centre, float radius, int slices, int stacks, Rgba c) {
  std::vector<SceneTriangle> out;
  auto vertex = [&](int i, int j) {
    const float theta = kPi * static_cast<float>(j) / static_cast<float>(stacks);
    const float phi = 2.0f * kPi * static_cast<float>(i) / static_cast<float>(slices);
    // n has length 1, so it serves both as the normal and, times the radius, as the offset from
    // the centre.
    const Vec3 n{std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi)};
    return MakeVertex(centre + n * radius, n, c, static_cast<float>(i) / slices,
                      static_cast<float>(j) / stacks);
  };
  for (int j = 0; j < stacks; ++j) {
    for (int i = 0; i < slices; ++i) {
      // a and b lie on the upper ring, d and e on the lower one. At the last slice i + 1 equals
      // slices, which repeats the first column's position with u = 1, so the texture does not run
      // backwards across the seam.
      const SceneVertex a = vertex(i, j), b = vertex(i + 1, j), d = vertex(i, j + 1),
                        e = vertex(i + 1, j + 1);
      // The sum of two opposite corner normals points outwards. Its length does not matter, as
      // AddTriangle uses just the sign.
      const Vec3 mid{(a.vNormal[0] + e.vNormal[0]), (a.vNormal[1] + e.vNormal[1]),
                     (a.vNormal[2] + e.vNormal[2])};
      // At the top pole a and b coincide, and at the bottom pole d and e do, so one triangle of
      // those cells has no area and is left out.
      if (j != 0) AddTriangle(out, a, b, e, mid);
      if (j != stacks - 1) AddTriangle(out, a, e, d, mid);
    }
  }
  return out;
}

// A square in the plane y = `y`, facing +y, split into cells so that per-vertex lighting has
// vertices to work with.
std::vector<SceneTriangle> Ground(float y, float half, int cells, Rgba c) {
  std::vector<SceneTriangle> out;
  const Vec3 n{0, 1, 0};
  // With half = 3 and 12 cells the step is 0.5, and the square becomes 12 * 12 * 2 = 288
  // triangles.
  const float step = 2.0f * half / static_cast<float>(cells);
  for (int j = 0; j < cells; ++j) {
    for (int i = 0; i < cells; ++i) {
      const float x0 = -half + step * i, z0 = -half + step * j;
      // Gives the corner of this cell at offset (di, dj), each 0 or 1. Texture coordinates run
      // from 0 to 1 once over the whole square, not once per cell.
      auto v = [&](int di, int dj) {
        return MakeVertex({x0 + step * di, y, z0 + step * dj}, n, c,
                          static_cast<float>(i + di) / cells, static_cast<float>(j + dj) / cells);
      };
      AddTriangle(out, v(0, 0), v(1, 0), v(1, 1), n);
      AddTriangle(out, v(0, 0), v(1, 1), v(0, 1), n);
    }
  }
  return out;
}

// A flat square facing +z with texture coordinates over the whole square.
std::vector<SceneTriangle> Card(Vec3 centre, float half, Rgba c) {
  std::vector<SceneTriangle> out;
  const Vec3 p[4] = {centre + Vec3{-half, -half, 0}, centre + Vec3{half, -half, 0},
                     centre + Vec3{half, half, 0}, centre + Vec3{-half, half, 0}};
  // Texture v grows downwards on the card, as images are stored top row first.
  const Vec3 n{0, 0, 1};
  // The lower corners get v = 1. AddQuad is not used here because it gives the first corner v = 0,
  // which would turn the image upside down.
  const SceneVertex v0 = MakeVertex(p[0], n, c, 0, 1), v1 = MakeVertex(p[1], n, c, 1, 1);
  const SceneVertex v2 = MakeVertex(p[2], n, c, 1, 0), v3 = MakeVertex(p[3], n, c, 0, 0);
  AddTriangle(out, v0, v1, v2, n);
  AddTriangle(out, v0, v2, v3, n);
  return out;
}

// The alpha of the material comes from the diffuse colour; the other terms have three components
// and no alpha.
MaterialColor Material(Rgba diffuse, Vec3 ambient, Vec3 specular, float shininess,
                       Vec3 emissive = {0, 0, 0}) {
  MaterialColor m{};
  m.vAmbient[0] = ambient.x;
  m.vAmbient[1] = ambient.y;
  m.vAmbient[2] = ambient.z;
  m.vDiffuse[0] = diffuse.r;
  m.vDiffuse[1] = diffuse.g;
  m.vDiffuse[2] = diffuse.b;
  m.vSpecular[0] = specular.x;
  m.vSpecular[1] = specular.y;
  m.vSpecular[2] = specular.z;
  m.vEmissive[0] = emissive.x;
  m.vEmissive[1] = emissive.y;
  m.vEmissive[2] = emissive.z;
  m.fAlpha = diffuse.a;
  m.fShininess = shininess;
  return m;
}

void SetCamera(SceneCamera& c, Vec3 eye, Vec3 target) {
  // Resets the whole camera before filling it, so nothing from an earlier setting remains. Up is
  // +y, so the view from eye to target must not run straight up or down.
  c = SceneCamera{};
  c.fFovDegrees = 45.0f;
  c.fAspect = 1.0f;
  c.fNear = 0.5f;
  c.fFar = 50.0f;
  const float e[3] = {eye.x, eye.y, eye.z}, t[3] = {target.x, target.y, target.z};
  std::memcpy(c.vEye, e, sizeof e);
  std::memcpy(c.vTarget, t, sizeof t);
  c.vUp[1] = 1.0f;
}

// The callers use type 0 with a position, type 1 with a direction and type 2 with both, and pass
// zeros for what a type does not need. Distance and cone angles are not parameters; a scene that
// wants them sets them on the returned light.
SceneLight Light(int type, Vec3 position, Vec3 direction, Vec3 colour, int attenuation = 0,
                 float intensity = 100.0f) {
  SceneLight l{};
  l.nType = type;
  l.nAttenuation = attenuation;
  l.fIntensity = intensity;
  const float p[3] = {position.x, position.y, position.z};
  const float d[3] = {direction.x, direction.y, direction.z};
  const float c[3] = {colour.x, colour.y, colour.z};
  std::memcpy(l.vPosition, p, sizeof p);
  std::memcpy(l.vDirection, d, sizeof d);
  std::memcpy(l.vColor, c, sizeof c);
  return l;
}

template <typename T>
OptionValue Option(unsigned int id, T value) {
  // The value is stored as raw bytes, exactly as many as T has. Callers therefore name the type
  // where it matters: Option<std::uint8_t>(3, 0) holds one byte, while a plain 0 would be an int
  // and normally hold four.
  OptionValue o{id, std::vector<std::uint8_t>(sizeof(T))};
  std::memcpy(o.bytes.data(), &value, sizeof(T));
  return o;
}

// The parameter type fixes the value at four bytes, whatever integer the caller passes.
OptionValue AntiAlias(std::int32_t level) { return Option(0, level); }

// A checkerboard of two colours in cells of `cell` pixels; alpha taken from the colours.
HostImage Checker(int size, int cell, std::uint32_t argbA, std::uint32_t argbB) {
  HostImage image{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Cells alternate with the parity of column plus row. With 8-pixel cells, (8, 0) gives 1 + 0
      // and takes argbB, while (8, 8) gives 1 + 1 and takes argbA.
      const std::uint32_t c = (((x / cell) + (y / cell)) % 2 == 0) ? argbA : argbB;
      // On a little-endian machine the lowest byte comes first, so 0xffe03020 is stored as 20 30
      // e0 ff: blue, green, red, alpha.
      std::memcpy(&image.bytes[(static_cast<std::size_t>(y) * size + x) * 4], &c, 4);
    }
  }
  return image;
}

// Horizontal colour ramp with a vertical alpha ramp: every texel differs, which makes filtering
// and blending differences visible.
HostImage Gradient(int width, int height, bool alphaRamp) {
  HostImage image{width, height,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &image.bytes[(static_cast<std::size_t>(y) * width + x) * 4];
      // Dividing by width - 1 makes the last column reach 255 exactly, so width and height must
      // both be at least 2. Byte 0 rises to the right while byte 2 falls by the same amount.
      p[0] = static_cast<std::uint8_t>(255 * x / (width - 1));
      p[1] = static_cast<std::uint8_t>(255 * y / (height - 1));
      p[2] = static_cast<std::uint8_t>(255 - 255 * x / (width - 1));
      p[3] = alphaRamp ? static_cast<std::uint8_t>(255 * y / (height - 1)) : 255;
    }
  }
  return image;
}

// An opacity mask: opaque centre disc fading out to transparent corners.
HostImage RadialMask(int size) {
  HostImage image{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  // The centre lies between pixels for an even size: 31.5 for 64. Size must be at least 2, since
  // the distance is divided by c.
  const float c = (size - 1) * 0.5f;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const float d = std::sqrt((x - c) * (x - c) + (y - c) * (y - c)) / c;
      // Opaque up to half of the radius, then a straight ramp down to 0 at the full radius. At d =
      // 0.75 it gives (1 - 0.75) * 2 = 0.5, stored as 128. The corners lie at about d = 1.41 and
      // are clear.
      const float a = d < 0.5f ? 1.0f : (d > 1.0f ? 0.0f : (1.0f - d) * 2.0f);
      std::uint8_t* p = &image.bytes[(static_cast<std::size_t>(y) * size + x) * 4];
      p[0] = p[1] = p[2] = 255;
      p[3] = static_cast<std::uint8_t>(a * 255.0f + 0.5f);
    }
  }
  return image;
}

// Common starting point: no anti-aliasing and both cameras on the same view. The options form a
// list, so a scene that adds its own AntiAlias gets a second entry with the same id, and its level
// counts only when the list is applied in order.
std::unique_ptr<Scene> NewScene(const char* name) {
  auto s = std::make_unique<Scene>();
  s->name = name;
  s->options.push_back(AntiAlias(0));
  SetCamera(s->camera1, {0.0f, 2.5f, 6.0f}, {0.0f, 0.5f, 0.0f});
  s->camera2 = s->camera1;
  return s;
}

// An index of -1 means the part has no colour, texture or mask. Any other index refers to a list
// of this object, which the caller has to fill.
ObjectSpec MakeObject(const char* name, std::vector<SceneTriangle> triangles, int color = -1,
                      int material = -1, int opacity = -1) {
  ObjectSpec o;
  o.name = name;
  SetIdentity(o.world);
  // The part takes material, opacity and colour in that order, while the parameters above put
  // colour first. All three are int, so the compiler does not notice a mix-up.
  o.parts.push_back({std::move(triangles), material, opacity, color});
  return o;
}

// The common still life: a ground square, a box turned about y and a sphere, each with its own
// material colour, lit by whatever the scene adds.
void AddStillLife(Scene& s, bool materials) {
  const MaterialColor ground = Material({0.6f, 0.6f, 0.6f, 1}, {1, 1, 1}, {0, 0, 0}, 1);
  const MaterialColor red = Material({0.9f, 0.2f, 0.15f, 1}, {1, 0.3f, 0.3f}, {1, 1, 1}, 16);
  const MaterialColor blue =
      Material({0.2f, 0.35f, 0.9f, 1}, {0.3f, 0.3f, 1}, {0.8f, 0.8f, 0.8f}, 64);
  // Without materials the colour index is -1 and the lists stay empty, so the colours given to the
  // vertices are what the renderer has to work with.
  ObjectSpec g =
      MakeObject("ground", Ground(0.0f, 3.0f, 12, {0.7f, 0.7f, 0.5f, 1}), materials ? 0 : -1);
  ObjectSpec b = MakeObject("box", Box({0, 0, 0}, {0.6f, 0.6f, 0.6f}, {0.2f, 0.8f, 0.3f, 1}),
                            materials ? 0 : -1);
  // The box has half height 0.6 and is raised by 0.6, so it stands on the ground at y = 0; the
  // sphere is raised by its radius of 0.8 for the same reason.
  SetRotationYTranslation(b.world, 0.6f, {-1.1f, 0.6f, 0.2f});
  ObjectSpec sp = MakeObject("sphere", Sphere({0, 0, 0}, 0.8f, 24, 16, {0.9f, 0.6f, 0.1f, 1}),
                             materials ? 0 : -1);
  SetTranslation(sp.world, {1.0f, 0.8f, -0.2f});
  if (materials) {
    g.colors.push_back(ground);
    b.colors.push_back(red);
    sp.colors.push_back(blue);
  }
  // The order is fixed: ground 0, box 1, sphere 2. Many scenes below change these objects by
  // index, so a new object belongs at the end.
  s.objects.push_back(std::move(g));
  s.objects.push_back(std::move(b));
  s.objects.push_back(std::move(sp));
}

// Scenes ----------------------------------------------------------------------------------------

std::unique_ptr<Scene> UnlitVertexColours() {
  auto s = NewScene("unlit_vertex_colours");
  // Option 3 set to 0 turns lighting off. Without this line the scene would be the same as
  // LitVertexColours apart from its name.
  s->options.push_back(Option<std::uint8_t>(3, 0));
  AddStillLife(*s, false);
  return s;
}

std::unique_ptr<Scene> LitVertexColours() {
  auto s = NewScene("lit_vertex_colours");
  AddStillLife(*s, false);
  return s;
}

// Adds materials but no light, so the picture depends on the light the renderer uses when it is
// given none.
std::unique_ptr<Scene> DefaultLight() {
  auto s = NewScene("light_default");
  AddStillLife(*s, true);
  return s;
}

std::unique_ptr<Scene> UnlitMaterials() {
  auto s = NewScene("unlit_materials");
  s->options.push_back(Option<std::uint8_t>(3, 0));
  AddStillLife(*s, true);
  return s;
}

std::unique_ptr<Scene> DirectionalLight() {
  auto s = NewScene("light_directional");
  AddStillLife(*s, true);
  // A directional light needs no place, so its position stays zero.
  s->lights.push_back(Light(1, {0, 0, 0}, {-0.5f, -1.0f, -0.4f}, {1.0f, 0.9f, 0.8f}));
  return s;
}

std::unique_ptr<Scene> PointLightLinear() {
  auto s = NewScene("light_point_linear");
  AddStillLife(*s, true);
  // Attenuation 1 works with a distance, which is set on the next line because Light has no
  // parameter for it.
  SceneLight l = Light(0, {0.0f, 2.0f, 1.5f}, {0, 0, 0}, {1.0f, 1.0f, 1.0f}, 1, 150.0f);
  l.fAttenuationDistance = 3.0f;
  s->lights.push_back(l);
  return s;
}

std::unique_ptr<Scene> PointLightQuadratic() {
  auto s = NewScene("light_point_quadratic");
  AddStillLife(*s, true);
  // Attenuation 2 is used without a distance, so that field keeps its zero.
  s->lights.push_back(Light(0, {0.5f, 1.5f, 1.0f}, {0, 0, 0}, {1.0f, 0.8f, 0.6f}, 2, 400.0f));
  return s;
}

std::unique_ptr<Scene> SpotLight() {
  auto s = NewScene("light_spot");
  AddStillLife(*s, true);
  // Stands above the still life and points down, leaning slightly away from the camera. The inner
  // angle is smaller than the outer one.
  SceneLight l = Light(2, {0.0f, 4.0f, 1.0f}, {0.0f, -1.0f, -0.3f}, {1.0f, 1.0f, 1.0f});
  l.fInnerAngle = 20.0f;
  l.fOuterAngle = 45.0f;
  s->lights.push_back(l);
  return s;
}

std::unique_ptr<Scene> MixedLights() {
  auto s = NewScene("light_mixed");
  AddStillLife(*s, true);
  // Each light has a clear tint of its own, blue, red or green, so a missing one would change the
  // picture's colours visibly.
  s->lights.push_back(Light(1, {0, 0, 0}, {1.0f, -0.5f, -0.2f}, {0.3f, 0.3f, 0.8f}, 0, 80.0f));
  s->lights.push_back(Light(0, {-1.5f, 1.5f, 1.5f}, {0, 0, 0}, {1.0f, 0.3f, 0.2f}, 0));
  SceneLight spot = Light(2, {1.5f, 3.0f, 1.5f}, {-0.3f, -1.0f, -0.4f}, {0.2f, 1.0f, 0.3f});
  spot.fInnerAngle = 15.0f;
  spot.fOuterAngle = 30.0f;
  s->lights.push_back(spot);
  // An unknown type stands for the default light.
  s->lights.push_back(Light(7, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}));
  return s;
}

std::unique_ptr<Scene> MaterialTerms() {
  auto s = NewScene("material_terms");
  s->lights.push_back(Light(1, {0, 0, 0}, {-0.3f, -0.8f, -0.6f}, {1.0f, 1.0f, 1.0f}));
  // Four spheres, each showing one material term more than the previous one.
  const MaterialColor terms[4] = {
      Material({0.8f, 0.3f, 0.3f, 1}, {0, 0, 0}, {0, 0, 0}, 1),
      Material({0.8f, 0.3f, 0.3f, 1}, {1, 1, 1}, {0, 0, 0}, 1),
      Material({0.8f, 0.3f, 0.3f, 1}, {1, 1, 1}, {1, 1, 1}, 32),
      Material({0.8f, 0.3f, 0.3f, 1}, {1, 1, 1}, {1, 1, 1}, 8, {0.1f, 0.1f, 0.4f}),
  };
  for (int i = 0; i < 4; ++i) {
    // The vertices are white and the colour index is 0, so the differences between the spheres
    // come from the materials.
    ObjectSpec o = MakeObject("sphere", Sphere({0, 0, 0}, 0.65f, 24, 16, kWhite), 0);
    o.colors.push_back(terms[i]);
    // Centres lie at x = -2.1, -0.7, 0.7 and 2.1. With a radius of 0.65 neighbours are 1.4 - 1.3 =
    // 0.1 apart and do not touch.
    SetTranslation(o.world, {-2.1f + 1.4f * i, 0.7f, 0.0f});
    s->objects.push_back(std::move(o));
  }
  return s;
}

TextureSpec CheckerTexture(const char* name) {
  // 64 pixels in cells of 8 give 8 by 8 squares. Both colours have alpha 0xff, so the texture is
  // marked as having no alpha.
  return {name, Checker(64, 8, 0xffe03020u, 0xff20a0e0u), false};
}

std::unique_ptr<Scene> TextureWithoutMaterial() {
  auto s = NewScene("texture_no_material");
  s->textures.push_back(CheckerTexture("checker.png"));
  s->textures.push_back({"gradient.png", Gradient(32, 32, false), false});
  // Colour -1 with material 0: the part has a texture but no material colour. Texture 0 is the
  // first entry of materialTextures, which is filled on the next line.
  ObjectSpec box = MakeObject("box", Box({0, 0, 0}, {0.8f, 0.8f, 0.8f}, kWhite), -1, 0);
  box.materialTextures = {"checker.png"};
  SetRotationYTranslation(box.world, 0.5f, {-1.0f, 0.8f, 0.0f});
  ObjectSpec card = MakeObject("card", Card({0, 0, 0}, 0.9f, kWhite), -1, 0);
  card.materialTextures = {"GRADIENT.PNG"};  // names are compared after folding A to Z
  SetTranslation(card.world, {1.2f, 1.0f, 0.5f});
  s->objects.push_back(std::move(box));
  s->objects.push_back(std::move(card));
  return s;
}

std::unique_ptr<Scene> TextureWithMaterial() {
  auto s = NewScene("texture_material");
  s->lights.push_back(Light(1, {0, 0, 0}, {-0.4f, -0.9f, -0.5f}, {1.0f, 1.0f, 1.0f}));
  s->textures.push_back(CheckerTexture("checker.png"));
  // Here both indices are 0, so texture and material colour act together; this is the difference
  // from TextureWithoutMaterial.
  ObjectSpec box = MakeObject("box", Box({0, 0, 0}, {0.8f, 0.8f, 0.8f}, kWhite), 0, 0);
  box.materialTextures = {"checker.png"};
  box.colors.push_back(Material({0.2f, 0.2f, 0.2f, 1}, {1, 1, 1}, {1, 1, 1}, 16));
  SetRotationYTranslation(box.world, 0.5f, {-1.0f, 0.8f, 0.0f});
  ObjectSpec sphere = MakeObject("sphere", Sphere({0, 0, 0}, 0.8f, 24, 16, kWhite), 0, 0);
  sphere.materialTextures = {"checker.png"};
  sphere.colors.push_back(Material({0.5f, 0.9f, 0.5f, 1}, {0.5f, 0.5f, 0.5f}, {0, 0, 0}, 1));
  SetTranslation(sphere.world, {1.1f, 0.8f, 0.0f});
  s->objects.push_back(std::move(box));
  s->objects.push_back(std::move(sphere));
  return s;
}

// A checkered card behind a masked card; the mask's alpha ramp meets the alpha reference.
std::unique_ptr<Scene> OpacityScene(const char* name, std::uint8_t alphaRef) {
  auto s = NewScene(name);
  // Option 13 carries the alpha reference, the one setting that differs between the three opacity
  // scenes.
  s->options.push_back(Option<std::uint8_t>(13, alphaRef));
  s->textures.push_back(CheckerTexture("checker.png"));
  s->textures.push_back({"mask.png", RadialMask(64), true});
  s->textures.push_back({"gradient.png", Gradient(32, 32, false), false});
  ObjectSpec back = MakeObject("back", Card({0, 0, 0}, 1.6f, kWhite), -1, 0);
  back.materialTextures = {"checker.png"};
  SetTranslation(back.world, {0.0f, 0.9f, -1.5f});
  // No material colour, texture 0 and mask 0: colour comes from the gradient and opacity from the
  // mask.
  ObjectSpec masked = MakeObject("masked", Card({0, 0, 0}, 1.0f, kWhite), -1, 0, 0);
  masked.materialTextures = {"gradient.png"};
  masked.opacityTextures = {"mask.png"};
  SetTranslation(masked.world, {-0.5f, 0.9f, 0.5f});
  // An untextured part with a mask: the mask is bound on stage 0 as well.
  ObjectSpec plain = MakeObject("plain", Card({0, 0, 0}, 0.7f, {0.9f, 0.9f, 0.2f, 1}), -1, -1, 0);
  plain.opacityTextures = {"mask.png"};
  SetTranslation(plain.world, {1.3f, 0.9f, 0.8f});
  // The objects are added from far to near, at z = -1.5, 0.5 and 0.8 with the camera at z = 6, so
  // blending finds what lies behind already drawn if objects are drawn in list order.
  s->objects.push_back(std::move(back));
  s->objects.push_back(std::move(masked));
  s->objects.push_back(std::move(plain));
  return s;
}

std::unique_ptr<Scene> OpacityBlend() { return OpacityScene("opacity_blend", 0); }
// The mask's alpha reaches 128 at three quarters of its radius, so this reference falls in the
// middle of the ramp.
std::unique_ptr<Scene> OpacityAlphaTest() { return OpacityScene("opacity_alpha_ref_128", 128); }
std::unique_ptr<Scene> OpacityNoDepthWrite() { return OpacityScene("opacity_alpha_ref_255", 255); }

std::unique_ptr<Scene> HighlightPlain() {
  auto s = NewScene("highlight_plain");
  AddStillLife(*s, true);
  s->objects[1].parts[0].material = 0;            // the highlight matches the part's material index
  s->objects[1].materialTextures = {"none.png"};  // unbound: the part has no texture
  s->highlight = true;
  // Object 1 is the box.
  s->highlightObject = 1;
  s->highlightMaterial = 0;
  return s;
}

std::unique_ptr<Scene> HighlightTexture() {
  auto s = NewScene("highlight_texture");
  AddStillLife(*s, true);
  // This texture has an alpha ramp, so the highlight covers both transparent and opaque texels.
  s->textures.push_back({"stripes.png", Gradient(32, 32, true), true});
  s->objects[2].parts[0].material = 0;
  s->objects[2].materialTextures = {"none.png"};  // unbound: the part has no texture
  s->highlight = true;
  s->highlightObject = 2;
  s->highlightMaterial = 0;
  s->highlightTexture = "stripes.png";
  return s;
}

std::unique_ptr<Scene> FocusDimming() {
  auto s = NewScene("focus_dimming");
  s->lights.push_back(Light(1, {0, 0, 0}, {-0.4f, -0.9f, -0.5f}, {1.0f, 1.0f, 1.0f}));
  s->textures.push_back(CheckerTexture("checker.png"));
  s->textures.push_back({"other.png", Checker(64, 16, 0xffffffffu, 0xff808080u), false});
  AddStillLife(*s, true);
  // The box carries the focus texture and stays lit; everything else is dimmed.
  s->objects[1].parts[0].material = 0;
  s->objects[1].materialTextures = {"checker.png"};
  s->objects[2].parts[0].material = 0;
  s->objects[2].materialTextures = {"other.png"};
  // The name must agree with the box's materialTextures entry. The sphere has a different texture
  // and the ground none, so both kinds of part that do not match are present.
  s->focusTexture = "checker.png";
  return s;
}

// Same scene and light at each level, so the pictures differ just by the anti-aliasing. The level
// is added after the 0 that NewScene put in the list.
std::unique_ptr<Scene> AntiAliasLevel(const char* name, int level) {
  auto s = NewScene(name);
  s->options.push_back(AntiAlias(level));
  s->lights.push_back(Light(1, {0, 0, 0}, {-0.5f, -1.0f, -0.4f}, {1.0f, 1.0f, 1.0f}));
  AddStillLife(*s, true);
  return s;
}
std::unique_ptr<Scene> Aa0() { return AntiAliasLevel("antialias_0", 0); }
std::unique_ptr<Scene> Aa1() { return AntiAliasLevel("antialias_1", 1); }
std::unique_ptr<Scene> Aa2() { return AntiAliasLevel("antialias_2", 2); }
std::unique_ptr<Scene> Aa3() { return AntiAliasLevel("antialias_3", 3); }
std::unique_ptr<Scene> Aa4() { return AntiAliasLevel("antialias_4", 4); }

// mode and layout are separate one-byte options, 10 and 12, while option 11 is a four-byte float.
// The types are written out so that each option has its proper size.
std::unique_ptr<Scene> StereoScene(const char* name, std::uint8_t mode, std::uint8_t layout,
                                   int antiAlias = 0) {
  auto s = NewScene(name);
  s->options.push_back(AntiAlias(antiAlias));
  s->options.push_back(Option<std::uint8_t>(10, mode));
  s->options.push_back(Option<std::uint8_t>(12, layout));
  s->options.push_back(Option<float>(11, 0.03f));
  s->lights.push_back(Light(1, {0, 0, 0}, {-0.5f, -1.0f, -0.4f}, {1.0f, 1.0f, 1.0f}));
  AddStillLife(*s, true);
  // The second eye stands 0.4 to the right of the first and looks at the same target. NewScene
  // made both cameras equal, so without this line the two views would not differ in position.
  SetCamera(s->camera2, {0.4f, 2.5f, 6.0f}, {0.0f, 0.5f, 0.0f});
  return s;
}
// These four scenes use layouts 0 to 3 once each and between them modes 1, 2 and 3; they do not
// try each combination.
std::unique_ptr<Scene> StereoSideBySide() { return StereoScene("stereo_side_by_side", 1, 0); }
std::unique_ptr<Scene> StereoAnaglyph() { return StereoScene("stereo_anaglyph", 2, 1); }
std::unique_ptr<Scene> StereoFirstEye() { return StereoScene("stereo_full_first_eye", 3, 2); }
std::unique_ptr<Scene> StereoSecondEye() { return StereoScene("stereo_full_second_eye", 1, 3); }
std::unique_ptr<Scene> StereoBothEyesAa() {
  // Off-centre stereo draws both eyes under layout 3, the second over the first.
  return StereoScene("stereo_off_centre_layout_3_aa", 2, 3, 1);
}

std::unique_ptr<Scene> MattePass() {
  auto s = NewScene("matte_pass");
  s->options.push_back(Option<std::uint8_t>(1, 1));
  s->lights.push_back(Light(1, {0, 0, 0}, {-0.5f, -1.0f, -0.4f}, {1.0f, 1.0f, 1.0f}));
  s->textures.push_back(CheckerTexture("checker.png"));
  AddStillLife(*s, true);
  // The box gets a texture and the sphere does not, so the matte pass meets both textured and
  // untextured parts.
  s->objects[1].parts[0].material = 0;
  s->objects[1].materialTextures = {"checker.png"};
  // Matches the object name that AddStillLife gives, so the two must be changed together.
  s->matteNames.push_back("sphere");
  return s;
}

std::unique_ptr<Scene> OverlayScene(const char* name, std::uint8_t blend) {
  auto s = NewScene(name);
  s->options.push_back(Option<std::uint8_t>(8, blend));
  s->lights.push_back(Light(1, {0, 0, 0}, {-0.5f, -1.0f, -0.4f}, {1.0f, 1.0f, 1.0f}));
  AddStillLife(*s, true);
  // The overlay is as large as the picture, and its alpha rises from 0 in the top row to 255 in
  // the bottom row, so the two blend settings treat top and bottom in opposite ways.
  s->overlay = Gradient(s->width, s->height, true);
  return s;
}
std::unique_ptr<Scene> OverlayInverted() { return OverlayScene("overlay_inverted_alpha", 1); }
std::unique_ptr<Scene> OverlayStraight() { return OverlayScene("overlay_alpha", 0); }

std::unique_ptr<Scene> BackgroundImage() {
  auto s = NewScene("background_image");
  s->lights.push_back(Light(1, {0, 0, 0}, {-0.5f, -1.0f, -0.4f}, {1.0f, 1.0f, 1.0f}));
  s->textures.push_back({"backdrop.png", Gradient(64, 48, false), false});
  AddStillLife(*s, true);
  s->objects.erase(s->objects.begin());  // no ground: the backdrop shows around the objects
  // The capital letters differ from the texture's name on purpose of the lookup, which folds A to
  // Z before comparing.
  s->backgroundTexture = "BackDrop.png";
  return s;
}

std::unique_ptr<Scene> BackgroundCopy() {
  auto s = NewScene("background_clear_mode_1");
  s->lights.push_back(Light(1, {0, 0, 0}, {-0.5f, -1.0f, -0.4f}, {1.0f, 1.0f, 1.0f}));
  AddStillLife(*s, true);
  s->objects.erase(s->objects.begin());
  // Checker makes a square of width by width. The next two lines cut it to the scene's height,
  // which keeps the rows intact because their length does not change. This needs a height no
  // greater than the width; added rows would be zero bytes.
  s->backgroundPixels = Checker(s->width, 10, 0xff304050u, 0xffa0b0c0u);
  s->backgroundPixels.height = s->height;
  s->backgroundPixels.bytes.resize(static_cast<std::size_t>(s->width) * s->height * 4);
  s->clearMode = 1;
  return s;
}

std::unique_ptr<Scene> TransparentBackground() {
  auto s = NewScene("transparent_background_aa");
  s->transparentBackground = true;
  s->options.push_back(AntiAlias(1));
  s->lights.push_back(Light(1, {0, 0, 0}, {-0.5f, -1.0f, -0.4f}, {1.0f, 1.0f, 1.0f}));
  AddStillLife(*s, true);
  // With the ground gone the box moves up to index 0, which the next line relies on.
  s->objects.erase(s->objects.begin());
  s->objects[0].colors[0].fAlpha = 0.5f;  // a half-transparent box: alpha reaches the host
  return s;
}

std::unique_ptr<Scene> IndexedGeometry() {
  auto s = NewScene("indexed_geometry");
  // Makes Wire add a vertex list and an index list to each object.
  s->indexed = true;
  s->lights.push_back(Light(0, {0.0f, 2.0f, 1.5f}, {0, 0, 0}, {1.0f, 1.0f, 1.0f}, 0));
  AddStillLife(*s, true);
  // A second part on the box with its own colour: parts are consecutive index ranges.
  ObjectSpec& box = s->objects[1];
  // The values after the triangles are material -1, mask -1 and colour 1, the entry added on the
  // next line. The small box is centred at 0.9 with half height 0.3, so it rests on the top of the
  // large one at 0.6.
  box.parts.push_back({Box({0, 0.9f, 0}, {0.3f, 0.3f, 0.3f}, kWhite), -1, -1, 1});
  box.colors.push_back(Material({0.9f, 0.9f, 0.2f, 1}, {1, 1, 1}, {0, 0, 0}, 1));
  return s;
}

std::unique_ptr<Scene> StencilShadows() {
  auto s = NewScene("stencil_shadows");
  s->shadowMode = 2;
  // The light stands high and to one side, so the box and the sphere can cast shadows onto the
  // ground.
  s->lights.push_back(Light(0, {1.0f, 4.0f, 2.0f}, {0, 0, 0}, {1.0f, 1.0f, 1.0f}, 0));
  AddStillLife(*s, true);
  return s;
}

std::unique_ptr<Scene> Text3D() {
  auto s = NewScene("text_3d");
  s->lights.push_back(Light(1, {0, 0, 0}, {-0.3f, -0.6f, -1.0f}, {1.0f, 1.0f, 1.0f}));
  AddStillLife(*s, true);
  TextSpec t;
  t.text = "Parity";
  t.face = "DejaVu Sans";
  // The glyphs lie in x-z with the extrusion along y; stand them up facing the camera and scale.
  std::memset(t.placement, 0, sizeof t.placement);
  // Each row tells where an axis goes: x stays x, y turns to -z and z turns to +y, all scaled by
  // 0.9. The glyphs thus stand upright with the extrusion running away from the camera. It is a
  // pure turn without mirroring, so the letters stay readable.
  t.placement[0] = 0.9f;
  t.placement[6] = -0.9f;
  t.placement[9] = 0.9f;
  t.placement[12] = 0.0f;
  t.placement[13] = 1.7f;
  t.placement[14] = 0.8f;
  t.placement[15] = 1.0f;
  t.deviation = 0.0f;
  t.extrusion = 0.2f;
  s->texts.push_back(t);
  return s;
}

}  // namespace

// Rebuilds the whole description from the scene's present state. The result belongs to the scene
// and is overwritten by the next call, so do not free it or keep it past that.
const SceneDesc* Scene::Wire() {
  desc_ = SceneDesc{};
  desc_.nCoordSystem = 0;
  desc_.bIndexedGeometry = indexed ? 1 : 0;
  desc_.cameras[0] = camera1;
  // Slots 0 and 1 both take camera1 and slot 2 takes camera2. In these scenes just StereoScene
  // gives camera2 a view of its own.
  desc_.cameras[1] = camera1;
  desc_.cameras[2] = camera2;
  desc_.nLights = static_cast<std::int32_t>(lights.size());
  desc_.pLights = lights.empty() ? nullptr : lights.data();

  // Sized in full before the loop, so the reference r and the final pointer stay valid while the
  // records are filled.
  objectRecords_.assign(objects.size(), SceneObject{});
  partRecords_.clear();
  materialRecords_.clear();
  opacityRecords_.clear();
  vertexRecords_.clear();
  indexRecords_.clear();
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const ObjectSpec& source = objects[o];
    SceneObject& r = objectRecords_[o];
    // The record starts as zeros and one byte is held back, so a name that is too long is cut but
    // still ends in a zero.
    std::strncpy(r.szName, source.name.c_str(), sizeof r.szName - 1);
    r.bVisible = source.visible ? 1 : 0;
    // Set on each call, so the renderer is told to take the geometry anew each time.
    r.bGeometryChanged = 1;
    std::memcpy(r.mWorld, source.world, sizeof r.mWorld);

    auto& parts = partRecords_.emplace_back();
    auto& vertices = vertexRecords_.emplace_back();
    auto& indices = indexRecords_.emplace_back();
    // The limits start the wrong way round, so the first vertex replaces both. An object without
    // vertices keeps the minimum above the maximum. The bounds are in the object's own space, as
    // the world matrix is not applied.
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (const ObjectSpec::Part& p : source.parts) {
      ObjectPart part{};
      part.bEnabled = 1;
      part.nTriangles = static_cast<std::int32_t>(p.triangles.size());
      // Points straight at the scene's triangles without copying them, so the part must not be
      // changed while the description is in use.
      part.pTriangles = p.triangles.data();
      part.nMaterial = p.material;
      part.nOpacityMap = p.opacityMap;
      part.nColor = p.color;
      parts.push_back(part);
      for (const SceneTriangle& t : p.triangles) {
        for (const SceneVertex& v : t.vertices) {
          for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], v.vPosition[k]);
            hi[k] = std::max(hi[k], v.vPosition[k]);
          }
          // Vertices are not shared: each corner gets its own entry, and the index is taken before
          // the vertex is added so that it names its place. Numbering runs on over the parts of an
          // object. Two parts of 12 triangles get indices 0..35 and 36..71.
          if (indexed) {
            indices.push_back(static_cast<std::uint32_t>(vertices.size()));
            vertices.push_back(v);
          }
        }
      }
    }
    r.nParts = static_cast<std::int32_t>(parts.size());
    // Taken after the loop, because adding a part can move the list's storage and leave an earlier
    // pointer dangling.
    r.pParts = parts.data();
    if (indexed) {
      r.nVertices = static_cast<std::int32_t>(vertices.size());
      r.pVertices = vertices.data();
      r.nIndexedTriangles = static_cast<std::int32_t>(indices.size() / 3);
      r.pIndices = indices.data();
    }
    std::memcpy(r.vBoundsMin, lo, sizeof lo);
    std::memcpy(r.vBoundsMax, hi, sizeof hi);

    // Turns file names into material records named by prefix and position, such as box_material0.
    // The position is the index that a part's material or opacity field refers to.
    auto records = [](const std::vector<std::string>& files, std::vector<ObjectMaterial>& out,
                      const char* prefix) {
      for (std::size_t i = 0; i < files.size(); ++i) {
        ObjectMaterial m{};
        const std::string recordName = prefix + std::to_string(i);
        std::strncpy(m.szName, recordName.c_str(), sizeof m.szName - 1);
        // At most 259 characters are copied, so the zeroed buffer keeps a terminating zero at its
        // end.
        for (std::size_t c = 0; c < files[i].size() && c + 1 < 260; ++c)
          m.szTextureFile[c] = static_cast<char16_t>(static_cast<unsigned char>(files[i][c]));
        out.push_back(m);
      }
    };
    auto& materials = materialRecords_.emplace_back();
    // The joined name is a temporary that lives until the call returns; the lambda copies from it
    // and keeps no pointer.
    records(source.materialTextures, materials, (source.name + "_material").c_str());
    auto& opacity = opacityRecords_.emplace_back();
    records(source.opacityTextures, opacity, (source.name + "_mask").c_str());
    r.nMaterials = static_cast<std::int32_t>(materials.size());
    // Empty lists are passed as a null pointer with a count of 0.
    r.pMaterials = materials.empty() ? nullptr : materials.data();
    r.nOpacityMaps = static_cast<std::int32_t>(opacity.size());
    r.pOpacityMaps = opacity.empty() ? nullptr : opacity.data();
    r.nColors = static_cast<std::int32_t>(source.colors.size());
    r.pColors = source.colors.empty() ? nullptr : source.colors.data();
  }
  desc_.nObjects = static_cast<std::int32_t>(objectRecords_.size());
  desc_.pObjects = objectRecords_.empty() ? nullptr : objectRecords_.data();

  // Wire puts just the placement matrix into the text record. The string, the face and the
  // extrusion stay in texts and are not copied here.
  textRecords_.assign(texts.size(), SceneText{});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    textRecords_[i].nMatrices = 1;
    textRecords_[i].nMatrixIndex = 0;
    textRecords_[i].pMatrices = texts[i].placement;
  }
  desc_.nTexts = static_cast<std::int32_t>(textRecords_.size());
  desc_.pTexts = textRecords_.empty() ? nullptr : textRecords_.data();
  desc_.pSceneMatrix = nullptr;
  return &desc_;
}

// The table is built on the first call and then shared. It holds functions, not scenes, so listing
// the names builds no geometry. Each name repeats the one its builder passes to NewScene, so
// change both together.
const std::vector<SceneEntry>& AllScenes() {
  static const std::vector<SceneEntry> scenes = {
      {"unlit_vertex_colours", UnlitVertexColours},
      {"unlit_materials", UnlitMaterials},
      {"lit_vertex_colours", LitVertexColours},
      {"light_default", DefaultLight},
      {"light_directional", DirectionalLight},
      {"light_point_linear", PointLightLinear},
      {"light_point_quadratic", PointLightQuadratic},
      {"light_spot", SpotLight},
      {"light_mixed", MixedLights},
      {"material_terms", MaterialTerms},
      {"texture_no_material", TextureWithoutMaterial},
      {"texture_material", TextureWithMaterial},
      {"opacity_blend", OpacityBlend},
      {"opacity_alpha_ref_128", OpacityAlphaTest},
      {"opacity_alpha_ref_255", OpacityNoDepthWrite},
      {"highlight_plain", HighlightPlain},
      {"highlight_texture", HighlightTexture},
      {"focus_dimming", FocusDimming},
      {"antialias_0", Aa0},
      {"antialias_1", Aa1},
      {"antialias_2", Aa2},
      {"antialias_3", Aa3},
      {"antialias_4", Aa4},
      {"stereo_side_by_side", StereoSideBySide},
      {"stereo_anaglyph", StereoAnaglyph},
      {"stereo_full_first_eye", StereoFirstEye},
      {"stereo_full_second_eye", StereoSecondEye},
      {"stereo_off_centre_layout_3_aa", StereoBothEyesAa},
      {"matte_pass", MattePass},
      {"overlay_inverted_alpha", OverlayInverted},
      {"overlay_alpha", OverlayStraight},
      {"background_image", BackgroundImage},
      {"background_clear_mode_1", BackgroundCopy},
      {"transparent_background_aa", TransparentBackground},
      {"indexed_geometry", IndexedGeometry},
      {"stencil_shadows", StencilShadows},
      {"text_3d", Text3D},
  };
  return scenes;
}

// Builds a new scene on each call and hands over its ownership. The name must match exactly,
// including case; an unknown name gives null, which the caller has to check.
std::unique_ptr<Scene> MakeScene(const std::string& name) {
  for (const SceneEntry& e : AllScenes())
    if (name == e.name) return e.make();
  return nullptr;
}

}  // namespace parity
