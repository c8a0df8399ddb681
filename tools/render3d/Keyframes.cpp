/*
 * Evaluates keyframed transforms at a fractional frame and turns them into 4x4 matrices.
 * Track::MatrixAt returns a fixed matrix if there is one; otherwise Track::At samples the
 * translation, scale and rotation keys separately and ComposeMatrix combines the result. Matrices
 * are stored row by row for row vectors, so translation sits in elements 12 to 14 and the left
 * factor of a product applies first. Quaternions are stored as x, y, z, w.
 */
#include "Keyframes.h"

#include <cmath>

namespace render3d {

namespace {

// Index of the last key at or before frame, with the interpolation weight toward the next one.
template <typename T>
void Locate(const std::vector<Key<T>>& keys, double frame, size_t* index, double* t) {
  // Keys must be non-empty and sorted by frame. Frames outside the range hold the first or last
  // value, with a weight of 0.
  if (frame <= keys.front().frame) {
    *index = 0;
    *t = 0.0;
    return;
  }
  if (frame >= keys.back().frame) {
    *index = keys.size() - 1;
    *t = 0.0;
    return;
  }
  size_t lo = 0, hi = keys.size() - 1;  // keys[lo].frame <= frame < keys[hi].frame
  // With keys at 0, 10, 20, 30 and frame 12, lo and hi go from 0, 3 to 1, 3 to 1, 2, and the
  // weight is (12 - 10) / (20 - 10) = 0.2. The invariant keeps the two frames different, so the
  // division is never by zero, even when neighbouring keys share a frame.
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (keys[mid].frame <= frame) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  *index = lo;
  *t = (frame - keys[lo].frame) / (keys[hi].frame - keys[lo].frame);
}

std::array<double, 3> LerpVec(const std::vector<Key<std::array<double, 3>>>& keys, double frame) {
  size_t i;
  double t;
  Locate(keys, frame, &i, &t);
  // Besides giving exact key values, this return is needed for the last key, where keys[i + 1]
  // does not exist.
  if (t == 0.0) return keys[i].value;
  const auto& a = keys[i].value;
  const auto& b = keys[i + 1].value;
  return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
}

}  // namespace

Matrix IdentityMatrix() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// For row vectors the result applies a first, then b. Sums are kept in double and rounded to float
// once per element.
Matrix Multiply(const Matrix& a, const Matrix& b) {
  Matrix r{};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += double(a[i * 4 + k]) * b[k * 4 + j];
      r[i * 4 + j] = static_cast<float>(s);
    }
  }
  return r;
}

Matrix TranslationMatrix(double x, double y, double z) {
  Matrix m = IdentityMatrix();
  m[12] = static_cast<float>(x);
  m[13] = static_cast<float>(y);
  m[14] = static_cast<float>(z);
  return m;
}

// Expects a unit quaternion; callers normalise first. Each row is the image of one axis: 90
// degrees about z has z = w = 0.7071, making the first row 0, 1, 0, so x turns into y.
Matrix RotationMatrix(const Quat& q) {
  const double x = q[0], y = q[1], z = q[2], w = q[3];
  return {static_cast<float>(1 - 2 * (y * y + z * z)),
          static_cast<float>(2 * (x * y + z * w)),
          static_cast<float>(2 * (x * z - y * w)),
          0.0f,
          static_cast<float>(2 * (x * y - z * w)),
          static_cast<float>(1 - 2 * (x * x + z * z)),
          static_cast<float>(2 * (y * z + x * w)),
          0.0f,
          static_cast<float>(2 * (x * z + y * w)),
          static_cast<float>(2 * (y * z - x * w)),
          static_cast<float>(1 - 2 * (x * x + y * y)),
          0.0f,
          0.0f,
          0.0f,
          0.0f,
          1.0f};
}

Quat Normalized(const Quat& q) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // Written as !(n > 0.0) so that NaN is caught as well as zero; such input becomes the identity
  // rotation.
  if (!(n > 0.0) || !std::isfinite(n)) return {0, 0, 0, 1};
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

