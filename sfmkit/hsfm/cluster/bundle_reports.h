// What the cluster mapper's bundle adjustments and frame filters report.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sfmkit/estimators/bundle_adjustment.h"

namespace sfmkit {

// The track work and filtering around one local bundle adjustment.
struct LocalBundleReport {
  // Observations joined by merging the adjusted points' tracks.
  uint64_t merged_observations = 0;
  // Observations added by completing those tracks and the centre image.
  uint64_t completed_observations = 0;
  // Observations removed by the reprojection and angle filters.
  uint64_t filtered_observations = 0;
  // Observations in the adjusted problem (its residuals / 2).
  uint64_t adjusted_observations = 0;
};

// The outcome of one global bundle adjustment.
struct GlobalBundleReport {
  // The solver did not end in failure.
  bool success = false;
  // The solver stopped at its iteration or time limit.
  bool no_convergence = false;
  // The intrinsics policy freed at least one intrinsic parameter.
  bool intrinsics_free = false;
  // sqrt(cost / number of residuals) of the solved problem before and after
  // the solve, in pixels (see SqrtCostPerResidual): with a trivial loss half
  // the per-observation RMS reprojection error, not that RMS itself.
  double initial_error_px = 0;
  double final_error_px = 0;
  // The adjuster that ran; keeps the solved problem queryable.
  std::unique_ptr<BundleAdjuster> bundle_adjuster;
};

// sqrt(cost / num_residuals), the error figure of GlobalBundleReport. The
// solver's cost is half the sum of squared residuals and every observation
// gives two residuals, so under a trivial loss this is half the RMS of the
// observations' reprojection errors. 0 when there is no residual or the cost
// is negative.
double SqrtCostPerResidual(double cost, int64_t num_residuals);

// Why the frame filter removed a frame.
struct FrameFilterNote {
  uint32_t frame_id = 0;
  std::string reason;
};

}  // namespace sfmkit
