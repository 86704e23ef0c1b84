/*
 * Tests the option records of the pairing modes through a small table-driven harness. A table
 * entry changes a default record, CheckChanged runs Check on it under a log capture, and
 * ExpectCases compares the result and the logged lines with the expected message. Because entries
 * start from fresh defaults, they don't affect one another, and the numbers in a message may come
 * from a default the entry left alone.
 */
#include "sfmkit/feature/pairing.h"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

// Runs Check on a default record changed by `change`; returns the result and
// the logged lines.
template <typename Options>
std::pair<bool, std::vector<std::string>> CheckChanged(
    const std::function<void(Options*)>& change) {
  Options options;
  change(&options);
  // The capture begins after the change and ends with this function, so the returned lines come
  // from Check alone.
  testutil::LogCapture log;
  const bool ok = options.Check();
  return {ok, log.Errors()};
}

// One table entry: the edit to make to a default record and the exact log line expected from it.
template <typename Options>
struct Case {
  std::function<void(Options*)> change;
  // Empty: the check passes without a message.
  std::string message;
};

template <typename Options>
void ExpectCases(const std::vector<Case<Options>>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto [ok, lines] = CheckChanged<Options>(cases[i].change);
    // Adds the index of the entry to a failure message, since the expectations below are shared by
    // the whole table.
    SCOPED_TRACE(i);
    if (cases[i].message.empty()) {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_FALSE(ok);
      // An ASSERT rather than an EXPECT, because lines[0] must not be read when nothing was
      // logged. It leaves ExpectCases, so later entries of the table are then not run.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], cases[i].message);
    }
  }
}

TEST(PairingOptions, DefaultsPassAndHoldTheirValues) {
  // A single capture spans the six checks below, so one stray message from any of them fails the
  // test.
  testutil::LogCapture log;
  EXPECT_TRUE(ExhaustiveMatchingOptions().Check());
  EXPECT_TRUE(ImagePairsMatchingOptions().Check());
  EXPECT_TRUE(VocabTreeMatchingOptions().Check());
  EXPECT_TRUE(SequentialMatchingOptions().Check());
  EXPECT_TRUE(SpatialMatchingOptions().Check());
  EXPECT_TRUE(TransitiveMatchingOptions().Check());
  EXPECT_TRUE(log.Errors().empty());

  EXPECT_EQ(ExhaustiveMatchingOptions().block_size, 50);
  EXPECT_EQ(ImagePairsMatchingOptions().block_size, 1225);
  const VocabTreeMatchingOptions vocab;
  EXPECT_EQ(vocab.num_images, 100);
  EXPECT_EQ(vocab.num_nearest_neighbors, 5);
  EXPECT_EQ(vocab.max_num_features, -1);
  const SequentialMatchingOptions sequential;
  EXPECT_TRUE(sequential.quadratic_overlap);
  EXPECT_TRUE(sequential.expand_rig_images);
  EXPECT_FALSE(sequential.loop_detection);
  EXPECT_EQ(sequential.loop_detection_num_images, 50);
  EXPECT_EQ(sequential.loop_detection_num_nearest_neighbors, 1);
  const SpatialMatchingOptions spatial;
  EXPECT_TRUE(spatial.ignore_z);
  EXPECT_EQ(spatial.reach_factor, 3.0);
  EXPECT_EQ(spatial.max_distance, 1000.0);
  EXPECT_EQ(spatial.num_threads, -1);
  EXPECT_EQ(TransitiveMatchingOptions().batch_size, 1000);
  EXPECT_EQ(TransitiveMatchingOptions().num_iterations, 3);
}

