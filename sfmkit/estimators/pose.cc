/*
 * Estimates camera poses robustly and refines them. EstimateAbsolutePose picks one of three RANSAC
 * setups from the options and the camera model, and delivers a pose with an inlier mask.
 * RefineAbsolutePose can take both as its starting point: it builds a Ceres problem over the pose
 * and the camera parameters and passes it to SolvePoseRefinementProblem. EstimateRelativePose
 * stands apart, working on two lists of rays through an essential matrix. Masks and point lists
 * are parallel throughout, so index i means the same observation in each.
 */
#include "sfmkit/estimators/pose.h"

#include <ceres/ceres.h>

#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "sfmkit/estimators/absolute_pose.h"
#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/estimators/essential_matrix.h"
#include "sfmkit/estimators/reprojection_costs.h"
#include "sfmkit/geometry/essential_matrix.h"
#include "sfmkit/optim/loransac.h"
#include "sfmkit/optim/random_sampler.h"
#include "sfmkit/optim/ransac.h"
#include "sfmkit/optim/support_measurement.h"
#include "sfmkit/sensor/models.h"
#include "sfmkit/sensor/sphere_camera.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Writes the outputs of a successful absolute-pose run.
template <typename Report>
void TakeAbsolutePoseReport(Report* report, const Matrix3x4d& cam_from_world, Rigid3d* pose,
                            size_t* num_inliers, std::vector<char>* inlier_mask) {
  // The left 3x3 block must already be a rotation, since the quaternion conversion does not make
  // it one. The mask is moved out below, so the report's mask must not be read after this call.
  pose->rotation = Eigen::Quaterniond(Eigen::Matrix3d(cam_from_world.leftCols<3>()));
  pose->translation = cam_from_world.col(3);
  *num_inliers = report->support.num_inliers;
  *inlier_mask = std::move(report->inlier_mask);
}

}  // namespace

