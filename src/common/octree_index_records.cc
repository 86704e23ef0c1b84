/*
 * Binds the JSON keys of the octree manifest to the members of its three records. Each
 * RecordFields specialisation supplies a record name and a tuple of rows, and the JsonRecord
 * instantiations at the end use them to read and write. The order of the rows is part of the
 * format: it fixes the key order in written text and the positions in the array form.
 */
#include "src/common/octree_index_records.h"

#include "src/common/json_fields.h"

namespace corvane::common {

using namespace fields;

template <>
struct RecordFields<IndexSource> {
  // The name shows up in error texts, as in "expected struct IndexSource with 3 elements".
  static constexpr std::string_view kName = "IndexSource";
  static const auto& Rows() {
    using R = IndexSource;
    static const auto rows = std::tuple{
        Required<Text>("name", &R::name),
        Required<U64>("size", &R::size),
        Required<I64>("mtime", &R::mtime),
    };
    return rows;
  }
};

template <>
struct RecordFields<NodeEntry> {
  static constexpr std::string_view kName = "NodeEntry";
  static const auto& Rows() {
    using R = NodeEntry;
    // The function-local static is built on the first call and shared by later ones.
    static const auto rows = std::tuple{
        Required<Text>("k", &R::k),
        Required<U32>("n", &R::n),
        Required<U8>("c", &R::c),
    };
    return rows;
  }
};

template <>
struct RecordFields<OctreeIndex> {
  static constexpr std::string_view kName = "OctreeIndex";
  static const auto& Rows() {
    using R = OctreeIndex;
    using Point = Array<F64, 3>;
    // Counted from zero, "source" is element 10 of the array form, "classVersion" 11 and "nodes"
    // 12. Inserting or moving a row shifts the positions after it.
    static const auto rows = std::tuple{
        Required<U32>("version", &R::version),
        Required<U64>("pointCount", &R::point_count),
        Required<Text>("frame", &R::frame),
        Opt<Point>("enuOrigin", &R::enu_origin),
        Required<Point>("boundsMin", &R::bounds_min),
        Required<Point>("boundsMax", &R::bounds_max),
        Required<Point>("cubeMin", &R::cube_min),
        Required<F64>("cubeSize", &R::cube_size),
        Required<F64>("rootSpacing", &R::root_spacing),
        Required<U32>("nodeCapacity", &R::node_capacity),
        Required<Record<IndexSource>>("source", &R::source),
        Opt<U32>("classVersion", &R::class_version),
        Required<List<Record<NodeEntry>>>("nodes", &R::nodes),
    };
    return rows;
  }
};

// These match the extern template declarations in the header, and must come after the
// specialisations they depend on.
template struct JsonRecord<IndexSource>;
template struct JsonRecord<NodeEntry>;
template struct JsonRecord<OctreeIndex>;

}  // namespace corvane::common
