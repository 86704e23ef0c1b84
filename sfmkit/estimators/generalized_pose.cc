/*
 * Estimates and refines poses of a multi-camera rig from pixel observations. The two estimators
 * check their input, turn pixels into rays or bearings, and run a robust loop chosen by the camera
 * model and, for relative poses, by whether the cameras used share a centre. Only the generalized
 * relative path then refines its result here, by a Ceres problem over the inliers, and recounts
 * them. Two further refinements stand apart: one recovers the length of a relative translation in
 * closed form, the other adjusts an absolute pose and optionally the intrinsics. Camera indices
 * select entries of both cams_from_rig and cameras, so these lists must run in parallel.
 */
#include "sfmkit/estimators/generalized_pose.h"

#include <ceres/ceres.h>

#include <algorithm>
#include <memory>
#include <numbers>
#include <tuple>
#include <utility>

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/estimators/reprojection_costs.h"
#include "sfmkit/geometry/essential_matrix.h"
#include "sfmkit/optim/random_sampler.h"
#include "sfmkit/sensor/models.h"
#include "sfmkit/sensor/sphere_camera.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// The first camera decides for the whole rig. The list must not be empty, which CheckRigCameras
// establishes before the estimators ask.
bool IsSphereRig(const std::vector<Camera>& cameras) {
  return cameras[0].model_id == CameraModelId::kSphereCamera;
}

// Unit ray (x, y, 1) / |(x, y, 1)| of the pixel's normalised image-plane
// point; zero when the camera model declines the pixel.
Eigen::Vector3d CameraRay(const Camera& camera, const Eigen::Vector2d& point2D) {
  const std::optional<Eigen::Vector2d> cam_point = camera.CamFromImg(point2D);
  // (x, y, 1) has a length of at least 1, so a zero vector cannot come from an accepted pixel and
  // can serve as a marker; RefineGeneralizedRelativeScale tests for it.
  return cam_point ? Eigen::Vector3d(cam_point->homogeneous().normalized())
                   : Eigen::Vector3d::Zero();
}

// Unit bearing of the pixel's normalised spherical coordinates; zero when
// the camera model declines the pixel.
Eigen::Vector3d CameraBearing(const Camera& camera, const Eigen::Vector2d& point2D) {
  const std::optional<Eigen::Vector2d> uv = camera.CamFromImg(point2D);
  return uv ? SphereBearing(uv->x(), uv->y()) : Eigen::Vector3d::Zero();
}

// A camera-frame direction in the rig's orientation; the camera's position
// in the rig plays no part.
Eigen::Vector3d RotateIntoRig(const Rigid3d& cam_from_rig, const Eigen::Vector3d& v) {
  // The stored rotation goes from rig to camera, hence the inverse.
  return RotateByQuaternion(QuaternionInverse(cam_from_rig.rotation), v);
}

// Keeps each ray in its own camera's frame and stores the camera's rig pose beside it, since the
// generalized solvers need the centre of each ray as well as its direction. Ray i belongs to point
// i.
std::vector<RigRay> MakeRigRays(const std::vector<Eigen::Vector2d>& points2D,
                                const std::vector<size_t>& camera_idxs,
                                const std::vector<Rigid3d>& cams_from_rig,
                                const std::vector<Camera>& cameras) {
  std::vector<RigRay> rays(points2D.size());
  for (size_t i = 0; i < points2D.size(); ++i) {
    const size_t c = camera_idxs[i];
    rays[i].cam_from_rig = cams_from_rig[c];
    rays[i].ray_in_cam = CameraRay(cameras[c], points2D[i]);
  }
  return rays;
}

// Sampson error of one ray pair of two rig positions under rig2_from_rig1
// (quaternion x, y, z, w and translation): the pair's cameras give
// cam2_from_cam1 = cam2_from_rig2 * rig2_from_rig1 * rig1_from_cam1 and the
// essential matrix [t]x R, whose scale the error does not depend on.
class RigPairSampsonCostFunctor {
 public:
  // Precomputes what does not depend on the unknown pose. A point X1 of camera 1 is R1^T X1 + c1
  // in rig 1, so the inverse rotation and the centre c1 are stored for the first camera, and the
  // pose as given for the second.
  RigPairSampsonCostFunctor(const RigRay& ray1, const RigRay& ray2)
      : rig1_from_cam1_rotation_(
            Eigen::Matrix3d(QuaternionInverse(ray1.cam_from_rig.rotation))),
        centre1_(Inverse(ray1.cam_from_rig).translation),
        cam2_from_rig2_rotation_(Eigen::Matrix3d(ray2.cam_from_rig.rotation)),
        cam2_from_rig2_translation_(ray2.cam_from_rig.translation),
        x1_(ray1.ray_in_cam),
        x2_(ray2.ray_in_cam) {}

