/*
 * Reduces a feature set either by scale alone or by scale and image position, and holds the
 * stratified selectors behind the second way. SelectKeypointsByGrid ranks keypoints by scale,
 * numbers their strata through GridScaleStratum and GridCellIndex, and hands both lists to
 * SelectRoundRobinByStratum. Both selectors split the candidates with GroupItemsByStratum, pick
 * from the front of each group, and finish with RestoreCandidateOrder. The two thinning functions
 * fill new arrays and move them over the caller's at the end, so a failed check leaves the input
 * intact.
 */
#include "sfmkit/feature/utils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "sfmkit/util/logging.h"

namespace sfmkit {

void KeepLargestScaleFeatures(FeatureKeypoints* keypoints, FeatureDescriptors* descriptors,
                              size_t num_features) {
  // Keypoint i and descriptor row i describe the same feature, so the counts must agree before
  // either is indexed by the other.
  THROW_CHECK_EQ(keypoints->size(), descriptors->rows());
  THROW_CHECK_GT(num_features, 0);
  if (static_cast<size_t>(descriptors->rows()) <= num_features) {
    return;
  }

  // The index travels with the scale so that the keypoint and its row can both be fetched after
  // sorting.
  std::vector<std::pair<float, size_t>> scales;
  scales.reserve(keypoints->size());
  for (size_t i = 0; i < keypoints->size(); ++i) {
    scales.emplace_back((*keypoints)[i].ComputeScale(), i);
  }
  // Only the first num_features places are sorted, and the early return above keeps that end
  // inside the list. Equal scales come out in no fixed order.
  std::partial_sort(scales.begin(), scales.begin() + num_features, scales.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });

  FeatureKeypoints kept_keypoints(num_features);
  FeatureDescriptors kept_descriptors(num_features, descriptors->cols());
  for (size_t i = 0; i < num_features; ++i) {
    kept_keypoints[i] = (*keypoints)[scales[i].second];
    kept_descriptors.row(i) = descriptors->row(scales[i].second);
  }
  *keypoints = std::move(kept_keypoints);
  *descriptors = std::move(kept_descriptors);
}

void SelectKeypointsByGrid(FeatureKeypoints* keypoints, FeatureDescriptors* descriptors,
                           const size_t max_num_features) {
  THROW_CHECK_EQ(keypoints->size(), descriptors->rows());
  const size_t n = keypoints->size();
  // A limit of 0 is accepted here: the selector then returns nothing and both outputs become
  // empty.
  if (n <= max_num_features) return;
  constexpr size_t kNumScaleBins = 4;
  std::vector<size_t> items(n);
  for (size_t i = 0; i < n; ++i) items[i] = i;
  // Stable sorting keeps equal scales in input order, which makes the selection repeatable.
  std::stable_sort(items.begin(), items.end(), [&](size_t a, size_t b) {
    return (*keypoints)[a].ComputeScale() > (*keypoints)[b].ComputeScale();
  });
  // The extent runs from 0 to the largest coordinate plus 1. The added 1 keeps that coordinate
  // inside the last cell: a largest x of 460 gives width 461, and 4 * 460 / 461 = 3.99 truncates
  // to column 3.
  float width = 0;
  float height = 0;
  for (const FeatureKeypoint& keypoint : *keypoints) {
    width = std::max(width, keypoint.x + 1);
    height = std::max(height, keypoint.y + 1);
  }
  std::vector<size_t> stratum_of_item(n);
  // Bins are cut by rank, not by scale value, so they hold nearly equal counts. With n = 100,
  // ranks 0 to 24 give bin 0 and rank 99 gives 99 * 4 / 100 = 3; since rank < n, the bin stays
  // below 4.
  for (size_t rank = 0; rank < n; ++rank) {
    const FeatureKeypoint& keypoint = (*keypoints)[items[rank]];
    stratum_of_item[items[rank]] = GridScaleStratum(keypoint.x, keypoint.y, width, height,
                                                    rank * kNumScaleBins / n, kNumScaleBins);
  }
  // The 16 is the number of cells in the 4 x 4 grid fixed inside GridScaleStratum; the two must
  // change together or stratum numbers could exceed the limit. Passing the sorted items makes the
  // result come back in decreasing scale.
  const std::vector<size_t> chosen =
      SelectRoundRobinByStratum(stratum_of_item, items, 16 * kNumScaleBins, max_num_features);
  FeatureKeypoints kept_keypoints(chosen.size());
  FeatureDescriptors kept_descriptors(static_cast<Eigen::Index>(chosen.size()),
                                      descriptors->cols());
  for (size_t k = 0; k < chosen.size(); ++k) {
    kept_keypoints[k] = (*keypoints)[chosen[k]];
    kept_descriptors.row(static_cast<Eigen::Index>(k)) =
        descriptors->row(static_cast<Eigen::Index>(chosen[k]));
  }
  *keypoints = std::move(kept_keypoints);
  *descriptors = std::move(kept_descriptors);
}

