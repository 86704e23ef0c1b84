// Building blocks of the report model: the 24-bin histogram of a list of
// numbers and one row of the geolocation table (the errors along one axis).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/common/json_record.h"

namespace corvane::exports::report::model {

// 25 edges and 24 counts; both empty for an empty list.
struct Histogram : common::JsonRecord<Histogram> {
  std::vector<double> bin_edges;
  std::vector<std::uint64_t> counts;

  bool operator==(const Histogram&) const = default;
};

// The histogram of `values` over 24 equal bins between their extremes
// (NaNs are left out of the extremes and counted in bin 0; the maximum
// lands in the last bin; with all values equal, all count in bin 0).
Histogram axis_histogram(std::span<const double> values);

// The five-number summary of a list, for drawing.
struct BoxPlot : common::JsonRecord<BoxPlot> {
  double min = 0.0, q1 = 0.0, median = 0.0, q3 = 0.0, max = 0.0;

  bool operator==(const BoxPlot&) const = default;
};

struct GeolocationAxisRow : common::JsonRecord<GeolocationAxisRow> {
  std::string label;  // translation key of the axis
  // `format_adaptive` texts of the mean, population deviation, RMS and
  // extremes.
  std::string mean, std_dev, rms, min, max;
  BoxPlot box_plot;
  Histogram histogram;

  bool operator==(const GeolocationAxisRow&) const = default;
};

// The row of `label` for the errors `values` along one axis; every figure
// is 0 for an empty list.
GeolocationAxisRow geolocation_axis_row(std::string label, std::span<const double> values);

}  // namespace corvane::exports::report::model

namespace corvane::common {
extern template struct JsonRecord<exports::report::model::Histogram>;
extern template struct JsonRecord<exports::report::model::BoxPlot>;
extern template struct JsonRecord<exports::report::model::GeolocationAxisRow>;
}  // namespace corvane::common