  // Templated so that Ceres can evaluate it with plain doubles as well as with its derivative
  // type.
  template <typename T>
  bool operator()(const T* rotation, const T* translation, T* residual) const {
    // toRotationMatrix expects a unit quaternion; RefineGeneralizedRelativePose normalises the
    // start value and sets a quaternion manifold.
    const Eigen::Matrix<T, 3, 3> rig2_from_rig1 =
        Eigen::Map<const Eigen::Quaternion<T>>(rotation).toRotationMatrix();
    const Eigen::Map<const Eigen::Matrix<T, 3, 1>> t_rig(translation);
    const Eigen::Matrix<T, 3, 3> R =
        cam2_from_rig2_rotation_.cast<T>() * rig2_from_rig1 * rig1_from_cam1_rotation_.cast<T>();
    // From X2 = R2 (R (R1^T X1 + c1) + t_rig) + t2: the part without X1 is the translation between
    // the two cameras. Through c1 and t2 the length of t_rig matters, unlike for a single central
    // camera.
    const Eigen::Matrix<T, 3, 1> t =
        cam2_from_rig2_rotation_.cast<T>() * (rig2_from_rig1 * centre1_.cast<T>() + t_rig) +
        cam2_from_rig2_translation_.cast<T>();
    Eigen::Matrix<T, 3, 3> t_cross;
    t_cross << T(0), -t(2), t(1), t(2), T(0), -t(0), -t(1), t(0), T(0);
    const Eigen::Matrix<T, 3, 3> E = t_cross * R;
    // a is the epipolar line of x1 in the second camera, b that of x2 in the first.
    const Eigen::Matrix<T, 3, 1> a = E * x1_.cast<T>();
    const Eigen::Matrix<T, 3, 1> b = E.transpose() * x2_.cast<T>();
    // Signed and not squared, as Ceres squares residuals itself. For R = I, t = (1, 0, 0), x1 =
    // (0, 0, 1) and x2 = (0, 0.6, 0.8): a = (0, -1, 0), b = (0, 0.8, -0.6), and the residual is
    // -0.6 / sqrt(1 + 0.64), about -0.47.
    residual[0] = x2_.cast<T>().dot(a) / ceres::sqrt(a(0) * a(0) + a(1) * a(1) +
                                                     b(0) * b(0) + b(1) * b(1));
    return true;
  }

 private:
  // Constants of the pair, held as doubles and cast to T at each evaluation, so they carry no
  // derivatives.
  Eigen::Matrix3d rig1_from_cam1_rotation_;
  // Centre of the first camera in the frame of rig 1.
  Eigen::Vector3d centre1_;
  Eigen::Matrix3d cam2_from_rig2_rotation_;
  Eigen::Vector3d cam2_from_rig2_translation_;
  // Rays in the frames of their own cameras, not of the rig.
  Eigen::Vector3d x1_;
  Eigen::Vector3d x2_;
};

}  // namespace

// Has to run before cameras[0] is read or an index is used. It covers the index values and the two
// camera lists, not the length of camera_idxs.
void CheckRigCameras(const std::vector<size_t>& camera_idxs,
                     const std::vector<Rigid3d>& cams_from_rig,
                     const std::vector<Camera>& cameras) {
  THROW_CHECK(!cameras.empty());
  THROW_CHECK_EQ(cams_from_rig.size(), cameras.size());
  // An empty list has no largest index; the callers then find no
  // correspondence and return false.
  if (!camera_idxs.empty()) {
    // Checking the largest index is enough, because a size_t cannot be negative.
    const auto max_camera_idx = std::max_element(camera_idxs.begin(), camera_idxs.end());
    THROW_CHECK_LT(*max_camera_idx, cameras.size());
  }
}

// Looks just at the cameras that occur in camera_idxs, so an unused camera with another centre
// does not matter. camera_idxs must not be empty, as distinct[0] is read unconditionally.
bool AllCamerasShareCenter(const std::vector<size_t>& camera_idxs,
                           const std::vector<Rigid3d>& cams_from_rig) {
  std::vector<size_t> distinct = camera_idxs;
  // unique removes adjacent duplicates only, hence the sort; each camera's centre is then computed
  // once.
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const Eigen::Vector3d centre0 = Inverse(cams_from_rig[distinct[0]]).translation;
  for (size_t k = 1; k < distinct.size(); ++k) {
    const Eigen::Vector3d centre = Inverse(cams_from_rig[distinct[k]]).translation;
    // The tolerance is relative to the shorter of the two vectors. If one centre is the rig origin
    // the allowance is 1e-6 * 0, so only an identical centre passes.
    if (!centre.isApprox(centre0, 1e-6)) return false;
  }
  return true;
}

