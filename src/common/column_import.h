// The column layout of an imported text file of points (ground control
// points, image position priors) as the front end sends it: the coordinate
// system of the coordinate columns, the separator of the fields of a line
// and the role of each column. Records follow json_record.h; the separator
// is internally tagged (json_tagged.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/common/json_record.h"
#include "src/common/project_chunk.h"

namespace corvane::common {

// The kind of coordinate system imported coordinates are given in.
enum class ImportSourceCrsMode : std::uint8_t { kWgs84, kSpecificEpsg, kLocal };
template <>
struct EnumNames<ImportSourceCrsMode> {
  static constexpr std::array<std::string_view, 3> kNames = {"WGS84", "SPECIFIC_EPSG", "LOCAL"};
};

// The coordinate system and height reference of imported coordinates.
// "epsgCode" is used by "SPECIFIC_EPSG" only; a missing "label" is empty.
// In the array form all four positions are required.
struct ImportSourceCrs : JsonRecord<ImportSourceCrs> {
  ImportSourceCrsMode mode = ImportSourceCrsMode::kWgs84;
  std::optional<std::uint32_t> epsg_code;
  std::string label;
  HeightReference height_reference;

  bool operator==(const ImportSourceCrs&) const = default;
};

struct WhitespaceSeparator : JsonRecord<WhitespaceSeparator> {
  bool operator==(const WhitespaceSeparator&) const = default;
};
struct TabSeparator : JsonRecord<TabSeparator> {
  bool operator==(const TabSeparator&) const = default;
};
struct CommaSeparator : JsonRecord<CommaSeparator> {
  bool operator==(const CommaSeparator&) const = default;
};
struct SemicolonSeparator : JsonRecord<SemicolonSeparator> {
  bool operator==(const SemicolonSeparator&) const = default;
};
// Fields are cut at each occurrence of the whole text `value`.
struct CustomSeparator : JsonRecord<CustomSeparator> {
  std::string value;
  bool operator==(const CustomSeparator&) const = default;
};

// How a line is cut into fields, tagged by "kind": "whitespace", "tab",
// "comma", "semicolon", "custom" (with "value"); the alternative's index is
// the separator's number in log lines.
struct ColumnSeparator {
  std::variant<WhitespaceSeparator, TabSeparator, CommaSeparator, SemicolonSeparator,
               CustomSeparator>
      kind;

  static JsonResult<ColumnSeparator> from_json_value(const nlohmann::json& value);
  WriteResult write_json(nlohmann::ordered_json& out) const;
  WriteResult write_json(nlohmann::json& out) const;

  bool operator==(const ColumnSeparator&) const = default;
};

// What the field of a column holds.
enum class ColumnRole : std::uint8_t {
  kGcpId,
  kImageName,
  kPixelX,
  kPixelY,
  kCoordE,
  kCoordN,
  kCoordH,
  kStdHorizontal,
  kStdEast,
  kStdNorth,
  kStdUp,
  kIgnore,
};
template <>
struct EnumNames<ColumnRole> {
  static constexpr std::array<std::string_view, 12> kNames = {
      "gcp_id",  "image_name",     "pixel_x",  "pixel_y",   "coord_e", "coord_n",
      "coord_h", "std_horizontal", "std_east", "std_north", "std_up",  "ignore"};
};

// The layout of a point file; every field is required.
struct ColumnImportConfig : JsonRecord<ColumnImportConfig> {
  ImportSourceCrs source_crs;
  ColumnSeparator separator;
  std::vector<ColumnRole> column_roles;

  bool operator==(const ColumnImportConfig&) const = default;
};

// A file of image position priors to import with a folder chunk. Its keys
// are matched exactly (field_from_key): "filePath", "config",
// "defaultStdHorizontalMeters", "defaultStdVerticalMeters"; any other key
// is skipped. The two accuracies (metres) are none when not given; in the
// array form all four positions are required.
struct ImagePositionPriorImport : JsonRecord<ImagePositionPriorImport> {
  std::string file_path;
  ColumnImportConfig config;
  std::optional<double> default_std_horizontal_meters;
  std::optional<double> default_std_vertical_meters;

  bool operator==(const ImagePositionPriorImport&) const = default;
};

extern template struct JsonRecord<ImportSourceCrs>;
extern template struct JsonRecord<WhitespaceSeparator>;
extern template struct JsonRecord<TabSeparator>;
extern template struct JsonRecord<CommaSeparator>;
extern template struct JsonRecord<SemicolonSeparator>;
extern template struct JsonRecord<CustomSeparator>;
extern template struct JsonRecord<ColumnImportConfig>;
extern template struct JsonRecord<ImagePositionPriorImport>;

}  // namespace corvane::common