int GridCellIndex(float x, float y, float width, float height, int grid_dim) {
  THROW_CHECK_GT(grid_dim, 0);
  // Written as negated comparisons so that a NaN extent also takes this branch.
  if (!(width > 0) || !(height > 0)) {
    return 0;
  }
  const float dim = static_cast<float>(grid_dim);
  // Truncation of a float beyond the int range (or NaN) is undefined, so the
  // quotient is clamped in float first; the border cells take everything
  // outside the image.
  const auto cell = [&](float coord, float extent) {
    const float value = dim * coord / extent;
    // The negated test sends NaN to cell 0 together with negative coordinates.
    if (!(value >= 0)) return 0;
    // A coordinate equal to the extent gives exactly dim and belongs to the last cell, as does
    // infinity.
    if (value >= dim) return grid_dim - 1;
    return std::min(static_cast<int>(value), grid_dim - 1);
  };
  return cell(y, height) * grid_dim + cell(x, width);
}

size_t GridScaleStratum(float x, float y, float width, float height, size_t scale_bin,
                        size_t num_scale_bins) {
  THROW_CHECK_GT(num_scale_bins, size_t{0});
  THROW_CHECK_LT(scale_bin, num_scale_bins);
  return static_cast<size_t>(GridCellIndex(x, y, width, height, 4)) * num_scale_bins + scale_bin;
}

std::vector<std::vector<size_t>> GroupItemsByStratum(const std::vector<size_t>& stratum_of_item,
                                                     const std::vector<size_t>& items,
                                                     size_t num_strata) {
  // Empty strata keep an empty list, so a group's position equals its stratum number.
  std::vector<std::vector<size_t>> groups(num_strata);
  for (const size_t item : items) {
    // Each index is checked before it is used to read the next table.
    THROW_CHECK_LT(item, stratum_of_item.size());
    const size_t stratum = stratum_of_item[item];
    THROW_CHECK_LT(stratum, num_strata);
    groups[stratum].push_back(item);
  }
  return groups;
}

void RestoreCandidateOrder(const std::vector<size_t>& items, size_t num_items,
                           std::vector<size_t>* chosen) {
  // Indices that are not candidates keep the largest rank and would sort last.
  std::vector<size_t> rank(num_items, std::numeric_limits<size_t>::max());
  for (size_t i = 0; i < items.size(); ++i) {
    // This write is not bounds checked, so items must lie below num_items; the selectors call this
    // after GroupItemsByStratum has checked them.
    rank[items[i]] = i;
  }
  std::sort(chosen->begin(), chosen->end(),
            [&rank](size_t a, size_t b) { return rank[a] < rank[b]; });
}

