/*
 * Converts similarity transforms to and from 3x4 matrices and stores them as one line of text.
 * Writing goes to a temporary file that replaces the target only after the stream has closed
 * without error, so a failed write leaves the old file alone. Reading collects all eight values
 * before it builds a transform.
 */
#include "sfmkit/geometry/sim3.h"

#include <fstream>

#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

Matrix3x4d Sim3d::ToMatrix() const {
  Matrix3x4d matrix;
  matrix.leftCols<3>() = scale * rotation.toRotationMatrix();
  matrix.col(3) = translation;
  return matrix;
}

Sim3d Sim3d::FromMatrix3x4(const Matrix3x4d& matrix) {
  Sim3d sim;
  // Columns of a rotation have length 1, so a column of s R has length s for positive s.
  sim.scale = matrix.col(0).norm();
  sim.rotation = QuaternionNormalizedIfNonZero(
      Eigen::Quaterniond(Eigen::Matrix3d(matrix.leftCols<3>() / sim.scale)));
  sim.translation = matrix.col(3);
  return sim;
}

void WriteSim3d(const Sim3d& tgt_from_src, const std::string& path) {
  const std::filesystem::path tmp_path = MakeTempPath(path);
  {
    std::ofstream file(tmp_path, std::ios::trunc);
    THROW_CHECK(file.good()) << path;
    file.precision(17);
    file << tgt_from_src.scale << " " << tgt_from_src.rotation.w() << " "
         << tgt_from_src.rotation.x() << " " << tgt_from_src.rotation.y() << " "
         << tgt_from_src.rotation.z() << " " << tgt_from_src.translation.x() << " "
         << tgt_from_src.translation.y() << " " << tgt_from_src.translation.z() << "\n";
    // Closing flushes the buffer, so a full disk shows up in the check below.
    file.close();
    if (!file.good()) {
      // The error_code overload does not throw, so a failed removal cannot hide the write error.
      std::error_code ec;
      std::filesystem::remove(tmp_path, ec);
    }
    THROW_CHECK(file.good()) << path;
  }
  ReplaceFileAtomically(path, tmp_path);
}

Sim3d ReadSim3d(const std::string& path) {
  std::ifstream file(path);
  THROW_CHECK(file.good()) << path;
  // A transform with missing or unreadable values would silently move a model
  // by a near-identity transform, so anything short of eight numbers is
  // refused.
  double values[8];
  for (double& value : values) {
    if (!(file >> value)) {
      THROW_ERROR() << "Expected 8 numbers (scale qw qx qy qz tx ty tz) in " << path;
    }
  }
  Sim3d tgt_from_src;
  tgt_from_src.scale = values[0];
  // w comes first in both the file and the constructor; the stored length is kept.
  tgt_from_src.rotation = Eigen::Quaterniond(values[1], values[2], values[3], values[4]);
  tgt_from_src.translation = Eigen::Vector3d(values[5], values[6], values[7]);
  return tgt_from_src;
}

}  // namespace sfmkit
