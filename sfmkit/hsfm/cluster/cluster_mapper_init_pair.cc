// The initial pair of a cluster model: the ranking of first and second
// images, the two-view geometry of a candidate pair and its acceptance tests,
// the generalized relative pose of rig frames, and the registration of the
// accepted pair.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sfmkit/estimators/generalized_pose.h"
#include "sfmkit/estimators/two_view_geometry.h"
#include "sfmkit/hsfm/cluster/cluster_mapper.h"
#include "sfmkit/hsfm/cluster/cluster_mapper_internal.h"
#include "sfmkit/math/random.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

using cluster_mapper_internal::CamFromRig;
using cluster_mapper_internal::kDegToRad;
using cluster_mapper_internal::MapperRansacOptions;
using cluster_mapper_internal::SensorOfUnknownPose;
using cluster_mapper_internal::UnknownSensorPoseText;
using cluster_mapper_internal::SphereAngleFromPixels;

// A first or second initial image candidate.
struct InitialImageCandidate {
  image_t image_id = kInvalidImageId;
  bool has_prior_focal_length = false;
  // For first images this holds the correspondences the observation manager reports for the image;
  // for second images it holds the correspondences shared with the chosen first image.
  uint32_t count = 0;
};

// Prior focal length first, then the larger count, then the smaller id.
std::vector<image_t> OrderCandidates(std::vector<InitialImageCandidate> candidates) {
  // The id as last key makes this a strict total order over distinct images, so the result does
  // not depend on the iteration order of the hash maps that fill the list. With (id 7, prior, 50),
  // (id 3, no prior, 900) and (id 2, prior, 50) the order is 2, 7, 3: the prior outranks even a
  // far larger count.
  std::sort(candidates.begin(), candidates.end(),
            [](const InitialImageCandidate& a, const InitialImageCandidate& b) {
              if (a.has_prior_focal_length != b.has_prior_focal_length) {
                return a.has_prior_focal_length;
              }
              if (a.count != b.count) return a.count > b.count;
              return a.image_id < b.image_id;
            });
  std::vector<image_t> image_ids;
  image_ids.reserve(candidates.size());
  for (const InitialImageCandidate& candidate : candidates) image_ids.push_back(candidate.image_id);
  return image_ids;
}

// Keeps the keypoint order, so the point2D indices stored in feature matches index the returned
// vector directly.
std::vector<Eigen::Vector2d> KeypointPositions(const Image& image) {
  std::vector<Eigen::Vector2d> points;
  points.reserve(image.NumPoints2D());
  for (const Point2D& point2D : image.Points2D()) points.push_back(point2D.xy);
  return points;
}

// The RANSAC error bound is the one value taken from the caller's options; the other settings are
// fixed here.
TwoViewGeometryOptions InitialPairTwoViewOptions(const ClusterMapperOptions& options) {
  TwoViewGeometryOptions two_view;
  two_view.min_num_inliers = 15;
  two_view.min_E_F_inlier_ratio = 0.95;
  two_view.max_H_inlier_ratio = 0.8;
  two_view.watermark_min_inlier_ratio = 0.7;
  two_view.watermark_border_size = 0.1;
  two_view.sphere_camera_max_rotation_only_inlier_ratio = 0.8;
  two_view.max_error_lo_ransac = 4.0;
  two_view.watermark_detection = true;
  two_view.multiple_skip_watermarks = true;
  two_view.homography_only = false;
  // The pose is left out of the estimation because EstimateInitialPairGeometry computes it in a
  // separate call, once the configuration and the inliers have been accepted.
  two_view.compute_relative_pose = false;
  two_view.multiple_models = false;
  two_view.ransac_options = MapperRansacOptions(options.init_max_error, /*min_inlier_ratio=*/0.25,
                                                /*confidence=*/0.999, /*min_num_trials=*/30,
                                                /*max_num_trials=*/10000);
  return two_view;
}

