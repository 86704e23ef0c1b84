/*
 * Checks the graph through both of its phases: which matches are accepted and counted while
 * building, what is logged for the others, and what the lookups return or throw after Finalize.
 * The graphs are small enough to trace by hand, and expected lists are compared in order, so a
 * change in result order fails here too.
 */
#include "sfmkit/scene/correspondence_graph.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glog/logging.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using Corr = CorrespondenceGraph::Correspondence;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Starts from a vector with a foreign entry, so a query that appends instead of replacing shows up
// in every case.
std::vector<Corr> Extract(const CorrespondenceGraph& graph, image_t image_id, point2D_t idx,
                          size_t transitivity) {
  std::vector<Corr> corrs{{99, 99}};  // must be replaced
  graph.ExtractTransitiveCorrespondences(image_id, idx, transitivity, &corrs);
  return corrs;
}

TEST(CorrespondenceGraph, CountsOnlyAcceptedMatches) {
  CorrespondenceGraph graph;
  graph.AddImage(1, 10);
  graph.AddImage(2, 10);
  graph.AddImage(5, 3);
  // (3, 8) repeats keypoint 3 of image 1 towards image 2; (20, 30) is out of
  // range on both sides.
  graph.AddCorrespondences(1, 2, {{3, 7}, {3, 8}, {4, 9}, {20, 30}});
  graph.AddCorrespondences(5, 5, {{0, 1}});
  // The whole list again: all duplicates.
  graph.AddCorrespondences(1, 2, {{3, 7}, {4, 9}});
  // Image 5 has three keypoints, so index 7 is out of range and the only match of this pair is
  // refused.
  graph.AddCorrespondences(2, 5, {{0, 7}});
  graph.Finalize();

  // Four matches are counted, then (3, 8) and (20, 30) are taken back, which leaves 2. The
  // repeated list adds two and takes both back.
  EXPECT_EQ(graph.NumCorrespondencesForImage(1), 2u);
  EXPECT_EQ(graph.NumCorrespondencesForImage(2), 2u);
  // The pair was added as (1, 2) and is read as (2, 1): the argument order does not matter for the
  // pair record.
  EXPECT_EQ(graph.NumCorrespondencesBetweenImages(2, 1), 2u);
  EXPECT_EQ(graph.NumObservationsForImage(1), 2u);
  EXPECT_EQ(graph.NumObservationsForImage(5), 0u);
  // Self-matches leave no pair record; a wholly rejected pair keeps one at 0.
  EXPECT_EQ(graph.NumImagePairs(), 2u);
  EXPECT_EQ(graph.NumCorrespondencesBetweenImages(2, 5), 0u);
  EXPECT_THAT(graph.FindCorrespondencesBetweenImages(2, 5), IsEmpty());

  EXPECT_THAT(graph.FindCorrespondencesBetweenImages(1, 2),
              ElementsAre(FeatureMatch(3, 7), FeatureMatch(4, 9)));
  // Asking from the other side swaps the indices within each match and orders them by the
  // keypoints of image 2.
  EXPECT_THAT(graph.FindCorrespondencesBetweenImages(2, 1),
              ElementsAre(FeatureMatch(7, 3), FeatureMatch(9, 4)));
  const std::span<const Corr> range = graph.FindCorrespondences(2, 7);
  EXPECT_THAT(std::vector<Corr>(range.begin(), range.end()), ElementsAre(Corr(1, 3)));
}

