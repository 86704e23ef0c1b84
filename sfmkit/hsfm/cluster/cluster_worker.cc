#include "sfmkit/hsfm/cluster/cluster_worker.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <stdexcept>

#include "sfmkit/geometry/triangulation.h"
#include "sfmkit/hsfm/calib/intrinsics_priors.h"
#include "sfmkit/hsfm/calib/schedule.h"
#include "sfmkit/hsfm/cluster/cluster_mapper.h"
#include "sfmkit/hsfm/options.h"
#include "sfmkit/math/percentile.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

bool ClusterGateOptions::Check() const {
  CHECK_OPTION_GE(min_registered_frame_ratio, 0.0);
  CHECK_OPTION_LE(min_registered_frame_ratio, 1.0);
  CHECK_OPTION_GT(max_mean_reproj_error_px, 0.0);
  CHECK_OPTION_GE(min_median_track_length, 0.0);
  CHECK_OPTION_GE(min_median_tri_angle_deg, 0.0);
  return true;
}

ClusterStats ComputeClusterStats(const Reconstruction& reconstruction, size_t num_listed_frames) {
  ClusterStats stats;
  stats.num_frames = num_listed_frames;
  stats.num_registered_frames = reconstruction.NumRegFrames();
  stats.num_registered_images = reconstruction.NumRegImages();
  stats.num_points3D = reconstruction.NumPoints3D();
  stats.registered_frame_ratio =
      num_listed_frames == 0
          ? 0.0
          : static_cast<double>(stats.num_registered_frames) / static_cast<double>(num_listed_frames);
  stats.mean_reproj_error_px = hsfm::MeanReprojectionError(reconstruction);

  std::unordered_map<image_t, Eigen::Vector3d> centers;
  const auto center = [&](image_t image_id) -> const Eigen::Vector3d& {
    auto it = centers.find(image_id);
    if (it == centers.end()) {
      it = centers.emplace(image_id, reconstruction.Image(image_id).ProjectionCenter()).first;
    }
    return it->second;
  };
  std::vector<double> track_lengths;
  std::vector<double> tri_angles;
  track_lengths.reserve(reconstruction.NumPoints3D());
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    const std::vector<TrackElement>& elements = point3D.track.Elements();
    stats.num_observations += elements.size();
    track_lengths.push_back(static_cast<double>(elements.size()));
    if (elements.size() < 2) continue;
    double max_angle = 0;
    for (size_t i = 0; i < elements.size(); ++i) {
      for (size_t j = i + 1; j < elements.size(); ++j) {
        const Eigen::Vector3d& c1 = center(elements[i].image_id);
        const Eigen::Vector3d& c2 = center(elements[j].image_id);
        max_angle = std::max(max_angle, CalculateTriangulationAngle((c1 - c2).squaredNorm(), c1,
                                                                    c2, point3D.xyz));
      }
    }
    tri_angles.push_back(max_angle * 57.29577951308232);
  }
  stats.median_track_length = track_lengths.empty() ? 0.0 : Percentile(track_lengths, 50);
  stats.median_tri_angle_deg = tri_angles.empty() ? 0.0 : Percentile(tri_angles, 50);
  return stats;
}

bool PassesClusterGates(const ClusterStats& stats, const ClusterGateOptions& gates) {
  if (!gates.enabled) return true;
  return stats.registered_frame_ratio >= gates.min_registered_frame_ratio &&
         stats.mean_reproj_error_px <= gates.max_mean_reproj_error_px &&
         stats.median_track_length >= gates.min_median_track_length &&
         stats.median_tri_angle_deg >= gates.min_median_tri_angle_deg;
}

size_t NextGlobalRefinementThreshold(size_t num_frames_at_last_refinement) {
  const size_t o = num_frames_at_last_refinement;
  for (const size_t threshold : {10, 25, 50, 100}) {
    if (threshold > o) return threshold;
  }
  const long long quarter = std::llround(0.25 * static_cast<double>(o));
  return o + static_cast<size_t>(std::min<long long>(std::max<long long>(quarter, 50), 500));
}

ClusterWorker::ClusterWorker(std::shared_ptr<const DatabaseCache> database_cache,
                             const HsfmOptions& options, CalibrationGroups calibration_groups,
                             std::shared_ptr<const PosePriorMap> pose_priors)
    : database_cache_(std::move(database_cache)),
      options_(options),
      calibration_groups_(std::move(calibration_groups)),
      pose_priors_(std::move(pose_priors)) {
  THROW_CHECK_SHARED_NOTNULL(database_cache_);
}

ClusterWorker::~ClusterWorker() = default;

ClusterResult ClusterWorker::ReconstructCluster(uint32_t, std::vector<frame_t>,
                                                const ProgressCallback&) {
  throw std::logic_error("not built yet");
}

}  // namespace sfmkit
