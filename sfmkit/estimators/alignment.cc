/*
 * Finds the similarity that carries a source reconstruction into a target frame, given by another
 * reconstruction, by named locations or by position priors, and measures the pose differences left
 * after it. Each route pairs projection centres with target positions and fits a similarity to
 * them. The reprojection route runs RANSAC over image pairs instead of bare positions: Estimate
 * fits their centres, and Residuals scores a candidate by how well each side's 3D points reproject
 * into the other side's images. The projection centre route collects names and centres and hands
 * them to the location route.
 */
#include "sfmkit/estimators/alignment.h"

#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "sfmkit/estimators/similarity_transform.h"
#include "sfmkit/geometry/pose.h"
#include "sfmkit/optim/loransac.h"
#include "sfmkit/optim/random_sampler.h"
#include "sfmkit/optim/support_measurement.h"
#include "sfmkit/scene/projection.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

constexpr double kRadToDeg = 57.29577951308232;

// Options of the two-model alignments; only the inlier threshold and the
// smallest inlier ratio differ between them.
RANSACOptions TwoModelRansacOptions(double max_error, double min_inlier_ratio) {
  // A lower min_inlier_ratio means that RANSAC has to expect more trials, which matters here
  // because max_num_trials sets no practical limit.
  RANSACOptions options;
  options.max_error = max_error;
  options.min_inlier_ratio = min_inlier_ratio;
  options.confidence = 0.99;
  options.trial_count_multiplier = 3.0;
  options.min_num_trials = 0;
  options.max_num_trials = std::numeric_limits<int>::max();
  options.random_seed = -1;
  options.num_threads = 1;
  return options;
}

}  // namespace

// The reconstructions are kept as plain pointers, so they must outlive the estimator. The sign is
// checked on the argument itself, since squaring would hide a negative error.
ReconstructionAlignmentEstimator::ReconstructionAlignmentEstimator(
    double max_reproj_error, const Reconstruction* src_reconstruction,
    const Reconstruction* tgt_reconstruction)
    : max_squared_reproj_error_(max_reproj_error * max_reproj_error),
      src_reconstruction_(src_reconstruction),
      tgt_reconstruction_(tgt_reconstruction) {
  THROW_CHECK_GE(max_reproj_error, 0);
  THROW_CHECK_NOTNULL(src_reconstruction_);
  THROW_CHECK_NOTNULL(tgt_reconstruction_);
}

// Entry i of both lists must be the same image in the two reconstructions. The fit uses the
// projection centres alone; image rotations and points come in only when Residuals scores the
// result.
void ReconstructionAlignmentEstimator::Estimate(const std::vector<X_t>& src_images,
                                                const std::vector<Y_t>& tgt_images,
                                                std::vector<M_t>* models) const {
  THROW_CHECK_GE(src_images.size(), 3);
  THROW_CHECK_GE(tgt_images.size(), 3);
  THROW_CHECK_EQ(src_images.size(), tgt_images.size());
  THROW_CHECK(models != nullptr);
  models->clear();

  std::vector<Eigen::Vector3d> src_centers;
  std::vector<Eigen::Vector3d> tgt_centers;
  src_centers.reserve(src_images.size());
  tgt_centers.reserve(tgt_images.size());
  for (size_t i = 0; i < src_images.size(); ++i) {
    // A pair with different image ids throws here and again in Residuals.
    THROW_CHECK_EQ(src_images[i]->ImageId(), tgt_images[i]->ImageId());
    src_centers.push_back(src_images[i]->ProjectionCenter());
    tgt_centers.push_back(tgt_images[i]->ProjectionCenter());
  }
  Matrix3x4d tgt_from_src;
  // When the centres do not determine a similarity, the list stays empty and the sample yields no
  // candidate.
  if (EstimateSim3d(src_centers, tgt_centers, &tgt_from_src)) {
    models->push_back(Sim3d::FromMatrix3x4(tgt_from_src));
  }
}

