/*
 * Tests the manifest records against a stored index file. The file is read once and shared as
 * text; tests parse it into a record or a JSON tree, change that, and compare the result or the
 * exact error message. Together they cover byte-for-byte writing, the array form, rejected values,
 * and the writing of absent and non-finite numbers as null.
 */
#include "src/common/octree_index_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "src/common/project_chunk_testing.h"

namespace corvane::common {
namespace {

using nlohmann::json;
using testutil::Change;
using testutil::ExpectOutcomes;

// A built index of three nodes, as the build writes it (one line).
const std::string& ManifestText() {
  // The static keeps the text alive for the whole run, so returning a reference to it is valid.
  static const std::string text = testutil::TestDataText("octree_index.json");
  return text;
}

OctreeIndex Manifest() { return OctreeIndex::from_json_text(ManifestText()).value(); }

TEST(OctreeIndexTest, StoredManifestReadsAndWritesBackByteForByte) {
  const OctreeIndex index = Manifest();
  // The stored file ends with a newline, which to_json does not write.
  EXPECT_EQ(index.to_json().value() + "\n", ManifestText());
  EXPECT_EQ(index.source.mtime, 1718000000);
  // ASSERT stops the test here on a wrong size, before nodes[0] is accessed.
  ASSERT_EQ(index.nodes.size(), 3u);
  // The empty braces initialise the JsonRecord base, which comes first in aggregate
  // initialisation. The mask 129 is 128 + 1, so bits 7 and 0 are set and the root has children 7
  // and 0.
  EXPECT_EQ(index.nodes[0], (NodeEntry{{}, "r", 900, 129}));

  // The array form: the values in key order, records nested as arrays too.
  json array = json::array();
  // ordered_json keeps the keys in file order. Plain json sorts them by name, which would put
  // "boundsMax" first and every value at the wrong position. Dumping and parsing each value turns
  // it into plain json.
  for (const auto& value : nlohmann::ordered_json::parse(ManifestText())) {
    array.push_back(json::parse(value.dump()));
  }
  // Replacing the source and one node with arrays of the same values shows that nested records
  // take the array form too, even beside nodes that are still objects.
  array[10] = {"dense.ply", 1234567, 1718000000};
  array[12][1] = {"r0", 60, 0};
  EXPECT_EQ(OctreeIndex::from_json_value(array).value(), index);

  // An optional element still occupies its position in the array form. It is null when there is no
  // value, not left out.
  array[11] = nullptr;
  EXPECT_EQ(OctreeIndex::from_json_value(array).value().class_version, std::nullopt);
  // Removing "nodes" at the end leaves 12 values, and the length error names the 13 expected.
  array.erase(12);
  EXPECT_EQ(OctreeIndex::from_json_value(array).error(),
            "invalid length 12, expected struct OctreeIndex with 13 elements");
}

TEST(OctreeIndexTest, ChangedManifests) {
  // Each row has a label, a change to the parsed manifest and the expected outcome: "ok" or the
  // full error text.
  ExpectOutcomes<OctreeIndex>(
      json::parse(ManifestText()),
      {
          {"without origin and class version",
           [](json& v) {
             v.erase("enuOrigin");
             v.erase("classVersion");
           },
           "ok"},
          {"extra key",
           [](json& v) {
             // The inner braces hold a string and a value, so nlohmann builds the object {"any":1}
             // from them. A key without a row is ignored.
             v["comment"] = {{"any", 1}};
           },
           "ok"},
          {"old version", [](json& v) { v["version"] = 1; }, "ok"},
          {"negative mtime", [](json& v) { v["source"]["mtime"] = -5; }, "ok"},
          {"mtime beyond i64", [](json& v) { v["source"]["mtime"] = 9223372036854775808u; },
           "invalid value: integer `9223372036854775808`, expected i64"},
          {"fractional mtime", [](json& v) { v["source"]["mtime"] = 1.5; },
           "invalid type: floating point `1.5`, expected i64"},
          {"negative size", [](json& v) { v["source"]["size"] = -1; },
           "invalid value: integer `-1`, expected u64"},
          {"no source", [](json& v) { v.erase("source"); }, "missing field `source`"},
          {"short source",
           [](json& v) {
             // An array for a nested record must be complete as well. The message names
             // IndexSource, not the outer record.
             v["source"] = {"dense.ply", 1};
           },
           "invalid length 2, expected struct IndexSource with 3 elements"},
          {"child mask 256", [](json& v) { v["nodes"][1]["c"] = 256; },
           "invalid value: integer `256`, expected u8"},
          {"count -1", [](json& v) { v["nodes"][2]["n"] = -1; },
           "invalid value: integer `-1`, expected u32"},
          {"node without key", [](json& v) { v["nodes"][0].erase("k"); }, "missing field `k`"},
          {"short node",
           [](json& v) {
             v["nodes"][0] = {"r", 900};
           },
           "invalid length 2, expected struct NodeEntry with 3 elements"},
          {"number as node", [](json& v) { v["nodes"][0] = 3; },
           "invalid type: integer `3`, expected struct NodeEntry"},
          {"nodes as text", [](json& v) { v["nodes"] = "r"; },
           "invalid type: string \"r\", expected a sequence"},
          {"empty nodes", [](json& v) { v["nodes"] = json::array(); }, "ok"},
          {"point of two",
           [](json& v) {
             v["boundsMin"] = {0, 0};
           },
           "invalid length 2, expected an array of length 3"},
          {"point of four",
           [](json& v) {
             // A point that is too long gets a different message from one that is too short.
             v["cubeMin"] = {0, 0, 0, 0};
           },
           "invalid length 4, expected fewer elements in array"},
          {"null point", [](json& v) { v["boundsMax"] = nullptr; },
           "invalid type: null, expected an array of length 3"},
          {"null coordinate",
           [](json& v) {
             // The origin as a whole may be null, but once it is an array each coordinate has to
             // be a number.
             v["enuOrigin"] = {1, nullptr, 2};
           },
           "invalid type: null, expected f64"},
          {"null cube size", [](json& v) { v["cubeSize"] = nullptr; },
           "invalid type: null, expected f64"},
          {"class version as float", [](json& v) { v["classVersion"] = 3.0; },
           "invalid type: floating point `3.0`, expected u32"},
      });
}

TEST(OctreeIndexTest, AbsentAndNonFiniteValuesAreWrittenAsNull) {
  OctreeIndex index = Manifest();
  index.enu_origin.reset();
  index.class_version.reset();
  index.nodes.clear();
  const std::string text = index.to_json().value();
  // The search text includes the following key, which shows that the null is written in place and
  // the key is not dropped.
  EXPECT_NE(text.find(R"("enuOrigin":null,"boundsMin")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("classVersion":null,"nodes":[]})"), std::string::npos) << text;
  EXPECT_EQ(OctreeIndex::from_json_text(text).value(), index);

  // Infinity turns into null inside the array, while -0.0 keeps its sign in the text.
  index.enu_origin = {std::numeric_limits<double>::infinity(), 0.0, -0.0};
  index.cube_size = std::nan("");
  const std::string non_finite = index.to_json().value();
  EXPECT_NE(non_finite.find(R"("enuOrigin":[null,0.0,-0.0])"), std::string::npos) << non_finite;
  EXPECT_NE(non_finite.find(R"("cubeSize":null)"), std::string::npos) << non_finite;
  // Writing non-finite numbers is one-way: the nulls that stand for them are refused where an f64
  // is expected.
  EXPECT_EQ(OctreeIndex::from_json_text(non_finite).error(), "invalid type: null, expected f64");
}

TEST(OctreeIndexTest, TextWithMoreThanOneValueDoesNotParse) {
  // A second value after the first makes the whole text invalid, rather than being left unread.
  EXPECT_FALSE(OctreeIndex::from_json_text(ManifestText() + "{}").has_value());
  EXPECT_FALSE(OctreeIndex::from_json_text("").has_value());
}

}  // namespace
}  // namespace corvane::common
