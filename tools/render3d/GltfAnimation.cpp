/*
 * Turns a time in seconds into world matrices and deformed vertices. Pose is the entry: PoseNodes
 * lays the selected clip's sampled channels over the rest transforms and walks the hierarchy, then
 * PoseVertices uses those matrices and morph weights for the objects that are skinned or morphed.
 * A matrix product applies its left factor first, so a child's matrix stands to the left of its
 * parent's. Only SelectClip changes the animation's own records.
 */
#include "GltfAnimation.h"

#include <algorithm>
#include <cmath>

namespace render3d {

namespace {

// The sum is not divided by the weights, so they must already add up to one. A zero weight skips
// its vertex index altogether.
Vec3 Blend(const std::vector<Vec3>& v, const VertexRecipe& r) {
  Vec3 out{0, 0, 0};
  for (size_t k = 0; k < 3; ++k) {
    if (r.weight[k] == 0) continue;
    const Vec3& p = v[r.vertex[k]];
    for (size_t a = 0; a < 3; ++a) out[a] += r.weight[k] * p[a];
  }
  return out;
}

// The translation sits in elements 12 to 14. There is no perspective divide, so the matrix must be
// affine.
Vec3 TransformPoint(const Vec3& p, const Matrix& m) {
  return {p[0] * m[0] + p[1] * m[4] + p[2] * m[8] + m[12],
          p[0] * m[1] + p[1] * m[5] + p[2] * m[9] + m[13],
          p[0] * m[2] + p[1] * m[6] + p[2] * m[10] + m[14]};
}

// Leaves out the translation, so moving a joint does not bend a normal. Scale may still change the
// length, which Unit later evens out.
Vec3 TransformDirection(const Vec3& p, const Matrix& m) {
  return {p[0] * m[0] + p[1] * m[4] + p[2] * m[8], p[0] * m[1] + p[1] * m[5] + p[2] * m[9],
          p[0] * m[2] + p[1] * m[6] + p[2] * m[10]};
}

Vec3 Unit(Vec3 v) {
  const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // The negated test also catches NaN. Zero-length and overflowing vectors get +Z instead of a
  // division that yields garbage.
  if (!(len > 0) || !std::isfinite(len)) return {0, 0, 1};
  return {v[0] / len, v[1] / len, v[2] / len};
}

}  // namespace

// Needs at least one key, since the first and last times are read unconditionally.
std::vector<float> SampleChannel(const GltfChannel& c, double t) {
  const size_t w = static_cast<size_t>(c.width);
  const size_t keys = c.times.size();
  const bool cubic = c.interpolation == GltfChannel::Interpolation::kCubicSpline;
  // The value of key k (the middle of a cubic key's in-tangent, value, out-tangent).
  auto value = [&](size_t k) { return c.values.data() + (cubic ? (3 * k + 1) * w : k * w); };
  std::vector<float> out(w);
  size_t k = 0;
  double s = 0;
  if (t <= c.times.front()) {
    k = 0;
  } else if (t >= c.times.back()) {
    k = keys - 1;
  } else {
    // upper_bound finds the first key later than t, so the one before it starts the span. With
    // times 0, 1, 3 and t = 2 it returns index 2, giving k = 1 and s = (2 - 1) / (3 - 1) = 0.5.
    k = static_cast<size_t>(std::upper_bound(c.times.begin(), c.times.end(), t) - c.times.begin()) -
        1;
    s = (t - c.times[k]) / (c.times[k + 1] - c.times[k]);
  }
  // Covers the held ends and exact hits too. Leaving here matters at the last key, where key k + 1
  // does not exist.
  if (s == 0 || c.interpolation == GltfChannel::Interpolation::kStep) {
    std::copy(value(k), value(k) + w, out.begin());
    return out;
  }
  const float* a = value(k);
  const float* b = value(k + 1);
  if (cubic) {
    // Tangents are per second, so they are scaled by the span's length. At s = 0.5 the four
    // factors are 0.5, 0.125 dt, 0.5 and -0.125 dt.
    const double dt = c.times[k + 1] - c.times[k];
    const float* outTangent = a + w;  // of key k
    const float* inTangent = b - w;   // of key k + 1
    const double s2 = s * s, s3 = s2 * s;
    for (size_t i = 0; i < w; ++i) {
      out[i] =
          static_cast<float>((2 * s3 - 3 * s2 + 1) * a[i] + (s3 - 2 * s2 + s) * dt * outTangent[i] +
                             (-2 * s3 + 3 * s2) * b[i] + (s3 - s2) * dt * inTangent[i]);
    }
    // Splining the four components separately does not keep a quaternion at unit length.
    if (c.path == GltfChannel::Path::kRotation) {
      const Quat q = Normalized({out[0], out[1], out[2], out[3]});
      for (size_t i = 0; i < 4; ++i) out[i] = static_cast<float>(q[i]);
    }
    return out;
  }
  if (c.path == GltfChannel::Path::kRotation) {
    const Quat q =
        Slerp(Normalized({a[0], a[1], a[2], a[3]}), Normalized({b[0], b[1], b[2], b[3]}), s);
    for (size_t i = 0; i < 4; ++i) out[i] = static_cast<float>(q[i]);
    return out;
  }
  for (size_t i = 0; i < w; ++i) out[i] = static_cast<float>(a[i] + (b[i] - a[i]) * s);
  return out;
}

std::vector<std::string> GltfAnimation::ClipNames() const {
  std::vector<std::string> names;
  for (const GltfClip& c : clips) names.push_back(c.name);
  return names;
}

// Gives the clip's end time, not end minus start. An index out of range, -1 included, gives 0.
double GltfAnimation::ClipSeconds(int clip) const {
  if (clip < 0 || static_cast<size_t>(clip) >= clips.size()) return 0;
  return clips[static_cast<size_t>(clip)].end;
}

// Returns an empty string on success, else a message, leaving the selection as it was. Names are
// tried before numbers, so a clip named "2" wins over clip number 2; among equal names the first
// wins.
std::string GltfAnimation::SelectClip(const std::string& which) {
  for (size_t i = 0; i < clips.size(); ++i) {
    if (!clips[i].name.empty() && clips[i].name == which) {
      selected = static_cast<int>(i);
      return "";
    }
  }
  if (!which.empty() &&
      std::all_of(which.begin(), which.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // At most eight digits reach stoul, so it cannot overflow and throw.
    if (which.size() < 9 && std::stoul(which) < clips.size()) {
      selected = static_cast<int>(std::stoul(which));
      return "";
    }
  }
  std::string names;
  for (size_t i = 0; i < clips.size(); ++i) {
    names += (i ? ", " : "") + std::to_string(i) +
             (clips[i].name.empty() ? "" : " \"" + clips[i].name + "\"");
  }
  return "no animation \"" + which + "\"" +
         (clips.empty() ? std::string(" (the model has none)") : " (animations: " + names + ")");
}

void GltfAnimation::PoseNodes(double seconds, std::vector<Matrix>* worlds,
                              std::vector<std::vector<float>>* weights) const {
  std::vector<Transform> local(nodes.size());
  weights->resize(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    local[i] = nodes[i].rest;
    (*weights)[i] = nodes[i].weights;
  }
  if (selected >= 0 && static_cast<size_t>(selected) < clips.size()) {
    // If two channels drive the same property of one node, the later one wins.
    for (const GltfChannel& c : clips[static_cast<size_t>(selected)].channels) {
      const std::vector<float> v = SampleChannel(c, seconds);
      Transform& t = local[static_cast<size_t>(c.node)];
      switch (c.path) {
        case GltfChannel::Path::kTranslation:
          t.translation = {v[0], v[1], v[2]};
          break;
        case GltfChannel::Path::kRotation:
          t.rotation = Normalized({v[0], v[1], v[2], v[3]});
          break;
        case GltfChannel::Path::kScale:
          t.scale = {v[0], v[1], v[2]};
          break;
        case GltfChannel::Path::kWeights:
          (*weights)[static_cast<size_t>(c.node)] = v;
          break;
      }
    }
  }
  worlds->assign(nodes.size(), IdentityMatrix());
  // Parents come first in `order`, so a parent's world matrix is finished when its child reads it.
  // A node absent from `order` keeps the identity.
  for (int n : order) {
    const GltfNode& node = nodes[static_cast<size_t>(n)];
    // A fixed matrix takes precedence over the sampled translation, rotation and scale.
    const Matrix m = node.matrix ? *node.matrix : ComposeMatrix(local[static_cast<size_t>(n)]);
    (*worlds)[static_cast<size_t>(n)] =
        node.parent >= 0 ? Multiply(m, (*worlds)[static_cast<size_t>(node.parent)]) : m;
  }
}

void GltfAnimation::PoseVertices(size_t o, const std::vector<Matrix>& worlds,
                                 const std::vector<std::vector<float>>& weights,
                                 std::vector<Vertex>* out) const {
  const GltfPosedObject& obj = objects[o];
  std::vector<Matrix> joints;
  if (obj.skin >= 0) {
    const GltfSkin& skin = skins[static_cast<size_t>(obj.skin)];
    for (size_t j = 0; j < skin.joints.size(); ++j) {
      // The inverse bind matrix takes a vertex into the joint's space, then the joint's world
      // matrix carries it out, so skinned results are already in world space.
      joints.push_back(Multiply(skin.inverseBind[j], worlds[static_cast<size_t>(skin.joints[j])]));
    }
  }
  const std::vector<float>& w = weights[static_cast<size_t>(obj.node)];
  // Each source posed once: morph targets first, then the skin.
  std::vector<std::vector<Vec3>> positions(obj.sources.size()), normals(obj.sources.size());
  for (size_t s = 0; s < obj.sources.size(); ++s) {
    const GltfSource& src = *obj.sources[s];
    positions[s] = src.positions;
    normals[s] = src.normals;
    // Targets beyond the end of the weight list count as weight zero.
    for (size_t t = 0; t < src.morphPositions.size() && t < w.size(); ++t) {
      if (w[t] == 0) continue;
      for (size_t i = 0; i < src.morphPositions[t].size(); ++i) {
        for (size_t a = 0; a < 3; ++a) positions[s][i][a] += w[t] * src.morphPositions[t][i][a];
      }
      for (size_t i = 0; i < src.morphNormals[t].size(); ++i) {
        for (size_t a = 0; a < 3; ++a) normals[s][i][a] += w[t] * src.morphNormals[t][i][a];
      }
    }
    if (!joints.empty() && !src.joints.empty()) {
      for (size_t i = 0; i < positions[s].size(); ++i) {
        Vec3 p{0, 0, 0}, n{0, 0, 0};
        float total = 0;
        for (size_t k = 0; k < 4; ++k) {
          const float weight = src.weights[i][k];
          if (weight == 0) continue;
          const Matrix& m = joints[src.joints[i][k]];
          const Vec3 tp = TransformPoint(positions[s][i], m);
          const Vec3 tn = TransformDirection(normals[s][i], m);
          for (size_t a = 0; a < 3; ++a) {
            p[a] += weight * tp[a];
            n[a] += weight * tn[a];
          }
          total += weight;
        }
        // With weights summing to 0.98, the undivided position would be pulled towards the origin.
        // The normal needs no division because Unit rescales it later. A vertex whose weights are
        // all zero keeps its morphed position.
        if (total > 0) {
          // Weights should sum to one; files that are slightly off are renormalised.
          for (size_t a = 0; a < 3; ++a) p[a] /= total;
          positions[s][i] = p;
          normals[s][i] = n;
        }
      }
    }
  }
  *out = obj.rest;
  // Only position and normal are replaced; colours and texture coordinates stay as copied from
  // `rest`.
  for (size_t v = 0; v < out->size() && v < obj.recipes.size(); ++v) {
    const VertexRecipe& r = obj.recipes[v];
    (*out)[v].position = Blend(positions[r.source], r);
    // Blending shortens normals that point different ways, so the length is restored after the
    // blend.
    Vec3 n = Unit(Blend(normals[r.source], r));
    if (r.back) n = {-n[0], -n[1], -n[2]};
    (*out)[v].normal = n;
  }
}

void GltfAnimation::Pose(double seconds, std::vector<Matrix>* worlds,
                         std::vector<std::vector<Vertex>>* vertices) {
  std::vector<Matrix> nodeWorlds;
  std::vector<std::vector<float>> weights;
  PoseNodes(seconds, &nodeWorlds, &weights);
  worlds->resize(objects.size());
  vertices->resize(objects.size());
  for (size_t o = 0; o < objects.size(); ++o) {
    // A skinned object gets only its offset, since applying the node's matrix would move its
    // world-space vertices twice.
    const GltfPosedObject& obj = objects[o];
    (*worlds)[o] = obj.skin >= 0 ? obj.offset
                                 : Multiply(obj.offset, nodeWorlds[static_cast<size_t>(obj.node)]);
    // For other objects the vertex list is left untouched, and the matrix alone moves them.
    if (obj.skin >= 0 || obj.morphed) PoseVertices(o, nodeWorlds, weights, &(*vertices)[o]);
  }
}

}  // namespace render3d
