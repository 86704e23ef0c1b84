/*
 * Turns the pose priors stored with the images into positions with usable covariances in one
 * metric frame, and measures how far a reconstruction lies from them. Load picks which coordinate
 * systems can be combined, fixes the ENU origin, converts WGS84 positions and repairs or replaces
 * each covariance through SanitizeCovariance. From the resulting sigmas it then derives the loss
 * choice, the prior weight and the RANSAC threshold. ResidualStats does no alignment, so it
 * expects a model already in the frame of the priors.
 */
#include "sfmkit/hsfm/geo/pose_priors.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Cholesky>

#include "sfmkit/math/percentile.h"
#include "sfmkit/scene/database_cache.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {

bool HsfmGeoOptions::Check() const {
  CHECK_OPTION_GE(prior_position_weight_K, 0.0);
  CHECK_OPTION_GT(prior_position_loss_scale, 0.0);
  CHECK_OPTION_GT(default_sigma_m, 0.0);
  CHECK_OPTION_GE(robust_loss_max_stddev_m, 0.0);
  CHECK_OPTION_GT(min_sigma_m, 0.0);
  CHECK_OPTION_GT(alignment_ransac_min_error_m, 0.0);
  return true;
}

std::optional<Eigen::Matrix3d> SanitizeCovariance(const Eigen::Matrix3d& covariance,
                                                  double floor_sigma) {
  // No positive variance, or an entry that is not finite, counts as no stated covariance, and the
  // caller substitutes its default sigma.
  if (!covariance.allFinite() || !(covariance.diagonal().maxCoeff() > 0)) return std::nullopt;
  // Averaging with the transpose makes the matrix symmetric, which the Cholesky test below takes
  // for granted, as it reads one triangle only.
  Eigen::Matrix3d C = 0.5 * (covariance + covariance.transpose());
  // Each variance is raised to the floor: with a floor of 0.1 m, a variance of 0 becomes 0.01.
  for (int i = 0; i < 3; ++i) C(i, i) = std::max(C(i, i), floor_sigma * floor_sigma);
  // Correlations that leave the matrix not positive definite are dropped and the floored variances
  // kept.
  if (Eigen::LLT<Eigen::Matrix3d>(C).info() != Eigen::Success) {
    C = Eigen::Matrix3d(C.diagonal().asDiagonal());
  }
  return C;
}

PosePriors PosePriors::Load(const DatabaseCache& cache, const HsfmGeoOptions& options) {
  return Load(cache.PosePriors(), options);
}

