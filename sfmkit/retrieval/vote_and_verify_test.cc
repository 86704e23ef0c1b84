#include "sfmkit/retrieval/vote_and_verify.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "sfmkit/optim/ransac.h"

namespace sfmkit {
namespace {

// The match of a query feature and its image under p2 = s R(a) p1 + t.
FeatureGeometryMatch Transformed(const FeatureGeometry& g1, const FeatureGeometryTransform& t) {
  FeatureGeometryMatch match;
  match.geometry1 = g1;
  const float c = std::cos(t.angle);
  const float s = std::sin(t.angle);
  match.geometry2.x = t.scale * (c * g1.x - s * g1.y) + t.tx;
  match.geometry2.y = t.scale * (s * g1.x + c * g1.y) + t.ty;
  match.geometry2.scale = g1.scale * t.scale;
  match.geometry2.orientation = g1.orientation + t.angle;
  return match;
}

TEST(VoteAndVerify, MakeVoteInvertsTheTransformAndTwoWayIsConsistent) {
  const FeatureGeometryTransform truth{1.5f, 0.3f, 20, -40};
  const FeatureGeometryMatch match = Transformed({100, 50, 2, 0.1f}, truth);
  const FeatureGeometryTransform vote = MakeVote(match.geometry1, match.geometry2);
  EXPECT_NEAR(vote.scale, 1.5f, 1e-5);
  EXPECT_NEAR(vote.angle, 0.3f, 1e-5);
  EXPECT_NEAR(vote.tx, 20, 1e-3);
  EXPECT_NEAR(vote.ty, -40, 1e-3);
  const TwoWayTransform two_way = MakeTwoWayTransform(vote);
  EXPECT_TRUE((two_way.A12 * two_way.A21).isApprox(Eigen::Matrix2f::Identity(), 1e-5f));
  EXPECT_LT(ComputeTransferError(match, two_way), 1e-4);
  EXPECT_NEAR(ComputeScaleError(match, two_way), 1, 1e-4);
  EXPECT_NEAR(GetAreaUnderTransform({0, 0, 2, 0}, Eigen::Matrix2f::Identity()), 2, 1e-6);
}

TEST(VoteAndVerify, ComputeNumTrialsBounds) {
  EXPECT_EQ(ComputeNumTrials<3>(5, 10, 1.0, 1.0), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ComputeNumTrials<3>(10, 10, 0.99, 1.0), 1u);
  EXPECT_GT(ComputeNumTrials<3>(5, 10, 0.99, 1.0), 1u);
}

TEST(VoteAndVerify, SimilarityWithOutliersFindsTheInliers) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> position(0, 1000);
  std::uniform_real_distribution<float> unit(0, 1);
  const FeatureGeometryTransform truth{1.3f, 0.4f, 150, -80};
  std::vector<FeatureGeometryMatch> matches;
  for (int i = 0; i < 60; ++i) {
    matches.push_back(Transformed({position(rng), position(rng), 1 + 3 * unit(rng), unit(rng)},
                                  truth));
  }
  // 40 outliers with random partners.
  for (int i = 0; i < 40; ++i) {
    FeatureGeometryMatch match;
    match.geometry1 = {position(rng), position(rng), 1 + 3 * unit(rng), unit(rng)};
    match.geometry2 = {position(rng), position(rng), 1 + 3 * unit(rng), 6 * unit(rng) - 3};
    matches.push_back(match);
  }
  VoteAndVerifyOptions options;
  options.use_effective_inlier_count = false;
  options.max_transfer_error = 25;
  const int num_inliers = VoteAndVerify(options, matches);
  EXPECT_GE(num_inliers, 60);
  EXPECT_LE(num_inliers, 64);  // a chance outlier may fall within 5 pixels

