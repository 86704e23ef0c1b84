/*
 * Pins down the choice of matcher and the exact engine flags of the matching and extraction
 * profiles, without starting the engine. Each test walks a table of cases and compares whole
 * results, so a flag that is added, dropped, reordered or given another value fails the case. The
 * expected lists are assembled from shared blocks, which shows what the matchers have in common
 * and where a GPU or a sphere camera makes a difference.
 */
#include "src/quendar/quendar_matching.h"

#include <gtest/gtest.h>

#include "src/quendar/quendar_profile.h"

namespace corvane::quendar {
namespace {

// Flags the first with_gps images and leaves the rest at their default; with_gps must not exceed
// count, or the loop writes past the end.
std::vector<common::ImageExtractedInformation> Images(std::size_t count, std::size_t with_gps) {
  std::vector<common::ImageExtractedInformation> images(count);
  for (std::size_t i = 0; i < with_gps; ++i) images[i].has_geo_prior = true;
  return images;
}

TEST(MatchingTest, MatcherChoice) {
  using common::DeviceOrderType;
  struct Case {
    DeviceOrderType order;
    std::size_t cameras, images, gps;
    Matcher expected;
  };
  // The cases sit on both sides of each limit: 39 and 40 images, and shares of 0.995 (199 of 200)
  // and 0.985 (197 of 200). The empty chunk covers the zero share. The video cases show that order
  // wins: full GPS coverage still gives the sequential matcher, and two videos take the vocabulary
  // tree with only 10 images.
  const std::vector<Case> cases = {
      {DeviceOrderType::kUnordered, 1, 39, 0, Matcher::kExhaustive},
      {DeviceOrderType::kUnordered, 1, 40, 0, Matcher::kVocabTree},
      {DeviceOrderType::kUnordered, 1, 200, 199, Matcher::kSpatial},
      {DeviceOrderType::kUnordered, 1, 200, 197, Matcher::kVocabTree},
      {DeviceOrderType::kUnordered, 1, 0, 0, Matcher::kExhaustive},
      {DeviceOrderType::kVideoSequence, 1, 200, 200, Matcher::kSequential},
      {DeviceOrderType::kVideoSequence, 2, 10, 0, Matcher::kVocabTree},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_matcher(c.order, c.cameras, Images(c.images, c.gps)), c.expected)
        << c.images << " images, " << c.gps << " with GPS, " << c.cameras << " cameras";
  }
}

// Every profile's arguments in order, per GPU tier and for sphere chunks.
TEST(MatchingTest, ProfilesInOrder) {
  common::HardwareCapability gpu;
  gpu.gpu_present = true;
  gpu.gpu_classification = common::HardwareTier::kSupported;
  // Left at its defaults, this stands for the machine without a GPU.
  const common::HardwareCapability cpu;
  const std::vector<std::string> sift_gpu = {
      "--SiftMatching.max_num_matches", "3000", "--SiftMatching.use_multi_gpu", "1",
      "--SiftMatching.max_ratio", "0.85", "--SiftMatching.max_distance", "0.7",
      "--SiftMatching.cross_check", "1", "--SiftMatching.guided_matching", "1"};
  // The list without a GPU differs in two values only. Index 1 is the value of max_num_matches and
  // index 3 that of use_multi_gpu, so a flag inserted ahead of them in sift_gpu would shift both
  // indexes.
  std::vector<std::string> sift_cpu = sift_gpu;
  sift_cpu[1] = "1500";
  sift_cpu[3] = "0";
  // Only the inlier minimum and the confidence vary. The cases below expect 30 inliers for
  // exhaustive, 25 for vocabulary tree, 20 for spatial and 15 for sequential matching.
  const auto two_view = [](std::string inliers, std::string confidence) {
    return std::vector<std::string>{"--TwoViewGeometry.min_num_inliers", inliers,
                                    "--TwoViewGeometry.multiple_models", "0",
                                    "--TwoViewGeometry.compute_relative_pose", "0",
                                    "--TwoViewGeometry.max_error", "6.0",
                                    "--TwoViewGeometry.confidence", confidence,
                                    "--TwoViewGeometry.max_num_trials", "10000",
                                    "--TwoViewGeometry.min_inlier_ratio", "0.25"};
  };
  // Joins the blocks in the order given, which must be the order in which the profile appends
  // them, since whole vectors are compared.
  const auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // A sphere chunk turns quadratic overlap off and halves the loop detection period from 10 to 5;
  // the other values are the same for both.
  const auto sequential = [](bool sphere) {
    return std::vector<std::string>{
        "--SequentialMatching.overlap", "10",
        "--SequentialMatching.quadratic_overlap", sphere ? "0" : "1",
        "--SequentialMatching.loop_detection", "1",
        "--SequentialMatching.loop_detection_period", sphere ? "5" : "10",
        "--SequentialMatching.loop_detection_num_images", "50",
        "--SequentialMatching.loop_detection_num_nearest_neighbors", "1",
        "--SequentialMatching.loop_detection_num_checks", "256",
        "--SequentialMatching.loop_detection_num_images_after_verification", "0",
        "--SequentialMatching.loop_detection_max_num_features", "-1",
        "--SequentialMatching.vocab_tree_path", "/t.bin"};
  };
  // Shared by both vocabulary tree cases: a sphere chunk changes nothing here, only the two-view
  // confidence, which rises from 0.99 to 0.999.
  const std::vector<std::string> vocab = {
      "--VocabTreeMatching.vocab_tree_path", "/t.bin", "--VocabTreeMatching.num_images", "100",
      "--VocabTreeMatching.num_nearest_neighbors", "5", "--VocabTreeMatching.num_checks", "256",
      "--VocabTreeMatching.num_images_after_verification", "0",
      "--VocabTreeMatching.max_num_features", "-1"};
  // A sphere chunk looks at 30 neighbours instead of 50, within the same maximum distance.
  const auto spatial = [](bool sphere) {
    return std::vector<std::string>{"--SpatialMatching.is_gps", "1", "--SpatialMatching.ignore_z",
                                    "1", "--SpatialMatching.max_num_neighbors",
                                    sphere ? "30" : "50", "--SpatialMatching.max_distance", "120"};
  };
  using common::DeviceType;
  struct Case {
    Matcher matcher;
    bool with_gpu;
    DeviceType device;
    std::vector<std::string> expected;
  };
  // Each matcher appears once with a GPU and once without. For exhaustive matching the device
  // stays the same, as its profile does not use it; the other three pair the run without a GPU
  // with a sphere camera.
  const std::vector<Case> cases = {
      {Matcher::kExhaustive, true, DeviceType::kRgbDrone,
       join({sift_gpu, two_view("30", "0.99"), {"--ExhaustiveMatching.block_size", "50"}})},
      {Matcher::kExhaustive, false, DeviceType::kRgbDrone,
       join({sift_cpu, two_view("30", "0.99"), {"--ExhaustiveMatching.block_size", "50"}})},
      {Matcher::kSequential, true, DeviceType::kRgbCamera,
       join({sift_gpu, two_view("15", "0.99"), sequential(false)})},
      {Matcher::kSequential, false, DeviceType::kRgbSphere,
       join({sift_cpu, two_view("15", "0.99"), sequential(true)})},
      {Matcher::kVocabTree, true, DeviceType::kRgbDrone,
       join({sift_gpu, two_view("25", "0.99"), vocab})},
      {Matcher::kVocabTree, false, DeviceType::kRgbSphere,
       join({sift_cpu, two_view("25", "0.999"), vocab})},
      {Matcher::kSpatial, true, DeviceType::kRgbFisheye,
       join({sift_gpu, two_view("20", "0.99"), spatial(false)})},
      {Matcher::kSpatial, false, DeviceType::kRgbSphere,
       join({sift_cpu, two_view("20", "0.99"), spatial(true)})},
  };
  for (const Case& c : cases) {
    // with_gpu selects the capability and also serves as the multi-GPU switch, which is why
    // sift_gpu expects "1" for use_multi_gpu and sift_cpu "0".
    EXPECT_EQ(matcher_profile(c.matcher, c.with_gpu ? gpu : cpu, c.device, c.with_gpu, "/t.bin"),
              c.expected)
        << matcher_command(c.matcher) << " " << common::enum_name(c.device);
  }
}

TEST(MatchingTest, ExtractionFlagsPerTier) {
  struct Case {
    bool gpu;
    common::HardwareTier tier;
    bool multi;
    std::vector<std::string> expected;
  };
  // Only the feature limit and the multi-GPU value depend on the case; image size and orientations
  // are the same on every tier tested.
  const auto flags = [](std::string features, std::string multi) {
    return std::vector<std::string>{"--SiftExtraction.max_num_features", features,
                                    "--SiftExtraction.max_image_size", "4096",
                                    "--SiftExtraction.max_num_orientations", "4",
                                    "--SiftExtraction.use_multi_gpu", multi};
  };
  using common::HardwareTier;
  // The first case sets a supported tier but no GPU and still expects 8000 features, so the tier
  // counts only when a GPU is present. With one, the tier below supported gets 16000, while the
  // minimum and supported tiers share 32000.
  const std::vector<Case> cases = {
      {false, HardwareTier::kSupported, false, flags("8000", "0")},
      {true, HardwareTier::kBelowSupported, false, flags("16000", "0")},
      {true, HardwareTier::kMinimum, true, flags("32000", "1")},
      {true, HardwareTier::kSupported, false, flags("32000", "0")},
  };
  for (const Case& c : cases) {
    common::HardwareCapability capability;
    capability.gpu_present = c.gpu;
    capability.gpu_classification = c.tier;
    // A new list for each case, because the flags are appended to whatever it already holds.
    EngineArgs args;
    sift_extraction_flags(args, capability, c.multi);
    EXPECT_EQ(args, c.expected);
  }
}

}  // namespace
}  // namespace corvane::quendar
