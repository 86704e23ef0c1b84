/*
 * Exercises the manifest reader, the block tree reader, the JSON file helpers and the chunk names
 * through real files in scratch folders. The two reader tests are table-driven: each case's text
 * is written to one fixed path and read back, and either the parsed result or a part of the thrown
 * message is compared. Many expected messages contain the source text of a check's condition, so
 * renaming a variable or rewrapping such an expression in the reader changes what these tests see.
 */
#include "sfmkit/exe/splat/stream_manifest.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::ThrownMessage;
using ::testing::HasSubstr;

// A blocks.json tree of `depth` nested interior nodes along "lo": the bottom
// leaf is block 0 and the "hi" leaves count up on the way back to the root.
std::string ChainBlocksJson(int depth) {
  // With depth 2 the tree is {"lo": {"lo": {"block": 0}, "hi": {"block": 1}}, "hi": {"block": 2}}.
  // The first loop opens the nested objects, and each pass of the second adds a "hi" leaf and
  // closes one of them.
  std::string text = "{\"version\": 1, \"tree\": ";
  for (int k = 0; k < depth; ++k) text += "{\"lo\": ";
  text += "{\"block\": 0}";
  for (int k = 0; k < depth; ++k) text += ", \"hi\": {\"block\": " + std::to_string(k + 1) + "}}";
  // A chain of `depth` interior nodes has depth + 1 leaves, hence one entry up front and one more
  // per level. Plain zeros will do, because the reader looks only at the length.
  text += ", \"blocks\": [0";
  for (int k = 0; k < depth; ++k) text += ", 0";
  return text + "]}";
}

