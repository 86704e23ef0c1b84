/*
 * Writes and reads the JSON index of a streamed splat set, and hashes a chunk's metadata file. The
 * writer turns a block tree and a flat list of chunk records into nested nodes, computing totals
 * and enclosing boxes on the way up. The reader flattens that tree back into the same record
 * order, using the position of a leaf as its block number and refusing an index that does not fit
 * the given tree and level count. Both directions depend on the layout level * num_blocks + block.
 */
#include "sfmkit/exe/splat/lod_meta.h"

#include <algorithm>
#include <fstream>
#include <limits>

#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;

// Starts inside out, with min at +infinity and max at -infinity, so the first Merge simply adopts
// the box it is given and no "empty" flag is needed.
struct Box {
  std::array<double, 3> min = {std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::infinity()};
  std::array<double, 3> max = {-std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};

  // Grows the box to cover lo..hi on each axis. A NaN coordinate compares false and leaves that
  // side as it was.
  void Merge(const std::array<double, 3>& lo, const std::array<double, 3>& hi) {
    for (int a = 0; a < 3; ++a) {
      min[a] = std::min(min[a], lo[a]);
      max[a] = std::max(max[a], hi[a]);
    }
  }
};

nlohmann::ordered_json MakeBoundJson(const std::array<double, 3>& min,
                                     const std::array<double, 3>& max) {
  nlohmann::ordered_json bound = nlohmann::ordered_json::object();
  bound["min"] = nlohmann::ordered_json::array({min[0], min[1], min[2]});
  bound["max"] = nlohmann::ordered_json::array({max[0], max[1], max[2]});
  return bound;
}

}  // namespace

// Needs `tree.nodes` in an order where each child has a higher index than its parent, with the
// root at 0. The result is an ordered_json, so members are written in the order they are assigned
// here.
nlohmann::ordered_json MakeLodMetaJson(const BlockTree& tree, int32_t lod_levels,
                                       const std::vector<ChunkRecord>& records) {
  const size_t num_blocks = static_cast<size_t>(tree.num_blocks);
  const size_t levels = static_cast<size_t>(lod_levels);
  // Every index below relies on this size. With 3 blocks, level 1 of block 2 is record 1 * 3 + 2 =
  // 5.
  THROW_CHECK_EQ(records.size(), levels * num_blocks);
  using Json = nlohmann::ordered_json;

  uint64_t total = 0;
  Json counts = Json::array();
  Json filenames = Json::array();
  for (size_t l = 0; l < levels; ++l) {
    uint64_t level_count = 0;
    for (size_t b = 0; b < num_blocks; ++b) {
      level_count += records[l * num_blocks + b].count;
      filenames.push_back(ChunkFilename(static_cast<int32_t>(l), static_cast<int32_t>(b)));
    }
    counts.push_back(level_count);
    total += level_count;
  }

  // Children follow their parent in the pre-order node list, so walking it
  // backwards finishes both children before their parent without recursion.
  std::vector<Json> nodes(tree.nodes.size());
  // Boxes are kept apart from the JSON so that a parent can merge numbers instead of parsing its
  // children's bounds back.
  std::vector<Box> boxes(tree.nodes.size());
  // The test decrements before the body runs, so five nodes are visited as 4 down to 0 and an
  // empty list is skipped without the unsigned index wrapping.
  for (size_t i = tree.nodes.size(); i-- > 0;) {
    const BlockTreeNode& node = tree.nodes[i];
    Json& json = nodes[i];
    json = Json::object();
    // A negative block marks an interior node, and only then are `lo` and `hi` node indices.
    if (node.block < 0) {
      boxes[i].Merge(boxes[node.lo].min, boxes[node.lo].max);
      boxes[i].Merge(boxes[node.hi].min, boxes[node.hi].max);
      json["bound"] = MakeBoundJson(boxes[i].min, boxes[i].max);
      Json children = Json::array();
      // Moves the finished subtree instead of copying it at every level up. The emptied slot is
      // not read again, because a node has one parent.
      children.push_back(std::move(nodes[node.lo]));
      children.push_back(std::move(nodes[node.hi]));
      json["children"] = std::move(children);
      continue;
    }
    const size_t b = static_cast<size_t>(node.block);
    Json lods = Json::object();
    Json level_bounds = Json::array();
    Json fingerprints = Json::array();
    for (size_t l = 0; l < levels; ++l) {
      // The same formula gives the chunk's place in `filenames`, which was filled level by level
      // above.
      const size_t file = l * num_blocks + b;
      const ChunkRecord& record = records[file];
      boxes[i].Merge(record.min, record.max);
      Json entry = Json::object();
      entry["file"] = static_cast<uint64_t>(file);
      entry["offset"] = 0;
      entry["count"] = record.count;
      lods[std::to_string(l)] = std::move(entry);
      // Bounds are also stored per level, because the merged leaf bound cannot be split back into
      // the chunk bounds that ReadLodMeta has to return.
      level_bounds.push_back(MakeBoundJson(record.min, record.max));
      fingerprints.push_back(record.fingerprint);
    }
    json["bound"] = MakeBoundJson(boxes[i].min, boxes[i].max);
    json["lods"] = std::move(lods);
    Json extra = Json::object();
    extra["levelBounds"] = std::move(level_bounds);
    extra["fingerprints"] = std::move(fingerprints);
    json["quendar"] = std::move(extra);
  }

  Json meta = Json::object();
  meta["version"] = 1;
  meta["asset"] = {{"generator", FormatString("quendar %s (bounds: splat extents to %g sigma)",
                                              GetVersionInfo().c_str(), 3.0)}};
  meta["count"] = total;
  meta["counts"] = std::move(counts);
  meta["lodLevels"] = lod_levels;
  meta["quendar"] = {{"axes", kStreamAxes}};
  meta["filenames"] = std::move(filenames);
  // By now the root slot holds the whole tree. Without nodes there is no slot 0 to read.
  meta["tree"] = nodes.empty() ? Json::object() : std::move(nodes[0]);
  return meta;
}

