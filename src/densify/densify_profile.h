// The engine option profiles of the densification runs: the patch-match
// stereo profile (40 options) and the stereo fusion profile (9 options),
// appended to an engine command under construction as option/value pairs.
//
// Every value is a constant of its profile except four: the in-memory cache
// size of both profiles, which follows the machine's total memory
// (`ram_cache_gigabytes`); the multi-GPU switch; the two sub-pixel passes,
// on for `DensifyRefinement::kSubpixel`; and the detail restore, on for
// `DensifyMode::kFine`. Values are written exactly as the engine expects
// them ("1.0", not "1"; "use_upsample_reseed" takes the number "0").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/hardware_classification.h"
#include "src/common/project_chunk.h"

namespace corvane::densify {

inline constexpr std::string_view kProfileTarget = "corvane_lib::densify::densify_profile";

// floor(0.85 × total memory in GiB), at least 1.
std::uint64_t ram_cache_gigabytes(std::uint64_t total_ram_bytes);

// Appends the "--PatchMatchStereo.*" options.
void patch_match_flags(std::vector<std::string>& command,
                       const common::HardwareCapability& capability, bool use_multi_gpu,
                       common::DensifyRefinement refinement, common::DensifyMode mode);

// Appends the "--StereoFusion.*" options.
void fusion_flags(std::vector<std::string>& command, const common::HardwareCapability& capability);

}  // namespace corvane::densify
