/*
 * Matches between keypoints become 3D points here, and those points' tracks are extended, joined
 * and retried. Each editing operation starts with StartOperation, gathers observations as
 * CorrespondenceData, tests them against a candidate position and writes accepted ones back
 * through the observation manager. CorrespondenceData holds pointers into the reconstruction, so a
 * point given to a keypoint in one step is seen by the HasPoint3D test of the next. The order of
 * steps and the recursion in CreateTrack rely on that. Touched point ids gather in
 * modified_point3D_ids_, which outlives single operations.
 */
#include "sfmkit/hsfm/cluster/triangulator.h"

#include <limits>
#include <utility>

#include "sfmkit/scene/database.h"
#include "sfmkit/scene/projection.h"
#include "sfmkit/sensor/models.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

// Angle limits in the options are in degrees while the estimators work in radians, so a limit of 2
// becomes about 0.0349.
constexpr double kDegToRad = 0.017453292519943295;
// Tracks up to this many views are sampled exhaustively (every pair).
constexpr size_t kMaxExhaustiveTrackLength = 15;

// max_error must be in the unit of residual_type: CreateOptions passes radians for the angular
// residual, CompleteOptions passes its reprojection limit unconverted.
EstimateTriangulationOptions MakeEstimationOptions(
    const TriangulatorOptions& options, TriangulationEstimator::ResidualType residual_type,
    double max_error) {
  EstimateTriangulationOptions tri_options;
  tri_options.min_tri_angle = options.min_angle * kDegToRad;
  tri_options.residual_type = residual_type;
  tri_options.ransac_options.max_error = max_error;
  tri_options.ransac_options.min_inlier_ratio = 0.02;
  tri_options.ransac_options.confidence = 0.9999;
  tri_options.ransac_options.trial_count_multiplier = 3.0;
  // Only a starting value: EstimateTrackTriangulation raises the minimum for short tracks.
  tri_options.ransac_options.min_num_trials = 0;
  tri_options.ransac_options.max_num_trials = 10000;
  tri_options.ransac_options.random_seed = -1;
  tri_options.ransac_options.num_threads = 1;
  tri_options.spherical = options.use_spherical_triangulation;
  return tri_options;
}

// Angular inlier test when creating points.
EstimateTriangulationOptions CreateOptions(const TriangulatorOptions& options) {
  return MakeEstimationOptions(options, TriangulationEstimator::ResidualType::ANGULAR_ERROR,
                               options.create_max_angle_error * kDegToRad);
}

// Reprojection inlier test when completing an image.
EstimateTriangulationOptions CompleteOptions(const TriangulatorOptions& options) {
  return MakeEstimationOptions(options, TriangulationEstimator::ResidualType::REPROJECTION_ERROR,
                               options.complete_max_reproj_error);
}

}  // namespace

// The reconstruction is borrowed as a raw pointer and checked while it is stored; the two shared
// handles are moved into their members and checked in the body.
Triangulator::Triangulator(std::shared_ptr<const CorrespondenceGraph> correspondence_graph,
                           Reconstruction* reconstruction,
                           std::shared_ptr<ObservationManager> obs_manager)
    : correspondence_graph_(std::move(correspondence_graph)),
      reconstruction_(THROW_CHECK_NOTNULL(reconstruction)),
      obs_manager_(std::move(obs_manager)) {
  // These checks read the members, because the parameters have been moved from and are empty by
  // now.
  THROW_CHECK_SHARED_NOTNULL(correspondence_graph_);
  THROW_CHECK_SHARED_NOTNULL(obs_manager_);
}

// Options are checked before anything is cleared, so a call with invalid options throws and leaves
// the caches as they were.
void Triangulator::StartOperation(const Options& options) {
  THROW_CHECK(options.Check());
  // A verdict depends on the limits in the options and on the camera's current parameters; both
  // can differ at the next operation.
  camera_bogus_cache_.clear();
  // A pair of points that failed to merge earlier may pass after poses or positions have changed,
  // so each operation tries afresh.
  merge_trials_.clear();
  found_correspondences_.clear();
}