TEST(StreamManifestTest, ReadsTilesAndRefusesBadManifests) {
  ScratchDir dir("stream_manifest");
  struct Case {
    std::string name;
    std::string text;
    // Empty: the manifest reads; otherwise a part of the failure message.
    std::string failure;
    // Expected tiles in the map's order, by level and then block, not in the order in which the
    // text lists them.
    std::vector<std::pair<TileKey, std::string>> tiles = {};
  };
  // Wraps a raw JSON value for "tiles" in an otherwise valid manifest. The value is pasted in as
  // it stands, so a case can pass null, an object or a broken element.
  const auto manifest = [](const std::string& tiles, int sh_degree = 0, int lod_levels = 2) {
    return "{\"version\": 1, \"blocks_json\": \"b.json\", \"sh_degree\": " +
           std::to_string(sh_degree) + ", \"lod_levels\": " + std::to_string(lod_levels) +
           ", \"tiles\": " + tiles + "}";
  };
  const fs::path path = dir.Path("manifest.json");
  // Streaming a std::filesystem::path puts it in double quotes, so the expected messages need them
  // too.
  const std::string quoted = "\"" + path.string() + "\"";
  // Several cases pin less obvious rules. The level count 4294967297 is 2^32 + 1, which a cast to
  // 32 bits would turn into an acceptable 1. The key "0000000001" is refused for its ten digits
  // although its value is small. "SH degree 4 after a broken tile" fixes the order of errors: the
  // missing "levels" is reported before the degree. In the case of keys 0 and 00, the space before
  // ".emplace" comes from the line break inside the checked expression.
  const std::vector<Case> cases = {
      {"no tiles, one level", manifest("[]", 0, 1), "", {}},
      {"levels as objects, blocks out of order",
       manifest("[{\"block\": 2, \"levels\": {\"1\": \"c1.ply\", \"0\": \"c0.ply\"}},"
                " {\"block\": 0, \"levels\": {\"007\": \"a7.ply\"}, \"extra\": 1}]",
                0, 8),
       "",
       {{{0, 2}, "c0.ply"}, {{1, 2}, "c1.ply"}, {{7, 0}, "a7.ply"}}},
      {"levels as an array", manifest("[{\"block\": 1, \"levels\": [\"x.ply\", \"y.ply\"]}]"), "",
       {{{0, 1}, "x.ply"}, {{1, 1}, "y.ply"}}},
      {"levels and tiles null", manifest("[{\"block\": 1, \"levels\": null}]"), "", {}},
      {"tiles null", manifest("null"), "", {}},
      {"tiles as an object",
       manifest("{\"z\": {\"block\": 0, \"levels\": [\"z.ply\"]},"
                " \"a\": {\"block\": 1, \"levels\": [\"a.ply\"]}}"),
       "",
       {{{0, 0}, "z.ply"}, {{0, 1}, "a.ply"}}},
      // Integer members are JSON integers of their range, never cast.
      {"fractional version", "{\"version\": 1.9}",
       "\"version\" in " + quoted + " must be an integer from -2147483648 to 2147483647, not 1.9"},
      {"version 1e300", "{\"version\": 1e300}", "\"version\" in " + quoted},
      {"boolean SH degree",
       "{\"version\": 1, \"blocks_json\": \"b.json\", \"sh_degree\": true, \"lod_levels\": 2,"
       " \"tiles\": []}",
       "\"sh_degree\" in " + quoted + " must be an integer from -2147483648 to 2147483647, not true"},
      {"levels beyond 32 bits",
       "{\"version\": 1, \"blocks_json\": \"b.json\", \"sh_degree\": 0, \"lod_levels\": "
       "4294967297, \"tiles\": []}",
       "\"lod_levels\" in " + quoted + " must be an integer"},
      {"fractional block", manifest("[{\"block\": 1.7, \"levels\": [\"p.ply\"]}]"),
       "\"block\" in " + quoted + " must be an integer from -2147483648 to 2147483647, not 1.7"},
      {"CR LF line ends",
       "{\r\n  \"version\": 1,\r\n  \"blocks_json\": \"b.json\",\r\n  \"sh_degree\": 0,\r\n"
       "  \"lod_levels\": 1,\r\n  \"tiles\": [{\"block\": 0, \"levels\": {\"0\": \"t.ply\"}}]"
       "\r\n}\r\n",
       "",
       {{{0, 0}, "t.ply"}}},
      {"levels as one string", manifest("[{\"block\": 0, \"levels\": \"a.ply\"}]"),
       "Invalid LOD level key \"\""},
      {"keys 0 and 00", manifest("[{\"block\": 3, \"levels\": {\"0\": \"a\", \"00\": \"b\"}}]"),
       "Check failed: manifest.tiles .emplace(key, Utf8ToPath(level.value().get<std::string>())) "
       ".second Block 3 level 0 is listed twice"},
      {"one tile in two elements",
       manifest("[{\"block\": 1, \"levels\": [\"a\"]}, {\"block\": 1, \"levels\": [\"b\"]}]"),
       "Block 1 level 0 is listed twice"},
      {"level beyond lod_levels", manifest("[{\"block\": 4, \"levels\": {\"10\": \"a\"}}]", 0, 10),
       "Check failed: key.first < manifest.lod_levels (10 vs. 10) Block 4 lists level 10, but the "
       "manifest has 10 levels"},
      {"ten-digit key", manifest("[{\"block\": 0, \"levels\": {\"0000000001\": \"a\"}}]"),
       "Invalid LOD level key \"0000000001\""},
      {"empty key", manifest("[{\"block\": 0, \"levels\": {\"\": \"a\"}}]"),
       "Invalid LOD level key \"\""},
      {"negative key", manifest("[{\"block\": 0, \"levels\": {\"-1\": \"a\"}}]"),
       "Check failed: !key.empty() && key.size() <= 9 && std::all_of(key.begin(), key.end(), "
       "[](const char c) { return c >= '0' && c <= '9'; }) Invalid LOD level key \"-1\""},
      {"SH degree 4", manifest("[{\"block\": 0, \"levels\": [\"a\"]}]", 4),
       "Check failed: manifest.sh_degree >= 0 && manifest.sh_degree <= 3 sh_degree must be 0 to "
       "3, not 4"},
      {"SH degree 4 after a broken tile", manifest("[{\"block\": 0}]", 4),
       "Invalid manifest " + quoted},
      {"zero levels", manifest("[]", 0, 0), "Check failed: manifest.lod_levels >= 1 (0 vs. 1)"},
      {"negative block", manifest("[{\"block\": -2, \"levels\": [\"a\"]}]"),
       "Check failed: key.second >= 0 (-2 vs. 0)"},
      {"version 2", "{\"version\": 2}",
       "Check failed: ReadJsonInt32(json, \"version\", path) == 1 Unsupported manifest version"},
      {"no tiles key",
       "{\"version\": 1, \"blocks_json\": \"b\", \"sh_degree\": 0, \"lod_levels\": 1}",
       "Invalid manifest " + quoted + ": [json.exception.out_of_range.403] key 'tiles' not found"},
      {"block as a string", manifest("[{\"block\": \"1\", \"levels\": []}]"),
       "\"block\" in " + quoted + " must be an integer from -2147483648 to 2147483647, not \"1\""},
      {"a path that is a number", manifest("[{\"block\": 0, \"levels\": [5]}]"),
       "Invalid manifest " + quoted + ": [json.exception.type_error.302]"},
      {"not JSON", "{\"version\": 1,", "Failed to parse " + quoted + ": "},
  };
  for (const Case& c : cases) {
    // Every case overwrites the same file, which keeps the path in `quoted` right for all of them.
    testutil::WriteFile(path, c.text);
    if (!c.failure.empty()) {
      // A substring match lets a case name just the part it cares about and leave out whatever
      // surrounds it.
      EXPECT_THAT(ThrownMessage([&] { ReadStreamManifest(path); }), HasSubstr(c.failure))
          << c.name;
      continue;
    }
    const StreamManifest read = ReadStreamManifest(path);
    EXPECT_EQ(read.blocks_json, fs::path("b.json")) << c.name;
    std::vector<std::pair<TileKey, std::string>> tiles = {};
    // Copied into a vector of strings so that a mismatch in order, key or path shows up in one
    // comparison.
    for (const auto& [key, tile] : read.tiles) tiles.emplace_back(key, tile.string());
    EXPECT_EQ(tiles, c.tiles) << c.name;
  }
  // Compared in full, unlike the table's cases: a missing file is caught by the existence check,
  // before any attempt to open or parse it.
  EXPECT_EQ(ThrownMessage([&] { ReadStreamManifest(dir.Path("none.json")); }),
            "Check failed: sfmkit::ExistsFile(path_val) File \"" + dir.Path("none.json").string() +
                "\" does not exist.");
}