// Inlier matches of two sphere cameras whose bearings, the first rotated
// into the second camera, are at least `min_angle` apart.
size_t CountSphericalParallax(const Camera& camera1, const Image& image1, const Camera& camera2,
                              const Image& image2, const TwoViewGeometry& geometry,
                              double min_angle) {
  size_t count = 0;
  for (const FeatureMatch& match : geometry.inlier_matches) {
    // The conversion can fail for a pixel. Such a match is skipped and does not count as parallax,
    // but it does not reject the pair either.
    const std::optional<Eigen::Vector2d> uv1 =
        camera1.CamFromImg(image1.Point2D(match.point2D_idx1).xy);
    const std::optional<Eigen::Vector2d> uv2 =
        camera2.CamFromImg(image2.Point2D(match.point2D_idx2).xy);
    if (!uv1 || !uv2) continue;
    // Applying the rotation without the translation makes the bearings of a very distant point
    // coincide, so the angle that remains comes from the baseline.
    const Eigen::Vector3d rotated1 =
        geometry.cam2_from_cam1.rotation * SphereBearing(uv1->x(), uv1->y());
    const Eigen::Vector3d bearing2 = SphereBearing(uv2->x(), uv2->y());
    // Sine and cosine parts carry the same length factor, which cancels in atan2. Unlike acos of
    // the dot product, this stays accurate for nearly parallel bearings, where the small parallax
    // angles lie.
    const double angle = std::atan2(rotated1.cross(bearing2).norm(), rotated1.dot(bearing2));
    if (angle >= min_angle) ++count;
  }
  return count;
}

// The cameras of a generalized relative-pose problem over two frames, each
// camera id once with its pose in the rig it was first seen in. Every added
// camera must have a known pose in its rig.
struct GeneralizedCameras {
  // The two vectors run in parallel: a camera and its pose in the rig share one index, and that
  // index is what the correspondences store. Entries are appended and never moved, so indices
  // handed out earlier stay valid.
  std::vector<Camera> cameras;
  std::vector<Rigid3d> cams_from_rig;
  std::unordered_map<camera_t, size_t> index_of_camera;

  size_t Add(const Rig& rig, const Camera& camera) {
    // The candidate index is the size before insertion. If the id is already present, emplace
    // leaves the stored index alone, so adding camera ids 5, 8, 5 returns 0, 1, 0.
    const auto [it, inserted] = index_of_camera.emplace(camera.camera_id, cameras.size());
    if (inserted) {
      cameras.push_back(camera);
      // value() throws when the rig has no pose for this camera, so the caller has to rule that
      // out with SensorOfUnknownPose before the first Add.
      cams_from_rig.push_back(CamFromRig(rig, camera.camera_id).value());
    }
    return it->second;
  }
};

