/*
 * Changes 3D points and observations in a reconstruction while keeping per-image and per-pair
 * counts of triangulated correspondences in step. The constructor builds the counts from the
 * correspondence graph and the existing points; the add, merge and delete methods then update them
 * by marking or unmarking observations. Marking reads the keypoint's 3D point id, so it runs after
 * the reconstruction gains an observation, and unmarking before it loses one. The point and
 * observation filters go through the same delete methods and return numbers of observations, not
 * points. The two free functions at the end change a reconstruction directly and leave these
 * counts alone.
 */
#include "sfmkit/scene/observation_manager.h"

#include <cmath>
#include <limits>

#include "sfmkit/geometry/triangulation.h"
#include "sfmkit/scene/database.h"
#include "sfmkit/scene/projection.h"
#include "sfmkit/sensor/models.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

constexpr int kNumPyramidLevels = 6;
// Limits the log lines of one invariant check; orphans beyond the limit are still counted.
constexpr size_t kMaxLoggedOrphans = 20;
constexpr double kDegToRad = 0.017453292519943295;

// Observations of images that are absent or whose frame has no pose cannot
// be measured; the filters skip them, and their deletion leaves the counters
// alone (only observations of posed images are ever counted).
bool IsPosedImage(const Reconstruction& reconstruction, image_t image_id) {
  return reconstruction.ExistsImage(image_id) && reconstruction.Image(image_id).HasPose();
}

}  // namespace

// Works in two passes. The first gives each image its zeroed counters and adds up the available
// correspondences; the second replays the existing observations of registered images as marks. The
// passes cannot be merged: a mark updates the statistics of the other image, which must exist by
// then, and is checked against the pair's total.
ObservationManager::ObservationManager(
    Reconstruction& reconstruction,
    std::shared_ptr<const CorrespondenceGraph> correspondence_graph)
    : reconstruction_(reconstruction), correspondence_graph_(std::move(correspondence_graph)) {
  image_stats_.reserve(reconstruction_.NumImages());
  for (const auto& [image_id, image] : reconstruction_.Images()) {
    ImageObservationStats& stats = image_stats_[image_id];
    stats.triangulated_correspondences.assign(image.NumPoints2D(), 0);
    const Camera& camera = reconstruction_.Camera(image.CameraId());
    stats.visibility_pyramid = VisibilityPyramid(kNumPyramidLevels, camera.width, camera.height);
    // An image without keypoints or graph entry keeps its zeroed statistics, so later lookups by
    // its id still succeed.
    if (!correspondence_graph_ || !correspondence_graph_->ExistsImage(image_id) ||
        image.NumPoints2D() == 0) {
      continue;
    }
    for (point2D_t idx = 0; idx < image.NumPoints2D(); ++idx) {
      uint32_t num_corrs = 0;
      for (const auto& corr : correspondence_graph_->FindCorrespondences(image_id, idx)) {
        // The graph may know images that this reconstruction lacks. They are left out here and
        // again when marking, so totals and triangulated counts cover the same matches.
        if (!reconstruction_.ExistsImage(corr.image_id)) continue;
        ++num_corrs;
        // A match is seen from both of its images but belongs to one pair: between images 3 and 5
        // it is added while visiting 3 and passed over while visiting 5.
        if (image_id < corr.image_id) {
          pair_stats_[ImagePairToPairId(image_id, corr.image_id)].num_total_corrs += 1;
        }
      }
      stats.correspondences += num_corrs;
      if (num_corrs > 0) stats.observed_points2D += 1;
    }
  }
  for (const image_t image_id : reconstruction_.RegImageIds()) {
    const Image& image = reconstruction_.Image(image_id);
    for (point2D_t idx = 0; idx < image.NumPoints2D(); ++idx) {
      if (image.Point2D(idx).HasPoint3D()) {
        // This loop visits whole tracks, so the observations are marked as parts of a new point
        // and not as additions to an existing one.
        MarkObservationTriangulated(image_id, idx, /*continued=*/false);
      }
    }
  }
}

// Like the other getters below, throws std::out_of_range for an image without statistics, such as
// one added after construction.
uint32_t ObservationManager::NumVisiblePoints3D(image_t image_id) const {
  return image_stats_.at(image_id).visible_points3D;
}

