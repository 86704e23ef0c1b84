// Ground classification's progress lines. The engine's "classify_ground"
// command reports its progress as lines "QUENDAR:" followed by one JSON
// object {"task", "stage", "stage_idx", "num_stages", "progress", ...}; the
// runner hands the text after the marker to `parse_classify_progress`,
// which turns a report of the "classify_ground" task into the update sent
// as "pointcloud_classify_progress". Anything else is not recognised; the
// parser never reports a parse error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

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

}  // namespace corvane::pointcloud
