#include "sfmkit/estimators/pose.h"

#include <cmath>
#include <optional>
#include <utility>

#include "sfmkit/estimators/absolute_pose.h"
#include "sfmkit/estimators/essential_matrix.h"
#include "sfmkit/geometry/essential_matrix.h"
#include "sfmkit/optim/loransac.h"
#include "sfmkit/optim/random_sampler.h"
#include "sfmkit/optim/ransac.h"
#include "sfmkit/optim/support_measurement.h"
#include "sfmkit/sensor/models.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Writes the outputs of a successful absolute-pose run.
template <typename Report>
void TakeAbsolutePoseReport(Report* report, const Matrix3x4d& cam_from_world,
                            Rigid3d* pose, size_t* num_inliers, std::vector<char>* inlier_mask) {
  pose->rotation = Eigen::Quaterniond(Eigen::Matrix3d(cam_from_world.leftCols<3>()));
  pose->translation = cam_from_world.col(3);
  *num_inliers = report->support.num_inliers;
  *inlier_mask = std::move(report->inlier_mask);
}

}  // namespace

bool EstimateAbsolutePose(const AbsolutePoseEstimationOptions& options,
                          const std::vector<Eigen::Vector2d>& points2D,
                          const std::vector<Eigen::Vector3d>& points3D,
                          Rigid3d* cam_from_world, Camera* camera, size_t* num_inliers,
                          std::vector<char>* inlier_mask) {
  THROW_CHECK_EQ(points2D.size(), points3D.size());
  options.ransac_options.Check();

  *num_inliers = 0;
  inlier_mask->clear();

  if (options.estimate_focal_length) {
    const std::span<const size_t> pp_idxs = camera->PrincipalPointIdxs();
    const Eigen::Vector2d principal_point(camera->params[pp_idxs[0]],
                                          camera->params[pp_idxs[1]]);
    std::vector<Eigen::Vector2d> centred(points2D.size());
    for (size_t i = 0; i < points2D.size(); ++i) centred[i] = points2D[i] - principal_point;

    RANSAC<FourPointPoseEstimator> ransac(options.ransac_options);
    auto report = ransac.Estimate(centred, points3D);
    if (!report.success) return false;
    for (const size_t idx : camera->FocalLengthIdxs()) {
      camera->params[idx] = report.model.focal_length;
    }
    TakeAbsolutePoseReport(&report, report.model.cam_from_world, cam_from_world, num_inliers,
                           inlier_mask);
    return true;
  }

  if (camera->model_id == CameraModelId::kSphereCamera) {
    std::vector<Eigen::Vector3d> bearings(points2D.size(), Eigen::Vector3d::Zero());
    for (size_t i = 0; i < points2D.size(); ++i) {
      const std::optional<Eigen::Vector2d> uv = camera->CamFromImg(points2D[i]);
      if (!uv) continue;
      Eigen::Vector3d bearing = SphereBearing(uv->x(), uv->y());
      if (bearing.squaredNorm() > 0.0) bearing.normalize();
      bearings[i] = bearing;
    }
    LORANSAC<P3PBearingEstimator, P3PBearingEstimator> ransac(options.ransac_options);
    auto report = ransac.Estimate(bearings, points3D);
    if (!report.success) return false;
    TakeAbsolutePoseReport(&report, report.model, cam_from_world, num_inliers, inlier_mask);
    return true;
  }

  std::vector<Point2DWithRay> observations(points2D.size());
  for (size_t i = 0; i < points2D.size(); ++i) {
    observations[i].point2D = points2D[i];
    const std::optional<Eigen::Vector2d> cam_point = camera->CamFromImg(points2D[i]);
    observations[i].ray =
        cam_point ? cam_point->homogeneous().normalized() : Eigen::Vector3d::Zero();
  }
  const ImgFromCamFunction img_from_cam = [camera](const Eigen::Vector3d& point) {
    return camera->ImgFromCam(point);
  };
  LORANSAC<P3PEstimator, EPnPEstimator> ransac(
      options.ransac_options, P3PEstimator(img_from_cam), EPnPEstimator(img_from_cam),
      InlierSupportMeasurer(), RandomSampler(P3PEstimator::kMinNumSamples));
  auto report = ransac.Estimate(observations, points3D);
  if (!report.success) return false;
  TakeAbsolutePoseReport(&report, report.model, cam_from_world, num_inliers, inlier_mask);
  return true;
}

void AbsolutePoseRefinementOptions::Check() const {
  THROW_CHECK_GE(gradient_tolerance, 0.0);
  THROW_CHECK_GE(max_num_iterations, 0);
  // A scale of 0 would make the Cauchy loss divide by zero.
  THROW_CHECK_GT(loss_function_scale, 0.0);
}

bool EstimateRelativePose(const RANSACOptions& ransac_options,
                          const std::vector<Eigen::Vector3d>& cam_rays1,
                          const std::vector<Eigen::Vector3d>& cam_rays2, Rigid3d* cam2_from_cam1,
                          size_t* num_inliers, std::vector<char>* inlier_mask) {
  THROW_CHECK_EQ(cam_rays1.size(), cam_rays2.size());

  LORANSAC<FivePointEssentialMatrixEstimator, FivePointEssentialMatrixEstimator> ransac(
      ransac_options,
      RandomSampler(FivePointEssentialMatrixEstimator::kMinNumSamples));
  auto report = ransac.Estimate(cam_rays1, cam_rays2);
  if (!report.success) return false;

  std::vector<Eigen::Vector3d> inliers1;
  std::vector<Eigen::Vector3d> inliers2;
  inliers1.reserve(report.support.num_inliers);
  inliers2.reserve(report.support.num_inliers);
  for (size_t i = 0; i < cam_rays1.size(); ++i) {
    if (report.inlier_mask[i]) {
      inliers1.push_back(cam_rays1[i]);
      inliers2.push_back(cam_rays2[i]);
    }
  }

  Rigid3d pose;
  std::vector<Eigen::Vector3d> points3D;
  PoseFromEssentialMatrix(report.model, inliers1, inliers2, &pose, &points3D);
  // Outputs are written only for a usable pose: finite, with at least one
  // point in front of both cameras.
  if (!pose.rotation.coeffs().allFinite() || !pose.translation.allFinite() ||
      points3D.empty()) {
    return false;
  }
  *cam2_from_cam1 = pose;
  *num_inliers = report.support.num_inliers;
  *inlier_mask = std::move(report.inlier_mask);
  return true;
}

}  // namespace sfmkit
