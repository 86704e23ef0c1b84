// The octree index of a point cloud, which the viewer streams node by node.
//
// Layout, beside the cloud "<name>":
//   <name>.pcidx/index.json         the manifest (common::OctreeIndex), last
//                                   file a build writes
//   <name>.pcidx/nodes/<key>.bin    one node blob per node ("PCND")
//   <name>.pcidx/class/<key>.bin    one class stream per node ("PCCL"),
//                                   written by the classification
//   <name>.pcidx/tmp/<key>.chunk    chunk files, only while a build runs
// A node key is "r" for the root and one digit 0..7 per level below it (bit
// 0 the upper half along x, bit 1 along y, bit 2 along z); keys go at most
// 20 levels deep. A key's cube starts as the root cube (`cubeMin`,
// `cubeSize`) and, per digit, halves its edge and moves its corner up by the
// new edge along the axes whose bit is set.
//
// Node blob (little endian, n points): "PCND", u16 version 1, u16 0, u32 n,
// u32 0; n x (u16 qx, qy, qz); zeros to a multiple of 4; n x (r, g, b);
// zeros to a multiple of 4; n x u32 source index (the vertex's position in
// the PLY). q = round((coordinate - corner) * 65535 / edge), limited to
// 0..65535, so coordinate = corner + q * edge / 65535.
// Class stream: "PCCL", u16 version 1, u16 0, u32 n, u32 class version; n
// class bytes in the blob's point order.
// Chunk record (20 bytes): f32 x, y, z; r, g, b, 0; u32 source index.
//
// `build_index` reads the cloud twice (bounds, then distribution into the
// coarse levels and the chunks of depth D), splits chunks of more than
// 6,000,000 points, and builds the chunks' subtrees on up to four workers.
// Each coarse node keeps at most `node_capacity` points, one per cell of a
// 128^3 sampling grid over its cube; every finite point lands in exactly one
// node. Cancellation, wherever it is noticed, fails with exactly
// `kCancelled`. An old index folder is removed first and the manifest is
// written last, so until a build completes the index reads as missing.
//
// Every failure is one text naming the step, the path and the system error
// ("Failed to create <path>: <error>").
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/octree_index_records.h"
#include "src/pointcloud/ply.h"

namespace corvane::pointcloud {

// The text of every cancelled point-cloud operation.
inline constexpr std::string_view kCancelled = "__pointcloud_index_cancelled__";

// True once the job has been cancelled; callable from any thread.
using CancelCheck = std::function<bool()>;

}  // namespace corvane::pointcloud

