#include "src/common/column_import.h"

#include "src/common/json_fields.h"
#include "src/common/json_tagged.h"

namespace corvane::common {

using namespace fields;

template <>
struct RecordFields<ImportSourceCrs> {
  static constexpr std::string_view kName = "ImportSourceCrs";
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

template struct JsonRecord<ImportSourceCrs>;
template struct JsonRecord<WhitespaceSeparator>;
template struct JsonRecord<TabSeparator>;
template struct JsonRecord<CommaSeparator>;
template struct JsonRecord<SemicolonSeparator>;
template struct JsonRecord<CustomSeparator>;
template struct JsonRecord<ColumnImportConfig>;
template struct JsonRecord<ImagePositionPriorImport>;

namespace {

constexpr std::array<std::string_view, 5> kSeparatorKinds = {"whitespace", "tab", "comma",
                                                             "semicolon", "custom"};

}  // namespace

JsonResult<ColumnSeparator> ColumnSeparator::from_json_value(const nlohmann::json& value) {
  auto kind = ReadTagged<decltype(ColumnSeparator::kind)>(value, "kind", kSeparatorKinds,
                                                          "internally tagged enum ColumnSeparator");
  if (!kind) return std::unexpected(std::move(kind.error()));
  return ColumnSeparator{std::move(*kind)};
}

WriteResult ColumnSeparator::write_json(nlohmann::ordered_json& out) const {
  return WriteTagged(kind, "kind", kSeparatorKinds, out);
}

WriteResult ColumnSeparator::write_json(nlohmann::json& out) const {
  return WriteTagged(kind, "kind", kSeparatorKinds, out);
}

}  // namespace corvane::common