// Focal length estimation is tested first and so takes precedence over the camera model. When
// RANSAC fails, the result is false with zero inliers and an empty mask, and neither the pose nor
// the camera has been changed.
bool EstimateAbsolutePose(const AbsolutePoseEstimationOptions& options,
                          const std::vector<Eigen::Vector2d>& points2D,
                          const std::vector<Eigen::Vector3d>& points3D, Rigid3d* cam_from_world,
                          Camera* camera, size_t* num_inliers, std::vector<char>* inlier_mask) {
  THROW_CHECK_EQ(points2D.size(), points3D.size());
  options.ransac_options.Check();

  *num_inliers = 0;
  inlier_mask->clear();

  if (options.estimate_focal_length) {
    const std::span<const size_t> pp_idxs = camera->PrincipalPointIdxs();
    const Eigen::Vector2d principal_point(camera->params[pp_idxs[0]], camera->params[pp_idxs[1]]);
    std::vector<Eigen::Vector2d> centred(points2D.size());
    // The focal length solver gets pixels relative to the principal point: with the centre at
    // (640, 480), the point (700, 500) becomes (60, 20). Only this shift is applied; the camera's
    // extra parameters are not used here.
    for (size_t i = 0; i < points2D.size(); ++i) centred[i] = points2D[i] - principal_point;

    RANSAC<FourPointPoseEstimator> ransac(options.ransac_options);
    auto report = ransac.Estimate(centred, points3D);
    if (!report.success) return false;
    // A model with separate focal lengths per axis gets the same value in each.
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
      // A point that cannot be unprojected keeps its zero bearing instead of being dropped, so
      // that indices still match points3D and the inlier mask.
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

  // Each observation carries both the pixel and its viewing ray, as the estimators below also
  // receive the projection function.
  std::vector<Point2DWithRay> observations(points2D.size());
  for (size_t i = 0; i < points2D.size(); ++i) {
    observations[i].point2D = points2D[i];
    const std::optional<Eigen::Vector2d> cam_point = camera->CamFromImg(points2D[i]);
    // The ray is (u, v, 1) scaled to unit length, so (0.75, 0) becomes (0.6, 0, 0.8). As above, a
    // failed unprojection leaves a zero ray to keep the lists aligned.
    observations[i].ray =
        cam_point ? cam_point->homogeneous().normalized() : Eigen::Vector3d::Zero();
  }
  // Captures the pointer, not a copy of the camera, so the camera must stay alive and unchanged
  // while RANSAC runs.
  const ImgFromCamFunction img_from_cam = [camera](const Eigen::Vector3d& point) {
    return camera->ImgFromCam(point);
  };
  // P3P solves the minimal samples, and the sampler's size must match it; EPnP is the estimator
  // for local optimisation on larger sets.
  LORANSAC<P3PEstimator, EPnPEstimator> ransac(options.ransac_options, P3PEstimator(img_from_cam),
                                               EPnPEstimator(img_from_cam), InlierSupportMeasurer(),
                                               RandomSampler(P3PEstimator::kMinNumSamples));
  auto report = ransac.Estimate(observations, points3D);
  if (!report.success) return false;
  TakeAbsolutePoseReport(&report, report.model, cam_from_world, num_inliers, inlier_mask);
  return true;
}

// Zero is accepted for the tolerance and the iteration count, but not for the loss scale.
void AbsolutePoseRefinementOptions::Check() const {
  THROW_CHECK_GE(gradient_tolerance, 0.0);
  THROW_CHECK_GE(max_num_iterations, 0);
  // A scale of 0 would make the Cauchy loss divide by zero.
  THROW_CHECK_GT(loss_function_scale, 0.0);
}

// Refines the pose and, if asked, some camera parameters in place, from the points with a non-zero
// mask entry. The 3D points are constants inside the cost functions and do not move.
bool RefineAbsolutePose(const AbsolutePoseRefinementOptions& options,
                        const std::vector<char>& inlier_mask,
                        const std::vector<Eigen::Vector2d>& points2D,
                        const std::vector<Eigen::Vector3d>& points3D, Rigid3d* cam_from_world,
                        Camera* camera) {
  THROW_CHECK_EQ(inlier_mask.size(), points2D.size());
  THROW_CHECK_EQ(points2D.size(), points3D.size());
  options.Check();
  // The cost functions read the camera's whole parameter block.
  THROW_CHECK(camera->VerifyParams());

  const bool is_sphere = camera->model_id == CameraModelId::kSphereCamera;
  // Sphere cameras keep their focal length whatever the options say. Their observed bearings are
  // computed once, before the solve, and would not follow a change.
  const bool refine_focal_length = options.refine_focal_length && !is_sphere;

  // Shared by every residual block and owned here, not by the problem.
  const auto loss_function = std::make_unique<ceres::CauchyLoss>(options.loss_function_scale);

  // The quaternion manifold preserves the norm but does not restore it, so the solve has to start
  // from a unit quaternion.
  cam_from_world->rotation = QuaternionNormalizedIfNonZero(cam_from_world->rotation);
  // Ceres writes straight through these three pointers, so the pose must stay in place and params
  // must not be resized until the solve is over.
  double* rotation = cam_from_world->rotation.coeffs().data();
  double* translation = cam_from_world->translation.data();
  double* camera_params = camera->params.data();

  ceres::Problem::Options problem_options;
  // Otherwise the problem would delete the loss and the unique_ptr would delete it again. Cost
  // functions and manifolds keep the default, by which the problem frees them.
  problem_options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);

  for (size_t i = 0; i < points2D.size(); ++i) {
    if (!inlier_mask[i]) continue;
    ceres::CostFunction* cost_function = nullptr;
    if (is_sphere) {
      cost_function = CreateSphericalReprojErrorConstantPoint3DCostFunction(
          camera->model_id,
          SphereBearingFromImagePoint(*camera, points2D[i], options.sphere_weighting_mode),
          points3D[i]);
    } else {
      cost_function =
          CreateReprojErrorConstantPoint3DCostFunction(camera->model_id, points2D[i], points3D[i]);
    }
    problem.AddResidualBlock(cost_function, loss_function.get(), rotation, translation,
                             camera_params);
  }

  // Ceres learns of a parameter block only through a residual block. With no inliers the calls
  // below would name unknown blocks and abort.
  if (problem.NumResiduals() > 0) {
    // This manifold expects the x, y, z, w order in which Eigen stores coeffs().
    problem.SetManifold(rotation, new ceres::EigenQuaternionManifold);
    if (refine_focal_length || options.refine_extra_params) {
      // Indices held constant; the lists never share an index.
      std::vector<int> constant_params;
      // The principal point is held constant in every configuration.
      for (const size_t idx : camera->PrincipalPointIdxs()) {
        constant_params.push_back(static_cast<int>(idx));
      }
      if (!refine_focal_length) {
        for (const size_t idx : camera->FocalLengthIdxs()) {
          constant_params.push_back(static_cast<int>(idx));
        }
      }
      if (!options.refine_extra_params) {
        for (const size_t idx : camera->ExtraParamsIdxs()) {
          constant_params.push_back(static_cast<int>(idx));
        }
      } else if (camera->model_id == CameraModelId::kScaramuzza) {
        // The model's last two stretch parameters stay fixed.
        constant_params.push_back(7);
        constant_params.push_back(8);
      }
      // With parameters f, cx, cy and no extra ones, asking only for extra parameters fixes
      // indices 1, 2 and 0, which is all three, so the whole block becomes constant. With f, cx,
      // cy, k and only the focal length refined, 1, 2 and 3 are fixed and f stays free.
      if (constant_params.size() == camera->params.size()) {
        problem.SetParameterBlockConstant(camera_params);
      } else {
        problem.SetManifold(
            camera_params,
            new ceres::SubsetManifold(static_cast<int>(camera->params.size()), constant_params));
      }
    } else {
      problem.SetParameterBlockConstant(camera_params);
    }
  }

  return SolvePoseRefinementProblem(options, "Pose refinement report", &problem);
}

