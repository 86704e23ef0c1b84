/*
 * Renumbers arbitrary vertex identifiers to dense indices, has ComputeGraphPartition split them
 * into two parts, and maps the labels back to the identifiers.
 */
#include "sfmkit/math/graph_cut.h"

#include <algorithm>

#include "sfmkit/math/graph_partition.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {

std::unordered_map<int, int> ComputeMinGraphCut(const std::vector<std::pair<int, int>>& edges,
                                                const std::vector<int>& weights) {
  THROW_CHECK(!edges.empty());
  THROW_CHECK_EQ(edges.size(), weights.size());

  // Compact the identifiers to indices 0 ... n-1 in ascending order.
  std::vector<int> ids;
  ids.reserve(2 * edges.size());
  for (const auto& [id1, id2] : edges) {
    ids.push_back(id1);
    ids.push_back(id2);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Every id looked up is in ids, so the lower bound is its exact position: edge (7, 3) gives ids
  // {3, 7} and becomes (1, 0).
  auto index_of = [&ids](int id) {
    return static_cast<int>(std::lower_bound(ids.begin(), ids.end(), id) - ids.begin());
  };
  std::vector<std::pair<int, int>> indexed_edges;
  indexed_edges.reserve(edges.size());
  for (const auto& [id1, id2] : edges) indexed_edges.emplace_back(index_of(id1), index_of(id2));

  // The fixed seed makes equal inputs give equal results. An imbalance of 0.03 lets sides of 50
  // grow to 51, as the slack is rounded down.
  GraphPartitionOptions options;
  options.max_imbalance = 0.03;
  options.num_initial_trials = 8;
  options.num_refinement_passes = 10;
  options.coarsest_num_vertices = 200;
  options.random_seed = 0;
  const std::vector<int32_t> labels = ComputeGraphPartition(
      static_cast<int32_t>(ids.size()), indexed_edges, weights, options);

  std::unordered_map<int, int> sides;
  sides.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) sides.emplace(ids[i], labels[i]);
  return sides;
}

}  // namespace sfmkit
