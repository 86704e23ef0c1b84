// Synthetic two-view scenes shared by the estimator tests: a relative pose,
// 3D points in front of both cameras, and their rays and image points; and
// helpers to compare 3x3 models.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace sfmkit {
namespace test {

// Skew-symmetric cross-product matrix of t.
inline Eigen::Matrix3d CrossMatrix(const Eigen::Vector3d& t) {
  Eigen::Matrix3d m;
  m << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
  return m;
}

struct TwoViewScene {
  Eigen::Matrix3d R;  // cam2_from_cam1 rotation
  Eigen::Vector3d t;  // cam2_from_cam1 translation, unit length
  Eigen::Matrix3d E;  // [t]x R, singular values (1, 1, 0)
  Eigen::Matrix3d K1, K2;
  Eigen::Matrix3d F;  // K2^-T E K1^-1
  std::vector<Eigen::Vector3d> rays1, rays2;      // camera rays, z = 1
  std::vector<Eigen::Vector2d> points1, points2;  // pixels
};

// A scene of num_points points seen by two calibrated cameras, drawn from a
// generator seeded with seed, so every run sees the same scene.
inline TwoViewScene MakeTwoViewScene(int num_points, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  TwoViewScene scene;
  const Eigen::Vector3d axis = Eigen::Vector3d(unit(gen), unit(gen), unit(gen)).normalized();
  scene.R = Eigen::AngleAxisd(0.1 + 0.2 * std::abs(unit(gen)), axis).toRotationMatrix();
  scene.t = Eigen::Vector3d(1.0 + 0.5 * unit(gen), 0.3 * unit(gen), 0.2 * unit(gen)).normalized();
  scene.E = CrossMatrix(scene.t) * scene.R;
  scene.K1 << 800, 0, 320, 0, 820, 240, 0, 0, 1;
  scene.K2 << 750, 0, 300, 0, 760, 260, 0, 0, 1;
  scene.F = scene.K2.inverse().transpose() * scene.E * scene.K1.inverse();
  for (int i = 0; i < num_points; ++i) {
    const Eigen::Vector3d X(2 * unit(gen), 2 * unit(gen), 6 + 2 * unit(gen));
    const Eigen::Vector3d X2 = scene.R * X + scene.t;
    scene.rays1.push_back(X / X.z());
    scene.rays2.push_back(X2 / X2.z());
    scene.points1.push_back((scene.K1 * scene.rays1.back()).hnormalized());
    scene.points2.push_back((scene.K2 * scene.rays2.back()).hnormalized());
  }
  return scene;
}

// A general homography (not affine, not a similarity) for estimator tests.
inline Eigen::Matrix3d TestHomography() {
  Eigen::Matrix3d G;
  G << 1.1, 0.05, 12, -0.08, 0.95, -7, 1e-4, -2e-4, 1;
  return G;
}

// The points mapped by the homography H.
inline std::vector<Eigen::Vector2d> Map(const Eigen::Matrix3d& H,
                                        const std::vector<Eigen::Vector2d>& points) {
  std::vector<Eigen::Vector2d> mapped;
  for (const auto& p : points) mapped.push_back((H * p.homogeneous()).hnormalized());
  return mapped;
}

// The matrix scaled to unit Frobenius norm, its largest-magnitude entry made
// positive, so that matrices equal up to scale and sign compare equal.
inline Eigen::Matrix3d Normalized(const Eigen::Matrix3d& M) {
  Eigen::Matrix3d N = M / M.norm();
  int i = 0;
  for (int k = 1; k < 9; ++k) {
    if (std::abs(N(k)) > std::abs(N(i))) i = k;
  }
  return N(i) < 0 ? Eigen::Matrix3d(-N) : N;
}

// Distance of a 3x3 model from the expected one after both are scaled to
// unit Frobenius norm, allowing either sign.
inline double ModelDistance(const Eigen::Matrix3d& model, const Eigen::Matrix3d& expected) {
  const Eigen::Matrix3d a = model / model.norm();
  const Eigen::Matrix3d b = expected / expected.norm();
  return std::min((a - b).norm(), (a + b).norm());
}

// Smallest ModelDistance between any of models and expected.
inline double BestModelDistance(const std::vector<Eigen::Matrix3d>& models,
                                const Eigen::Matrix3d& expected) {
  double best = std::numeric_limits<double>::infinity();
  for (const Eigen::Matrix3d& model : models) {
    best = std::min(best, ModelDistance(model, expected));
  }
  return best;
}

}  // namespace test
}  // namespace sfmkit
