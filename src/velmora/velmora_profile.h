// How large a splat training run may grow: the training levels and the
// splat limit that a card's memory and the spherical-harmonics degree
// allow.
//
// The limit plans (48·n + 272) × 1.3 bytes per splat, n = (degree + 1)²
// (416 instead of 272 with level-of-detail scoring), against the card's
// memory less 3 GiB kept for the renderer and the system, and never more
// than one 2 GiB buffer holds of the largest per-splat array. It is held
// between 250,000 and 8,000,000 splats; a card too small for the floor
// still gets the floor, with a warning.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/common/command_enums.h"

namespace corvane::velmora {

inline constexpr std::string_view kProfileTarget = "corvane_lib::velmora::velmora_profile";

inline constexpr std::uint32_t kSplatLimitFloor = 250000;
inline constexpr std::uint32_t kSplatLimitCeiling = 8000000;

// 25,000 iterations for "balanced", 40,000 for "intensive".
std::uint32_t total_iterations(common::SplatTrainingLevel level);
// Growth stops 7,000 iterations before the end.
std::uint32_t growth_stop_iteration(common::SplatTrainingLevel level);

// The largest splat count of one run on a card of `gpu_memory` bytes
// (logged with the constraint that binds it).
std::uint32_t splat_limit(std::uint64_t gpu_memory, std::uint32_t sh_degree, bool lod_scoring);

}  // namespace corvane::velmora