uint32_t ObservationManager::NumObservations(image_t image_id) const {
  return image_stats_.at(image_id).observed_points2D;
}

uint32_t ObservationManager::NumCorrespondences(image_t image_id) const {
  return image_stats_.at(image_id).correspondences;
}

uint64_t ObservationManager::VisibilityScore(image_t image_id) const {
  return image_stats_.at(image_id).visibility_pyramid.Score();
}

void ObservationManager::MarkObservationTriangulated(image_t image_id, point2D_t point2D_idx,
                                                     bool continued) {
  UpdateTriangulatedCorrespondences(image_id, point2D_idx, /*mark=*/true, continued);
}

// The flag is inverted on the way down: deleted means that the whole point goes and its other
// observations are unmarked too, whereas the callee asks whether this observation goes alone.
void ObservationManager::UnmarkObservationTriangulated(image_t image_id, point2D_t point2D_idx,
                                                       bool deleted) {
  UpdateTriangulatedCorrespondences(image_id, point2D_idx, /*mark=*/false, !deleted);
}

// Updates the counts of the images matched to this keypoint, not those of image_id itself: its
// neighbours now see one triangulated keypoint more or less. The keypoint must still carry its 3D
// point id, and the ids of the track's other keypoints must be in place, because equal ids decide
// whether a match counts as triangulated for the pair.
void ObservationManager::UpdateTriangulatedCorrespondences(image_t image_id,
                                                           point2D_t point2D_idx, bool mark,
                                                           bool single_observation) {
  // Without a graph there is nothing to count; this returns before the pose and 3D point checks
  // too.
  if (!correspondence_graph_) return;
  const Image& image = reconstruction_.Image(image_id);
  THROW_CHECK(image.HasPose());
  const Point2D& point2D = image.Point2D(point2D_idx);
  THROW_CHECK(point2D.HasPoint3D());
  for (const auto& corr : correspondence_graph_->FindCorrespondences(image_id, point2D_idx)) {
    if (!reconstruction_.ExistsImage(corr.image_id)) continue;
    const Point2D& corr_point2D = reconstruction_.Image(corr.image_id).Point2D(corr.point2D_idx);
    ImageObservationStats& corr_stats = image_stats_.at(corr.image_id);
    // Counts how many matches of the neighbour's keypoint are triangulated. Visibility changes on
    // the steps 0 to 1 and 1 to 0, so a keypoint with two triangulated matches counts as one
    // visible point and stays visible when one of them goes.
    uint32_t& num_triangulated = corr_stats.triangulated_correspondences.at(corr.point2D_idx);
    if (mark) {
      num_triangulated += 1;
      if (num_triangulated == 1) corr_stats.visible_points3D += 1;
      corr_stats.visibility_pyramid.SetPoint(corr_point2D.xy(0), corr_point2D.xy(1));
    } else {
      // Has to undo an earlier mark: the counter is unsigned and would wrap around below zero.
      num_triangulated -= 1;
      if (num_triangulated == 0) corr_stats.visible_points3D -= 1;
      corr_stats.visibility_pyramid.ResetPoint(corr_point2D.xy(0), corr_point2D.xy(1));
    }
    // A whole track passes through both sides of each pair, so only the
    // smaller id counts it; a single observation counts its pairs itself.
    if (point2D.point3D_id != corr_point2D.point3D_id ||
        !(single_observation || image_id < corr.image_id)) {
      continue;
    }
    // Take a track over images 1, 2 and 3, all matched with each other. Marking the whole track
    // counts 1-2 and 1-3 from image 1 and 2-3 from image 2. If image 2 joins a track of 1 and 3
    // later, those two are not marked again, so image 2 has to count both 1-2 and 2-3.
    PairCorrespondenceStats& stats = pair_stats_[ImagePairToPairId(image_id, corr.image_id)];
    if (mark) {
      stats.num_tri_corrs += 1;
      THROW_CHECK_LE(stats.num_tri_corrs, stats.num_total_corrs)
          << "The correspondence graph must not contain duplicate matches: " << corr.image_id
          << " " << corr.point2D_idx;
    } else {
      THROW_CHECK_GT(stats.num_tri_corrs, 0)
          << "The correspondence graph must not contain duplicate matches";
      stats.num_tri_corrs -= 1;
    }
  }
}

