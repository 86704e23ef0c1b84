// Summaries of lists of 64-bit floats: the one quantile rule of the
// application, the median by selection, and the distribution record that
// the model statistics and the report carry.
//
// Quantile q of a list sorted ascending: with pos = q * (n - 1), the value
// at floor(pos), moved towards the value at ceil(pos) by the fraction
// pos - floor(pos). The median of an even count is the mean of the two
// middle values.
#pragma once

#include <span>
#include <vector>

#include "src/common/project_chunk.h"

namespace corvane::common {

// Quantile q (0 to 1) of `sorted`, a non-empty list sorted ascending.
double quantile(std::span<const double> sorted, double q);

// The median under the IEEE total order (see `total_order_less`), found by
// selection instead of a full sort: the element at n / 2, or for an even n
// its mean with the largest element below n / 2. The list is reordered.
// Requires a non-empty list.
double median(std::vector<double>& values);

// The summary of `values` (taken over and sorted ascending): count, extremes,
// mean and population deviation, quartiles, 95th and 99th percentiles, and
// a histogram of 50 equal bins between the extremes (the maximum lands in
// the last bin; with all values equal, all count in bin 0) with its 51
// edges. An empty list gives the empty record.
DistributionStats distribution_stats(std::vector<double> values);

}  // namespace corvane::common