// The returned span owns nothing. An empty one makes callers' loops do nothing, so they need no
// test of their own for images the graph lacks.
std::span<const CorrespondenceGraph::Correspondence> Triangulator::Correspondences(
    image_t image_id, point2D_t point2D_idx) const {
  if (!correspondence_graph_->ExistsImage(image_id)) return {};
  return correspondence_graph_->FindCorrespondences(image_id, point2D_idx);
}

// Keyed by camera id alone, so images sharing a camera cost one test per operation. The limits are
// not part of the key: within one operation, every call must use the same focal length and extra
// parameter limits.
bool Triangulator::IsCameraBogus(const Options& options, const Camera& camera) {
  const auto it = camera_bogus_cache_.find(camera.camera_id);
  if (it != camera_bogus_cache_.end()) return it->second;
  const bool bogus = CameraModelHasBogusParams(
      camera.model_id, camera.params, camera.width, camera.height, options.min_focal_length_ratio,
      options.max_focal_length_ratio, options.max_extra_param);
  camera_bogus_cache_.emplace(camera.camera_id, bogus);
  return bogus;
}

// Looks from both ends. If A matches only B but B also matches C, the answer is false, because the
// three can still form a longer track.
bool Triangulator::IsTwoViewObservation(image_t image_id, point2D_t point2D_idx) const {
  const auto corrs = Correspondences(image_id, point2D_idx);
  if (corrs.size() != 1) return false;
  return Correspondences(corrs[0].image_id, corrs[0].point2D_idx).size() == 1;
}

// The order matters: existence before the image is fetched, and the pose before the camera test,
// which then runs only for posed images.
bool Triangulator::IsUsableImage(const Options& options, image_t image_id) {
  if (!reconstruction_->ExistsImage(image_id)) return false;
  const Image& image = reconstruction_->Image(image_id);
  return image.HasPose() && !IsCameraBogus(options, *image.CameraPtr());
}

// The image must exist in the reconstruction, so callers test that first. The result borrows
// pointers and copies no state: it is valid only while the image stays in place, and it shows
// later changes to the keypoint.
Triangulator::CorrespondenceData Triangulator::MakeCorrespondenceData(
    image_t image_id, point2D_t point2D_idx) const {
  CorrespondenceData data;
  data.image_id = image_id;
  data.point2D_idx = point2D_idx;
  data.image = &reconstruction_->Image(image_id);
  data.camera = data.image->CameraPtr();
  data.point2D = &data.image->Point2D(point2D_idx);
  return data;
}

// The vector is replaced, not extended, and its size differs from the return value: with five
// correspondences found, one into an unposed image and two of the others already triangulated, it
// holds four entries and the result is 2. The queried keypoint is left for the caller to append.
size_t Triangulator::CollectCorrespondences(const Options& options, image_t image_id,
                                            point2D_t point2D_idx, size_t transitivity,
                                            std::vector<CorrespondenceData>* corrs_data) {
  // The extraction below is skipped for an image the graph does not know; without this clear, the
  // previous keypoint's results would be taken for this one's.
  found_correspondences_.clear();
  if (correspondence_graph_->ExistsImage(image_id)) {
    correspondence_graph_->ExtractTransitiveCorrespondences(image_id, point2D_idx, transitivity,
                                                            &found_correspondences_);
  }
  corrs_data->clear();
  corrs_data->reserve(found_correspondences_.size());
  size_t num_triangulated = 0;
  for (const auto& corr : found_correspondences_) {
    if (!IsUsableImage(options, corr.image_id)) continue;
    corrs_data->push_back(MakeCorrespondenceData(corr.image_id, corr.point2D_idx));
    if (corrs_data->back().point2D->HasPoint3D()) ++num_triangulated;
  }
  return num_triangulated;
}