// The point is stored first so that all keypoints of the track carry the new id before the first
// mark compares ids. With a graph, each image in the track must have a pose, or marking throws.
point3D_t ObservationManager::AddPoint3D(const Eigen::Vector3d& xyz, const Track& track) {
  const point3D_t point3D_id = reconstruction_.AddPoint3D(xyz, track);
  for (const TrackElement& el : track.Elements()) {
    MarkObservationTriangulated(el.image_id, el.point2D_idx, /*continued=*/false);
  }
  return point3D_id;
}

// The other observations of the track are not marked again, so this one is marked as continued and
// counts its pairs on both sides.
void ObservationManager::AddObservation(point3D_t point3D_id, const TrackElement& track_el) {
  reconstruction_.AddObservation(point3D_id, track_el);
  MarkObservationTriangulated(track_el.image_id, track_el.point2D_idx, /*continued=*/true);
}

// Takes both tracks out of the counts under their old ids, merges, and puts the joint track back
// under the merged id. Adjusting only the difference would not do: a match between the two tracks
// had different ids before and starts to count for its pair with the merge. With a graph, the
// images of both tracks must have poses.
point3D_t ObservationManager::MergePoints3D(point3D_t point3D_id1, point3D_t point3D_id2) {
  for (const point3D_t point3D_id : {point3D_id1, point3D_id2}) {
    const std::vector<TrackElement> elements = reconstruction_.Point3D(point3D_id).track.Elements();
    for (const TrackElement& el : elements) {
      UnmarkObservationTriangulated(el.image_id, el.point2D_idx, /*deleted=*/true);
    }
  }
  const point3D_t merged_id = reconstruction_.MergePoints3D(point3D_id1, point3D_id2);
  const std::vector<TrackElement> elements = reconstruction_.Point3D(merged_id).track.Elements();
  for (const TrackElement& el : elements) {
    MarkObservationTriangulated(el.image_id, el.point2D_idx, /*continued=*/false);
  }
  return merged_id;
}

// Observations of unposed images were not marked, so unmarking them would take away counts that
// were never added. The point is deleted last because unmarking compares the ids still stored in
// the keypoints.
void ObservationManager::DeletePoint3D(point3D_t point3D_id) {
  const std::vector<TrackElement> elements = reconstruction_.Point3D(point3D_id).track.Elements();
  for (const TrackElement& el : elements) {
    if (!IsPosedImage(reconstruction_, el.image_id)) continue;
    UnmarkObservationTriangulated(el.image_id, el.point2D_idx, /*deleted=*/true);
  }
  reconstruction_.DeletePoint3D(point3D_id);
}

// Keeps a point at two observations or more: from a track of three one observation is removed,
// while from a track of two the whole point goes, including the other image's observation. The
// keypoint must have a 3D point.
void ObservationManager::DeleteObservation(image_t image_id, point2D_t point2D_idx) {
  const point3D_t point3D_id = reconstruction_.Image(image_id).Point2D(point2D_idx).point3D_id;
  if (reconstruction_.Point3D(point3D_id).track.Length() > 2) {
    if (IsPosedImage(reconstruction_, image_id)) {
      // The rest of the track stays marked, so this observation takes back its pairs with smaller
      // and larger image ids itself.
      UnmarkObservationTriangulated(image_id, point2D_idx, /*deleted=*/false);
    }
    reconstruction_.DeleteObservation(image_id, point2D_idx);
  } else {
    DeletePoint3D(point3D_id);
  }
}

// The ids are copied first because the filters delete points while they walk the set. The angle
// filter gets the same set and skips points already deleted, so these are not counted twice; it
// judges the tracks that the error filter has trimmed.
size_t ObservationManager::FilterAllPoints3D(double max_reproj_error, double min_tri_angle) {
  std::unordered_set<point3D_t> point3D_ids;
  point3D_ids.reserve(reconstruction_.NumPoints3D());
  for (const auto& [point3D_id, point3D] : reconstruction_.Points3D()) {
    point3D_ids.insert(point3D_id);
  }
  size_t num_filtered = FilterPoints3DWithLargeReprojectionError(max_reproj_error, point3D_ids);
  num_filtered += FilterPoints3DWithSmallTriangulationAngle(min_tri_angle, point3D_ids);
  return num_filtered;
}

