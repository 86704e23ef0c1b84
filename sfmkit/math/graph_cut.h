// Minimum balanced cut of an undirected weighted graph whose vertices carry
// arbitrary identifiers.
#pragma once

#include <unordered_map>
#include <utility>
#include <vector>

namespace sfmkit {

// Splits the vertices of the graph given by `edges` (pairs of vertex
// identifiers, which need not be dense or sorted) and their non-negative
// `weights` into two sides of nearly equal size with a small total weight of
// cut edges. Returns the side (0 or 1) of every identifier that occurs in an
// edge. The result depends only on the order of the identifiers, not on their
// values, and is the same for the same input.
std::unordered_map<int, int> ComputeMinGraphCut(const std::vector<std::pair<int, int>>& edges,
                                                const std::vector<int>& weights);

}  // namespace sfmkit
