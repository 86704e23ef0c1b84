/*
 * Derives rescaled scenes and estimates a dataset's vertical axis from its cameras. The estimate
 * gathers camera centres and downward directions over both view lists, then fits a plane to the
 * centres. The directions settle the sign of the plane's normal, or replace it when the fit is
 * unusable.
 */
#include "crates/marrel-dataset/scene.h"

#include <Eigen/Dense>

namespace marrel::dataset {

// The shared list is read-only, so the views are copied and scenes still sharing the old list keep
// their scale.
Scene Scene::WithResolutionScale(float scale) const {
  std::vector<SceneView> views = *views_;
  for (SceneView& view : views) view.image.resolution_scale = scale;
  return Scene(std::move(views));
}

std::optional<std::array<float, 3>> EstimateUpAxis(const Dataset& dataset) {
  std::vector<Eigen::Vector3d> centres;
  Eigen::Vector3d down_sum = Eigen::Vector3d::Zero();
  auto add = [&](const Scene& scene) {
    for (const SceneView& view : scene.views()) {
      const auto& q = view.camera.rotation;
      // Eigen's constructor takes w first, while the camera stores x y z w.
      const Eigen::Quaterniond rotation(q[3], q[0], q[1], q[2]);
      down_sum += rotation.normalized() * Eigen::Vector3d::UnitY();
      const auto& p = view.camera.position;
      centres.emplace_back(p[0], p[1], p[2]);
    }
  };
  add(dataset.train);
  if (dataset.eval) add(*dataset.eval);
  if (centres.empty()) return std::nullopt;

  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const auto& c : centres) mean += c;
  mean /= static_cast<double>(centres.size());
  Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
  // The sum is not divided by the count; that scales all eigenvalues alike and leaves the ratio
  // tests below unchanged.
  for (const auto& c : centres) covariance += (c - mean) * (c - mean).transpose();
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
  const Eigen::Vector3d values = solver.eigenvalues();  // ascending
  // The plane is defined when the centres spread along two directions: the
  // middle eigenvalue stands clear of the smallest.
  const bool plane = solver.info() == Eigen::Success && values[1] > 1e-6 * values[2] &&
                     values[1] > 4.0 * values[0];
  Eigen::Vector3d up = -down_sum;
  if (plane) {
    up = solver.eigenvectors().col(0);
    // An eigenvector's sign is arbitrary, so it is flipped when it points along the cameras' down
    // direction.
    if (up.dot(down_sum) > 0) up = -up;
  }
  const double norm = up.norm();
  // Written as a negation so that a NaN length is refused as well.
  if (!(norm > 1e-9)) return std::nullopt;
  up /= norm;
  return std::array<float, 3>{static_cast<float>(up[0]), static_cast<float>(up[1]),
                              static_cast<float>(up[2])};
}

}  // namespace marrel::dataset
