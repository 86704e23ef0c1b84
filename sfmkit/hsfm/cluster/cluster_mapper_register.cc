// Growing a cluster model by one frame: the ranking of the unregistered
// images, and the registration of an image's frame by its absolute pose or,
// for a frame of a multi-sensor rig, by the generalized absolute pose of the
// whole rig.
#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sfmkit/estimators/generalized_pose.h"
#include "sfmkit/estimators/pose.h"
#include "sfmkit/hsfm/cluster/cluster_mapper.h"
#include "sfmkit/hsfm/cluster/cluster_mapper_internal.h"
#include "sfmkit/hsfm/cluster/triangulator.h"
#include "sfmkit/math/random.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a reason added without a name here.
std::string RegistrationFailureReasonToString(RegistrationFailureReason reason) {
  switch (reason) {
    case RegistrationFailureReason::NONE:
      return "NONE";
    case RegistrationFailureReason::INSUFFICIENT_VISIBLE_POINTS:
      return "INSUFFICIENT_VISIBLE_POINTS";
    case RegistrationFailureReason::INSUFFICIENT_2D3D_CORRS:
      return "INSUFFICIENT_2D3D_CORRS";
    case RegistrationFailureReason::RANSAC_FAILED:
      return "RANSAC_FAILED";
    case RegistrationFailureReason::INSUFFICIENT_INLIERS_AFTER_RANSAC:
      return "INSUFFICIENT_INLIERS_AFTER_RANSAC";
    case RegistrationFailureReason::REFINEMENT_FAILED:
      return "REFINEMENT_FAILED";
    case RegistrationFailureReason::UNKNOWN_SENSOR_FROM_RIG:
      return "UNKNOWN_SENSOR_FROM_RIG";
  }
  // Reached only by a value that matches none of the cases, for example one cast from an integer.
  return "UNKNOWN";
}

namespace {

using cluster_mapper_internal::CamFromRig;
using cluster_mapper_internal::HasBogusParams;
using cluster_mapper_internal::MapperRansacOptions;
using cluster_mapper_internal::SensorOfUnknownPose;
using cluster_mapper_internal::UnknownSensorPoseText;
using cluster_mapper_internal::SphereAngleFromPixels;

// The 2D-3D correspondences of a registration, one entry per list and
// correspondence.
struct Correspondences2D3D {
  // Index i means the same correspondence in all the lists, and the estimators' inlier mask is
  // read with that index too. Entries must therefore be appended to every list together and never
  // reordered in one list alone.
  std::vector<image_t> image_ids;
  std::vector<point2D_t> point2D_idxs;
  std::vector<point3D_t> point3D_ids;
  std::vector<Eigen::Vector2d> points2D;
  std::vector<Eigen::Vector3d> points3D;
  // The observing camera's index (rig path).
  std::vector<size_t> camera_idxs;

