// Thinning of feature sets: keeping the largest-scale keypoints, and the
// stratified selection that spreads a chosen subset over grid cells of the
// image (optionally crossed with scale bins).
//
// Items are indices into an array the caller owns; a candidate list holds the
// eligible items best first, each at most once; stratum_of_item maps every
// index of the caller's array to a stratum number below num_strata.
// Selections are returned in candidate order. Every failed requirement throws
// std::invalid_argument and leaves the caller's data unchanged.
#pragma once

#include <cstddef>
#include <vector>

#include "sfmkit/feature/types.h"

namespace sfmkit {

// Keeps the num_features keypoints of largest scale (ComputeScale) with their
// descriptor rows, ordered by decreasing scale. Requires as many keypoints as
// descriptor rows and num_features > 0; with no more rows than num_features
// nothing changes.
void KeepLargestScaleFeatures(FeatureKeypoints* keypoints, FeatureDescriptors* descriptors,
                              size_t num_features);

// Keeps at most max_num_features features spread over the image: candidates
// in decreasing scale, split into 4 x 4 grid cells (over the keypoints'
// extent) crossed with 4 scale quartiles, taken round robin over the strata
// (SelectRoundRobinByStratum). Kept features stay in decreasing
// scale order. Requires as many keypoints as descriptor rows; with no more
// rows than max_num_features nothing changes.
void SelectKeypointsByGrid(FeatureKeypoints* keypoints, FeatureDescriptors* descriptors,
                           size_t max_num_features);

// The cell of a grid_dim x grid_dim grid over a width x height image that
// holds (x, y), numbered row-major; points outside are clamped to the border
// cells; an empty image gives 0. Requires grid_dim > 0.
int GridCellIndex(float x, float y, float width, float height, int grid_dim);

// The stratum of a 4 x 4 grid cell crossed with a scale bin:
// cell * num_scale_bins + scale_bin, so a cell's strata are consecutive.
// Requires num_scale_bins > 0 and scale_bin < num_scale_bins.
size_t GridScaleStratum(float x, float y, float width, float height, size_t scale_bin,
                        size_t num_scale_bins);

// The candidates split into num_strata lists, each in candidate order.
std::vector<std::vector<size_t>> GroupItemsByStratum(const std::vector<size_t>& stratum_of_item,
                                                     const std::vector<size_t>& items,
                                                     size_t num_strata);

// Sorts chosen (a subset of items, all below num_items) into the order the
// items have in the candidate list.
void RestoreCandidateOrder(const std::vector<size_t>& items, size_t num_items,
                           std::vector<size_t>* chosen);

// At most budget candidates, taken in passes over the non-empty strata in
// ascending number: each stratum gives its next best candidate per pass.
// A budget covering all candidates returns them without looking at strata.
std::vector<size_t> SelectRoundRobinByStratum(const std::vector<size_t>& stratum_of_item,
                                              const std::vector<size_t>& items,
                                              size_t num_strata, size_t budget);

// At most budget candidates, apportioned to strata by their share of the
// candidates (largest remainder; equal remainders favour the lower stratum);
// each stratum gives its best candidates.
// A budget covering all candidates returns them without looking at strata.
std::vector<size_t> SelectProportionalByStratum(const std::vector<size_t>& stratum_of_item,
                                                const std::vector<size_t>& items,
                                                size_t num_strata, size_t budget);

}  // namespace sfmkit