// Returns the records in the order MakeLodMetaJson takes them. Leaves carry no block number, so
// the i-th leaf in depth-first order is taken as block i and confirmed through its chunk file
// names. A file that does not parse fails in ReadJsonFile, outside the try block.
std::vector<ChunkRecord> ReadLodMeta(const fs::path& path, const BlockTree& tree,
                                     int32_t lod_levels) {
  const nlohmann::json meta = ReadJsonFile(path);
  const fs::path stream_folder = path.parent_path();
  const size_t num_blocks = static_cast<size_t>(tree.num_blocks);
  std::vector<ChunkRecord> records;
  try {
    THROW_CHECK(ReadJsonInt32(meta, "version", path) == 1) << "Unsupported lod-meta.json version";
    THROW_CHECK(ReadJsonInt32(meta, "lodLevels", path) == lod_levels)
        << "The stream and the manifest have different LOD level counts";
    // Checked before the tree is touched, so a stream without the marker is answered with advice
    // to rebuild and not with a structural error.
    THROW_CHECK(meta.contains("quendar") && meta.at("quendar").value("axes", "") == kStreamAxes)
        << "The stream at " << stream_folder
        << " was built before splats were converted to SOG axes, so its chunks are in ENU; "
           "rebuild it instead of updating it";
    const nlohmann::json& filenames = meta.at("filenames");
    // The index names every chunk once, so its list bounds the records to
    // allocate, whatever level count the manifest claims.
    THROW_CHECK(filenames.is_array() && lod_levels >= 0 &&
                filenames.size() == static_cast<size_t>(lod_levels) * num_blocks)
        << "lod-meta.json " << path << " lists " << filenames.size() << " chunk files, not the "
        << lod_levels << " x " << num_blocks << " of its levels and blocks";
    records.resize(filenames.size());

    // Leaves depth-first, first child before second, on an explicit stack.
    std::vector<const nlohmann::json*> leaves;
    // The stack and `leaves` point into `meta`, which is constant and lives until the function
    // returns.
    std::vector<const nlohmann::json*> stack = {&meta.at("tree")};
    while (!stack.empty()) {
      const nlohmann::json* node = stack.back();
      stack.pop_back();
      if (!node->contains("children")) {
        leaves.push_back(node);
        continue;
      }
      const nlohmann::json& children = node->at("children");
      THROW_CHECK_EQ(children.size(), 2u)
          << "An interior node of lod-meta.json must have two children";
      // The second child goes on first so that the first is popped first. A root of leaf 0 and a
      // node of leaves 1 and 2 therefore gives 0, 1, 2.
      stack.push_back(&children.at(1));
      stack.push_back(&children.at(0));
    }
    THROW_CHECK(leaves.size() == static_cast<size_t>(tree.num_blocks))
        << "The stream has a different number of leaves than blocks.json has blocks";

    for (size_t i = 0; i < leaves.size(); ++i) {
      const nlohmann::json& leaf = *leaves[i];
      THROW_CHECK(leaf.contains("quendar"))
          << "The stream at " << stream_folder << " was not built by ply_to_streamed_sog; "
          << "rebuild it";
      const int32_t block = static_cast<int32_t>(i);
      for (int32_t level = 0; level < lod_levels; ++level) {
        const nlohmann::json& entry = leaf.at("lods").at(std::to_string(level));
        // The range check keeps the lookup in `filenames` below within bounds.
        const uint64_t file = static_cast<uint64_t>(ReadJsonInteger(
            entry, "file", 0, static_cast<int64_t>(filenames.size()) - 1, path));
        // Ties the leaf's position to its block: leaf 1 at level 0 must point at 0_1/meta.json,
        // and an entry pointing at 0_2/meta.json is refused.
        THROW_CHECK_EQ(filenames.at(file).get<std::string>(), ChunkFilename(level, block))
            << "Leaf " << i << " level " << level << " does not point at its own chunk";
        ChunkRecord& record = records[static_cast<size_t>(level) * num_blocks + i];
        record.count = static_cast<uint64_t>(
            ReadJsonInteger(entry, "count", 0, std::numeric_limits<int64_t>::max(), path));
        const nlohmann::json& bound = leaf.at("quendar").at("levelBounds").at(level);
        for (size_t a = 0; a < 3; ++a) {
          record.min[a] = bound.at("min").at(a).get<double>();
          record.max[a] = bound.at("max").at(a).get<double>();
        }
        record.fingerprint = leaf.at("quendar").at("fingerprints").at(level).get<std::string>();
      }
    }
  } catch (const nlohmann::json::exception& e) {
    // Missing keys and wrong types surface as library exceptions, and this adds the file's path to
    // them. Failed checks above pass through with their own messages.
    THROW_ERROR() << "Invalid lod-meta.json " << path << ": " << e.what();
  }
  return records;
}