TEST(CorrespondenceGraph, SkippedMatchesAreLogged) {
  CorrespondenceGraph graph;
  graph.AddImage(1, 4);
  graph.AddImage(2, 4);
  graph.AddImage(5, 4);
  // Created after the images are added and before the first bad match, so it holds the warnings of
  // the two calls below.
  testutil::LogCapture capture;
  graph.AddCorrespondences(5, 5, {{0, 1}});
  // The images have four keypoints, so index 4 is the first one past the end. Only (3, 1) is
  // accepted; (9, 8) is bad on both sides and accounts for two warnings.
  graph.AddCorrespondences(1, 2, {{3, 1}, {3, 2}, {9, 8}, {0, 4}});
  EXPECT_THAT(capture.Warnings(),
              ElementsAre("Cannot use self-matches for image_id=5",
                          "Duplicate correspondence between point2D_idx=3 in image_id=1 and "
                          "point2D_idx=2 in image_id=2",
                          "point2D_idx=9 in image_id=1 does not exist",
                          "point2D_idx=8 in image_id=2 does not exist",
                          "point2D_idx=4 in image_id=2 does not exist"));
  EXPECT_EQ(graph.NumCorrespondencesBetweenImages(1, 2), 1u);
}

TEST(CorrespondenceGraph, TransitiveChains) {
  // A:1 - B:2 - C:3, and C:3 - D:0.
  CorrespondenceGraph graph;
  // Images 1 to 4 are A to D of the chain. Image 9 gets no matches and covers queries from an
  // isolated keypoint.
  for (image_t id : {1, 2, 3, 4, 9}) graph.AddImage(id, 5);
  graph.AddCorrespondences(1, 2, {{1, 2}});
  graph.AddCorrespondences(2, 3, {{2, 3}});
  graph.AddCorrespondences(3, 4, {{3, 0}});
  graph.Finalize();

  struct Case {
    image_t image_id;
    point2D_t idx;
    size_t transitivity;
    std::vector<Corr> expected;
  };
  // From 2:2 with two hops the search collects 2:2, 1:1, 3:3, 4:0; the last then replaces the
  // query, giving 4:0, 1:1, 3:3. Ten hops from 1:1 equal three, because the chain ends at 4:0.
  // With a single hop the stored order is kept.
  const std::vector<Case> cases = {
      {1, 1, 0, {}},
      {1, 1, 1, {{2, 2}}},
      {1, 1, 2, {{3, 3}, {2, 2}}},
      {1, 1, 3, {{4, 0}, {2, 2}, {3, 3}}},
      {1, 1, 10, {{4, 0}, {2, 2}, {3, 3}}},
      {2, 2, 1, {{1, 1}, {3, 3}}},
      {2, 2, 2, {{4, 0}, {1, 1}, {3, 3}}},
      {9, 0, 1, {}},
      {9, 0, 3, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Extract(graph, c.image_id, c.idx, c.transitivity), c.expected)
        << c.image_id << ":" << c.idx << " t=" << c.transitivity;
  }
}

TEST(CorrespondenceGraph, PhaseAndLookupFailures) {
  CorrespondenceGraph graph;
  graph.AddImage(1, 2);
  // An image with no keypoints is legal to add, but index 0 is already out of range for it.
  graph.AddImage(2, 0);
  try {
    graph.AddImage(1, 2);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("Check failed: !ExistsImage(image_id) "));
  }
  // Image 3 was never added, so the image lookup throws before any match is looked at.
  EXPECT_THROW(graph.AddCorrespondences(1, 3, {{0, 0}}), std::out_of_range);
  try {
    graph.FindCorrespondences(1, 0);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("Check failed: finalized_ "));
  }
  graph.Finalize();
  EXPECT_THROW(graph.Finalize(), std::invalid_argument);
  // Index 1 is the last keypoint of image 1 and has no matches, which is an empty result and not
  // an error.
  EXPECT_TRUE(graph.FindCorrespondences(1, 1).empty());
  // Two keypoints give three offsets, 0 to 2. Index 2 needs offset 3 as its end, so the lookup
  // throws.
  EXPECT_THROW(graph.FindCorrespondences(1, 2), std::out_of_range);
  EXPECT_THROW(graph.FindCorrespondences(2, 0), std::out_of_range);
  EXPECT_THROW(graph.FindCorrespondences(3, 0), std::out_of_range);
}

}  // namespace
}  // namespace sfmkit