  // Any of the lists would do, since they grow in step.
  size_t size() const { return point3D_ids.size(); }
};

// Appends the image's correspondences into 3D points of registered images of
// the model whose camera is plausible: per keypoint each 3D point once, in
// the graph's order.
void CollectCorrespondences(const ClusterMapperOptions& options, const Reconstruction& model,
                            const CorrespondenceGraph* graph, image_t image_id, size_t camera_idx,
                            std::unordered_map<camera_t, bool>* bogus_cameras,
                            Correspondences2D3D* corrs) {
  // Adds nothing for an image the graph does not hold. The caller then sees too few
  // correspondences, as the least count is at least 1.
  if (graph == nullptr || !graph->ExistsImage(image_id)) return;
  const Image& image = model.Image(image_id);
  // Tests each camera once and remembers the verdict in the caller's map, so the images of a rig
  // frame share the results.
  auto is_bogus = [&](const Camera& camera) {
    const auto [it, inserted] = bogus_cameras->emplace(camera.camera_id, false);
    if (inserted) it->second = HasBogusParams(options, camera);
    return it->second;
  };
  std::unordered_set<point3D_t> point3D_ids;
  for (point2D_t point2D_idx = 0; point2D_idx < image.NumPoints2D(); ++point2D_idx) {
    // Duplicates are dropped per keypoint, not per image: a keypoint matched to two observations
    // of point 7 gives one entry, one matched to points 7 and 9 gives two, and another keypoint
    // may use point 7 again.
    point3D_ids.clear();
    for (const CorrespondenceGraph::Correspondence& corr :
         graph->FindCorrespondences(image_id, point2D_idx)) {
      // The graph can name images that the model lacks, so this test must come before the lookup
      // below.
      if (!model.ExistsImage(corr.image_id)) continue;
      const Image& other = model.Image(corr.image_id);
      if (!other.FramePtr()->HasPose()) continue;
      const Point2D& other_point2D = other.Point2D(corr.point2D_idx);
      if (!other_point2D.HasPoint3D()) continue;
      if (point3D_ids.count(other_point2D.point3D_id) > 0) continue;
      // Tested before the point is marked as seen, so a point skipped because of an implausible
      // camera can still enter through a later correspondence whose camera is plausible.
      if (is_bogus(*other.CameraPtr())) continue;
      point3D_ids.insert(other_point2D.point3D_id);
      corrs->image_ids.push_back(image_id);
      corrs->point2D_idxs.push_back(point2D_idx);
      corrs->point3D_ids.push_back(other_point2D.point3D_id);
      corrs->points2D.push_back(image.Point2D(point2D_idx).xy);
      corrs->points3D.push_back(model.Point3D(other_point2D.point3D_id).xyz);
      corrs->camera_idxs.push_back(camera_idx);
    }
  }
}

// Shared by both registration paths. Focal length and extra parameters are held fixed, so
// refinement moves the pose and leaves these intrinsics as they are.
AbsolutePoseRefinementOptions PoseRefinementOptions(int sphere_weighting_mode) {
  AbsolutePoseRefinementOptions refinement;
  refinement.gradient_tolerance = 1.0;
  refinement.max_num_iterations = 100;
  refinement.loss_function_scale = 1.0;
  refinement.refine_focal_length = false;
  refinement.refine_extra_params = false;
  refinement.print_summary = false;
  refinement.sphere_weighting_mode = sphere_weighting_mode;
  return refinement;
}

// Registers and counts the posed frame, then binds every inlier keypoint
// that has no 3D point yet to its correspondence's point (the first inlier
// of a keypoint wins), continuing that point's track.
void RegisterAndBindInliers(ClusterMapper& mapper, frame_t frame_id,
                            const Correspondences2D3D& corrs,
                            const std::vector<char>& inlier_mask) {
  // Both callers set the frame's pose just before this call and pass the mask that was made from
  // these same lists, so mask and lists agree in length and order.
  Reconstruction& model = *mapper.reconstruction();
  model.RegisterFrame(frame_id);
  mapper.CountRegisteredFrame(frame_id);
  for (size_t i = 0; i < corrs.size(); ++i) {
    if (!inlier_mask[i]) continue;
    const image_t image_id = corrs.image_ids[i];
    const point2D_t point2D_idx = corrs.point2D_idxs[i];
    // Read from the model on every pass, because an earlier pass may have bound this keypoint.
    // With inliers to points 7 and 9 in that order, the keypoint joins point 7 and the entry for 9
    // is skipped.
    if (model.Image(image_id).Point2D(point2D_idx).HasPoint3D()) continue;
    // The new observation is reported to both the observation manager and the triangulator below;
    // leaving either out would let its records fall behind the model.
    model.AddObservation(corrs.point3D_ids[i], TrackElement(image_id, point2D_idx));
    mapper.obs_manager()->MarkObservationTriangulated(image_id, point2D_idx, /*continued=*/true);
    mapper.triangulator()->AddModifiedPoint3D(corrs.point3D_ids[i]);
  }
}

}  // namespace

