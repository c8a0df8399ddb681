#include "SceneRecords.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace render3d {

namespace {

// Cuts a long name instead of failing: a 300-byte name keeps its first 259 bytes, and the last
// slot is left for the terminator. The cut counts bytes, so it can split a multi-byte character.
void CopyName(char (&dst)[260], const std::string& src) {
  const size_t n = std::min(src.size(), sizeof(dst) - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// The length is not checked here. The generated name has 15 fixed characters plus the digits of
// the index, and the destination must also hold the terminator.
void SetTextureRecord(ObjectMaterial* m, const std::string& name, int image) {
  CopyName(m->szName, name);
  const std::u16string file = ImageTextureName(image);
  std::copy(file.begin(), file.end(), m->szTextureFile);
  m->szTextureFile[file.size()] = u'\0';
}

SceneVertex ToSceneVertex(const Vertex& v) {
  SceneVertex s{};
  std::copy(v.position.begin(), v.position.end(), s.vPosition);
  std::copy(v.normal.begin(), v.normal.end(), s.vNormal);
  std::copy(v.color.begin(), v.color.end(), s.vColor);
  std::copy(v.uv.begin(), v.uv.end(), s.vTexCoord);
  return s;
}

void FillCamera(SceneCamera* out, const Camera& c, int width, int height) {
  *out = SceneCamera{};
  out->fFovDegrees = c.fovDegrees;
  // With the renderer's default aspect handling the field of view times fAspect fixes the
  // horizontal extent, so the picture's width / height makes the field of view vertical.
  out->fAspect = c.aspect > 0 ? c.aspect : static_cast<float>(width) / static_cast<float>(height);
  out->fNear = c.nearPlane;
  out->fFar = c.farPlane;
  std::copy(c.eye.begin(), c.eye.end(), out->vEye);
  if (c.fitRadius > 0) {
    // The sphere fits a cone whose half-angle is the smaller of the two half fields of view.
    const double halfV = c.fovDegrees * 3.14159265358979323846 / 360.0;
    const double halfH = std::atan(std::tan(halfV) * out->fAspect * height / width);
    const double distance = c.fitRadius / std::sin(std::min(halfV, halfH)) * 1.05;
    double d[3], len = 0;
    for (int i = 0; i < 3; ++i) {
      d[i] = double(c.eye[static_cast<size_t>(i)]) - c.target[static_cast<size_t>(i)];
      len += d[i] * d[i];
    }
    len = std::sqrt(len);
    if (len > 0) {
      for (int i = 0; i < 3; ++i) {
        out->vEye[i] = static_cast<float>(c.target[static_cast<size_t>(i)] + d[i] / len * distance);
      }
      out->fNear = static_cast<float>(std::max(distance - c.fitRadius * 1.5, distance * 0.01));
      out->fFar = static_cast<float>(distance + c.fitRadius * 2.0);
    }
  }
  std::copy(c.target.begin(), c.target.end(), out->vTarget);
  std::copy(c.up.begin(), c.up.end(), out->vUp);
}

Bounds LocalBounds(const Object& o) {
  Bounds b;
  for (const Part& p : o.parts) {
    for (std::uint32_t i : p.indices) b.Add(o.vertices[i].position);
  }
  return b;
}

// The box `local` carried through the row-vector matrix m: the bounds of its eight corners.
void AddTransformed(const Bounds& local, const Matrix& m, Bounds* world) {
  if (local.empty) return;
  for (int corner = 0; corner < 8; ++corner) {
    const Vec3 p{(corner & 1) ? local.hi[0] : local.lo[0], (corner & 2) ? local.hi[1] : local.lo[1],
                 (corner & 4) ? local.hi[2] : local.lo[2]};
    Vec3 q;
    for (int c = 0; c < 3; ++c) q[c] = p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + m[12 + c];
    world->Add(q);
  }
}

// m followed by a uniform scale about the origin (row vectors: every column but the last).
Matrix Scaled(Matrix m, float s) {
  if (s == 1.0f) return m;
  for (size_t i = 0; i < 16; ++i) {
    if (i % 4 != 3) m[i] *= s;
  }
  return m;
}

float Length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The renderer's shadow frustum for a light other than a spot: 60 degrees, depth 1 to 1000.
constexpr float kShadowHalfAngleSine = 0.5f;
constexpr float kShadowNear = 1.0f, kShadowFar = 1000.0f;

}  // namespace

void Bounds::Add(const Vec3& p) {
  for (size_t k = 0; k < 3; ++k) {
    lo[k] = empty ? p[k] : std::min(lo[k], p[k]);
    hi[k] = empty ? p[k] : std::max(hi[k], p[k]);
  }
  empty = false;
}

Bounds SceneBounds(const Scene& scene, double frame) {
  Bounds world;
  for (const Object& o : scene.objects) {
    if (o.visible) AddTransformed(LocalBounds(o), o.transform.MatrixAt(frame), &world);
  }
  return world;
}

Camera OrbitCamera(const Camera& c, int turn, int turns) {
  const double angle = 2 * 3.14159265358979323846 * turn / turns;
  const float n = Length(c.up);
  const Vec3 k{c.up[0] / n, c.up[1] / n, c.up[2] / n};
  const Vec3 v{c.eye[0] - c.target[0], c.eye[1] - c.target[1], c.eye[2] - c.target[2]};
  // Rodrigues' rotation of v about the unit axis k.
  const double cs = std::cos(angle), sn = std::sin(angle);
  const double kv = k[0] * v[0] + k[1] * v[1] + k[2] * v[2];
  const Vec3 kxv{k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2], k[0] * v[1] - k[1] * v[0]};
  Camera out = c;
  for (size_t i = 0; i < 3; ++i) {
    out.eye[i] = c.target[i] + float(v[i] * cs + kxv[i] * sn + k[i] * kv * (1 - cs));
  }
  return out;
}

// Image 3 becomes "render3d-image-3". Registration and material records have to agree on this
// text, so build it only through this function.
std::u16string ImageTextureName(int image) {
  std::u16string name = u"render3d-image-";
  for (char c : std::to_string(image)) name += static_cast<char16_t>(c);
  return name;
}

SceneRecords::SceneRecords(const Scene& scene, int camera, int width, int height)
    : scene_(scene), width_(width), height_(height) {
  desc_.nCoordSystem = scene.settings.leftHanded ? 1 : 0;
  desc_.bIndexedGeometry = 0;
  SetCamera(scene.cameras[static_cast<size_t>(camera)]);

  for (const Light& l : scene.lights) {
    SceneLight s{};
    std::copy(l.position.begin(), l.position.end(), s.vPosition);
    std::copy(l.direction.begin(), l.direction.end(), s.vDirection);
    std::copy(l.color.begin(), l.color.end(), s.vColor);
    s.nType = static_cast<std::int32_t>(l.type);
    s.nAttenuation = static_cast<std::int32_t>(l.attenuation);
    s.fAttenuationDistance = l.attenuationDistance;
    s.fOuterAngle = l.outerAngle;
    s.fInnerAngle = l.innerAngle;
    s.fIntensity = l.intensity;
    lights_.push_back(s);
  }

  const size_t n = scene.objects.size();
  objects_.resize(n);
  parts_.resize(n);
  textures_.resize(n);
  masks_.resize(n);
  colors_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const Object& o = scene.objects[i];
    SceneObject& so = objects_[i];
    so = SceneObject{};
    CopyName(so.szName, o.name);
    so.bVisible = o.visible ? 1 : 0;
    so.bGeometryChanged = 1;
    // One colour record per material with colours; texture and mask records per material
    // that has them. Parts refer to them by index, -1 for none.
    std::vector<int> colorOf(o.materials.size(), -1), textureOf(o.materials.size(), -1),
        maskOf(o.materials.size(), -1);
    for (size_t m = 0; m < o.materials.size(); ++m) {
      const Material& mat = o.materials[m];
      if (mat.hasColors) {
        MaterialColor c{};
        std::copy(mat.ambient.begin(), mat.ambient.end(), c.vAmbient);
        std::copy(mat.diffuse.begin(), mat.diffuse.end(), c.vDiffuse);
        std::copy(mat.specular.begin(), mat.specular.end(), c.vSpecular);
        std::copy(mat.emissive.begin(), mat.emissive.end(), c.vEmissive);
        c.fAlpha = mat.alpha;
        c.fShininess = mat.shininess;
        colorOf[m] = static_cast<int>(colors_[i].size());
        colors_[i].push_back(c);
      }
      if (mat.texture >= 0) {
        ObjectMaterial t{};
        SetTextureRecord(&t, mat.name, mat.texture);
        textureOf[m] = static_cast<int>(textures_[i].size());
        textures_[i].push_back(t);
      }
      if (mat.opacity >= 0) {
        ObjectMaterial t{};
        SetTextureRecord(&t, mat.name, mat.opacity);
        maskOf[m] = static_cast<int>(masks_[i].size());
        masks_[i].push_back(t);
      }
    }
    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    bool any = false;
    firstPart_.push_back(triangles_.size());
    for (const Part& p : o.parts) {
      std::vector<SceneTriangle> tris(p.indices.size() / 3);
      for (size_t t = 0; t < tris.size(); ++t) {
        for (int k = 0; k < 3; ++k) {
          const Vertex& v = o.vertices[p.indices[3 * t + static_cast<size_t>(k)]];
          tris[t].vertices[k] = ToSceneVertex(v);
          for (int a = 0; a < 3; ++a) {
            lo[a] = any ? std::min(lo[a], v.position[static_cast<size_t>(a)])
                        : v.position[static_cast<size_t>(a)];
            hi[a] = any ? std::max(hi[a], v.position[static_cast<size_t>(a)])
                        : v.position[static_cast<size_t>(a)];
          }
          any = true;
        }
      }
      ObjectPart op{};
      op.bEnabled = 1;
      op.nTriangles = static_cast<std::int32_t>(tris.size());
      op.nMaterial = p.material >= 0 ? textureOf[static_cast<size_t>(p.material)] : -1;
      op.nOpacityMap = p.material >= 0 ? maskOf[static_cast<size_t>(p.material)] : -1;
      op.nColor = p.material >= 0 ? colorOf[static_cast<size_t>(p.material)] : -1;
      triangles_.push_back(std::move(tris));
      op.pTriangles = triangles_.back().data();
      parts_[i].push_back(op);
    }
    std::copy(lo, lo + 3, so.vBoundsMin);
    std::copy(hi, hi + 3, so.vBoundsMax);
    Bounds b;
    if (any) {
      b.Add({lo[0], lo[1], lo[2]});
      b.Add({hi[0], hi[1], hi[2]});
    }
    objectBounds_.push_back(b);
  }
  // Pointers are taken only now that no vector grows any more.
  for (size_t i = 0; i < n; ++i) {
    SceneObject& so = objects_[i];
    so.nParts = static_cast<std::int32_t>(parts_[i].size());
    so.pParts = parts_[i].empty() ? nullptr : parts_[i].data();
    so.nMaterials = static_cast<std::int32_t>(textures_[i].size());
    so.pMaterials = textures_[i].empty() ? nullptr : textures_[i].data();
    so.nOpacityMaps = static_cast<std::int32_t>(masks_[i].size());
    so.pOpacityMaps = masks_[i].empty() ? nullptr : masks_[i].data();
    so.nColors = static_cast<std::int32_t>(colors_[i].size());
    so.pColors = colors_[i].empty() ? nullptr : colors_[i].data();
  }

