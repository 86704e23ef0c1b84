/*
 * Exercises grid numbering, grouping, the two stratified selectors and the two functions that thin
 * keypoints together with descriptors. A table of cases calls either selector through a common
 * function pointer, and further tests run both over the same input. ExpectInvalid checks refusals
 * by their message. In the thinning tests the original index is written into the descriptor bytes,
 * so a keypoint separated from its row would be noticed.
 */
#include "sfmkit/feature/utils.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sfmkit {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Passes only if f throws std::invalid_argument and its text contains message. Returning normally
// is recorded as a failure, and other exception types are not caught here.
template <typename F>
void ExpectInvalid(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(message));
  }
}

TEST(GridCellIndex, Cells) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    float x, y, width, height;
    int grid_dim;
    int cell;
  };
  // The expected cell is row * grid_dim + column. For (70, 10) in an 80 x 40 image with 8 cells a
  // side, the column is 8 * 70 / 80 = 7 and the row 8 * 10 / 40 = 2, giving 23. The point (-5, 50)
  // is clamped to column 0 of row 2, giving 8. Infinity goes to the last column and NaN to row 0,
  // giving 3. A zero or negative extent gives cell 0 whatever the point.
  const Case cases[] = {
      {0, 0, 100, 100, 4, 0},        {99.9f, 99.9f, 100, 100, 4, 15},
      {100, 100, 100, 100, 4, 15},   {-5, 50, 100, 100, 4, 8},
      {30, 80, 0, 100, 4, 0},        {30, 80, 100, -1, 4, 0},
      {24.9f, 25, 100, 100, 4, 4},   {25, 24.9f, 100, 100, 4, 1},
      {70, 10, 80, 40, 8, 23},       {5, 5, 10, 10, 1, 0},
      {1e30f, -1e30f, 100, 100, 4, 3}, {kInf, kNaN, 100, 100, 4, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GridCellIndex(c.x, c.y, c.width, c.height, c.grid_dim), c.cell)
        << c.x << " " << c.y << " " << c.width << " " << c.height << " " << c.grid_dim;
  }
  ExpectInvalid([] { GridCellIndex(1, 1, 10, 10, 0); }, "Check failed: grid_dim > 0 (0 vs. 0)");
}

TEST(GridScaleStratum, CellMajorStrata) {
  // Cell 5 is row 1, column 1 of the 4 x 4 grid.
  EXPECT_EQ(GridScaleStratum(30, 30, 100, 100, 3, 9), 48u);
  // The last cell with the last bin gives 143, the highest number among 16 * 9 strata.
  EXPECT_EQ(GridScaleStratum(99, 99, 100, 100, 8, 9), 15u * 9 + 8);
  // With a single bin the stratum number is the cell number.
  EXPECT_EQ(GridScaleStratum(0, 0, 100, 100, 0, 1), 0u);
  // Bins count from 0, so a bin equal to the count is already out of range.
  ExpectInvalid([] { GridScaleStratum(30, 30, 100, 100, 9, 9); },
                "Check failed: scale_bin < num_scale_bins (9 vs. 9)");
  // With zero bins, the message must name the count and not the bin, which fixes the order of the
  // two checks.
  ExpectInvalid([] { GridScaleStratum(30, 30, 100, 100, 0, 0); },
                "Check failed: num_scale_bins > size_t{0}");
}

TEST(GroupItemsByStratum, KeepsCandidateOrderAndChecksIndices) {
  const std::vector<size_t> stratum_of_item = {1, 0, 1, 2, 0};
  // Items 4 and 1 belong to stratum 0, items 2 and 0 to stratum 1. Item 3 is not a candidate, so
  // stratum 2 stays as an empty list.
  EXPECT_THAT(GroupItemsByStratum(stratum_of_item, {4, 2, 1, 0}, 3),
              ElementsAre(ElementsAre(4, 1), ElementsAre(2, 0), ElementsAre()));
  ExpectInvalid([&] { GroupItemsByStratum(stratum_of_item, {0, 5}, 3); },
                "Check failed: item < stratum_of_item.size() (5 vs. 5)");
  // Item 3 is a valid index, but its stratum 2 is one past the last of two strata.
  ExpectInvalid([&] { GroupItemsByStratum(stratum_of_item, {3}, 2); },
                "Check failed: stratum < num_strata (2 vs. 2)");
}

