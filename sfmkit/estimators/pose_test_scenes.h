// Synthetic single-camera scenes shared by the pose tests: a random
// cam_from_world pose and world points in front of the camera, with their
// camera-frame coordinates.
#pragma once

#include <algorithm>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/SVD>

namespace sfmkit {
namespace test {

struct PoseScene {
  Eigen::Matrix3d R;  // cam_from_world rotation
  Eigen::Vector3d t;  // cam_from_world translation
  std::vector<Eigen::Vector3d> points3D;
  std::vector<Eigen::Vector3d> cam_points;  // R * X + t
};

inline Eigen::Matrix3d RandomRotation(std::mt19937& gen) {
  std::normal_distribution<double> normal;
  return Eigen::Quaterniond(normal(gen), normal(gen), normal(gen), normal(gen))
      .normalized()
      .toRotationMatrix();
}

// A random pose and num_points points in front of it at depths 2 to 8,
// within +-0.8 of the depth sideways (about 77 degrees field of view).
inline PoseScene MakePoseScene(std::mt19937& gen, int num_points) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  PoseScene c;
  c.R = RandomRotation(gen);
  c.t = Eigen::Vector3d(unit(gen), unit(gen), unit(gen)) * 3.0;
  for (int i = 0; i < num_points; ++i) {
    const double depth = 5.0 + 3.0 * unit(gen);
    const Eigen::Vector3d cam(depth * 0.8 * unit(gen), depth * 0.8 * unit(gen), depth);
    c.cam_points.push_back(cam);
    c.points3D.push_back(c.R.transpose() * (cam - c.t));
  }
  return c;
}

// Four points as in MakePoseScene that span a tetrahedron of some volume
// (the smallest singular value of their centred coordinates at least a tenth
// of the largest).
inline PoseScene MakeTetrahedronScene(std::mt19937& gen) {
  while (true) {
    PoseScene c = MakePoseScene(gen, 4);
    Eigen::Matrix<double, 4, 3> centred;
    for (int i = 0; i < 4; ++i) centred.row(i) = c.points3D[i].transpose();
    centred.rowwise() -= centred.colwise().mean();
    const Eigen::Vector3d s =
        Eigen::JacobiSVD<Eigen::Matrix<double, 4, 3>>(centred).singularValues();
    if (s(2) >= 0.1 * s(0)) return c;
  }
}

// Angle in radians of R1^T R2.
inline double RotationError(const Eigen::Matrix3d& R1, const Eigen::Matrix3d& R2) {
  return Eigen::AngleAxisd(R1.transpose() * R2).angle();
}

// |t1 - t2| relative to max(1, |t2|).
inline double TranslationError(const Eigen::Vector3d& t1, const Eigen::Vector3d& t2) {
  return (t1 - t2).norm() / std::max(1.0, t2.norm());
}

}  // namespace test
}  // namespace sfmkit