// Gives each image pair the squared share of its common observations that fail the reprojection
// test, a value from 0 to 1. The error that RANSAC thresholds is therefore a fraction of
// observations, not a distance in pixels.
void ReconstructionAlignmentEstimator::Residuals(const std::vector<X_t>& src_images,
                                                 const std::vector<Y_t>& tgt_images,
                                                 const M_t& tgt_from_src,
                                                 std::vector<double>* residuals) const {
  THROW_CHECK_EQ(src_images.size(), tgt_images.size());
  THROW_CHECK_NOTNULL(src_reconstruction_);
  THROW_CHECK_NOTNULL(tgt_reconstruction_);
  // Both directions are needed for every observation, so the inverse is computed once ahead of the
  // loop.
  const Sim3d src_from_tgt = Inverse(tgt_from_src);
  residuals->resize(src_images.size());

  for (size_t i = 0; i < src_images.size(); ++i) {
    const Image& src_image = *src_images[i];
    const Image& tgt_image = *tgt_images[i];
    THROW_CHECK_EQ(src_image.ImageId(), tgt_image.ImageId());
    const Camera& src_camera = *src_image.CameraPtr();
    const Camera& tgt_camera = *tgt_image.CameraPtr();
    const Rigid3d src_cam_from_world = src_image.CamFromWorld();
    const Rigid3d tgt_cam_from_world = tgt_image.CamFromWorld();
    // Observations are paired by their index k below, so both images must hold the same features
    // in the same order.
    THROW_CHECK_EQ(src_image.NumPoints2D(), tgt_image.NumPoints2D());

    size_t num_common = 0;
    size_t num_inliers = 0;
    for (point2D_t k = 0; k < src_image.NumPoints2D(); ++k) {
      const Point2D& src_point2D = src_image.Point2D(k);
      const Point2D& tgt_point2D = tgt_image.Point2D(k);
      // An observation counts as common only if it has a 3D point on both sides; the others
      // neither help nor hurt the ratio.
      if (!src_point2D.HasPoint3D() || !tgt_point2D.HasPoint3D()) continue;
      ++num_common;

      // Sphere cameras are scored by angle, every other model in pixels; a
      // point without projection scores the largest double.
      const Eigen::Vector3d src_point_in_tgt =
          tgt_from_src * src_reconstruction_->Point3D(src_point2D.point3D_id).xyz;
      // First direction: the source point, moved into the target world, must reproject close to
      // the target observation. On failure the second test is skipped, but the observation has
      // already been counted as common. An error equal to the limit passes in both directions.
      if (CalculateSquaredReprojectionError(tgt_point2D.xy, src_point_in_tgt, tgt_cam_from_world,
                                            tgt_camera) > max_squared_reproj_error_) {
        continue;
      }
      const Eigen::Vector3d tgt_point_in_src =
          src_from_tgt * tgt_reconstruction_->Point3D(tgt_point2D.point3D_id).xyz;
      // Second direction: the target point is carried back into the source image. Requiring both
      // keeps a match from counting when it fits one reconstruction only.
      if (CalculateSquaredReprojectionError(src_point2D.xy, tgt_point_in_src, src_cam_from_world,
                                            src_camera) <= max_squared_reproj_error_) {
        ++num_inliers;
      }
    }

    // Without common observations there is no evidence for the pair, so it gets the worst score,
    // which also avoids dividing zero by zero.
    if (num_common == 0) {
      (*residuals)[i] = 1.0;
    } else {
      // With 10 common observations and 7 inliers this is 1 - 0.7 = 0.3, stored as 0.09. A caller
      // asking for a share of at least 0.3 sets max_error to 0.7, and the pair is accepted.
      const double negative_inlier_ratio =
          1.0 - static_cast<double>(num_inliers) / static_cast<double>(num_common);
      (*residuals)[i] = negative_inlier_ratio * negative_inlier_ratio;
    }
  }
}

