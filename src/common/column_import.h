// The column layout of an imported text file of points (ground control
// points, image position priors) as the front end sends it: the coordinate
// system of the coordinate columns, the separator of the fields of a line
// and the role of each column. Records follow json_record.h; the separator
// is internally tagged (json_tagged.h).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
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

// ---- Reading a point file by its layout ---------------------------------
//
// `split_fields` cuts one line at its separator and trims nothing:
// "whitespace" gives the runs between Unicode white space (never an empty
// field); "tab", "comma", "semicolon" and a non-empty "custom" text give
// the n + 1 pieces around n separators (empty pieces included; a custom
// text is matched left to right without overlap); an empty "custom" text
// gives the whole line. With "whitespace" an empty line has no field,
// with every other separator one empty field.
//
// `read_column_rows` reads a whole file (valid UTF-8) into one row per data
// line:
// - lines end at LF, a CR directly before it going with it; a final line
//   needs no LF. Lines count from 1, blank and comment lines included, and
//   a line blank or starting with "#" once trimmed is skipped (a leading
//   byte-order mark is text like any other);
// - the line is cut with `split_fields`; the pieces of "tab", "comma",
//   "semicolon" and a non-empty "custom" are trimmed of Unicode white
//   space, so "A, 1.5 ,2" gives "1.5";
// - a line with fewer fields than roles fails; fields beyond them are
//   ignored. Numeric fields follow `parse_column_number`; the rightmost
//   column of a repeated role wins;
// - the first failure ends the read, and no row is returned then.

std::vector<std::string_view> split_fields(const ColumnSeparator& separator,
                                           std::string_view line);

// A field as a number: an optional sign, then digits with an optional
// decimal point (a digit on at least one side) and an optional exponent
// (e or E, an optional sign, digits); or inf, infinity or nan in any letter
// case with an optional sign. Nothing else: no blanks, no thousands
// separator, no decimal comma, no hexadecimal, no "nan(...)".
std::optional<double> parse_column_number(std::string_view field);

// One data line: a value per numeric role the layout has (absent when it
// has none), the texts of "gcp_id" and "image_name" when it has them, and
// the line number.
struct ColumnImportRow {
  std::optional<double> pixel_x, pixel_y;
  std::optional<double> coord_e, coord_n, coord_h;
  std::optional<double> std_horizontal, std_east, std_north, std_up;
  std::optional<std::string> gcp_id;
  std::optional<std::string> image_name;
  std::uint64_t line = 0;

  bool operator==(const ColumnImportRow&) const = default;
};

// Why a file could not be read by its layout.
struct ColumnImportError {
  enum class Kind : std::uint8_t {
    kIo,             // `detail`: the system's text, or that of text not UTF-8
    kTooFewColumns,  // `expected` (the role count as text), `line`, `found`
    kNotANumber,     // `value` (the field), `column` (the role), `line`
  };
  Kind kind = Kind::kIo;
  std::string detail;
  std::string expected;
  std::uint64_t line = 0;
  std::uint64_t found = 0;
  std::string value;
  std::string column;

  static ColumnImportError Io(std::string detail);
  static ColumnImportError TooFewColumns(std::string expected, std::uint64_t line,
                                         std::uint64_t found);
  static ColumnImportError NotANumber(std::string value, std::string column, std::uint64_t line);

  // "I/O error reading file: {}", "line {}: expected at least {} columns,
  // found {}", "line {}: column '{}' is not a number ('{}')".
  std::string text() const;
  bool operator==(const ColumnImportError&) const = default;
};

std::expected<std::vector<ColumnImportRow>, ColumnImportError> read_column_rows(
    std::string_view path, const ColumnImportConfig& config);

extern template struct JsonRecord<ImportSourceCrs>;
extern template struct JsonRecord<WhitespaceSeparator>;
extern template struct JsonRecord<TabSeparator>;
extern template struct JsonRecord<CommaSeparator>;
extern template struct JsonRecord<SemicolonSeparator>;
extern template struct JsonRecord<CustomSeparator>;
extern template struct JsonRecord<ColumnImportConfig>;
extern template struct JsonRecord<ImagePositionPriorImport>;

}  // namespace corvane::common
