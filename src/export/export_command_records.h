// The payloads that the chunk export sends while it runs and when it ends,
// and the run's progress tracker.
//
//  - `ExportProgressEvent` ("export_progress"): the step being started, its
//    format text (null for the report's stages) and the share of the whole
//    export done before it, 0 to 100.
//  - `ExportResult` ("export_chunk_command_result"): the export folder, the
//    written outputs relative to it in the order written, the report PDF
//    (null without one) and the report sections its builder left out.
//
// Both are written as compact JSON objects with the keys in field order.
//
// Percentages are taken to the nearest integer with halves away from zero.
// The tracker counts the steps of one run: every step reports the share of
// the steps before it, scaled by the run's weight (1.0 without a report,
// 0.7 with one, 0.0 for a report alone); the report then fills the rest.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/app_handle.h"
#include "src/common/export_request_records.h"

namespace corvane::exports {

inline constexpr std::string_view kExportProgressEvent = "export_progress";
inline constexpr std::string_view kExportResultEvent = "export_chunk_command_result";
inline constexpr std::string_view kExportErrorEvent = "export_chunk_command_error";
inline constexpr std::string_view kExportReportWarningEvent = "export_report_warning";

struct ExportProgressEvent {
  std::string stage_key;
  std::optional<std::string> format;  // none for the report's stages
  std::uint8_t percent = 0;

  std::string serialize() const;
};

struct ExportResult {
  std::string export_folder;
  std::vector<std::string> exported_files;
  std::optional<std::string> pdf_path;  // none: no report, or it failed
  std::vector<std::string> report_sections_omitted;

  std::string serialize() const;
};

// `value` to the nearest integer (halves away from zero), limited to
// `low` .. `high`; NaN gives `low`.
std::uint8_t rounded_percent(double value, double low, double high);

// A reprojection's own percentage `p` on the export's scale, where `start`
// percent were done before it: start + (100 - start) * p / 100, rounded,
// limited to 0 .. 255.
std::uint8_t reprojection_percent(double start, double p);

// The tracker of one run (see the file comment).
class ExportProgress {
 public:
  ExportProgress(common::AppHandleRef app, const common::ExportRequest& request);

  // One step: sends the share of the steps before it, then counts it.
  void step(std::string_view stage_key, std::optional<std::string_view> format);
  // The report's sink: `p` percent of the report done.
  void report(std::string_view stage_key, double p);
  // Sends one "export_progress" with `percent` capped at 100; a failed send
  // is logged as a warning.
  void emit(std::string_view stage_key, std::optional<std::string_view> format,
            std::uint8_t percent);

  double weight() const { return weight_; }
  std::uint32_t total() const { return total_; }
  std::uint32_t done() const { return done_; }

 private:
  common::AppHandleRef app_;
  double weight_ = 1.0;
  std::uint32_t total_ = 1;
  std::uint32_t done_ = 0;
};

// The distinct values of `formats`, ascending by code.
template <typename Format>
std::vector<Format> normalized_formats(std::vector<Format> formats) {
  std::sort(formats.begin(), formats.end());
  formats.erase(std::unique(formats.begin(), formats.end()), formats.end());
  return formats;
}

}  // namespace corvane::exports
