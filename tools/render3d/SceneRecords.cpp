#include "SceneRecords.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace render3d {

namespace {

void CopyName(char (&dst)[260], const std::string& src) {
  const size_t n = std::min(src.size(), sizeof(dst) - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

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

}  // namespace

std::u16string ImageTextureName(int image) {
  std::u16string name = u"render3d-image-";
  for (char c : std::to_string(image)) name += static_cast<char16_t>(c);
  return name;
}

SceneRecords::SceneRecords(const Scene& scene, int camera, int width, int height) : scene_(scene) {
  desc_.nCoordSystem = scene.settings.leftHanded ? 1 : 0;
  desc_.bIndexedGeometry = 0;
  const Camera& cam = scene.cameras[static_cast<size_t>(camera)];
  for (SceneCamera& c : desc_.cameras) FillCamera(&c, cam, width, height);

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

const SceneDesc& SceneRecords::AtTime(double seconds) {
  const double frame = seconds * fps_;
  for (size_t i = 0; i < objects_.size(); ++i) {
    const Matrix m = scene_.objects[i].transform.MatrixAt(frame);
    std::copy(m.begin(), m.end(), objects_[i].mWorld);
  }
  if (scene_.animation) {
    posedWorlds_.resize(objects_.size());
    posedVertices_.resize(objects_.size());
    scene_.animation->Pose(seconds, &posedWorlds_, &posedVertices_);
    for (size_t i = 0; i < objects_.size(); ++i) {
      std::copy(posedWorlds_[i].begin(), posedWorlds_[i].end(), objects_[i].mWorld);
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
      std::copy(m.begin(), m.end(), textMatrices_[i].begin());
    } else {
      // Each path point carries the text's own transform with its translation replaced by
      // the point, so the glyphs keep their orientation and size along the path.
      for (size_t k = 0; k < t.path.size(); ++k) {
        Matrix p = m;
        p[12] = t.path[k][0];
        p[13] = t.path[k][1];
        p[14] = t.path[k][2];
        std::copy(p.begin(), p.end(),
                  textMatrices_[i].begin() + static_cast<std::ptrdiff_t>(16 * k));
      }
    }
  }
  return desc_;
}

}  // namespace render3d
