/*
 * Loads the two JSON inputs of a streamed scene into checked structs and supplies the JSON and
 * chunk-name helpers that the build code shares. Both readers take the same path: check that the
 * file exists, parse it whole, pull out typed members inside a try block, then return the struct.
 * Integers go through ReadJsonInteger, so a value that does not fit is refused before any
 * narrowing cast. Errors of the JSON library are rethrown with the file's path, while the checks
 * carry messages of their own.
 */
#include "sfmkit/exe/splat/stream_manifest.h"

#include <algorithm>
#include <fstream>
#include <limits>

#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

// Manifest paths are UTF-8; native paths on this platform are the same bytes.
fs::path Utf8ToPath(const std::string& text) {
  // The char8_t string makes the path constructor take the bytes as UTF-8 whatever the locale.
  return fs::path(std::u8string(text.begin(), text.end()));
}

void CheckFileExists(const fs::path& path) {
  // The check prints its expression as source text, so the name path_val is part of the message,
  // which the tests compare in full.
  const fs::path& path_val = path;
  THROW_CHECK(sfmkit::ExistsFile(path_val)) << "File " << path_val << " does not exist.";
}

// A node of "blocks.json" still to be read: the member `key` of `owner`,
// which becomes child `is_hi` of node `parent` (-1 for the root).
struct PendingNode {
  // Points into the parsed document, which must stay alive and unchanged while the stack is in
  // use.
  const nlohmann::json* owner;
  const char* key;
  int32_t parent;
  bool is_hi;
  int depth;
};

// Reads the tree in pre-order. The "hi" child of a node is looked up only
// after its "lo" subtree has been read, as a recursive reader would.
void ParseBlockTreeNodes(const nlohmann::json& document, const fs::path& path,
                         BlockTree* tree) {
  // The root is treated as the member "tree" of the document itself, so a missing tree fails in
  // the same lookup as a missing child.
  std::vector<PendingNode> stack = {{&document, "tree", -1, false, 1}};
  while (!stack.empty()) {
    // Copied rather than referenced, since pop_back destroys the stack's own entry.
    const PendingNode pending = stack.back();
    stack.pop_back();
    // Throws the library's exception if the member is missing or the owner is not an object;
    // ReadBlockTree turns that into its "Invalid blocks.json" error.
    const nlohmann::json& node = pending.owner->at(pending.key);
    const int32_t index = static_cast<int32_t>(tree->nodes.size());
    tree->nodes.emplace_back();
    // The parent is looked up by index after emplace_back, because growing the vector may move the
    // nodes and would leave an earlier reference dangling.
    if (pending.parent >= 0) {
      BlockTreeNode& parent = tree->nodes[pending.parent];
      (pending.is_hi ? parent.hi : parent.lo) = index;
    }
    if (node.is_object() && node.contains("block")) {
      const int32_t block =
          static_cast<int32_t>(ReadJsonInteger(node, "block", 0, kMaxInt32, path));
      // Requiring each leaf to carry the running count rules out gaps and duplicates: after n
      // leaves the numbers seen are exactly 0 to n-1.
      THROW_CHECK_EQ(block, tree->num_blocks)
          << "blocks.json numbers its leaves out of depth-first order";
      tree->nodes[index].block = block;
      ++tree->num_blocks;
      continue;
    }
    const int depth = pending.depth;
    // Only interior nodes reach this check, so a leaf may sit at depth 1024 but an interior node
    // may not, as its children would be at 1025.
    THROW_CHECK(depth < kMaxBlockTreeDepth)
        << "blocks.json nests its tree deeper than " << kMaxBlockTreeDepth << " levels";
    // The stack is last in, first out, so "hi" goes in first and waits until the whole "lo"
    // subtree is done. For a root with leaf 0 as lo and an interior hi holding leaves 1 and 2, the
    // nodes come out as root, 0, interior, 1, 2.
    stack.push_back({&node, "hi", index, true, depth + 1});
    stack.push_back({&node, "lo", index, false, depth + 1});
  }
}

}  // namespace

int32_t ReadJsonInt32(const nlohmann::json& object, const std::string& key, const fs::path& path) {
  return static_cast<int32_t>(ReadJsonInteger(object, key, std::numeric_limits<int32_t>::min(),
                                              kMaxInt32, path));
}

int32_t ParseLodLevelKey(const std::string& key) {
  // Nine digits reach at most 999999999, below the int32_t maximum, so stol cannot fail and the
  // cast loses nothing. Leading zeros count towards the nine: "007" gives 7.
  THROW_CHECK(!key.empty() && key.size() <= 9 &&
              std::all_of(key.begin(), key.end(),
                          [](const char c) { return c >= '0' && c <= '9'; }))
      << "Invalid LOD level key \"" << key << "\"";
  return static_cast<int32_t>(std::stol(key));
}