size_t ObservationManager::FilterPoints3DWithLargeReprojectionError(
    double max_reproj_error, const std::unordered_set<point3D_t>& point3D_ids) {
  // Errors are compared squared; the root is taken just for observations that enter the mean.
  const double max_squared_error = max_reproj_error * max_reproj_error;
  size_t num_filtered = 0;
  for (const point3D_t point3D_id : point3D_ids) {
    if (!reconstruction_.ExistsPoint3D(point3D_id)) continue;
    Point3D& point3D = reconstruction_.Point3D(point3D_id);
    const size_t track_length = point3D.track.Length();
    if (track_length < 2) {
      num_filtered += track_length;
      DeletePoint3D(point3D_id);
      continue;
    }
    double error_sum = 0;
    size_t num_measured = 0;
    std::vector<TrackElement> bad_elements;
    // Bad observations are collected and deleted after the loop, since deleting them here would
    // change the track being iterated.
    for (const TrackElement& el : point3D.track.Elements()) {
      if (!IsPosedImage(reconstruction_, el.image_id)) continue;
      const Image& image = reconstruction_.Image(el.image_id);
      const double squared_error = CalculateSquaredReprojectionError(
          image.Point2D(el.point2D_idx).xy, point3D.xyz, image.CamFromWorld(),
          *image.CameraPtr());
      if (squared_error > max_squared_error) {
        bad_elements.push_back(el);
      } else {
        error_sum += std::sqrt(squared_error);
        ++num_measured;
      }
    }
    // At least two observations must be left. With 2 bad ones out of 5, 2 + 1 < 5 holds and two
    // are deleted; with 2 out of 3, 3 < 3 fails and the point goes with all three. Unposed
    // observations are not bad and count as left over. The last deletion still finds a track of
    // three or more, so DeleteObservation does not remove the point itself.
    if (bad_elements.size() + 1 < track_length) {
      num_filtered += bad_elements.size();
      for (const TrackElement& el : bad_elements) DeleteObservation(el.image_id, el.point2D_idx);
      Point3D& kept = reconstruction_.Point3D(point3D_id);
      // The mean of the kept observations that could be measured.
      kept.error = num_measured > 0 ? error_sum / static_cast<double>(num_measured) : -1.0;
    } else {
      num_filtered += track_length;
      DeletePoint3D(point3D_id);
    }
  }
  return num_filtered;
}

// A point stays when one pair of its posed images sees it under at least min_tri_angle, given in
// degrees. With fewer than two posed images there is no pair, so the point is deleted even for a
// minimum of zero.
size_t ObservationManager::FilterPoints3DWithSmallTriangulationAngle(
    double min_tri_angle, const std::unordered_set<point3D_t>& point3D_ids) {
  const double min_tri_angle_rad = min_tri_angle * kDegToRad;
  std::unordered_map<image_t, Eigen::Vector3d> proj_centers;
  // Computes an image's centre once and reuses it for later points. The image must have a pose,
  // which the loop below ensures by dropping unposed elements first.
  const auto proj_center = [&](image_t image_id) -> const Eigen::Vector3d& {
    auto it = proj_centers.find(image_id);
    if (it == proj_centers.end()) {
      it = proj_centers.emplace(image_id, reconstruction_.Image(image_id).ProjectionCenter()).first;
    }
    return it->second;
  };
  size_t num_filtered = 0;
  for (const point3D_t point3D_id : point3D_ids) {
    if (!reconstruction_.ExistsPoint3D(point3D_id)) continue;
    const Point3D& point3D = reconstruction_.Point3D(point3D_id);
    std::vector<TrackElement> elements;
    for (const TrackElement& el : point3D.track.Elements()) {
      if (IsPosedImage(reconstruction_, el.image_id)) elements.push_back(el);
    }
    bool keep = false;
    for (size_t i = 0; i < elements.size() && !keep; ++i) {
      const Eigen::Vector3d center1 = proj_center(elements[i].image_id);
      // Comparing with earlier elements tries each pair once: for three elements (1, 0), (2, 0)
      // and (2, 1), ending at the first wide enough angle.
      for (size_t j = 0; j < i; ++j) {
        const Eigen::Vector3d& center2 = proj_center(elements[j].image_id);
        const double angle = CalculateTriangulationAngle((center1 - center2).squaredNorm(),
                                                         center1, center2, point3D.xyz);
        if (angle >= min_tri_angle_rad) {
          keep = true;
          break;
        }
      }
    }
    if (!keep) {
      // Read before the deletion, which ends the life of the point behind this reference. Unposed
      // observations are included in the number.
      num_filtered += point3D.track.Length();
      DeletePoint3D(point3D_id);
    }
  }
  return num_filtered;
}

