/*
 * Turns the probed cards, cores and memory into tiers and flags, then settles a job's multi-GPU
 * request from one of those flags. classify_gpus starts from a result that promises nothing and
 * raises it as far as the cards allow; use_multi_gpu reads just multiple_gpu_available from that
 * result. The text forms print the same fields in the same order, and no state is kept between
 * calls.
 */
#include "src/common/hardware_classification.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "src/common/log.h"

namespace corvane::common {
namespace {

// A double, so that dividing a byte count by it keeps the fraction.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Both bounds are inclusive and `minimum` must not exceed `supported`. With bounds 4 and 12, a
// value of 11 gives kMinimum and 12 gives kSupported.
HardwareTier TierAtLeast(double value, double minimum, double supported) {
  if (value >= supported) return HardwareTier::kSupported;
  if (value >= minimum) return HardwareTier::kMinimum;
  return HardwareTier::kBelowSupported;
}

// The width of 6 in the format counts the "0x", so ids are padded to four hex digits: 4318 prints
// as 0x10de and 16 as 0x0010.
std::string JoinCards(const std::vector<ConnectedGpu>& cards, bool with_vendor) {
  std::vector<std::string> parts;
  for (const ConnectedGpu& card : cards) {
    parts.push_back(with_vendor ? fmt::format("{} [{:#06x}]", card.name, card.vendor_id)
                                : card.name);
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

std::string_view tier_json(HardwareTier tier) {
  switch (tier) {
    case HardwareTier::kBelowSupported: return "belowSupported";
    case HardwareTier::kMinimum: return "minimum";
    case HardwareTier::kSupported: return "supported";
  }
  // Reached only by a value outside the enumerators, which is treated as the weakest tier.
  return "belowSupported";
}

std::string_view tier_name(HardwareTier tier) {
  switch (tier) {
    case HardwareTier::kBelowSupported: return "BelowSupported";
    case HardwareTier::kMinimum: return "Minimum";
    case HardwareTier::kSupported: return "Supported";
  }
  return "BelowSupported";
}

// Doubled braces print as single ones. The tier texts are fixed words, so nothing here needs JSON
// escaping.
std::string HardwareCapability::to_json() const {
  return fmt::format(
      "{{\"supportsCuda\":{},\"multipleGpuAvailable\":{},\"gpuPresent\":{},"
      "\"gpuProbeFailed\":{},\"gpuClassification\":\"{}\",\"hardwareClassification\":\"{}\","
      "\"totalRamBytes\":{}}}",
      supports_cuda, multiple_gpu_available, gpu_present, gpu_probe_failed,
      tier_json(gpu_classification), tier_json(hardware_classification), total_ram_bytes);
}

std::string HardwareCapability::debug_text() const {
  return fmt::format(
      "HardwareCapability {{ supports_cuda: {}, multiple_gpu_available: {}, gpu_present: {}, "
      "gpu_probe_failed: {}, gpu_classification: {}, hardware_classification: {}, "
      "total_ram_bytes: {} }}",
      supports_cuda, multiple_gpu_available, gpu_present, gpu_probe_failed,
      tier_name(gpu_classification), tier_name(hardware_classification), total_ram_bytes);
}

HardwareCapability classify_gpus(const HardwareInfo& info) {
  const std::vector<ConnectedGpu>& cards = info.dedicated_connected_gpu;
  HardwareCapability capability;
  if (!cards.empty()) {
    const bool one_vendor = std::all_of(cards.begin(), cards.end(), [&](const ConnectedGpu& c) {
      return c.vendor_id == cards.front().vendor_id;
    });
    if (!one_vendor) {
      log::Info(kClassificationTarget,
                "Multi-GPU unavailable: the {} cards in this machine report different vendor "
                "ids ({})",
                cards.size(), JoinCards(cards, true));
    } else if (cards.size() >= 2) {
      capability.multiple_gpu_available = true;
      const bool one_model = std::all_of(cards.begin(), cards.end(), [&](const ConnectedGpu& c) {
        return c.name == cards.front().name;
      });
      // The level is checked first so that the card list is not joined when warnings are off.
      if (!one_model && log::Enabled(log::Level::kWarn)) {
        log::Warn(kClassificationTarget,
                  "Multi-GPU available across cards of different models ({}). Work is "
                  "dispatched across all of them, so the slowest card sets the pace and the "
                  "smallest one sets the memory budget",
                  JoinCards(cards, false));
      }
    }
    // Starts from the best result, which the loop can only lower. Without cards this block is
    // skipped and the weakest defaults stand.
    capability.supports_cuda = true;
    capability.gpu_classification = HardwareTier::kSupported;
    for (const ConnectedGpu& card : cards) {
      capability.supports_cuda = capability.supports_cuda && card.supports_cuda;
      // Rounding lets a card that reports slightly less than its nominal size keep its tier: 7.5
      // GiB becomes 8 and gives kMinimum, while one byte less becomes 7 and falls below it.
      const double gib = std::round(static_cast<double>(card.total_vram) / kGiB);
      capability.gpu_classification =
          std::min(capability.gpu_classification, TierAtLeast(gib, 8, 16));
    }
  }
  const HardwareTier cores = TierAtLeast(static_cast<double>(info.cpu_cores), 4, 12);
  // Not rounded, unlike card memory: one byte short of 16 GiB is already kBelowSupported.
  const HardwareTier memory = TierAtLeast(static_cast<double>(info.total_ram) / kGiB, 16, 32);
  // std::min picks the weaker tier because the enumerators are declared from weakest to strongest.
  capability.hardware_classification = std::min(cores, memory);
  capability.gpu_present = !cards.empty();
  capability.gpu_probe_failed = info.gpu_probe_failed;
  capability.total_ram_bytes = info.total_ram;
  return capability;
}

bool use_multi_gpu(bool requested, std::uint64_t image_count,
                   const HardwareCapability& capability) {
  if (!requested) return false;
  if (capability.multiple_gpu_available) {
    // Strictly more: 25 images are refused and 26 accepted.
    if (image_count > MULTI_GPU_MIN_IMAGES) return true;
    log::Info(kClassificationTarget, "Ignoring multi_gpu flag: only {} images (<= {} threshold)",
              image_count, MULTI_GPU_MIN_IMAGES);
    return false;
  }
  log::Info(kClassificationTarget,
            "Ignoring multi_gpu flag: no two usable GPUs on this machine (identical dedicated "
            "cards are required)");
  return false;
}

}  // namespace corvane::common