// Splits the observations into parallel arrays in the same order, so entry i of the inlier mask
// speaks of corrs_data[i]. Callers read the mask and the position only after a true result.
bool Triangulator::EstimateTrackTriangulation(const EstimateTriangulationOptions& tri_options,
                                              const std::vector<CorrespondenceData>& corrs_data,
                                              std::vector<char>* inlier_mask,
                                              Eigen::Vector3d* xyz) const {
  std::vector<Eigen::Vector2d> points;
  std::vector<Rigid3d> cams_from_world;
  std::vector<const Camera*> cameras;
  points.reserve(corrs_data.size());
  cams_from_world.reserve(corrs_data.size());
  cameras.reserve(corrs_data.size());
  for (const CorrespondenceData& data : corrs_data) {
    points.push_back(data.point2D->xy);
    cams_from_world.push_back(data.image->CamFromWorld());
    cameras.push_back(data.camera);
  }
  EstimateTriangulationOptions options = tri_options;
  const size_t n = corrs_data.size();
  // The minimum number of trials becomes the number of view pairs: 1 for two views, 6 for four,
  // 105 for fifteen. From sixteen views on the minimum stays 0 and the confidence and the trial
  // limit decide.
  if (n <= kMaxExhaustiveTrackLength) {
    options.ransac_options.min_num_trials = n < 2 ? 0 : static_cast<int>(n * (n - 1) / 2);
  }
  return EstimateTriangulation(options, points, cams_from_world, cameras, inlier_mask, xyz);
}

// Builds one point from the observations that have none, then calls itself on what remains, so one
// call can create several points from mixed matches. The result counts observations, not points.
// It ends when too few remain or the estimation fails.
size_t Triangulator::CreateTrack(const Options& options,
                                 const std::vector<CorrespondenceData>& corrs_data) {
  std::vector<CorrespondenceData> untriangulated;
  untriangulated.reserve(corrs_data.size());
  for (const CorrespondenceData& data : corrs_data) {
    // This filter lets callers pass mixed lists, including a keypoint that ContinueTrack has just
    // attached, without putting an observation into two tracks.
    if (!data.point2D->HasPoint3D()) untriangulated.push_back(data);
  }
  // A single ray fixes no depth, so at least two observations are needed.
  if (untriangulated.size() < 2) return 0;
  // Applies to isolated pairs only: two observations left over from a longer track go on. Testing
  // the first is enough, since the test follows its link to the partner too.
  if (options.ignore_two_view_tracks && untriangulated.size() == 2 &&
      IsTwoViewObservation(untriangulated[0].image_id, untriangulated[0].point2D_idx)) {
    return 0;
  }
  std::vector<char> inlier_mask;
  Eigen::Vector3d xyz;
  if (!EstimateTrackTriangulation(CreateOptions(options), untriangulated, &inlier_mask, &xyz)) {
    return 0;
  }
  Track track;
  track.Reserve(untriangulated.size());
  for (size_t i = 0; i < untriangulated.size(); ++i) {
    if (inlier_mask[i]) track.AddElement(untriangulated[i].image_id, untriangulated[i].point2D_idx);
  }
  const size_t track_length = track.Length();
  // The point must be stored before the recursion, because that marks its observations as
  // triangulated; otherwise the next round would start from the same set.
  modified_point3D_ids_.insert(obs_manager_->AddPoint3D(xyz, track));
  size_t num_triangulated = track_length;
  // The inliers now have their point and drop out: try the rest again.
  if (untriangulated.size() - track_length >= 3) {
    // With seven observations and four inliers, three remain and get another round; with five
    // inliers, the two left over are dropped.
    num_triangulated += CreateTrack(options, untriangulated);
  }
  return num_triangulated;
}

