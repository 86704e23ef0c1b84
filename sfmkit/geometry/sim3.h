// Similarity transforms (scale, rotation, translation) between two models and
// the one-line text file they are saved in.
//
// A `Sim3d` called tgt_from_src maps a point as x_tgt = s * (R * x_src) + t.
#pragma once

#include <string>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "sfmkit/geometry/rigid3.h"

namespace sfmkit {

struct Sim3d {
  double scale = 1;
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();

  Sim3d() = default;
  Sim3d(double scale, const Eigen::Quaterniond& rotation, const Eigen::Vector3d& translation)
      : scale(scale), rotation(rotation), translation(translation) {}

  // The 3x4 matrix [s R | t].
  Matrix3x4d ToMatrix() const;

  // From [s R | t]: scale = norm of the first column, rotation = the unit
  // quaternion of the 3x3 part divided by that scale, translation = the last
  // column. The quaternion is normalised unless it is zero.
  static Sim3d FromMatrix3x4(const Matrix3x4d& matrix);

  Eigen::Vector3d operator*(const Eigen::Vector3d& x) const {
    return scale * RotateByQuaternion(rotation, x) + translation;
  }

  // c_from_b * b_from_a = c_from_a: scale product, normalised quaternion
  // product, translation s1 * R1 * t2 + t1.
  Sim3d operator*(const Sim3d& b_from_a) const {
    Sim3d c_from_a;
    c_from_a.scale = scale * b_from_a.scale;
    c_from_a.rotation =
        QuaternionNormalizedIfNonZero(QuaternionProduct(rotation, b_from_a.rotation));
    c_from_a.translation = scale * RotateByQuaternion(rotation, b_from_a.translation) + translation;
    return c_from_a;
  }
};

// tgt_from_src -> src_from_tgt. The scale is not checked.
inline Sim3d Inverse(const Sim3d& tgt_from_src) {
  Sim3d src_from_tgt;
  src_from_tgt.scale = 1 / tgt_from_src.scale;
  src_from_tgt.rotation = QuaternionInverse(tgt_from_src.rotation);
  src_from_tgt.translation =
      RotateByQuaternion(src_from_tgt.rotation, tgt_from_src.translation) / -tgt_from_src.scale;
  return src_from_tgt;
}

// Writes "scale qw qx qy qz tx ty tz\n" with 17 significant digits, whole or
// not at all (through the ".tmp" sibling). A file that cannot be written
// fails the check "file.good()" followed by the path.
void WriteSim3d(const Sim3d& tgt_from_src, const std::string& path);

// Reads the eight numbers written by WriteSim3d (any whitespace between them,
// anything after the eighth ignored). An unopenable file fails the check
// "file.good()" followed by the path; a file with fewer than eight numbers or
// with a value that does not parse is refused with an error naming the path.
Sim3d ReadSim3d(const std::string& path);

}  // namespace sfmkit
