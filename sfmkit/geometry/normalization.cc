/*
 * Finds, for each axis on its own, the values at two percentile ranks and the mean of everything
 * ranked between them. Partial selection replaces a full sort, and the lists are taken by value
 * because it reorders them.
 */
#include "sfmkit/geometry/normalization.h"

#include <algorithm>
#include <cmath>

#include "sfmkit/util/logging.h"

namespace sfmkit {

std::tuple<Eigen::Vector3d, Eigen::Vector3d, Eigen::Vector3d> NormalizePointsPercentile(
    const double min_percentile, const double max_percentile, std::vector<double> coords_x,
    std::vector<double> coords_y, std::vector<double> coords_z) {
  THROW_CHECK(!coords_x.empty());
  THROW_CHECK_EQ(coords_x.size(), coords_y.size());
  THROW_CHECK_EQ(coords_x.size(), coords_z.size());
  THROW_CHECK_GE(min_percentile, 0);
  THROW_CHECK_LE(min_percentile, 1);
  THROW_CHECK_GE(max_percentile, 0);
  THROW_CHECK_LE(max_percentile, 1);
  THROW_CHECK_LE(min_percentile, max_percentile);

  // This is the last index, not the count; the emptiness check above keeps the subtraction from
  // wrapping around.
  const size_t n = coords_x.size() - 1;
  // Rounding down here and up for hi widens the range: ten values with both percentiles at 0.5
  // give ranks 4 and 5.
  const size_t lo =
      std::min(static_cast<size_t>(std::floor(static_cast<double>(n) * min_percentile)), n);
  const size_t hi =
      std::min(static_cast<size_t>(std::ceil(static_cast<double>(n) * max_percentile)), n);

  Eigen::Vector3d minimum, maximum, centroid;
  std::vector<double>* coords[3] = {&coords_x, &coords_y, &coords_z};
  for (int axis = 0; axis < 3; ++axis) {
    std::vector<double>& values = *coords[axis];
    std::nth_element(values.begin(), values.begin() + lo, values.end());
    if (hi > lo) {
      // The first selection leaves only values not below values[lo] behind it, so selecting in
      // that tail yields overall rank hi and leaves lo in place.
      std::nth_element(values.begin() + lo + 1, values.begin() + hi, values.end());
    }
    minimum(axis) = values[lo];
    maximum(axis) = values[hi];
    const double count = static_cast<double>(hi - lo + 1);
    double mean = 0;
    for (size_t i = lo; i <= hi; ++i) {
      // Dividing before adding keeps the running sum from overflowing on huge coordinates.
      mean += values[i] / count;
    }
    centroid(axis) = mean;
  }
  return {minimum, maximum, centroid};
}

}  // namespace sfmkit
