#include "src/export/report/model.h"

#include <algorithm>
#include <cmath>

#include "src/common/distribution_stats.h"
#include "src/common/orderings.h"
#include "src/export/report/format.h"

namespace corvane::exports::report::model {
namespace {

constexpr std::size_t kBins = 24;

}  // namespace

Histogram axis_histogram(std::span<const double> values) {
  Histogram histogram;
  if (values.empty()) return histogram;
  double min = INFINITY;
  double max = -INFINITY;
  for (double value : values) {
    if (std::isnan(value)) continue;
    min = std::min(min, value);
    max = std::max(max, value);
  }
  const double range = max - min;
  histogram.counts.assign(kBins, 0);
  for (double value : values) {
    std::size_t bin = 0;
    if (range > 0.0) {
      const double position = std::floor((value - min) / range * static_cast<double>(kBins));
      const double last = static_cast<double>(kBins - 1);
      if (position > 0.0) bin = static_cast<std::size_t>(std::min(position, last));
    }
    ++histogram.counts[bin];
  }
  histogram.bin_edges.reserve(kBins + 1);
  for (std::size_t i = 0; i <= kBins; ++i) {
    histogram.bin_edges.push_back(static_cast<double>(i) / static_cast<double>(kBins) * range +
                                  min);
  }
  return histogram;
}

GeolocationAxisRow geolocation_axis_row(std::string label, std::span<const double> values) {
  GeolocationAxisRow row;
  row.label = std::move(label);
  std::vector<double> sorted(values.begin(), values.end());
  common::sort_f64_ascending(sorted);

  double mean = 0.0, std_dev = 0.0, rms = 0.0, min = 0.0, max = 0.0;
  if (!sorted.empty()) {
    const double n = static_cast<double>(sorted.size());
    double sum = 0.0, squares = 0.0;
    for (double value : sorted) {
      sum += value;
      squares += value * value;
    }
    mean = sum / n;
    double deviations = 0.0;
    for (double value : sorted) deviations += (value - mean) * (value - mean);
    std_dev = std::sqrt(deviations / n);
    rms = std::sqrt(squares / n);
    min = sorted.front();
    max = sorted.back();
    row.box_min = min;
    row.box_max = max;
    if (sorted.size() == 1) {
      row.box_q1 = row.box_median = row.box_q3 = sorted.front();
    } else {
      row.box_q1 = common::quantile(sorted, 0.25);
      row.box_median = common::quantile(sorted, 0.5);
      row.box_q3 = common::quantile(sorted, 0.75);
    }
  }
  row.mean = format::format_adaptive(mean);
  row.std_dev = format::format_adaptive(std_dev);
  row.rms = format::format_adaptive(rms);
  row.min = format::format_adaptive(min);
  row.max = format::format_adaptive(max);
  row.histogram = axis_histogram(values);
  return row;
}

}  // namespace corvane::exports::report::model
