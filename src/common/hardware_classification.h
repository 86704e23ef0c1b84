// How capable the machine is: the classification of the start-up hardware
// probe into a `HardwareCapability`, and the per-job decision whether a
// multi-GPU request is honoured. Both are pure functions of their
// arguments; their only side effect is the log lines named below (target
// "corvane_lib::common::hardware_classification").
//
// classify_gpus, with n cards:
// - no cards: GPU tier BelowSupported, no CUDA, no multi-GPU;
// - vendor ids differ from the first card's: no multi-GPU, one info line
//   listing every card as "<name> [0x10de]";
// - n >= 2 of one vendor: multi-GPU (different models only warn);
// - CUDA only when every card has it; a card's tier from its memory rounded
//   to whole GiB (16: Supported, 8: Minimum); the weakest card decides;
// - machine tier: the lower of the core tier (12, 4) and the unrounded
//   memory tier (32 GiB, 16 GiB).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/common/hardware_info.h"

namespace corvane::common {

inline constexpr std::string_view kClassificationTarget =
    "corvane_lib::common::hardware_classification";

// Tiers from weakest to strongest; the lower of two is the weaker one.
enum class HardwareTier : std::uint8_t { kBelowSupported, kMinimum, kSupported };

// "belowSupported", "minimum", "supported".
std::string_view tier_json(HardwareTier tier);
// "BelowSupported", "Minimum", "Supported".
std::string_view tier_name(HardwareTier tier);

struct HardwareCapability {
  bool supports_cuda = false;
  bool multiple_gpu_available = false;
  bool gpu_present = false;
  bool gpu_probe_failed = false;
  HardwareTier gpu_classification = HardwareTier::kBelowSupported;
  HardwareTier hardware_classification = HardwareTier::kBelowSupported;
  std::uint64_t total_ram_bytes = 0;

  // {"supportsCuda":...,"totalRamBytes":N}: compact, keys in field order.
  std::string to_json() const;
  // HardwareCapability { supports_cuda: true, ..., total_ram_bytes: N }
  std::string debug_text() const;

  bool operator==(const HardwareCapability&) const = default;
};

HardwareCapability classify_gpus(const HardwareInfo& info);

// A job needs more than this many images for multi-GPU work.
inline constexpr std::uint64_t MULTI_GPU_MIN_IMAGES = 25;

// Whether a job's multi-GPU request is honoured (reasons logged at info).
bool use_multi_gpu(bool requested, std::uint64_t image_count,
                   const HardwareCapability& capability);

}  // namespace corvane::common
