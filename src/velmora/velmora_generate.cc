#include "src/velmora/velmora_generate.h"

#include <cmath>

#include "src/common/json_text.h"
#include "src/common/log.h"

namespace corvane::velmora {
namespace {

template <typename T>
nlohmann::ordered_json OrNull(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json SplatGenerationStatus::ToJson() const {
  nlohmann::ordered_json json;
  json["phase"] = phase;
  json["stage"] = stage;
  json["totalIterations"] = total_iterations;
  json["elapsedSeconds"] =
      std::isfinite(elapsed_seconds) ? nlohmann::ordered_json(elapsed_seconds) : nullptr;
  if (block) {
    json["block"] = {{"index", block->index}, {"count", block->count}};
  } else {
    json["block"] = nullptr;
  }
  json["done"] = OrNull(done);
  json["total"] = OrNull(total);
  json["progress"] = OrNull(progress);
  json["remainingSeconds"] = OrNull(remaining_seconds);
  return json;
}

void emit_generation_status(const common::AppHandleRef& app, std::string_view stage,
                            std::optional<BlockRef> block, std::optional<std::uint64_t> done,
                            std::optional<std::uint64_t> total, double elapsed_seconds) {
  if (!app) return;
  SplatGenerationStatus status;
  status.stage = std::string(stage);
  status.block = block;
  status.done = done;
  status.total = total;
  status.elapsed_seconds = elapsed_seconds;
  auto sent = app->Emit(kGenerationStatusEvent, common::PrintJson(status.ToJson()));
  if (!sent) log::Warn(kGenerateTarget, "Failed to emit splat training status: {}", sent.error());
}

}  // namespace corvane::velmora