std::vector<size_t> SelectRoundRobinByStratum(const std::vector<size_t>& stratum_of_item,
                                              const std::vector<size_t>& items,
                                              size_t num_strata, size_t budget) {
  // Checked ahead of the shortcuts below, so zero strata are refused for any budget.
  THROW_CHECK_GT(num_strata, size_t{0});
  if (budget == 0 || items.empty()) {
    return {};
  }
  if (budget >= items.size()) {
    return items;
  }

  const std::vector<std::vector<size_t>> groups =
      GroupItemsByStratum(stratum_of_item, items, num_strata);
  // cursor[s] is the position of the next untaken candidate in group s.
  std::vector<size_t> cursor(num_strata, 0);
  std::vector<size_t> active;
  for (size_t s = 0; s < num_strata; ++s) {
    if (!groups[s].empty()) active.push_back(s);
  }

  std::vector<size_t> chosen;
  chosen.reserve(budget);
  while (chosen.size() < budget && !active.empty()) {
    // A stratum is carried into the next pass only while it has candidates left, so the cursor
    // never runs past its group. Appending in visiting order keeps the strata ascending.
    std::vector<size_t> next_active;
    next_active.reserve(active.size());
    for (const size_t s : active) {
      // When the budget runs out in mid-pass, the higher-numbered strata miss that turn.
      if (chosen.size() >= budget) break;
      chosen.push_back(groups[s][cursor[s]++]);
      if (cursor[s] < groups[s].size()) next_active.push_back(s);
    }
    active = std::move(next_active);
  }

  RestoreCandidateOrder(items, stratum_of_item.size(), &chosen);
  return chosen;
}

std::vector<size_t> SelectProportionalByStratum(const std::vector<size_t>& stratum_of_item,
                                                const std::vector<size_t>& items,
                                                size_t num_strata, size_t budget) {
  THROW_CHECK_GT(num_strata, size_t{0});
  if (budget == 0 || items.empty()) {
    return {};
  }
  if (budget >= items.size()) {
    return items;
  }

  const std::vector<std::vector<size_t>> groups =
      GroupItemsByStratum(stratum_of_item, items, num_strata);
  const double num_candidates = static_cast<double>(items.size());

  std::vector<size_t> quota(num_strata, 0);
  size_t assigned = 0;
  std::vector<std::pair<double, size_t>> remainders;
  for (size_t s = 0; s < num_strata; ++s) {
    const size_t n = groups[s].size();
    if (n == 0) continue;
    // The exact share: 7 of 10 candidates with a budget of 5 give 3.5, so 3 places now and a
    // remainder of 0.5.
    const double exact = static_cast<double>(n) * static_cast<double>(budget) / num_candidates;
    const double whole = std::floor(exact);
    quota[s] = std::min(static_cast<size_t>(whole), n);
    assigned += quota[s];
    if (quota[s] < n) remainders.emplace_back(exact - whole, s);
  }
  // The stratum number breaks ties, so the order is fully determined even though std::sort is not
  // stable.
  std::sort(remainders.begin(), remainders.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });

  std::vector<size_t> order;
  order.reserve(remainders.size());
  for (const auto& [remainder, s] : remainders) order.push_back(s);
  // Rounding down loses less than one place per non-empty stratum, so one pass normally hands out
  // the rest. For sizes 3, 3, 3 and budget 4, each share is 1.33, three places are assigned, and
  // stratum 0 gets the fourth.
  while (assigned < budget && !order.empty()) {
    std::vector<size_t> next_order;
    next_order.reserve(order.size());
    for (const size_t s : order) {
      if (assigned >= budget) break;
      ++quota[s];
      ++assigned;
      if (quota[s] < groups[s].size()) next_order.push_back(s);
    }
    order = std::move(next_order);
  }

  std::vector<size_t> chosen;
  chosen.reserve(budget);
  for (size_t s = 0; s < num_strata; ++s) {
    // Groups are in candidate order, so a prefix holds the best ones. The joined list is in
    // stratum order until it is restored below.
    chosen.insert(chosen.end(), groups[s].begin(), groups[s].begin() + quota[s]);
  }

  RestoreCandidateOrder(items, stratum_of_item.size(), &chosen);
  return chosen;
}

}  // namespace sfmkit