TEST(RestoreCandidateOrder, SortsByRankInCandidates) {
  std::vector<size_t> chosen = {1, 7, 3};
  // The candidate list ranks 3, 5, 7, 1 as 0 to 3, so the chosen 1, 7, 3 become 3, 7, 1. The
  // unchosen 5 has a rank but does not appear.
  RestoreCandidateOrder({3, 5, 7, 1}, 8, &chosen);
  EXPECT_THAT(chosen, ElementsAre(3, 7, 1));
}

using SelectFn = std::vector<size_t> (*)(const std::vector<size_t>&, const std::vector<size_t>&,
                                         size_t, size_t);

// One table row: the selector to call, its four arguments and the exact list expected, order
// included. The name is printed when the row fails.
struct SelectionCase {
  const char* name;
  SelectFn select;
  std::vector<size_t> stratum_of_item;
  std::vector<size_t> items;
  size_t num_strata;
  size_t budget;
  std::vector<size_t> expected;
};

TEST(StratifiedSelection, EdgeCases) {
  // Items 0..5 of strata A=0 (a1=0, a2=1, a3=2), B=1 (b1=3), C=2 (c1=4, c2=5);
  // candidates interleaved so that candidate order differs from item order.
  const std::vector<size_t> abc = {0, 0, 0, 1, 2, 2};
  const std::vector<size_t> abc_items = {5, 0, 3, 1, 4, 2};
  // 10 items: 0..5 in stratum 0 and 6..9 in stratum 1.
  const std::vector<size_t> six_four = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1};
  // 9 items, three per stratum, candidates in item order.
  const std::vector<size_t> three_each = {0, 0, 0, 1, 1, 1, 2, 2, 2};
  // 10 items: 0..6 in stratum 0 and 7..9 in stratum 1.
  const std::vector<size_t> seven_three = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1};
  // Candidate lists in plain item order, so that a lower index means a better candidate.
  const std::vector<size_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<size_t> nine = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // Strata far beyond num_strata: only the grouping path looks at them.
  const std::vector<size_t> wild = {7, 9, 11};

  const SelectFn rr = &SelectRoundRobinByStratum;
  const SelectFn prop = &SelectProportionalByStratum;
  // In the proportional rows, strata of 6 and 4 with budget 5 have exact shares 3 and 2. Strata of
  // 7 and 3 have 3.5 and 1.5: rounding down gives 3 and 1, and the tie sends the fifth place to
  // stratum 0. In the candidate order row, stratum 0 gives 0, 5, 4 and stratum 1 gives 9, 8, which
  // merge back into 9, 8, 0, 5, 4.
  const std::vector<SelectionCase> cases = {
      // A lists 0, 1, 2; B lists 3; C lists 5, 4. Pass one takes 0, 3, 5, pass
      // two starts with 1; returned in candidate order.
      {"rr passes", rr, abc, abc_items, 3, 4, {5, 0, 3, 1}},
      {"rr one pass cut", rr, abc, abc_items, 3, 2, {0, 3}},
      {"rr exhausted strata", rr, abc, abc_items, 3, 5, {5, 0, 3, 1, 4}},
      {"rr empty strata skipped", rr, {0, 3, 3, 5}, {0, 1, 2, 3}, 6, 3, {0, 1, 3}},
      {"rr budget all", rr, wild, {2, 0, 1}, 1, 3, {2, 0, 1}},
      {"rr budget above all", rr, wild, {2, 0, 1}, 1, 10, {2, 0, 1}},
      {"rr budget 0", rr, abc, abc_items, 3, 0, {}},
      {"rr no items", rr, abc, {}, 3, 4, {}},
      {"prop exact shares", prop, six_four, ten, 2, 5, {0, 1, 2, 6, 7}},
      {"prop equal remainders", prop, three_each, nine, 3, 4, {0, 1, 3, 6}},
      {"prop half remainders", prop, seven_three, ten, 2, 5, {0, 1, 2, 3, 7}},
      {"prop candidate order", prop, six_four, {9, 8, 0, 7, 6, 5, 4, 3, 2, 1}, 2, 5,
       {9, 8, 0, 5, 4}},
      // Shares 0.2 and 2.8: 0 + 2, top-up first to stratum 1 then stratum 0.
      {"prop small stratum", prop, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, ten, 2, 2, {1, 2}},
      // Stratum 1 has one item; the top-up skips it once full.
      {"prop full stratum", prop, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, ten, 2, 9,
       {0, 1, 2, 3, 4, 5, 6, 7, 9}},
      {"prop budget all", prop, wild, {2, 0, 1}, 1, 3, {2, 0, 1}},
      {"prop budget 0", prop, abc, abc_items, 3, 0, {}},
      {"prop no items", prop, abc, {}, 3, 4, {}},
  };
  for (const SelectionCase& c : cases) {
    EXPECT_THAT(c.select(c.stratum_of_item, c.items, c.num_strata, c.budget),
                ElementsAreArray(c.expected))
        << c.name;
  }
}

