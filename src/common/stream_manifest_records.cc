/*
 * Binds the two manifest structs to their JSON keys, one row per field, and emits the shared
 * JsonRecord code that the header declares extern. The tile table stands first because the
 * manifest's "tiles" row nests it.
 */
#include "src/common/stream_manifest_records.h"

#include "src/common/json_fields.h"

namespace corvane::common {

using namespace fields;

template <>
struct RecordFields<StreamManifestTile> {
  static constexpr std::string_view kName = "StreamManifestTile";
  static const auto& Rows() {
    using R = StreamManifestTile;
    static const auto rows = std::tuple{
        Required<U32>("block", &R::block),
        Required<TextMap<Path>>("levels", &R::levels),
    };
    return rows;
  }
};

template <>
struct RecordFields<StreamManifest> {
  static constexpr std::string_view kName = "StreamManifest";
  static const auto& Rows() {
    using R = StreamManifest;
    // Row order is the key order of the written text.
    static const auto rows = std::tuple{
        Required<U32>("version", &R::version),
        Required<Path>("blocks_json", &R::blocks_json),
        Required<U32>("sh_degree", &R::sh_degree),
        Required<U32>("lod_levels", &R::lod_levels),
        Required<List<Record<StreamManifestTile>>>("tiles", &R::tiles),
    };
    return rows;
  }
};

// Placed after both tables, since a specialization must be declared before anything instantiates
// it.
template struct JsonRecord<StreamManifestTile>;
template struct JsonRecord<StreamManifest>;

}  // namespace corvane::common
