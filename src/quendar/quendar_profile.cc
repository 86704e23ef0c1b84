/*
 * Builds the option lists for one feature extraction run or one matching run, appending to a
 * vector the caller owns and keeping no state of its own. Extraction has a single builder. Each of
 * the four matching strategies first calls sift_matching_flags, then two_view_geometry_flags, then
 * adds options under its own prefix. Existing arguments are neither cleared nor searched, so
 * calling two strategies on one list would repeat the shared options.
 */
#include "src/quendar/quendar_profile.h"

#include <initializer_list>
#include <utility>

#include "src/common/log.h"

namespace corvane::quendar {
namespace {

using Pairs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Copies each view into a string owned by args, so the pairs need to live only for the duration of
// the call. The option and its value stay adjacent: one pair such as max_ratio and 0.85 adds two
// elements.
void Append(EngineArgs& args, Pairs pairs) {
  for (const auto& [option, value] : pairs) {
    args.emplace_back(option);
    args.emplace_back(value);
  }
}

// Only kRgbSphere counts as a sphere; every other device type takes the non-sphere values in the
// builders that ask.
bool IsSphere(common::DeviceType device_type) {
  return device_type == common::DeviceType::kRgbSphere;
}

std::string_view MultiGpuValue(bool use_multi_gpu) { return use_multi_gpu ? "1" : "0"; }

}  // namespace

void sift_extraction_flags(EngineArgs& args, const common::HardwareCapability& capability,
                           bool use_multi_gpu) {
  std::string_view features = "32000";
  // Presence is tested before the tier, so a machine without a GPU gets 8000 whatever its
  // classification says.
  if (!capability.gpu_present) {
    features = "8000";
    log::Debug(kProfileTarget, "Configuring feature extraction for CPU (no GPU detected)");
  } else if (capability.gpu_classification == common::HardwareTier::kBelowSupported) {
    features = "16000";
    // The dash is written as UTF-8 bytes. The space after the last escape matters: without it the
    // "e" of "extracting" would be read as another hex digit of that escape.
    log::Warn(kProfileTarget,
              "GPU is below the minimum requirement of 8 GB VRAM \xE2\x80\x94 extracting fewer "
              "features");
  } else {
    log::Debug(kProfileTarget, "Configuring feature extraction for a supported GPU");
  }
  Append(args, {{"--SiftExtraction.max_num_features", features},
                {"--SiftExtraction.max_image_size", "4096"},
                {"--SiftExtraction.max_num_orientations", "4"}});
  log::Debug(kProfileTarget, "SiftExtraction.use_multi_gpu = {}", MultiGpuValue(use_multi_gpu));
  // The multi-GPU decision is passed on as the caller made it; gpu_present has no influence on it
  // here.
  Append(args, {{"--SiftExtraction.use_multi_gpu", MultiGpuValue(use_multi_gpu)}});
}

// Takes only the presence of a GPU, not its tier: a card below the supported tier still gets 3000
// matches, although its extraction is cut to 16000 features.
void sift_matching_flags(EngineArgs& args, bool gpu_present, bool use_multi_gpu) {
  Append(args, {{"--SiftMatching.max_num_matches", gpu_present ? "3000" : "1500"}});
  log::Debug(kProfileTarget, "SiftMatching.use_multi_gpu = {}", MultiGpuValue(use_multi_gpu));
  Append(args, {{"--SiftMatching.use_multi_gpu", MultiGpuValue(use_multi_gpu)},
                {"--SiftMatching.max_ratio", "0.85"},
                {"--SiftMatching.max_distance", "0.7"},
                {"--SiftMatching.cross_check", "1"},
                {"--SiftMatching.guided_matching", "1"}});
}

// The two parameters are what the strategies vary: the inlier minimum is 30 for exhaustive, 25 for
// vocabulary tree, 20 for spatial and 15 for sequential matching. Both are passed on as text
// without being parsed.
void two_view_geometry_flags(EngineArgs& args, std::string_view min_num_inliers,
                             std::string_view confidence) {
  Append(args, {{"--TwoViewGeometry.min_num_inliers", min_num_inliers},
                {"--TwoViewGeometry.multiple_models", "0"},
                {"--TwoViewGeometry.compute_relative_pose", "0"},
                {"--TwoViewGeometry.max_error", "6.0"},
                {"--TwoViewGeometry.confidence", confidence},
                {"--TwoViewGeometry.max_num_trials", "10000"},
                {"--TwoViewGeometry.min_inlier_ratio", "0.25"}});
}

void exhaustive_matching_flags(EngineArgs& args, const common::HardwareCapability& capability,
                               bool use_multi_gpu) {
  sift_matching_flags(args, capability.gpu_present, use_multi_gpu);
  two_view_geometry_flags(args, "30", "0.99");
  Append(args, {{"--ExhaustiveMatching.block_size", "50"}});
}

void spatial_matching_flags(EngineArgs& args, const common::HardwareCapability& capability,
                            common::DeviceType device_type, bool use_multi_gpu) {
  sift_matching_flags(args, capability.gpu_present, use_multi_gpu);
  two_view_geometry_flags(args, "20", "0.99");
  // The neighbour count drops from 50 to 30 for a sphere. This max_distance is separate from
  // SiftMatching.max_distance, which the shared builder has already set to 0.7; the prefix keeps
  // them apart.
  Append(args, {{"--SpatialMatching.is_gps", "1"},
                {"--SpatialMatching.ignore_z", "1"},
                {"--SpatialMatching.max_num_neighbors", IsSphere(device_type) ? "30" : "50"},
                {"--SpatialMatching.max_distance", "120"}});
}

void sequential_matching_flags(EngineArgs& args, const common::HardwareCapability& capability,
                               common::DeviceType device_type, bool use_multi_gpu,
                               const std::filesystem::path& vocab_tree) {
  const bool sphere = IsSphere(device_type);
  sift_matching_flags(args, capability.gpu_present, use_multi_gpu);
  two_view_geometry_flags(args, "15", "0.99");
  // The pairs below only view this string, so it has to live until Append has copied it. An empty
  // path still yields a value argument, an empty one, which keeps options and values paired.
  const std::string tree = vocab_tree.string();
  Append(args, {{"--SequentialMatching.overlap", "10"},
                {"--SequentialMatching.quadratic_overlap", sphere ? "0" : "1"},
                {"--SequentialMatching.loop_detection", "1"},
                {"--SequentialMatching.loop_detection_period", sphere ? "5" : "10"},
                {"--SequentialMatching.loop_detection_num_images", "50"},
                {"--SequentialMatching.loop_detection_num_nearest_neighbors", "1"},
                {"--SequentialMatching.loop_detection_num_checks", "256"},
                {"--SequentialMatching.loop_detection_num_images_after_verification", "0"},
                {"--SequentialMatching.loop_detection_max_num_features", "-1"},
                {"--SequentialMatching.vocab_tree_path", tree}});
}

void vocab_tree_matching_flags(EngineArgs& args, const common::HardwareCapability& capability,
                               common::DeviceType device_type, bool use_multi_gpu,
                               const std::filesystem::path& vocab_tree) {
  sift_matching_flags(args, capability.gpu_present, use_multi_gpu);
  // Here the device type changes the confidence, 0.999 for a sphere against 0.99 otherwise, while
  // the inlier minimum stays 25.
  two_view_geometry_flags(args, "25", IsSphere(device_type) ? "0.999" : "0.99");
  const std::string tree = vocab_tree.string();
  Append(args, {{"--VocabTreeMatching.vocab_tree_path", tree},
                {"--VocabTreeMatching.num_images", "100"},
                {"--VocabTreeMatching.num_nearest_neighbors", "5"},
                {"--VocabTreeMatching.num_checks", "256"},
                {"--VocabTreeMatching.num_images_after_verification", "0"},
                {"--VocabTreeMatching.max_num_features", "-1"}});
}

}  // namespace corvane::quendar