// Rescales the translation of a rig pair by the points that two cameras of
// the first frame see and a camera of the second frame sees again: the
// first rig's own baseline gives their metric depth, which the pairs across
// the frames lose when the baseline lies along the motion. A pair without
// such points keeps its scale.
void RefineRigPairScale(const Reconstruction& reconstruction, const CorrespondenceGraph& graph,
                        const Frame& frame1, const Rig& rig1, const double max_error,
                        const std::vector<Eigen::Vector2d>& points2D1,
                        const std::vector<Eigen::Vector2d>& points2D2,
                        const std::vector<size_t>& camera_idxs1,
                        const std::vector<size_t>& camera_idxs2,
                        const std::vector<std::pair<image_t, point2D_t>>& features1,
                        const std::vector<char>& inlier_mask, GeneralizedCameras* rig_cameras,
                        Rigid3d* rig2_from_rig1) {
  // Keypoint of the first frame -> its matches in the frame's other images.
  std::map<std::pair<image_t, point2D_t>, std::vector<std::pair<image_t, point2D_t>>> partners;
  // Both orders of each image pair are visited, so a keypoint finds its partners whichever of the
  // two images it belongs to.
  for (const image_t image_id_a : frame1.ImageIds()) {
    if (!reconstruction.ExistsImage(image_id_a)) continue;
    for (const image_t image_id_b : frame1.ImageIds()) {
      if (image_id_b == image_id_a || !reconstruction.ExistsImage(image_id_b)) continue;
      for (const FeatureMatch& match :
           graph.FindCorrespondencesBetweenImages(image_id_a, image_id_b)) {
        // A keypoint may match into several other images of the frame, hence a list for each key.
        partners[{image_id_a, match.point2D_idx1}].emplace_back(image_id_b, match.point2D_idx2);
      }
    }
  }
  std::vector<Eigen::Vector2d> points2D1a, points2D1b, points2D2_seen;
  std::vector<size_t> camera_idxs1a, camera_idxs1b, camera_idxs2_seen;
  for (size_t i = 0; i < features1.size(); ++i) {
    // The mask, points2D1, points2D2, both index lists and features1 share the index i. Outliers
    // of the relative pose are dropped because they would distort the scale.
    if (!inlier_mask[i]) continue;
    const auto it = partners.find(features1[i]);
    if (it == partners.end()) continue;
    // Each partner adds one row to the six output lists: the keypoint, its partner in the first
    // frame and the match in the second frame. An inlier with two partners therefore contributes
    // two rows.
    for (const auto& [image_id_b, point2D_idx_b] : it->second) {
      const Image& image_b = reconstruction.Image(image_id_b);
      points2D1a.push_back(points2D1[i]);
      points2D1b.push_back(image_b.Point2D(point2D_idx_b).xy);
      points2D2_seen.push_back(points2D2[i]);
      camera_idxs1a.push_back(camera_idxs1[i]);
      // The caller has already added the cameras of the first frame's images, so this is normally
      // a lookup. Going through Add still keeps the index consistent with the camera and pose
      // vectors passed below.
      camera_idxs1b.push_back(rig_cameras->Add(rig1, *image_b.CameraPtr()));
      camera_idxs2_seen.push_back(camera_idxs2[i]);
    }
  }
  RefineGeneralizedRelativeScale(points2D1a, points2D1b, points2D2_seen, camera_idxs1a,
                                 camera_idxs1b, camera_idxs2_seen, rig_cameras->cams_from_rig,
                                 rig_cameras->cameras, max_error, rig2_from_rig1);
}

}  // namespace

namespace cluster_mapper_internal {

// Two sphere cameras are judged by counting matches with enough parallax. Any other combination, a
// sphere camera with a perspective one included, is judged by the direction of the translation and
// the triangulation angle.
bool PassesInitialPairAngleTests(const ClusterMapperOptions& options, const Camera& camera1,
                                 const Image& image1, const Camera& camera2, const Image& image2,
                                 const TwoViewGeometry& geometry) {
  // The option is in degrees, while the triangulation angle and the spherical parallax are in
  // radians; 16 degrees become about 0.279.
  const double min_angle = options.init_min_tri_angle * kDegToRad;
  if (camera1.model_id == CameraModelId::kSphereCamera &&
      camera2.model_id == CameraModelId::kSphereCamera) {
    // Here the minimum inlier count applies to matches with enough parallax, not to inliers as
    // such. With a threshold of 0.279, a minimum of 2 and parallaxes of 0.5, 0.3 and 0.01, two
    // matches count and the pair passes; with 0.5, 0.2 and 0.01 it fails.
    return CountSphericalParallax(camera1, image1, camera2, image2, geometry, min_angle) >=
           static_cast<size_t>(options.init_min_num_inliers);
  }
  // The absolute value treats backward motion like forward motion, and the bound itself is
  // rejected. For a translation of unit length, a bound of 0.95 excludes motion within about 18
  // degrees of the viewing axis.
  if (std::abs(geometry.cam2_from_cam1.translation.z()) >= options.init_max_forward_motion) {
    return false;
  }
  // Strict, so an angle equal to the threshold fails, whereas the spherical count above includes
  // equality.
  return geometry.tri_angle > min_angle;
}

}  // namespace cluster_mapper_internal

