#include "src/velmora/velmora_blocks.h"

namespace corvane::velmora {

void collect_leaves(const BlockTree& tree, std::vector<std::uint32_t>& leaves) {
  const BlockTree* node = &tree;
  while (node != nullptr) {
    if (const auto* leaf = std::get_if<std::uint32_t>(&node->node)) {
      leaves.push_back(*leaf);
      return;
    }
    const auto& split = std::get<BlockTree::Split>(node->node);
    if (split.left) collect_leaves(*split.left, leaves);
    node = split.right.get();
  }
}

}  // namespace corvane::velmora