size_t ObservationManager::FilterObservationsWithNegativeDepth() {
  constexpr double kEps = std::numeric_limits<double>::epsilon();
  size_t num_filtered = 0;
  const std::vector<frame_t> frame_ids = reconstruction_.RegFrameIds();
  for (const frame_t frame_id : frame_ids) {
    std::vector<image_t> image_ids;
    for (const image_t image_id : reconstruction_.Frame(frame_id).ImageIds()) {
      image_ids.push_back(image_id);
    }
    for (const image_t image_id : image_ids) {
      const Image& image = reconstruction_.Image(image_id);
      if (!image.HasPose()) continue;
      const Camera& camera = *image.CameraPtr();
      const Matrix3x4d cam_from_world = image.CamFromWorld().ToMatrix();
      const bool is_sphere = camera.model_id == CameraModelId::kSphereCamera;
      for (point2D_t idx = 0; idx < image.NumPoints2D(); ++idx) {
        const Point2D& point2D = image.Point2D(idx);
        // Tested afresh for each keypoint, because an earlier deletion may have removed a whole
        // point and with it observations in this and other images.
        if (!point2D.HasPoint3D()) continue;
        const Eigen::Vector3d& xyz = reconstruction_.Point3D(point2D.point3D_id).xyz;
        bool in_front;
        // A sphere camera also sees behind itself, so the sign of z says nothing; the point is
        // tested against the direction of the observed pixel instead. A pixel without a direction
        // counts as not in front.
        if (is_sphere) {
          const std::optional<Eigen::Vector2d> normalized = camera.CamFromImg(point2D.xy);
          in_front = normalized.has_value() &&
                     HasPointPositiveDepthSphere(cam_from_world, xyz, *normalized);
        } else {
          // The third row of cam_from_world times (x, y, z, 1) is the depth. A point in the camera
          // plane, at depth 0, is below kEps and fails.
          in_front = cam_from_world.row(2).dot(xyz.homogeneous()) >= kEps;
        }
        if (!in_front) {
          DeleteObservation(image_id, idx);
          // Rises by one per deletion call, even when a track of two loses its whole point and so
          // both observations.
          ++num_filtered;
        }
      }
    }
  }
  return num_filtered;
}

// Selects first and removes afterwards, so the registered frames do not change while they are
// being walked. A frame goes when one of its cameras has bogus parameters, when its images have no
// 3D points between them, or when it has no images.
std::vector<frame_t> ObservationManager::FilterFrames(double min_focal_length_ratio,
                                                      double max_focal_length_ratio,
                                                      double max_extra_param) {
  std::vector<frame_t> filtered_frame_ids;
  for (const frame_t frame_id : reconstruction_.RegFrameIds()) {
    // Stays true for a frame without images; the first image clears it, and a bogus camera sets it
    // again and ends the search.
    bool selected = true;
    size_t num_points3D = 0;
    for (const image_t image_id : reconstruction_.Frame(frame_id).ImageIds()) {
      selected = false;
      const Image& image = reconstruction_.Image(image_id);
      const Camera& camera = *image.CameraPtr();
      if (CameraModelHasBogusParams(camera.model_id, camera.params, camera.width, camera.height,
                                    min_focal_length_ratio, max_focal_length_ratio,
                                    max_extra_param)) {
        selected = true;
        break;
      }
      num_points3D += image.NumPoints3D();
    }
    if (selected || num_points3D == 0) filtered_frame_ids.push_back(frame_id);
  }
  for (const frame_t frame_id : filtered_frame_ids) {
    std::vector<image_t> image_ids;
    for (const image_t image_id : reconstruction_.Frame(frame_id).ImageIds()) {
      image_ids.push_back(image_id);
    }
    for (const image_t image_id : image_ids) {
      const Image& image = reconstruction_.Image(image_id);
      for (point2D_t idx = 0; idx < image.NumPoints2D(); ++idx) {
        // Runs before the frame is deregistered: while its images have a pose, deleting their
        // observations also takes back the counts.
        if (image.Point2D(idx).HasPoint3D()) DeleteObservation(image_id, idx);
      }
    }
    reconstruction_.DeRegisterFrame(frame_id);
  }
  return filtered_frame_ids;
}

