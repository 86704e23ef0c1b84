// The overview of the processing report, its summary page: the segment and
// its devices, how many images were registered, the point counts, the
// ground sampling distances, the coordinate references, the processing
// steps and their times, and the reprojection error. Nearly every member is
// a display text or a translation key of the report template.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/common/date_time.h"
#include "src/common/project_chunk.h"
#include "src/common/report_camera_records.h"
#include "src/export/report/model/notes.h"
#include "src/export/report/report_request.h"

namespace corvane::exports::report::model {

// A GSD entry below this many metres per pixel is left out of the list.
inline constexpr double kMinOverviewGsd = 0.0005;
// A last-modification stamp above this is in milliseconds.
inline constexpr std::uint64_t kMillisecondStampThreshold = 100'000'000'000;
// The dense point count is looked for in at most this many header lines.
inline constexpr std::size_t kMaxPlyHeaderLines = 64;

struct ReportArea : common::JsonRecord<ReportArea> {
  std::string value;       // display text
  std::string unit_key;    // "unit.m2" or "unit.u2"
  std::string source_key;  // how the area was found

  bool operator==(const ReportArea&) const = default;
};

struct GsdRow : common::JsonRecord<GsdRow> {
  std::string camera_label;
  std::string median, p10, p90;  // `format_gsd` texts
  std::string observation_count, image_count;
  double meters_per_pixel = 0.0;

  bool operator==(const GsdRow&) const = default;
};

struct ReportStep : common::JsonRecord<ReportStep> {
  std::string key;
  bool done = false;

  bool operator==(const ReportStep&) const = default;
};

struct RuntimeStep : common::JsonRecord<RuntimeStep> {
  std::string key;
  double seconds = 0.0;
  std::string value;   // `format_duration` of the seconds
  double share = 0.0;  // of the total; 0 when the total is 0
  std::string share_percent;

  bool operator==(const RuntimeStep&) const = default;
};

struct RuntimeSummary : common::JsonRecord<RuntimeSummary> {
  double total_seconds = -0.0;
  std::string total;
  std::vector<RuntimeStep> steps;

  bool operator==(const RuntimeSummary&) const = default;
};

struct ReprojectionSummary : common::JsonRecord<ReprojectionSummary> {
  std::string rms, mean, median, p95, point_count;
  common::QualityClass quality_class = common::QualityClass::kUnrated;
  common::DistributionStats distribution;

  bool operator==(const ReprojectionSummary&) const = default;
};

struct ReportOverview : common::JsonRecord<ReportOverview> {
  std::string project_name;
  std::string segment_name;
  std::string report_date;
  std::optional<std::string> last_modified;
  std::string software_version;
  std::string device_type_key;
  std::string device_make_key;
  std::string image_order_key;
  std::vector<std::string> camera_labels;
  std::uint64_t images_registered = 0;
  std::uint64_t images_total = 0;
  std::string images_registered_display;
  std::string images_total_display;
  std::string registered_percent;
  common::QualityClass registration_class = common::QualityClass::kUnrated;
  std::string sparse_points_display;
  std::optional<std::string> dense_points_display;
  std::optional<ReportArea> area;  // set by the model assembly
  std::vector<GsdRow> gsd_list;
  std::optional<std::string> gsd_headline;
  std::optional<std::string> georeference_origin_key;
  KeyWithParams horizontal_crs;
  KeyWithParams vertical_reference;
  std::vector<ReportStep> steps;
  RuntimeSummary runtime;
  std::optional<ReprojectionSummary> reprojection;

  bool operator==(const ReportOverview&) const = default;
};

// The grade of a registered share: 0.98 and above excellent, 0.9 good,
// 0.75 marginal, below poor; unrated when the share is not finite.
common::QualityClass registration_class(double share);
// The grade of a reprojection RMS in pixels: up to 0.6 excellent, 1.0
// good, 2.0 marginal, above poor; unrated when it is not finite.
common::QualityClass reprojection_class(double rms);

// "%Y-%m-%d %H:%M" of an instant (seconds since 1970 UTC) in the machine's
// time zone, or none when the calendar cannot hold it.
std::optional<std::string> format_local_datetime(std::int64_t seconds);

// The vertex count of a PLY file from its header: the first line (of at
// most 64, trimmed) that begins with "element vertex "; none at
// "end_header", past 64 lines, for a count that is not an unsigned 64-bit
// decimal, or when the file cannot be read.
std::optional<std::uint64_t> ply_vertex_count(const std::filesystem::path& path);

// The overview of the request's segment with the model `statistics`,
// dated `now` (the report date is its local date). Its area is left
// absent. Appends the overview's notes to `notes`.
ReportOverview build_overview(const ReportBuildRequest& request, std::string_view version,
                              const common::ReconstructionStatistics& statistics,
                              NoteList& notes, const common::DateTime& now);

// The area covered by the points of "points3D.bin" in `folder`: the number
// of distinct unit squares of the X-Y plane holding a point with finite X
// and Y; none when no point counts or the file cannot be read.
std::optional<ReportArea> area_from_points(const std::filesystem::path& folder,
                                           bool georeferenced);

}  // namespace corvane::exports::report::model

namespace corvane::common {
extern template struct JsonRecord<exports::report::model::ReportArea>;
extern template struct JsonRecord<exports::report::model::GsdRow>;
extern template struct JsonRecord<exports::report::model::ReportStep>;
extern template struct JsonRecord<exports::report::model::RuntimeStep>;
extern template struct JsonRecord<exports::report::model::RuntimeSummary>;
extern template struct JsonRecord<exports::report::model::ReprojectionSummary>;
extern template struct JsonRecord<exports::report::model::ReportOverview>;
}  // namespace corvane::common
