/*
 * Finds the 3D point that best explains one track and marks the views that agree with it.
 * EstimateTriangulation checks its input, computes the per-view data once and passes them to
 * LO-RANSAC, which uses the same estimator for minimal pairs and for local refits. Estimate
 * proposes at most one point, after a depth and an angle test, and Residuals gives the squared
 * errors by which views are judged.
 */
#include "sfmkit/estimators/triangulation.h"

#include <limits>
#include <optional>

#include "sfmkit/geometry/triangulation.h"
#include "sfmkit/optim/combination_sampler.h"
#include "sfmkit/optim/loransac.h"
#include "sfmkit/optim/support_measurement.h"
#include "sfmkit/scene/projection.h"
#include "sfmkit/sensor/models.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Being above zero, the limit also rejects a point in the plane of the camera centre, where a
// projection would divide by zero.
constexpr double kMinDepth = std::numeric_limits<double>::epsilon();

// The point lies in front of the view: positive depth on the camera axis, or
// in front of the observation's bearing in spherical mode.
bool InFrontOfView(const TriangulationEstimator::PointData& point_data,
                   const TriangulationEstimator::PoseData& pose_data,
                   const Eigen::Vector3d& xyz, const bool spherical) {
  if (spherical) {
    return HasPointPositiveDepthSphere(pose_data.proj_matrix, xyz, point_data.point_normalized);
  }
  // For a matrix [R | t] the third row times (x, y, z, 1) is the camera-space z of the point.
  return pose_data.proj_matrix.row(2).dot(xyz.homogeneous()) >= kMinDepth;
}

bool HasSufficientAngle(const TriangulationEstimator::PoseData& pose_data1,
                        const TriangulationEstimator::PoseData& pose_data2,
                        const Eigen::Vector3d& xyz, const double min_tri_angle) {
  const double baseline_length_squared =
      (pose_data1.proj_center - pose_data2.proj_center).squaredNorm();
  // The limit is inclusive: an angle equal to min_tri_angle passes.
  return CalculateTriangulationAngle(baseline_length_squared, pose_data1.proj_center,
                                     pose_data2.proj_center, xyz) >= min_tri_angle;
}

}  // namespace

TriangulationEstimator::TriangulationEstimator(const double min_tri_angle,
                                               const ResidualType residual_type,
                                               const bool spherical)
    : min_tri_angle_(min_tri_angle), residual_type_(residual_type), spherical_(spherical) {
  THROW_CHECK_GE(min_tri_angle, 0);
}

void TriangulationEstimator::Estimate(const std::vector<X_t>& point_data,
                                      const std::vector<Y_t>& pose_data,
                                      std::vector<M_t>* models) const {
  THROW_CHECK_GE(point_data.size(), 2);
  THROW_CHECK_EQ(point_data.size(), pose_data.size());
  THROW_CHECK(models != nullptr);
  // Emptied before the early returns below, so that a sample without a model leaves an empty
  // vector and not an older point.
  models->clear();

  const size_t num_views = point_data.size();
  M_t xyz;
  // A minimal sample has two views and takes this branch; the joint solver serves sets of three or
  // more.
  if (num_views == 2) {
    if (!TriangulatePoint(pose_data[0].proj_matrix, pose_data[1].proj_matrix,
                          point_data[0].point_normalized, point_data[1].point_normalized, &xyz,
                          spherical_)) {
      return;
    }
  } else {
    std::vector<Matrix3x4d> proj_matrices(num_views);
    std::vector<Eigen::Vector2d> points_normalized(num_views);
    for (size_t i = 0; i < num_views; ++i) {
      proj_matrices[i] = pose_data[i].proj_matrix;
      points_normalized[i] = point_data[i].point_normalized;
    }
    if (!TriangulateMultiViewPoint(proj_matrices, points_normalized, &xyz, spherical_)) {
      return;
    }
  }

  // One view with the point behind it is enough to discard the model, however well the others
  // agree.
  for (size_t i = 0; i < num_views; ++i) {
    if (!InFrontOfView(point_data[i], pose_data[i], xyz, spherical_)) {
      return;
    }
  }
  // Visits each unordered pair once and stops at the first that is wide enough. Four views need at
  // most six tests; if no pair qualifies, the vector stays empty.
  for (size_t i = 1; i < num_views; ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (HasSufficientAngle(pose_data[i], pose_data[j], xyz, min_tri_angle_)) {
        models->push_back(xyz);
        return;
      }
    }
  }
}

