/*
 * Works out how big a splat training run may get: its iteration counts, and the number of splats a
 * card can hold. splat_limit turns the memory left after the reserve into a splat count, sets it
 * against the count that fits one buffer, clamps the smaller of the two and logs the result with
 * the constraint behind it. The functions keep no state between calls.
 */
#include "src/velmora/velmora_profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/common/log.h"

namespace corvane::velmora {
namespace {

constexpr std::uint64_t kGiB = 1073741824;
constexpr std::uint64_t kReservedBytes = 3 * kGiB;
constexpr std::uint64_t kSingleBuffer = 2147483648;
constexpr std::uint32_t kGrowthTail = 7000;

}  // namespace

std::uint32_t total_iterations(common::SplatTrainingLevel level) {
  return level == common::SplatTrainingLevel::kIntensive ? 40000 : 25000;
}

std::uint32_t growth_stop_iteration(common::SplatTrainingLevel level) {
  // The subtraction is unsigned, so every total must stay above the tail or the result wraps.
  return total_iterations(level) - kGrowthTail;
}

std::uint32_t splat_limit(std::uint64_t gpu_memory, std::uint32_t sh_degree, bool lod_scoring) {
  const std::uint64_t n = (std::uint64_t{sh_degree} + 1) * (std::uint64_t{sh_degree} + 1);
  const double per_splat = static_cast<double>(48 * n + (lod_scoring ? 416 : 272)) * 1.3;
  // A card at or below the reserve gets 0 here instead of a wrapped, huge difference.
  const std::uint64_t usable = gpu_memory > kReservedBytes ? gpu_memory - kReservedBytes : 0;
  double fit = std::floor(static_cast<double>(usable) / per_splat);
  if (!std::isfinite(fit) || fit < std::numeric_limits<double>::min()) fit = 0;
  // Capped before the cast, because converting a double beyond the uint32 range is undefined.
  const auto memory_fit = static_cast<std::uint32_t>(
      std::min(fit, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
  const std::uint64_t divisor = 4 * std::max<std::uint64_t>(3 * n, 10);
  const std::uint64_t single_buffer_cap = divisor > kSingleBuffer ? 0 : kSingleBuffer / divisor;
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(std::min<std::uint64_t>(memory_fit, single_buffer_cap),
                                kSplatLimitFloor, kSplatLimitCeiling);
  std::string_view bound;
  if (memory_fit <= single_buffer_cap && memory_fit <= kSplatLimitCeiling) {
    bound = lod_scoring ? "memory incl. LOD scoring" : "memory";
  } else {
    // From n = 23 the buffer cap drops below the ceiling: 2147483648 / 276 gives 7780737, while n
    // = 22 still gives 8134407.
    bound = n >= 23 ? "single-buffer cap" : "per-run cap";
  }
  log::Info(kProfileTarget,
            "Splat limit for this run: {} splats (sh degree {}, {} planning bytes/splat{}, {:.2f} "
            "GB of {:.2f} GB usable, memory fits {}, bound by {})",
            limit, sh_degree, per_splat, lod_scoring ? " incl. LOD scoring" : "",
            static_cast<double>(usable) / static_cast<double>(kGiB),
            static_cast<double>(gpu_memory) / static_cast<double>(kGiB), memory_fit, bound);
  // Tests the fit before clamping, since limit itself can't fall below the floor.
  if (memory_fit < kSplatLimitFloor) {
    log::Warn(kProfileTarget,
              "Computed splat limit {} is below the {} floor — the run may exceed the memory this "
              "GPU actually has",
              memory_fit, kSplatLimitFloor);
  }
  return static_cast<std::uint32_t>(limit);
}

}  // namespace corvane::velmora