  // The effective count stays within its grid and below the inlier count.
  options.use_effective_inlier_count = true;
  const int effective = VoteAndVerify(options, matches);
  EXPECT_GE(effective, 1);
  EXPECT_LE(effective, num_inliers);
  EXPECT_LE(effective, 32 * 32);
}

TEST(VoteAndVerify, SmallInputs) {
  const FeatureGeometryTransform truth{1, 0, 10, 10};
  std::vector<FeatureGeometryMatch> matches = {Transformed({0, 0, 2, 0}, truth),
                                               Transformed({100, 0, 2, 0}, truth)};
  VoteAndVerifyOptions options;
  EXPECT_EQ(VoteAndVerify(options, matches), 0);
  matches.push_back(Transformed({0, 100, 2, 0}, truth));
  options.use_effective_inlier_count = false;
  EXPECT_EQ(VoteAndVerify(options, matches), 3);
  // Three distinct cells of the 32 x 32 grid.
  options.use_effective_inlier_count = true;
  EXPECT_EQ(VoteAndVerify(options, matches), 3);
}

TEST(VoteAndVerify, VoteRangeEdges) {
  // Each case: a set of identical votes whose transformation is in or out of
  // the accepted range; in range they give 3 inliers, out of range none.
  struct Case {
    float scale;
    float tx;
    bool kept;
  };
  VoteAndVerifyOptions options;
  options.use_effective_inlier_count = false;
  options.refine = false;
  for (const Case& c : {Case{10, 0, true}, Case{10.5f, 0, false}, Case{1, 4096, true},
                        Case{1, 4097, false}}) {
    // Points at the origin-ish so the translation equals tx.
    std::vector<FeatureGeometryMatch> matches;
    for (int i = 0; i < 3; ++i) {
      matches.push_back(Transformed({0, 0, 1, 0}, {c.scale, 0, c.tx, 0}));
    }
    EXPECT_EQ(VoteAndVerify(options, matches), c.kept ? 3 : 0) << c.scale << " " << c.tx;
  }
}

TEST(VoteAndVerify, AngleBinsBeyondPiStillVerify) {
  // Orientation differences of -3.5 rad (bin 0 by truncation) and +3.2 rad
  // (capped at the last bin) still vote and verify their transformation.
  VoteAndVerifyOptions options;
  options.use_effective_inlier_count = false;
  for (const float angle : {-3.5f, 3.2f}) {
    std::vector<FeatureGeometryMatch> matches;
    for (const auto& [x, y] : {std::pair{10.f, 10.f}, {200.f, 30.f}, {50.f, 300.f}, {90.f, 90.f}}) {
      matches.push_back(Transformed({x, y, 2, 0}, {1, angle, 500, 500}));
    }
    EXPECT_EQ(VoteAndVerify(options, matches), 4) << angle;
  }
}

TEST(VoteAndVerify, EffectiveInlierCountGrid) {
  const TwoWayTransform identity = MakeTwoWayTransform({1, 0, 0, 0});
  // All inliers share one x coordinate: one column, distinct rows.
  std::vector<FeatureGeometryMatch> column;
  for (int i = 0; i < 5; ++i) column.push_back(Transformed({7, 10.f * i, 1, 0}, {1, 0, 0, 0}));
  EXPECT_EQ(ComputeEffectiveInlierCount(identity, column, 1, 2, 32), 5);
  // A dense cloud never exceeds the grid.
  std::vector<FeatureGeometryMatch> dense;
  for (int i = 0; i < 100; ++i) {
    for (int j = 0; j < 100; ++j) {
      dense.push_back(Transformed({static_cast<float>(i), static_cast<float>(j), 1, 0},
                                  {1, 0, 0, 0}));
    }
  }
  EXPECT_EQ(ComputeEffectiveInlierCount(identity, dense, 1, 2, 32), 1024);
  EXPECT_EQ(ComputeEffectiveInlierCount(identity, {}, 1, 2, 32), 0);
}

TEST(VoteAndVerify, GetInliersStopsOnceTheBestCannotBeBeaten) {
  const TwoWayTransform identity = MakeTwoWayTransform({1, 0, 0, 0});
  std::vector<FeatureGeometryMatch> matches;
  // Two outliers first, then three inliers.
  for (int i = 0; i < 2; ++i) matches.push_back(Transformed({0, 0, 1, 0}, {1, 0, 500, 0}));
  for (int i = 0; i < 3; ++i) matches.push_back(Transformed({0, 0, 1, 0}, {1, 0, 0, 0}));
  std::vector<int> inliers;
  GetInliers(identity, matches, 1, 2, 0, &inliers);
  EXPECT_EQ(inliers, (std::vector<int>{2, 3, 4}));
  // Needing 4 inliers allows one outlier: the scan stops at the second.
  GetInliers(identity, matches, 1, 2, 4, &inliers);
  EXPECT_TRUE(inliers.empty());
}

}  // namespace
}  // namespace sfmkit
