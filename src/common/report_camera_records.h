// The camera entries of the processing report's model, written as indented
// text into the report's data file; every member is written, an absent one
// as null, and a number that is not finite as null. Display texts hold
// values already formatted for the reader. The records read back under the
// usual rules, which only the tests use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/common/json_record.h"

namespace corvane::common {

// The grade of a measured quantity, written as a message key of the report.
enum class QualityClass : std::uint8_t { kExcellent, kGood, kMarginal, kPoor, kUnrated };
template <>
struct EnumNames<QualityClass> {
  static constexpr std::array<std::string_view, 5> kNames = {
      "class.excellent", "class.good", "class.marginal", "class.poor", "class.unrated"};
};

// The residual vector field of one camera over its image: grid columns
// ("xs") and rows ("ys") in pixels, then per row the cells' residual
// direction [dx, dy] and magnitude, a cell without data being null.
struct ResidualGrid : JsonRecord<ResidualGrid> {
  std::vector<double> xs;
  std::vector<double> ys;
  std::vector<std::vector<std::optional<std::array<double, 2>>>> directions;
  std::vector<std::vector<std::optional<double>>> magnitudes;
  double max_magnitude = 0.0;
  std::string max_magnitude_label;
  double arrow_scale = 0.0;
  std::string arrow_scale_label;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;

  bool operator==(const ResidualGrid&) const = default;
};

// The reprojection residuals of one camera.
struct ReportResidualSummary : JsonRecord<ReportResidualSummary> {
  std::uint32_t camera_id = 0;
  std::string rms;
  std::string median;
  std::string p95;
  std::string p99;
  std::string observation_count;
  QualityClass quality_class = QualityClass::kUnrated;  // "class"
  ResidualGrid grid;

  bool operator==(const ReportResidualSummary&) const = default;
};

// One intrinsic parameter before and after the optimisation.
struct ReportParameterRow : JsonRecord<ReportParameterRow> {
  std::string key;  // message key of the parameter
  std::optional<std::string> initial;
  std::string optimized;
  std::optional<std::string> delta;
  std::optional<std::string> delta_percent;

  bool operator==(const ReportParameterRow&) const = default;
};

struct ReportCameraEntry : JsonRecord<ReportCameraEntry> {
  std::uint32_t camera_id = 0;
  std::optional<std::string> make_model;
  std::string resolution;
  std::optional<std::string> sensor_size;
  std::uint64_t image_count = 0;
  std::string image_count_display;
  std::optional<std::string> family_key;  // message key of the camera model family
  std::vector<ReportParameterRow> parameters;
  std::optional<ReportResidualSummary> residuals;  // none without residual statistics

  bool operator==(const ReportCameraEntry&) const = default;
};

extern template struct JsonRecord<ResidualGrid>;
extern template struct JsonRecord<ReportResidualSummary>;
extern template struct JsonRecord<ReportParameterRow>;
extern template struct JsonRecord<ReportCameraEntry>;

}  // namespace corvane::common