// Filters the images down to those worth trying, splits them into two groups, sorts each group by
// the chosen score and joins them. The score orders images only within a group, so a retried image
// with a high score still comes after every fresh one. The result is empty when no image
// qualifies.
std::vector<image_t> ClusterMapper::RankNextImages(const Options& options) {
  THROW_CHECK(options.Check());
  THROW_CHECK_SHARED_NOTNULL(obs_manager_);

  const ObservationManager& obs = *obs_manager_;
  // A larger value is better for all three kinds, which lets one comparison serve them all.
  auto rank = [&](image_t image_id) -> float {
    switch (static_cast<NextFrameRanking>(options.next_frame_ranking)) {
      case NextFrameRanking::kVisiblePoints:
        return static_cast<float>(obs.NumVisiblePoints3D(image_id));
      case NextFrameRanking::kVisiblePointsRatio: {
        const uint32_t num_observations = obs.NumObservations(image_id);
        // Avoids a division by zero. Otherwise 50 visible points over 200 observations rank 0.25,
        // below 40 over 100 at 0.4, although more points are visible.
        if (num_observations == 0) return 0.0f;
        return static_cast<float>(obs.NumVisiblePoints3D(image_id)) /
               static_cast<float>(num_observations);
      }
      case NextFrameRanking::kVisibilityScore:
        return static_cast<float>(obs.VisibilityScore(image_id));
    }
    // Options::Check admits the three kinds only.
    THROW_ERROR() << "Unknown next_frame_ranking " << options.next_frame_ranking;
    return 0.0f;
  };

  // Never-tried images of frames the frame filter left alone, then the rest.
  std::vector<std::pair<image_t, float>> fresh;
  std::vector<std::pair<image_t, float>> retried;
  for (const auto& [image_id, image] : reconstruction_->Images()) {
    if (image.FramePtr()->HasPose()) continue;
    // Check has ensured that this is above 0, so the cast to unsigned cannot wrap.
    const auto min_num_visible = static_cast<uint32_t>(options.abs_pose_min_num_inliers);
    if (obs.NumVisiblePoints3D(image_id) < min_num_visible) continue;
    const uint64_t num_trials = reg_trials_per_image[image_id];
    // With the default limit of 3, images with 0, 1 or 2 counted trials stay in and the third
    // trial removes them.
    if (num_trials >= static_cast<uint64_t>(options.max_reg_trials)) continue;
    const bool filtered = filtered_frame_ids.count(image.FrameId()) > 0;
    (num_trials == 0 && !filtered ? fresh : retried).emplace_back(image_id, rank(image_id));
  }

  // Equal scores fall back to the smaller image id, so the order does not depend on how the model
  // iterates over its images.
  auto best_first = [](const std::pair<image_t, float>& a, const std::pair<image_t, float>& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  };
  std::sort(fresh.begin(), fresh.end(), best_first);
  std::sort(retried.begin(), retried.end(), best_first);
  std::vector<image_t> image_ids;
  image_ids.reserve(fresh.size() + retried.size());
  for (const auto& [image_id, rank_value] : fresh) image_ids.push_back(image_id);
  for (const auto& [image_id, rank_value] : retried) image_ids.push_back(image_id);
  return image_ids;
}