PosePriors PosePriors::Load(const std::unordered_map<image_t, PosePrior>& cached_priors,
                            const HsfmGeoOptions& options) {
  PosePriors result;
  if (cached_priors.empty()) {
    LOG(INFO) << "dorvik: the database holds no pose priors; running without them";
    return result;
  }
  std::vector<image_t> image_ids;
  for (const auto& [image_id, prior] : cached_priors) image_ids.push_back(image_id);
  // Hash map order is arbitrary; sorting fixes the reference longitude and the order of conversion
  // for a given set of priors.
  std::sort(image_ids.begin(), image_ids.end());
  std::vector<image_t> wgs84_ids;
  std::vector<image_t> cartesian_ids;
  for (const image_t image_id : image_ids) {
    const PosePrior& prior = cached_priors.at(image_id);
    if (!prior.IsValid()) continue;
    if (prior.coordinate_system == PosePrior::WGS84) wgs84_ids.push_back(image_id);
    if (prior.coordinate_system == PosePrior::CARTESIAN) cartesian_ids.push_back(image_id);
  }
  if (wgs84_ids.empty() && cartesian_ids.empty()) {
    LOG(WARNING) << "dorvik: no usable pose priors (all invalid or undefined coordinate system); "
                    "continuing without them";
    return result;
  }
  const bool datum_named = options.enu_origin.has_value() || !options.enu_origin_path.empty();
  // Cartesian priors are used alone, or beside WGS84 ones when a datum is named. With both kinds
  // and no datum, only the WGS84 ones go on.
  const bool use_cartesian = !cartesian_ids.empty() && (wgs84_ids.empty() || datum_named);
  if (!wgs84_ids.empty() && !cartesian_ids.empty() && !datum_named) {
    LOG(WARNING) << FormatString(
        "dorvik: the database mixes %zu WGS84 and %zu CARTESIAN pose priors, and no datum was "
        "named (enu_origin_path / ref_images_path). Only the WGS84 ones are used; the CARTESIAN "
        "ones have no known datum and cannot be placed in the same frame.",
        wgs84_ids.size(), cartesian_ids.size());
  }
  if (options.enu_origin) {
    result.enu_origin = options.enu_origin;
  } else if (!options.enu_origin_path.empty()) {
    // Read even when only cartesian priors exist, so an unreadable file stops the load in that
    // case too.
    result.enu_origin = ReadEnuOrigin(options.enu_origin_path);
    if (!result.enu_origin) {
      THROW_ERROR() << "dorvik: could not read the pinned ENU origin from "
                    << options.enu_origin_path;
    }
  }

  if (!wgs84_ids.empty()) {
    std::vector<Eigen::Vector3d> lla;
    for (const image_t image_id : wgs84_ids) lla.push_back(cached_priors.at(image_id).position);
    if (!result.enu_origin) {
      const double lon0 = lla[0].y();
      std::vector<double> latitudes;
      std::vector<double> relative_longitudes;
      std::vector<double> altitudes;
      for (const Eigen::Vector3d& p : lla) {
        latitudes.push_back(p.x());
        // Longitudes are taken relative to the first one so that the median survives the 180
        // degree seam. For 179.9, -179.9 and -179.8 the offsets are 0, 0.2 and 0.3; the median 0.2
        // gives 180.1, which wraps to -179.9.
        relative_longitudes.push_back(std::remainder(p.y() - lon0, 360.0));
        altitudes.push_back(p.z());
      }
      result.enu_origin =
          EnuOrigin(Percentile(latitudes, 50),
                    std::remainder(lon0 + Percentile(relative_longitudes, 50), 360.0),
                    Percentile(altitudes, 50));
    }
    const std::vector<Eigen::Vector3d> enu = result.enu_origin->EllipsoidToEnu(lla);
    for (size_t i = 0; i < wgs84_ids.size(); ++i) {
      const PosePrior& stored = cached_priors.at(wgs84_ids[i]);
      PosePrior prior;
      prior.position = enu[i];
      prior.coordinate_system = PosePrior::CARTESIAN;
      const std::optional<Eigen::Matrix3d> sanitized =
          SanitizeCovariance(stored.position_covariance, options.min_sigma_m);
      if (sanitized) {
        // Only the standard deviations per axis go on from here; correlations in a stored WGS84
        // covariance are not carried over.
        const Eigen::Vector3d sigmas = sanitized->diagonal().cwiseSqrt();
        prior.position_covariance =
            result.enu_origin->LocalStdDevsToCovariance(lla[i].x(), lla[i].y(), sigmas);
        // Recorded only for covariances that came with the prior, so an image on the default sigma
        // has no entry.
        result.stated_sigmas[wgs84_ids[i]] = sigmas;
      } else {
        prior.position_covariance =
            options.default_sigma_m * options.default_sigma_m * Eigen::Matrix3d::Identity();
      }
      result.priors[wgs84_ids[i]] = prior;
    }
  }
  if (use_cartesian) {
    for (const image_t image_id : cartesian_ids) {
      // Position and frame stay as stored; the cartesian values are taken to be in the frame of
      // the named datum, if there is one.
      PosePrior prior = cached_priors.at(image_id);
      const std::optional<Eigen::Matrix3d> sanitized =
          SanitizeCovariance(prior.position_covariance, options.min_sigma_m);
      if (sanitized) {
        prior.position_covariance = *sanitized;
        result.stated_sigmas[image_id] = sanitized->diagonal().cwiseSqrt();
      } else {
        prior.position_covariance =
            options.default_sigma_m * options.default_sigma_m * Eigen::Matrix3d::Identity();
        result.stated_sigmas.erase(image_id);
      }
      result.priors[image_id] = prior;
    }
  }

  const double d = options.default_sigma_m;
  std::vector<double> largest_sigmas;
  double max_mean_sigma = 0;
  for (const auto& [image_id, prior] : result.priors) {
    const Eigen::Matrix3d& C = prior.position_covariance;
    const bool finite = C.allFinite();
    const double largest = C.diagonal().maxCoeff();
    largest_sigmas.push_back(finite && largest > 0 ? std::sqrt(largest) : d);
    // Two measures per prior: variances of 1, 1 and 4 give a largest sigma of 2 for the median,
    // but a root mean variance of about 1.41 for the maximum.
    const double mean_variance = C.trace() / 3;
    max_mean_sigma = std::max(max_mean_sigma, finite && mean_variance > 0 ? std::sqrt(mean_variance) : d);
  }
  result.median_sigma_m = largest_sigmas.empty() ? d : Percentile(largest_sigmas, 50);
  result.max_sigma_m = result.priors.empty() ? d : max_mean_sigma;
  result.has_priors = !result.priors.empty();
  // A positive limit overrides the explicit robust loss switch. Below the limit the loss is off
  // and the weight is 0; from the limit on, the loss is on with the configured weight.
  if (options.robust_loss_max_stddev_m > 0) {
    result.use_robust_loss = result.max_sigma_m >= options.robust_loss_max_stddev_m;
    result.prior_position_weight_K = result.use_robust_loss ? options.prior_position_weight_K : 0;
  } else {
    result.use_robust_loss = options.use_robust_loss_on_prior_position;
    result.prior_position_weight_K = options.prior_position_weight_K;
  }
  // A median sigma of 0.5 m gives 1.5 m, unless the configured minimum is larger.
  result.alignment_ransac_threshold_m =
      std::max(3 * result.median_sigma_m, options.alignment_ransac_min_error_m);
  LOG(INFO) << FormatString(
      "dorvik geo: %zu pose prior(s), median sigma %.3f m, max sigma %.3f m, alignment RANSAC "
      "threshold %.3f m%s",
      result.priors.size(), result.median_sigma_m, result.max_sigma_m,
      result.alignment_ransac_threshold_m,
      result.enu_origin ? (", ENU origin " + result.enu_origin->ToString()).c_str() : "");
  return result;
}

