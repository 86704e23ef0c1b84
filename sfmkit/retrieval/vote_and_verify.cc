/*
 * Scores how well a set of feature matches agrees on one geometric transformation. VoteAndVerify
 * turns each match into a similarity with MakeVote, accumulates the votes in one hash map per grid
 * level, and ranks the finest cells by their own votes plus down-weighted votes of their coarser
 * parents. The mean transformation of each top cell goes through MakeTwoWayTransform and is
 * checked by GetInliers against the full match list, so matches that voted elsewhere can still
 * count. The best hypothesis so far sets the bar for later ones and for the affine refinement.
 * GetInliers and ComputeEffectiveInlierCount share the IsInlier test, which keeps their inlier
 * sets consistent.
 */
#include "sfmkit/retrieval/vote_and_verify.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <Eigen/LU>

#include "sfmkit/estimators/affine_transform.h"
#include "sfmkit/optim/ransac.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

Eigen::Matrix2f Rotation(const float angle) {
  Eigen::Matrix2f R;
  R << std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle);
  return R;
}

// Simplifies to scale^2 / 2, the value GetAreaUnderTransform gives for an identity matrix, so the
// two can be divided in ComputeScaleError. Scale 2 gives 1 / sqrt(4 / 16) = 2.
float FeatureArea(const FeatureGeometry& geometry) {
  return 1.0f / std::sqrt(4.0f / (geometry.scale * geometry.scale * geometry.scale *
                                  geometry.scale));
}

// Both bounds are inclusive. A NaN error fails its comparison, so such a match counts as an
// outlier.
bool IsInlier(const FeatureGeometryMatch& match, const TwoWayTransform& transform,
              const float max_transfer_error, const float max_scale_error) {
  return ComputeScaleError(match, transform) <= max_scale_error &&
         ComputeTransferError(match, transform) <= max_transfer_error;
}

// Truncated toward zero and capped at num_bins - 1 (no lower cap).
int Bin(const float value, const int num_bins) {
  return std::min(static_cast<int>(value), num_bins - 1);
}

// Votes collected in one grid cell. The sums are kept so that a winning cell yields the mean of
// its votes rather than its centre. The bin indices are filled in at level 0 only; from coarser
// levels only num_votes is read.
struct VoteBin {
  int angle_bin = 0;
  int scale_bin = 0;
  int trans_x_bin = 0;
  int trans_y_bin = 0;
  int num_votes = 0;
  float sum_scale = 0;
  float sum_angle = 0;
  float sum_trans_x = 0;
  float sum_trans_y = 0;
};

}  // namespace

FeatureGeometryTransform MakeVote(const FeatureGeometry& geometry1,
                                  const FeatureGeometry& geometry2) {
  FeatureGeometryTransform transform;
  transform.scale = geometry2.scale / geometry1.scale;
  transform.angle = geometry2.orientation - geometry1.orientation;
  const Eigen::Vector2f t = Eigen::Vector2f(geometry2.x, geometry2.y) -
                            transform.scale * Rotation(transform.angle) *
                                Eigen::Vector2f(geometry1.x, geometry1.y);
  transform.tx = t.x();
  transform.ty = t.y();
  return transform;
}

// Inverts in closed form: the inverse of s * R(a) is R(-a) / s, and t21 = -A21 * t12 follows from
// solving p2 = A12 * p1 + t12 for p1. The scale must be nonzero.
TwoWayTransform MakeTwoWayTransform(const FeatureGeometryTransform& transform) {
  TwoWayTransform two_way;
  two_way.A12 = transform.scale * Rotation(transform.angle);
  two_way.t12 = Eigen::Vector2f(transform.tx, transform.ty);
  two_way.A21 = Rotation(-transform.angle) / transform.scale;
  two_way.t21 = -two_way.A21 * two_way.t12;
  return two_way;
}

// N is the matrix of the circle's quadratic form after substituting A, and the root is 2 *
// sqrt(det N), so the result equals scale^2 / (2 * |det A|). With scale 2 and A = 0.5 * I, N is I
// / 16 and the result is 8, four times the untransformed 2.
float GetAreaUnderTransform(const FeatureGeometry& geometry, const Eigen::Matrix2f& A) {
  const Eigen::Matrix2f N =
      A.transpose() * (Eigen::Matrix2f::Identity() / (geometry.scale * geometry.scale)) * A;
  const float b = N(0, 1) + N(1, 0);
  return 1.0f / std::sqrt(4.0f * N(0, 0) * N(1, 1) - b * b);
}

