/*
 * Tests the index writer against exact JSON, the reader against the writer, and the fingerprint
 * against known hashes. Small hand-built trees and generated records feed MakeLodMetaJson, whose
 * output goes through a file in a scratch folder and back through ReadLodMeta. The refusal cases
 * damage one valid index in one way at a time and look for the matching message.
 */
#include "sfmkit/exe/splat/lod_meta.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sfmkit/util/misc.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::ScratchDir;
using testutil::ThrownMessage;
using testutil::WriteFile;
using ::testing::HasSubstr;

// Root split into block 0 and a node split into blocks 1 and 2.
BlockTree ThreeBlockTree() {
  BlockTree tree;
  // Each node is {block, lo, hi}, with -1 for whatever does not apply. The root at 0 points to
  // leaf 1 (block 0) and node 2, which points to leaves 3 and 4 (blocks 1 and 2).
  tree.nodes = {{-1, 1, 2}, {0, -1, -1}, {-1, 3, 4}, {1, -1, -1}, {2, -1, -1}};
  tree.num_blocks = 3;
  return tree;
}

// `depth` interior nodes along "lo"; the bottom leaf is block 0 and the "hi"
// leaves count up towards the root.
BlockTree ChainTree(int depth) {
  BlockTree tree;
  // Interior node k - 1 has the next node as `lo` and a leaf from the end of the list as `hi`. For
  // depth 2 the nodes are {-1, 1, 4}, {-1, 2, 3} and then the leaves of blocks 0, 1 and 2 at
  // indices 2, 3 and 4, so depth-first order meets the blocks in ascending order, as the reader
  // requires.
  for (int k = 1; k <= depth; ++k) tree.nodes.push_back({-1, k, 2 * depth - k + 1});
  for (int b = 0; b <= depth; ++b) tree.nodes.push_back({b, -1, -1});
  // A binary tree has one more leaf than it has interior nodes.
  tree.num_blocks = depth + 1;
  return tree;
}

// Distinct counts, bounds and fingerprints per chunk, including bounds that
// need every digit of a double to read back.
std::vector<ChunkRecord> MakeRecords(int levels, int blocks) {
  std::vector<ChunkRecord> records;
  for (int l = 0; l < levels; ++l) {
    for (int b = 0; b < blocks; ++b) {
      ChunkRecord r;
      // Level 1 of block 2 gets 10 + 2 + 1 = 13, so a record that lands in the wrong slot shows up
      // in its count.
      r.count = static_cast<uint64_t>(10 * l + b + 1);
      r.min = {b - 0.1, -l * 1e-300, 1.0 / 3.0};
      r.max = {b + 1.0, l + 0.5, 2.0 + b * 0.7};
      // Level and block go into separate hexadecimal digits here: level 1 of block 1 gives 0xabc0
      // + 16 + 1 = 0xabd1, padded to 16 digits.
      r.fingerprint = FormatString("%016x", 0xabc0 + 16 * l + b);
      records.push_back(r);
    }
  }
  return records;
}

// Bounds are compared for exact equality, without tolerance, so the JSON text has to carry each
// double through unchanged.
void ExpectSameRecords(const std::vector<ChunkRecord>& a, const std::vector<ChunkRecord>& b) {
  // Asserted first, because the loop indexes both lists by the size of the first.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].count, b[i].count) << i;
    EXPECT_EQ(a[i].min, b[i].min) << i;
    EXPECT_EQ(a[i].max, b[i].max) << i;
    EXPECT_EQ(a[i].fingerprint, b[i].fingerprint) << i;
  }
}

// Compares the whole text, which pins member order, number format and the compact layout at once.
// The root is itself the only leaf, so its bound equals its single level bound.
TEST(LodMetaTest, OneLeafIndexInFileOrder) {
  BlockTree tree;
  tree.nodes = {{0, -1, -1}};
  tree.num_blocks = 1;
  ChunkRecord r;
  r.count = 7;
  r.min = {-1.5, 0.0, 2.0};
  r.max = {0.25, 1.0, 3.0};
  r.fingerprint = "0039231913392937";
  EXPECT_EQ(MakeLodMetaJson(tree, 1, {r}).dump(),
            "{\"version\":1,\"asset\":{\"generator\":\"quendar QUENDAR 1.0.0 (bounds: splat "
            "extents to 3 sigma)\"},\"count\":7,\"counts\":[7],\"lodLevels\":1,\"quendar\":{"
            "\"axes\":\"sog\"},\"filenames\":[\"0_0/meta.json\"],\"tree\":{\"bound\":{\"min\":["
            "-1.5,0.0,2.0],\"max\":[0.25,1.0,3.0]},\"lods\":{\"0\":{\"file\":0,\"offset\":0,"
            "\"count\":7}},\"quendar\":{\"levelBounds\":[{\"min\":[-1.5,0.0,2.0],\"max\":[0.25,"
            "1.0,3.0]}],\"fingerprints\":[\"0039231913392937\"]}}}");
}

