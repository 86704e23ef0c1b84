/*
 * Binds the JSON keys of the package records to their members and builds the read and write
 * operations from those bindings. A row pairs a key with a member and a value type, and nested
 * records such as the segments of a manifest are reached through Record rows. Row order sets both
 * the order of the written keys and the positions of the array form, so moving a row changes the
 * format. The specialisations stand above the explicit instantiations, which need them complete.
 */
#include "src/common/package_manifest.h"

#include <limits>

#include "src/common/json_fields.h"
#include "src/common/json_text.h"

namespace corvane::common {

using namespace fields;

namespace {

using AnyValue = AnyJson;
using AnyMap = TextMap<AnyJson>;
using TextList = List<Text>;
using ProductList = List<Enum<BundleProduct>>;

}  // namespace

template <>
struct RecordFields<LinkedImages> {
  // Appears in error texts, such as "expected struct LinkedImages with 3 elements".
  static constexpr std::string_view kName = "LinkedImages";
  static const auto& Rows() {
    using R = LinkedImages;
    // Built on the first call and kept for the program's life, so the returned reference stays
    // valid.
    static const auto rows = std::tuple{
        Required<Text>("originalFolderName", &R::original_folder_name),
        Required<Text>("originalFolderPath", &R::original_folder_path),
        Required<List<Record<LinkedImage>>>("images", &R::images),
    };
    return rows;
  }
};

// The one Defaulted row comes last, so an array may stop after the image count; a segment without
// linked images then holds none.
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
    // The time is signed and so can lie before the epoch, while a negative size is refused.
    static const auto rows = std::tuple{
        Required<Text>("path", &R::path),
        Required<U64>("size", &R::size),
        Required<I64>("mtime", &R::mtime),
    };
    return rows;
  }
};

// With all rows Required, an array form needs all ten elements: `[1,"0.9.5"]` fails with length 2.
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

// The four Required rows lead, so `["p","Q",1,2]` is a complete project. A Defaulted row only
// covers a missing value; null is accepted just where the type is Optional, so a null
// "pipelineEnabled" is an error.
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

// The header declares these instantiations extern, so the definitions must be emitted here or
// users of the records fail to link.
template struct JsonRecord<LinkedImages>;
template struct JsonRecord<BundleSegment>;
template struct JsonRecord<BundleFileEntry>;
template struct JsonRecord<BundleManifest>;
template struct JsonRecord<BundleProject>;

}  // namespace corvane::common
