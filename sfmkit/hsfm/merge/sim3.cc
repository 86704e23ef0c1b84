/*
 * Finds the similarity that carries one cluster model into another and measures how well it fits.
 * Keypoints triangulated in both models are reduced to distinct 3D point pairs, from which a
 * robust estimate is made with a threshold converted from pixels to target units. If that path
 * gives nothing, each model's own alignment to the pose priors is chained into a transform
 * instead. The reprojection check is separate from the estimate: it gathers the common
 * observations again and judges whichever transform it is handed.
 */
#include "sfmkit/hsfm/merge/sim3.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <set>

#include "sfmkit/estimators/alignment.h"
#include "sfmkit/estimators/similarity_transform.h"
#include "sfmkit/math/percentile.h"
#include "sfmkit/scene/projection.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

bool HasPosedFrame(const Image& image) {
  return image.HasFramePtr() && image.FramePtr()->HasPose();
}

bool IsSphere(const Camera& camera) { return camera.model_id == CameraModelId::kSphereCamera; }

// Pixels per model unit at unit range: the mean focal length, or pixels per
// radian for a spherical camera; 0 when the image gives no scale.
double PixelScale(const Image& image) {
  // Zero doubles as the signal that pose or camera is missing, so a caller that sees a positive
  // scale may read both.
  if (!HasPosedFrame(image) || !image.HasCameraPtr()) return 0;
  const Camera& camera = *image.CameraPtr();
  if (IsSphere(camera)) {
    // Takes the principal point as the image centre, so doubling it gives width and height, and
    // the longer side spans the full circle. With a centre of (2000, 1000) this is 4000 / 6.283,
    // about 637 pixels per radian.
    return std::max(2 * camera.PrincipalPointX(), 2 * camera.PrincipalPointY()) /
           (2 * std::numbers::pi);
  }
  return camera.MeanFocalLength();
}

}  // namespace

std::vector<CommonObservation> FindCommonObservations(const Reconstruction& source,
                                                      const Reconstruction& target) {
  std::vector<CommonObservation> common;
  for (const image_t image_id : source.RegImageIds()) {
    if (!target.ExistsImage(image_id)) continue;
    const Image& tgt_image = target.Image(image_id);
    if (!HasPosedFrame(tgt_image)) continue;
    const Image& src_image = source.Image(image_id);
    // Observations are matched by index alone, which assumes both models list an image's keypoints
    // in the same order. The smaller count keeps the index valid in both.
    const point2D_t n = std::min(src_image.NumPoints2D(), tgt_image.NumPoints2D());
    for (point2D_t i = 0; i < n; ++i) {
      if (src_image.Point2D(i).HasPoint3D() && tgt_image.Point2D(i).HasPoint3D()) {
        common.emplace_back(image_id, i);
      }
    }
  }
  return common;
}

Sim3PointPairs CollectSim3PointPairs(const Reconstruction& source, const Reconstruction& target,
                                     const std::vector<CommonObservation>& common,
                                     const HsfmMergeOptions& options) {
  Sim3PointPairs pairs;
  pairs.src.reserve(common.size());
  pairs.tgt.reserve(common.size());
  pairs.thresholds.reserve(common.size());
  // A point seen in five shared images yields five common observations but one pair, so long
  // tracks do not get extra votes in the estimate. The key is the pair, so a source point matched
  // to two different target points still contributes both.
  std::set<std::pair<point3D_t, point3D_t>> seen;
  // Scale and pose of the latest image are cached across iterations. Observations that arrive
  // grouped by image need them computed once per image; any other order only costs repeated work.
  image_t scale_image_id = kInvalidImageId;
  double pixel_scale = 0;
  Rigid3d cam_from_world;
  bool sphere = false;
  for (const auto& [image_id, point2D_idx] : common) {
    const point3D_t src_id = source.Image(image_id).Point2D(point2D_idx).point3D_id;
    const Image& tgt_image = target.Image(image_id);
    const point3D_t tgt_id = tgt_image.Point2D(point2D_idx).point3D_id;
    if (!source.ExistsPoint3D(src_id) || !target.ExistsPoint3D(tgt_id)) continue;
    if (!seen.emplace(src_id, tgt_id).second) continue;
    const Eigen::Vector3d& tgt_xyz = target.Point3D(tgt_id).xyz;
    pairs.src.push_back(source.Point3D(src_id).xyz);
    pairs.tgt.push_back(tgt_xyz);

    if (image_id != scale_image_id) {
      scale_image_id = image_id;
      pixel_scale = PixelScale(tgt_image);
      if (pixel_scale > 0) {
        cam_from_world = tgt_image.CamFromWorld();
        sphere = IsSphere(*tgt_image.CameraPtr());
      }
    }
    // The pair is already stored, only its threshold is skipped. The thresholds can therefore be
    // fewer than the pairs and must not be indexed alongside them. Written as a negation so that
    // NaN is skipped too.
    if (!(pixel_scale > 0)) continue;
    const Eigen::Vector3d in_cam = cam_from_world * tgt_xyz;
    // A perspective camera's pixel footprint grows with depth along the axis, a spherical one's
    // with distance in any direction. Points at or behind a perspective camera have no positive
    // depth and give no threshold.
    const double range = sphere ? in_cam.norm() : in_cam.z();
    if (range > 0) {
      const double max_error = sphere ? options.sim3_sphere_max_error_px : options.sim3_max_error_px;
      // With a tolerance of 4 px, a depth of 10 and a focal length of 1000, the threshold is 4 *
      // 10 / 1000 = 0.04 target units.
      pairs.thresholds.push_back(max_error * range / pixel_scale);
    }
  }
  return pairs;
}