// A21 is passed because GetAreaUnderTransform applies the inverse of its matrix, which here
// carries the query feature forward. Dividing the larger area by the smaller makes growth and
// shrinkage count alike.
float ComputeScaleError(const FeatureGeometryMatch& match, const TwoWayTransform& transform) {
  const float area1 = GetAreaUnderTransform(match.geometry1, transform.A21);
  const float area2 = FeatureArea(match.geometry2);
  return area1 > area2 ? area1 / area2 : area2 / area1;
}

float ComputeTransferError(const FeatureGeometryMatch& match, const TwoWayTransform& transform) {
  const Eigen::Vector2f p1(match.geometry1.x, match.geometry1.y);
  const Eigen::Vector2f p2(match.geometry2.x, match.geometry2.y);
  return (p2 - transform.A12 * p1 - transform.t12).squaredNorm() +
         (p1 - transform.A21 * p2 - transform.t21).squaredNorm();
}

void GetInliers(const TwoWayTransform& transform, const std::vector<FeatureGeometryMatch>& matches,
                const float max_transfer_error, const float max_scale_error,
                const uint64_t min_num_inliers, std::vector<int>* inlier_idxs) {
  THROW_CHECK_GT(max_transfer_error, 0);
  THROW_CHECK_GT(max_scale_error, 0);
  inlier_idxs->clear();
  inlier_idxs->reserve(matches.size());
  // The subtraction is unsigned, so min_num_inliers must not exceed matches.size(). With 10
  // matches and a minimum of 7, three outliers are tolerated and the fourth ends the scan with at
  // most 6 indices. A cut-off list is therefore always shorter than min_num_inliers, which is how
  // callers recognise it.
  const uint64_t max_num_outliers = static_cast<uint64_t>(matches.size()) - min_num_inliers;
  uint64_t num_outliers = 0;
  for (size_t i = 0; i < matches.size(); ++i) {
    if (IsInlier(matches[i], transform, max_transfer_error, max_scale_error)) {
      inlier_idxs->push_back(static_cast<int>(i));
    } else if (++num_outliers > max_num_outliers) {
      break;
    }
  }
}

int ComputeEffectiveInlierCount(const TwoWayTransform& transform,
                                const std::vector<FeatureGeometryMatch>& matches,
                                const float max_transfer_error, const float max_scale_error,
                                const int num_bins) {
  THROW_CHECK_GT(max_transfer_error, 0);
  THROW_CHECK_GT(max_scale_error, 0);
  THROW_CHECK_GT(num_bins, 0);
  std::vector<Eigen::Vector2f> points;
  float min_x = std::numeric_limits<float>::max();
  float max_x = 0;
  float min_y = std::numeric_limits<float>::max();
  float max_y = 0;
  for (const FeatureGeometryMatch& match : matches) {
    if (!IsInlier(match, transform, max_transfer_error, max_scale_error)) continue;
    points.emplace_back(match.geometry1.x, match.geometry1.y);
    min_x = std::min(min_x, match.geometry1.x);
    max_x = std::max(max_x, match.geometry1.x);
    min_y = std::min(min_y, match.geometry1.y);
    max_y = std::max(max_y, match.geometry1.y);
  }
  if (points.empty()) return 0;

  // A zero (or negative) extent puts every point in the first row/column.
  const auto cell = [num_bins](const float value, const float min, const float max) {
    if (!(max > min)) return 0;
    // Maps the extent onto [0, num_bins]. With 32 bins over 0 to 100, 50 goes to cell 16, while
    // 100 gives 32 and is capped to 31 so that the maximum stays inside the grid.
    const float bin = (value - min) * (static_cast<float>(num_bins) / (max - min));
    if (!(bin >= 0)) return 0;
    return std::min(static_cast<int>(bin), num_bins - 1);
  };
  std::vector<bool> marked(static_cast<size_t>(num_bins) * num_bins, false);
  int num_cells = 0;
  for (const Eigen::Vector2f& point : points) {
    // Row-major index; the cast makes the multiplication run in size_t rather than int.
    const size_t idx = static_cast<size_t>(cell(point.y(), min_y, max_y)) * num_bins +
                       cell(point.x(), min_x, max_x);
    if (!marked[idx]) {
      marked[idx] = true;
      ++num_cells;
    }
  }
  return num_cells;
}