  texts_.resize(scene.texts.size());
  textMatrices_.resize(scene.texts.size());
  for (size_t i = 0; i < scene.texts.size(); ++i) {
    const size_t count = std::max<size_t>(1, scene.texts[i].path.size());
    textMatrices_[i].assign(16 * count, 0.0f);
    texts_[i] = SceneText{};
    texts_[i].nMatrices = static_cast<std::int32_t>(count);
    texts_[i].nMatrixIndex = scene.texts[i].path.empty() ? 0 : scene.texts[i].pathIndex;
    texts_[i].pMatrices = textMatrices_[i].data();
  }

  desc_.nLights = static_cast<std::int32_t>(lights_.size());
  desc_.pLights = lights_.empty() ? nullptr : lights_.data();
  desc_.nObjects = static_cast<std::int32_t>(objects_.size());
  desc_.pObjects = objects_.empty() ? nullptr : objects_.data();
  desc_.nTexts = static_cast<std::int32_t>(texts_.size());
  desc_.pTexts = texts_.empty() ? nullptr : texts_.data();
  desc_.pSceneMatrix = nullptr;
}

void SceneRecords::PoseDeforming(size_t object, const std::vector<Vertex>& vertices) {
  const Object& o = scene_.objects[object];
  float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  bool any = false;
  for (size_t p = 0; p < o.parts.size(); ++p) {
    std::vector<SceneTriangle>& tris = triangles_[firstPart_[object] + p];
    const Part& part = o.parts[p];
    for (size_t t = 0; t < tris.size(); ++t) {
      for (size_t k = 0; k < 3; ++k) {
        const Vertex& v = vertices[part.indices[3 * t + k]];
        tris[t].vertices[k] = ToSceneVertex(v);
        for (size_t a = 0; a < 3; ++a) {
          lo[a] = any ? std::min(lo[a], v.position[a]) : v.position[a];
          hi[a] = any ? std::max(hi[a], v.position[a]) : v.position[a];
        }
        any = true;
      }
    }
  }
  std::copy(lo, lo + 3, objects_[object].vBoundsMin);
  std::copy(hi, hi + 3, objects_[object].vBoundsMax);
  objects_[object].bGeometryChanged = 1;
}