TEST(StratifiedSelection, RefusesBadStrataOnGroupingPath) {
  for (const SelectFn select : {&SelectRoundRobinByStratum, &SelectProportionalByStratum}) {
    // Budget 0 would otherwise return an empty list and 10 would return all three candidates, so
    // these values show that the stratum count is checked before either shortcut.
    for (const size_t budget : {size_t{0}, size_t{2}, size_t{10}}) {
      ExpectInvalid([&] { select({0, 0, 0}, {0, 1, 2}, 0, budget); },
                    "Check failed: num_strata > size_t{0} (0 vs. 0)");
    }
    // A budget of 2 for three candidates is what makes the selector group them and so look at the
    // bad stratum.
    ExpectInvalid([&] { select({0, 3, 0}, {0, 1, 2}, 2, 2); },
                  "Check failed: stratum < num_strata (3 vs. 2)");
    ExpectInvalid([&] { select({0, 0, 0}, {0, 4, 2}, 2, 2); },
                  "Check failed: item < stratum_of_item.size() (4 vs. 3)");
  }
}

TEST(StratifiedSelection, BudgetBelowCandidatesIsMetExactly) {
  // 4 x 4 grid cells crossed with 3 scale bins over a pseudo-random layout.
  std::vector<size_t> stratum_of_item;
  std::vector<size_t> items;
  for (size_t i = 0; i < 200; ++i) {
    // Coordinates come from modular arithmetic, so the layout is scattered yet identical on each
    // run, and they stay below the 101 x 97 extent.
    const float x = static_cast<float>((i * 37) % 101);
    const float y = static_cast<float>((i * i * 13) % 97);
    stratum_of_item.push_back(GridScaleStratum(x, y, 101, 97, i % 3, 3));
    // 71 and 200 share no factor, so this visits each index from 0 to 199 exactly once, as a
    // candidate list requires.
    items.push_back((i * 71) % 200);
  }
  for (const SelectFn select : {&SelectRoundRobinByStratum, &SelectProportionalByStratum}) {
    // The budgets cover fewer places than strata, as many as the 48 strata, and one less than the
    // number of candidates.
    for (const size_t budget : {1, 7, 48, 199}) {
      const std::vector<size_t> chosen = select(stratum_of_item, items, 48, budget);
      ASSERT_EQ(chosen.size(), budget);
      // A subsequence of the candidates, so in candidate order without repeats.
      auto it = items.begin();
      for (const size_t item : chosen) {
        // The search resumes just after the previous match, so a repeated or misplaced item runs
        // to the end and fails.
        it = std::find(it, items.end(), item);
        ASSERT_NE(it, items.end()) << "item " << item << " out of order";
        ++it;
      }
    }
  }
}

// x records the original index, which lets a test tell which keypoints survived.
FeatureKeypoints KeypointsOfScales(const std::vector<float>& scales) {
  FeatureKeypoints keypoints;
  for (size_t i = 0; i < scales.size(); ++i) {
    keypoints.emplace_back(static_cast<float>(i), 0, scales[i], 0.3f);
  }
  return keypoints;
}

// Each row is filled with its own number, which fits a byte, so rows stay distinguishable up to
// 256.
FeatureDescriptors DescriptorsOfRows(size_t rows, size_t cols) {
  FeatureDescriptors descriptors(rows, cols);
  for (size_t i = 0; i < rows; ++i) descriptors.row(i).setConstant(static_cast<uint8_t>(i));
  return descriptors;
}