TEST(LodMetaTest, TwoLevelsThreeBlocksWriteAndReadBack) {
  ScratchDir dir("lod_meta");
  const BlockTree tree = ThreeBlockTree();
  const std::vector<ChunkRecord> records = MakeRecords(2, 3);
  const nlohmann::ordered_json meta = MakeLodMetaJson(tree, 2, records);

  // Level 0 adds up to 1 + 2 + 3 = 6 and level 1 to 11 + 12 + 13 = 36, the two entries of
  // `counts`.
  EXPECT_EQ(meta["count"], 1u + 2 + 3 + 11 + 12 + 13);
  EXPECT_EQ(meta["counts"], nlohmann::ordered_json::parse("[6, 36]"));
  EXPECT_EQ(meta["filenames"],
            nlohmann::ordered_json::parse("[\"0_0/meta.json\", \"0_1/meta.json\", "
                                          "\"0_2/meta.json\", \"1_0/meta.json\", "
                                          "\"1_1/meta.json\", \"1_2/meta.json\"]"));
  const nlohmann::ordered_json& root = meta["tree"];
  // The root's second child is the interior node, and that node's first child is the leaf of block
  // 1.
  const nlohmann::ordered_json& block1 = root["children"][1]["children"][0];
  // With three blocks, block 1 is file 0 * 3 + 1 = 1 at level 0 and 1 * 3 + 1 = 4 at level 1.
  EXPECT_EQ(block1["lods"].dump(),
            "{\"0\":{\"file\":1,\"offset\":0,\"count\":2},\"1\":{\"file\":4,\"offset\":0,"
            "\"count\":12}}");
  EXPECT_EQ(block1["quendar"]["fingerprints"],
            nlohmann::ordered_json::parse("[\"000000000000abc1\", \"000000000000abd1\"]"));
  // Leaf bound: both levels of block 1; interior bounds: their children.
  EXPECT_EQ(block1["bound"].dump(), "{\"min\":[0.9,-1e-300,0.3333333333333333],"
                                    "\"max\":[2.0,1.5,2.7]}");
  // Block 1 supplies the lower x of 0.9. Block 2 supplies the upper x of 3.0 and the upper z of 2
  // + 2 * 0.7 = 3.4.
  EXPECT_EQ(root["children"][1]["bound"].dump(),
            "{\"min\":[0.9,-1e-300,0.3333333333333333],\"max\":[3.0,1.5,3.4]}");
  // Block 0 only widens the box downwards in x, to -0.1, since its upper limits lie inside those
  // of its sibling.
  EXPECT_EQ(root["bound"].dump(),
            "{\"min\":[-0.1,-1e-300,0.3333333333333333],\"max\":[3.0,1.5,3.4]}");
  EXPECT_FALSE(root["children"][0].contains("children"));

  const fs::path path = dir.Path("lod-meta.json");
  WriteJsonFile(path, meta);
  ExpectSameRecords(ReadLodMeta(path, tree, 2), records);
}

