/*
 * Turns ground control point text files into records, along two separate paths. For an import,
 * parse_gcp_lines gives rows without an id one, and aggregate_gcp_rows then joins the rows of one
 * id into a point, so it has to run second. Engine reports are read whole, cut into trimmed,
 * numbered lines and parsed field by field; the first number that fails to parse ends the parse
 * with an error naming its line. Rows of the twelve-column reports are also cleared of non-finite
 * values, and the RMSE and status functions at the end work on such rows through their status
 * text. No state is kept between calls.
 */
#include "src/ground_control/ground_control_parser.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <fstream>
#include <iterator>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "src/common/json_text.h"
#include "src/common/log.h"
#include "src/common/number_text.h"
#include "src/common/unicode_space.h"

namespace corvane::ground_control {
namespace {

// Colours are handed out by position in the point list, so reordering entries changes the colour
// that points get on the next import.
constexpr std::array<std::string_view, 32> kPalette = {
    "#F87171", "#FB923C", "#FBBF24", "#FACC15", "#A3E635", "#4ADE80", "#34D399", "#2DD4BF",
    "#22D3EE", "#38BDF8", "#60A5FA", "#818CF8", "#A78BFA", "#C084FC", "#E879F9", "#F472B6",
    "#FB7185", "#FCA5A5", "#FDBA74", "#FCD34D", "#FDE047", "#BEF264", "#86EFAC", "#6EE7B7",
    "#5EEAD4", "#67E8F9", "#7DD3FC", "#93C5FD", "#A5B4FC", "#C4B5FD", "#D8B4FE", "#F0ABFC"};

// A coordinate in units of 1e-9, rounded half away from zero and saturated
// to 64 bits (not a number: 0).
std::int64_t CoordinateKey(double value) {
  // Rounding makes values that differ only by floating-point noise share a key: 8.5 and
  // 8.5000000000001 both give 8500000000, while 8.500000001 gives 8500000001.
  const double scaled = std::round(value * 1e9);
  // The cast below is undefined for NaN and for values outside the 64-bit range, so these are
  // dealt with first.
  if (std::isnan(scaled)) return 0;
  // As a double this literal is 2^63, one above the largest int64, so the comparison has to
  // include equality.
  if (scaled >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

// The standard library has no hash for tuples, so the map in MergeByCoordinates needs this one.
struct KeyHash {
  std::size_t operator()(const std::tuple<std::int64_t, std::int64_t, bool, std::int64_t>& key) const {
    const auto [e, n, has_h, h] = key;
    std::size_t seed = std::hash<std::int64_t>{}(e);
    for (std::size_t part : {std::hash<std::int64_t>{}(n), std::size_t(has_h), std::hash<std::int64_t>{}(h)}) {
      // The running seed is mixed into each step, so the order of the parts matters: swapping east
      // and north normally gives another hash.
      seed ^= part + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
  }
};

// Rows of equal coordinates take the id of the first of them.
void MergeByCoordinates(std::vector<GcpImportRow>& rows) {
  using Key = std::tuple<std::int64_t, std::int64_t, bool, std::int64_t>;
  // The map holds its own copies of the ids, because row.id is overwritten while the loop runs.
  std::unordered_map<Key, std::string, KeyHash> first_ids;
  first_ids.reserve(rows.size());
  for (GcpImportRow& row : rows) {
    // A row without both horizontal coordinates cannot be compared, so it keeps the id it came
    // with.
    if (!row.coord_e || !row.coord_n) continue;
    // The flag keeps a row without a height apart from one whose height is really 0, since both
    // have 0 as the last part of the key.
    const Key key{CoordinateKey(*row.coord_e), CoordinateKey(*row.coord_n), row.coord_h.has_value(),
                  row.coord_h ? CoordinateKey(*row.coord_h) : 0};
    // try_emplace leaves an existing entry alone, so the first row in file order decides the id.
    // Rows at A, B, A with ids GCP_0001, GCP_0002, GCP_0003 end as GCP_0001, GCP_0002, GCP_0001.
    auto [found, inserted] = first_ids.try_emplace(key, row.id);
    if (!inserted) row.id = found->second;
  }
}

constexpr std::string_view kParserTarget = kGroundControlParserTarget;

GcpReportParseError ReportError(GcpReportParseError::Kind kind, std::string message) {
  return GcpReportParseError{kind, std::move(message)};
}

// Shared by the integer and the decimal fields, so both report a bad value in the same words, with
// the line number of the file and the text as it was read.
GcpReportParseError NotANumber(std::uint64_t line, std::string_view name, std::string_view text) {
  return ReportError(GcpReportParseError::Kind::kNotANumber,
                     fmt::format("GCP file line {}: column '{}' is not a number ('{}')", line,
                                 name, text));
}

// One line of a report: its number (from 1) and its trimmed text.
struct ReportLine {
  std::uint64_t number = 0;
  // Points into the text given to ReportLines, so that string must outlive the line and the fields
  // split from it.
  std::string_view text;
};

// The whole file, or the unreadable-file error.
std::expected<std::string, GcpReportParseError> ReadReport(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Copying an empty file sets the fail bit of the output stream, not of the input, so an empty
  // file is not taken for a read error below.
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    // ENOENT stands in when the stream failed but errno is zero, so the message does not report
    // success as the reason.
    const std::error_code code(errno ? errno : ENOENT, std::generic_category());
    return std::unexpected(ReportError(
        GcpReportParseError::Kind::kIo,
        fmt::format("I/O error reading GCP file: {} (os error {})", code.message(), code.value())));
  }
  std::string bytes = std::move(text).str();
  // Checked once for the whole file, so ids and names cut out of it later at white space are valid
  // UTF-8 as well.
  if (!common::IsValidUtf8(bytes)) {
    return std::unexpected(ReportError(GcpReportParseError::Kind::kIo,
                                       "I/O error reading GCP file: stream did not contain valid "
                                       "UTF-8"));
  }
  return bytes;
}

// Every line of `text`, trimmed, numbered from 1; empty ones are dropped.
std::vector<ReportLine> ReportLines(std::string_view text) {
  std::vector<ReportLine> lines;
  std::uint64_t number = 0;
  while (!text.empty()) {
    // Counted before blank lines are dropped, so the numbers in error messages match the file: in
    // "a\n\nb" the second line kept has number 3.
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = common::TrimUnicodeSpace(text.substr(0, end));
    if (!line.empty()) lines.push_back({number, line});
    // The last line may lack a line break; without this exit, end + 1 would wrap to 0 and the loop
    // would not advance.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<double, GcpReportParseError> FloatField(std::span<const std::string_view> fields,
                                                      std::size_t index, std::uint64_t line,
                                                      std::string_view name) {
  // The index is not checked here; callers compare the number of fields with what they need first.
  if (auto value = common::ParseDecimal(fields[index])) return *value;
  return std::unexpected(NotANumber(line, name, fields[index]));
}

// The data rows of a 12-column report, parsed by `parse_row`.
template <typename Row, typename ParseRow>
std::expected<std::vector<Row>, GcpReportParseError> ParseTwelveColumnReport(
    const std::filesystem::path& path, ParseRow parse_row) {
  // Has to stay alive for the whole loop, as the lines and their fields are views into it.
  auto text = ReadReport(path);
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<Row> rows;
  for (const ReportLine& line : ReportLines(*text)) {
    // front() is valid because ReportLines drops empty lines.
    if (line.text.front() == '#') continue;
    const std::vector<std::string_view> fields = common::SplitUnicodeSpace(line.text);
    // Checked before parse_row runs, which reads indexes 0 to 11 without a check of its own. A
    // name with a space in it adds a column, so such a line fails here and ends the parse.
    if (fields.size() != 12) {
      return std::unexpected(ReportError(
          GcpReportParseError::Kind::kColumnCount,
          fmt::format("GCP file line {}: expected {} columns, found {}", line.number, 12,
                      fields.size())));
    }
    auto row = parse_row(std::span<const std::string_view>(fields), line.number);
    if (!row) return std::unexpected(std::move(row.error()));
    // The overload is chosen by the row type. It runs after the status column has been read, so
    // the FAILED it may set is not overwritten by the text of the file.
    sanitize_report_row(*row);
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Zeroes the non-finite values among `values`; answers whether there was one.
bool ZeroNonFinite(std::initializer_list<double*> values) {
  // The loop does not stop at the first hit, as every non-finite value in the list has to be
  // replaced.
  bool any = false;
  for (double* value : values) {
    if (std::isfinite(*value)) continue;
    *value = 0.0;
    any = true;
  }
  return any;
}

void WarnNonFinite(std::string_view id) {
  log::Warn(kParserTarget,
            "GCP '{}' report row contains non-finite values; zeroing them and marking the row "
            "FAILED",
            id);
}

// Errors of 3 and 4 give sqrt((9 + 16) / 2), about 3.54. An empty list gives 0 instead of a
// division by zero, so a result of 0 can also mean that there was nothing to measure.
double RootMeanSquare(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (const double value : values) sum += value * value;
  return std::sqrt(sum / static_cast<double>(values.size()));
}

}  // namespace

// Starts again after the last colour: index 32 gets the same colour as index 0.
std::string_view gcp_palette_color(std::size_t index) { return kPalette[index % kPalette.size()]; }

// None is unused, one or two are identified, three or more are pending. A status that depends on
// an engine run comes from update_gcp_statuses.
common::GroundControlPointStatus observation_status(std::size_t count) {
  using Status = common::GroundControlPointStatus;
  if (count == 0) return Status::kUnused;
  return count <= 2 ? Status::kIdentified : Status::kPending;
}

std::expected<std::vector<GcpImportRow>, common::ColumnImportError> parse_gcp_lines(
    std::string_view path, const common::ColumnImportConfig& config) {
  // Tells a blank cell in an id column, which is worth a warning, from a file that has no such
  // column, where every row gets a made-up id.
  const bool has_id_column = std::ranges::find(config.column_roles, common::ColumnRole::kGcpId) !=
                             config.column_roles.end();
  auto read = common::read_column_rows(path, config);
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<GcpImportRow> rows;
  rows.reserve(read->size());
  for (common::ColumnImportRow& row : *read) {
    rows.push_back(GcpImportRow{.pixel_x = row.pixel_x,
                                .pixel_y = row.pixel_y,
                                .coord_e = row.coord_e,
                                .coord_n = row.coord_n,
                                .coord_h = row.coord_h,
                                .std_east = row.std_east,
                                .std_north = row.std_north,
                                .std_up = row.std_up,
                                .id = std::move(row.gcp_id).value_or(""),
                                .image_name = std::move(row.image_name),
                                .line = row.line});
  }
  // Counts only the rows without an id, not all rows, so the first of them is GCP_0001 wherever it
  // stands. The number is padded to four digits but may grow longer.
  std::size_t blank = 0;
  for (GcpImportRow& row : rows) {
    if (!row.id.empty()) continue;
    row.id = fmt::format("GCP_{:04}", ++blank);
    if (has_id_column) {
      log::Warn(kGroundControlParserTarget,
                "GCP file line {}: gcp_id column is blank — auto-assigned {}", row.line, row.id);
    }
  }
  // Runs after numbering, as it spreads the id of the first row to the others; merged rows leave
  // gaps, so coordinates A, A, B give GCP_0001, GCP_0001, GCP_0003. With an id column the file
  // decides which rows belong together, even where coordinates are equal.
  if (!has_id_column) MergeByCoordinates(rows);
  return rows;
}

std::vector<common::GroundControlPoint> aggregate_gcp_rows(std::span<const GcpImportRow> rows,
                                                           const SurveyedPositions& positions) {
  std::vector<common::GroundControlPoint> points;
  // The keys are views of the ids in the input rows, not in the points: a growing points vector
  // moves its strings, which could leave such views dangling.
  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(rows.size());
  for (const GcpImportRow& row : rows) {
    // points.size() is read before the new point is added, so it is the index that point is about
    // to get. Points therefore keep the order in which their ids first appear.
    auto [found, inserted] = index_of.try_emplace(row.id, points.size());
    if (inserted) {
      common::GroundControlPoint& point = points.emplace_back();
      point.id = row.id;
      point.name = row.id;
      point.kind = common::GroundControlPointKind::kOrientation;
      // An id without a surveyed position still makes a point, but its lat, lon and alt are left
      // as they were constructed.
      if (auto position = positions.find(row.id); position != positions.end()) {
        point.lat = position->second.latitude;
        point.lon = position->second.longitude;
        point.alt = position->second.height;
      }
      // Standard deviations come from the first row of an id only; later rows that differ are
      // ignored.
      point.std_east = row.std_east;
      point.std_north = row.std_north;
      point.std_up = row.std_up;
    }
    // Looked up by index for each row, because a reference kept from an earlier row would dangle
    // once the vector grows.
    common::GroundControlPoint& point = points[found->second];
    // The first row with coordinates supplies all three source values together, so they are not
    // mixed from different rows. It need not be the row that created the point.
    if (row.has_coordinates() && !point.source_x) {
      point.source_x = row.coord_e;
      point.source_y = row.coord_n;
      point.source_z = row.coord_h;
    }
    if (row.has_observation()) {
      common::GroundControlPointObservation& observation = point.observation_list.emplace_back();
      observation.image_name = *row.image_name;
      observation.pixel_x = *row.pixel_x;
      observation.pixel_y = *row.pixel_y;
    }
  }
  // Done after all rows, since the status depends on the final number of observations.
  for (std::size_t k = 0; k < points.size(); ++k) {
    points[k].color_hex = std::string(gcp_palette_color(k));
    points[k].status = observation_status(points[k].observation_list.size());
  }
  return points;
}

// ---------------------------------------------------------------------------
// Reports.

std::expected<std::uint32_t, GcpReportParseError> parse_u32_column(
    std::span<const std::string_view> fields, std::size_t index, std::uint64_t line,
    std::string_view name) {
  // The full text is kept beside the digits so that an error shows the field as written, with its
  // sign.
  std::string_view text = fields[index];
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  // An empty field or a lone "+" has no digits and is refused; "+7" gives 7 and "-7" fails at the
  // minus sign.
  bool ok = !digits.empty();
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value cannot overflow however long the field is.
    // 4294967295 is accepted and 4294967296 is reported as not a number.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      ok = false;
      break;
    }
  }
  if (!ok) return std::unexpected(NotANumber(line, name, text));
  return static_cast<std::uint32_t>(value);
}

// A row with only finite values keeps its status. Otherwise FAILED keeps the zeros put in here out
// of check_point_rmse, where they would pass for perfect results.
void sanitize_report_row(common::GcpErrorReportRow& row) {
  if (!ZeroNonFinite({&row.east_error_meters, &row.north_error_meters, &row.up_error_meters,
                      &row.total_error_meters, &row.triangulation_angle_max_deg,
                      &row.reproj_rmse_px, &row.reproj_max_px})) {
    return;
  }
  WarnNonFinite(row.gcp_id);
  row.status = "FAILED";
}

// The same rule for triangulation rows: FAILED keeps the row out of triangulation_rmse_px and
// makes update_gcp_statuses mark its point as failed.
void sanitize_report_row(common::GcpTriangulationReportRow& row) {
  if (!ZeroNonFinite({&row.max_angle_deg, &row.min_angle_deg, &row.mean_angle_deg, &row.x_recon,
                      &row.y_recon, &row.z_recon, &row.reproj_rmse_px, &row.reproj_max_px})) {
    return;
  }
  WarnNonFinite(row.gcp_id);
  row.status = "FAILED";
}

std::expected<std::vector<common::GcpErrorReportRow>, GcpReportParseError> parse_report_rows(
    const std::filesystem::path& path) {
  return ParseTwelveColumnReport<common::GcpErrorReportRow>(
      path, [](std::span<const std::string_view> fields,
               std::uint64_t line) -> std::expected<common::GcpErrorReportRow, GcpReportParseError> {
        common::GcpErrorReportRow row;
        row.gcp_id = std::string(fields[0]);
        row.role = std::string(fields[1]);
        auto in_sample = parse_u32_column(fields, 2, line, "in_sample");
        if (!in_sample) return std::unexpected(std::move(in_sample.error()));
        // Any non-zero count means true, so 2 is accepted like 1.
        row.in_sample = *in_sample != 0;
        auto num_obs = parse_u32_column(fields, 3, line, "num_obs");
        if (!num_obs) return std::unexpected(std::move(num_obs.error()));
        row.num_obs = *num_obs;
        // The order is the column order: entry i is read from column 4 + i, so these seven fill
        // columns 4 to 10. Moving an entry would put values in the wrong fields without an error.
        const std::pair<double*, std::string_view> floats[] = {
            {&row.east_error_meters, "e_err_m"},
            {&row.north_error_meters, "n_err_m"},
            {&row.up_error_meters, "u_err_m"},
            {&row.total_error_meters, "total_err_m"},
            {&row.triangulation_angle_max_deg, "tri_angle_max_deg"},
            {&row.reproj_rmse_px, "reproj_rmse_px"},
            {&row.reproj_max_px, "reproj_max_px"}};
        for (std::size_t i = 0; i < std::size(floats); ++i) {
          auto value = FloatField(fields, 4 + i, line, floats[i].second);
          if (!value) return std::unexpected(std::move(value.error()));
          *floats[i].first = *value;
        }
        row.status = std::string(fields[11]);
        return row;
      });
}

std::expected<std::vector<common::GcpTriangulationReportRow>, GcpReportParseError>
parse_triangulation_rows(const std::filesystem::path& path) {
  return ParseTwelveColumnReport<common::GcpTriangulationReportRow>(
      path, [](std::span<const std::string_view> fields, std::uint64_t line)
                -> std::expected<common::GcpTriangulationReportRow, GcpReportParseError> {
        common::GcpTriangulationReportRow row;
        row.gcp_id = std::string(fields[0]);
        auto num_obs = parse_u32_column(fields, 1, line, "num_obs");
        if (!num_obs) return std::unexpected(std::move(num_obs.error()));
        row.num_obs = *num_obs;
        // Entry i is read from column 2 + i, so these eight fill columns 2 to 9, just before
        // num_valid in column 10.
        const std::pair<double*, std::string_view> floats[] = {
            {&row.max_angle_deg, "max_angle_deg"}, {&row.min_angle_deg, "min_angle_deg"},
            {&row.mean_angle_deg, "mean_angle_deg"}, {&row.x_recon, "x_recon"},
            {&row.y_recon, "y_recon"},             {&row.z_recon, "z_recon"},
            {&row.reproj_rmse_px, "reproj_rmse_px"}, {&row.reproj_max_px, "reproj_max_px"}};
        for (std::size_t i = 0; i < std::size(floats); ++i) {
          auto value = FloatField(fields, 2 + i, line, floats[i].second);
          if (!value) return std::unexpected(std::move(value.error()));
          *floats[i].first = *value;
        }
        auto num_valid = parse_u32_column(fields, 10, line, "num_valid");
        if (!num_valid) return std::unexpected(std::move(num_valid.error()));
        row.num_valid = *num_valid;
        row.status = std::string(fields[11]);
        return row;
      });
}

std::expected<std::vector<common::GcpVisibility>, GcpReportParseError> parse_visibility_rows(
    const std::filesystem::path& path) {
  auto text = ReadReport(path);
  if (!text) return std::unexpected(std::move(text.error()));
  std::vector<common::GcpVisibility> sections;
  // The section being filled. It is empty before the first usable header, and image lines met in
  // that state are skipped.
  std::optional<common::GcpVisibility> open;
  for (const ReportLine& line : ReportLines(*text)) {
    // Section headers are written as comments, so this test must come before the one that skips
    // lines starting with '#'.
    if (line.text.starts_with("# gcp_id ")) {
      // A new header is what ends the previous section; the last one has no header after it and is
      // stored after the loop.
      if (open) sections.push_back(std::move(*open));
      open.reset();
      const std::vector<std::string_view> fields = common::SplitUnicodeSpace(line.text);
      // The section was closed above, so the image lines under a header that is too short are
      // dropped and do not end up in the previous section.
      if (fields.size() < 9) continue;
      // The "#" counts as a field of its own, so the id is field 2, the frame field 3 and the
      // coordinates fields 4 to 6. Another frame is an error and not a skip, as its numbers would
      // be stored as east, north and up.
      if (fields[3] != "enu") {
        return std::unexpected(ReportError(
            GcpReportParseError::Kind::kFrame,
            fmt::format("GCP file line {}: expected coordinates in the '{}' frame, found '{}'",
                        line.number, "enu", fields[3])));
      }
      common::GcpVisibility section;
      section.gcp_id = std::string(fields[2]);
      constexpr std::string_view kNames[] = {"enu_east", "enu_north", "enu_up"};
      for (std::size_t i = 0; i < 3; ++i) {
        auto value = FloatField(fields, 4 + i, line.number, kNames[i]);
        if (!value) return std::unexpected(std::move(value.error()));
        section.enu[i] = *value;
      }
      open = std::move(section);
      continue;
    }
    if (line.text.front() == '#' || !open) continue;
    const std::vector<std::string_view> fields = common::SplitUnicodeSpace(line.text);
    // Short image lines are skipped without an error, unlike in the twelve-column reports; a line
    // that is long enough but holds a bad number still ends the parse.
    if (fields.size() < 6) continue;
    common::GcpVisibilityEntry entry;
    entry.image_name = std::string(fields[0]);
    const std::pair<double*, std::string_view> floats[] = {
        {&entry.predicted_pixel_x, "px"}, {&entry.predicted_pixel_y, "py"},
        {&entry.depth_m, "depth_m"},      {&entry.centrality, "centrality"},
        {&entry.score, "score"}};
    for (std::size_t i = 0; i < std::size(floats); ++i) {
      auto value = FloatField(fields, 1 + i, line.number, floats[i].second);
      if (!value) return std::unexpected(std::move(value.error()));
      *floats[i].first = *value;
    }
    open->ranked_images.push_back(std::move(entry));
  }
  if (open) sections.push_back(std::move(*open));
  return sections;
}

double check_point_rmse(std::span<const common::GcpErrorReportRow> rows) {
  std::vector<double> errors;
  for (const common::GcpErrorReportRow& row : rows) {
    // Rows used in the adjustment sample are left out, so the result measures only points with
    // in_sample false. Any status other than OK is left out too.
    if (row.status == "OK" && !row.in_sample) errors.push_back(row.total_error_meters);
  }
  return RootMeanSquare(errors);
}

double triangulation_rmse_px(std::span<const common::GcpTriangulationReportRow> rows) {
  std::vector<double> errors;
  for (const common::GcpTriangulationReportRow& row : rows) {
    // Combines the per-point RMSE values with equal weight, whatever the number of observations
    // behind each.
    if (row.status == "OK") errors.push_back(row.reproj_rmse_px);
  }
  return RootMeanSquare(errors);
}

void update_gcp_statuses(std::vector<common::GroundControlPoint>& gcps,
                         std::span<const common::GcpTriangulationReportRow> rows,
                         bool georeferenced_from_gcps) {
  using Status = common::GroundControlPointStatus;
  std::unordered_map<std::string_view, const common::GcpTriangulationReportRow*> by_id;
  // When an id occurs twice, the last row wins. The keys and pointers refer to rows, which must
  // stay unchanged during the call.
  for (const common::GcpTriangulationReportRow& row : rows) by_id[row.gcp_id] = &row;
  for (common::GroundControlPoint& point : gcps) {
    const auto found = by_id.find(point.id);
    if (found == by_id.end()) {
      // A point the report does not mention falls back to its observation count, which also clears
      // a used or failed status from an earlier run.
      point.status = observation_status(point.observation_list.size());
    } else if (found->second->status == "FAILED") {
      point.status = Status::kFailed;
    } else {
      // Any status text other than FAILED lands here, not just OK. Without georeferencing from
      // these points, a good triangulation leaves the point pending.
      point.status = georeferenced_from_gcps ? Status::kUsed : Status::kPending;
    }
  }
}

}  // namespace corvane::ground_control
