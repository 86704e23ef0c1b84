/*
 * Computes quantiles, a median and a full summary of a list of doubles. distribution_stats sorts
 * its own copy once and reads the extremes and quantiles from it, then fills the histogram. median
 * stands apart: it selects the middle in the caller's list without sorting it fully.
 */
#include "src/common/distribution_stats.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "src/common/orderings.h"

namespace corvane::common {
namespace {

constexpr std::size_t kHistogramBins = 50;

// An index from a non-negative floating-point position; below 0 (and NaN)
// gives 0.
std::size_t IndexOf(double position) {
  // Converting a negative or NaN double to an unsigned integer is undefined, so such values never
  // reach the cast.
  return position > 0.0 ? static_cast<std::size_t>(position) : 0;
}

}  // namespace

double quantile(std::span<const double> sorted, double q) {
  // On an empty list size() - 1 would wrap round, hence the non-empty rule. For 0, 10, 20, 30 and
  // q = 0.95, pos is 2.85 and the result 20 + 10 * 0.85 = 28.5.
  const double pos = q * static_cast<double>(sorted.size() - 1);
  const std::size_t lo = IndexOf(std::floor(pos));
  const std::size_t hi = IndexOf(std::ceil(pos));
  // Also avoids infinity minus infinity, which is NaN.
  if (lo == hi) return sorted[lo];
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
}

double median(std::vector<double>& values) {
  const std::size_t n = values.size();
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(values.begin(), mid, values.end(), total_order_less);
  const double upper = *mid;
  if (n % 2 == 1) return upper;
  // Selection leaves nothing greater before mid, so the largest element there is the lower middle
  // value.
  const double lower = *std::max_element(values.begin(), mid, total_order_less);
  return (upper + lower) / 2.0;
}

DistributionStats distribution_stats(std::vector<double> values) {
  DistributionStats stats;
  if (values.empty()) return stats;
  sort_f64_ascending(values);

  const std::size_t n = values.size();
  const double count = static_cast<double>(n);
  stats.count = n;
  stats.min = values.front();
  stats.max = values.back();
  double sum = 0.0;
  for (double value : values) sum += value;
  stats.mean = sum / count;
  double squares = 0.0;
  for (double value : values) squares += (value - stats.mean) * (value - stats.mean);
  stats.std_dev = std::sqrt(squares / count);

  if (n == 1) {
    stats.q1 = stats.median = stats.q3 = stats.p95 = stats.p99 = values.front();
  } else {
    stats.q1 = quantile(values, 0.25);
    stats.median = quantile(values, 0.5);
    stats.q3 = quantile(values, 0.75);
    stats.p95 = quantile(values, 0.95);
    stats.p99 = quantile(values, 0.99);
  }

  const double range = stats.max - stats.min;
  stats.histogram_counts.assign(kHistogramBins, 0);
  if (range > 0.0) {
    for (double value : values) {
      const double position =
          std::floor((value - stats.min) / range * static_cast<double>(kHistogramBins));
      // The maximum lands on position 50 and is pulled back into bin 49.
      ++stats.histogram_counts[std::min(IndexOf(position), kHistogramBins - 1)];
    }
  } else {
    stats.histogram_counts[0] = n;
  }
  stats.histogram_bin_edges.reserve(kHistogramBins + 1);
  for (std::size_t i = 0; i <= kHistogramBins; ++i) {
    stats.histogram_bin_edges.push_back(
        static_cast<double>(i) / static_cast<double>(kHistogramBins) * range + stats.min);
  }
  return stats;
}

}  // namespace corvane::common
