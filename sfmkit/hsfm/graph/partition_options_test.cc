/*
 * Tests the option rules from a table: each entry edits fresh default options so that Check fails,
 * and names the exact error line expected. Untouched defaults and values lying on the bounds are
 * shown to pass.
 */
#include "sfmkit/hsfm/graph/partition_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using testutil::LogCapture;

TEST(PartitionOptionsTest, DefaultsPassAndEachRuleLogsItsLine) {
  EXPECT_TRUE(PartitionOptions().Check());
  // `edit` spoils a default-constructed object; `line` is the complete message, including the
  // compared values.
  struct Case {
    std::function<void(PartitionOptions&)> edit;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[](auto& o) { o.leaf_max_num_frames = 1; },
       "Check failed: leaf_max_num_frames > 1 (1 vs. 1)"},
      {[](auto& o) { o.overlap_frac = -0.5; },
       "Check failed: overlap_frac >= 0.0 (-0.500000 vs. 0.000000)"},
      {[](auto& o) { o.overlap_frac = 1.5; },
       "Check failed: overlap_frac <= 1.0 (1.500000 vs. 1.000000)"},
      {[](auto& o) { o.min_overlap_frames = -1; },
       "Check failed: min_overlap_frames >= 0 (-1 vs. 0)"},
      {[](auto& o) { o.max_overlap_frames = 19; },
       "Check failed: max_overlap_frames >= min_overlap_frames (19 vs. 20)"},
      {[](auto& o) { o.geo_overlap_frac = -0.1; },
       "Check failed: geo_overlap_frac >= 0.0 (-0.100000 vs. 0.000000)"},
      {[](auto& o) { o.geo_overlap_frac = 2; },
       "Check failed: geo_overlap_frac <= 1.0 (2.000000 vs. 1.000000)"},
      {[](auto& o) { o.min_group_frames = -3; },
       "Check failed: min_group_frames >= 0 (-3 vs. 0)"},
      {[](auto& o) { o.fragment_max_imbalance = -1; },
       "Check failed: fragment_max_imbalance >= 0.0 (-1.000000 vs. 0.000000)"},
      {[](auto& o) { o.fragment_max_cut_increase = -1; },
       "Check failed: fragment_max_cut_increase >= 0.0 (-1.000000 vs. 0.000000)"},
      {[](auto& o) { o.weak_seam_max_conductance = -1; },
       "Check failed: weak_seam_max_conductance >= 0.0 (-1.000000 vs. 0.000000)"},
      {[](auto& o) { o.weak_seam_min_part_frames = 0; },
       "Check failed: weak_seam_min_part_frames >= 1 (0 vs. 1)"},
      {[](auto& o) { o.weak_seam_bisection_max_imbalance = -1; },
       "Check failed: weak_seam_bisection_max_imbalance >= 0.0 (-1.000000 vs. 0.000000)"},
      {[](auto& o) { o.light_frame_max_degree_frac = -1; },
       "Check failed: light_frame_max_degree_frac >= 0.0 (-1.000000 vs. 0.000000)"},
      // Only the first broken rule is reported.
      {[](auto& o) {
         // Breaks the first and the last rule together, so a Check that went on after a failure
         // would log two lines.
         o.leaf_max_num_frames = 0;
         o.light_frame_max_degree_frac = -1;
       },
       "Check failed: leaf_max_num_frames > 1 (0 vs. 1)"},
  };
  for (const Case& c : cases) {
    // New options for each case keep edits apart. Some cases lean on the other defaults: a maximum
    // of 19 fails only against the default minimum of 20.
    PartitionOptions options;
    c.edit(options);
    // One capture per case, so the errors compared below come from this Check alone.
    LogCapture log;
    EXPECT_FALSE(options.Check()) << c.line;
    // Comparing the whole list catches an extra line as well as a missing one.
    EXPECT_EQ(log.Errors(), std::vector<std::string>{c.line});
  }
  // The bounds themselves pass.
  PartitionOptions edge;
  // The smallest integer that the strict rule > 1 admits.
  edge.leaf_max_num_frames = 2;
  edge.overlap_frac = 1.0;
  // Equal bounds are allowed, and zero for both makes the overlap budget zero.
  edge.min_overlap_frames = edge.max_overlap_frames = 0;
  edge.geo_overlap_frac = 0.0;
  edge.weak_seam_min_part_frames = 1;
  EXPECT_TRUE(edge.Check());
}

}  // namespace
}  // namespace sfmkit
