#include "src/pointcloud/classification.h"

#include <limits>

#include <fmt/format.h>

namespace corvane::pointcloud {
namespace {

std::optional<std::int32_t> ReadI32(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  if (found->is_number_unsigned()) {
    auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
  }
  auto value = found->get<std::int64_t>();
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

std::optional<std::string> ReadString(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

nlohmann::ordered_json ToJson(const PointcloudClassifyProgress& progress) {
  nlohmann::ordered_json out;
  if (const auto* classify = std::get_if<ClassifyPhase>(&progress)) {
    out["phase"] = "classify";
    out["stage"] = classify->stage;
    out["stageIdx"] = classify->stage_idx;
    out["numStages"] = classify->num_stages;
    out["progress"] = classify->progress;
  } else {
    const auto& streams = std::get<StreamsPhase>(progress);
    out["phase"] = "streams";
    out["nodesDone"] = streams.nodes_done;
    out["nodesTotal"] = streams.nodes_total;
  }
  return out;
}

std::string DebugText(const PointcloudClassifyProgress& progress) {
  if (const auto* classify = std::get_if<ClassifyPhase>(&progress)) {
    return fmt::format("Classify {{ stage: {:?}, stage_idx: {}, num_stages: {}, progress: {} }}",
                       classify->stage, classify->stage_idx, classify->num_stages,
                       classify->progress);
  }
  const auto& streams = std::get<StreamsPhase>(progress);
  return fmt::format("Streams {{ nodes_done: {}, nodes_total: {} }}", streams.nodes_done,
                     streams.nodes_total);
}

std::optional<PointcloudClassifyProgress> parse_classification_line(std::string_view text) {
  // One JSON value; blanks around it are allowed, anything else fails.
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto task = ReadString(value, "task");
  auto stage = ReadString(value, "stage");
  auto stage_idx = ReadI32(value, "stage_idx");
  auto num_stages = ReadI32(value, "num_stages");
  auto progress = value.find("progress");
  if (!task || !stage || !stage_idx || !num_stages || progress == value.end() ||
      !progress->is_number()) {
    return std::nullopt;
  }
  if (*task != "classify_ground") return std::nullopt;
  return ClassifyPhase{*stage, *stage_idx, *num_stages, progress->get<double>()};
}

process::LineAnswer parse_classify_progress(std::string_view text) {
  auto update = parse_classification_line(text);
  if (!update) return process::LineAnswer::NotRecognised();
  return process::LineAnswer::MakeUpdate(process::Update{ToJson(*update), DebugText(*update)});
}

}  // namespace corvane::pointcloud
