/*
 * Turns a delimited text file into rows of numbers and names, guided by a separator and a list of
 * column roles, and maps those import settings to and from JSON. read_column_rows loads the whole
 * file, checks its encoding and walks it line by line: split_fields cuts a line, and the role at
 * each position decides which member of the row the field fills. The first failure ends the import
 * with a ColumnImportError and no rows. The field tables in the upper part pair JSON keys with
 * record members and are separate from the reading of files.
 */
#include "src/common/column_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "src/common/json_fields.h"
#include "src/common/json_tagged.h"
#include "src/common/json_text.h"
#include "src/common/number_text.h"
#include "src/common/unicode_space.h"

namespace corvane::common {

using namespace fields;

template <>
struct RecordFields<ImportSourceCrs> {
  static constexpr std::string_view kName = "ImportSourceCrs";
  // The table is a function-local static, built on the first call and then shared, so the returned
  // reference stays valid. The other Rows() functions work the same way.
  static const auto& Rows() {
    using R = ImportSourceCrs;
    static const auto rows = std::tuple{
        Required<Enum<ImportSourceCrsMode>>("mode", &R::mode),
        Opt<U32>("epsgCode", &R::epsg_code),
        KeyDefaulted<Text>("label", &R::label),
        Required<Record<HeightReference>>("heightReference", &R::height_reference),
    };
    return rows;
  }
};

// This separator kind carries no data, so it takes its empty field list from NoFields; of the five
// kinds only the custom one has a field of its own.
template <>
struct RecordFields<WhitespaceSeparator> : NoFields {
  static constexpr std::string_view kName = "variant ColumnSeparator::Whitespace";
};
template <>
struct RecordFields<TabSeparator> : NoFields {
  static constexpr std::string_view kName = "variant ColumnSeparator::Tab";
};
template <>
struct RecordFields<CommaSeparator> : NoFields {
  static constexpr std::string_view kName = "variant ColumnSeparator::Comma";
};
template <>
struct RecordFields<SemicolonSeparator> : NoFields {
  static constexpr std::string_view kName = "variant ColumnSeparator::Semicolon";
};
template <>
struct RecordFields<CustomSeparator> {
  static constexpr std::string_view kName = "variant ColumnSeparator::Custom";
  static const auto& Rows() {
    static const auto rows = std::tuple{Required<Text>("value", &CustomSeparator::value)};
    return rows;
  }
};

template <>
struct RecordFields<ColumnImportConfig> {
  static constexpr std::string_view kName = "ColumnImportConfig";
  static const auto& Rows() {
    using R = ColumnImportConfig;
    static const auto rows = std::tuple{
        Required<Record<ImportSourceCrs>>("sourceCrs", &R::source_crs),
        Required<Record<ColumnSeparator>>("separator", &R::separator),
        Required<List<Enum<ColumnRole>>>("columnRoles", &R::column_roles),
    };
    return rows;
  }
};

template <>
struct RecordFields<ImagePositionPriorImport> {
  static constexpr std::string_view kName = "ImagePositionPriorImport";
  static const auto& Rows() {
    using R = ImagePositionPriorImport;
    static const auto rows = std::tuple{
        Required<Text>("filePath", &R::file_path),
        Required<Record<ColumnImportConfig>>("config", &R::config),
        Opt<F64>("defaultStdHorizontalMeters", &R::default_std_horizontal_meters),
        Opt<F64>("defaultStdVerticalMeters", &R::default_std_vertical_meters),
    };
    return rows;
  }
};

// These explicit instantiations have to come after the RecordFields specialisations above, because
// a template may not be specialised once it has been used. ColumnSeparator is not among them: it
// defines from_json_value and write_json itself, further down.
template struct JsonRecord<ImportSourceCrs>;
template struct JsonRecord<WhitespaceSeparator>;
template struct JsonRecord<TabSeparator>;
template struct JsonRecord<CommaSeparator>;
template struct JsonRecord<SemicolonSeparator>;
template struct JsonRecord<CustomSeparator>;
template struct JsonRecord<ColumnImportConfig>;
template struct JsonRecord<ImagePositionPriorImport>;

namespace {

// The names carry no types, so position ties each one to an alternative of the kind variant. Keep
// the order equal to the variant's, and add a name together with a new alternative.
constexpr std::array<std::string_view, 5> kSeparatorKinds = {"whitespace", "tab", "comma",
                                                             "semicolon", "custom"};

}  // namespace

JsonResult<ColumnSeparator> ColumnSeparator::from_json_value(const nlohmann::json& value) {
  auto kind = ReadTagged<decltype(ColumnSeparator::kind)>(value, "kind", kSeparatorKinds,
                                                          "internally tagged enum ColumnSeparator");
  if (!kind) return std::unexpected(std::move(kind.error()));
  return ColumnSeparator{std::move(*kind)};
}

// The overload for plain json below does the same work; change both together so that the two
// outputs agree.
WriteResult ColumnSeparator::write_json(nlohmann::ordered_json& out) const {
  return WriteTagged(kind, "kind", kSeparatorKinds, out);
}

WriteResult ColumnSeparator::write_json(nlohmann::json& out) const {
  return WriteTagged(kind, "kind", kSeparatorKinds, out);
}

namespace {

// The pieces of `line` around each occurrence of `separator` (not empty).
std::vector<std::string_view> SplitAt(std::string_view line, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at; (at = line.find(separator, start)) != std::string_view::npos;) {
    pieces.push_back(line.substr(start, at - start));
    start = at + separator.size();
  }
  pieces.push_back(line.substr(start));
  return pieces;
}

// The separator text of a separator that cuts at a fixed text: none for
// "whitespace", empty for an empty "custom" text.
std::optional<std::string_view> SeparatorText(const ColumnSeparator& separator) {
  struct Visitor {
    std::optional<std::string_view> operator()(const WhitespaceSeparator&) const {
      return std::nullopt;
    }
    std::optional<std::string_view> operator()(const TabSeparator&) const { return "\t"; }
    std::optional<std::string_view> operator()(const CommaSeparator&) const { return ","; }
    std::optional<std::string_view> operator()(const SemicolonSeparator&) const { return ";"; }
    std::optional<std::string_view> operator()(const CustomSeparator& custom) const {
      return std::string_view(custom.value);
    }
  };
  return std::visit(Visitor{}, separator.kind);
}

// Folds only the ASCII letters of `text`, independent of the locale; `lower` must already be in
// lower case.
bool EqualsNoCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` (its sign removed) is digits with an optional point and
// an optional exponent, a digit on at least one side of the point.
bool IsDecimalNumeral(std::string_view text) {
  std::size_t at = 0;
  std::size_t digits = 0;
  while (at < text.size() && IsDigit(text[at])) ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && IsDigit(text[at])) ++at, ++digits;
  }
  // Catches an empty text and a lone point, which the steps above let through.
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t exponent_digits = 0;
    while (at < text.size() && IsDigit(text[at])) ++at, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Anything left over, such as the unit in "12m", makes the text no number.
  return at == text.size();
}

// Returns the member of `row` that a numeric role fills, or null for the two text roles and for
// ignored columns. The pointer refers into `row`, so use it before the row is moved.
std::optional<double>* NumberSlot(ColumnImportRow& row, ColumnRole role) {
  switch (role) {
    case ColumnRole::kPixelX: return &row.pixel_x;
    case ColumnRole::kPixelY: return &row.pixel_y;
    case ColumnRole::kCoordE: return &row.coord_e;
    case ColumnRole::kCoordN: return &row.coord_n;
    case ColumnRole::kCoordH: return &row.coord_h;
    case ColumnRole::kStdHorizontal: return &row.std_horizontal;
    case ColumnRole::kStdEast: return &row.std_east;
    case ColumnRole::kStdNorth: return &row.std_north;
    case ColumnRole::kStdUp: return &row.std_up;
    case ColumnRole::kGcpId:
    case ColumnRole::kImageName:
    case ColumnRole::kIgnore: return nullptr;
  }
  return nullptr;
}

// Gives for example "No such file or directory (os error 2)" for ENOENT.
std::string SystemText(int error) {
  return fmt::format("{} (os error {})", std::generic_category().message(error), error);
}

// The whole file, or the system's text of the failure.
std::expected<std::string, std::string> ReadWhole(std::string_view path) {
  // The path is copied because open() needs a terminating zero, which a string_view does not
  // promise. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemText(errno));
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    // A signal may interrupt the read before any byte arrives; that is no failure, so the read is
    // repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved before close(), which may overwrite errno. A directory, for instance, opens without
      // error and fails only at the read.
      const int error = errno;
      ::close(fd);
      return std::unexpected(SystemText(error));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

// The returned views point into `line`. The three cases are runs of white space, an empty custom
// text that leaves the line whole as a single field, and a cut at each occurrence of a fixed text.
std::vector<std::string_view> split_fields(const ColumnSeparator& separator,
                                           std::string_view line) {
  const std::optional<std::string_view> text = SeparatorText(separator);
  if (!text) return SplitUnicodeSpace(line);
  if (text->empty()) return {line};
  return SplitAt(line, *text);
}

// Checks the shape of the field before converting it, so the accepted spellings are set here: an
// optional sign, then a decimal numeral or inf, infinity or nan in any letter case. Only one sign
// is removed, so "+-5" fails, as do "0x10" and an empty field. The conversion itself gets the
// field with its sign.
std::optional<double> parse_column_number(std::string_view field) {
  std::string_view body = field;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  const bool special =
      EqualsNoCase(body, "inf") || EqualsNoCase(body, "infinity") || EqualsNoCase(body, "nan");
  if (!special && !IsDecimalNumeral(body)) return std::nullopt;
  return ParseDecimal(field);
}

// Sets no kind and so relies on the member's default being kIo; with another default, text() would
// choose a different message.
ColumnImportError ColumnImportError::Io(std::string detail) {
  ColumnImportError error;
  error.detail = std::move(detail);
  return error;
}

ColumnImportError ColumnImportError::TooFewColumns(std::string expected, std::uint64_t line,
                                                   std::uint64_t found) {
  ColumnImportError error;
  error.kind = Kind::kTooFewColumns;
  error.expected = std::move(expected);
  error.line = line;
  error.found = found;
  return error;
}

ColumnImportError ColumnImportError::NotANumber(std::string value, std::string column,
                                                std::uint64_t line) {
  ColumnImportError error;
  error.kind = Kind::kNotANumber;
  error.value = std::move(value);
  error.column = std::move(column);
  error.line = line;
  return error;
}

std::string ColumnImportError::text() const {
  switch (kind) {
    case Kind::kIo: return fmt::format("I/O error reading file: {}", detail);
    case Kind::kTooFewColumns:
      return fmt::format("line {}: expected at least {} columns, found {}", line, expected, found);
    case Kind::kNotANumber:
      return fmt::format("line {}: column '{}' is not a number ('{}')", line, column, value);
  }
  return {};
}

std::expected<std::vector<ColumnImportRow>, ColumnImportError> read_column_rows(
    std::string_view path, const ColumnImportConfig& config) {
  auto bytes = ReadWhole(path);
  if (!bytes) return std::unexpected(ColumnImportError::Io(std::move(bytes.error())));
  // The check covers the whole file, so one bad byte rejects it even inside a comment line or an
  // ignored column.
  if (!IsValidUtf8(*bytes)) {
    return std::unexpected(ColumnImportError::Io("stream did not contain valid UTF-8"));
  }
  const std::vector<ColumnRole>& roles = config.column_roles;
  // Fields are trimmed only when the separator is a non-empty fixed text. With an empty custom
  // text the single field keeps its surrounding spaces.
  const bool trim_pieces = SeparatorText(config.separator).value_or("").size() > 0;
  // Whether a row has an id or image name depends on the role list, not on the line: with a kGcpId
  // role, an empty field gives an empty string rather than no value.
  bool has_id = false, has_image = false;
  for (ColumnRole role : roles) {
    has_id |= role == ColumnRole::kGcpId;
    has_image |= role == ColumnRole::kImageName;
  }

  std::vector<ColumnImportRow> rows;
  const std::string_view text = *bytes;
  // Counts every line, blank and comment lines included, so that the numbers in rows and errors
  // match the file, starting from 1.
  std::uint64_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    // `next` is fixed before the line end is shortened. For "a\r\nb" the newline is at 2, so
    // `next` is 3 and the line is "a"; the second search finds none and takes "b" up to the end. A
    // final newline adds no empty line, and `end > start` keeps the look back for '\r' within the
    // current line.
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    else if (end > start && text[end - 1] == '\r') --end;
    const std::string_view line = text.substr(start, end - start);
    start = next;
    ++number;

    const std::string_view trimmed = TrimUnicodeSpace(line);
    // The trimmed text serves only this test, so a '#' after leading spaces also marks a comment.
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // Splits the untrimmed line: with tabs, a leading tab stands for an empty first column, and
    // trimming it away would shift the others.
    std::vector<std::string_view> fields = split_fields(config.separator, line);
    if (trim_pieces) {
      for (std::string_view& field : fields) field = TrimUnicodeSpace(field);
    }
    // Surplus fields are allowed and ignored; too few end the import, because the loop below reads
    // one field per role.
    if (fields.size() < roles.size()) {
      return std::unexpected(
          ColumnImportError::TooFewColumns(std::to_string(roles.size()), number, fields.size()));
    }
    ColumnImportRow row;
    if (has_id) row.gcp_id.emplace();
    if (has_image) row.image_name.emplace();
    row.line = number;
    // Roles and fields pair up by position. If a role occurs twice, the later column overwrites
    // the earlier one.
    for (std::size_t i = 0; i < roles.size(); ++i) {
      if (roles[i] == ColumnRole::kGcpId) {
        // Copied because the fields are views into `bytes`, which is gone when the function
        // returns.
        row.gcp_id = std::string(fields[i]);
      } else if (roles[i] == ColumnRole::kImageName) {
        row.image_name = std::string(fields[i]);
      } else if (std::optional<double>* slot = NumberSlot(row, roles[i])) {
        *slot = parse_column_number(fields[i]);
        // An empty numeric field also ends here, so a column with gaps has to be given the kIgnore
        // role.
        if (!*slot) {
          // The column name is found by the role's numeric value, so kNames has to follow the
          // order of the enumerators.
          return std::unexpected(ColumnImportError::NotANumber(
              std::string(fields[i]),
              std::string(EnumNames<ColumnRole>::kNames[static_cast<std::size_t>(roles[i])]),
              number));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  // An empty file, or one with only blank and comment lines, gives an empty list rather than an
  // error.
  return rows;
}

}  // namespace corvane::common