// Takes each byte by XOR and then multiplies, with the product wrapping at 64 bits. Other files in
// the folder have no influence on the result.
std::string ChunkFingerprint(const fs::path& chunk_dir) {
  const fs::path path = chunk_dir / "meta.json";
  std::ifstream file(path, std::ios::binary);
  THROW_CHECK_FILE_OPEN(file, path);
  // This is also the result for an empty file, since no byte changes it.
  uint64_t hash = 0xcbf29ce484222325ull;
  char buffer[1 << 16];
  // The last read usually comes up short and fails, yet still delivers bytes, so gcount() keeps
  // the loop going for them. A file of 70000 bytes is hashed as 65536 and then 4464, and the next
  // read delivers none and ends the loop.
  while (file.read(buffer, sizeof(buffer)) || file.gcount() > 0) {
    for (std::streamsize i = 0; i < file.gcount(); ++i) {
      // Without the cast, a byte above 127 could be sign-extended where char is signed and would
      // flip the upper bits of the hash.
      hash ^= static_cast<unsigned char>(buffer[i]);
      hash *= 0x100000001b3ull;
    }
  }
  // Reaching the end of the file sets only the eof and fail bits, so bad() singles out a real read
  // error, which would otherwise yield the hash of a partial file.
  THROW_CHECK(!file.bad()) << "Failed to read " << path;
  return FormatString("%016llx", static_cast<unsigned long long>(hash));
}

}  // namespace sfmkit
