/*
 * Checks the option lists as plain vectors of strings, without starting the engine. `WithRam`
 * makes a machine of a given size, the profile functions fill a command, and `Options` turns the
 * pairs into a map for lookup by name. Positions, counts and exact spellings are checked beside
 * the map, since a map would hide order and repeats. Log lines are checked through a capture
 * opened before the calls.
 */
#include "src/densify/densify_profile.h"

#include <gtest/gtest.h>

#include <map>

#include "src/common/log.h"

namespace corvane::densify {
namespace {

using common::DensifyMode;
using common::DensifyRefinement;

// Option name to value; the profiles never repeat an option.
std::map<std::string, std::string> Options(const std::vector<std::string>& command) {
  std::map<std::string, std::string> options;
  // Pairs are taken from index 0, so a caller must cut off program and subcommand first. Writing
  // `i + 1 < size()` avoids the unsigned wrap of `size() - 1` on an empty command and ignores an
  // unpaired last element.
  for (std::size_t i = 0; i + 1 < command.size(); i += 2) options[command[i]] = command[i + 1];
  return options;
}

// Only the memory total is set, as it is the one field the profiles read.
common::HardwareCapability WithRam(std::uint64_t bytes) {
  common::HardwareCapability capability;
  capability.total_ram_bytes = bytes;
  return capability;
}

TEST(DensifyProfileTest, CacheSizeFollowsTheMachinesMemory) {
  struct Case {
    std::uint64_t ram;
    std::string cache;
  };
  // 32, 16 and 64 GiB give 27.2, 13.6 and 54.4, all rounded down. The last two rows sit around the
  // step from 1 to 2: about 2.35 GiB gives 1.9975 and stays at 1, while 2.4 GiB gives 2.04. Zero
  // memory checks the lower bound.
  const std::vector<Case> cases = {
      {34359738368ull, "27"},  {17179869184ull, "13"}, {68719476736ull, "54"},
      {0, "1"},                {2523293286ull, "1"},  {2576980378ull, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ram);
    // A new capture for each case keeps a message of an earlier case from satisfying the checks of
    // this one.
    log::Capture capture;
    std::vector<std::string> stereo, fusion;
    patch_match_flags(stereo, WithRam(c.ram), false, DensifyRefinement::kPixel,
                      DensifyMode::kNormal);
    fusion_flags(fusion, WithRam(c.ram));
    EXPECT_EQ(Options(stereo)["--PatchMatchStereo.cache_size"], c.cache);
    EXPECT_EQ(Options(fusion)["--StereoFusion.cache_size"], c.cache);
    EXPECT_TRUE(capture.Contains(log::Level::kInfo,
                                 "PatchMatchStereo.cache_size set to " + c.cache + " GB (0.85 * " +
                                     std::to_string(c.ram) + " bytes total RAM)"));
    EXPECT_TRUE(capture.Contains(log::Level::kInfo, "StereoFusion.cache_size set to " + c.cache));
  }
}

TEST(DensifyProfileTest, RefinementModeAndMultiGpuSwitches) {
  struct Case {
    DensifyRefinement refinement;
    DensifyMode mode;
    bool multi_gpu;
    std::string subpixel, detail, multi, log;
  };
  // The two rows are opposites in all three switches, so each switch is seen both on and off, and
  // a value wired to the wrong parameter shows up.
  const std::vector<Case> cases = {
      {DensifyRefinement::kSubpixel, DensifyMode::kNormal, false, "true", "false", "false",
       "PatchMatchStereo refinement=Subpixel (subpixel passes: true)"},
      {DensifyRefinement::kPixel, DensifyMode::kFine, true, "false", "true", "true",
       "PatchMatchStereo refinement=Pixel (subpixel passes: false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    log::Capture capture;
    // Starts with two elements to show that the options are appended and the existing ones keep
    // their place.
    std::vector<std::string> command = {"quendar", "patch_match_stereo"};
    patch_match_flags(command, WithRam(1ull << 34), c.multi_gpu, c.refinement, c.mode);
    // 40 options make 80 elements. This is an assertion that stops the test, because the lines
    // below index into the vector.
    ASSERT_EQ(command.size(), 2u + 80u);
    EXPECT_EQ(command[2], "--PatchMatchStereo.use_multi_gpu");
    EXPECT_EQ(command[3], c.multi);
    const auto options = Options({command.begin() + 2, command.end()});
    // A repeated name would overwrite its map entry and lower this count, so 40 here together with
    // 80 elements above proves the names distinct.
    EXPECT_EQ(options.size(), 40u);
    EXPECT_EQ(options.at("--PatchMatchStereo.subpixel_refine_photometric"), c.subpixel);
    EXPECT_EQ(options.at("--PatchMatchStereo.subpixel_refine_geometric"), c.subpixel);
    EXPECT_EQ(options.at("--PatchMatchStereo.use_detail_restore"), c.detail);
    EXPECT_TRUE(capture.Contains(log::Level::kInfo, c.log));
  }
}

TEST(DensifyProfileTest, ValuesAreWrittenAsTheEngineReadsThem) {
  std::vector<std::string> stereo, fusion;
  patch_match_flags(stereo, WithRam(1ull << 34), false, DensifyRefinement::kPixel,
                    DensifyMode::kNormal);
  fusion_flags(fusion, WithRam(1ull << 34));
  // The 40th name stands at index 2 * 39 = 78, so this pins the last option of the profile.
  EXPECT_EQ(stereo[78], "--PatchMatchStereo.upsample_reseed_bad");
  const auto options = Options(stereo);
  EXPECT_EQ(options.at("--PatchMatchStereo.min_triangulation_angle"), "1.0");
  EXPECT_EQ(options.at("--PatchMatchStereo.geom_consistency_max_cost"), "4.0");
  EXPECT_EQ(options.at("--PatchMatchStereo.use_upsample_reseed"), "0");
  EXPECT_EQ(options.at("--PatchMatchStereo.upsample_min_normal_coherence"), "0.8");
  // Compares the complete fusion command, order included. The cache of "13" comes from 16 GiB.
  EXPECT_EQ(fusion, (std::vector<std::string>{
                        "--StereoFusion.min_num_pixels", "4", "--StereoFusion.max_num_pixels",
                        "10000", "--StereoFusion.max_traversal_depth", "100",
                        "--StereoFusion.max_reproj_error", "2.0", "--StereoFusion.max_depth_error",
                        "0.01", "--StereoFusion.max_normal_error", "10.0",
                        "--StereoFusion.check_num_images", "50", "--StereoFusion.cache_size",
                        "13", "--StereoFusion.use_cache", "false"}));
}

}  // namespace
}  // namespace corvane::densify