// Attaches one observation to at most one existing point: of all points its correspondences carry,
// the one with the smallest angular error is chosen, and only that one is held against the limit.
// Returns 1 if attached, otherwise 0. The point's position is not re-estimated here.
size_t Triangulator::ContinueTrack(const Options& options, const CorrespondenceData& ref_corr_data,
                                   const std::vector<CorrespondenceData>& corrs_data) {
  if (ref_corr_data.point2D->HasPoint3D()) return 0;
  const Rigid3d cam_from_world = ref_corr_data.image->CamFromWorld();
  double best_error = std::numeric_limits<double>::max();
  point3D_t best_point3D_id = kInvalidPoint3DId;
  for (const CorrespondenceData& data : corrs_data) {
    if (!data.point2D->HasPoint3D()) continue;
    const point3D_t point3D_id = data.point2D->point3D_id;
    const double error =
        CalculateAngularError(ref_corr_data.point2D->xy, reconstruction_->Point3D(point3D_id).xyz,
                              cam_from_world, *ref_corr_data.camera);
    // The first candidate is taken whatever its error, so an invalid best id afterwards means that
    // no correspondence had a point.
    if (best_point3D_id == kInvalidPoint3DId || error < best_error) {
      best_error = error;
      best_point3D_id = point3D_id;
    }
  }
  if (best_point3D_id == kInvalidPoint3DId ||
      best_error > options.continue_max_angle_error * kDegToRad) {
    return 0;
  }
  obs_manager_->AddObservation(best_point3D_id,
                               TrackElement(ref_corr_data.image_id, ref_corr_data.point2D_idx));
  modified_point3D_ids_.insert(best_point3D_id);
  return 1;
}

// The image must exist in the reconstruction, as it is fetched without a test. For each keypoint,
// continuing comes before creating: with four usable correspondences of which one has a point, a
// successful ContinueTrack leaves three observations for CreateTrack, a failed one leaves four,
// the keypoint included.
size_t Triangulator::TriangulateImage(const Options& options, image_t image_id) {
  StartOperation(options);
  const Image& image = reconstruction_->Image(image_id);
  if (!image.HasPose() || IsCameraBogus(options, *image.CameraPtr())) return 0;
  CorrespondenceData ref_corr_data;
  ref_corr_data.image_id = image_id;
  ref_corr_data.image = &image;
  ref_corr_data.camera = image.CameraPtr();
  const size_t transitivity = static_cast<size_t>(options.max_transitivity);
  std::vector<CorrespondenceData> corrs_data;
  size_t num_triangulated = 0;
  for (point2D_t idx = 0; idx < image.NumPoints2D(); ++idx) {
    const size_t num_triangulated_corrs =
        CollectCorrespondences(options, image_id, idx, transitivity, &corrs_data);
    if (corrs_data.empty()) continue;
    ref_corr_data.point2D_idx = idx;
    ref_corr_data.point2D = &image.Point2D(idx);
    if (num_triangulated_corrs > 0) {
      num_triangulated += ContinueTrack(options, ref_corr_data, corrs_data);
    }
    // The keypoint joins its partners only now; CreateTrack drops it again if it has just been
    // attached to a point.
    corrs_data.push_back(ref_corr_data);
    num_triangulated += CreateTrack(options, corrs_data);
  }
  return num_triangulated;
}

// Searches outward from the track through the matches, testing each candidate against the point's
// position as it was at the start. An id that no longer exists yields 0, so callers may pass
// outdated ids.
size_t Triangulator::CompleteTrack(const Options& options, point3D_t point3D_id) {
  if (!reconstruction_->ExistsPoint3D(point3D_id)) return 0;
  // Squared once to compare with squared errors: a limit of 4 becomes 16.
  const double max_squared_error =
      options.complete_max_reproj_error * options.complete_max_reproj_error;
  const Point3D& point3D = reconstruction_->Point3D(point3D_id);
  const Eigen::Vector3d xyz = point3D.xyz;
  // A copy, because AddObservation below changes the point's own track while this list is being
  // walked.
  std::vector<TrackElement> frontier = point3D.track.Elements();
  size_t num_completed = 0;
  // With complete_max_transitivity 2, level 1 tests the matches of the original track and level 2
  // those of the observations just added; additions of the last level are not followed further.
  for (int level = 1; level <= options.complete_max_transitivity && !frontier.empty(); ++level) {
    std::vector<TrackElement> next_frontier;
    while (!frontier.empty()) {
      const TrackElement el = frontier.back();
      frontier.pop_back();
      for (const auto& corr : Correspondences(el.image_id, el.point2D_idx)) {
        if (!reconstruction_->ExistsImage(corr.image_id)) continue;
        const Image& image = reconstruction_->Image(corr.image_id);
        if (!image.HasPose()) continue;
        const Point2D& point2D = image.Point2D(corr.point2D_idx);
        // Also prevents duplicates: an observation added a moment ago has its point now, so
        // reaching it again by another path skips it.
        if (point2D.HasPoint3D() || IsCameraBogus(options, *image.CameraPtr())) continue;
        if (CalculateSquaredReprojectionError(point2D.xy, xyz, image.CamFromWorld(),
                                              *image.CameraPtr()) > max_squared_error) {
          continue;
        }
        const TrackElement corr_el(corr.image_id, corr.point2D_idx);
        obs_manager_->AddObservation(point3D_id, corr_el);
        modified_point3D_ids_.insert(point3D_id);
        ++num_completed;
        if (level < options.complete_max_transitivity) next_frontier.push_back(corr_el);
      }
    }
    frontier = std::move(next_frontier);
  }
  return num_completed;
}