// Tries to pose the frame that holds this image. A rig with several sensors and plausible cameras
// goes to RegisterNextRigFrame; otherwise this image alone gives the pose, through gathered 2D-3D
// correspondences, a robust estimate and a refinement on its inliers. Each stage that falls short
// returns its own reason, and the frame's pose is set only after all have passed, so a failed
// attempt changes the trial counts but not the frame.
FrameRegistrationResult ClusterMapper::RegisterNextFrame(const Options& options,
                                                         image_t image_id) {
  THROW_CHECK_SHARED_NOTNULL(reconstruction_);
  // Correspondences come only from images whose frame has a pose, so there must be a model to
  // register against.
  THROW_CHECK(reconstruction_->NumRegFrames() > 0);
  THROW_CHECK(options.Check());

  // The RANSAC options leave the seed at -1 and so draw from the thread's sequence. Seeding it by
  // image id makes the samples independent of which images were tried before.
  SetRandomSeed(image_id);
  FrameRegistrationResult result;

  Image& image = reconstruction_->Image(image_id);
  const Camera& camera = *image.CameraPtr();
  Frame& frame = *image.FramePtr();
  const Rig& rig = *frame.RigPtr();

  // Without every sensor's pose in the rig the frame's pose cannot follow
  // from its images: the attempt fails (counted for every image of the
  // frame, so the images stop being ranked after max_reg_trials).
  if (const std::optional<sensor_t> sensor_id = SensorOfUnknownPose(rig)) {
    LOG(WARNING) << "Frame " << frame.FrameId() << " not registered: "
                 << UnknownSensorPoseText(rig, *sensor_id);
    for (const image_t frame_image_id : frame.ImageIds()) {
      // A frame may list images that the reconstruction does not hold; those get no count.
      if (reconstruction_->ExistsImage(frame_image_id)) reg_trials_per_image[frame_image_id] += 1;
    }
    result.reason = RegistrationFailureReason::UNKNOWN_SENSOR_FROM_RIG;
    return result;
  }

  if (rig.NumSensors() > 1) {
    bool any_bogus = false;
    for (const image_t frame_image_id : frame.ImageIds()) {
      if (!reconstruction_->ExistsImage(frame_image_id)) continue;
      // One implausible camera settles the matter, so the remaining ones are no longer tested.
      any_bogus = any_bogus ||
                  HasBogusParams(options, *reconstruction_->Image(frame_image_id).CameraPtr());
    }
    // A frame with an implausible camera registers through this image alone.
    if (!any_bogus) return RegisterNextRigFrame(options, frame.FrameId());
  }

  // Counted before the checks below, so an attempt that fails early uses up a trial too. It stands
  // after the hand-over to the rig path because that path counts its images itself, and this image
  // would otherwise be counted twice.
  reg_trials_per_image[image_id] += 1;

  result.num_visible_points3D = obs_manager_->NumVisiblePoints3D(image_id);
  const auto min_num_inliers = static_cast<uint64_t>(options.abs_pose_min_num_inliers);
  // Ends the attempt before the correspondences are gathered. The rig path has no such test and
  // leaves num_visible_points3D unset.
  if (result.num_visible_points3D < min_num_inliers) {
    result.reason = RegistrationFailureReason::INSUFFICIENT_VISIBLE_POINTS;
    return result;
  }

  Correspondences2D3D corrs;
  std::unordered_map<camera_t, bool> bogus_cameras;
  // The camera index is a plain 0 here, since this path has one camera and does not read the index
  // list.
  CollectCorrespondences(options, *reconstruction_, database_cache_->CorrespondenceGraph().get(),
                         image_id, 0, &bogus_cameras, &corrs);
  result.num_2d3d_corrs = corrs.size();
  // The bound is inclusive: with the default of 30, 29 correspondences fail and 30 go on.
  if (result.num_2d3d_corrs < min_num_inliers) {
    result.reason = RegistrationFailureReason::INSUFFICIENT_2D3D_CORRS;
    return result;
  }

  AbsolutePoseEstimationOptions estimation;
  estimation.estimate_focal_length = false;
  // A sphere camera's error limit is an angle in radians instead of pixels. For an image 3600
  // pixels wide and 1800 high, the default 12 pixels become 12 / 3600 * 2 pi, about 0.021.
  estimation.ransac_options = MapperRansacOptions(
      camera.model_id == CameraModelId::kSphereCamera
          ? SphereAngleFromPixels(camera, options.abs_pose_max_error)
          : options.abs_pose_max_error,
      options.abs_pose_min_inlier_ratio, /*confidence=*/0.99999, /*min_num_trials=*/100,
      /*max_num_trials=*/10000);

  // The camera's intrinsics stay fixed; a copy keeps the model untouched.
  Camera pose_camera = camera;
  Rigid3d cam_from_world;
  size_t num_inliers = 0;
  std::vector<char> inlier_mask;
  if (!EstimateAbsolutePose(estimation, corrs.points2D, corrs.points3D, &cam_from_world,
                            &pose_camera, &num_inliers, &inlier_mask)) {
    result.reason = RegistrationFailureReason::RANSAC_FAILED;
    return result;
  }
  result.num_inliers = num_inliers;
  // The same least count is applied again to the inliers, because enough correspondences do not
  // mean that enough of them agree on one pose.
  if (result.num_inliers < min_num_inliers) {
    result.reason = RegistrationFailureReason::INSUFFICIENT_INLIERS_AFTER_RANSAC;
    return result;
  }
  // Starts from the RANSAC pose and updates it in place, using the mask to tell inliers from the
  // rest.
  if (!RefineAbsolutePose(PoseRefinementOptions(options.sphere_weighting_mode), inlier_mask,
                          corrs.points2D, corrs.points3D, &cam_from_world, &pose_camera)) {
    result.reason = RegistrationFailureReason::REFINEMENT_FAILED;
    return result;
  }

  // First change to the reconstruction in this attempt. The frame stores one pose for the whole
  // rig, so the camera's pose must be carried over through its place in the rig, which the check
  // for unknown sensor poses has made sure is available.
  frame.SetPoseFromCamera(image.CameraId(), cam_from_world);
  RegisterAndBindInliers(*this, frame.FrameId(), corrs, inlier_mask);
  result.success = true;
  CheckObservationInvariant("after RegisterNextImage");
  return result;
}