std::vector<image_t> ClusterMapper::RankFirstInitialImages(const Options& options) const {
  THROW_CHECK_SHARED_NOTNULL(obs_manager_);
  std::vector<InitialImageCandidate> candidates;
  for (const auto& [image_id, image] : reconstruction_->Images()) {
    const uint32_t num_correspondences = obs_manager_->NumCorrespondences(image_id);
    if (num_correspondences == 0) continue;
    const auto trials = init_trials_per_image.find(image_id);
    // An image without an entry has served no initial registration yet. With a limit of 2, an
    // image with one registration remains a candidate and one with two is dropped.
    // RegisterInitialPair raises these counts; a pair that merely fails estimation does not.
    if (trials != init_trials_per_image.end() &&
        trials->second >= static_cast<uint64_t>(options.init_max_reg_trials)) {
      continue;
    }
    // The pose belongs to the frame, so one posed image rules out the other images of its frame as
    // well.
    if (image.FramePtr()->HasPose()) continue;
    candidates.push_back(
        {image_id, image.CameraPtr()->has_prior_focal_length, num_correspondences});
  }
  return OrderCandidates(std::move(candidates));
}

std::vector<image_t> ClusterMapper::RankSecondInitialImages(const Options& options,
                                                            image_t image_id1) const {
  THROW_CHECK_SHARED_NOTNULL(reconstruction_);
  const Image& image1 = reconstruction_->Image(image_id1);
  const CorrespondenceGraph* graph = database_cache_->CorrespondenceGraph().get();
  if (graph == nullptr || !graph->ExistsImage(image_id1)) return {};
  std::unordered_map<image_t, uint32_t> num_correspondences;
  // The graph can hold images outside this reconstruction; they are filtered out here, so the
  // Image() lookups further down concern images that exist. Correspondences are summed over the
  // keypoints of image 1 for each partner image.
  for (point2D_t point2D_idx = 0; point2D_idx < image1.NumPoints2D(); ++point2D_idx) {
    for (const CorrespondenceGraph::Correspondence& corr :
         graph->FindCorrespondences(image_id1, point2D_idx)) {
      if (reconstruction_->ExistsImage(corr.image_id)) num_correspondences[corr.image_id] += 1;
    }
  }
  std::vector<InitialImageCandidate> candidates;
  for (const auto& [image_id2, count] : num_correspondences) {
    // The verified inliers are drawn from these matches, so a pair with fewer matches than the
    // required inliers could not be accepted and is spared the estimation.
    if (count < static_cast<uint32_t>(options.init_min_num_inliers)) continue;
    const Image& image2 = reconstruction_->Image(image_id2);
    // Another image of image 1's own frame cannot form a pair with it: both
    // would give the one frame its pose.
    if (image2.FrameId() == image1.FrameId() || image2.FramePtr()->HasPose()) continue;
    candidates.push_back({image_id2, image2.CameraPtr()->has_prior_focal_length, count});
  }
  return OrderCandidates(std::move(candidates));
}

