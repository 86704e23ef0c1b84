/*
 * Pins down the defaults, the printed lines and the validation messages of the settings record.
 * Each test builds a record, changes what it needs, and opens a log capture before calling the
 * method whose lines it inspects. Messages are compared as whole strings, so the field order, the
 * spelling of each rule and the number formatting are all part of what is tested. The validation
 * test is a table of single edits to a default record, run through one loop, which relies on the
 * defaults themselves being valid.
 */
#include "sfmkit/mvs/patch_match_options.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit::mvs {
namespace {

// Copies the representation into an integer of the same size. This avoids an illegal pointer cast,
// and comparing the results demands identical bits, so even 0.0 and -0.0 would differ.
uint64_t Bits(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

TEST(PatchMatchOptions, SinglePrecisionDefaultsBitForBit) {
  const PatchMatchOptions o;
  // Widening 0.2f to double keeps the single-precision rounding error, hence 0.20000000298023224.
  // The long literals have enough digits to name exactly that double.
  EXPECT_EQ(Bits(o.sigma_color), Bits(0.20000000298023224));
  EXPECT_EQ(Bits(o.ncc_sigma), Bits(0.6000000238418579));
  EXPECT_EQ(Bits(o.incident_angle_sigma), Bits(0.8999999761581421));
  // Guards against dropping the f suffix in the default, which would store the nearest double to
  // 0.2 and shift the value slightly.
  EXPECT_NE(o.sigma_color, 0.2);
  EXPECT_EQ(o.gpu_index, "-1");
  EXPECT_EQ(kMaxPatchMatchWindowRadius, 32);
  testutil::LogCapture log;
  // The table of broken rules further down depends on this: an edit can be blamed for a message
  // only if the untouched record passes.
  EXPECT_TRUE(o.Check());
  EXPECT_TRUE(log.Errors().empty());
}

// The GPU index is changed from its default "-1", so the expected "gpu_index: 3" shows that the
// value is read from the object at hand.
TEST(PatchMatchOptions, PrintWritesTheListedFieldsInOrder) {
  PatchMatchOptions o;
  o.gpu_index = "3";
  testutil::LogCapture log;
  o.Print();
  // Values appear in default stream format: up to six significant digits, no trailing zeros and
  // bools as 0 or 1. So the widened 0.2f, whose error sits in the ninth decimal, prints as "0.2",
  // and -1.0 prints as "-1". A newly printed field needs its entry at the same position here.
  const std::vector<std::string> expected = {
      "max_image_size: -1",
      "gpu_index: 3",
      "depth_min: -1",
      "depth_max: -1",
      "window_radius: 2",
      "window_step: 1",
      "sigma_spatial: -1",
      "sigma_color: 0.2",
      "ncc_sigma: 0.6",
      "min_triangulation_angle: 1",
      "incident_angle_sigma: 0.9",
      "scale_aware_sampling: 0",
      "scale_aware_sampling_ratio: 1.25",
      "num_iterations: 5",
      "num_iterations_geom: 2",
      "num_geom_consistency_iters: 2",
      "cleanup_geom_consistency_iters: 1",
      "cleanup_photometric_maps: 1",
      "num_sub_resolution_levels: 3",
      "geom_consistency_regularizer: 0.09",
      "geom_consistency_max_cost: 4",
      "filter: 1",
      "filter_min_ncc: 0.025",
      "filter_min_triangulation_angle: 1.5",
      "filter_min_num_consistent: 3",
      "filter_geom_consistency_max_cost: 1",
      "post_speckle_size: 95",
      "post_gap_size: 8",
      "post_plane_fit_iterations: 45",
      "post_plane_fit_edge_threshold: 0.1",
      "post_depth_diff_threshold: 0.01",
      "post_coarse_fallback_min_consistent: 2",
      "write_consistency_graph: 0",
      "allow_missing_files: 0",
      "num_threads: -1",
      "delaunay_init: 1",
      "upsample_sigma_color: 0.1",
      "upsample_min_weight: 0.1",
      "upsample_max_depth_ratio: 1.5",
      "upsample_min_normal_coherence: 0.8",
      "subpixel_refine_photometric: 0",
      "subpixel_refine_geometric: 0",
      "subpixel_epsilon: 0.005",
      "use_confident_prior: 0",
      "confident_prior_level: 0",
      "confident_prior_max_cost: 0.4",
      "confident_prior_grid: 16",
      "use_upsample_reseed: 0",
      "upsample_reseed_tau: 0.1",
      "upsample_reseed_bad: 0.7",
      "use_detail_restore: 0",
  };
  // Checks the table itself, so adding or removing an entry must be a deliberate change made in
  // both places.
  EXPECT_EQ(expected.size(), 51u);
  // Comparing whole vectors catches a missing, extra or swapped line, and also any other info
  // message logged while the capture is active.
  EXPECT_EQ(log.Messages(google::GLOG_INFO), expected);
}

// Each case breaks one rule of an otherwise default record; the message is
// the only error line. Cases marked `passes` hold at the boundary.
TEST(PatchMatchOptions, CheckRulesInOrderWithTheirMessages) {
  using Edit = std::function<void(PatchMatchOptions*)>;
  // One row of the table: an edit applied to a fresh default record and the exact error line it
  // must cause.
  struct Case {
    // The lambdas in the table take auto*, which becomes PatchMatchOptions* once they are stored
    // in this function type.
    Edit edit;
    const char* message;  // empty: Check passes
  };
  // Rows follow the order of the rules, apart from the swapped pair for sigma_color and the lower
  // radius bound being listed as they are checked. Floating-point operands print with six decimals
  // and integers without, so a row shows the types on both sides too: "(0.000000 vs. 0)" for
  // cache_size comes from a double compared with an integer literal. Strict rules are tried at the
  // limit itself, such as 180 for min_triangulation_angle, and inclusive ones beyond it, such as
  // 181 for the filter angle.
  const std::vector<Case> cases = {
      {[](auto* o) {
         // Both bounds are non-negative, so only their order is wrong: 5 <= 1 fails. The next row
         // leaves depth_min at -1 and reaches the second rule instead.
         o->depth_min = 5;
         o->depth_max = 1;
       },
       "Check failed: depth_min <= depth_max (5.000000 vs. 1.000000)"},
      {[](auto* o) { o->depth_max = 5; },
       "Check failed: depth_min >= 0.0f (-1.000000 vs. 0.000000)"},
      {[](auto* o) {
         // Breaks two rules at once. The radius limit is tested before sigma_color, so only the
         // radius may be reported; swapping those two rules would make this row fail.
         o->window_radius = 33;
         o->sigma_color = 0;
       },
       "Check failed: window_radius <= static_cast<int>(kMaxPatchMatchWindowRadius) (33 vs. 32)"},
      {[](auto* o) { o->window_radius = 32; }, ""},
      {[](auto* o) { o->sigma_color = 0; },
       "Check failed: sigma_color > 0.0f (0.000000 vs. 0.000000)"},
      {[](auto* o) { o->window_radius = 0; }, "Check failed: window_radius > 0 (0 vs. 0)"},
      {[](auto* o) { o->window_step = 0; }, "Check failed: window_step > 0 (0 vs. 0)"},
      {[](auto* o) { o->window_step = 3; }, "Check failed: window_step <= 2 (3 vs. 2)"},
      {[](auto* o) { o->ncc_sigma = 0; }, "Check failed: ncc_sigma > 0.0f (0.000000 vs. 0.000000)"},
      {[](auto* o) { o->min_triangulation_angle = -1; },
       "Check failed: min_triangulation_angle >= 0.0f (-1.000000 vs. 0.000000)"},
      {[](auto* o) { o->min_triangulation_angle = 180; },
       "Check failed: min_triangulation_angle < 180.0f (180.000000 vs. 180.000000)"},
      {[](auto* o) { o->incident_angle_sigma = 0; },
       "Check failed: incident_angle_sigma > 0.0f (0.000000 vs. 0.000000)"},
      {[](auto* o) { o->scale_aware_sampling_ratio = 1; },
       "Check failed: scale_aware_sampling_ratio > 1.0 (1.000000 vs. 1.000000)"},
      {[](auto* o) { o->num_iterations = 0; }, "Check failed: num_iterations > 0 (0 vs. 0)"},
      {[](auto* o) { o->num_iterations_geom = 0; },
       "Check failed: num_iterations_geom > 0 (0 vs. 0)"},
      {[](auto* o) { o->num_geom_consistency_iters = 0; },
       "Check failed: num_geom_consistency_iters > 0 (0 vs. 0)"},
      {[](auto* o) { o->num_sub_resolution_levels = -1; },
       "Check failed: num_sub_resolution_levels >= 0 (-1 vs. 0)"},
      {[](auto* o) { o->geom_consistency_regularizer = -1; },
       "Check failed: geom_consistency_regularizer >= 0.0f (-1.000000 vs. 0.000000)"},
      {[](auto* o) { o->geom_consistency_max_cost = -1; },
       "Check failed: geom_consistency_max_cost >= 0.0f (-1.000000 vs. 0.000000)"},
      {[](auto* o) { o->filter_min_ncc = -2; },
       "Check failed: filter_min_ncc >= -1.0f (-2.000000 vs. -1.000000)"},
      {[](auto* o) { o->filter_min_ncc = 2; },
       "Check failed: filter_min_ncc <= 1.0f (2.000000 vs. 1.000000)"},
      {[](auto* o) { o->filter_min_triangulation_angle = -1; },
       "Check failed: filter_min_triangulation_angle >= 0.0f (-1.000000 vs. 0.000000)"},
      {[](auto* o) { o->filter_min_triangulation_angle = 180; }, ""},
      {[](auto* o) { o->filter_min_triangulation_angle = 181; },
       "Check failed: filter_min_triangulation_angle <= 180.0f (181.000000 vs. 180.000000)"},
      {[](auto* o) { o->filter_min_num_consistent = -1; },
       "Check failed: filter_min_num_consistent >= 0 (-1 vs. 0)"},
      {[](auto* o) { o->filter_geom_consistency_max_cost = -1; },
       "Check failed: filter_geom_consistency_max_cost >= 0.0f (-1.000000 vs. 0.000000)"},
      {[](auto* o) { o->post_speckle_size = -1; },
       "Check failed: post_speckle_size >= 0 (-1 vs. 0)"},
      {[](auto* o) { o->post_speckle_connectivity = 6; },
       "Check failed: post_speckle_connectivity == 4 || post_speckle_connectivity == 8"},
      {[](auto* o) { o->post_speckle_bridge = -1; },
       "Check failed: post_speckle_bridge >= 0 (-1 vs. 0)"},
      {[](auto* o) { o->post_speckle_bridge = 2; },
       "Check failed: post_speckle_bridge <= 1 (2 vs. 1)"},
      {[](auto* o) { o->post_speckle_min_extent = -1; },
       "Check failed: post_speckle_min_extent >= 0 (-1 vs. 0)"},
      {[](auto* o) { o->post_gap_size = -1; }, "Check failed: post_gap_size >= 0 (-1 vs. 0)"},
      {[](auto* o) { o->post_gap_edge_threshold = -1; },
       "Check failed: post_gap_edge_threshold >= 0.0 (-1.000000 vs. 0.000000)"},
      {[](auto* o) { o->post_gap_edge_threshold = 2; },
       "Check failed: post_gap_edge_threshold <= 1.0 (2.000000 vs. 1.000000)"},
      {[](auto* o) { o->post_plane_fit_iterations = -1; },
       "Check failed: post_plane_fit_iterations >= 0 (-1 vs. 0)"},
      {[](auto* o) { o->post_coarse_fallback_min_consistent = -1; },
       "Check failed: post_coarse_fallback_min_consistent >= 0 (-1 vs. 0)"},
      {[](auto* o) { o->post_plane_fit_edge_threshold = 0; },
       "Check failed: post_plane_fit_edge_threshold > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto* o) { o->post_plane_fit_edge_threshold = 2; },
       "Check failed: post_plane_fit_edge_threshold <= 1.0 (2.000000 vs. 1.000000)"},
      {[](auto* o) { o->post_depth_diff_threshold = 0; },
       "Check failed: post_depth_diff_threshold > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto* o) { o->cache_size = 0; }, "Check failed: cache_size > 0 (0.000000 vs. 0)"},
      {[](auto* o) { o->pyramid_cache_size = 0; },
       "Check failed: pyramid_cache_size > 0 (0.000000 vs. 0)"},
      {[](auto* o) { o->num_threads = -2; }, "Check failed: num_threads >= -1 (-2 vs. -1)"},
      {[](auto* o) { o->upsample_sigma_color = 0; },
       "Check failed: upsample_sigma_color > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto* o) { o->upsample_min_weight = 0; },
       "Check failed: upsample_min_weight > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto* o) { o->upsample_min_weight = 1; }, ""},
      {[](auto* o) { o->upsample_min_weight = 2; },
       "Check failed: upsample_min_weight <= 1.0 (2.000000 vs. 1.000000)"},
      {[](auto* o) { o->upsample_max_depth_ratio = 1; },
       "Check failed: upsample_max_depth_ratio > 1.0 (1.000000 vs. 1.000000)"},
      {[](auto* o) { o->upsample_min_normal_coherence = -1; },
       "Check failed: upsample_min_normal_coherence >= 0.0 (-1.000000 vs. 0.000000)"},
      {[](auto* o) { o->upsample_min_normal_coherence = 2; },
       "Check failed: upsample_min_normal_coherence <= 1.0 (2.000000 vs. 1.000000)"},
      {[](auto* o) { o->subpixel_epsilon = 0; },
       "Check failed: subpixel_epsilon > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto* o) { o->subpixel_epsilon = 1; },
       "Check failed: subpixel_epsilon < 1.0 (1.000000 vs. 1.000000)"},
      {[](auto* o) { o->confident_prior_level = -1; },
       "Check failed: confident_prior_level >= 0 (-1 vs. 0)"},
      {[](auto* o) {
         // Level 3 equals the default num_sub_resolution_levels and the comparison is strict, so
         // it is refused. The row after it sets the same level with the prior left off and passes,
         // which shows that the limit is conditional.
         o->use_confident_prior = true;
         o->confident_prior_level = 3;
       },
       "Check failed: confident_prior_level < num_sub_resolution_levels (3 vs. 3)"},
      {[](auto* o) { o->confident_prior_level = 3; }, ""},
      {[](auto* o) { o->confident_prior_max_cost = 0; },
       "Check failed: confident_prior_max_cost > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto* o) { o->confident_prior_grid = 0; },
       "Check failed: confident_prior_grid > 0 (0 vs. 0)"},
      {[](auto* o) { o->upsample_reseed_tau = -1; },
       "Check failed: upsample_reseed_tau >= 0.0 (-1.000000 vs. 0.000000)"},
      {[](auto* o) { o->upsample_reseed_bad = 0; },
       "Check failed: upsample_reseed_bad > 0.0 (0.000000 vs. 0.000000)"},
      // Fields Check leaves alone.
      {[](auto* o) {
         // None of these values is looked at by a rule, not even the non-numeric GPU index, so a
         // successful check says nothing about them.
         o->max_image_size = -7;
         o->sigma_spatial = -3;
         o->gpu_index = "x";
       },
       ""},
  };
  for (const Case& c : cases) {
    // A new record per row keeps one edit from leaking into the next.
    PatchMatchOptions o;
    c.edit(&o);
    // Also created per row, and before the check, so that the error list holds only lines from
    // this row.
    testutil::LogCapture log;
    const bool ok = o.Check();
    // Held as std::string so that the comparison below is on text and not on pointers, and so that
    // emptiness can stand for an expected pass.
    const std::string message = c.message;
    // Adds the expected message to any failure in this iteration, since the assertions share the
    // same source lines for all rows.
    SCOPED_TRACE(message);
    // The return value and the log are tested separately: a rule that logs but still returns true,
    // or the reverse, is caught.
    EXPECT_EQ(ok, message.empty());
    if (message.empty()) {
      EXPECT_TRUE(log.Errors().empty());
    } else {
      // A one-element vector requires exactly one error line, which proves both the text and that
      // checking stopped at the first broken rule.
      EXPECT_EQ(log.Errors(), std::vector<std::string>{message});
    }
  }
}

}  // namespace
}  // namespace sfmkit::mvs