// Averages over observations, not cameras, so a camera with more points weighs more: three points
// at 0.01 and one at 0.02 give 0.0125. An empty list would divide 0 by 0; the absolute estimator
// returns before that.
double MeanCamFromImgThreshold(const std::vector<size_t>& camera_idxs,
                               const std::vector<Camera>& cameras, const double max_error_px) {
  THROW_CHECK_GT(max_error_px, 0.0);
  double sum = 0.0;
  for (const size_t c : camera_idxs) {
    sum += CameraModelCamFromImgThreshold(cameras[c].model_id, cameras[c].params, max_error_px);
  }
  return sum / static_cast<double>(camera_idxs.size());
}

// Gives coinciding points the same id, so that the support measurer can count a repeated world
// point once. An id is the sorted position of the first point in its group, so ids may have gaps:
// for points A, B, A with A sorting before B, the ids are 0, 2, 0.
std::vector<size_t> ComputeUniquePointIds(const std::vector<Eigen::Vector3d>& points3D) {
  std::vector<size_t> order(points3D.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices instead of points, to keep the way back to the input order; identical points
  // become neighbours.
  std::sort(order.begin(), order.end(), [&](const size_t a, const size_t b) {
    const Eigen::Vector3d& p = points3D[a];
    const Eigen::Vector3d& q = points3D[b];
    return std::tie(p.x(), p.y(), p.z()) < std::tie(q.x(), q.y(), q.z());
  });
  std::vector<size_t> ids(points3D.size());
  size_t head = 0;  // position in `order` of the current run's first point
  for (size_t k = 0; k < order.size(); ++k) {
    // Compared with the head of the run and not with the previous point, so a chain of tiny steps
    // cannot stretch a group without limit.
    if (!points3D[order[k]].isApprox(points3D[order[head]], 1e-5)) head = k;
    ids[order[k]] = head;
  }
  return ids;
}

// Sphere rigs are solved as one central camera on bearings, other rigs by the generalized solver
// on rays with their camera poses. The three outputs are written on success only, and num_inliers
// counts distinct world points, so it can be smaller than the number of set mask entries.
bool EstimateGeneralizedAbsolutePose(const RANSACOptions& options,
                                     const std::vector<Eigen::Vector2d>& points2D,
                                     const std::vector<Eigen::Vector3d>& points3D,
                                     const std::vector<size_t>& camera_idxs,
                                     const std::vector<Rigid3d>& cams_from_rig,
                                     const std::vector<Camera>& cameras, Rigid3d* rig_from_world,
                                     size_t* num_inliers, std::vector<char>* inlier_mask) {
  THROW_CHECK_EQ(points2D.size(), points3D.size());
  THROW_CHECK_EQ(points2D.size(), camera_idxs.size());
  CheckRigCameras(camera_idxs, cams_from_rig, cameras);
  options.Check();
  // Must come before the threshold is averaged over the observations.
  if (points2D.empty()) return false;

  if (IsSphereRig(cameras)) {
    std::vector<Eigen::Vector3d> bearings(points2D.size());
    for (size_t i = 0; i < points2D.size(); ++i) {
      const size_t c = camera_idxs[i];
      bearings[i] = RotateIntoRig(cams_from_rig[c], CameraBearing(cameras[c], points2D[i]));
    }
    // The pixel threshold as an angle: one full turn spans the larger side.
    RANSACOptions sphere_options = options;
    // With 4000 x 2000 images, 10 pixels become 10 / 4000 * 2 pi, about 0.0157 rad or 0.9 degrees.
    sphere_options.max_error =
        options.max_error /
        static_cast<double>(std::max(cameras[0].width, cameras[0].height)) * 2 *
        std::numbers::pi;
    // The same three-point estimator serves as the minimal and as the local one.
    BearingAbsolutePoseLORANSAC ransac(
        sphere_options, P3PBearingEstimator(), P3PBearingEstimator(),
        UniqueInlierSupportMeasurer(ComputeUniquePointIds(points3D)),
        RandomSampler(P3PBearingEstimator::kMinNumSamples));
    auto report = ransac.Estimate(bearings, points3D);
    if (!report.success) return false;
    // The model is a 3x4 matrix [R | t].
    rig_from_world->rotation = Eigen::Quaterniond(Eigen::Matrix3d(report.model.leftCols<3>()));
    rig_from_world->translation = report.model.col(3);
    *num_inliers = report.support.num_unique_inliers;
    *inlier_mask = std::move(report.inlier_mask);
    return true;
  }

  const std::vector<RigRay> rays = MakeRigRays(points2D, camera_idxs, cams_from_rig, cameras);
  // The rays live on the normalised image plane, so the pixel threshold is converted to that
  // plane. One mean value serves all cameras.
  RANSACOptions plane_options = options;
  plane_options.max_error = MeanCamFromImgThreshold(camera_idxs, cameras, options.max_error);
  // The residual type has to agree with the threshold: both measure distances on the plane z = 1,
  // whereas the cosine error has another unit.
  GeneralizedAbsolutePoseRANSAC ransac(
      plane_options, GP3PEstimator(GP3PEstimator::ResidualType::kNormalizedReprojError),
      UniqueInlierSupportMeasurer(ComputeUniquePointIds(points3D)),
      RandomSampler(GP3PEstimator::kMinNumSamples));
  auto report = ransac.Estimate(rays, points3D);
  if (!report.success) return false;
  *rig_from_world = report.model;
  *num_inliers = report.support.num_unique_inliers;
  *inlier_mask = std::move(report.inlier_mask);
  return true;
}

// Takes one of three paths. Sphere rigs and rigs with several centres fill rig2_from_rig1; if the
// cameras used on each side share a centre, pano2_from_pano1 is filled instead, as such rays fix
// the translation only up to scale. The other optional is left as it was, so a caller can tell the
// cases apart if both start empty. Outputs are written on success only.
bool EstimateGeneralizedRelativePose(const RANSACOptions& options,
                                     const std::vector<Eigen::Vector2d>& points2D1,
                                     const std::vector<Eigen::Vector2d>& points2D2,
                                     const std::vector<size_t>& camera_idxs1,
                                     const std::vector<size_t>& camera_idxs2,
                                     const std::vector<Rigid3d>& cams_from_rig,
                                     const std::vector<Camera>& cameras,
                                     std::optional<Rigid3d>* rig2_from_rig1,
                                     std::optional<Rigid3d>* pano2_from_pano1,
                                     size_t* num_inliers, std::vector<char>* inlier_mask) {
  THROW_CHECK_EQ(points2D1.size(), points2D2.size());
  CheckRigCameras(camera_idxs1, cams_from_rig, cameras);
  CheckRigCameras(camera_idxs2, cams_from_rig, cameras);
  options.Check();
  const size_t num_points = points2D1.size();
  if (num_points == 0) return false;

  if (IsSphereRig(cameras)) {
    std::vector<Eigen::Vector3d> bearings1(num_points);
    std::vector<Eigen::Vector3d> bearings2(num_points);
    for (size_t i = 0; i < num_points; ++i) {
      bearings1[i] = CameraBearing(cameras[camera_idxs1[i]], points2D1[i]);
      bearings2[i] = CameraBearing(cameras[camera_idxs2[i]], points2D2[i]);
    }
    BearingEssentialRANSAC ransac(
        options, EightPointEssentialMatrixEstimator(), InlierCountSupportMeasurer(),
        RandomSampler(EightPointEssentialMatrixEstimator::kMinNumSamples));
    auto report = ransac.Estimate(bearings1, bearings2);
    if (!report.success) return false;

    // An essential matrix allows four relative poses. Only inlier pairs are handed on, so stray
    // pairs have no say in which pose is taken.
    std::vector<Eigen::Vector3d> inliers1;
    std::vector<Eigen::Vector3d> inliers2;
    for (size_t i = 0; i < num_points; ++i) {
      if (report.inlier_mask[i]) {
        inliers1.push_back(bearings1[i]);
        inliers2.push_back(bearings2[i]);
      }
    }
    Rigid3d pose;
    std::vector<Eigen::Vector3d> points3D;
    PoseFromEssentialMatrix(report.model, inliers1, inliers2, &pose, &points3D);
    // Tested before the outputs are written, so a failed decomposition leaves them untouched.
    if (pose.rotation.coeffs().hasNaN() || pose.translation.hasNaN()) return false;
    *rig2_from_rig1 = pose;
    *num_inliers = report.support.num_inliers;
    *inlier_mask = std::move(report.inlier_mask);
    return true;
  }

  // Each side needs a common centre of its own, but the two may differ: camera 0 throughout the
  // first list and camera 1 throughout the second also qualifies. If just one side has a single
  // centre, the generalized path below is taken.
  if (AllCamerasShareCenter(camera_idxs1, cams_from_rig) &&
      AllCamerasShareCenter(camera_idxs2, cams_from_rig)) {
    std::vector<Eigen::Vector3d> rays1(num_points);
    std::vector<Eigen::Vector3d> rays2(num_points);
    for (size_t i = 0; i < num_points; ++i) {
      const size_t c1 = camera_idxs1[i];
      const size_t c2 = camera_idxs2[i];
      // Rotated into the rig's axes, the rays of differently oriented cameras act as those of one
      // virtual camera at the common centre. The resulting pose relates these two virtual cameras,
      // not the rig origins.
      rays1[i] = RotateIntoRig(cams_from_rig[c1], CameraRay(cameras[c1], points2D1[i]));
      rays2[i] = RotateIntoRig(cams_from_rig[c2], CameraRay(cameras[c2], points2D2[i]));
    }
    // The single-camera estimation writes its count and mask only on success.
    Rigid3d pose;
    if (!EstimateRelativePose(options, rays1, rays2, &pose, num_inliers, inlier_mask)) {
      return false;
    }
    *pano2_from_pano1 = pose;
    return true;
  }

  // Here the rays stay in their camera frames, because the distances between the centres are what
  // determines the length of the translation.
  const std::vector<RigRay> rays1 = MakeRigRays(points2D1, camera_idxs1, cams_from_rig, cameras);
  const std::vector<RigRay> rays2 = MakeRigRays(points2D2, camera_idxs2, cams_from_rig, cameras);
  // Candidates come from samples of six pairs; the multi-point estimator then fits to larger
  // inlier sets.
  GeneralizedRelativePoseLORANSAC ransac(options, GR6PEstimator(), GRMultiPointLocalEstimator(),
                                         InlierCountSupportMeasurer(),
                                         RandomSampler(GR6PEstimator::kMinNumSamples));
  auto report = ransac.Estimate(rays1, rays2);
  if (!report.success) return false;
  // The robust loop keeps a candidate of one sample or of one local fit;
  // the pose comes from all its inliers, and they are counted again. The
  // threshold lies several noise levels out: a loss of a quarter of it keeps
  // residuals at the noise at full weight and discounts the stray pairs that
  // pass it near their epipolar curves.
  Rigid3d pose = report.model;
  // On failure pose keeps the robust loop's model, and the mask and count from the report remain
  // valid for it.
  if (RefineGeneralizedRelativePose(report.inlier_mask, rays1, rays2, 0.25 * options.max_error,
                                    &pose)) {
    std::vector<double> residuals;
    // Evaluates all pairs and not just the former inliers, so a pair can enter the set as well as
    // leave it.
    GR6PEstimator::Residuals(rays1, rays2, pose, &residuals);
    // The residuals are squared errors, so the threshold is squared too.
    const double max_residual = options.max_error * options.max_error;
    size_t count = 0;
    for (size_t i = 0; i < num_points; ++i) {
      // A NaN residual fails this comparison and becomes an outlier.
      report.inlier_mask[i] = residuals[i] <= max_residual ? 1 : 0;
      count += report.inlier_mask[i];
    }
    // Keeps the count in step with the rebuilt mask.
    report.support.num_inliers = count;
  }
  *rig2_from_rig1 = pose;
  *num_inliers = report.support.num_inliers;
  *inlier_mask = std::move(report.inlier_mask);
  return true;
}

// Minimises a robust sum of squared Sampson errors over the masked pairs, starting from
// *rig2_from_rig1. The pose is replaced only if the result is accepted; when false is returned it
// is unchanged, which EstimateGeneralizedRelativePose relies on.
bool RefineGeneralizedRelativePose(const std::vector<char>& inlier_mask,
                                   const std::vector<RigRay>& points1,
                                   const std::vector<RigRay>& points2, const double loss_scale,
                                   Rigid3d* rig2_from_rig1) {
  THROW_CHECK_EQ(points1.size(), points2.size());
  THROW_CHECK_EQ(points1.size(), inlier_mask.size());
  THROW_CHECK_GT(loss_scale, 0.0);
  THROW_CHECK_NOTNULL(rig2_from_rig1);

  // Ceres writes into this copy through raw pointers, so it must stay in place until the solve is
  // done.
  Rigid3d pose = *rig2_from_rig1;
  pose.rotation = QuaternionNormalizedIfNonZero(pose.rotation);
  // Shared by every residual block and owned here, not by the problem.
  const auto loss_function = std::make_unique<ceres::CauchyLoss>(loss_scale);
  // Left to its default, the problem would delete the loss function, which the unique_ptr deletes
  // as well.
  ceres::Problem::Options problem_options;
  problem_options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);
  for (size_t i = 0; i < points1.size(); ++i) {
    if (!inlier_mask[i]) continue;
    // One residual over four quaternion and three translation values; all blocks point to the same
    // pose. The problem owns the cost function, and that owns the functor.
    problem.AddResidualBlock(
        new ceres::AutoDiffCostFunction<RigPairSampsonCostFunctor, 1, 4, 3>(
            new RigPairSampsonCostFunctor(points1[i], points2[i])),
        loss_function.get(), pose.rotation.coeffs().data(), pose.translation.data());
  }
  // Six unknowns: fewer pairs leave the pose undetermined.
  if (problem.NumResiduals() < 6) return false;
  // Holds the quaternion at unit length and cuts its four values to three degrees of freedom, six
  // with the translation. Ceres must already know the parameter block, hence the place after the
  // residuals.
  problem.SetManifold(pose.rotation.coeffs().data(), new ceres::EigenQuaternionManifold);

  ceres::Solver::Options solver_options;
  solver_options.max_num_iterations = 100;
  solver_options.linear_solver_type = ceres::DENSE_QR;
  solver_options.dense_linear_algebra_library_type = ceres::EIGEN;
  solver_options.logging_type = ceres::SILENT;
  solver_options.num_threads = 1;
  ceres::Solver::Summary summary;
  ceres::Solve(solver_options, &problem, &summary);
  // Written as a negated <= so that a NaN cost is rejected as well as one that rose.
  if (!summary.IsSolutionUsable() || !(summary.final_cost <= summary.initial_cost) ||
      pose.rotation.coeffs().hasNaN() || pose.translation.hasNaN()) {
    return false;
  }
  *rig2_from_rig1 = pose;
  return true;
}

