/*
 * Averages the squared errors that ForEachCountedObservation delivers for each point and collects
 * them by point id in one pass.
 */
#include "sfmkit/hsfm/error_map.h"

#include <limits>

namespace sfmkit {

std::unordered_map<point3D_t, double> ComputePointReprojectionErrors(
    const Reconstruction& reconstruction) {
  std::unordered_map<point3D_t, double> errors;
  errors.max_load_factor(1.0);
  errors.reserve(reconstruction.NumPoints3D());
  for (const auto& [point3D_id, point3D] : reconstruction.Points3D()) {
    double sum = 0;
    size_t n = 0;
    ForEachCountedObservation(reconstruction, point3D, [&](const Image&, double squared_error) {
      sum += squared_error;
      ++n;
    });
    // Squared errors of 1 and 9 give 5; the test for zero avoids 0 / 0, which would be NaN.
    errors.emplace(point3D_id, n == 0 ? std::numeric_limits<double>::infinity()
                                      : sum / static_cast<double>(n));
  }
  return errors;
}

}  // namespace sfmkit