double Sim3RansacThreshold(const std::vector<double>& thresholds, const Reconstruction& target,
                           const HsfmMergeOptions& options) {
  if (!thresholds.empty()) {
    // One threshold serves all pairs, and the median keeps a few very near or very distant points
    // from setting it.
    const double median = Percentile(thresholds, 50);
    if (median > 0 && std::isfinite(median)) return median;
  }
  const auto [lower, upper, centroid] =
      target.ComputeBoundsAndCentroid(0.1, 0.9, /*use_images=*/true);
  double extent = (upper - lower).norm();
  // A non-finite extent is zeroed first so that the floor below takes over. With
  // sim3_min_extent_frac at 0.01 the extent is then 0.1, which keeps the threshold from collapsing
  // when the camera centres nearly coincide.
  if (!std::isfinite(extent)) extent = 0;
  extent = std::max(extent, 10 * options.sim3_min_extent_frac);
  return extent * options.sim3_fallback_max_error_frac;
}

bool EstimateSim3FromCommonObservations(const Reconstruction& source,
                                        const Reconstruction& target,
                                        const std::vector<CommonObservation>& common,
                                        const HsfmMergeOptions& options, Sim3d* tgt_from_src) {
  THROW_CHECK_NOTNULL(tgt_from_src);
  const Sim3PointPairs pairs = CollectSim3PointPairs(source, target, common, options);
  // A similarity has seven unknowns (scale, rotation, translation). Two point pairs give six
  // equations, three give nine.
  constexpr size_t kMinPairs = 3;
  if (pairs.src.size() < kMinPairs) {
    LOG(INFO) << FormatString(
        "dorvik sim3: %zu common observation(s) reduced to %zu point pair(s), below the %zu "
        "Umeyama needs",
        common.size(), pairs.src.size(), kMinPairs);
    return false;
  }
  RANSACOptions ransac;
  ransac.max_error = Sim3RansacThreshold(pairs.thresholds, target, options);
  ransac.min_inlier_ratio = options.sim3_min_inlier_ratio;
  ransac.confidence = 0.99;
  ransac.trial_count_multiplier = 3.0;
  // With no minimum and a practically unlimited maximum, the number of trials is left to the
  // confidence, inlier ratio and multiplier.
  ransac.min_num_trials = 0;
  ransac.max_num_trials = std::numeric_limits<int>::max();
  ransac.random_seed = -1;
  ransac.num_threads = 1;
  return EstimateSim3dRobust(pairs.src, pairs.tgt, ransac, tgt_from_src).success;
}

std::optional<Sim3d> AlignClusterToPosePriors(const Reconstruction& model,
                                              const PosePriors& priors) {
  // Two positions leave the rotation about the line through them undetermined, so at least three
  // images are required.
  if (!priors.has_priors || model.NumRegImages() <= 2) return std::nullopt;
  RANSACOptions ransac;
  // Measured in the frame of the priors, since the model is carried into it. Unlike the
  // point-based estimate, this one has its trials capped.
  ransac.max_error = priors.alignment_ransac_threshold_m;
  ransac.min_inlier_ratio = 0.25;
  ransac.confidence = 0.999;
  ransac.trial_count_multiplier = 3.0;
  ransac.min_num_trials = 0;
  ransac.max_num_trials = 10000;
  ransac.random_seed = -1;
  ransac.num_threads = 1;
  std::unordered_map<image_t, PosePrior> image_priors(priors.priors.begin(), priors.priors.end());
  Sim3d tgt_from_src;
  if (!AlignReconstructionToPosePriors(model, image_priors, ransac, &tgt_from_src)) {
    return std::nullopt;
  }
  return tgt_from_src;
}

