// The engine's flag profiles of feature extraction and matching. Each
// builder appends option and value pairs, each as its own argument, to an
// argument list under construction; the values follow the hardware tier,
// the multi-GPU decision and the chunk's device type.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/hardware_classification.h"
#include "src/common/project_chunk.h"

namespace corvane::quendar {

inline constexpr std::string_view kProfileTarget = "corvane_lib::quendar::quendar_profile";

using EngineArgs = std::vector<std::string>;

// SiftExtraction: max_num_features 8000 without a GPU, 16000 on a card
// below the minimum tier, 32000 otherwise; max_image_size 4096,
// max_num_orientations 4, use_multi_gpu.
void sift_extraction_flags(EngineArgs& args, const common::HardwareCapability& capability,
                           bool use_multi_gpu);
// SiftMatching: 3000 matches with a GPU, 1500 without.
void sift_matching_flags(EngineArgs& args, bool gpu_present, bool use_multi_gpu);
void two_view_geometry_flags(EngineArgs& args, std::string_view min_num_inliers,
                             std::string_view confidence);
void spatial_matching_flags(EngineArgs& args, const common::HardwareCapability& capability,
                            common::DeviceType device_type, bool use_multi_gpu);
void sequential_matching_flags(EngineArgs& args, const common::HardwareCapability& capability,
                               common::DeviceType device_type, bool use_multi_gpu,
                               const std::filesystem::path& vocab_tree);
void vocab_tree_matching_flags(EngineArgs& args, const common::HardwareCapability& capability,
                               common::DeviceType device_type, bool use_multi_gpu,
                               const std::filesystem::path& vocab_tree);
// The exhaustive profile: SiftMatching, TwoViewGeometry (30, 0.99), block
// size 50.
void exhaustive_matching_flags(EngineArgs& args, const common::HardwareCapability& capability,
                               bool use_multi_gpu);

}  // namespace corvane::quendar
