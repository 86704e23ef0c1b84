// Robust triangulation of one track: the observations of a single scene
// point in several posed images give a 3D point and the views that agree
// with it.
//
// TriangulationEstimator is a model estimator for the robust-estimation
// templates of sfmkit/optim/ransac.h. One sample element is one view: its
// observation (X side, PointData) and its pose and camera (Y side,
// PoseData). The model is the world point. A minimal sample is two views.
// An estimate triangulates linearly and accepts the point only when it lies
// in front of every sampled view and some pair of the sampled views sees it
// under at least min_tri_angle radians; otherwise it yields no model.
//
// EstimateTriangulation runs locally optimised RANSAC over all pairs of
// views, enumerated in lexicographic order, so that a call never depends on
// the random generator and tries at most n(n-1)/2 pairs for n views.
//
// In spherical mode every normalised observation is a pair of normalised
// sphere coordinates (u, v) of a SPHERE_CAMERA (see SphereBearing) instead of
// a point on the camera plane z = 1.
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/geometry/rigid3.h"
#include "sfmkit/optim/ransac.h"
#include "sfmkit/scene/camera.h"

namespace sfmkit {

class TriangulationEstimator {
 public:
  // The error that judges one observation of a candidate point.
  enum class ResidualType {
    // Squared angle in radians between the observation's viewing ray and the
    // direction of the point in the camera.
    ANGULAR_ERROR = 0,
    // Squared reprojection error in pixels (for a SPHERE_CAMERA its
    // pixel-scaled angular form); the largest double when the camera cannot
    // project the point, e.g. when the point lies behind the view.
    REPROJECTION_ERROR = 1,
  };

  struct PointData {
    // The observation in pixels.
    Eigen::Vector2d point = Eigen::Vector2d::Zero();
    // The observation on the camera plane z = 1, or its normalised sphere
    // coordinates in spherical mode.
    Eigen::Vector2d point_normalized = Eigen::Vector2d::Zero();
  };

  struct PoseData {
    // cam_from_world as the 3x4 matrix [R | t].
    Matrix3x4d proj_matrix = Matrix3x4d::Zero();
    // The camera centre in world coordinates, -R^T t.
    Eigen::Vector3d proj_center = Eigen::Vector3d::Zero();
    // Not owned; must outlive the estimator's calls.
    const Camera* camera = nullptr;
  };

  using X_t = PointData;
  using Y_t = PoseData;
  using M_t = Eigen::Vector3d;

  static constexpr size_t kMinNumSamples = 2;

  // Throws when min_tri_angle is negative.
  TriangulationEstimator(double min_tri_angle, ResidualType residual_type,
                         bool spherical = false);

  // Empties *models and appends the triangulated point when it passes the
  // depth test in every given view and the angle test for some pair. Two
  // views are triangulated from their pair; more views jointly. Throws for
  // fewer than two views, lists of different lengths or a null *models.
  void Estimate(const std::vector<X_t>& point_data, const std::vector<Y_t>& pose_data,
                std::vector<M_t>* models) const;

  // One residual of the residual type per view for the point xyz.
  void Residuals(const std::vector<X_t>& point_data, const std::vector<Y_t>& pose_data,
                 const M_t& xyz, std::vector<double>* residuals) const;

 private:
  double min_tri_angle_;
  ResidualType residual_type_;
  bool spherical_;
};

struct EstimateTriangulationOptions {
  // Smallest triangulation angle in radians that some pair of views must
  // reach; 0 accepts any point in front of the views.
  double min_tri_angle = 0.0;
  TriangulationEstimator::ResidualType residual_type =
      TriangulationEstimator::ResidualType::ANGULAR_ERROR;
  // max_error is the inlier threshold in the residual's unit: radians for
  // the angular error, pixels for the reprojection error.
  RANSACOptions ransac_options;
  // The observations are images of SPHERE_CAMERAs, triangulated by bearing.
  bool spherical = false;

  // Throws on a negative min_tri_angle or invalid RANSAC options.
  void Check() const;
};

// Triangulates the point seen at points[i] (pixels) by the view with pose
// cams_from_world[i] and camera cameras[i]. True when a point with at least
// two inlier views was found; then *inlier_mask holds one byte per view (1
// for an inlier) and *xyz the point. False leaves both outputs untouched. An
// observation that the camera cannot un-project is taken as the centre of
// the camera plane (normalised point (0, 0)). Throws on null outputs or
// cameras, fewer than two views, lists of different lengths or invalid
// options.
bool EstimateTriangulation(const EstimateTriangulationOptions& options,
                           const std::vector<Eigen::Vector2d>& points,
                           const std::vector<Rigid3d>& cams_from_world,
                           const std::vector<const Camera*>& cameras,
                           std::vector<char>* inlier_mask, Eigen::Vector3d* xyz);

}  // namespace sfmkit