// Solves a problem the caller has built and still owns; results land in the caller's parameter
// blocks. Dense QR suits the few unknowns of a single pose.
bool SolvePoseRefinementProblem(const AbsolutePoseRefinementOptions& options,
                                const std::string& title, ceres::Problem* problem) {
  ceres::Solver::Options solver_options;
  solver_options.gradient_tolerance = options.gradient_tolerance;
  solver_options.max_num_iterations = options.max_num_iterations;
  solver_options.linear_solver_type = ceres::DENSE_QR;
  solver_options.dense_linear_algebra_library_type = ceres::EIGEN;
  solver_options.logging_type = ceres::SILENT;
  solver_options.minimizer_progress_to_stdout = false;
  solver_options.num_threads = 1;

  ceres::Solver::Summary summary;
  ceres::Solve(solver_options, problem, &summary);
  if (options.print_summary) PrintSolverSummary(summary, title);
  // Also true when the solver stops at the iteration limit without converging, so true does not
  // mean converged.
  return summary.IsSolutionUsable();
}

// Unlike EstimateAbsolutePose, this does not reset its outputs: after a return of false they hold
// whatever the caller put there.
bool EstimateRelativePose(const RANSACOptions& ransac_options,
                          const std::vector<Eigen::Vector3d>& cam_rays1,
                          const std::vector<Eigen::Vector3d>& cam_rays2, Rigid3d* cam2_from_cam1,
                          size_t* num_inliers, std::vector<char>* inlier_mask) {
  THROW_CHECK_EQ(cam_rays1.size(), cam_rays2.size());

  // The five-point solver serves both the minimal samples and the local optimisation.
  LORANSAC<FivePointEssentialMatrixEstimator, FivePointEssentialMatrixEstimator> ransac(
      ransac_options, RandomSampler(FivePointEssentialMatrixEstimator::kMinNumSamples));
  auto report = ransac.Estimate(cam_rays1, cam_rays2);
  if (!report.success) return false;

  // Both rays of an inlier are pushed together, so the two compacted lists stay paired.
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
  // An essential matrix allows four combinations of rotation and translation, and the inlier rays
  // are needed to choose between them. It fixes the translation only up to scale. The result goes
  // into a local pose, so the caller's stays untouched until the test below passes.
  PoseFromEssentialMatrix(report.model, inliers1, inliers2, &pose, &points3D);
  // Outputs are written only for a usable pose: finite, with at least one
  // point in front of both cameras.
  if (!pose.rotation.coeffs().allFinite() || !pose.translation.allFinite() || points3D.empty()) {
    return false;
  }
  *cam2_from_cam1 = pose;
  *num_inliers = report.support.num_inliers;
  *inlier_mask = std::move(report.inlier_mask);
  // The inlier count and mask describe the support of the essential matrix, not the number of
  // points triangulated in front of both cameras.
  return true;
}

}  // namespace sfmkit
