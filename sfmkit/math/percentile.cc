/*
 * Statistics of a list of doubles by two independent functions: Percentile selects ranks in its
 * own by-value copy, so the caller's order survives, and SampleStdDev makes two passes.
 */
#include "sfmkit/math/percentile.h"

#include <algorithm>
#include <cmath>

#include "sfmkit/util/logging.h"

namespace sfmkit {

double Percentile(std::vector<double> elems, double p) {
  THROW_CHECK(!elems.empty());
  THROW_CHECK_GE(p, 0);
  THROW_CHECK_LE(p, 100);
  const double idx = p / 100 * static_cast<double>(elems.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(idx));
  const size_t hi = static_cast<size_t>(std::ceil(idx));
  const auto hi_it = elems.begin() + static_cast<std::ptrdiff_t>(hi);
  // Puts the rank hi value at hi_it with nothing larger before it. For {4, 1, 3, 2} and p = 90,
  // idx is 2.7, so the result is 0.3 * 3 + 0.7 * 4 = 3.7.
  std::nth_element(elems.begin(), hi_it, elems.end());
  const double hi_value = *hi_it;
  if (lo == hi) return hi_value;
  // Every element before rank hi is no larger; the largest of them has rank lo.
  const double lo_value = *std::max_element(elems.begin(), hi_it);
  return (static_cast<double>(hi) - idx) * lo_value + (idx - static_cast<double>(lo)) * hi_value;
}

double SampleStdDev(const std::vector<double>& values) {
  if (values.size() < 2) return 0;
  double mean = 0;
  for (const double v : values) mean += v;
  mean /= static_cast<double>(values.size());
  double sum = 0;
  for (const double v : values) sum += (v - mean) * (v - mean);
  return std::sqrt(sum / static_cast<double>(values.size() - 1));
}

}  // namespace sfmkit