TEST(LodMetaTest, DeepTreeWritesAndReadsBack) {
  ScratchDir dir("lod_meta_deep");
  // A chain is the deepest shape for its number of leaves, so it exercises the bottom-up writer
  // and the stack-based reader along one long path.
  const BlockTree tree = ChainTree(kMaxBlockTreeDepth - 1);
  const std::vector<ChunkRecord> records = MakeRecords(1, tree.num_blocks);
  const fs::path path = dir.Path("lod-meta.json");
  WriteJsonFile(path, MakeLodMetaJson(tree, 1, records));
  ExpectSameRecords(ReadLodMeta(path, tree, 1), records);

  // A crafted index nested far deeper is walked without recursion and
  // refused for its number of leaves.
  std::string text =
      "{\"version\":1,\"lodLevels\":1,\"quendar\":{\"axes\":\"sog\"},\"filenames\":[\"0_0/meta.json\","
      "\"0_1/meta.json\",\"0_2/meta.json\"],\"tree\":";
  // The three file names above match one level of three blocks, so the text passes the earlier
  // checks and the reader really walks the nesting.
  for (int k = 0; k < 200000; ++k) text += "{\"children\":[";
  text += "{}";
  // Closes every level with an empty object as its second child. A node without `children` counts
  // as a leaf, so the walk finds 200001 of them where the tree has 3 blocks.
  for (int k = 0; k < 200000; ++k) text += ",{}]}";
  WriteFile(path, text + "}");
  EXPECT_THAT(ThrownMessage([&] { ReadLodMeta(path, ThreeBlockTree(), 1); }),
              HasSubstr("The stream has a different number of leaves than blocks.json has blocks"));
}

TEST(LodMetaTest, ReaderRefusesIndexesThatDoNotFit) {
  ScratchDir dir("lod_meta_bad");
  const BlockTree tree = ThreeBlockTree();
  // Goes through text to turn the writer's ordered_json into the plain json type that the edits
  // below take.
  const nlohmann::json good =
      nlohmann::json::parse(MakeLodMetaJson(tree, 2, MakeRecords(2, 3)).dump());
  const fs::path path = dir.Path("lod-meta.json");
  // Streaming a filesystem path puts it in quotes, so the expected messages need them too.
  const std::string quoted_dir = "\"" + dir.path().string() + "\"";
  const std::string invalid = "Invalid lod-meta.json \"" + path.string() + "\": ";
  // One way to damage the index: `edit` changes a copy of the valid one, and `failure` is a part
  // of the message the reader must throw.
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> edit;
    std::string failure;
    // The level count handed to the reader, which matches the valid index by default. A case
    // overrides it to make the caller's side disagree, or to agree with an edited `lodLevels`.
    int lod_levels = 2;
  };
  const std::vector<Case> cases = {
      {"lodLevels 3 for a manifest of 2", [](nlohmann::json& m) { m["lodLevels"] = 3; },
       "Check failed: ReadJsonInt32(meta, \"lodLevels\", path) == lod_levels The stream and the "
       "manifest have different LOD level counts"},
      {"lodLevels 2.5", [](nlohmann::json& m) { m["lodLevels"] = 2.5; },
       "\"lodLevels\" in \"" + path.string() + "\" must be an integer"},
      // Both counts agree with an absurd level count: the file list, which
      // names every chunk, is too short for it, and nothing is allocated.
      {"two billion levels", [](nlohmann::json& m) { m["lodLevels"] = 2000000000; },
       "lists 6 chunk files, not the 2000000000 x 3 of its levels and blocks", 2000000000},
      {"count 1e300",
       [](nlohmann::json& m) { m["tree"]["children"][0]["lods"]["0"]["count"] = 1e300; },
       "\"count\" in \"" + path.string() + "\" must be an integer from 0 to "},
      {"negative count",
       [](nlohmann::json& m) { m["tree"]["children"][0]["lods"]["0"]["count"] = -1; },
       "\"count\" in \"" + path.string() + "\" must be an integer from 0 to "},
      {"manifest of 3 levels", [](nlohmann::json&) {},
       "The stream and the manifest have different LOD level counts", 3},
      {"version 2", [](nlohmann::json& m) { m["version"] = 2; },
       "Unsupported lod-meta.json version"},
      {"no axes marker",
       [](nlohmann::json& m) {
         m.erase("quendar");
         m["tree"] = nullptr;  // refused before the tree is looked at
       },
       "The stream at " + quoted_dir +
           " was built before splats were converted to SOG axes, so its chunks are in ENU; "
           "rebuild it instead of updating it"},
      {"other axes", [](nlohmann::json& m) { m["quendar"]["axes"] = "enu"; },
       "was built before splats were converted to SOG axes"},
      {"axes missing", [](nlohmann::json& m) { m["quendar"] = nlohmann::json::object(); },
       "was built before splats were converted to SOG axes"},
      {"leaf 1 points at 0_2",
       [](nlohmann::json& m) { m["tree"]["children"][1]["children"][0]["lods"]["0"]["file"] = 2; },
       "Check failed: filenames.at(file).get<std::string>() == ChunkFilename(level, block) "
       "(0_2/meta.json vs. 0_1/meta.json) Leaf 1 level 0 does not point at its own chunk"},
      {"three children",
       [](nlohmann::json& m) { m["tree"]["children"].push_back(m["tree"]["children"][0]); },
       "Check failed: children.size() == 2u (3 vs. 2) An interior node of lod-meta.json must "
       "have two children"},
      {"two leaves", [](nlohmann::json& m) { m["tree"]["children"][1] = m["tree"]["children"][0]; },
       "The stream has a different number of leaves than blocks.json has blocks"},
      {"leaf without its records",
       [](nlohmann::json& m) { m["tree"]["children"][0].erase("quendar"); },
       "The stream at " + quoted_dir + " was not built by ply_to_streamed_sog; rebuild it"},
      {"missing level entry",
       [](nlohmann::json& m) { m["tree"]["children"][0]["lods"].erase("1"); },
       invalid + "[json.exception.out_of_range.403] key '1' not found"},
      {"file beyond filenames",
       [](nlohmann::json& m) { m["tree"]["children"][0]["lods"]["1"]["file"] = 6; },
       "\"file\" in \"" + path.string() + "\" must be an integer from 0 to 5, not 6"},
      {"fingerprint as a number",
       [](nlohmann::json& m) { m["tree"]["children"][0]["quendar"]["fingerprints"][0] = 5; },
       invalid + "[json.exception.type_error.302]"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that edits do not add up and each message comes from one
    // change.
    nlohmann::json edited = good;
    c.edit(edited);
    WriteFile(path, edited.dump());
    EXPECT_THAT(ThrownMessage([&] { ReadLodMeta(path, tree, c.lod_levels); }),
                HasSubstr(c.failure))
        << c.name;
  }
  // Text that is not JSON fails while the file is being parsed, so the message lacks the "Invalid
  // lod-meta.json" prefix of the cases above.
  WriteFile(path, "{");
  EXPECT_THAT(ThrownMessage([&] { ReadLodMeta(path, tree, 2); }),
              HasSubstr("Failed to parse \"" + path.string() + "\": "));
}

