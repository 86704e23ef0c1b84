// The block elimination order of the supernodal factorisation.
//
// Contract: `BlockLmOrdering` returns a permutation of the blocks of a
// symmetric block graph (no self-loops): entry i is the block eliminated
// i-th. The `eliminate_first` blocks, which must form an independent set,
// come first in increasing index (duplicates collapse); the remaining blocks
// follow in Eigen's approximate-minimum-degree order of the reduced graph,
// in which two remaining blocks are adjacent when they are adjacent in the
// graph or share an eliminated neighbour (the pattern of the Schur
// complement). Fewer than three remaining blocks keep their index order.
// With `natural_ordering` the order is 0, 1, ..., n-1 and `eliminate_first`
// is ignored. An out-of-range entry or two adjacent eliminated blocks throw
// std::invalid_argument.
#pragma once

#include <cstdint>
#include <vector>

namespace sfmkit {

// The neighbours of block b are adjacent[start[b]] .. adjacent[start[b+1]-1].
struct BlockGraph {
  std::vector<int64_t> start;
  std::vector<int32_t> adjacent;
};

std::vector<int32_t> BlockLmOrdering(const BlockGraph& graph,
                                     const std::vector<int32_t>& eliminate_first,
                                     bool natural_ordering);

}  // namespace sfmkit