TEST(BlockTreeTest, ReadsTreesAndRefusesBadOnes) {
  ScratchDir dir("block_tree");
  struct Case {
    std::string name;
    std::string text;
    std::string failure;
    // One triple per node in pre-order, with -1 where a node has no block or no child.
    std::vector<std::array<int32_t, 3>> nodes = {};  // block, lo, hi
  };
  const fs::path path = dir.Path("blocks.json");
  const std::string quoted = "\"" + path.string() + "\"";
  // In the splitter's case the root is node 0, its lo leaf node 1 and its interior hi node 2,
  // whose leaves become nodes 3 and 4; the extra members "axis" and "split" are ignored. With
  // leaves out of order, 2 arrives while the count is 1, which gives the "(2 vs. 1)" in the
  // message. The leaf given as a string has an empty "blocks" list as well, but the tree is read
  // first, so the leaf is what gets reported. The chain of kMaxBlockTreeDepth interior nodes puts
  // the last of them at depth 1024, just where the check refuses it.
  const std::vector<Case> cases = {
      {"one leaf", "{\"version\": 1, \"tree\": {\"block\": 0}, \"blocks\": [{}]}", "",
       {{0, -1, -1}}},
      {"three leaves, as the splitter writes them",
       "{\r\n  \"version\": 1,\r\n  \"tree\": {\r\n    \"axis\": \"u\",\r\n    \"split\": 1.5,\r\n"
       "    \"lo\": {\"block\": 0},\r\n    \"hi\": {\"axis\": \"v\", \"split\": 0.0,\r\n"
       "      \"lo\": {\"block\": 1}, \"hi\": {\"block\": 2}}\r\n  },\r\n"
       "  \"blocks\": [{}, {}, {}]\r\n}",
       "",
       {{-1, 1, 2}, {0, -1, -1}, {-1, 3, 4}, {1, -1, -1}, {2, -1, -1}}},
      {"three leaves out of order",
       "{\"version\": 1, \"tree\": {\"lo\": {\"block\": 0}, \"hi\": {\"lo\": {\"block\": 2},"
       " \"hi\": {\"block\": 1}}}, \"blocks\": [{}, {}, {}]}",
       "Check failed: block == tree->num_blocks (2 vs. 1) blocks.json numbers its leaves out of "
       "depth-first order"},
      {"wrong blocks length",
       "{\"version\": 1, \"tree\": {\"lo\": {\"block\": 0}, \"hi\": {\"block\": 1}},"
       " \"blocks\": [{}]}",
       "blocks.json lists a different number of blocks than its tree has leaves"},
      {"version 2", "{\"version\": 2, \"tree\": {\"block\": 0}, \"blocks\": [{}]}",
       "Unsupported blocks.json version"},
      {"interior node without hi",
       "{\"version\": 1, \"tree\": {\"lo\": {\"block\": 0}}, \"blocks\": [{}]}",
       "Invalid blocks.json " + quoted + ": [json.exception.out_of_range.403] key 'hi' not found"},
      {"leaf number as a string", "{\"version\": 1, \"tree\": {\"block\": \"0\"}, \"blocks\": []}",
       "\"block\" in " + quoted + " must be an integer from 0 to 2147483647, not \"0\""},
      {"leaf number 1e300", "{\"version\": 1, \"tree\": {\"block\": 1e300}, \"blocks\": []}",
       "\"block\" in " + quoted + " must be an integer from 0 to 2147483647, not 1e+300"},
      {"version 1.0", "{\"version\": 1.0, \"tree\": {\"block\": 0}, \"blocks\": [{}]}",
       "\"version\" in " + quoted + " must be an integer"},
      {"crafted deep tree", ChainBlocksJson(100000),
       "Check failed: depth < kMaxBlockTreeDepth blocks.json nests its tree deeper than 1024 "
       "levels"},
      {"one level too deep", ChainBlocksJson(kMaxBlockTreeDepth),
       "nests its tree deeper than 1024 levels"},
  };
  for (const Case& c : cases) {
    testutil::WriteFile(path, c.text);
    if (!c.failure.empty()) {
      EXPECT_THAT(ThrownMessage([&] { ReadBlockTree(path); }), HasSubstr(c.failure)) << c.name;
      continue;
    }
    const BlockTree tree = ReadBlockTree(path);
    std::vector<std::array<int32_t, 3>> nodes;
    for (const BlockTreeNode& node : tree.nodes) nodes.push_back({node.block, node.lo, node.hi});
    EXPECT_EQ(nodes, c.nodes) << c.name;
    // A tree whose interior nodes all have two children has one leaf more than it has interior
    // nodes, so n nodes hold (n + 1) / 2 leaves: 5 nodes give 3, and a single node gives 1.
    EXPECT_EQ(tree.num_blocks, static_cast<int32_t>(c.nodes.size() + 1) / 2) << c.name;
  }

  // The deepest tree accepted reads whole: every interior node's lo child is
  // the next node, its hi leaf follows the lo subtree.
  testutil::WriteFile(path, ChainBlocksJson(kMaxBlockTreeDepth - 1));
  // The chain has 1023 interior nodes at depths 1 to 1023, and its bottom leaf sits at the limit
  // of 1024. That makes 1024 leaves and 2047 nodes in all.
  const BlockTree deep = ReadBlockTree(path);
  EXPECT_EQ(deep.num_blocks, kMaxBlockTreeDepth);
  EXPECT_EQ(deep.nodes[0].lo, 1);
  // The root's "hi" leaf is pushed first and popped last, so it is the final node, at index 2046,
  // and carries the highest block number, 1023.
  EXPECT_EQ(deep.nodes[0].hi, static_cast<int32_t>(deep.nodes.size()) - 1);
  EXPECT_EQ(deep.nodes.back().block, kMaxBlockTreeDepth - 1);
}