bool PosePriors::ResidualStats(const Reconstruction& reconstruction, const PosePriors& priors,
                               PriorResidualStats* stats) {
  THROW_CHECK_NOTNULL(stats);
  // Each false return leaves stats untouched, so callers must test the result before reading it.
  if (!priors.has_priors) return false;
  std::vector<double> residuals;
  for (const image_t image_id : reconstruction.RegImageIds()) {
    auto it = priors.priors.find(image_id);
    if (it == priors.priors.end() || !it->second.IsValid()) continue;
    const Image& image = reconstruction.Image(image_id);
    if (!image.HasPose()) continue;
    residuals.push_back((image.ProjectionCenter() - it->second.position).norm());
  }
  if (residuals.empty()) return false;
  std::sort(residuals.begin(), residuals.end());
  const size_t n = residuals.size();
  double sum = 0;
  for (double r : residuals) sum += r;
  stats->n = n;
  stats->mean = sum / static_cast<double>(n);
  // For an even count this is the upper of the two middle values: index 2 of 4.
  stats->median = residuals[n / 2];
  // The index is cut to an integer without interpolation: 30 residuals give 28.5 and so index 28,
  // while 10 are capped at index 9, the maximum.
  stats->p95 = residuals[static_cast<size_t>(
      std::min(0.95 * static_cast<double>(n), static_cast<double>(n - 1)))];
  stats->max = residuals.back();
  return true;
}

}  // namespace sfmkit
