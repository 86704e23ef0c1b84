/*
 * Checks rigid transforms and the quaternion routines beneath them by reaching the same result in
 * two ways: Eigen's rotation matrix against the quaternion formula, a composed transform against
 * two applied in turn, and the analytic Jacobian against finite differences. Non-unit and zero
 * quaternions are covered because rotating and inverting do not normalise. Two component orders
 * meet here: the Eigen::Quaterniond constructor takes w first, while coeffs() and the raw arrays
 * end with w.
 */
#include "sfmkit/geometry/rigid3.h"

#include <cmath>
#include <vector>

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
  // Four doubles of quaternion with no padding after them put the translation at offset 4; a
  // member inserted before it would break solvers that use the arrays in place.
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
  // A swapped product order would differ here, because the two rotations have different axes and
  // do not commute.
  EXPECT_LT(((c_from_b * b_from_a) * x - c_from_b * (b_from_a * x)).norm(), 1e-12);
}

TEST(Rigid3d, ComposedWithInverseIsIdentity) {
  const Rigid3d b_from_a = TestTransform();
  for (const Rigid3d& id : {b_from_a * Inverse(b_from_a), Inverse(b_from_a) * b_from_a}) {
    // No sign tolerance is needed: q times its inverse has scalar part +1, not -1.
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
  // The squared norm is 4, so the inverse is 2 / 4 = 0.5.
  EXPECT_EQ(Inverse(two).rotation.coeffs(), Eigen::Vector4d(0, 0, 0, 0.5));

  const Rigid3d zero(Eigen::Quaterniond(0, 0, 0, 0), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(Inverse(zero).rotation.coeffs(), Eigen::Vector4d::Zero());
  // The zero quaternion rotates nothing: v + 0 * c + 0 x c = v.
  EXPECT_EQ(Inverse(zero).translation, Eigen::Vector3d(-1, -2, -3));
  // The product is zero, and normalisation leaves it so instead of dividing 0 by 0.
  EXPECT_EQ((zero * zero).rotation.coeffs(), Eigen::Vector4d::Zero());
}

using RowMajor3x4d = Eigen::Matrix<double, 3, 4, Eigen::RowMajor>;

TEST(QuaternionRotatePointWithJacobian, IdentityAndQuarterTurn) {
  const Eigen::Vector4d identity(0, 0, 0, 1);
  const Eigen::Vector3d p(1.5, -2, 0.25);
  // Row-major storage is required, because the routine writes row i from offset 4 i; Eigen's
  // default column-major layout would scramble the entries.
  RowMajor3x4d jacobian;
  EXPECT_EQ(QuaternionRotatePointWithJacobian(identity.data(), p.data(), jacobian.data()), p);
  RowMajor3x4d expected;
  // With x = y = z = 0 and w = 1 only the terms in 2 w survive: row 0, column 1 is 2 * 0.25 = 0.5.
  // The last column is 2 (v x p), which is zero for v = 0.
  expected << 0, 2 * p.z(), -2 * p.y(), 0,  //
      -2 * p.z(), 0, 2 * p.x(), 0,          //
      2 * p.y(), -2 * p.x(), 0, 0;
  EXPECT_EQ(jacobian, expected);

  // By hand, t = (0, 2 sqrt(0.5), 0), so w t adds 1 to y and v x t takes 1 from x.
  const Eigen::Vector4d quarter_z(0, 0, std::sqrt(0.5), std::sqrt(0.5));
  const Eigen::Vector3d e_x(1, 0, 0);
  EXPECT_LT((QuaternionRotatePointWithJacobian(quarter_z.data(), e_x.data()) -
             Eigen::Vector3d(0, 1, 0))
                .norm(),
            1e-15);
}

// The routine is the same polynomial as RotateByQuaternion, and its Jacobian
// is that polynomial's derivative also off the unit sphere.
TEST(QuaternionRotatePointWithJacobian, JacobianMatchesCentralDifferences) {
  const Eigen::Vector3d p(0.7, -1.2, 2.5);
  const std::vector<Eigen::Vector4d> quaternions = {
      Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()))
          .coeffs(),
      Eigen::Vector4d(0.1, -0.2, 0.3, 0.9),    // shorter than 1
      Eigen::Vector4d(1.5, 0.4, -2.0, 0.5),    // longer than 1
      Eigen::Vector4d(0, 0, 0, 0),             // zero
      Eigen::Vector4d(-0.3, 0.6, 0.1, -0.7)};  // negative scalar part
  for (const Eigen::Vector4d& q : quaternions) {
    SCOPED_TRACE(q.transpose());
    RowMajor3x4d jacobian;
    const Eigen::Vector3d rotated = QuaternionRotatePointWithJacobian(q.data(), p.data(),
                                                                      jacobian.data());
    const Eigen::Quaterniond eigen_q(q(3), q(0), q(1), q(2));
    EXPECT_LT((rotated - RotateByQuaternion(eigen_q, p)).norm(), 1e-14);
    // Exact equality: asking for the Jacobian must not change the rotated point.
    EXPECT_EQ(QuaternionRotatePointWithJacobian(q.data(), p.data()), rotated);
    EXPECT_LT((jacobian.col(3) - 2 * q.head<3>().cross(p)).norm(), 1e-14);
    // The polynomial is quadratic in the coefficients, so central differences have no truncation
    // error; what remains is rounding, roughly 1e-16 / 1e-6 = 1e-10, well under the bound of 1e-8.
    const double h = 1e-6;
    for (int k = 0; k < 4; ++k) {
      Eigen::Vector4d plus = q;
      Eigen::Vector4d minus = q;
      plus(k) += h;
      minus(k) -= h;
      const Eigen::Vector3d numeric =
          (QuaternionRotatePointWithJacobian(plus.data(), p.data()) -
           QuaternionRotatePointWithJacobian(minus.data(), p.data())) /
          (2 * h);
      EXPECT_LT((jacobian.col(k) - numeric).norm(), 1e-8) << "column " << k;
    }
  }
}

}  // namespace
}  // namespace sfmkit
