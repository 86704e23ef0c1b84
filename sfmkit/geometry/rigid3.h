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
