// Keyframed transforms: translation and scale interpolate linearly, rotation by spherical
// interpolation along the shorter arc. Matrices follow the renderer's convention: row-major,
// row vectors (v' = v M), translation in elements 12..14, composed scale, then rotation, then
// translation.
#pragma once

#include <array>
#include <optional>
#include <vector>

namespace render3d {

using Matrix = std::array<float, 16>;
using Quat = std::array<double, 4>;  // x, y, z, w

Matrix IdentityMatrix();
// a then b: v (a b).
Matrix Multiply(const Matrix& a, const Matrix& b);
Matrix TranslationMatrix(double x, double y, double z);
// The rotation of a unit quaternion as a row-vector matrix.
Matrix RotationMatrix(const Quat& q);
// Rotation about x, then y, then z, angles in degrees, as a unit quaternion.
Quat QuatFromEulerDegrees(double x, double y, double z);
Quat Normalized(const Quat& q);
// Spherical interpolation between unit quaternions along the shorter arc; t in 0..1.
Quat Slerp(const Quat& a, const Quat& b, double t);

struct Transform {
  std::array<double, 3> translation{0, 0, 0};
  Quat rotation{0, 0, 0, 1};
  std::array<double, 3> scale{1, 1, 1};
};

Matrix ComposeMatrix(const Transform& t);

template <typename T>
struct Key {
  double frame;
  T value;
};

// A transform that is either a fixed matrix or translation/rotation/scale, each channel
// optionally keyframed. Keys of a channel are sorted by strictly increasing frame (the loader
// guarantees it). Before the first key a channel holds the first value, after the last the last.
struct Track {
  std::optional<Matrix> matrix;
  Transform base;
  std::vector<Key<std::array<double, 3>>> translationKeys;
  std::vector<Key<Quat>> rotationKeys;
  std::vector<Key<std::array<double, 3>>> scaleKeys;

  bool Animated() const {
    return !translationKeys.empty() || !rotationKeys.empty() || !scaleKeys.empty();
  }
  Transform At(double frame) const;
  Matrix MatrixAt(double frame) const;
};

}  // namespace render3d