void SceneRecords::SetCamera(const Camera& camera) {
  camera_ = camera;
  Camera scaled = camera;
  for (size_t k = 0; k < 3; ++k) {
    scaled.eye[k] *= scale_;
    scaled.target[k] *= scale_;
  }
  scaled.nearPlane *= scale_;
  scaled.farPlane *= scale_;
  for (SceneCamera& c : desc_.cameras) FillCamera(&c, scaled, width_, height_);
}

void SceneRecords::ChooseShadowScale(const Bounds& world) {
  // The renderer's shadow maps hold depth as z / w of a light projection whose near plane is 1
  // unit from the light, and count a depth within 0.0005 of it as lit: a bias of about
  // 0.0005 d^2 units at a distance d. Too near a light, that is less than the depth a sloped
  // surface spans across a texel and the tap spacing of the filter, and lit surfaces shadow
  // themselves (acne); too far, the bias swallows real shadows. So the world is scaled (all of
  // it, the cameras and lights too, so that nothing else in the picture changes) until the
  // nearest light is at the distance where the bias covers surfaces up to about 85 degrees from
  // the light at this picture size (half a texel of a 72-degree spot frustum over the picture's
  // pixels, plus the filter's 0.001 tap offsets), about 4% of that distance, and no farther than
  // the light frustum's 1000 units allow.
  const float res = static_cast<float>(std::min(width_, height_));
  const float goal = 17448.0f / res + 34.8f;
  float nearest = 0, farthest = 0;
  for (const Light& l : scene_.lights) {
    const float d =
        l.type == LightType::kDirectional && !l.positioned
            ? FitDistance(world)
            : Length({l.position[0] - camera_.target[0], l.position[1] - camera_.target[1],
                      l.position[2] - camera_.target[2]});
    if (!(d > 0)) continue;
    nearest = nearest > 0 ? std::min(nearest, d) : d;
    farthest = std::max(farthest, d + Radius(world));
  }
  if (nearest > 0) scale_ = std::min(goal / nearest, 0.9f * kShadowFar / farthest);
}

