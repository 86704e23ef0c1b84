// The tree of training blocks of a splat trained in blocks: a node is a
// split into a left and a right subtree, or a leaf naming a block.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace corvane::velmora {

struct BlockTree {
  struct Split {
    std::unique_ptr<BlockTree> left;
    std::unique_ptr<BlockTree> right;
  };
  std::variant<Split, std::uint32_t> node;  // a split, or a leaf's block number
};

// Appends the block numbers of the tree's leaves from left to right.
void collect_leaves(const BlockTree& tree, std::vector<std::uint32_t>& leaves);

}  // namespace corvane::velmora
