// Spatial verification of tentative feature matches between a query image and
// one database image by Hough voting over 2-D similarity transformations.
//
// Each match (geometry1 in the query, geometry2 in the database image) votes
// for the similarity p2 = s * R(a) * p1 + t that carries its query feature
// onto its database feature. Votes go into a coarse-to-fine grid over
// (translation x, translation y, log2 scale, angle); the best-voted cells are
// verified against all matches by their transfer and area errors, the winner
// is refined by a least-squares affine fit, and the score is the number of
// inliers or, with `use_effective_inlier_count`, the number of cells of a
// num_eff_inlier_bins^2 grid over the inliers' query positions that they
// cover. Fewer than three matches score 0.
#pragma once

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/retrieval/inverted_index.h"

namespace sfmkit {

struct FeatureGeometryMatch {
  FeatureGeometry geometry1;
  FeatureGeometry geometry2;
};

// p2 = scale * R(angle) * p1 + (tx, ty), R(a) = [[cos a, -sin a], [sin a, cos a]].
struct FeatureGeometryTransform {
  float scale = 0;
  float angle = 0;
  float tx = 0;
  float ty = 0;
};

// The similarity in both directions: A12, t12 carry query points into the
// database image, A21, t21 back.
struct TwoWayTransform {
  Eigen::Matrix2f A12 = Eigen::Matrix2f::Identity();
  Eigen::Vector2f t12 = Eigen::Vector2f::Zero();
  Eigen::Matrix2f A21 = Eigen::Matrix2f::Identity();
  Eigen::Vector2f t21 = Eigen::Vector2f::Zero();
};

struct VoteAndVerifyOptions {
  int num_levels = 3;
  int num_transformations = 10;
  int num_trans_bins = 64;
  int num_scale_bins = 32;
  int num_angle_bins = 8;
  int max_image_size = 4096;
  int min_num_votes = 1;
  double confidence = 0.99;
  // Squared pixels, both directions summed.
  double max_transfer_error = 100.0 * 100.0;
  // Ratio of feature areas.
  double max_scale_error = 2.0;
  bool refine = true;
  bool use_effective_inlier_count = true;
  int num_eff_inlier_bins = 32;
};

// The similarity one match votes for (angle not wrapped).
FeatureGeometryTransform MakeVote(const FeatureGeometry& geometry1,
                                  const FeatureGeometry& geometry2);

TwoWayTransform MakeTwoWayTransform(const FeatureGeometryTransform& transform);

// The area measure s^2 / 2 of the feature's circle after the inverse of A.
float GetAreaUnderTransform(const FeatureGeometry& geometry, const Eigen::Matrix2f& A);

// Ratio (>= 1) of the query feature's area carried into the database image
// and the database feature's area.
float ComputeScaleError(const FeatureGeometryMatch& match, const TwoWayTransform& transform);

// Squared forward plus squared backward transfer distance.
float ComputeTransferError(const FeatureGeometryMatch& match, const TwoWayTransform& transform);

// Indices of the matches within both error bounds; stops early once more
// matches failed than allow `min_num_inliers` inliers.
void GetInliers(const TwoWayTransform& transform, const std::vector<FeatureGeometryMatch>& matches,
                float max_transfer_error, float max_scale_error, uint64_t min_num_inliers,
                std::vector<int>* inlier_idxs);

// Cells of a num_bins x num_bins grid over the bounding box of the inliers'
// query positions that hold at least one inlier; 0 without inliers.
int ComputeEffectiveInlierCount(const TwoWayTransform& transform,
                                const std::vector<FeatureGeometryMatch>& matches,
                                float max_transfer_error, float max_scale_error, int num_bins);

int VoteAndVerify(const VoteAndVerifyOptions& options,
                  const std::vector<FeatureGeometryMatch>& matches);

}  // namespace sfmkit
