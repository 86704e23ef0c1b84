// The manifest of a point cloud's octree index ("index.json"): written as
// compact text, read back from text, and read by the front end to walk the
// octree. Every key is required except "enuOrigin" and "classVersion",
// which may be null or missing from the object (none); the array form
// holds all 13 values. A point is an array of exactly three numbers; one
// that is not finite is written as null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/common/json_record.h"

namespace corvane::common {

// The point-cloud file the index was built from.
struct IndexSource : JsonRecord<IndexSource> {
  std::string name;        // "name": the file name
  std::uint64_t size = 0;  // "size": its length in bytes
  std::int64_t mtime = 0;  // "mtime": its modification time, seconds since 1970 (UTC)

  bool operator==(const IndexSource&) const = default;
};

// One node of the octree.
struct NodeEntry : JsonRecord<NodeEntry> {
  std::string k;        // the node key: "r", then one digit 0..7 per level
  std::uint32_t n = 0;  // points in the node's blob
  std::uint8_t c = 0;   // child mask: bit d set when child d exists

  bool operator==(const NodeEntry&) const = default;
};

struct OctreeIndex : JsonRecord<OctreeIndex> {
  std::uint32_t version = 0;
  std::uint64_t point_count = 0;
  std::string frame;  // "enu" or "sfm"
  std::optional<std::array<double, 3>> enu_origin;
  std::array<double, 3> bounds_min{};
  std::array<double, 3> bounds_max{};
  std::array<double, 3> cube_min{};
  double cube_size = 0.0;
  double root_spacing = 0.0;
  std::uint32_t node_capacity = 0;
  IndexSource source;
  std::optional<std::uint32_t> class_version;
  std::vector<NodeEntry> nodes;

  bool operator==(const OctreeIndex&) const = default;
};

extern template struct JsonRecord<IndexSource>;
extern template struct JsonRecord<NodeEntry>;
extern template struct JsonRecord<OctreeIndex>;

}  // namespace corvane::common
