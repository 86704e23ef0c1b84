// Alignment of two cluster models that share images: the observations both
// models triangulated, the similarity tgt_from_src estimated robustly from
// the 3D points behind them, the fallback onto the pose priors when they are
// too few, and the bidirectional reprojection test that decides whether a
// transform is good enough to merge on. Every function only reads the models.
//
// The inlier threshold of the robust estimate is in target units but derived
// from pixels: each point pair contributes the size of one pixel at its depth
// in the target image (times the pixel tolerance), so the estimate tolerates a
// fixed pixel disagreement whatever the model's scale.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/geometry/sim3.h"
#include "sfmkit/hsfm/geo/pose_priors.h"
#include "sfmkit/hsfm/merge/merge_options.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

// One keypoint (image id, 2D point index) that both models triangulated.
using CommonObservation = std::pair<image_t, point2D_t>;

struct ClusterAlignment {
  // A transform was found.
  bool success = false;
  // Identity when none was found.
  Sim3d tgt_from_src;
  uint64_t num_common_observations = 0;
  // Both models could be aligned onto the pose priors.
  bool priors_available = false;
  // The transform came from the pose priors alone.
  bool priors_only = false;
  // |scale - 1|, set on success.
  double scale_deviation = 0;
};

struct MergeDiagnostics {
  uint64_t num_common_observations = 0;
  // Within the threshold in both directions.
  uint64_t num_inliers = 0;
  // The source point fails in the target image, the target point passes in
  // the source image.
  uint64_t num_fail_tgt_only = 0;
  // The source point passes in the target image, the target point fails in
  // the source image.
  uint64_t num_fail_src_only = 0;
  uint64_t num_fail_both = 0;
  // num_inliers / num_common_observations, 0 without any.
  double inlier_fraction = 0;
};

// For each registered source image (in RegImageIds order) that the target
// holds with a posed frame: the indices i below both images' 2D point counts
// whose 2D point has a 3D point in both models, ascending.
std::vector<CommonObservation> FindCommonObservations(const Reconstruction& source,
                                                      const Reconstruction& target);

// The distinct (source point, target point) pairs behind the common
// observations and the per-pair inlier thresholds (target units) of those
// whose target image gives one.
struct Sim3PointPairs {
  std::vector<Eigen::Vector3d> src;
  std::vector<Eigen::Vector3d> tgt;
  std::vector<double> thresholds;
};
// Throws std::out_of_range for an index beyond an image's 2D points.
Sim3PointPairs CollectSim3PointPairs(const Reconstruction& source, const Reconstruction& target,
                                     const std::vector<CommonObservation>& common,
                                     const HsfmMergeOptions& options);

// The median of the thresholds when it is positive and finite; otherwise the
// fallback: sim3_fallback_max_error_frac times the diagonal of the target's
// 10-90 percentile box of registered image centres, raised to at least
// 10 * sim3_min_extent_frac.
double Sim3RansacThreshold(const std::vector<double>& thresholds, const Reconstruction& target,
                           const HsfmMergeOptions& options);

// Robust similarity from the common observations' point pairs; true with the
// estimate in tgt_from_src. Fewer than 3 distinct pairs log the count at INFO
// and give false.
bool EstimateSim3FromCommonObservations(const Reconstruction& source,
                                        const Reconstruction& target,
                                        const std::vector<CommonObservation>& common,
                                        const HsfmMergeOptions& options, Sim3d* tgt_from_src);

// The transform carrying the model into the frame of the priors; nothing
// without usable priors, with at most 2 registered images, or when the
// alignment fails.
std::optional<Sim3d> AlignClusterToPosePriors(const Reconstruction& model,
                                              const PosePriors& priors);

// From the common observations when there are at least
// min_common_observations and the estimate succeeds, else from the pose
// priors of both models (priors_only) when use_prior_sim3 allows and both
// align.
ClusterAlignment AlignClusters(const Reconstruction& source, const Reconstruction& target,
                               const HsfmMergeOptions& options, const PosePriors& priors);

// Reprojects every common observation's source point (through tgt_from_src)
// into the target image and its target point (through the inverse) into the
// source image, against accept_max_reproj_error, and fills the diagnostics.
// True when the inlier fraction reaches accept_min_inlier_frac. Throws
// std::invalid_argument for a null diagnostics.
bool CheckBidirectionalReprojection(const Reconstruction& source, const Reconstruction& target,
                                    const Sim3d& tgt_from_src, const HsfmMergeOptions& options,
                                    MergeDiagnostics* diagnostics);

}  // namespace sfmkit