namespace {
Quat Mul(const Quat& a, const Quat& b) {  // a then b, in the row-vector sense: v a b
  // Row-vector composition "a then b" is the quaternion product b * a.
  const double ax = a[0], ay = a[1], az = a[2], aw = a[3];
  const double bx = b[0], by = b[1], bz = b[2], bw = b[3];
  return {bw * ax + bx * aw + by * az - bz * ay, bw * ay - bx * az + by * aw + bz * ax,
          bw * az + bx * ay - by * ax + bz * aw, bw * aw - bx * ax - by * ay - bz * az};
}
Quat AxisAngle(int axis, double degrees) {
  // Quaternions use the half angle, so dividing by 360 converts to radians and halves at once: 90
  // degrees gives pi / 4.
  const double h = degrees * 3.14159265358979323846 / 360.0;
  Quat q{0, 0, 0, std::cos(h)};
  q[axis] = std::sin(h);
  return q;
}
}  // namespace

// Rotates about x first, then y, then z, all about fixed axes; changing the order changes the
// result.
Quat QuatFromEulerDegrees(double x, double y, double z) {
  return Normalized(Mul(Mul(AxisAngle(0, x), AxisAngle(1, y)), AxisAngle(2, z)));
}

// Both inputs should have unit length, since d is used as the cosine of the angle between them.
Quat Slerp(const Quat& a, const Quat& bIn, double t) {
  Quat b = bIn;
  double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  // q and -q are the same rotation; flipping b takes the shorter way round.
  if (d < 0) {
    for (double& c : b) c = -c;
    d = -d;
  }
  double wa, wb;
  if (d > 0.9995) {
    wa = 1 - t;  // nearly parallel: linear blend, normalised below, avoids dividing by ~0
    wb = t;
  } else {
    // The branch above also keeps a d rounded slightly past 1 away from acos, which would return
    // NaN. For d = 0.5 and t = 0.5, theta is 60 degrees and both weights are 0.577.
    const double theta = std::acos(d);
    const double s = std::sin(theta);
    wa = std::sin((1 - t) * theta) / s;
    wb = std::sin(t * theta) / s;
  }
  return Normalized(
      {wa * a[0] + wb * b[0], wa * a[1] + wb * b[1], wa * a[2] + wb * b[2], wa * a[3] + wb * b[3]});
}

Matrix ComposeMatrix(const Transform& t) {
  // Track::At can hand over a key or base rotation as stored, so it is normalised here before
  // RotationMatrix.
  Matrix m = RotationMatrix(Normalized(t.rotation));
  for (int row = 0; row < 3; ++row) {
    // Scaling whole rows applies the scale before the rotation, along the object's own axes.
    for (int col = 0; col < 3; ++col) m[row * 4 + col] *= static_cast<float>(t.scale[row]);
  }
  m[12] = static_cast<float>(t.translation[0]);
  m[13] = static_cast<float>(t.translation[1]);
  m[14] = static_cast<float>(t.translation[2]);
  return m;
}

// A channel without keys keeps its value from base, so a track may animate just its rotation, for
// example.
Transform Track::At(double frame) const {
  Transform t = base;
  if (!translationKeys.empty()) t.translation = LerpVec(translationKeys, frame);
  if (!scaleKeys.empty()) t.scale = LerpVec(scaleKeys, frame);
  if (!rotationKeys.empty()) {
    size_t i;
    double w;
    Locate(rotationKeys, frame, &i, &w);
    // A zero weight must not reach Slerp, because at the last key rotationKeys[i + 1] is past the
    // end.
    t.rotation = w == 0.0 ? rotationKeys[i].value
                          : Slerp(rotationKeys[i].value, rotationKeys[i + 1].value, w);
  }
  return t;
}

Matrix Track::MatrixAt(double frame) const {
  // A fixed matrix takes precedence over base and the keys, and the frame is then ignored.
  if (matrix) return *matrix;
  return ComposeMatrix(At(frame));
}

}  // namespace render3d