// Returns true only if enough listed images have a pose and enough of them agree with the result.
// The output is written in that case alone and may be null when just the answer matters.
bool AlignReconstructionToLocations(const Reconstruction& src_reconstruction,
                                    const std::vector<std::string>& tgt_image_names,
                                    const std::vector<Eigen::Vector3d>& tgt_image_locations,
                                    int min_common_images, const RANSACOptions& ransac_options,
                                    Sim3d* tgt_from_src) {
  // Three is the smallest number of point pairs that can fix a similarity.
  THROW_CHECK_GE(min_common_images, 3);
  THROW_CHECK_EQ(tgt_image_names.size(), tgt_image_locations.size());

  std::unordered_set<image_t> taken_image_ids;
  std::vector<Eigen::Vector3d> src_centers;
  std::vector<Eigen::Vector3d> tgt_locations;
  src_centers.reserve(tgt_image_names.size());
  tgt_locations.reserve(tgt_image_names.size());
  for (size_t i = 0; i < tgt_image_names.size(); ++i) {
    const Image* image = src_reconstruction.FindImageWithName(tgt_image_names[i]);
    // Names that are unknown to the source, or whose image has no pose, are skipped without an
    // error.
    if (image == nullptr || !image->HasPose()) continue;
    // The first listing of an image wins.
    if (!taken_image_ids.insert(image->ImageId()).second) continue;
    src_centers.push_back(image->ProjectionCenter());
    tgt_locations.push_back(tgt_image_locations[i]);
  }
  if (src_centers.size() < static_cast<size_t>(min_common_images)) return false;

  Sim3d estimate;
  const Sim3dRansacReport report =
      EstimateSim3dRobust(src_centers, tgt_locations, ransac_options, &estimate);
  // RANSAC can succeed with less support than the caller demands. With min_common_images = 5,
  // eight common images and four inliers, the result is rejected here.
  if (!report.success || report.support.num_inliers < static_cast<size_t>(min_common_images)) {
    return false;
  }
  if (tgt_from_src != nullptr) *tgt_from_src = estimate;
  return true;
}

// Each registered image with a finite prior position contributes one pair. Unlike the alignment to
// locations, no minimum number of inliers is demanded of the robust result.
bool AlignReconstructionToPosePriors(const Reconstruction& reconstruction,
                                     const std::unordered_map<image_t, PosePrior>& pose_priors,
                                     const RANSACOptions& ransac_options, Sim3d* tgt_from_src) {
  std::vector<Eigen::Vector3d> src_centers;
  std::vector<Eigen::Vector3d> tgt_positions;
  for (const image_t image_id : reconstruction.RegImageIds()) {
    const auto prior = pose_priors.find(image_id);
    // A missing prior and one with a NaN or infinite coordinate are treated alike, as a single
    // such value would spoil the fit.
    if (prior == pose_priors.end() || !prior->second.position.allFinite()) continue;
    src_centers.push_back(reconstruction.Image(image_id).ProjectionCenter());
    tgt_positions.push_back(prior->second.position);
  }
  if (src_centers.size() < 3) {
    LOG(WARNING) << "Not enough valid pose priors for alignment";
    return false;
  }

  // A positive max_error selects the robust estimation. Zero or a negative value fits all pairs at
  // once, so an outlying prior then pulls on the result.
  if (ransac_options.max_error > 0) {
    return EstimateSim3dRobust(src_centers, tgt_positions, ransac_options, tgt_from_src).success;
  }
  Matrix3x4d matrix;
  if (!EstimateSim3d(src_centers, tgt_positions, &matrix)) return false;
  *tgt_from_src = Sim3d::FromMatrix3x4(matrix);
  return true;
}

// Both fractions of observations and pixel errors play a part: max_reproj_error decides whether an
// observation is an inlier, and min_inlier_observations how many of them an image pair needs.
bool AlignReconstructionsViaReprojections(const Reconstruction& src_reconstruction,
                                          const Reconstruction& tgt_reconstruction,
                                          double min_inlier_observations, double max_reproj_error,
                                          Sim3d* tgt_from_src) {
  THROW_CHECK_GE(min_inlier_observations, 0.0);
  THROW_CHECK_LE(min_inlier_observations, 1.0);

  // The required share of inliers becomes the largest allowed share of failures, matching what
  // Residuals computes: 0.3 turns into a max_error of 0.7.
  const RANSACOptions options =
      TwoModelRansacOptions(1.0 - min_inlier_observations, /*min_inlier_ratio=*/0.2);
  const ReconstructionAlignmentEstimator estimator(max_reproj_error, &src_reconstruction,
                                                   &tgt_reconstruction);
  // Constructing the estimation checks the options, even when too few
  // images are common to run it.
  LORANSAC<ReconstructionAlignmentEstimator, ReconstructionAlignmentEstimator,
           InlierSupportMeasurer, RandomSampler>
      ransac(options, estimator, estimator, InlierSupportMeasurer(),
             RandomSampler(ReconstructionAlignmentEstimator::kMinNumSamples));

  // The pairs are found before any image is fetched; with fewer than three the output stays
  // untouched.
  const std::vector<std::pair<image_t, image_t>> common_image_ids =
      src_reconstruction.FindCommonRegImageIds(tgt_reconstruction);
  if (common_image_ids.size() < 3) return false;

  // The pointers refer to images owned by the two reconstructions. Both lists are filled in step,
  // so equal positions belong together.
  std::vector<const Image*> src_images;
  std::vector<const Image*> tgt_images;
  src_images.reserve(common_image_ids.size());
  tgt_images.reserve(common_image_ids.size());
  for (const auto& [src_image_id, tgt_image_id] : common_image_ids) {
    src_images.push_back(&src_reconstruction.Image(src_image_id));
    tgt_images.push_back(&tgt_reconstruction.Image(tgt_image_id));
  }
  const auto report = ransac.Estimate(src_images, tgt_images);
  // The output is written on success only, and must then not be null.
  if (report.success) *tgt_from_src = report.model;
  return report.success;
}

