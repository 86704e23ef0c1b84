/*
 * Measures unique-inlier support in one pass, gathering inlier identities in a hash set whose size
 * becomes the distinct count.
 */
#include "sfmkit/optim/support_measurement.h"

#include <unordered_set>

#include "sfmkit/util/logging.h"

namespace sfmkit {

UniqueInlierSupport UniqueInlierSupportMeasurer::MeasureSupport(
    const std::vector<double>& residuals, const double max_residual) const {
  THROW_CHECK_EQ(residuals.size(), unique_sample_ids_.size());
  Support support;
  support.num_unique_inliers = 0;
  support.num_inliers = 0;
  support.inlier_residual_sum = 0.0;
  std::unordered_set<size_t> inlier_ids;
  for (size_t i = 0; i < residuals.size(); ++i) {
    // NaN fails this comparison, so it adds neither a count nor an identity and cannot spoil the
    // sum.
    if (residuals[i] <= max_residual) {
      ++support.num_inliers;
      inlier_ids.insert(unique_sample_ids_[i]);
      support.inlier_residual_sum += residuals[i];
    }
  }
  support.num_unique_inliers = inlier_ids.size();
  return support;
}

}  // namespace sfmkit
