// The rows of a GCP file turned into the chunk's GCP list.
//
// - `parse_gcp_lines` reads the rows by the layout and names the rows
//   without an id "GCP_0001", "GCP_0002", ... (at least four digits, one
//   count over the blank-id rows only; a blank id in an id column is
//   logged as a warning). Without an id column, rows whose horizontal
//   coordinates, and height if the layout has one, agree to 1e-9 units
//   take the id of the first of them.
// - `aggregate_gcp_rows` makes one GCP per id in order of first appearance
//   (ids compared byte for byte): the row that introduces an id gives its
//   surveyed position (from the mapping), its source coordinates (the
//   first row of the id that has all three) and its standard deviations;
//   every row with an image name and both pixels adds an observation.
//   Kinds are "orientation", colours come from the palette by position and
//   the status from the observation count.
// Each pass is linear in the rows.
//
// The engine's three reports are plain text: empty lines and "#" lines are
// skipped (the visibility report's "# gcp_id " lines open its sections),
// every line counts for the line numbers of the messages, fields are split
// at runs of white space and the first bad line rejects the whole report.
// Non-finite numbers of an error or triangulation row become 0 and mark the
// row "FAILED" (one warning per row). Log target
// "corvane_lib::ground_control::ground_control_parser".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/common/column_import.h"
#include "src/common/crs_reproject/crs_reproject.h"
#include "src/common/project_chunk.h"

namespace corvane::ground_control {

inline constexpr std::string_view kGroundControlParserTarget =
    "corvane_lib::ground_control::ground_control_parser";

// The colour of the GCP at `index` of a list: the palette of 32 entries,
// repeated.
std::string_view gcp_palette_color(std::size_t index);
// The status by observation count: none "unused", one or two
// "identified", more "pending".
common::GroundControlPointStatus observation_status(std::size_t count);

// One data row of a GCP file ("std_horizontal" is not carried).
struct GcpImportRow {
  std::optional<double> pixel_x, pixel_y;
  std::optional<double> coord_e, coord_n, coord_h;
  std::optional<double> std_east, std_north, std_up;
  std::string id;  // empty when the layout has no id column
  std::optional<std::string> image_name;
  std::uint64_t line = 0;

  bool has_coordinates() const { return coord_e && coord_n && coord_h; }
  bool has_observation() const { return image_name && pixel_x && pixel_y; }
  bool operator==(const GcpImportRow&) const = default;
};

// The surveyed WGS84 position of each id.
using SurveyedPositions = std::unordered_map<std::string, common::GeodeticPoint>;

std::expected<std::vector<GcpImportRow>, common::ColumnImportError> parse_gcp_lines(
    std::string_view path, const common::ColumnImportConfig& config);

std::vector<common::GroundControlPoint> aggregate_gcp_rows(std::span<const GcpImportRow> rows,
                                                           const SurveyedPositions& positions);

// ---------------------------------------------------------------------------
// The engine's reports.

// Why a report was rejected; `text()` is the message.
struct GcpReportParseError {
  enum class Kind : std::uint8_t { kIo, kColumnCount, kNotANumber, kFrame };
  Kind kind = Kind::kIo;
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const GcpReportParseError&) const = default;
};

// Field `index` (from 0) of a report line as an unsigned 32-bit value: an
// optional "+" and decimal digits only, at most 4294967295.
std::expected<std::uint32_t, GcpReportParseError> parse_u32_column(
    std::span<const std::string_view> fields, std::size_t index, std::uint64_t line,
    std::string_view name);

// Zeroes the non-finite numbers of a row and marks it "FAILED".
void sanitize_report_row(common::GcpErrorReportRow& row);
void sanitize_report_row(common::GcpTriangulationReportRow& row);

// "error_report.txt", "triangulation_report.txt" and "gcp_visibility.txt".
std::expected<std::vector<common::GcpErrorReportRow>, GcpReportParseError> parse_report_rows(
    const std::filesystem::path& path);
std::expected<std::vector<common::GcpTriangulationReportRow>, GcpReportParseError>
parse_triangulation_rows(const std::filesystem::path& path);
std::expected<std::vector<common::GcpVisibility>, GcpReportParseError> parse_visibility_rows(
    const std::filesystem::path& path);

// The root mean square of `totalErrorMeters` over the "OK" rows out of the
// sample (the check points); 0 without such a row.
double check_point_rmse(std::span<const common::GcpErrorReportRow> rows);
// The root mean square of `reprojRmsePx` over the "OK" rows; 0 without one.
double triangulation_rmse_px(std::span<const common::GcpTriangulationReportRow> rows);

// The status of every GCP from the triangulation rows (the last row of an
// id wins): "failed" for a "FAILED" row, "used" for any other row when the
// chunk was georeferenced from GCPs and "pending" otherwise; a GCP without
// a row goes by its observation count.
void update_gcp_statuses(std::vector<common::GroundControlPoint>& gcps,
                         std::span<const common::GcpTriangulationReportRow> rows,
                         bool georeferenced_from_gcps);

}  // namespace corvane::ground_control
