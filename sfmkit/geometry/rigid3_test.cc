#include "sfmkit/geometry/rigid3.h"

#include <cmath>

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

Rigid3d TestTransform() {
  return Rigid3d(Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized())),
                 Eigen::Vector3d(0.5, -2, 3));
}

TEST(Rigid3d, DefaultIsIdentityAndLayoutIsRotationThenTranslation) {
  Rigid3d rigid;
  EXPECT_EQ(rigid.rotation.coeffs(), Eigen::Vector4d(0, 0, 0, 1));
  EXPECT_EQ(rigid.translation, Eigen::Vector3d::Zero());
  // Solvers take the seven values as two arrays: quaternion x y z w, then the
  // translation right after it.
  const double* q = rigid.rotation.coeffs().data();
  EXPECT_EQ(q[3], 1.0);
  EXPECT_EQ(rigid.translation.data(), reinterpret_cast<const double*>(&rigid) + 4);
}

TEST(Rigid3d, MapsPointsAsRotationMatrixPlusTranslation) {
  const Rigid3d b_from_a = TestTransform();
  const Eigen::Vector3d x(1, -4, 2.5);
  const Eigen::Vector3d expected = b_from_a.rotation.toRotationMatrix() * x + b_from_a.translation;
  EXPECT_LT((b_from_a * x - expected).norm(), 1e-12);
  EXPECT_LT((TransformPoint(b_from_a.ToMatrix(), x) - expected).norm(), 1e-12);
}

TEST(Rigid3d, ComposesRightFirst) {
  const Rigid3d b_from_a = TestTransform();
  const Rigid3d c_from_b(Eigen::Quaterniond(Eigen::AngleAxisd(-1.3, Eigen::Vector3d::UnitY())),
                         Eigen::Vector3d(-1, 0, 7));
  const Eigen::Vector3d x(0.3, 2, -1);
  EXPECT_LT(((c_from_b * b_from_a) * x - c_from_b * (b_from_a * x)).norm(), 1e-12);
}

TEST(Rigid3d, ComposedWithInverseIsIdentity) {
  const Rigid3d b_from_a = TestTransform();
  for (const Rigid3d& id : {b_from_a * Inverse(b_from_a), Inverse(b_from_a) * b_from_a}) {
    EXPECT_LT((id.rotation.coeffs() - Eigen::Vector4d(0, 0, 0, 1)).norm(), 1e-12);
    EXPECT_LT(id.translation.norm(), 1e-12);
  }
  const Eigen::Vector3d x(4, 5, 6);
  EXPECT_LT((Inverse(b_from_a) * (b_from_a * x) - x).norm(), 1e-12);
}

TEST(Rigid3d, NonUnitAndZeroQuaternions) {
  // Composition is the only operation that renormalises.
  const Rigid3d half(Eigen::Quaterniond(std::sqrt(0.5), 0, 0, 0), Eigen::Vector3d::Zero());
  const Rigid3d composed = half * half;  // product has length 0.5
  EXPECT_NEAR(composed.rotation.coeffs().norm(), 1.0, 1e-15);
  EXPECT_LT((composed.rotation.coeffs() - Eigen::Vector4d(0, 0, 0, 1)).norm(), 1e-15);

  // Scalar-only rotation (0, 0, 0, 2) leaves points unchanged: the cross
  // products vanish.
  const Rigid3d two(Eigen::Quaterniond(2, 0, 0, 0), Eigen::Vector3d::Zero());
  EXPECT_EQ(two * Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(Inverse(two).rotation.coeffs(), Eigen::Vector4d(0, 0, 0, 0.5));

  const Rigid3d zero(Eigen::Quaterniond(0, 0, 0, 0), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(Inverse(zero).rotation.coeffs(), Eigen::Vector4d::Zero());
  // The zero quaternion rotates nothing: v + 0 * c + 0 x c = v.
  EXPECT_EQ(Inverse(zero).translation, Eigen::Vector3d(-1, -2, -3));
  EXPECT_EQ((zero * zero).rotation.coeffs(), Eigen::Vector4d::Zero());
}

}  // namespace
}  // namespace sfmkit