// Pools the correspondences of all the frame's images and solves for a single rig pose, with the
// cameras held at their known places in the rig. It neither checks the options nor seeds the
// random sequence; RegisterNextFrame does both before calling it.
FrameRegistrationResult ClusterMapper::RegisterNextRigFrame(const Options& options,
                                                            frame_t frame_id) {
  THROW_CHECK_SHARED_NOTNULL(reconstruction_);
  Frame& frame = reconstruction_->Frame(frame_id);
  THROW_CHECK(frame.RigPtr()->NumSensors() > 1);
  const Rig& rig = *frame.RigPtr();
  FrameRegistrationResult result;

  // Entry k of this list and of the cameras belongs to the same image, and camera_idxs in the
  // correspondences points into both, so the two must grow together.
  std::vector<Rigid3d> cams_from_rig;
  std::vector<Camera> cameras;
  Correspondences2D3D corrs;
  std::unordered_map<camera_t, bool> bogus_cameras;
  for (const image_t image_id : frame.ImageIds()) {
    if (!reconstruction_->ExistsImage(image_id)) continue;
    const Camera& camera = *reconstruction_->Image(image_id).CameraPtr();
    const std::optional<Rigid3d> cam_from_rig = CamFromRig(rig, camera.camera_id);
    if (!cam_from_rig) {
      result.reason = RegistrationFailureReason::UNKNOWN_SENSOR_FROM_RIG;
      return result;
    }
    cams_from_rig.push_back(*cam_from_rig);
    // Stores a copy, so the refinement below, which takes the cameras by pointer, does not write
    // to the model's own.
    cameras.push_back(camera);
    // The attempt draws on every image of the frame, so each one is charged a trial, not just the
    // image that was ranked.
    reg_trials_per_image[image_id] += 1;
    // The index is that of the camera just appended: the third image present passes 2. Appending
    // the camera after this call would shift every index by one.
    CollectCorrespondences(options, *reconstruction_, database_cache_->CorrespondenceGraph().get(),
                           image_id, cameras.size() - 1, &bogus_cameras, &corrs);
  }

  result.num_2d3d_corrs = corrs.size();
  const auto min_num_inliers = static_cast<uint64_t>(options.abs_pose_min_num_inliers);
  // The least count applies to the sum over the frame: images with 12, 10 and 8 correspondences
  // reach the default 30 together, though none could register alone.
  if (result.num_2d3d_corrs < min_num_inliers) {
    result.reason = RegistrationFailureReason::INSUFFICIENT_2D3D_CORRS;
    return result;
  }

  // Unlike the single-camera path, which keeps between 100 and 10000 trials, this sets no minimum
  // and no practical cap, and asks for a lower confidence.
  const RANSACOptions ransac_options = MapperRansacOptions(
      options.abs_pose_max_error, options.abs_pose_min_inlier_ratio, /*confidence=*/0.99,
      /*min_num_trials=*/0, /*max_num_trials=*/std::numeric_limits<int>::max());

  Rigid3d rig_from_world;
  size_t num_inliers = 0;
  std::vector<char> inlier_mask;
  if (!EstimateGeneralizedAbsolutePose(ransac_options, corrs.points2D, corrs.points3D,
                                       corrs.camera_idxs, cams_from_rig, cameras, &rig_from_world,
                                       &num_inliers, &inlier_mask)) {
    result.reason = RegistrationFailureReason::RANSAC_FAILED;
    return result;
  }
  result.num_inliers = num_inliers;
  if (result.num_inliers < min_num_inliers) {
    result.reason = RegistrationFailureReason::INSUFFICIENT_INLIERS_AFTER_RANSAC;
    return result;
  }
  // Runs with weighting mode 0 whatever options.sphere_weighting_mode says; that option affects
  // the single-camera path.
  if (!RefineGeneralizedAbsolutePose(PoseRefinementOptions(/*sphere_weighting_mode=*/0),
                                     inlier_mask, corrs.points2D, corrs.points3D,
                                     corrs.camera_idxs, cams_from_rig, &rig_from_world,
                                     &cameras)) {
    result.reason = RegistrationFailureReason::REFINEMENT_FAILED;
    return result;
  }

  // The estimate is already the rig's pose, so it is stored without conversion. It must be in
  // place before the frame is registered and its inliers are bound.
  frame.SetRigFromWorld(rig_from_world);
  RegisterAndBindInliers(*this, frame_id, corrs, inlier_mask);
  result.success = true;
  return result;
}

}  // namespace sfmkit
