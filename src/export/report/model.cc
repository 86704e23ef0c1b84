#include "src/export/report/model.h"

#include <algorithm>
#include <cmath>

#include "src/common/distribution_stats.h"
#include "src/common/json_fields.h"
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
    row.box_plot.min = min;
    row.box_plot.max = max;
    if (sorted.size() == 1) {
      row.box_plot.q1 = row.box_plot.median = row.box_plot.q3 = sorted.front();
    } else {
      row.box_plot.q1 = common::quantile(sorted, 0.25);
      row.box_plot.median = common::quantile(sorted, 0.5);
      row.box_plot.q3 = common::quantile(sorted, 0.75);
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

namespace corvane::common {

using namespace fields;
using exports::report::model::BoxPlot;
using exports::report::model::GeolocationAxisRow;
using exports::report::model::Histogram;

template <>
struct RecordFields<Histogram> {
  static constexpr std::string_view kName = "Histogram";
  static const auto& Rows() {
    using R = Histogram;
    static const auto rows = std::tuple{
        Required<List<F64>>("binEdges", &R::bin_edges),
        Required<List<U64>>("counts", &R::counts),
    };
    return rows;
  }
};

template <>
struct RecordFields<BoxPlot> {
  static constexpr std::string_view kName = "BoxPlot";
  static const auto& Rows() {
    using R = BoxPlot;
    static const auto rows = std::tuple{
        Required<F64>("min", &R::min),       Required<F64>("q1", &R::q1),
        Required<F64>("median", &R::median), Required<F64>("q3", &R::q3),
        Required<F64>("max", &R::max),
    };
    return rows;
  }
};

template <>
struct RecordFields<GeolocationAxisRow> {
  static constexpr std::string_view kName = "GeoAxisStats";
  static const auto& Rows() {
    using R = GeolocationAxisRow;
    static const auto rows = std::tuple{
        Required<Text>("labelKey", &R::label),
        Required<Text>("mean", &R::mean),
        Required<Text>("stdDev", &R::std_dev),
        Required<Text>("rmse", &R::rms),
        Required<Text>("min", &R::min),
        Required<Text>("max", &R::max),
        Required<Record<BoxPlot>>("boxPlot", &R::box_plot),
        Required<Record<Histogram>>("histogram", &R::histogram),
    };
    return rows;
  }
};

template struct JsonRecord<Histogram>;
template struct JsonRecord<BoxPlot>;
template struct JsonRecord<GeolocationAxisRow>;

}  // namespace corvane::common
