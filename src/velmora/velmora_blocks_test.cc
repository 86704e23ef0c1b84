#include "src/velmora/velmora_blocks.h"

#include <gtest/gtest.h>

namespace corvane::velmora {
namespace {

std::unique_ptr<BlockTree> Leaf(std::uint32_t block) {
  return std::make_unique<BlockTree>(BlockTree{block});
}
std::unique_ptr<BlockTree> Split(std::unique_ptr<BlockTree> left,
                                 std::unique_ptr<BlockTree> right) {
  return std::make_unique<BlockTree>(
      BlockTree{BlockTree::Split{std::move(left), std::move(right)}});
}

TEST(CollectLeaves, LeftToRightAfterWhatTheListHeld) {
  const auto tree = Split(Split(Leaf(3), Leaf(1)), Leaf(2));
  std::vector<std::uint32_t> leaves = {9};
  collect_leaves(*tree, leaves);
  EXPECT_EQ(leaves, (std::vector<std::uint32_t>{9, 3, 1, 2}));
}

}  // namespace
}  // namespace corvane::velmora
