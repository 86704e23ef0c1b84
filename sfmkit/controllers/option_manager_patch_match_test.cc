/*
 * Pins down how the PatchMatchStereo options look and behave on the command line. One test
 * registers the group on a fresh manager and compares each option's position, name, type label and
 * default text with a table. The other sends values through ParseWords and reads them back from
 * the manager's patch_match_stereo record. Registration has to come before parsing, because a name
 * that was never registered makes the whole parse fail. The second test also relies on that to
 * show that four names have no option.
 */
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "sfmkit/controllers/option_manager.h"

namespace sfmkit {
namespace {

// The words are taken by value because the parser wants mutable char pointers. This local copy
// owns the characters until Parse returns.
bool ParseWords(OptionManager* manager, std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  // A C argument vector ends with a null pointer that argc does not count, so the size passed on
  // is that of words, not argv.
  argv.push_back(nullptr);
  return manager->Parse(static_cast<int>(words.size()), argv.data());
}

TEST(OptionManagerPatchMatchStereo, OptionsInOrderWithTypesAndDefaults) {
  OptionManager manager;
  // A new manager already carries options of its own. Counting them first lets the table start at
  // index 0 whatever their number is.
  const size_t num_before = manager.app->get_options().size();
  manager.AddPatchMatchStereoOptions();
  manager.AddPatchMatchStereoOptions();  // a second registration does nothing
  struct Label {
    const char* field;
    const char* type;
    const char* default_text;
  };
  // Rows stand in registration order, so an option added in the middle of the group needs its row
  // at the same place.
  const std::vector<Label> expected = {
      {"max_image_size", "INT", "-1"},
      {"use_multi_gpu", "BOOLEAN", "0"},
      {"depth_min", "FLOAT", "-1"},
      {"depth_max", "FLOAT", "-1"},
      {"window_radius", "INT", "2"},
      {"window_step", "INT", "1"},
      {"sigma_spatial", "FLOAT", "-1"},
      {"sigma_color", "FLOAT", "0.2"},
      {"ncc_sigma", "FLOAT", "0.6"},
      {"min_triangulation_angle", "FLOAT", "1"},
      {"incident_angle_sigma", "FLOAT", "0.9"},
      {"scale_aware_sampling", "BOOLEAN", "0"},
      {"scale_aware_sampling_ratio", "FLOAT", "1.25"},
      {"num_iterations", "INT", "5"},
      {"num_iterations_geom", "INT", "2"},
      {"num_geom_consistency_iters", "INT", "2"},
      {"cleanup_geom_consistency_iters", "BOOLEAN", "1"},
      {"cleanup_photometric_maps", "BOOLEAN", "1"},
      {"geom_consistency_regularizer", "FLOAT", "0.09"},
      {"geom_consistency_max_cost", "FLOAT", "4"},
      {"filter", "BOOLEAN", "1"},
      {"filter_min_ncc", "FLOAT", "0.025"},
      {"filter_min_triangulation_angle", "FLOAT", "1.5"},
      {"filter_min_num_consistent", "INT", "3"},
      {"filter_geom_consistency_max_cost", "FLOAT", "1"},
      {"cache_size", "FLOAT", "32"},
      {"pyramid_cache_size", "FLOAT", "1"},
      {"allow_missing_files", "BOOLEAN", "0"},
      {"write_consistency_graph", "BOOLEAN", "0"},
      {"num_threads", "INT", "-1"},
      {"delaunay_init", "BOOLEAN", "1"},
      {"num_sub_resolution_levels", "INT", "3"},
      {"post_speckle_size", "INT", "95"},
      {"post_speckle_connectivity", "INT", "8"},
      {"post_speckle_bridge", "INT", "1"},
      {"post_speckle_min_extent", "INT", "50"},
      {"post_gap_size", "INT", "8"},
      {"post_gap_edge_threshold", "FLOAT", "0.1"},
      {"post_depth_diff_threshold", "FLOAT", "0.01"},
      {"post_plane_fit_iterations", "INT", "45"},
      {"post_plane_fit_edge_threshold", "FLOAT", "0.1"},
      {"post_coarse_fallback_min_consistent", "INT", "2"},
      {"upsample_sigma_color", "FLOAT", "0.1"},
      {"upsample_min_weight", "FLOAT", "0.1"},
      {"upsample_max_depth_ratio", "FLOAT", "1.5"},
      {"upsample_min_normal_coherence", "FLOAT", "0.8"},
      {"subpixel_refine_photometric", "BOOLEAN", "0"},
      {"subpixel_refine_geometric", "BOOLEAN", "0"},
      {"subpixel_epsilon", "FLOAT", "0.005"},
      {"use_confident_prior", "BOOLEAN", "0"},
      {"confident_prior_level", "INT", "0"},
      {"confident_prior_max_cost", "FLOAT", "0.4"},
      {"confident_prior_grid", "INT", "16"},
      {"use_upsample_reseed", "BOOLEAN", "0"},
      {"upsample_reseed_tau", "FLOAT", "0.1"},
      {"upsample_reseed_bad", "FLOAT", "0.7"},
      {"use_detail_restore", "BOOLEAN", "0"},
  };
  // The literal count guards the table itself: a row dropped together with its registration would
  // otherwise go unnoticed.
  ASSERT_EQ(expected.size(), 57u);
  const std::vector<CLI::Option*> options = manager.app->get_options();
  // Stops the test on a mismatch, which keeps the indexing below in range. It also fails if the
  // second registration added options.
  ASSERT_EQ(options.size(), num_before + expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].field);
    const CLI::Option* option = options[num_before + i];
    EXPECT_EQ(option->get_name(), std::string("--PatchMatchStereo.") + expected[i].field);
    EXPECT_EQ(option->get_type_name(), expected[i].type);
    EXPECT_EQ(option->get_default_str(), expected[i].default_text);
  }
}