TEST(PairingOptions, BlockSizeBounds) {
  // The exhaustive bound is strict at 1, so 2 is the smallest side that passes, while the
  // pair-list record below accepts 1.
  ExpectCases<ExhaustiveMatchingOptions>({
      {[](auto* o) { o->block_size = 2; }, ""},
      {[](auto* o) { o->block_size = 1; },
       "Check failed: block_size > 1 (1 vs. 1)"},
  });
  ExpectCases<ImagePairsMatchingOptions>({
      {[](auto* o) { o->block_size = 1; }, ""},
      {[](auto* o) { o->block_size = 0; },
       "Check failed: block_size > 0 (0 vs. 0)"},
  });
  ExpectCases<TransitiveMatchingOptions>({
      {[](auto* o) { o->batch_size = -3; },
       "Check failed: batch_size > 0 (-3 vs. 0)"},
      {[](auto* o) { o->num_iterations = 0; },
       "Check failed: num_iterations > 0 (0 vs. 0)"},
  });
}

TEST(PairingOptions, VocabTreeRulesAndUncheckedFields) {
  // The first entry sets fields that no rule covers to negative or zero values and still expects a
  // pass, so adding a rule for one of them breaks it.
  ExpectCases<VocabTreeMatchingOptions>({
      {[](auto* o) {
         o->num_images_after_verification = -5;
         o->max_num_features = -7;
         o->num_threads = 0;
       },
       ""},
      {[](auto* o) { o->num_images = 0; },
       "Check failed: num_images > 0 (0 vs. 0)"},
      {[](auto* o) { o->num_nearest_neighbors = -1; },
       "Check failed: num_nearest_neighbors > 0 (-1 vs. 0)"},
      // The first broken rule is the one reported.
      {[](auto* o) {
         // The order of these assignments doesn't matter: Check tests num_images before
         // num_checks, so only the former is reported.
         o->num_checks = 0;
         o->num_images = 0;
       },
       "Check failed: num_images > 0 (0 vs. 0)"},
  });
}

TEST(PairingOptions, SequentialLoopRulesApplyWithLoopDetectionOff) {
  // No entry touches loop_detection, which is false by default, so the failures show that the
  // rules ignore the switch.
  ExpectCases<SequentialMatchingOptions>({
      {[](auto* o) { o->overlap = 0; }, "Check failed: overlap > 0 (0 vs. 0)"},
      {[](auto* o) { o->loop_detection_period = 0; },
       "Check failed: loop_detection_period > 0 (0 vs. 0)"},
      {[](auto* o) { o->loop_detection_num_images = 0; },
       "Check failed: loop_detection_num_images > 0 (0 vs. 0)"},
      {[](auto* o) { o->loop_detection_num_nearest_neighbors = 0; },
       "Check failed: loop_detection_num_nearest_neighbors > 0 (0 vs. 0)"},
      {[](auto* o) { o->loop_detection_num_checks = 0; },
       "Check failed: loop_detection_num_checks > 0 (0 vs. 0)"},
  });
}

TEST(PairingOptions, SpatialRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Entries that change one side of the candidate rule are compared with the default of the other:
  // 10 candidates fail against 25 neighbours, and 25 against 25 passes. NaN fails because every
  // ordered comparison with it is false.
  ExpectCases<SpatialMatchingOptions>({
      {[](auto* o) { o->min_num_neighbors_per_sector = 0; }, ""},
      {[](auto* o) { o->num_candidates = o->max_num_neighbors; }, ""},
      {[](auto* o) { o->max_num_neighbors = 0; },
       "Check failed: max_num_neighbors > 0 (0 vs. 0)"},
      {[](auto* o) { o->num_candidates = 10; },
       "Check failed: num_candidates >= max_num_neighbors (10 vs. 25)"},
      {[](auto* o) { o->min_num_neighbors_per_sector = -1; },
       "Check failed: min_num_neighbors_per_sector >= 0 (-1 vs. 0)"},
      {[](auto* o) { o->reach_factor = 0; },
       "Check failed: reach_factor > 0.0 (0.000000 vs. 0.000000)"},
      {[nan](auto* o) { o->max_distance = nan; },
       "Check failed: max_distance > 0.0 (nan vs. 0.000000)"},
  });
}

}  // namespace
}  // namespace sfmkit