ClusterAlignment AlignClusters(const Reconstruction& source, const Reconstruction& target,
                               const HsfmMergeOptions& options, const PosePriors& priors) {
  ClusterAlignment alignment;
  const std::vector<CommonObservation> common = FindCommonObservations(source, target);
  alignment.num_common_observations = common.size();

  Sim3d prior_tgt_from_src;
  if (options.use_prior_sim3 && priors.has_priors) {
    const std::optional<Sim3d> src_alignment = AlignClusterToPosePriors(source, priors);
    // The target is aligned only if the source was, as one alignment alone cannot relate the two
    // models.
    const std::optional<Sim3d> tgt_alignment =
        src_alignment ? AlignClusterToPosePriors(target, priors) : std::nullopt;
    if (src_alignment && tgt_alignment) {
      // Read right to left: source to prior frame, then prior frame to target. If the source
      // scales by 2 into that frame and the target by 4, the result scales by 2 / 4 = 0.5.
      prior_tgt_from_src = Inverse(*tgt_alignment) * *src_alignment;
      alignment.priors_available = true;
    }
  }

  if (alignment.num_common_observations >= options.min_common_observations) {
    // Estimated into a local so that a failed attempt cannot leave a partial transform in the
    // result.
    Sim3d tgt_from_src;
    if (EstimateSim3FromCommonObservations(source, target, common, options, &tgt_from_src)) {
      alignment.success = true;
      alignment.tgt_from_src = tgt_from_src;
    }
  }
  // Reached with too few observations as well as after a failed estimate. When the estimate
  // succeeded, the prior transform is dropped although priors_available stays true.
  if (!alignment.success && alignment.priors_available) {
    alignment.success = true;
    alignment.priors_only = true;
    alignment.tgt_from_src = prior_tgt_from_src;
  }
  if (alignment.success) alignment.scale_deviation = std::abs(alignment.tgt_from_src.scale - 1);
  return alignment;
}

bool CheckBidirectionalReprojection(const Reconstruction& source, const Reconstruction& target,
                                    const Sim3d& tgt_from_src, const HsfmMergeOptions& options,
                                    MergeDiagnostics* diagnostics) {
  THROW_CHECK_NOTNULL(diagnostics);
  *diagnostics = MergeDiagnostics();
  const std::vector<CommonObservation> common = FindCommonObservations(source, target);
  diagnostics->num_common_observations = common.size();
  // Leaves before the division below, with the fraction still at its reset value of 0.
  if (common.empty()) return false;

  const Sim3d src_from_tgt = Inverse(tgt_from_src);
  // Squared once here because the errors compared against it are squared: a limit of 8 px becomes
  // 64.
  const double max_squared_error =
      options.accept_max_reproj_error * options.accept_max_reproj_error;
  for (const auto& [image_id, point2D_idx] : common) {
    const Image& src_image = source.Image(image_id);
    const Image& tgt_image = target.Image(image_id);
    const Point2D& src_point2D = src_image.Point2D(point2D_idx);
    const Point2D& tgt_point2D = tgt_image.Point2D(point2D_idx);
    const Eigen::Vector3d& src_xyz = source.Point3D(src_point2D.point3D_id).xyz;
    const Eigen::Vector3d& tgt_xyz = target.Point3D(tgt_point2D.point3D_id).xyz;
    // The source model's point is moved into the target and compared with the keypoint measured in
    // the target image. The backward test swaps the roles, so an error in either model's point or
    // pose can show up.
    const bool forward =
        CalculateSquaredReprojectionError(tgt_point2D.xy, tgt_from_src * src_xyz,
                                          tgt_image.CamFromWorld(),
                                          *tgt_image.CameraPtr()) <= max_squared_error;
    const bool backward =
        CalculateSquaredReprojectionError(src_point2D.xy, src_from_tgt * tgt_xyz,
                                          src_image.CamFromWorld(),
                                          *src_image.CameraPtr()) <= max_squared_error;
    if (forward && backward) {
      ++diagnostics->num_inliers;
    } else if (forward) {
      // The counter names the image in which the test failed: forward passed in the target image,
      // so the failure is on the source side.
      ++diagnostics->num_fail_src_only;
    } else if (backward) {
      ++diagnostics->num_fail_tgt_only;
    } else {
      ++diagnostics->num_fail_both;
    }
  }
  // Each observation falls in exactly one of the four counters, so they add up to the denominator.
  // With 90 inliers of 120 the fraction is 0.75, and a minimum of exactly 0.75 still passes.
  diagnostics->inlier_fraction = static_cast<double>(diagnostics->num_inliers) /
                                 static_cast<double>(diagnostics->num_common_observations);
  return diagnostics->inlier_fraction >= options.accept_min_inlier_frac;
}

}  // namespace sfmkit
