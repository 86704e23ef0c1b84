// Synthetic single-camera scenes shared by the pose tests and benchmarks: a
// random cam_from_world pose and world points in front of the camera, with
// their camera-frame coordinates, and noisy image observations with
// outliers.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "sfmkit/scene/camera.h"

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

// The pixel of a camera-frame point (for a sphere camera through its
// normalised spherical coordinates).
inline Eigen::Vector2d Project(const Camera& camera, const Eigen::Vector3d& p) {
  if (camera.model_id == CameraModelId::kSphereCamera) {
    const Eigen::Vector3d b = p.normalized();
    const double u = std::atan2(b.x(), b.z()) / (2 * std::numbers::pi);
    const double v = std::asin(b.y()) / (2 * std::numbers::pi);
    return *camera.ImgFromCam(Eigen::Vector3d(u, v, 0));
  }
  return *camera.ImgFromCam(p);
}

struct AbsolutePoseProblem {
  PoseScene scene;
  std::vector<Eigen::Vector2d> points2D;
  std::vector<char> true_mask;
};

// num_points correspondences with Gaussian pixel noise and a share of
// outliers moved 30 to 200 pixels from their projection. Sphere cameras see
// points in every direction.
inline AbsolutePoseProblem MakeAbsolutePoseProblem(const Camera& camera, int num_points,
                                                   double noise, double outlier_ratio,
                                                   unsigned seed) {
  std::mt19937 gen(seed);
  AbsolutePoseProblem problem;
  problem.scene = MakePoseScene(gen, num_points);
  if (camera.model_id == CameraModelId::kSphereCamera) {
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> depth(2.0, 8.0);
    for (int i = 0; i < num_points; ++i) {
      const Eigen::Vector3d cam =
          Eigen::Vector3d(normal(gen), normal(gen), normal(gen)).normalized() * depth(gen);
      problem.scene.cam_points[i] = cam;
      problem.scene.points3D[i] = problem.scene.R.transpose() * (cam - problem.scene.t);
    }
  }
  // The world origin at the centroid of the points, so that the translation
  // has the size of the scene.
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (const Eigen::Vector3d& X : problem.scene.points3D) centroid += X / num_points;
  for (Eigen::Vector3d& X : problem.scene.points3D) X -= centroid;
  problem.scene.t += problem.scene.R * centroid;
  std::normal_distribution<double> pixel_noise(0.0, noise);
  std::uniform_real_distribution<double> angle(0.0, 2 * std::numbers::pi);
  std::uniform_real_distribution<double> offset(30.0, 200.0);
  const int num_outliers = static_cast<int>(outlier_ratio * num_points);
  for (int i = 0; i < num_points; ++i) {
    Eigen::Vector2d pixel = Project(camera, problem.scene.cam_points[i]);
    if (i < num_outliers) {
      const double a = angle(gen);
      pixel += offset(gen) * Eigen::Vector2d(std::cos(a), std::sin(a));
      problem.true_mask.push_back(0);
    } else {
      pixel += Eigen::Vector2d(pixel_noise(gen), pixel_noise(gen));
      problem.true_mask.push_back(1);
    }
    problem.points2D.push_back(pixel);
  }
  // Interleave outliers and inliers.
  std::vector<size_t> order(num_points);
  for (int i = 0; i < num_points; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), gen);
  AbsolutePoseProblem shuffled = problem;
  for (int i = 0; i < num_points; ++i) {
    shuffled.scene.points3D[i] = problem.scene.points3D[order[i]];
    shuffled.scene.cam_points[i] = problem.scene.cam_points[order[i]];
    shuffled.points2D[i] = problem.points2D[order[i]];
    shuffled.true_mask[i] = problem.true_mask[order[i]];
  }
  return shuffled;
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