StreamManifest ReadStreamManifest(const fs::path& path) {
  CheckFileExists(path);
  const nlohmann::json json = ReadJsonFile(path);
  StreamManifest manifest;
  try {
    THROW_CHECK(ReadJsonInt32(json, "version", path) == 1) << "Unsupported manifest version";
    manifest.blocks_json = Utf8ToPath(json.at("blocks_json").get<std::string>());
    manifest.sh_degree = ReadJsonInt32(json, "sh_degree", path);
    manifest.lod_levels = ReadJsonInt32(json, "lod_levels", path);
    for (const nlohmann::json& tile : json.at("tiles")) {
      const int32_t block = ReadJsonInt32(tile, "block", path);
      // An object's entries come in key order, an array's with its index as
      // key, and a lone string, number or boolean as one entry with an empty
      // key, which is refused as a level key.
      for (const auto& level : tile.at("levels").items()) {
        const TileKey key(ParseLodLevelKey(level.key()), block);
        // The map is keyed by the parsed number, so the differently spelled keys "0" and "00"
        // collide here, as do two tile elements that repeat a block and level.
        THROW_CHECK(manifest.tiles
                        .emplace(key, Utf8ToPath(level.value().get<std::string>()))
                        .second)
            << "Block " << block << " level " << key.first << " is listed twice";
      }
    }
  } catch (const nlohmann::json::exception& e) {
    THROW_ERROR() << "Invalid manifest " << path << ": " << e.what();
  }
  // These ranges are checked after all tiles are read, so a malformed tile is reported ahead of a
  // bad degree or level count.
  THROW_CHECK(manifest.sh_degree >= 0 && manifest.sh_degree <= 3)
      << "sh_degree must be 0 to 3, not " << manifest.sh_degree;
  THROW_CHECK_GE(manifest.lod_levels, 1);
  for (const auto& [key, tile_path] : manifest.tiles) {
    THROW_CHECK_LT(key.first, manifest.lod_levels)
        << "Block " << key.second << " lists level " << key.first << ", but the manifest has "
        << manifest.lod_levels << " levels";
    // Only the lower bound can be tested here; the upper one depends on the block tree, and
    // BuildStreamedSog checks it.
    THROW_CHECK_GE(key.second, 0);
  }
  return manifest;
}

BlockTree ReadBlockTree(const fs::path& path) {
  CheckFileExists(path);
  const nlohmann::json json = ReadJsonFile(path);
  BlockTree tree;
  try {
    THROW_CHECK(ReadJsonInt32(json, "version", path) == 1) << "Unsupported blocks.json version";
    ParseBlockTreeNodes(json, path, &tree);
    THROW_CHECK(json.at("blocks").size() == static_cast<size_t>(tree.num_blocks))
        << "blocks.json lists a different number of blocks than its tree has leaves";
  } catch (const nlohmann::json::exception& e) {
    THROW_ERROR() << "Invalid blocks.json " << path << ": " << e.what();
  }
  return tree;
}

int64_t ReadJsonInteger(const nlohmann::json& object, const std::string& key, int64_t min,
                        int64_t max, const fs::path& path) {
  const nlohmann::json& value = object.at(key);
  bool in_range = false;
  // The unsigned case comes first because is_number_integer is also true for unsigned values, and
  // one above the int64_t maximum would turn negative if read as signed. Testing max >= 0 keeps a
  // negative max from becoming a huge unsigned bound. Fractions match neither branch and stay out
  // of range.
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    in_range = max >= 0 && number <= static_cast<uint64_t>(max) &&
               static_cast<int64_t>(number) >= min;
  } else if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    in_range = number >= min && number <= max;
  }
  if (!in_range) {
    THROW_ERROR() << "\"" << key << "\" in " << path << " must be an integer from " << min
                  << " to " << max << ", not " << value.dump();
  }
  return value.get<int64_t>();
}

nlohmann::json ReadJsonFile(const fs::path& path) {
  std::ifstream file(path);
  THROW_CHECK_FILE_OPEN(file, path);
  try {
    return nlohmann::json::parse(file);
  } catch (const nlohmann::json::parse_error& e) {
    THROW_ERROR() << "Failed to parse " << path << ": " << e.what();
  }
  return {};
}

void WriteJsonFile(const fs::path& path, const nlohmann::ordered_json& json) {
  // Serialized before the file is opened, so text that dump rejects, such as invalid UTF-8, throws
  // while an existing file is still untruncated.
  const std::string text = json.dump();
  std::ofstream file(path, std::ios::trunc);
  THROW_CHECK_FILE_OPEN(file, path);
  file << text;
  // Closing flushes the buffer, so a write error that shows up only then is still seen by the
  // check below.
  file.close();
  THROW_CHECK(!file.fail()) << "Failed to write " << path;
}

std::string ChunkName(int32_t level, int32_t block) {
  return std::to_string(level) + "_" + std::to_string(block);
}

std::string ChunkFilename(int32_t level, int32_t block) {
  return ChunkName(level, block) + "/meta.json";
}

}  // namespace sfmkit