float SceneRecords::Radius(const Bounds& world) const {
  float radius = 0;
  if (world.empty) return radius;
  for (int corner = 0; corner < 8; ++corner) {
    const Vec3 p{(corner & 1) ? world.hi[0] : world.lo[0], (corner & 2) ? world.hi[1] : world.lo[1],
                 (corner & 4) ? world.hi[2] : world.lo[2]};
    radius = std::max(radius, Length({p[0] - camera_.target[0], p[1] - camera_.target[1],
                                      p[2] - camera_.target[2]}));
  }
  return radius;
}

float SceneRecords::FitDistance(const Bounds& world) const {
  // Far enough for the frustum's cone to hold the sphere about the target that holds the scene,
  // and for its near plane to clear that sphere.
  const float radius = Radius(world);
  return std::max(radius / kShadowHalfAngleSine, radius + kShadowNear) * 1.02f;
}

const SceneDesc& SceneRecords::AtTime(double seconds) {
  const double frame = seconds * fps_;
  Bounds world;
  std::vector<Matrix> matrices(objects_.size());
  if (scene_.animation) {
    posedWorlds_.resize(objects_.size());
    posedVertices_.resize(objects_.size());
    scene_.animation->Pose(seconds, &posedWorlds_, &posedVertices_);
  }
  for (size_t i = 0; i < objects_.size(); ++i) {
    matrices[i] = scene_.animation ? posedWorlds_[i] : scene_.objects[i].transform.MatrixAt(frame);
    if (scene_.objects[i].visible) AddTransformed(objectBounds_[i], matrices[i], &world);
  }
  if (shadowMaps_ && !scaleChosen_) {
    ChooseShadowScale(world);
    scaleChosen_ = true;
    SetCamera(camera_);
  }
  for (size_t i = 0; i < objects_.size(); ++i) {
    const Matrix m = Scaled(matrices[i], scale_);
    std::copy(m.begin(), m.end(), objects_[i].mWorld);
  }
  const float distance = FitDistance(world);
  for (size_t i = 0; i < lights_.size(); ++i) {
    const Light& l = scene_.lights[i];
    Vec3 position = l.position;
    if (l.type == LightType::kDirectional && !l.positioned) {
      const float n = Length(l.direction);
      Vec3 d{l.direction[0] / n, l.direction[1] / n, l.direction[2] / n};
      // The renderer aims the light's view with the camera's up vector, which must not lie
      // along the view: a light straight along it is tilted by a fraction of a degree.
      const Vec3& up = camera_.up;
      const float u = Length(up);
      const Vec3 un{up[0] / u, up[1] / u, up[2] / u};
      const Vec3 side{d[1] * un[2] - d[2] * un[1], d[2] * un[0] - d[0] * un[2],
                      d[0] * un[1] - d[1] * un[0]};
      if (Length(side) < 2e-3f) {
        const Vec3 any = std::fabs(un[0]) < 0.9f ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
        const float along = any[0] * un[0] + any[1] * un[1] + any[2] * un[2];
        for (size_t k = 0; k < 3; ++k) d[k] += 4e-3f * (any[k] - un[k] * along);
      }
      for (size_t k = 0; k < 3; ++k) position[k] = camera_.target[k] - d[k] * distance;
      shadowRangeExceeded_ =
          shadowRangeExceeded_ || (distance + Radius(world)) * scale_ > kShadowFar;
    }
    for (size_t k = 0; k < 3; ++k) lights_[i].vPosition[k] = position[k] * scale_;
    // Fall-off over the scaled distances as over the scene's own.
    lights_[i].fAttenuationDistance = l.attenuationDistance * scale_;
    lights_[i].fIntensity =
        l.attenuation == Attenuation::kQuadratic ? l.intensity * scale_ * scale_ : l.intensity;
  }
  if (scene_.animation) {
    for (size_t i = 0; i < objects_.size(); ++i) {
      if (scene_.objects[i].deforming &&
          posedVertices_[i].size() == scene_.objects[i].vertices.size()) {
        PoseDeforming(i, posedVertices_[i]);
      }
    }
  }
  for (size_t i = 0; i < texts_.size(); ++i) {
    const Text& t = scene_.texts[i];
    const Matrix m = t.transform.MatrixAt(frame);
    if (t.path.empty()) {
      const Matrix scaled = Scaled(m, scale_);
      std::copy(scaled.begin(), scaled.end(), textMatrices_[i].begin());
    } else {
      // Each path point carries the text's own transform with its translation replaced by
      // the point, so the glyphs keep their orientation and size along the path.
      for (size_t k = 0; k < t.path.size(); ++k) {
        Matrix p = m;
        p[12] = t.path[k][0];
        p[13] = t.path[k][1];
        p[14] = t.path[k][2];
        p = Scaled(p, scale_);
        std::copy(p.begin(), p.end(),
                  textMatrices_[i].begin() + static_cast<std::ptrdiff_t>(16 * k));
      }
    }
  }
  return desc_;
}

}  // namespace render3d
