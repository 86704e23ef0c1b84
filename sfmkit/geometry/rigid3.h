// Rigid transforms between coordinate frames.
//
// A transform is named after the frames it connects, target first: a
// `Rigid3d` called b_from_a maps a point given in frame a to frame b as
// x_b = R * x_a + t. The record holds exactly the rotation quaternion
// (stored x, y, z, w) followed by the translation, so solvers may use the two
// arrays as separate parameter blocks in place.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace sfmkit {

using Matrix3x4d = Eigen::Matrix<double, 3, 4>;

// Rotates v by q as v + w*c + u x c with c = 2 (u x v), u the vector part and
// w the scalar part of q. q is not normalised; for a unit quaternion this is
// R * v.
Eigen::Vector3d RotateByQuaternion(const Eigen::Quaterniond& q, const Eigen::Vector3d& v);

// Rotates the point p by the quaternion q = (x, y, z, w), given as its four
// stored coefficients (vector part v = (x, y, z) first), as
// t = 2 (v x p), p' = p + w t + v x t: the same polynomial as
// RotateByQuaternion, never normalised. With `jacobian` given, it also
// receives the 3x4 derivative of p' with respect to (x, y, z, w), row-major
// (row i: component i of p'), with the four coefficients taken as
// independent variables; its w column is t. The analytic reprojection
// residuals call this once per evaluation; it is forced inline so that a
// call without `jacobian` compiles to the bare rotation.
[[gnu::always_inline]] inline Eigen::Vector3d QuaternionRotatePointWithJacobian(
    const double* q, const double* p, double* jacobian = nullptr) {
  const double x = q[0];
  const double y = q[1];
  const double z = q[2];
  const double w = q[3];
  const double px = p[0];
  const double py = p[1];
  const double pz = p[2];
  const double tx = 2 * (y * pz - z * py);
  const double ty = 2 * (z * px - x * pz);
  const double tz = 2 * (x * py - y * px);
  if (jacobian != nullptr) {
    const double x2 = 2 * x;
    const double y2 = 2 * y;
    const double z2 = 2 * z;
    const double w2 = 2 * w;
    double* row0 = jacobian;
    double* row1 = jacobian + 4;
    double* row2 = jacobian + 8;
    row0[0] = y2 * py + z2 * pz;
    row0[1] = x2 * py - 2 * y2 * px + w2 * pz;
    row0[2] = x2 * pz - 2 * z2 * px - w2 * py;
    row0[3] = tx;
    row1[0] = y2 * px - 2 * x2 * py - w2 * pz;
    row1[1] = x2 * px + z2 * pz;
    row1[2] = y2 * pz - 2 * z2 * py + w2 * px;
    row1[3] = ty;
    row2[0] = z2 * px - 2 * x2 * pz + w2 * py;
    row2[1] = z2 * py - 2 * y2 * pz - w2 * px;
    row2[2] = x2 * px + y2 * py;
    row2[3] = tz;
  }
  return Eigen::Vector3d(px + w * tx + (y * tz - z * ty), py + w * ty + (z * tx - x * tz),
                         pz + w * tz + (x * ty - y * tx));
}

// Hamilton product p * q.
Eigen::Quaterniond QuaternionProduct(const Eigen::Quaterniond& p, const Eigen::Quaterniond& q);

// Conjugate divided by the squared norm; the all-zero quaternion when the
// squared norm is not greater than 0.
Eigen::Quaterniond QuaternionInverse(const Eigen::Quaterniond& q);

// q divided by its norm when its squared norm is greater than 0, else q.
Eigen::Quaterniond QuaternionNormalizedIfNonZero(const Eigen::Quaterniond& q);

struct Rigid3d {
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();

  Rigid3d() = default;
  Rigid3d(const Eigen::Quaterniond& rotation, const Eigen::Vector3d& translation)
      : rotation(rotation), translation(translation) {}

  // The 3x4 matrix [R | t].
  Matrix3x4d ToMatrix() const;

  // Maps a point of frame a into frame b.
  Eigen::Vector3d operator*(const Eigen::Vector3d& x) const {
    return RotateByQuaternion(rotation, x) + translation;
  }

  // c_from_b * b_from_a = c_from_a. The rotation of the result is
  // renormalised.
  Rigid3d operator*(const Rigid3d& b_from_a) const {
    Rigid3d c_from_a;
    c_from_a.rotation =
        QuaternionNormalizedIfNonZero(QuaternionProduct(rotation, b_from_a.rotation));
    c_from_a.translation = translation + RotateByQuaternion(rotation, b_from_a.translation);
    return c_from_a;
  }
};

// b_from_a -> a_from_b.
inline Rigid3d Inverse(const Rigid3d& b_from_a) {
  Rigid3d a_from_b;
  a_from_b.rotation = QuaternionInverse(b_from_a.rotation);
  a_from_b.translation = RotateByQuaternion(a_from_b.rotation, -b_from_a.translation);
  return a_from_b;
}

// R * x + t for a 3x4 matrix [R | t].
inline Eigen::Vector3d TransformPoint(const Matrix3x4d& matrix, const Eigen::Vector3d& x) {
  return matrix.leftCols<3>() * x + matrix.col(3);
}

}  // namespace sfmkit