TEST(KeepLargestScaleFeatures, KeepsLargestWithTheirDescriptors) {
  FeatureKeypoints keypoints = KeypointsOfScales({1, 5, 2, 9, 0.5f, 3});
  FeatureDescriptors descriptors = DescriptorsOfRows(6, 5);
  KeepLargestScaleFeatures(&keypoints, &descriptors, 3);
  ASSERT_EQ(keypoints.size(), 3u);
  ASSERT_EQ(descriptors.rows(), 3);
  ASSERT_EQ(descriptors.cols(), 5);
  // Original indices 3 (scale 9), 1 (5), 5 (3); x holds the original index.
  const float expected[] = {3, 1, 5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(keypoints[i].x, expected[i]);
    EXPECT_TRUE((descriptors.row(i).array() == static_cast<uint8_t>(expected[i])).all());
  }
}

TEST(KeepLargestScaleFeatures, NoChangeAtOrBelowCount) {
  // A count equal to the size and one above it both return early, so the keypoints keep their
  // input order and are not sorted by scale.
  for (const size_t num_features : {4, 5}) {
    FeatureKeypoints keypoints = KeypointsOfScales({1, 5, 2, 9});
    FeatureDescriptors descriptors = DescriptorsOfRows(4, 128);
    KeepLargestScaleFeatures(&keypoints, &descriptors, num_features);
    EXPECT_EQ(keypoints, KeypointsOfScales({1, 5, 2, 9}));
    EXPECT_EQ(descriptors, DescriptorsOfRows(4, 128));
  }
}

TEST(KeepLargestScaleFeatures, RefusesAndLeavesData) {
  FeatureKeypoints keypoints(100);
  FeatureDescriptors descriptors = DescriptorsOfRows(99, 128);
  ExpectInvalid([&] { KeepLargestScaleFeatures(&keypoints, &descriptors, 10); },
                "Check failed: keypoints->size() == descriptors->rows() (100 vs. 99)");
  EXPECT_EQ(keypoints.size(), 100u);
  EXPECT_EQ(descriptors.rows(), 99);
  // The sizes must agree first, or the count mismatch would be reported before the zero is looked
  // at.
  keypoints.resize(99);
  ExpectInvalid([&] { KeepLargestScaleFeatures(&keypoints, &descriptors, 0); },
                "Check failed: num_features > 0 (0 vs. 0)");
  EXPECT_EQ(keypoints.size(), 99u);
  EXPECT_EQ(descriptors.rows(), 99);
}

}  // namespace
}  // namespace sfmkit

namespace sfmkit {
namespace {

TEST(SelectKeypointsByGrid, SpreadsTheBudgetOverTheImage) {
  // 90 large features crowd one corner; 10 small ones lie elsewhere.
  FeatureKeypoints keypoints;
  // The crowd covers x 0 to 9 and y 0 to 8 with scales 10 to 99, all within the first grid cell;
  // the ten others have scale 1 and x from 100 to 460.
  for (int i = 0; i < 90; ++i) keypoints.emplace_back(i % 10, i / 10, 10.0f + i, 0.0f);
  for (int i = 0; i < 10; ++i) keypoints.emplace_back(100 + 40 * i, 300 - 20 * i, 1.0f, 0.0f);
  FeatureDescriptors descriptors(100, 128);
  for (int i = 0; i < 100; ++i) descriptors.row(i).setConstant(static_cast<uint8_t>(i));
  SelectKeypointsByGrid(&keypoints, &descriptors, 20);
  ASSERT_EQ(keypoints.size(), 20u);
  ASSERT_EQ(descriptors.rows(), 20);
  int num_far = 0;
  for (int k = 0; k < 20; ++k) {
    const int original = descriptors(k, 0);
    // x is recomputed from the index stored in the descriptor, which proves that keypoint and row
    // moved together.
    EXPECT_EQ(keypoints[k].x, original < 90 ? original % 10 : 100 + 40 * (original - 90));
    if (original >= 90) ++num_far;
  }
  // The ten small features share the last scale bin but fall into five grid cells, and the first
  // pass takes one from each of those strata.
  EXPECT_GE(num_far, 5);  // largest-scale selection would keep none of them
  for (int k = 1; k < 20; ++k) {
    EXPECT_GE(keypoints[k - 1].ComputeScale(), keypoints[k].ComputeScale());
  }

  FeatureKeypoints few(3);
  FeatureDescriptors few_descriptors(3, 128);
  SelectKeypointsByGrid(&few, &few_descriptors, 3);
  EXPECT_EQ(few.size(), 3u);
  // Three keypoints now face the 20 descriptor rows kept above, so the count check refuses them.
  EXPECT_THROW(SelectKeypointsByGrid(&few, &descriptors, 1), std::invalid_argument);
}

}  // namespace
}  // namespace sfmkit
