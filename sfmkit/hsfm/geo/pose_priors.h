// The database's position priors in the mapper's one local metric frame
// (East-North-Up metres around an origin), with sanitised covariances, the
// standard deviations the database stated, and the statistics from which the
// mapper derives how hard to trust the priors and how tolerant a prior-based
// alignment must be.
//
// WGS84 priors are converted around a pinned origin, one read from a file, or
// the median of the priors (longitudes taken relative to the first one, so a
// set across the antimeridian keeps its median). CARTESIAN priors are used as
// stored, and only when there are no WGS84 priors or a datum was named.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include <Eigen/Core>

#include "sfmkit/geometry/enu_frame.h"
#include "sfmkit/scene/database_records.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

class DatabaseCache;

// The geo option set of the hierarchical mapper.
struct HsfmGeoOptions {
  // File with a pinned ENU origin.
  std::string enu_origin_path;
  // A pinned origin; takes precedence over enu_origin_path.
  std::optional<EnuOrigin> enu_origin;
  double prior_position_weight_K = 3.0;
  bool use_robust_loss_on_prior_position = false;
  double prior_position_loss_scale = 2.7955;
  // When positive, the robust loss and the prior weight are on only when the
  // largest prior sigma reaches this (metres).
  double robust_loss_max_stddev_m = 0.35;
  // Sigma assumed where the priors give none, and the floor of a sigma.
  double default_sigma_m = 5.0;
  double min_sigma_m = 0.005;
  // Lower bound of the inlier threshold of prior alignments.
  double alignment_ransac_min_error_m = 1.0;

  bool Check() const;
};

struct PriorResidualStats {
  size_t n = 0;
  double mean = 0;
  double median = 0;
  double p95 = 0;
  double max = 0;
};

struct PosePriors {
  bool has_priors = false;
  std::optional<EnuOrigin> enu_origin;
  // Positions in the local frame, CARTESIAN, covariance sanitised or default.
  std::unordered_map<uint32_t, PosePrior> priors;
  // Axis sigmas of the covariance the database stated, where it was usable.
  std::unordered_map<uint32_t, Eigen::Vector3d> stated_sigmas;
  double median_sigma_m = 0;
  double max_sigma_m = 0;
  bool use_robust_loss = false;
  double prior_position_weight_K = 0;
  double alignment_ransac_threshold_m = 0;

  // Throws std::invalid_argument only when enu_origin_path cannot be read.
  static PosePriors Load(const DatabaseCache& cache, const HsfmGeoOptions& options);
  static PosePriors Load(const std::unordered_map<image_t, PosePrior>& cached_priors,
                         const HsfmGeoOptions& options);

  // Distances of the registered, posed images' centres from their priors;
  // false without priors or residuals. Throws for a null record.
  static bool ResidualStats(const Reconstruction& reconstruction, const PosePriors& priors,
                            PriorResidualStats* stats);
};

// The covariance made symmetric with its diagonal floored at floor_sigma^2;
// off-diagonal terms dropped when that is not positive definite. Nothing for
// a non-finite covariance or one without a positive diagonal entry.
std::optional<Eigen::Matrix3d> SanitizeCovariance(const Eigen::Matrix3d& covariance,
                                                  double floor_sigma);

}  // namespace sfmkit
