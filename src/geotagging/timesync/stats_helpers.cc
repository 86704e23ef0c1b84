/*
 * Takes differences of neighbouring values in a series; the early return for short input also
 * keeps the unsigned subtraction in the reserve call from wrapping around.
 */
#include "src/geotagging/timesync/stats_helpers.h"

namespace corvane::geotagging::timesync::stats_helpers {

std::vector<double> intervals(std::span<const double> values, std::size_t window) {
  std::vector<double> differences;
  if (window < 2 || values.size() < window) return differences;
  differences.reserve(values.size() - window + 1);
  for (std::size_t i = 0; i + window <= values.size(); ++i) {
    differences.push_back(values[i + 1] - values[i]);
  }
  return differences;
}

}  // namespace corvane::geotagging::timesync::stats_helpers