// image_id1 is input and output: an invalid id searches the ranked first images, a valid one
// restricts the search to that image. The incoming image_id2 is ignored. A given first image that
// is absent returns false with both ids unchanged, while an exhausted search sets both to invalid.
// The pose is written only on success.
bool ClusterMapper::FindInitialPair(const Options& options, image_t* image_id1,
                                    image_t* image_id2, Rigid3d* cam2_from_cam1) {
  THROW_CHECK(options.Check());
  THROW_CHECK_SHARED_NOTNULL(reconstruction_);

  std::vector<image_t> first_candidates;
  if (*image_id1 == kInvalidImageId) {
    first_candidates = RankFirstInitialImages(options);
  } else if (reconstruction_->ExistsImage(*image_id1)) {
    first_candidates.push_back(*image_id1);
  } else {
    return false;
  }

  // All second images of the best first image are tried before the next first image, and the first
  // acceptable pair ends the search. No score is compared between pairs.
  for (const image_t first : first_candidates) {
    *image_id1 = first;
    for (const image_t second : RankSecondInitialImages(options, first)) {
      *image_id2 = second;
      const image_pair_t pair_id = ImagePairToPairId(first, second);
      // The insertion tests and marks the pair in one step, before the estimation, so failed and
      // accepted pairs alike are not estimated again. The set outlives the call: a later search
      // passes over the pair accepted here and goes on to another until the set is cleared.
      if (!tried_init_pairs.insert(pair_id).second) {
        ++init_pairs_skipped;
        continue;
      }
      // Both counters run on across calls, so the logged numbers cover the searches since they
      // were last reset, not just this one.
      ++init_pairs_tried;
      if (EstimateInitialPairGeometry(options, first, second, cam2_from_cam1)) {
        LOG(INFO) << FormatString(
            "dorvik: found initial pair (#%d, #%d) after %zu pairs (%zu skipped)",
            static_cast<int>(first), static_cast<int>(second),
            static_cast<size_t>(init_pairs_tried), static_cast<size_t>(init_pairs_skipped));
        return true;
      }
    }
  }

  LOG(INFO) << FormatString("dorvik: no suitable initial pair after %zu pairs (%zu skipped)",
                            static_cast<size_t>(init_pairs_tried),
                            static_cast<size_t>(init_pairs_skipped));
  *image_id1 = kInvalidImageId;
  *image_id2 = kInvalidImageId;
  return false;
}

