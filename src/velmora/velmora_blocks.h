// The training blocks of a splat trained in blocks: the layout file
// "blocks.json" the engine's block splitter writes into the blocks folder,
// as the application reads and checks it, and the tree of splits whose
// leaves name the blocks.
//
// Reading follows the record rules of the chunk records with the file's
// own snake_case keys: unknown keys are skipped, a key given twice in one
// object, nesting beyond 128 levels and anything but white space after
// the object fail, every record may also be an array of its values in
// order. A tree node is a leaf ({"block"}) when it reads as one and else a
// split ({"axis", "split", "lo", "hi"}); a split's axis is "u" or "v", 0 or
// 1, or a one-key object {"u": null} or {"v": null}. The application never
// writes the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/common/json_read.h"
#include "src/common/json_record.h"
#include "src/common/project_chunk.h"
#include "src/velmora/velmora_generate.h"

namespace corvane::velmora {

enum class PartitionAxis { kU, kV };

struct BlockTree {
  struct Split {
    // Shared and immutable, so a tree copies cheaply (the record readers
    // copy values).
    std::shared_ptr<const BlockTree> left;   // "lo": the lower side of the cut
    std::shared_ptr<const BlockTree> right;  // "hi": the upper side
    // No member initialisers, so the node stays default-constructible
    // inside the incomplete tree; value initialisation gives kU and 0.
    PartitionAxis axis;
    double split;  // the cut's coordinate along `axis`
  };
  std::variant<Split, std::uint32_t> node;  // a split, or a leaf's block number
};

// Appends the block numbers of the tree's leaves from left to right.
void collect_leaves(const BlockTree& tree, std::vector<std::uint32_t>& leaves);

// Reads a tree node; any failure is the one text of a value that is
// neither form.
common::JsonResult<BlockTree> read_block_tree(const nlohmann::json& value);

struct BlockImageCounts : common::JsonRecord<BlockImageCounts> {
  std::uint32_t total = 0;
  std::uint32_t core = 0;
  std::uint32_t expanded = 0;
  std::uint32_t visibility = 0;
};

struct BlockEntry : common::JsonRecord<BlockEntry> {
  std::uint32_t index = 0;
  // The block's folder under the blocks folder (its sparse model).
  std::string dir;
  common::CoreBounds core;
  common::CoreBounds expanded;
  BlockImageCounts images;
  std::uint64_t points = 0;
  std::uint64_t core_points = 0;
  std::optional<double> coverage_median;
  std::vector<std::string> warnings;
};

struct BlocksFile : common::JsonRecord<BlocksFile> {
  std::uint32_t version = 0;
  std::string generator;
  common::SplatPartition partition;
  BlockTree tree;
  std::vector<BlockEntry> blocks;
};

// Reads and checks BLOCKS/"blocks.json": one block at least, entry i of
// index i, one leaf per block and no other. The failures are explained
// (301RB unreadable, 315RB not a layout, 236RB to 240RB inconsistent);
// nothing is logged.
std::expected<BlocksFile, TrainerRunError> read_blocks_file(const std::filesystem::path& folder);

inline constexpr std::string_view kBlocksTarget = "corvane_lib::velmora::velmora_blocks";

// Splits the request's model into training blocks in `folder` with the
// engine's "splat_block_splitter" (sending a "splitting" status, timed
// from `started`, per progress object), then reads and logs the layout. A
// failed split is "509RB" with the last line it wrote.
std::expected<BlocksFile, TrainerRunError> split_blocks(const SplatGenerationRequest& request,
                                                        const std::filesystem::path& folder,
                                                        SteadyTime started);

}  // namespace corvane::velmora
