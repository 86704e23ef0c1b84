#include "src/common/package_manifest.h"

#include <limits>

#include "src/common/json_fields.h"
#include "src/common/json_text.h"

namespace corvane::common {

using namespace fields;

namespace {

// A signed 64-bit integer.
struct I64 {
  using Value = std::int64_t;
  static JsonResult<Value> Read(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(InvalidValue(DescribeJson(v), "i64"));
      }
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::unexpected(InvalidType(v, "i64"));
  }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    out = v;
    return {};
  }
};

// Any JSON value, held as it was read.
struct AnyValue {
  using Value = nlohmann::json;
  static JsonResult<Value> Read(const nlohmann::json& v) { return v; }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    out = J(v);
    return {};
  }
};

// An object from text to any value; its keys are written in byte order.
struct AnyMap {
  using Value = std::map<std::string, nlohmann::json>;
  static JsonResult<Value> Read(const nlohmann::json& v) {
    if (!v.is_object()) return std::unexpected(InvalidType(v, "a map"));
    Value map;
    for (auto entry = v.begin(); entry != v.end(); ++entry) map.emplace(entry.key(), *entry);
    return map;
  }
  template <typename J>
  static WriteResult Write(const Value& v, J& out) {
    out = J::object();
    for (const auto& [key, value] : v) out[key] = J(value);
    return {};
  }
};

using TextList = List<Text>;
using ProductList = List<Enum<BundleProduct>>;

template <typename R>
JsonResult<std::string> PrettyText(const R& record) {
  nlohmann::ordered_json tree;
  if (auto written = record.write_json(tree); !written) return std::unexpected(written.error());
  return PrintJson(tree, JsonLayout::kIndented);
}

}  // namespace

template <>
struct RecordFields<LinkedImages> {
  static constexpr std::string_view kName = "LinkedImages";
  static const auto& Rows() {
    using R = LinkedImages;
    static const auto rows = std::tuple{
        Required<Text>("originalFolderName", &R::original_folder_name),
        Required<Text>("originalFolderPath", &R::original_folder_path),
        Required<List<Record<LinkedImage>>>("images", &R::images),
    };
    return rows;
  }
};

template <>
struct RecordFields<BundleSegment> {
  static constexpr std::string_view kName = "BundleSegment";
  static const auto& Rows() {
    using R = BundleSegment;
    static const auto rows = std::tuple{
        Required<Text>("chunkId", &R::chunk_id),
        Required<Text>("chunkName", &R::chunk_name),
        Required<U64>("chunkFormatVersion", &R::chunk_format_version),
        Required<ProductList>("exportedProducts", &R::exported_products),
        Required<U64>("imageCount", &R::image_count),
        Defaulted<Optional<Record<LinkedImages>>>("linkedImages", &R::linked_images),
    };
    return rows;
  }
};

template <>
struct RecordFields<BundleFileEntry> {
  static constexpr std::string_view kName = "BundleFileEntry";
  static const auto& Rows() {
    using R = BundleFileEntry;
    static const auto rows = std::tuple{
        Required<Text>("path", &R::path),
        Required<U64>("size", &R::size),
        Required<I64>("mtime", &R::mtime),
    };
    return rows;
  }
};

template <>
struct RecordFields<BundleManifest> {
  static constexpr std::string_view kName = "BundleManifest";
  static const auto& Rows() {
    using R = BundleManifest;
    static const auto rows = std::tuple{
        Required<U32>("bundleFormatVersion", &R::bundle_format_version),
        Required<Text>("appVersion", &R::app_version),
        Required<U64>("createdAt", &R::created_at),
        Required<Text>("projectId", &R::project_id),
        Required<Text>("projectName", &R::project_name),
        Required<Enum<SegmentPath>>("segmentPath", &R::segment_path),
        Required<Enum<ImageMode>>("imageMode", &R::image_mode),
        Required<ProductList>("selectedProducts", &R::selected_products),
        Required<List<Record<BundleSegment>>>("segments", &R::segments),
        Required<List<Record<BundleFileEntry>>>("files", &R::files),
    };
    return rows;
  }
};

template <>
struct RecordFields<BundleProject> {
  static constexpr std::string_view kName = "BundleProject";
  static const auto& Rows() {
    using R = BundleProject;
    static const auto rows = std::tuple{
        Required<Text>("projectId", &R::project_id),
        Required<Text>("projectName", &R::project_name),
        Required<U64>("projectCreateUnixTimestamp", &R::project_create_unix_timestamp),
        Required<U64>("projectLastModifiedUnixTimestamp", &R::project_last_modified_unix_timestamp),
        Defaulted<TextList>("tags", &R::tags),
        Defaulted<TextList>("chunkIdList", &R::chunk_id_list),
        Defaulted<TextList>("selectedChunkIdList", &R::selected_chunk_id_list),
        Defaulted<AnyMap>("chunkReconstructionInfo", &R::chunk_reconstruction_info),
        Defaulted<Optional<Text>>("pipelineSchemaName", &R::pipeline_schema_name),
        Defaulted<Bool>("pipelineEnabled", &R::pipeline_enabled),
        Defaulted<Optional<AnyValue>>("pipelineSchema", &R::pipeline_schema),
    };
    return rows;
  }
};

template struct JsonRecord<LinkedImages>;
template struct JsonRecord<BundleSegment>;
template struct JsonRecord<BundleFileEntry>;
template struct JsonRecord<BundleManifest>;
template struct JsonRecord<BundleProject>;

JsonResult<std::string> BundleManifest::to_pretty_json() const { return PrettyText(*this); }

JsonResult<std::string> BundleProject::to_pretty_json() const { return PrettyText(*this); }

JsonResult<BundleProject> BundleProject::from_json_text(std::string_view text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  return from_json_value(value);
}

}  // namespace corvane::common