// Unlike TriangulateImage, this never attaches a keypoint to a point of its correspondences, and
// it creates at most one point per keypoint, without retrying the outliers. The image must exist
// in the reconstruction.
size_t Triangulator::CompleteImageObservations(const Options& options, image_t image_id) {
  StartOperation(options);
  const Image& image = reconstruction_->Image(image_id);
  if (!image.HasPose() || IsCameraBogus(options, *image.CameraPtr())) return 0;
  const EstimateTriangulationOptions tri_options = CompleteOptions(options);
  const size_t transitivity = static_cast<size_t>(options.max_transitivity);
  std::vector<CorrespondenceData> corrs_data;
  size_t num_completed = 0;
  for (point2D_t idx = 0; idx < image.NumPoints2D(); ++idx) {
    const Point2D& point2D = image.Point2D(idx);
    if (point2D.HasPoint3D()) {
      num_completed += CompleteTrack(options, point2D.point3D_id);
      continue;
    }
    if (options.ignore_two_view_tracks && IsTwoViewObservation(image_id, idx)) continue;
    // One triangulated correspondence is enough to leave the keypoint alone. Past this test there
    // is at least one partner, so the list has two or more observations once the keypoint is
    // added.
    if (CollectCorrespondences(options, image_id, idx, transitivity, &corrs_data) > 0 ||
        corrs_data.empty()) {
      continue;
    }
    corrs_data.push_back(MakeCorrespondenceData(image_id, idx));
    std::vector<char> inlier_mask;
    Eigen::Vector3d xyz;
    if (!EstimateTrackTriangulation(tri_options, corrs_data, &inlier_mask, &xyz)) continue;
    Track track;
    for (size_t i = 0; i < corrs_data.size(); ++i) {
      if (inlier_mask[i]) track.AddElement(corrs_data[i].image_id, corrs_data[i].point2D_idx);
    }
    num_completed += track.Length();
    modified_point3D_ids_.insert(obs_manager_->AddPoint3D(xyz, track));
  }
  return num_completed;
}

// The whole set runs as one operation, so camera verdicts are shared between the tracks.
size_t Triangulator::CompleteTracks(const Options& options,
                                    const std::unordered_set<point3D_t>& point3D_ids) {
  StartOperation(options);
  size_t num_completed = 0;
  for (const point3D_t point3D_id : point3D_ids) {
    num_completed += CompleteTrack(options, point3D_id);
  }
  return num_completed;
}

size_t Triangulator::CompleteAllTracks(const Options& options) {
  return CompleteTracks(options, AllPoint3DIds());
}

