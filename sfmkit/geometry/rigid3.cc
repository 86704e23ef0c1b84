/*
 * Implements the quaternion arithmetic under rigid transforms: composing uses the product followed
 * by normalisation, and inverting uses the inverse followed by a point rotation. The zero
 * quaternion passes through without a division.
 */
#include "sfmkit/geometry/rigid3.h"

#include <cmath>

namespace sfmkit {

Eigen::Vector3d RotateByQuaternion(const Eigen::Quaterniond& q, const Eigen::Vector3d& v) {
  const Eigen::Vector3d u = q.vec();
  const Eigen::Vector3d c = 2.0 * u.cross(v);
  return v + q.w() * c + u.cross(c);
}

Eigen::Quaterniond QuaternionProduct(const Eigen::Quaterniond& p, const Eigen::Quaterniond& q) {
  // Constructor order is (w, x, y, z).
  return Eigen::Quaterniond(p.w() * q.w() - p.x() * q.x() - p.y() * q.y() - p.z() * q.z(),
                            p.w() * q.x() + p.x() * q.w() + p.y() * q.z() - p.z() * q.y(),
                            p.w() * q.y() - p.x() * q.z() + p.y() * q.w() + p.z() * q.x(),
                            p.w() * q.z() + p.x() * q.y() - p.y() * q.x() + p.z() * q.w());
}

Eigen::Quaterniond QuaternionInverse(const Eigen::Quaterniond& q) {
  const double n = q.coeffs().squaredNorm();
  if (n > 0) {
    // Dividing by n rather than its root makes q times its inverse 1 for non-unit q as well: w = 2
    // has n = 4 and gives 0.5.
    return Eigen::Quaterniond(q.w() / n, -q.x() / n, -q.y() / n, -q.z() / n);
  }
  return Eigen::Quaterniond(0, 0, 0, 0);
}

Eigen::Quaterniond QuaternionNormalizedIfNonZero(const Eigen::Quaterniond& q) {
  const double n = q.coeffs().squaredNorm();
  // NaN fails this comparison too and is returned as it came.
  if (n > 0) {
    const double norm = std::sqrt(n);
    return Eigen::Quaterniond(q.w() / norm, q.x() / norm, q.y() / norm, q.z() / norm);
  }
  return q;
}

Matrix3x4d Rigid3d::ToMatrix() const {
  Matrix3x4d matrix;
  matrix.leftCols<3>() = rotation.toRotationMatrix();
  matrix.col(3) = translation;
  return matrix;
}

}  // namespace sfmkit