TEST(StreamJsonFileTest, WritesCompactlyInInsertionOrderAndReadsSorted) {
  ScratchDir dir("stream_json");
  nlohmann::ordered_json json;
  // "z" is set before "a" so that insertion order and sorted order differ; otherwise the test
  // could not tell one from the other.
  json["z"] = 1;
  json["a"] = {{"name", "Zürich"}, {"x", 0.1}};
  const fs::path path = dir.Path("out.json");
  WriteJsonFile(path, json);
  // Comparing the raw bytes also shows that the non-ASCII letter is written as itself, not as an
  // escape, and that no newline follows.
  EXPECT_EQ(ReadFile(path), "{\"z\":1,\"a\":{\"name\":\"Zürich\",\"x\":0.1}}");
  const nlohmann::json read = ReadJsonFile(path);
  // Reading goes through nlohmann::json, which keeps its members sorted by key, so "a" now comes
  // first.
  EXPECT_EQ(read.begin().key(), "a");
  EXPECT_EQ(read.at("a").at("name"), "Zürich");

  // The scratch folder itself serves as the target: a directory cannot be opened as an output
  // file, so the failure comes from the open check and not from the write.
  EXPECT_THAT(ThrownMessage([&] { WriteJsonFile(dir.path(), json); }),
              HasSubstr("Check failed: (file).is_open() Could not open \"" + dir.path().string() +
                        "\". Is the path a directory or does the parent dir not exist?"));
  // ReadJsonFile has no existence check of its own, so a missing file surfaces as a failed open.
  EXPECT_THAT(ThrownMessage([&] { ReadJsonFile(dir.Path("none.json")); }),
              HasSubstr("Could not open"));
}

TEST(ChunkNameTest, DecimalLevelAndBlock) {
  EXPECT_EQ(ChunkName(2, 13), "2_13");
  EXPECT_EQ(ChunkFilename(2, 13), "2_13/meta.json");
  EXPECT_EQ(ChunkFilename(0, 0), "0_0/meta.json");
  EXPECT_EQ(ParseLodLevelKey("007"), 7);
  // The largest key accepted: nine nines still fit in int32_t.
  EXPECT_EQ(ParseLodLevelKey("999999999"), 999999999);
}

}  // namespace
}  // namespace sfmkit