// Stops at the first successful merge and continues from the merged point. The result is the
// length of the final track, not a sum over the steps: tracks of 3 and 2 give 5, and if that point
// then absorbs a track of 4, the result is 9.
size_t Triangulator::MergeTrack(const Options& options, point3D_t point3D_id) {
  if (!reconstruction_->ExistsPoint3D(point3D_id)) return 0;
  const double max_squared_error =
      options.merge_max_reproj_error * options.merge_max_reproj_error;
  const Point3D& point3D = reconstruction_->Point3D(point3D_id);
  // An observation that cannot be measured (absent or unposed image) fails
  // the test, so a merge never takes in what it could not check.
  const auto reprojects = [&](const Eigen::Vector3d& xyz, const TrackElement& el) {
    if (!reconstruction_->ExistsImage(el.image_id)) return false;
    const Image& image = reconstruction_->Image(el.image_id);
    if (!image.HasPose()) return false;
    return CalculateSquaredReprojectionError(image.Point2D(el.point2D_idx).xy, xyz,
                                             image.CamFromWorld(),
                                             *image.CameraPtr()) <= max_squared_error;
  };
  for (const TrackElement& el : point3D.track.Elements()) {
    for (const auto& corr : Correspondences(el.image_id, el.point2D_idx)) {
      if (!reconstruction_->ExistsImage(corr.image_id)) continue;
      const Image& image = reconstruction_->Image(corr.image_id);
      if (!image.HasPose()) continue;
      const Point2D& corr_point2D = image.Point2D(corr.point2D_idx);
      if (!corr_point2D.HasPoint3D() || corr_point2D.point3D_id == point3D_id) continue;
      const point3D_t other_id = corr_point2D.point3D_id;
      // The attempt is noted for both points before the test, so a rejected pair is not tried
      // again in this operation, from whichever side it is reached.
      std::unordered_set<point3D_t>& trials = merge_trials_[point3D_id];
      if (trials.count(other_id) > 0) continue;
      trials.insert(other_id);
      merge_trials_[other_id].insert(point3D_id);

      const Point3D& other = reconstruction_->Point3D(other_id);
      const double length1 = static_cast<double>(point3D.track.Length());
      const double length2 = static_cast<double>(other.track.Length());
      // The mean is weighted by track length: a point at 0 with three observations and one at 4
      // with a single observation merge at 1.
      const Eigen::Vector3d merged_xyz =
          (length1 * point3D.xyz + length2 * other.xyz) / (length1 + length2);
      bool merge_ok = true;
      // One failing observation in either track rejects the merge.
      for (const Track* track : {&point3D.track, &other.track}) {
        for (const TrackElement& test_el : track->Elements()) {
          if (!reprojects(merged_xyz, test_el)) {
            merge_ok = false;
            break;
          }
        }
        if (!merge_ok) break;
      }
      if (!merge_ok) continue;

      // The lengths are read before the merge, since the references to both points must not be
      // used after it.
      const size_t num_merged = point3D.track.Length() + other.track.Length();
      const point3D_t merged_id = obs_manager_->MergePoints3D(point3D_id, other_id);
      // Both old ids are erased before the new one is inserted, so the merged point stays recorded
      // even if it keeps one of them.
      modified_point3D_ids_.erase(point3D_id);
      modified_point3D_ids_.erase(other_id);
      modified_point3D_ids_.insert(merged_id);
      // The loops above still refer to the old point, so the search restarts from the merged one
      // and this call returns right after.
      const size_t num_merged_further = MergeTrack(options, merged_id);
      return num_merged_further != 0 ? num_merged_further : num_merged;
    }
  }
  return 0;
}

// An id consumed by an earlier merge in this loop contributes 0, because MergeTrack tests
// existence first.
size_t Triangulator::MergeTracks(const Options& options,
                                 const std::unordered_set<point3D_t>& point3D_ids) {
  StartOperation(options);
  size_t num_merged = 0;
  for (const point3D_t point3D_id : point3D_ids) num_merged += MergeTrack(options, point3D_id);
  return num_merged;
}

size_t Triangulator::MergeAllTracks(const Options& options) {
  return MergeTracks(options, AllPoint3DIds());
}