// Finds the one factor s by which to multiply the translation, keeping its direction and the
// rotation. Each correspondence is a triplet: views a and b in the first rig give a 3D point by
// triangulation, and the view in the second rig tells how far along the translation that rig must
// stand for its ray to hit the point. The length comes from the known distances between the
// cameras of a rig. The pose is changed only on success.
bool RefineGeneralizedRelativeScale(const std::vector<Eigen::Vector2d>& points2D1a,
                                    const std::vector<Eigen::Vector2d>& points2D1b,
                                    const std::vector<Eigen::Vector2d>& points2D2,
                                    const std::vector<size_t>& camera_idxs1a,
                                    const std::vector<size_t>& camera_idxs1b,
                                    const std::vector<size_t>& camera_idxs2,
                                    const std::vector<Rigid3d>& cams_from_rig,
                                    const std::vector<Camera>& cameras, const double max_error,
                                    Rigid3d* rig2_from_rig1) {
  THROW_CHECK_EQ(points2D1a.size(), points2D1b.size());
  THROW_CHECK_EQ(points2D1a.size(), points2D2.size());
  THROW_CHECK_EQ(points2D1a.size(), camera_idxs1a.size());
  THROW_CHECK_EQ(points2D1a.size(), camera_idxs1b.size());
  THROW_CHECK_EQ(points2D1a.size(), camera_idxs2.size());
  for (const auto* camera_idxs : {&camera_idxs1a, &camera_idxs1b, &camera_idxs2}) {
    CheckRigCameras(*camera_idxs, cams_from_rig, cameras);
  }
  THROW_CHECK_GT(max_error, 0.0);
  THROW_CHECK_NOTNULL(rig2_from_rig1);

  // Per point, its ray u in the second rig's camera and its position in that
  // camera as p0 + s p1 for the scale s of the translation.
  struct Observation {
    Eigen::Vector3d u, p0, p1;
  };
  std::vector<Observation> observations;
  const Eigen::Matrix3d rotation = rig2_from_rig1->rotation.normalized().toRotationMatrix();
  // The sine of one degree, about 0.0175: the smallest angle accepted between rays a and b.
  const double min_sin_angle = std::sin(std::numbers::pi / 180);
  for (size_t i = 0; i < points2D1a.size(); ++i) {
    const Rigid3d rig_from_cam_a = Inverse(cams_from_rig[camera_idxs1a[i]]);
    const Rigid3d rig_from_cam_b = Inverse(cams_from_rig[camera_idxs1b[i]]);
    const Eigen::Vector3d da = RotateByQuaternion(
        rig_from_cam_a.rotation, CameraRay(cameras[camera_idxs1a[i]], points2D1a[i]));
    const Eigen::Vector3d db = RotateByQuaternion(
        rig_from_cam_b.rotation, CameraRay(cameras[camera_idxs1b[i]], points2D1b[i]));
    const Eigen::Vector3d u = CameraRay(cameras[camera_idxs2[i]], points2D2[i]);
    // For unit rays the length of the cross product is the sine of their angle. A zero da or db
    // gives 0 and is dropped by the same test.
    if (u.squaredNorm() == 0 || da.cross(db).norm() < min_sin_angle) continue;
    // Midpoint of the closest points ca + la da and cb + lb db (unit rays).
    const Eigen::Vector3d w = rig_from_cam_a.translation - rig_from_cam_b.translation;
    const double b = da.dot(db);
    // This is the squared sine of the angle, which the test above keeps well away from zero.
    const double denom = 1 - b * b;
    // With ca at the origin, cb = (1, 0, 0), da = (0, 0, 1) and db = (-1, 0, 1) / sqrt(2): b =
    // 0.707, denom = 0.5, la = 0.5 / 0.5 = 1 and lb = 0.707 / 0.5 = 1.414. Both rays then end at
    // (0, 0, 1).
    const double la = (b * db.dot(w) - da.dot(w)) / denom;
    const double lb = (db.dot(w) - b * da.dot(w)) / denom;
    // The point must lie ahead on both rays; the negated form also drops NaN.
    if (!(la > 0) || !(lb > 0)) continue;
    const Eigen::Vector3d X =
        0.5 * (rig_from_cam_a.translation + la * da + rig_from_cam_b.translation + lb * db);
    const Rigid3d& cam2_from_rig2 = cams_from_rig[camera_idxs2[i]];
    const Eigen::Matrix3d cam_rotation = cam2_from_rig2.rotation.normalized().toRotationMatrix();
    // The point is Rc (R X + s t) + tc in the second camera. The terms without s form p0, and p1 =
    // Rc t.
    observations.push_back({u, cam_rotation * (rotation * X) + cam2_from_rig2.translation,
                            cam_rotation * rig2_from_rig1->translation});
  }
  if (observations.size() < 3) return false;

  // Each point's own scale (where its ray fits exactly) and the median.
  std::vector<double> point_scales;
  // u x (p0 + s p1) is zero when the point lies on the ray's line; in the least-squares sense that
  // gives s = -a.b / |a|^2 with a = u x p1 and b = u x p0. For u = (0, 0, 1), p0 = (1, 0, 5) and
  // p1 = (-0.5, 0, 0): a = (0, -0.5, 0), b = (0, 1, 0), s = 0.5 / 0.25 = 2, and the point moves to
  // (0, 0, 5).
  for (const Observation& o : observations) {
    const Eigen::Vector3d a = o.u.cross(o.p1);
    // If the ray runs along the translation, a is zero and the point says nothing about the scale.
    if (a.squaredNorm() > 0) point_scales.push_back(-a.dot(o.u.cross(o.p0)) / a.squaredNorm());
  }
  if (point_scales.size() < 3) return false;
  // Only the middle element has to be in its place, so a full sort is not needed. For an even
  // count this takes the upper of the two middle values.
  std::nth_element(point_scales.begin(), point_scales.begin() + point_scales.size() / 2,
                   point_scales.end());
  // A median as the start keeps a minority of wrong triplets from deciding which points pass the
  // first angular test.
  double scale = point_scales[point_scales.size() / 2];
  // Least squares of u x (p0 + s p1) / |p0 + s p1| (the sine of the angular
  // error) over the points within max_error, its weights from the last scale.
  for (int iter = 0; iter < 3; ++iter) {
    double numerator = 0;
    double denominator = 0;
    size_t count = 0;
    for (const Observation& o : observations) {
      // Both the choice of points and their weights follow from the current scale, so they are
      // recomputed in each pass.
      const Eigen::Vector3d p = o.p0 + scale * o.p1;
      const double depth2 = p.squaredNorm();
      // |u x p| / |p| is the sine of the angle between them, so max_error is an angle in radians.
      // The sine is the same for an angle and its supplement, hence the separate test that p lies
      // ahead along u.
      if (!(p.dot(o.u) > 0) || o.u.cross(p).norm() > std::sin(max_error) * std::sqrt(depth2)) {
        continue;
      }
      const Eigen::Vector3d a = o.u.cross(o.p1);
      // Accumulates the normal equation for s, with 1 / |p|^2 held fixed as the weight of the
      // point.
      numerator -= a.dot(o.u.cross(o.p0)) / depth2;
      denominator += a.squaredNorm() / depth2;
      ++count;
    }
    if (count < 3 || !(denominator > 0)) return false;
    scale = numerator / denominator;
  }
  // A negative factor would reverse the translation. NaN fails the first test, infinity the
  // second.
  if (!(scale > 0) || !std::isfinite(scale)) return false;
  rig2_from_rig1->translation *= scale;
  return true;
}