namespace corvane::pointcloud::index_build {

inline constexpr std::string_view kTarget = "corvane_lib::pointcloud::index_build";
inline constexpr std::uint32_t kManifestVersion = 2;
inline constexpr std::uint64_t kNodeCapacity = 50000;
inline constexpr std::uint64_t kChunkSplitThreshold = 6000000;
inline constexpr std::size_t kMaxDepth = 20;

// ---- Paths ---------------------------------------------------------------

// The index folder of the cloud at `ply_path`; none when the path has no
// file name.
std::optional<std::filesystem::path> index_dir_path(const std::filesystem::path& ply_path);
// The same, with "<path>/.pcidx" for a path without a file name.
std::filesystem::path index_folder(const std::filesystem::path& cloud);
std::filesystem::path index_json_path(const std::filesystem::path& cloud);
std::filesystem::path nodes_dir_path(const std::filesystem::path& cloud);
std::filesystem::path class_dir_path(const std::filesystem::path& cloud);

// The cloud's file as the manifest records it; "Failed to stat <path>: <e>".
std::expected<common::IndexSource, std::string> stat_file(const std::filesystem::path& cloud);

// Removes `path` with everything under it when it exists (a link as the
// link, never its target); "Failed to remove <path>: <e>".
std::expected<void, std::string> remove_if_exists(const std::filesystem::path& path);

// ---- Keys and cubes ------------------------------------------------------

struct Cube {
  std::array<double, 3> corner{};
  double edge = 0.0;
};
Cube node_cube(const std::array<double, 3>& root_corner, double root_edge, std::string_view key);
// "r" and `depth` digits, the most significant bit of each cell coordinate
// first.
std::string cell_key(std::uint64_t x, std::uint64_t y, std::uint64_t z, std::size_t depth);

// For each name of `names`, in order, the mask whose bit k is set when
// `names` also holds that name followed by the digit k.
std::vector<std::uint8_t> attribute_suffix_masks(std::span<const std::string> names);

// ---- Node files ----------------------------------------------------------

std::expected<void, std::string> write_node_blob(const std::filesystem::path& path,
                                                 std::span<const CloudPoint> points,
                                                 const std::array<double, 3>& corner, double edge);
// The node's source indices.
std::expected<std::vector<std::uint32_t>, std::string> read_node_blob(
    const std::filesystem::path& path);
std::expected<void, std::string> write_class_stream(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> codes,
                                                    std::uint32_t class_version);
void push_chunk_record(const CloudPoint& point, std::vector<unsigned char>& bytes);

// ---- Manifest ------------------------------------------------------------

// Writes the manifest as compact text through "<name>.json.tmp" and one
// rename, so a reader sees the old or the new manifest, never a part.
std::expected<void, std::string> write_index_manifest(const common::OctreeIndex& manifest,
                                                      const std::filesystem::path& path);
// Reads a manifest; a key repeated within one object is refused. "Failed to
// read <path>: <e>" or "Failed to parse <path>: <e>".
std::expected<common::OctreeIndex, std::string> read_index_manifest(
    const std::filesystem::path& path);

// ---- Status --------------------------------------------------------------

enum class IndexState : std::uint8_t { kMissing, kStale, kUnsupported, kReady };

struct IndexStatus {
  IndexState state = IndexState::kMissing;
  std::optional<std::uint32_t> version;
  std::optional<std::uint64_t> point_count;
  std::string index_path;
  std::string node_path_template;
  std::string class_path_template;

  nlohmann::ordered_json to_json() const;
};

// Never fails: missing (no readable manifest), unsupported (version not
// 2), stale (the cloud's size or modification time differ, or it cannot be
// examined) or ready.
IndexStatus open_index(const std::filesystem::path& cloud);

// ---- Build ---------------------------------------------------------------

struct IndexBuildProgress {
  enum class Stage : std::uint8_t { kScan, kChunk, kNodes };
  Stage stage = Stage::kScan;
  // kScan, kChunk: points, totalPoints; kNodes: nodesBuilt, groupsDone,
  // groupsTotal.
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;

  // {"stage": "indexScan" | "indexChunk" | "indexNodes", ...}.
  nlohmann::ordered_json to_json() const;
  bool operator==(const IndexBuildProgress&) const = default;
};

// Callable from any thread.
using IndexProgressSink = std::function<void(const IndexBuildProgress&)>;

struct BuildOptions {
  std::optional<std::array<double, 3>> enu_origin;
  std::uint64_t node_capacity = kNodeCapacity;
};

struct BuildSummary {
  std::uint64_t point_count = 0;
  std::uint64_t node_count = 0;
  double cube_size = 0.0;
  double root_spacing = 0.0;
};

// The depth of the chunks for a cloud of `count` points: the smallest D <= 3
// with count / 8^D <= 2,000,000.
std::size_t chunk_depth(std::uint64_t count);

std::expected<BuildSummary, std::string> build_index(const std::filesystem::path& cloud,
                                                     const BuildOptions& options,
                                                     const CancelCheck& cancelled,
                                                     const IndexProgressSink& progress);

// The processors this process may run on (its CPU affinity); 0 when that
// cannot be learnt.
std::size_t available_threads();

}  // namespace corvane::pointcloud::index_build