TEST(ChunkFingerprintTest, HashesOnlyMetaJson) {
  ScratchDir dir("fingerprint");
  struct Case {
    std::string meta;
    std::string fingerprint;
  };
  // Empty content returns the starting value of the hash. The hash of "baa" begins with two zeros,
  // which checks the padding. The last case passes its length of 5 explicitly, because the string
  // would otherwise stop before the zero byte.
  const Case cases[] = {{"", "cbf29ce484222325"},
                        {"a", "af63dc4c8601ec8c"},
                        {"baa", "0039231913392937"},
                        // Bytes as stored: no line-end translation.
                        {std::string("a\r\nb\0", 5), "c1a9c3a2ba887da1"}};
  for (const Case& c : cases) {
    fs::create_directories(dir.Path("a"));
    // Overwrites the same file each time, so the content alone accounts for the different results.
    WriteFile(dir.Path("a/meta.json"), c.meta);
    EXPECT_EQ(ChunkFingerprint(dir.Path("a")), c.fingerprint) << c.meta;
  }
  // Planes do not count.
  fs::create_directories(dir.Path("b"));
  WriteFile(dir.Path("b/meta.json"), "baa");
  WriteFile(dir.Path("b/means_l.webp"), "other planes");
  // Puts "baa" back, since the loop left folder `a` with the content of its last case. Both
  // folders now share the same meta.json, and only `b` has a further file.
  WriteFile(dir.Path("a/meta.json"), "baa");
  EXPECT_EQ(ChunkFingerprint(dir.Path("a")), ChunkFingerprint(dir.Path("b")));
  // A missing folder has to raise an error that names the file, not return the hash of empty
  // content.
  EXPECT_THAT(ThrownMessage([&] { ChunkFingerprint(dir.Path("none")); }),
              HasSubstr("Check failed: (file).is_open() Could not open \"" +
                        dir.Path("none/meta.json").string() + "\""));
}

}  // namespace
}  // namespace sfmkit
