// Ground classification: the engine's progress lines, the classification
// sidecar beside a cloud with its class streams in the cloud's index (see
// the second half of this file), and the four classification commands.
//
// Progress lines. The engine's "classify_ground"
// command reports its progress as lines "QUENDAR:" followed by one JSON
// object {"task", "stage", "stage_idx", "num_stages", "progress", ...}; the
// runner hands the text after the marker to `parse_classify_progress`,
// which turns a report of the "classify_ground" task into the update sent
// as "pointcloud_classify_progress". Anything else is not recognised; the
// parser never reports a parse error.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/webview/host.h"
#include "src/command/command_args.h"
#include "src/common/app_handle.h"
#include "src/common/octree_index_records.h"
#include "src/pointcloud/index_build.h"
#include "src/process/subprocess_runner.h"

namespace corvane::pointcloud {

// A progress update of the classification, a choice tagged by "phase".
struct ClassifyPhase {
  std::string stage;
  std::int32_t stage_idx = 0;
  std::int32_t num_stages = 0;
  double progress = 0.0;
};
struct StreamsPhase {
  std::uint64_t nodes_done = 0;
  std::uint64_t nodes_total = 0;
};
using PointcloudClassifyProgress = std::variant<ClassifyPhase, StreamsPhase>;

// {"phase":"classify","stage":..,"stageIdx":..,"numStages":..,"progress":..}
// or {"phase":"streams","nodesDone":..,"nodesTotal":..}.
nlohmann::ordered_json ToJson(const PointcloudClassifyProgress& progress);
// The update's text for the trace log.
std::string DebugText(const PointcloudClassifyProgress& progress);

// The update for a text that holds exactly one JSON object with all five
// keys of the right types and the task "classify_ground" (blanks around it
// are allowed); nothing otherwise.
std::optional<PointcloudClassifyProgress> parse_classification_line(std::string_view text);

// The classification run's line handler.
process::LineAnswer parse_classify_progress(std::string_view text);

// ---------------------------------------------------------------------------
// The classification sidecar "<cloud name>.class" beside the cloud (the
// header of class_file.h, then one class byte per vertex in file order), and
// its per-node class streams in the cloud's index ("class/<key>.bin").
//
// `sync_class_streams` works on a ready index only. With a sidecar it cuts
// one stream per manifest node into "class.tmp", moves that folder onto
// "class" once every node succeeded and records the sidecar's class version
// in the manifest; without one it removes stale streams and clears the
// version. A failed cut leaves "class" and the manifest as they were and
// removes "class.tmp". Folders are removed without following links.

inline constexpr std::string_view kClassificationTarget = "corvane_lib::pointcloud::classification";

struct ClassificationSidecar {
  std::uint64_t point_count = 0;
  std::uint32_t class_version = 0;
  std::vector<std::uint8_t> codes;
};

// Whether the cloud's sidecar exists (its metadata can be read).
bool has_classification(const std::filesystem::path& cloud);

// The sidecar at `path`, which must classify `expected_points` points.
std::expected<ClassificationSidecar, std::string> read_classification(
    const std::filesystem::path& path, std::uint64_t expected_points);

struct ClassCount {
  std::uint8_t code = 0;
  std::uint64_t count = 0;
  bool operator==(const ClassCount&) const = default;
};
// {code, count} for every counter above zero, ascending by code.
std::vector<ClassCount> class_counts(const std::array<std::uint64_t, 256>& counters);

enum class ClassificationState : std::uint8_t { kMissing, kInvalid, kReady };

struct ClassificationStatus {
  ClassificationState state = ClassificationState::kMissing;
  std::optional<std::uint32_t> class_version;
  std::vector<ClassCount> counts;
  std::string sidecar_path;
  bool streams_ready = false;
  std::optional<std::string> reason;

  nlohmann::ordered_json to_json() const;
};

// Never fails; an unreadable or mismatched sidecar is "invalid" (logged as a
// warning).
ClassificationStatus classification_status(const std::filesystem::path& cloud);

// (nodes done, nodes total); callable from any thread.
using StreamsProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// None when nothing was cut, else the class version now in the manifest.
std::expected<std::optional<std::uint32_t>, std::string> sync_class_streams(
    const std::filesystem::path& cloud, const CancelCheck& cancelled,
    const StreamsProgress& progress);

// Cuts the streams of every node of `manifest` into `target`, on
// min(max(nodes, 1), hardware threads) workers; the calling thread watches
// for an error or a cancel every 50 ms.
std::expected<void, std::string> build_class_streams(const std::filesystem::path& cloud,
                                                     const common::OctreeIndex& manifest,
                                                     std::span<const std::uint8_t> codes,
                                                     std::uint32_t class_version,
                                                     const std::filesystem::path& target,
                                                     const CancelCheck& cancelled,
                                                     const StreamsProgress& progress);

// The worker count of `build_class_streams` for `nodes` nodes and
// `hardware_threads` (0: unknown, taken as 4).
std::size_t class_stream_workers(std::size_t nodes, std::size_t hardware_threads);

// The class version after `previous` (none: no readable sidecar): the
// engine takes a signed 32-bit version, so it wraps to 1 past 2147483647.
std::uint32_t next_class_version(std::optional<std::uint32_t> previous);

// The commands (rows "pointcloud_classify_ground", "pointcloud_class_build",
// "pointcloud_class_status", "pointcloud_class_debug_synthetic").
void pointcloud_classify_ground(const common::AppHandleRef& app, ::platform::webview::Call& call,
                                command::DecodedArgs& args);
void pointcloud_class_build(const common::AppHandleRef& app, ::platform::webview::Call& call,
                            command::DecodedArgs& args);
void pointcloud_class_status(const common::AppHandleRef& app, ::platform::webview::Call& call,
                             command::DecodedArgs& args);
void pointcloud_class_debug_synthetic(const common::AppHandleRef& app,
                                      ::platform::webview::Call& call, command::DecodedArgs& args);

}  // namespace corvane::pointcloud
