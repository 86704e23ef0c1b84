/*
 * Builds a shared table for several channels and labels their values with it. BuildScalarCodebook
 * pools and sorts the finite values, lets ClusterScalarsWeighted find the centres, places them
 * between optional entries for the infinities and finds each label by bisection. The table must be
 * ascending for that search, which is why the centres are sorted and unused places repeat the
 * largest one.
 */
#include "sfmkit/exe/splat/sog_codebook.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sfmkit {

std::vector<double> ClusterScalarsWeighted(const std::vector<float>& values, uint64_t k,
                                           double weight_exponent) {
  const uint64_t n = values.size();
  const uint64_t bins = std::min<uint64_t>(n, 1024);
  const double lo = values.front();
  const double range = static_cast<double>(values.back()) - lo;
  const double q1 = values[static_cast<uint64_t>(0.25 * static_cast<double>(n))];
  const double q3 = values[static_cast<uint64_t>(0.75 * static_cast<double>(n))];
  // The narrower the middle half of the values is against the full range, the more the bins follow
  // rank instead of value. For {0, 0, 0, 1, 1, 5, 9, 9}, q1 = 0 and q3 = 9, so 1 - 9 / 9 = 0 is
  // raised to 0.5.
  const double m = std::clamp(1.0 - (q3 - q1) / range, 0.5, 0.999);

  std::vector<uint64_t> counts(bins, 0);
  std::vector<double> sums(bins, 0.0);
  for (uint64_t r = 0; r < n; ++r) {
    const double v = values[r];
    // Both terms grow with r in sorted input, so bins hold consecutive values. In the example
    // above, the 5 at r = 5 gets 0.3125 + 0.2778 = 0.59, which is bin 4 of 8.
    const double position = m * static_cast<double>(r) / static_cast<double>(n) +
                            (1.0 - m) * (v - lo) / range;
    const uint64_t b =
        std::min<uint64_t>(static_cast<uint64_t>(static_cast<double>(bins) * position), bins - 1);
    ++counts[b];
    sums[b] += v;
  }
  std::vector<double> mean(bins), weight(bins);
  uint64_t populated = 0;
  for (uint64_t b = 0; b < bins; ++b) {
    if (counts[b] > 0) {
      ++populated;
      mean[b] = sums[b] / static_cast<double>(counts[b]);
      weight[b] = std::pow(static_cast<double>(counts[b]), weight_exponent);
    } else {
      // An empty bin has no weight and never shifts a centre; its nominal middle serves only when
      // a whole group is empty.
      mean[b] = lo + range * (static_cast<double>(b) + 0.5) / static_cast<double>(bins);
      weight[b] = 0.0;
    }
  }
  // Prefix sums of weight, weighted mean and weighted squared mean, one longer than the bins, so
  // that the cost of any group takes constant time.
  std::vector<double> s0(bins + 1, 0.0), s1(bins + 1, 0.0), s2(bins + 1, 0.0);
  for (uint64_t b = 0; b < bins; ++b) {
    s0[b + 1] = s0[b] + weight[b];
    s1[b + 1] = s1[b] + weight[b] * mean[b];
    s2[b + 1] = s2[b] + weight[b] * mean[b] * mean[b];
  }
  // Cost of grouping bins i..j (inclusive).
  const auto cost = [&](uint64_t i, uint64_t j) {
    const double w = s0[j + 1] - s0[i];
    if (!(w > 0)) return 0.0;
    const double sum = s1[j + 1] - s1[i];
    // The weighted squared distance to the group's centre: two bins of weight 1 with means 0 and 1
    // cost 1 - 1 / 2 = 0.5.
    return (s2[j + 1] - s2[i]) - sum * sum / w;
  };
  // More clusters than populated bins could not lower the cost, so fewer than k centres may come
  // back.
  const uint64_t clusters = std::max<uint64_t>(std::min(k, populated), 1);
  constexpr double kImpossible = 1e30;
  std::vector<double> previous(bins), current(bins);
  // split[q][j]: last bin of cluster q-1 when cluster q ends at bin j.
  std::vector<std::vector<int64_t>> split(clusters + 1, std::vector<int64_t>(bins, -1));
  for (uint64_t j = 0; j < bins; ++j) previous[j] = cost(0, j);
  for (uint64_t q = 2; q <= clusters; ++q) {
    for (uint64_t j = 0; j < bins; ++j) {
      if (j + 1 < q) {
        current[j] = kImpossible;
        continue;
      }
      double best = std::numeric_limits<double>::infinity();
      int64_t best_s = -1;
      // The q - 1 earlier clusters need at least q - 1 bins, so s starts at q - 2, and s < j
      // leaves one bin or more for the last cluster.
      for (uint64_t s = q - 2; s < j; ++s) {
        const double value = previous[s] + cost(s + 1, j);
        if (value < best) {
          best = value;
          best_s = static_cast<int64_t>(s);
        }
      }
      current[j] = best;
      split[q][j] = best_s;
    }
    std::swap(previous, current);
  }
  std::vector<double> centres;
  // Walks the recorded splits back from the last bin; the first cluster has no predecessor, so s =
  // -1 makes it start at bin 0.
  int64_t j = static_cast<int64_t>(bins) - 1;
  for (uint64_t q = clusters; q >= 1; --q) {
    const int64_t s = q == 1 ? -1 : split[q][j];
    const uint64_t first = static_cast<uint64_t>(s + 1), last = static_cast<uint64_t>(j);
    const double w = s0[last + 1] - s0[first];
    centres.push_back(w > 0 ? (s1[last + 1] - s1[first]) / w : 0.5 * (mean[first] + mean[last]));
    j = s;
  }
  std::sort(centres.begin(), centres.end());
  return centres;
}