void TriangulationEstimator::Residuals(const std::vector<X_t>& point_data,
                                       const std::vector<Y_t>& pose_data, const M_t& xyz,
                                       std::vector<double>* residuals) const {
  THROW_CHECK_EQ(point_data.size(), pose_data.size());
  residuals->resize(point_data.size());
  for (size_t i = 0; i < point_data.size(); ++i) {
    if (residual_type_ == ResidualType::REPROJECTION_ERROR) {
      (*residuals)[i] = CalculateSquaredReprojectionError(
          point_data[i].point, xyz, pose_data[i].proj_matrix, *pose_data[i].camera);
    } else {
      const Eigen::Vector2d& normalized = point_data[i].point_normalized;
      Eigen::Vector3d ray = spherical_ ? SphereBearing(normalized(0), normalized(1))
                                       : Eigen::Vector3d(normalized(0), normalized(1), 1);
      // With z = 1 the squared length is at least 1, so only a spherical bearing could be zero
      // here. It has no direction and is left as it is.
      if (ray.squaredNorm() > 0) ray.normalize();
      const double angle = CalculateNormalizedAngularError(ray, xyz, pose_data[i].proj_matrix);
      (*residuals)[i] = angle * angle;
    }
  }
}

void EstimateTriangulationOptions::Check() const {
  THROW_CHECK_GE(min_tri_angle, 0.0);
  ransac_options.Check();
}

bool EstimateTriangulation(const EstimateTriangulationOptions& options,
                           const std::vector<Eigen::Vector2d>& points,
                           const std::vector<Rigid3d>& cams_from_world,
                           const std::vector<const Camera*>& cameras,
                           std::vector<char>* inlier_mask, Eigen::Vector3d* xyz) {
  THROW_CHECK_NOTNULL(inlier_mask);
  THROW_CHECK_NOTNULL(xyz);
  THROW_CHECK_GE(points.size(), 2);
  THROW_CHECK_EQ(points.size(), cams_from_world.size());
  THROW_CHECK_EQ(points.size(), cameras.size());
  options.Check();
  // The loop below dereferences each camera, and PoseData keeps the raw pointer for the
  // reprojection residuals.
  for (const Camera* camera : cameras) {
    THROW_CHECK_NOTNULL(camera);
  }

  // Matrices and centres once per call, not per sample or residual pass.
  std::vector<TriangulationEstimator::PointData> point_data(points.size());
  std::vector<TriangulationEstimator::PoseData> pose_data(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    point_data[i].point = points[i];
    const std::optional<Eigen::Vector2d> normalized = cameras[i]->CamFromImg(points[i]);
    // The view keeps its slot instead of being dropped, so index i means the same view in the
    // points, the poses and the returned mask.
    point_data[i].point_normalized = normalized ? *normalized : Eigen::Vector2d::Zero();
    pose_data[i].proj_matrix = cams_from_world[i].ToMatrix();
    // The inverse pose is world_from_cam, whose translation is the place of the camera's origin in
    // the world.
    pose_data[i].proj_center = Inverse(cams_from_world[i]).translation;
    pose_data[i].camera = cameras[i];
  }

  const TriangulationEstimator estimator(options.min_tri_angle, options.residual_type,
                                         options.spherical);
  // One estimator fills both roles because Estimate accepts two views or more. The sampler
  // enumerates pairs instead of drawing them, so five views give at most ten trials.
  LORANSAC<TriangulationEstimator, TriangulationEstimator, InlierSupportMeasurer,
           CombinationSampler>
      ransac(options.ransac_options, estimator, estimator, InlierSupportMeasurer(),
             CombinationSampler(TriangulationEstimator::kMinNumSamples));
  auto report = ransac.Estimate(point_data, pose_data);
  if (!report.success) {
    return false;
  }
  *inlier_mask = std::move(report.inlier_mask);
  *xyz = report.model;
  return true;
}

}  // namespace sfmkit