size_t ObservationManager::CheckObservationInvariant(const std::string& label) const {
  const std::unordered_set<frame_t> reg_frame_ids(reconstruction_.RegFrameIds().begin(),
                                                  reconstruction_.RegFrameIds().end());
  size_t num_orphans = 0;
  for (const auto& [point3D_id, point3D] : reconstruction_.Points3D()) {
    const size_t track_length = point3D.track.Length();
    for (const TrackElement& el : point3D.track.Elements()) {
      if (!reconstruction_.ExistsImage(el.image_id)) {
        // The increment happens whether or not the line is logged, so 25 orphans give 20 lines and
        // a result of 25.
        if (num_orphans++ < kMaxLoggedOrphans) {
          LOG(ERROR) << "dorvik orphan observation [" << label << "]: point3D " << point3D_id
                     << " references image #" << el.image_id
                     << ", which is not in this cluster's reconstruction at all (track length "
                     << track_length << ")";
        }
        continue;
      }
      const Image& image = reconstruction_.Image(el.image_id);
      if (image.HasFramePtr() && image.FramePtr()->HasPose()) continue;
      if (num_orphans++ < kMaxLoggedOrphans) {
        LOG(ERROR) << "dorvik orphan observation [" << label << "]: point3D " << point3D_id
                   << " references image #" << el.image_id << " (point2D " << el.point2D_idx
                   << ") whose frame " << image.FrameId() << " has no pose; frame is "
                   << (reg_frame_ids.count(image.FrameId()) > 0 ? "" : "NOT ")
                   << "in reg_frame_ids_, track length " << track_length;
      }
    }
  }
  if (num_orphans > 0) {
    LOG(ERROR) << "dorvik orphan observations [" << label << "]: " << num_orphans
               << " observation(s) reference an unposed or absent image; the observation "
                  "filters and Reconstruction::UpdatePoint3DErrors skip them.";
  }
  return num_orphans;
}

// Deletes points with fewer than min_track_len observations and returns how many observations
// went: with a minimum of 3, a track of two is deleted and adds 2, and a track of three stays. The
// ids are collected first because deletion changes the map being iterated.
size_t DeletePoints3DWithShortTracks(size_t min_track_len, Reconstruction* reconstruction) {
  std::unordered_set<point3D_t> point3D_ids;
  point3D_ids.reserve(reconstruction->NumPoints3D());
  for (const auto& [point3D_id, point3D] : reconstruction->Points3D()) {
    point3D_ids.insert(point3D_id);
  }
  size_t num_filtered = 0;
  for (const point3D_t point3D_id : point3D_ids) {
    const size_t track_length = reconstruction->Point3D(point3D_id).track.Length();
    if (track_length < min_track_len) {
      reconstruction->DeletePoint3D(point3D_id);
      num_filtered += track_length;
    }
  }
  return num_filtered;
}

// One image with enough 3D points keeps its frame; the images are not added up. With a minimum of
// 100, a frame whose images have 60 and 70 is deregistered. A frame without images goes even for a
// minimum of zero.
void DeregisterFramesWithFewObservations(size_t min_num_observations,
                                         Reconstruction* reconstruction) {
  std::vector<frame_t> frame_ids;
  for (const auto& [frame_id, frame] : reconstruction->Frames()) {
    if (!reconstruction->IsFrameRegistered(frame_id)) continue;
    bool enough = false;
    for (const image_t image_id : frame.ImageIds()) {
      if (reconstruction->Image(image_id).NumPoints3D() >= min_num_observations) {
        enough = true;
        break;
      }
    }
    if (!enough) frame_ids.push_back(frame_id);
  }
  for (const frame_t frame_id : frame_ids) reconstruction->DeRegisterFrame(frame_id);
}

}  // namespace sfmkit