int VoteAndVerify(const VoteAndVerifyOptions& options,
                  const std::vector<FeatureGeometryMatch>& matches) {
  THROW_CHECK_GT(options.num_levels, 0);
  THROW_CHECK_GT(options.num_transformations, 0);
  THROW_CHECK_GT(options.num_trans_bins, 0);
  THROW_CHECK_EQ(options.num_trans_bins % 2, 0);
  THROW_CHECK_GT(options.num_scale_bins, 0);
  THROW_CHECK_EQ(options.num_scale_bins % 2, 0);
  THROW_CHECK_GT(options.num_angle_bins, 0);
  THROW_CHECK_EQ(options.num_angle_bins % 2, 0);
  THROW_CHECK_GT(options.max_image_size, 0);
  THROW_CHECK_GT(options.min_num_votes, 0);
  THROW_CHECK_GE(options.confidence, 0);
  THROW_CHECK_LE(options.confidence, 1);
  THROW_CHECK_GT(options.num_eff_inlier_bins, 0);

  // Three is also the smallest inlier set accepted below and the sample size given to
  // ComputeNumTrials.
  if (matches.size() < 3) return 0;

  const float max_trans = static_cast<float>(options.max_image_size);
  const float max_log_scale = std::log2(10.0f);
  // These factors map [-max, max] onto [0, 1] before scaling by the bin count. Scale is binned by
  // its logarithm, so ratios from 0.1 to 10 are covered symmetrically; angle_factor is 1 / (2 *
  // pi).
  const float scale_factor = 1.0f / (2.0f * max_log_scale);
  const float trans_factor = 1.0f / (2.0f * max_trans);
  const float angle_factor = 0.15915494f;
  const float kPi = 3.1415927f;
  const size_t num_matches = matches.size();

  // Packs the four indices as digits of a mixed-radix number, distinct as long as each index is
  // within its bin count. With the default counts, indices (1, 2, 3, 4) give ((1 * 64 + 2) * 32 +
  // 3) * 8 + 4 = 16924. Coarser levels can reuse the same radices because each level has its own
  // map.
  const auto make_key = [&options](int trans_y, int trans_x, int scale, int angle) {
    return static_cast<int64_t>(
        ((trans_y * options.num_trans_bins + trans_x) * options.num_scale_bins + scale) *
            options.num_angle_bins +
        angle);
  };

  std::vector<std::unordered_map<int64_t, VoteBin>> bins(static_cast<size_t>(options.num_levels));
  for (auto& level : bins) level.reserve(num_matches);

  for (const FeatureGeometryMatch& match : matches) {
    const FeatureGeometryTransform vote = MakeVote(match.geometry1, match.geometry2);
    const float log_scale = std::log2(vote.scale);
    // Written as negated <= tests so that NaN votes are skipped along with those out of range.
    if (!(std::abs(vote.tx) <= max_trans) || !(std::abs(vote.ty) <= max_trans) ||
        !(std::abs(log_scale) <= max_log_scale)) {
      continue;
    }
    // With the defaults, tx = 0 gives 4096 / 8192 * 64 = bin 32, and tx = 4096 gives 64, which Bin
    // caps to 63.
    int trans_x_bin =
        Bin((vote.tx + max_trans) * trans_factor * options.num_trans_bins, options.num_trans_bins);
    int trans_y_bin =
        Bin((vote.ty + max_trans) * trans_factor * options.num_trans_bins, options.num_trans_bins);
    int scale_bin = Bin((log_scale + max_log_scale) * scale_factor * options.num_scale_bins,
                        options.num_scale_bins);
    int angle_bin =
        Bin((vote.angle + kPi) * angle_factor * options.num_angle_bins, options.num_angle_bins);
    for (int level = 0; level < options.num_levels; ++level) {
      const int64_t key = make_key(trans_y_bin, trans_x_bin, scale_bin, angle_bin);
      auto& level_bins = bins[static_cast<size_t>(level)];
      const auto [it, inserted] = level_bins.try_emplace(key);
      VoteBin& bin = it->second;
      // Stored before the shifts below change the local indices; the scoring pass derives the
      // parent cells from them.
      if (level == 0 && inserted) {
        bin.angle_bin = angle_bin;
        bin.scale_bin = scale_bin;
        bin.trans_x_bin = trans_x_bin;
        bin.trans_y_bin = trans_y_bin;
      }
      ++bin.num_votes;
      bin.sum_scale += vote.scale;
      bin.sum_angle += vote.angle;
      bin.sum_trans_x += vote.tx;
      bin.sum_trans_y += vote.ty;
      // Halving each index merges pairs of neighbouring bins for the next level, for example 13,
      // then 6, then 3.
      angle_bin >>= 1;
      scale_bin >>= 1;
      trans_x_bin >>= 1;
      trans_y_bin >>= 1;
    }
  }

  std::vector<std::pair<int64_t, float>> candidates;
  for (const auto& [key, bin] : bins[0]) {
    if (bin.num_votes < options.min_num_votes) continue;
    float score = static_cast<float>(bin.num_votes);
    for (int level = 1; level < options.num_levels; ++level) {
      // Shifting by level equals the repeated one-bit shifts made while voting, so the parent cell
      // exists and at() finds it. Each level counts half as much as the one before: 3 votes here,
      // 5 at level 1 and 9 at level 2 score 3 + 2.5 + 2.25 = 7.75. The two shift schemes must be
      // changed together.
      const int64_t level_key =
          make_key(bin.trans_y_bin >> level, bin.trans_x_bin >> level, bin.scale_bin >> level,
                   bin.angle_bin >> level);
      score += static_cast<float>(std::pow(0.5, level)) *
               static_cast<float>(bins[static_cast<size_t>(level)].at(level_key).num_votes);
    }
    candidates.emplace_back(key, score);
  }
  const size_t num_candidates =
      std::min(candidates.size(), static_cast<size_t>(options.num_transformations));
  // Only the leading num_candidates entries end up sorted; equal scores come in no particular
  // order.
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<long>(num_candidates),
                    candidates.end(),
                    [](const auto& a, const auto& b) { return a.second > b.second; });

  const float max_transfer_error = static_cast<float>(options.max_transfer_error);
  const float max_scale_error = static_cast<float>(options.max_scale_error);
  uint64_t best_num_inliers = 0;
  TwoWayTransform best_transform;
  std::vector<int> inlier_idxs;
  std::vector<int> best_inlier_idxs;
  uint64_t max_num_trials = std::numeric_limits<uint64_t>::max();
  // Candidates are tried from the highest score down. max_num_trials starts unlimited and is
  // recomputed with each accepted hypothesis, so a high inlier ratio ends the search early.
  for (size_t i = 0; i < num_candidates && i < max_num_trials; ++i) {
    const VoteBin& bin = bins[0].at(candidates[i].first);
    const float num_votes = static_cast<float>(bin.num_votes);
    FeatureGeometryTransform mean;
    mean.scale = bin.sum_scale / num_votes;
    mean.angle = bin.sum_angle / num_votes;
    mean.tx = bin.sum_trans_x / num_votes;
    mean.ty = bin.sum_trans_y / num_votes;
    const TwoWayTransform transform = MakeTwoWayTransform(mean);
    GetInliers(transform, matches, max_transfer_error, max_scale_error, best_num_inliers,
               &inlier_idxs);
    // Drops hypotheses whose scan was cut short or that have fewer than three inliers, so
    // best_num_inliers is either 0 or at least 3. A tie passes and replaces the earlier
    // hypothesis.
    if (inlier_idxs.size() < best_num_inliers || inlier_idxs.size() < 3) continue;
    best_num_inliers = inlier_idxs.size();
    best_transform = transform;
    if (options.refine) best_inlier_idxs = inlier_idxs;
    if (best_num_inliers == num_matches) break;
    max_num_trials = ComputeNumTrials<3>(best_num_inliers, num_matches, options.confidence, 1.0);
  }

  if (options.refine && best_num_inliers > 0) {
    std::vector<Eigen::Vector2d> src;
    std::vector<Eigen::Vector2d> tgt;
    for (const int idx : best_inlier_idxs) {
      const FeatureGeometryMatch& match = matches[static_cast<size_t>(idx)];
      src.emplace_back(match.geometry1.x, match.geometry1.y);
      tgt.emplace_back(match.geometry2.x, match.geometry2.y);
    }
    std::vector<Affine2dModel> models;
    EstimateAffine2d(src, tgt, &models);
    // Degenerate inlier positions (all on one line, for example) give no
    // model; the unrefined transformation then stands.
    if (models.size() == 1) {
      TwoWayTransform refined;
      refined.A12 = models[0].leftCols<2>().cast<float>();
      refined.t12 = models[0].col(2).cast<float>();
      // Extending the 2x3 model to a homogeneous 3x3 matrix lets a single inverse deliver both A21
      // and t21. It is computed in double and narrowed to float afterwards.
      Eigen::Matrix3d forward = Eigen::Matrix3d::Identity();
      forward.topRows<2>() = models[0];
      const Eigen::Matrix3d backward = forward.inverse();
      refined.A21 = backward.topLeftCorner<2, 2>().cast<float>();
      refined.t21 = backward.topRightCorner<2, 1>().cast<float>();
      GetInliers(refined, matches, max_transfer_error, max_scale_error, best_num_inliers,
                 &inlier_idxs);
      // The affine fit must win strictly more inliers; on a tie the voted similarity is kept.
      if (inlier_idxs.size() > best_num_inliers) {
        best_num_inliers = inlier_idxs.size();
        best_transform = refined;
      }
    }
  }

  // Inliers are determined again from best_transform, since inlier_idxs may hold the list of a
  // rejected hypothesis.
  if (options.use_effective_inlier_count && best_num_inliers > 0) {
    return ComputeEffectiveInlierCount(best_transform, matches, max_transfer_error,
                                       max_scale_error, options.num_eff_inlier_bins);
  }
  return static_cast<int>(best_num_inliers);
}

}  // namespace sfmkit
