// Keyframe interpolation and transform matrices, checked against hand-computed values.
#include <gtest/gtest.h>

#include <cmath>

#include "Keyframes.h"

namespace render3d {
namespace {

constexpr double kPi = 3.14159265358979323846;

Quat AboutZ(double degrees) {
  return {0, 0, std::sin(degrees * kPi / 360), std::cos(degrees * kPi / 360)};
}

// Where the point (1, 0, 0) lands under m (row vector times matrix).
std::array<float, 3> MapX(const Matrix& m) { return {m[0] + m[12], m[1] + m[13], m[2] + m[14]}; }

TEST(Keyframes, TranslationIsLinearAndHeldOutsideTheKeys) {
  Track t;
  t.translationKeys = {{0, {0, 0, 0}}, {10, {10, 20, -10}}, {20, {10, 20, 30}}};
  const struct {
    double frame;
    std::array<double, 3> expected;
  } cases[] = {{-5, {0, 0, 0}},    {0, {0, 0, 0}},     {2.5, {2.5, 5, -2.5}}, {10, {10, 20, -10}},
               {15, {10, 20, 10}}, {20, {10, 20, 30}}, {99, {10, 20, 30}}};
  for (const auto& c : cases) {
    const Transform x = t.At(c.frame);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(x.translation[i], c.expected[i], 1e-9) << c.frame;
  }
}

TEST(Keyframes, RotationTakesTheShorterArc) {
  // 350 degrees about z is -10 degrees: halfway from 0 is -5 degrees, not 175.
  Track t;
  t.rotationKeys = {{0, AboutZ(0)}, {10, AboutZ(350)}};
  const Matrix m = ComposeMatrix(t.At(5));
  const auto p = MapX(m);
  EXPECT_NEAR(p[0], std::cos(-5 * kPi / 180), 1e-6);
  EXPECT_NEAR(p[1], std::sin(-5 * kPi / 180), 1e-6);
}

TEST(Keyframes, SlerpKeepsConstantAngularSpeed) {
  // 0 to 120 degrees about z: a quarter of the way is 30 degrees (a linear blend of the
  // quaternions would give about 26).
  const Quat q = Slerp(AboutZ(0), AboutZ(120), 0.25);
  const auto p = MapX(RotationMatrix(q));
  EXPECT_NEAR(std::atan2(p[1], p[0]) * 180 / kPi, 30.0, 1e-6);
  // A quaternion and its negation are the same rotation: no detour between them.
  const Quat a = AboutZ(40);
  const Quat minusA{-a[0], -a[1], -a[2], -a[3]};
  const auto r = MapX(RotationMatrix(Slerp(a, minusA, 0.5)));
  EXPECT_NEAR(std::atan2(r[1], r[0]) * 180 / kPi, 40.0, 1e-6);
}

TEST(Keyframes, ComposeScalesThenRotatesThenTranslates) {
  Transform t;
  t.scale = {2, 3, 4};
  t.rotation = AboutZ(90);
  t.translation = {10, 0, 0};
  const Matrix m = ComposeMatrix(t);
  // (1, 0, 0) -> scaled (2, 0, 0) -> rotated (0, 2, 0) -> moved (10, 2, 0).
  const auto p = MapX(m);
  EXPECT_NEAR(p[0], 10, 1e-6);
  EXPECT_NEAR(p[1], 2, 1e-6);
  EXPECT_NEAR(p[2], 0, 1e-6);
  // Row-vector convention: translation in elements 12..14.
  EXPECT_FLOAT_EQ(m[12], 10);
  EXPECT_FLOAT_EQ(m[3], 0);
}

TEST(Keyframes, EulerAnglesApplyXThenYThenZ) {
  // 90 about x takes +y to +z; then 90 about y takes +z to +x.
  const Matrix m = RotationMatrix(QuatFromEulerDegrees(90, 90, 0));
  // Image of (0, 1, 0): row 1.
  EXPECT_NEAR(m[4], 1, 1e-6);
  EXPECT_NEAR(m[5], 0, 1e-6);
  EXPECT_NEAR(m[6], 0, 1e-6);
}

TEST(Keyframes, ChannelsAnimateIndependently) {
  Track t;
  t.base.translation = {1, 2, 3};
  t.scaleKeys = {{0, {1, 1, 1}}, {4, {3, 3, 3}}};
  const Transform x = t.At(1);
  EXPECT_DOUBLE_EQ(x.translation[1], 2);
  EXPECT_DOUBLE_EQ(x.scale[0], 1.5);
  EXPECT_TRUE(t.Animated());
}

}  // namespace
}  // namespace render3d