// Verifies the two images on their own first, then, if either frame belongs to a multi-sensor rig,
// replaces that pose by one estimated from the matches of both whole frames. The output pose is
// written just before a return of true, so a rejected pair leaves it as it was.
bool ClusterMapper::EstimateInitialPairGeometry(const Options& options, image_t image_id1,
                                                image_t image_id2, Rigid3d* cam2_from_cam1) {
  THROW_CHECK_SHARED_NOTNULL(reconstruction_);
  const image_pair_t pair_id = ImagePairToPairId(image_id1, image_id2);
  // Seeding from the pair id ties the random sampling to the pair itself, not to how many pairs
  // were estimated before it. The two halves of the id are folded by XOR: halves 1 and 3 give the
  // seed 2.
  SetRandomSeed(static_cast<uint32_t>(pair_id >> 32) ^ static_cast<uint32_t>(pair_id));

  const Image& image1 = reconstruction_->Image(image_id1);
  const Image& image2 = reconstruction_->Image(image_id2);
  const Camera& camera1 = *image1.CameraPtr();
  const Camera& camera2 = *image2.CameraPtr();
  const CorrespondenceGraph& graph =
      *THROW_CHECK_SHARED_NOTNULL(database_cache_->CorrespondenceGraph());

  TwoViewGeometry geometry = EstimateCalibratedTwoViewGeometry(
      camera1, KeypointPositions(image1), camera2, KeypointPositions(image2),
      graph.FindCorrespondencesBetweenImages(image_id1, image_id2),
      InitialPairTwoViewOptions(options));
  // The range test relies on the order of the configuration enumerators; inserting a value between
  // the two bounds would accept it here. The pose estimation comes last, so it runs only for an
  // accepted configuration with inliers, and it fills the pose that the angle tests read.
  if (geometry.config < TwoViewGeometry::CALIBRATED ||
      geometry.config > TwoViewGeometry::PLANAR_OR_PANORAMIC ||
      geometry.inlier_matches.empty() ||
      !EstimateTwoViewGeometryPose(camera1, KeypointPositions(image1), camera2,
                                   KeypointPositions(image2), &geometry)) {
    return false;
  }
  if (geometry.inlier_matches.size() < static_cast<size_t>(options.init_min_num_inliers)) {
    return false;
  }

  // These tests look at the two candidate images alone, for rig frames too, so an unsuitable pair
  // is dropped before the costlier estimation over whole frames.
  if (!cluster_mapper_internal::PassesInitialPairAngleTests(options, camera1, image1, camera2,
                                                            image2, geometry)) {
    return false;
  }

  const Frame& frame1 = *image1.FramePtr();
  const Frame& frame2 = *image2.FramePtr();
  const Rig& rig1 = *frame1.RigPtr();
  const Rig& rig2 = *frame2.RigPtr();
  // With one sensor on each side the two-view pose is final, and its translation has no metric
  // scale. One multi-sensor rig among the two is enough to take the generalized path.
  if (rig1.NumSensors() <= 1 && rig2.NumSensors() <= 1) {
    *cam2_from_cam1 = geometry.cam2_from_cam1;
    return true;
  }

  // A frame of a multi-sensor rig: the relative pose of the two frames from
  // the matches of all their images. It needs every sensor's pose in its
  // rig; a pair that lacks one is rejected.
  for (const Rig* rig : {&rig1, &rig2}) {
    // Has to precede the first Add and the final composition, both of which call value() on the
    // sensor poses and would throw instead of rejecting the pair.
    if (const std::optional<sensor_t> sensor_id = SensorOfUnknownPose(*rig)) {
      LOG(WARNING) << "Initial pair (" << image_id1 << ", " << image_id2
                   << ") rejected: " << UnknownSensorPoseText(*rig, *sensor_id);
      return false;
    }
  }
  GeneralizedCameras rig_cameras;
  std::vector<Eigen::Vector2d> points2D1;
  std::vector<Eigen::Vector2d> points2D2;
  std::vector<size_t> camera_idxs1;
  std::vector<size_t> camera_idxs2;
  // The first frame's image and keypoint of each correspondence.
  std::vector<std::pair<image_t, point2D_t>> features1;
  // Matches are gathered over each image of frame 1 against each image of frame 2, so two frames
  // of two cameras contribute four image pairs, not just the candidate one.
  for (const image_t image_id_a : frame1.ImageIds()) {
    if (!reconstruction_->ExistsImage(image_id_a)) continue;
    const Image& image_a = reconstruction_->Image(image_id_a);
    const size_t a = rig_cameras.Add(rig1, *image_a.CameraPtr());
    for (const image_t image_id_b : frame2.ImageIds()) {
      if (!reconstruction_->ExistsImage(image_id_b)) continue;
      const Image& image_b = reconstruction_->Image(image_id_b);
      // Repeated for each image of the first frame, but a camera already added just returns its
      // index.
      const size_t b = rig_cameras.Add(rig2, *image_b.CameraPtr());
      for (const FeatureMatch& match :
           graph.FindCorrespondencesBetweenImages(image_id_a, image_id_b)) {
        points2D1.push_back(image_a.Point2D(match.point2D_idx1).xy);
        points2D2.push_back(image_b.Point2D(match.point2D_idx2).xy);
        camera_idxs1.push_back(a);
        camera_idxs2.push_back(b);
        // Filled in step with the point and index lists, so that the inlier mask also selects the
        // keypoint identities RefineRigPairScale looks up.
        features1.emplace_back(image_id_a, match.point2D_idx1);
      }
    }
  }

  // RANSAC takes a single threshold, so the pixel error is converted for each distinct camera and
  // averaged. Sphere cameras give an angle, the others a distance in normalized image coordinates.
  // For two pinhole cameras with focal lengths 1000 and 2000, 4 pixels become 0.004 and 0.002,
  // mean 0.003.
  double sum_thresholds = 0;
  for (const Camera& camera : rig_cameras.cameras) {
    sum_thresholds += camera.model_id == CameraModelId::kSphereCamera
                          ? SphereAngleFromPixels(camera, options.init_max_error_lo_ransac)
                          : CameraModelCamFromImgThreshold(camera.model_id, camera.params,
                                                           options.init_max_error_lo_ransac);
  }
  // The practically unlimited trial count leaves the stopping point to the inlier ratio and the
  // confidence.
  const RANSACOptions ransac_options = MapperRansacOptions(
      sum_thresholds / static_cast<double>(rig_cameras.cameras.size()),
      /*min_inlier_ratio=*/0.1, /*confidence=*/0.99, /*min_num_trials=*/30,
      /*max_num_trials=*/std::numeric_limits<int>::max());

  std::optional<Rigid3d> rig2_from_rig1;
  std::optional<Rigid3d> pano2_from_pano1;
  size_t num_inliers = 0;
  std::vector<char> inlier_mask;
  // The minimum inlier count is applied again, this time to the matches of all image pairs
  // together. It is a separate condition from the two-view check above.
  if (!EstimateGeneralizedRelativePose(ransac_options, points2D1, points2D2, camera_idxs1,
                                       camera_idxs2, rig_cameras.cams_from_rig,
                                       rig_cameras.cameras, &rig2_from_rig1, &pano2_from_pano1,
                                       &num_inliers, &inlier_mask) ||
      num_inliers < static_cast<size_t>(options.init_min_num_inliers)) {
    return false;
  }
  // The scale is refined on the rig pose alone and in place, before it is composed below. A
  // panoramic result skips this step.
  if (rig2_from_rig1) {
    RefineRigPairScale(*reconstruction_, graph, frame1, rig1, ransac_options.max_error,
                       points2D1, points2D2, camera_idxs1, camera_idxs2, features1, inlier_mask,
                       &rig_cameras, &*rig2_from_rig1);
  }
  // When the rig pose is empty the panoramic one is dereferenced, which relies on the estimator
  // setting one of the two on success. The product below reads from right to left: camera 1 to rig
  // 1, rig 1 to rig 2, rig 2 to camera 2. The result thus refers to the two candidate images, as
  // in the single-sensor case.
  const Rigid3d& relative = rig2_from_rig1 ? *rig2_from_rig1 : *pano2_from_pano1;
  // Both poses in their rigs are known (tested above).
  *cam2_from_cam1 = CamFromRig(rig2, image2.CameraId()).value() * relative *
                    Inverse(CamFromRig(rig1, image1.CameraId()).value());
  return true;
}

