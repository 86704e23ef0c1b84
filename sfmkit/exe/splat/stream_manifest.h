// Inputs and layout of a streamed SOG: a level-of-detail splat scene made of
// one SOG folder ("chunk") per level and training block, and the index
// "lod-meta.json" that arranges the chunks in the blocks' tree of two-way
// splits.
//
// Stream folder:
//   "lod-meta.json"        the index (lod_meta.h)
//   "<level>_<block>/"     one SOG folder per chunk, e.g. "2_13/meta.json"
//   "lod-meta.json.tmp"    the next index while an update commits it
//   "<level>_<block>.tmp/" a chunk staged by an update, not yet swapped in
// and "<stream folder>.tmp", a sibling folder, holds a whole new stream while
// a build assembles it.
//
// The stream manifest (JSON, written by the desktop application) names the
// block partition's "blocks.json", the SH degree and level count of the
// stream, and the splat PLY of every tile (level, block):
//   {"version": 1, "blocks_json": "...", "sh_degree": 0..3, "lod_levels": >= 1,
//    "tiles": [{"block": b, "levels": {"0": "a.ply", "1": "b.ply"}}, ...]}
// "levels" may also be an array (positions are levels); null "tiles" or
// "levels" are empty; an object in place of the "tiles" array is walked over
// its values. Level keys are 1 to 9 decimal digits. Numbers are read as
// 32-bit integers (fractions cut toward zero, booleans as 0 and 1). Paths are
// UTF-8 and used unchanged (relative ones against the working directory).
//
// Of "blocks.json" only "version" (1), "tree" and the length of "blocks" are
// read. A tree node with the key "block" is a leaf; any other node has "lo"
// and "hi". Leaves are numbered 0, 1, ... depth-first with "lo" first. The
// tree is walked with an explicit stack, and a tree nested deeper than
// kMaxBlockTreeDepth levels is refused, so a crafted file fails cleanly.
//
// JSON files are read into objects sorted by key and written compactly with
// members in insertion order. Failures are the engine's throwing checks; an
// error of the JSON library inside a reader becomes "Invalid manifest <path>:
// <error>" or "Invalid blocks.json <path>: <error>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sfmkit {

// (level, block); ordered by level, then block.
using TileKey = std::pair<int32_t, int32_t>;

struct StreamManifest {
  std::filesystem::path blocks_json;
  int32_t sh_degree = 0;
  int32_t lod_levels = 0;
  // Every loop over the tiles follows this order.
  std::map<TileKey, std::filesystem::path> tiles;
};

struct BlockTreeNode {
  int32_t block = -1;  // Leaf number; -1 for an interior node.
  int32_t lo = -1;     // Child indices into BlockTree::nodes; -1 for a leaf.
  int32_t hi = -1;
};

// Nodes in pre-order (a node, its lo subtree, its hi subtree); node 0 is the
// root, so every child comes after its parent.
struct BlockTree {
  std::vector<BlockTreeNode> nodes;
  int32_t num_blocks = 0;
};

// Deepest "blocks.json" tree accepted: the root is at depth 1.
inline constexpr int kMaxBlockTreeDepth = 1024;

StreamManifest ReadStreamManifest(const std::filesystem::path& path);
BlockTree ReadBlockTree(const std::filesystem::path& path);

// The level of a manifest level key; fails on an invalid key.
int32_t ParseLodLevelKey(const std::string& key);

// Parses the whole file as one JSON document ("Failed to parse <path>:
// <error>" otherwise).
nlohmann::json ReadJsonFile(const std::filesystem::path& path);
// The member `key` of the JSON object `object` as an integer from `min` to
// `max`: only a JSON integer qualifies (not 1.0, 1e3, a string or a
// boolean), and one outside the range is refused rather than cast. Fails
// naming the member and the file `path`; a missing member throws nlohmann's
// out_of_range, which the readers report as an invalid file.
int64_t ReadJsonInteger(const nlohmann::json& object, const std::string& key, int64_t min,
                        int64_t max, const std::filesystem::path& path);
// ReadJsonInteger over the range of int32_t.
int32_t ReadJsonInt32(const nlohmann::json& object, const std::string& key,
                      const std::filesystem::path& path);
// Writes the document compactly (no trailing newline, UTF-8 unescaped) and
// checks that the stream did not fail. Callers stage the file themselves.
void WriteJsonFile(const std::filesystem::path& path, const nlohmann::ordered_json& json);

// "<level>_<block>", decimal without leading zeros.
std::string ChunkName(int32_t level, int32_t block);
// ChunkName + "/meta.json": the chunk's SOG metadata within the stream.
std::string ChunkFilename(int32_t level, int32_t block);

}  // namespace sfmkit