// Images are matched by name through AlignReconstructionToLocations. The error limit is a distance
// between centres in units of the target reconstruction.
bool AlignReconstructionsViaProjCenters(const Reconstruction& src_reconstruction,
                                        const Reconstruction& tgt_reconstruction,
                                        double max_proj_center_error, Sim3d* tgt_from_src) {
  THROW_CHECK_GT(max_proj_center_error, 0);
  std::vector<std::string> tgt_image_names;
  std::vector<Eigen::Vector3d> tgt_image_centers;
  for (const auto& [image_id, image] : tgt_reconstruction.Images()) {
    // An image without a pose has no projection centre to offer.
    if (!image.HasPose()) continue;
    tgt_image_names.push_back(image.Name());
    tgt_image_centers.push_back(image.ProjectionCenter());
  }
  return AlignReconstructionToLocations(
      src_reconstruction, tgt_image_names, tgt_image_centers, /*min_common_images=*/3,
      TwoModelRansacOptions(max_proj_center_error, /*min_inlier_ratio=*/0.1), tgt_from_src);
}

// Compares each common image's pose after alignment with its target pose; the errors keep the
// order of the common image list.
std::vector<ImagePoseError> ComputeImagePoseErrors(const Reconstruction& src_reconstruction,
                                                   const Reconstruction& tgt_reconstruction,
                                                   const Sim3d& tgt_from_src) {
  const std::vector<std::pair<image_t, image_t>> common_image_ids =
      src_reconstruction.FindCommonRegImageIds(tgt_reconstruction);
  std::vector<ImagePoseError> errors;
  errors.reserve(common_image_ids.size());
  for (const auto& [src_image_id, tgt_image_id] : common_image_ids) {
    const Image& src_image = src_reconstruction.Image(src_image_id);
    const Image& tgt_image = tgt_reconstruction.Image(tgt_image_id);
    // The source pose is first expressed in the target world and then inverted, so its translation
    // is the projection centre there and can be subtracted from the target's directly.
    const Rigid3d src_world_from_cam =
        Inverse(TransformPoseSim3d(tgt_from_src, src_image.CamFromWorld()));
    const Rigid3d tgt_world_from_cam = Inverse(tgt_image.CamFromWorld());
    const Eigen::Quaterniond rotation_diff =
        QuaternionProduct(src_world_from_cam.rotation, tgt_world_from_cam.rotation.conjugate());
    ImagePoseError error;
    error.image_name = src_image.Name();
    // A quaternion and its negative describe the same rotation, so |w| is used to get the smaller
    // angle. For w = -0.5 and a vector part of length 0.866, atan2 gives 60 degrees and the error
    // is 120, not 240. Near zero, atan2 is also more accurate than an arc cosine of w.
    error.rotation_error_deg =
        2 * std::atan2(rotation_diff.vec().norm(), std::abs(rotation_diff.w())) * kRadToDeg;
    error.proj_center_error =
        (src_world_from_cam.translation - tgt_world_from_cam.translation).norm();
    errors.push_back(std::move(error));
  }
  return errors;
}

}  // namespace sfmkit