// FindInitialPair leaves the model unchanged; this method poses and registers the two frames. It
// creates no 3D points.
void ClusterMapper::RegisterInitialPair(const Options& options, image_t image_id1,
                                        image_t image_id2, const Rigid3d& cam2_from_cam1) {
  THROW_CHECK_SHARED_NOTNULL(reconstruction_);
  // The pair sets the origin of the world frame, so it can only be placed in a model that has no
  // registered frame yet.
  THROW_CHECK(reconstruction_->NumRegFrames() == 0);
  THROW_CHECK(options.Check());
  const Image& image1 = reconstruction_->Image(image_id1);
  const Image& image2 = reconstruction_->Image(image_id2);
  // Images of the same frame share one pose, and the second assignment below would overwrite the
  // first.
  THROW_CHECK_NE(image1.FrameId(), image2.FrameId());

  // Both images are charged, although the limit is read for first images: the second image of this
  // pair may be ranked as a first image in a later search.
  init_trials_per_image[image_id1] += 1;
  init_trials_per_image[image_id2] += 1;
  reg_trials_per_image[image_id1] += 1;
  reg_trials_per_image[image_id2] += 1;
  // Also covers a pair that the caller chose without FindInitialPair. For a pair found by the
  // search the entry exists already and the insertion changes nothing.
  tried_init_pairs.insert(ImagePairToPairId(image_id1, image_id2));

  // Camera 1 defines the world frame.
  image1.FramePtr()->SetPoseFromCamera(image1.CameraId(), Rigid3d());
  // Because camera 1 has the identity pose, cam2_from_cam1 is at the same time the pose of camera
  // 2 in the world. It is handed over by camera id since the frame stores one pose for its whole
  // rig.
  image2.FramePtr()->SetPoseFromCamera(image2.CameraId(), cam2_from_cam1);
  // Registration follows once both frames have their poses.
  reconstruction_->RegisterFrame(image1.FrameId());
  reconstruction_->RegisterFrame(image2.FrameId());
  // The tallies are kept by frame, rig and camera: two frames of one two-camera rig add 2 to the
  // rig's frame count and 2 to the image count of each camera.
  CountRegisteredFrame(image1.FrameId());
  CountRegisteredFrame(image2.FrameId());
}

}  // namespace sfmkit