// Works on direct matches of one image pair at a time, without transitive correspondences. Each
// match either extends the point of one side to the other or starts a two-view point.
size_t Triangulator::Retriangulate(const Options& options) {
  StartOperation(options);
  Options re_options = options;
  // Only the angle limit for continuing differs; the camera limits stay the same, so the cached
  // verdicts hold for both option sets.
  re_options.continue_max_angle_error = options.re_max_angle_error;
  // New points add pair entries to the manager's statistics; walk a copy of
  // the pair ids and read each pair's live counts.
  std::vector<image_pair_t> pair_ids;
  pair_ids.reserve(obs_manager_->PairStats().size());
  for (const auto& [pair_id, stats] : obs_manager_->PairStats()) pair_ids.push_back(pair_id);

  size_t num_triangulated = 0;
  for (const image_pair_t pair_id : pair_ids) {
    const ObservationManager::PairCorrespondenceStats& stats =
        obs_manager_->PairStats().at(pair_id);
    // The zero test avoids dividing by zero. With re_min_ratio 0.2, a pair with 15 of 100
    // correspondences triangulated is retried, while one with exactly 20 is not.
    if (stats.num_total_corrs == 0 ||
        static_cast<double>(stats.num_tri_corrs) / static_cast<double>(stats.num_total_corrs) >=
            options.re_min_ratio) {
      continue;
    }
    const auto [image_id1, image_id2] = Database::PairIdToImagePair(pair_id);
    if (!reconstruction_->ExistsImage(image_id1) || !reconstruction_->ExistsImage(image_id2)) {
      continue;
    }
    const Image& image1 = reconstruction_->Image(image_id1);
    const Image& image2 = reconstruction_->Image(image_id2);
    if (!image1.HasPose() || !image2.HasPose()) continue;
    // A new pair starts at 0. Pairs with an absent or unposed image were skipped above and use up
    // no attempt; a pair that fails the camera test below does.
    int& num_trials = retriangulation_trials_[pair_id];
    if (num_trials >= options.re_max_trials) continue;
    ++num_trials;
    if (IsCameraBogus(options, *image1.CameraPtr()) ||
        IsCameraBogus(options, *image2.CameraPtr())) {
      continue;
    }
    for (const FeatureMatch& match :
         correspondence_graph_->FindCorrespondencesBetweenImages(image_id1, image_id2)) {
      const CorrespondenceData data1 = MakeCorrespondenceData(image_id1, match.point2D_idx1);
      const CorrespondenceData data2 = MakeCorrespondenceData(image_id2, match.point2D_idx2);
      // Read anew for each match, since an earlier match may have just given one of these
      // keypoints its point.
      const bool triangulated1 = data1.point2D->HasPoint3D();
      const bool triangulated2 = data2.point2D->HasPoint3D();
      // Both sides may belong to different points; joining those is left to MergeTrack.
      if (triangulated1 && triangulated2) continue;
      if (triangulated1) {
        num_triangulated += ContinueTrack(re_options, data2, {data1});
      } else if (triangulated2) {
        num_triangulated += ContinueTrack(re_options, data1, {data2});
      } else {
        // With ignore_two_view_tracks set, an isolated pair still yields 0 here.
        num_triangulated += CreateTrack(options, {data1, data2});
      }
    }
  }
  return num_triangulated;
}

// Prunes the stored set itself, then returns a copy, so the caller can walk the result while
// further operations change the set.
std::unordered_set<point3D_t> Triangulator::GetModifiedPoints3D() {
  for (auto it = modified_point3D_ids_.begin(); it != modified_point3D_ids_.end();) {
    if (reconstruction_->ExistsPoint3D(*it)) {
      ++it;
    } else {
      // Erasing invalidates the current iterator, so the loop goes on from the one erase returns.
      it = modified_point3D_ids_.erase(it);
    }
  }
  return modified_point3D_ids_;
}

void Triangulator::ClearModifiedPoints3D() { modified_point3D_ids_.clear(); }

// A snapshot of the ids, so that merging can remove points from the reconstruction while the
// caller loops over them.
std::unordered_set<point3D_t> Triangulator::AllPoint3DIds() const {
  std::unordered_set<point3D_t> point3D_ids;
  point3D_ids.reserve(reconstruction_->NumPoints3D());
  for (const auto& [point3D_id, point3D] : reconstruction_->Points3D()) {
    point3D_ids.insert(point3D_id);
  }
  return point3D_ids;
}

}  // namespace sfmkit