ScalarCodebook BuildScalarCodebook(const std::vector<std::vector<float>>& channels,
                                   double weight_exponent) {
  std::vector<float> values;
  bool low_inf = false, high_inf = false;
  for (const auto& channel : channels) {
    for (float v : channel) {
      if (std::isfinite(v)) {
        values.push_back(v);
      } else if (std::isinf(v)) {
        (v < 0 ? low_inf : high_inf) = true;
      }
    }
  }
  std::sort(values.begin(), values.end());
  ScalarCodebook result;
  result.labels.reserve(channels.size());
  for (const auto& channel : channels) result.labels.emplace_back(channel.size(), 0);
  // With nothing but NaN, or no values at all, the labels keep their initial 0.
  if (values.empty() && !low_inf && !high_inf) {
    result.codebook.assign(256, 0.f);
    return result;
  }
  const double lo = values.empty() ? 0.0 : values.front();
  const double hi = values.empty() ? 0.0 : values.back();
  // Clustering divides by the range, so values that are practically equal bypass it.
  const bool spread = !(hi - lo < 1e-20);
  if (!low_inf && !high_inf && !spread) {
    result.codebook.assign(256, static_cast<float>(lo));
    return result;
  }
  // Infinities take entry 0 or 255 away from the centres: both together leave 254, one alone 255.
  const uint64_t slots = high_inf ? 255 : 256;
  std::vector<double> centres;
  if (spread) {
    centres = ClusterScalarsWeighted(values, low_inf ? slots - 1 : slots, weight_exponent);
  } else if (!values.empty()) {
    centres = {lo};
  }
  std::vector<double> table(256);
  const uint64_t start = low_inf ? 1 : 0;
  // Without centres there are no finite values, so lo and hi are 0 and the filler is -20 or 20.
  const double filler = !centres.empty() ? centres.back() : (low_inf ? lo - 20 : hi + 20);
  for (uint64_t i = start; i < 256; ++i) {
    table[i] = i - start < centres.size() ? centres[i - start] : filler;
  }
  if (low_inf) table[0] = lo - 20;
  if (high_inf) table[255] = hi + 20;

  for (size_t c = 0; c < channels.size(); ++c) {
    for (size_t i = 0; i < channels[c].size(); ++i) {
      const double v = channels[c][i];
      int lower = 0, upper = 255;
      while (lower < upper) {
        const int middle = (lower + upper) / 2;
        // The negated comparison sends ties and NaN upwards. With the table 0, 1, 1, ..., the
        // value 1 is never below a midpoint and ends at 255, while 0 is below 0.5 and ends at 0.
        if (!(v < (table[middle] + table[middle + 1]) * 0.5)) {
          lower = middle + 1;
        } else {
          upper = middle;
        }
      }
      result.labels[c][i] = static_cast<uint8_t>(lower);
    }
  }
  result.codebook.resize(256);
  for (int i = 0; i < 256; ++i) result.codebook[i] = static_cast<float>(table[i]);
  return result;
}

}  // namespace sfmkit
