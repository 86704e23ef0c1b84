// Estimators of the absolute pose of one camera from correspondences between
// observations in its image and known world points, for the robust
// estimators of sfmkit/optim (see ransac.h for the estimator contract).
//
// Every model is cam_from_world as a 3x4 matrix [R | t]: a world point X
// lies at R * X + t in the camera frame. `Estimate` replaces the content of
// its output list with the candidates of one sample (none for a degenerate
// sample); `Residuals` resizes its output to the number of correspondences
// and writes one squared error per correspondence, the largest finite double
// where the error is undefined (a point that does not project, or lies at or
// behind the image plane), so that no threshold accepts it.
//
//  - P3PEstimator: three observations with rays; residuals in pixels through
//    the camera's projection.
//  - P3PBearingEstimator: three or more unit bearings (sphere cameras);
//    squared angular residuals. Only the first three correspondences enter
//    an estimate.
//  - FourPointPoseEstimator: four image points relative to the principal
//    point; pose and focal length, at most one model.
//  - EPnPEstimator: four or more observations with rays, one model by the
//    efficient perspective-n-point method (world points as weighted sums of
//    four control points whose camera coordinates span the null space of a
//    linear system).
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "sfmkit/geometry/rigid3.h"

namespace sfmkit {

// One observation of a pinhole-type camera.
struct Point2DWithRay {
  // The observed image point in pixels.
  Eigen::Vector2d point2D = Eigen::Vector2d::Zero();
  // Unit direction of the observation in the camera frame (the camera's
  // inverse projection of point2D); zero when that declines the point.
  Eigen::Vector3d ray = Eigen::Vector3d::Zero();
};

// Camera-frame point to image point in pixels; no value when the point has
// no image.
using ImgFromCamFunction = std::function<std::optional<Eigen::Vector2d>(const Eigen::Vector3d&)>;

// Pose with a focal length in pixels: a camera point (x, y, z) projects to
// (focal_length x / z, focal_length y / z) from the principal point, with no
// distortion.
struct PoseAndFocalLength {
  Matrix3x4d cam_from_world = Matrix3x4d::Zero();
  double focal_length = 0.0;
};

// Squared pixel distance between each observation's point2D and
// img_from_cam(R * X + t), or the largest finite double when the projection
// yields nothing. The rays take no part. Throws when the lists differ in
// length.
void ComputeSquaredPixelErrors(const std::vector<Point2DWithRay>& points2D,
                               const std::vector<Eigen::Vector3d>& points3D,
                               const Matrix3x4d& cam_from_world,
                               const ImgFromCamFunction& img_from_cam,
                               std::vector<double>* residuals);

class P3PEstimator {
 public:
  using X_t = Point2DWithRay;
  using Y_t = Eigen::Vector3d;
  using M_t = Matrix3x4d;

  static constexpr size_t kMinNumSamples = 3;

  // The projection scores the residuals only.
  explicit P3PEstimator(ImgFromCamFunction img_from_cam);

  // Up to four poses from the rays of exactly three observations (their
  // image points take no part). Throws on other counts or a null list.
  void Estimate(const std::vector<X_t>& points2D, const std::vector<Y_t>& points3D,
                std::vector<M_t>* cams_from_world) const;

  void Residuals(const std::vector<X_t>& points2D, const std::vector<Y_t>& points3D,
                 const M_t& cam_from_world, std::vector<double>* residuals) const;

 private:
  ImgFromCamFunction img_from_cam_;
};

class P3PBearingEstimator {
 public:
  using X_t = Eigen::Vector3d;
  using Y_t = Eigen::Vector3d;
  using M_t = Matrix3x4d;

  static constexpr size_t kMinNumSamples = 3;

  // Up to four poses from the first three bearings. Fewer than three
  // bearings end the process; lists of different length or a null list
  // throw.
  static void Estimate(const std::vector<X_t>& bearings3D, const std::vector<Y_t>& points3D,
                       std::vector<M_t>* cams_from_world);

  // Squared angles between bearings and point directions.
  static void Residuals(const std::vector<X_t>& bearings3D, const std::vector<Y_t>& points3D,
                        const M_t& cam_from_world, std::vector<double>* residuals);
};

class FourPointPoseEstimator {
 public:
  using X_t = Eigen::Vector2d;
  using Y_t = Eigen::Vector3d;
  using M_t = PoseAndFocalLength;

  static constexpr size_t kMinNumSamples = 4;

  // At most one pose with focal length from exactly four image points
  // (relative to the principal point) and world points. Throws on other
  // counts or a null list.
  static void Estimate(const std::vector<X_t>& points2D, const std::vector<Y_t>& points3D,
                       std::vector<M_t>* models);

  // Squared distance between the model's projection and each point; the
  // largest finite double at depths not above machine epsilon. Lists of
  // different length end the process.
  static void Residuals(const std::vector<X_t>& points2D, const std::vector<Y_t>& points3D,
                        const M_t& model, std::vector<double>* residuals);
};

class EPnPEstimator {
 public:
  using X_t = Point2DWithRay;
  using Y_t = Eigen::Vector3d;
  using M_t = Matrix3x4d;

  static constexpr size_t kMinNumSamples = 4;

  // The projection chooses among the candidate poses of a solve and scores
  // the residuals.
  explicit EPnPEstimator(ImgFromCamFunction img_from_cam);

  // One pose from the rays of four or more observations, none when the world
  // points do not span three dimensions. The rays may have any non-zero
  // length; a zero ray drops out of the linear system. Throws on fewer than
  // four observations, lists of different length or a null list.
  void Estimate(const std::vector<X_t>& points2D, const std::vector<Y_t>& points3D,
                std::vector<M_t>* cams_from_world);

  void Residuals(const std::vector<X_t>& points2D, const std::vector<Y_t>& points3D,
                 const M_t& cam_from_world, std::vector<double>* residuals) const;

 private:
  bool ComputePose(Matrix3x4d* cam_from_world);
  void ChooseControlPoints();
  bool ComputeBarycentricCoordinates();
  Eigen::Matrix<double, Eigen::Dynamic, 12> ComputeM() const;
  double ComputeRT(const Eigen::Matrix<double, 12, 12>& Ut, const Eigen::Vector4d& betas,
                   Eigen::Matrix3d* R, Eigen::Vector3d* t);

  ImgFromCamFunction img_from_cam_;

  // Views of the inputs of the current solve.
  const std::vector<Point2DWithRay>* points2D_ = nullptr;
  const std::vector<Eigen::Vector3d>* points3D_ = nullptr;
  // Working state of the current solve.
  std::vector<Eigen::Vector3d> control_points_world_;
  std::vector<Eigen::Vector4d> alphas_;
  std::vector<Eigen::Vector3d> control_points_camera_;
  std::vector<Eigen::Vector3d> points_camera_;
};

}  // namespace sfmkit
