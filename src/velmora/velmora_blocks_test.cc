/*
 * Checks the leaf collector, the layout reader with its failure codes, and the node reader on its
 * own. Layout wraps a given tree in the text of a blocks.json; a table of cases writes such texts
 * into one folder per case, reads them back and compares code, message and parameters. A second
 * test reads a good layout field by field and then passes single nodes straight to
 * read_block_tree. The splitter itself is not run.
 */
#include "src/velmora/velmora_blocks.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "src/common/testing.h"

namespace corvane::velmora {
namespace {

std::unique_ptr<BlockTree> Leaf(std::uint32_t block) {
  return std::make_unique<BlockTree>(BlockTree{block});
}
// The unique pointers turn into the shared pointers to const that a split holds. Axis and cut are
// fixed, since collect_leaves does not look at them.
std::unique_ptr<BlockTree> Split(std::unique_ptr<BlockTree> left,
                                 std::unique_ptr<BlockTree> right) {
  return std::make_unique<BlockTree>(
      BlockTree{BlockTree::Split{std::move(left), std::move(right), PartitionAxis::kU, 0.0}});
}

TEST(CollectLeaves, LeftToRightAfterWhatTheListHeld) {
  // The block numbers are out of order so that a sorted result would fail, and the 9 already in
  // the list shows that leaves are appended.
  const auto tree = Split(Split(Leaf(3), Leaf(1)), Leaf(2));
  std::vector<std::uint32_t> leaves = {9};
  collect_leaves(*tree, leaves);
  EXPECT_EQ(leaves, (std::vector<std::uint32_t>{9, 3, 1, 2}));
}

// A layout of `blocks` entries whose tree is `tree` (JSON text).
std::string Layout(int blocks, const std::string& tree, const std::string& version = "1") {
  // The version goes in as raw JSON text.
  std::string entries;
  for (int i = 0; i < blocks; ++i) {
    // Writes "core" as an object and "expanded" as nested arrays, so each entry exercises both
    // record forms. The images hold only a total and "core_points" is left out, which brings the
    // defaults into play. Doubled braces are fmt's escape for single ones.
    entries += (i ? "," : "") +
               fmt::format(R"({{"index": {}, "dir": "block_{}", "core": {{"u": [null, 1.5], )"
                           R"("v": [0, null]}}, "expanded": [[null, 2], [-1, null]], )"
                           R"("images": {{"total": 40}}, "points": 900}})",
                           i, i);
  }
  // The "unknown" key at the end checks that keys without a table row are skipped.
  return fmt::format(R"({{"version": {}, "generator": "splitter 2", "partition": )"
                     R"({{"axes": [[1, 0, 0], [0, 1, 0]], "up": [0, 0, 1]}}, "tree": {}, )"
                     R"("blocks": [{}], "unknown": {{"deep": [1]}}}})",
                     version, tree, entries);
}

// One leaf as an object and one as an array, with the block numbers 0 and 1 that a layout of two
// entries needs.
constexpr const char* kTwo = R"({"axis": "u", "split": 0.5, "lo": {"block": 0}, "hi": [1]})";

TEST(ReadBlocksFile, LayoutsAndTheirFailures) {
  testutil::ScratchDir scratch("blocks_file");
  using Params = std::map<std::string, common::ParamValue>;
  // 200 levels, well past the limit of 128.
  const std::string depth(200, '[');
  // The later rows get past the earlier checks, so that each reaches the one it is about. "a leaf
  // twice" has three leaves for three blocks and fails only on the distinct count, while "a leaf
  // not listed" has three distinct leaves and fails only because 5 is out of range.
  const struct Case {
    std::string name;
    std::string text;  // "" writes no file
    std::string code;  // "" reads
    std::string detail;  // the message's end (after "Details: ")
    Params params;  // besides "path"
  } cases[] = {
      {"missing file", "", "301RB", "No such file or directory (os error 2)", {}},
      {"not UTF-8", "{\"version\": \"\xff\"}", "301RB", "stream did not contain valid UTF-8", {}},
      {"empty object", "{}", "315RB", "missing field `version`", {}},
      {"trailing text", Layout(2, kTwo) + " x", "315RB", "", {}},
      {"repeated key", R"({"version": 1, "version": 1})", "315RB", "", {}},
      {"nested too deep", "{\"x\": " + depth + std::string(200, ']') + "}", "315RB", "", {}},
      {"unknown axis", Layout(2, R"({"axis": "w", "split": 0, "lo": [0], "hi": [1]})"), "315RB",
       "data did not match any variant of untagged enum BlockTree", {}},
      {"axis index 2", Layout(2, R"({"axis": 2, "split": 0, "lo": [0], "hi": [1]})"), "315RB",
       "data did not match any variant of untagged enum BlockTree", {}},
      {"version 2", Layout(2, kTwo, "2"), "236RB",
       "version 2 is not the supported version 1",
       {{"version", std::string("2")}, {"supportedVersion", std::string("1")}}},
      {"no blocks", Layout(0, kTwo), "237RB", "it lists no blocks", {}},
      {"indexes out of order",
       fmt::format(R"({{"version": 1, "partition": [[[1,0,0],[0,1,0]],[0,0,1]], "tree": {}, )"
                   R"("blocks": [[1, "a", [[null,null],[null,null]], [[null,null],[null,null]], )"
                   R"([5], 1], [0, "b", [[null,null],[null,null]], [[null,null],[null,null]], )"
                   R"([5], 1]]}})",
                   kTwo),
       "238RB", "block 1 is listed at position 0",
       {{"block", std::string("1")}, {"position", std::string("0")}}},
      {"a leaf twice",
       Layout(3, R"({"axis": "v", "split": 1, "lo": [0], "hi": {"axis": {"u": null}, )"
                 R"("split": 2, "lo": [0], "hi": [1]}})"),
       "239RB", "the tree has 3 leaves (2 distinct) for 3 blocks",
       {{"leafCount", 3.0}, {"distinctLeafCount", 2.0}, {"blockCount", 3.0}}},
      {"a leaf not listed",
       Layout(3, R"({"axis": 0, "split": 1, "lo": [0], "hi": {"axis": 1, "split": 2, )"
                 R"("lo": [1], "hi": [5]}})"),
       "240RB", "the tree names a block that is not listed", {}},
      {"one block", Layout(1, R"({"block": 0})"), "", "", {}},
      {"two blocks, leaf and array forms", Layout(2, kTwo), "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's position in the table names its folder, so no case sees another's file. This needs
    // c to be a reference into the array; with a copy the subtraction would mean nothing.
    const std::filesystem::path folder = scratch.Path(std::to_string(&c - cases));
    std::filesystem::create_directories(folder);
    if (!c.text.empty()) testutil::WriteFile(folder / "blocks.json", c.text);
    const auto read = read_blocks_file(folder);
    if (c.code.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      continue;
    }
    // Has to be an ASSERT, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(read.has_value());
    const TrainerRunError& error = read.error();
    EXPECT_EQ(error.kind, TrainerRunError::Kind::kExplained);
    EXPECT_EQ(error.code, c.code);
    const std::string path = (folder / "blocks.json").string();
    EXPECT_NE(error.text.find(path), std::string::npos) << error.text;
    EXPECT_TRUE(error.text.ends_with(c.detail)) << error.text;
    // A map makes the comparison independent of the order in which the parameters were added. The
    // path differs per folder, so it is checked and removed before the rest is compared.
    Params params(error.params.begin(), error.params.end());
    EXPECT_EQ(params.at("path"), common::ParamValue(path));
    params.erase("path");
    // These two codes carry the detail as a parameter as well; it must equal the end of the
    // message, and is then removed because the table does not list it.
    if (c.code == "301RB" || c.code == "315RB") {
      EXPECT_TRUE(error.text.ends_with("Details: " + std::get<std::string>(params.at("detail"))));
      params.erase("detail");
    }
    // Compares the whole map, so an extra parameter fails the case as much as a missing one.
    EXPECT_EQ(params, c.params);
  }
}

TEST(ReadBlocksFile, FieldsAndTree) {
  testutil::ScratchDir scratch("blocks_fields");
  // 14 is the length of the replaced text, from "points" to the closing brace. Both Layout calls
  // give the same text, so an offset found in one fits the other. Only entry 0 changes: it tests a
  // null median, while entry 1 tests a missing one. The white space added at the end must be
  // accepted.
  testutil::WriteFile(
      scratch.Path("blocks.json"),
      Layout(2, kTwo).replace(Layout(2, kTwo).find(R"("points": 900})"), 14,
                              R"("points": 900, "coverage_median": null})") +
          "\n\t ");
  const auto read = read_blocks_file(scratch.path());
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->generator, "splitter 2");
  EXPECT_EQ(read->partition.up, (std::array<double, 3>{0, 0, 1}));
  // The second entry is the unchanged one, so the zero counts and the empty median below come from
  // defaults.
  const BlockEntry& entry = read->blocks[1];
  EXPECT_EQ(entry.dir, "block_1");
  EXPECT_EQ(entry.core.u, (std::array<std::optional<double>, 2>{std::nullopt, 1.5}));
  EXPECT_EQ(entry.expanded.v, (std::array<std::optional<double>, 2>{-1.0, std::nullopt}));
  EXPECT_EQ(entry.images.total, 40u);
  EXPECT_EQ(entry.images.core, 0u);
  EXPECT_EQ(entry.points, 900u);
  EXPECT_EQ(entry.core_points, 0u);
  EXPECT_FALSE(entry.coverage_median.has_value());
  EXPECT_TRUE(entry.warnings.empty());
  const auto& split = std::get<BlockTree::Split>(read->tree.node);
  EXPECT_EQ(split.axis, PartitionAxis::kU);
  EXPECT_EQ(split.split, 0.5);
  std::vector<std::uint32_t> leaves;
  collect_leaves(read->tree, leaves);
  EXPECT_EQ(leaves, (std::vector<std::uint32_t>{0, 1}));

  // A node with a "block" key that is no leaf may still be a split.
  const auto tree = read_block_tree(nlohmann::json::parse(
      R"({"block": "x", "axis": {"v": null}, "split": -2, "lo": [1], "hi": [0]})"));
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(std::get<BlockTree::Split>(tree->node).axis, PartitionAxis::kV);
  // In turn: an axis object whose value is not null, an axis object with two keys, a cut given as
  // text, an array of neither one nor four values, and a value that is neither object nor array.
  for (const char* refused : {R"({"axis": {"u": 1}, "split": 0, "lo": [0], "hi": [1]})",
                              R"({"axis": {"u": null, "v": null}, "split": 0, "lo": [0], "hi": [1]})",
                              R"({"axis": "u", "split": "0", "lo": [0], "hi": [1]})",
                              R"([0, 1])", R"("u")"}) {
    EXPECT_EQ(read_block_tree(nlohmann::json::parse(refused)).error(),
              "data did not match any variant of untagged enum BlockTree")
        << refused;
  }
}

}  // namespace
}  // namespace corvane::velmora
