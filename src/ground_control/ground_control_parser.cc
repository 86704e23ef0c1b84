#include "src/ground_control/ground_control_parser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "src/common/log.h"

namespace corvane::ground_control {
namespace {

constexpr std::array<std::string_view, 32> kPalette = {
    "#F87171", "#FB923C", "#FBBF24", "#FACC15", "#A3E635", "#4ADE80", "#34D399", "#2DD4BF",
    "#22D3EE", "#38BDF8", "#60A5FA", "#818CF8", "#A78BFA", "#C084FC", "#E879F9", "#F472B6",
    "#FB7185", "#FCA5A5", "#FDBA74", "#FCD34D", "#FDE047", "#BEF264", "#86EFAC", "#6EE7B7",
    "#5EEAD4", "#67E8F9", "#7DD3FC", "#93C5FD", "#A5B4FC", "#C4B5FD", "#D8B4FE", "#F0ABFC"};

// A coordinate in units of 1e-9, rounded half away from zero and saturated
// to 64 bits (not a number: 0).
std::int64_t CoordinateKey(double value) {
  const double scaled = std::round(value * 1e9);
  if (std::isnan(scaled)) return 0;
  if (scaled >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

struct KeyHash {
  std::size_t operator()(const std::tuple<std::int64_t, std::int64_t, bool, std::int64_t>& key) const {
    const auto [e, n, has_h, h] = key;
    std::size_t seed = std::hash<std::int64_t>{}(e);
    for (std::size_t part : {std::hash<std::int64_t>{}(n), std::size_t(has_h), std::hash<std::int64_t>{}(h)}) {
      seed ^= part + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
  }
};

// Rows of equal coordinates take the id of the first of them.
void MergeByCoordinates(std::vector<GcpImportRow>& rows) {
  using Key = std::tuple<std::int64_t, std::int64_t, bool, std::int64_t>;
  std::unordered_map<Key, std::string, KeyHash> first_ids;
  first_ids.reserve(rows.size());
  for (GcpImportRow& row : rows) {
    if (!row.coord_e || !row.coord_n) continue;
    const Key key{CoordinateKey(*row.coord_e), CoordinateKey(*row.coord_n), row.coord_h.has_value(),
                  row.coord_h ? CoordinateKey(*row.coord_h) : 0};
    auto [found, inserted] = first_ids.try_emplace(key, row.id);
    if (!inserted) row.id = found->second;
  }
}

}  // namespace

std::string_view gcp_palette_color(std::size_t index) { return kPalette[index % kPalette.size()]; }

common::GroundControlPointStatus observation_status(std::size_t count) {
  using Status = common::GroundControlPointStatus;
  if (count == 0) return Status::kUnused;
  return count <= 2 ? Status::kIdentified : Status::kPending;
}

std::expected<std::vector<GcpImportRow>, common::ColumnImportError> parse_gcp_lines(
    std::string_view path, const common::ColumnImportConfig& config) {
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
  std::size_t blank = 0;
  for (GcpImportRow& row : rows) {
    if (!row.id.empty()) continue;
    row.id = fmt::format("GCP_{:04}", ++blank);
    if (has_id_column) {
      log::Warn(kGroundControlParserTarget,
                "GCP file line {}: gcp_id column is blank — auto-assigned {}", row.line, row.id);
    }
  }
  if (!has_id_column) MergeByCoordinates(rows);
  return rows;
}

std::vector<common::GroundControlPoint> aggregate_gcp_rows(std::span<const GcpImportRow> rows,
                                                           const SurveyedPositions& positions) {
  std::vector<common::GroundControlPoint> points;
  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(rows.size());
  for (const GcpImportRow& row : rows) {
    auto [found, inserted] = index_of.try_emplace(row.id, points.size());
    if (inserted) {
      common::GroundControlPoint& point = points.emplace_back();
      point.id = row.id;
      point.name = row.id;
      point.kind = common::GroundControlPointKind::kOrientation;
      if (auto position = positions.find(row.id); position != positions.end()) {
        point.lat = position->second.latitude;
        point.lon = position->second.longitude;
        point.alt = position->second.height;
      }
      point.std_east = row.std_east;
      point.std_north = row.std_north;
      point.std_up = row.std_up;
    }
    common::GroundControlPoint& point = points[found->second];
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
  for (std::size_t k = 0; k < points.size(); ++k) {
    points[k].color_hex = std::string(gcp_palette_color(k));
    points[k].status = observation_status(points[k].observation_list.size());
  }
  return points;
}

}  // namespace corvane::ground_control
