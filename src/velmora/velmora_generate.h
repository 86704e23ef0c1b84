// Status events of a splat generation: the payload the front end's splat
// panel reads while a splat is trained, cleaned and converted, and the send
// of one status.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/app_handle.h"

namespace corvane::velmora {

inline constexpr std::string_view kGenerateTarget = "corvane_lib::velmora::velmora_generate";
inline constexpr std::string_view kGenerationStatusEvent =
    "velmora_gaussian_splat_generation_status";

// One block of a splat trained in blocks.
struct BlockRef {
  std::uint32_t index = 0;
  std::uint32_t count = 0;
};

// The payload of "velmora_gaussian_splat_generation_status".
struct SplatGenerationStatus {
  // "preview" or "training".
  std::string phase = "training";
  // "splitting", "preview", "training", "trainingBlocks", "lod", "cleaning"
  // or "converting".
  std::string stage;
  std::uint64_t total_iterations = 0;
  // null in the payload when not finite.
  double elapsed_seconds = 0;
  std::optional<BlockRef> block;
  std::optional<std::uint64_t> done;
  std::optional<std::uint64_t> total;
  std::optional<double> progress;
  std::optional<double> remaining_seconds;

  // Keys in the order the front end expects.
  nlohmann::ordered_json ToJson() const;
};

// Sends a status of the training phase with the given stage, block and
// counts, no iterations and no estimate. Nothing without a handle; a failed
// send is logged.
void emit_generation_status(const common::AppHandleRef& app, std::string_view stage,
                            std::optional<BlockRef> block, std::optional<std::uint64_t> done,
                            std::optional<std::uint64_t> total, double elapsed_seconds);

}  // namespace corvane::velmora
