/*
 * Computes a block elimination order by placing the requested blocks first and ordering the rest
 * by minimum degree on the graph that remains after eliminating them. The remaining blocks are
 * renumbered densely, their reduced adjacency is built as a sparse pattern, and Eigen's
 * permutation is mapped back to the original block numbers.
 */
#include "sfmkit/optim/block_lm/ordering.h"

#include <numeric>

#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>

#include "sfmkit/util/logging.h"

namespace sfmkit {

std::vector<int32_t> BlockLmOrdering(const BlockGraph& graph,
                                     const std::vector<int32_t>& eliminate_first,
                                     bool natural_ordering) {
  const int num_blocks = static_cast<int>(graph.start.size()) - 1;
  std::vector<int32_t> order;
  order.reserve(num_blocks);
  if (natural_ordering) {
    order.resize(num_blocks);
    std::iota(order.begin(), order.end(), 0);
    return order;
  }
  std::vector<uint8_t> eliminated(num_blocks, 0);
  for (const int32_t b : eliminate_first) {
    THROW_CHECK(b >= 0);
    THROW_CHECK(b < num_blocks);
    // Flags absorb duplicates, and the index-order scan below sorts the eliminated blocks.
    eliminated[b] = 1;
  }
  std::vector<int32_t> remaining_index(num_blocks, -1);
  std::vector<int32_t> remaining;
  for (int b = 0; b < num_blocks; ++b) {
    if (eliminated[b]) {
      order.push_back(b);
    } else {
      remaining_index[b] = static_cast<int32_t>(remaining.size());
      remaining.push_back(b);
    }
  }
  const int num_remaining = static_cast<int>(remaining.size());
  if (num_remaining < 3) {
    order.insert(order.end(), remaining.begin(), remaining.end());
    return order;
  }

  // The reduced graph, column by column: each (row, column) entry once.
  std::vector<Eigen::Triplet<int>> entries;
  std::vector<int32_t> marker(num_remaining, -1);
  for (int t = 0; t < num_remaining; ++t) {
    // Stamping the column's own row first keeps the diagonal out, since a path through an
    // eliminated neighbour leads back to t. Stamps are column numbers, so the marker needs no
    // clearing between columns.
    marker[t] = t;
    auto add = [&](int32_t row) {
      if (marker[row] == t) return;
      marker[row] = t;
      entries.emplace_back(row, t, 1);
    };
    const int r = remaining[t];
    for (int64_t i = graph.start[r]; i < graph.start[r + 1]; ++i) {
      const int v = graph.adjacent[i];
      // In the chain 0-1-2-3 with block 1 eliminated, the remaining blocks 0, 2, 3 become 0, 1, 2,
      // and column 0 gains row 1 through block 1.
      if (!eliminated[v]) {
        add(remaining_index[v]);
        continue;
      }
      // Through an eliminated neighbour v to its own neighbours w.
      for (int64_t k = graph.start[v]; k < graph.start[v + 1]; ++k) {
        const int w = graph.adjacent[k];
        THROW_CHECK(!eliminated[w]) << "eliminate_first is not an independent set";
        add(remaining_index[w]);
      }
    }
  }
  Eigen::SparseMatrix<int> reduced(num_remaining, num_remaining);
  reduced.setFromTriplets(entries.begin(), entries.end());
  Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> permutation;
  Eigen::AMDOrdering<int>()(reduced, permutation);
  THROW_CHECK(permutation.indices().size() == num_remaining);
  // The permutation speaks in reduced indices; remaining turns them back into block numbers.
  for (int j = 0; j < num_remaining; ++j) order.push_back(remaining[permutation.indices()[j]]);
  return order;
}

}  // namespace sfmkit