TEST(OptionManagerPatchMatchStereo, OptionsSetTheirFieldsAndFieldsWithoutOptionsStay) {
  OptionManager manager;
  manager.AddPatchMatchStereoOptions();
  // The default is the single-precision 0.2; the option gives the double.
  EXPECT_EQ(manager.patch_match_stereo->sigma_color, static_cast<double>(0.2f));
  // Parsing the text 0.2 yields the double nearest to 0.2, while 0.2f widened to double is about
  // 0.200000003. The exact comparison below therefore proves that the option replaced the default.
  EXPECT_TRUE(ParseWords(&manager, {"command", "--PatchMatchStereo.sigma_color", "0.2",
                                    "--PatchMatchStereo.window_radius", "5",
                                    "--PatchMatchStereo.use_detail_restore", "1"}));
  const mvs::PatchMatchOptions& o = *manager.patch_match_stereo;
  EXPECT_EQ(o.sigma_color, 0.2);
  EXPECT_EQ(o.window_radius, 5);
  EXPECT_TRUE(o.use_detail_restore);
  // These two fields have no option, so a parse has to leave them at their defaults.
  EXPECT_EQ(o.gpu_index, "-1");
  EXPECT_TRUE(o.geom_consistency);
  for (const char* absent :
       {"gpu_index", "geom_consistency", "delaunay_max_depth_ratio", "subpixel_num_depth_iters"}) {
    // A new manager for each name ties every refusal to that one name.
    OptionManager other;
    other.AddPatchMatchStereoOptions();
    EXPECT_FALSE(ParseWords(&other, {"command", std::string("--PatchMatchStereo.") + absent, "1"}))
        << absent;
  }
  // The radius goes from the parsed 5 back to the default 2, read through the manager again
  // instead of through o.
  manager.ResetOptions();
  EXPECT_EQ(manager.patch_match_stereo->window_radius, 2);
}

}  // namespace
}  // namespace sfmkit