// Adjusts the rig pose, and the intrinsics if the options allow, to the masked observations; the
// world points and the camera poses in the rig stay fixed. The solver works directly in
// *rig_from_world and in the params of *cameras, without a separate copy of the pose such as
// RefineGeneralizedRelativePose keeps.
bool RefineGeneralizedAbsolutePose(const AbsolutePoseRefinementOptions& options,
                                   const std::vector<char>& inlier_mask,
                                   const std::vector<Eigen::Vector2d>& points2D,
                                   const std::vector<Eigen::Vector3d>& points3D,
                                   const std::vector<size_t>& camera_idxs,
                                   const std::vector<Rigid3d>& cams_from_rig,
                                   Rigid3d* rig_from_world, std::vector<Camera>* cameras) {
  THROW_CHECK_EQ(points2D.size(), inlier_mask.size());
  THROW_CHECK_EQ(points2D.size(), points3D.size());
  THROW_CHECK_EQ(points2D.size(), camera_idxs.size());
  THROW_CHECK_EQ(cams_from_rig.size(), cameras->size());
  // An empty list has no largest index; it gives an empty problem.
  if (!camera_idxs.empty()) {
    THROW_CHECK_LT(*std::max_element(camera_idxs.begin(), camera_idxs.end()), cameras->size());
  }
  options.Check();
  // The cost functions read each observing camera's whole parameter block.
  for (size_t i = 0; i < camera_idxs.size(); ++i) {
    // Masked-out observations add no residual, so their cameras are not checked.
    if (inlier_mask[i]) {
      THROW_CHECK((*cameras)[camera_idxs[i]].VerifyParams());
    }
  }

  // Shared by every residual block and owned here, not by the problem.
  const auto loss_function = std::make_unique<ceres::CauchyLoss>(options.loss_function_scale);

  // The residuals apply the quaternion as stored; a non-unit one would scale
  // every displacement.
  rig_from_world->rotation = QuaternionNormalizedIfNonZero(rig_from_world->rotation);
  // The problem keeps these raw pointers and identifies the parameter blocks by them.
  double* rig_from_world_rotation = rig_from_world->rotation.coeffs().data();
  double* rig_from_world_translation = rig_from_world->translation.data();

  // Ceres takes parameter blocks as non-const pointers, so the const inputs are copied, although
  // both are held constant below. The copies must not be resized while the problem is in use,
  // since it points into them.
  std::vector<Eigen::Vector3d> points3D_copy = points3D;
  std::vector<Rigid3d> cams_from_rig_copy = cams_from_rig;
  // Number of masked observations per camera; zero means that the camera has no block in the
  // problem.
  std::vector<size_t> camera_counts(cameras->size(), 0);

  ceres::Problem::Options problem_options;
  problem_options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);

  for (size_t i = 0; i < points2D.size(); ++i) {
    if (!inlier_mask[i]) continue;
    const size_t c = camera_idxs[i];
    Camera& camera = (*cameras)[c];
    ++camera_counts[c];
    ceres::CostFunction* cost_function = nullptr;
    // Chosen for each camera by its own model: sphere cameras are compared as bearings, the others
    // against the observed pixel.
    if (camera.model_id == CameraModelId::kSphereCamera) {
      cost_function = CreateSphericalRigReprojCostFunction(
          camera.model_id,
          SphereBearingFromImagePoint(camera, points2D[i], options.sphere_weighting_mode));
    } else {
      cost_function = CreateRigReprojCostFunction(camera.model_id, points2D[i]);
    }
    // The blocks must come in the order the cost functions expect. Observations of one camera
    // share its pose and parameter blocks, so its intrinsics are fitted to all of them together.
    problem.AddResidualBlock(cost_function, loss_function.get(),
                             cams_from_rig_copy[c].rotation.coeffs().data(),
                             cams_from_rig_copy[c].translation.data(), rig_from_world_rotation,
                             rig_from_world_translation, points3D_copy[i].data(),
                             camera.params.data());
    // Each observation has its own copy of the point, so a world point seen twice gives two
    // blocks, both constant.
    problem.SetParameterBlockConstant(points3D_copy[i].data());
  }

  // Without residuals the problem knows none of these blocks, and Ceres aborts when asked to
  // configure an unknown one.
  if (problem.NumResiduals() > 0) {
    problem.SetManifold(rig_from_world_rotation, new ceres::EigenQuaternionManifold);
    for (size_t c = 0; c < cameras->size(); ++c) {
      // Skipped for the same reason: a camera without masked observations was never added.
      if (camera_counts[c] == 0) continue;
      problem.SetParameterBlockConstant(cams_from_rig_copy[c].rotation.coeffs().data());
      problem.SetParameterBlockConstant(cams_from_rig_copy[c].translation.data());
      Camera& camera = (*cameras)[c];
      // With nothing to refine the whole block is fixed, and no index list is needed.
      if (!options.refine_focal_length && !options.refine_extra_params) {
        problem.SetParameterBlockConstant(camera.params.data());
        continue;
      }
      // Indices held constant; the lists never share an index.
      std::vector<int> constant_params;
      // The principal point is held in every case; no option here frees it.
      for (const size_t idx : camera.PrincipalPointIdxs()) {
        constant_params.push_back(static_cast<int>(idx));
      }
      if (!options.refine_focal_length) {
        for (const size_t idx : camera.FocalLengthIdxs()) {
          constant_params.push_back(static_cast<int>(idx));
        }
      }
      if (!options.refine_extra_params) {
        for (const size_t idx : camera.ExtraParamsIdxs()) {
          constant_params.push_back(static_cast<int>(idx));
        }
      } else if (camera.model_id == CameraModelId::kScaramuzza) {
        // The model's last two stretch parameters stay fixed.
        constant_params.push_back(7);
        constant_params.push_back(8);
      }
      // Happens, for instance, with a model of two focal lengths, a principal point and no extra
      // parameters when just the extra ones are to be refined: 2 + 2 held values out of 4 leave
      // nothing free, so the block is made constant.
      if (constant_params.size() == camera.params.size()) {
        problem.SetParameterBlockConstant(camera.params.data());
      } else {
        // Otherwise just the listed entries are frozen and the solver moves the rest.
        problem.SetManifold(camera.params.data(),
                            new ceres::SubsetManifold(static_cast<int>(camera.params.size()),
                                                      constant_params));
      }
    }
  }

  // Also reached with an empty problem, so the outcome for that case is decided by this call.
  return SolvePoseRefinementProblem(options, "Generalized pose refinement report", &problem);
}

}  // namespace sfmkit
