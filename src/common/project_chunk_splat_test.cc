/*
 * Checks how the splat records read from and write to JSON, in both the map form with named keys
 * and the array form with positions. Most cases start from a valid SplatInfo filled from a fixed
 * seed, change one thing in a copy, and compare the outcome with "ok" or the exact failure text.
 * The other tests pin down which fields may be missing, what they then hold, and the exact text
 * and key order written back. Since the seeded contents are arbitrary, expectations are either
 * derived from the record itself or built from hand-written values.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/json_text.h"
#include "src/common/project_chunk.h"
#include "src/common/project_chunk_testing.h"

namespace corvane::common {
namespace {

using nlohmann::json;
using testutil::Change;
using testutil::ExpectOutcomes;
using testutil::ReadOutcome;
using testutil::ReadTextOutcome;
using testutil::RecordFiller;

// The seed is fixed, so repeated calls within a run return equal values.
// RepeatedKeyKeepsItsLastValue depends on this when it calls the function twice.
json ValidSplatInfo() { return RecordFiller(31).Make<SplatInfo>().to_json_value().value(); }

TEST(SplatInfoTest, MapFormRules) {
  // Outcomes are compared as whole strings, so rewording a reader message breaks these rows.
  // 4294967296 is one more than the largest u32, and 30000.0 is refused although it is a whole
  // number, because its JSON type is floating point. With two wrong values a single failure is
  // reported, that of isSplatted, which comes first in the table and in sorted key order. Timings
  // of three elements fail since just the fifth may be left out, though the message names the full
  // five.
  const std::vector<Change> changes = {
      {"as written", [](json&) {}, "ok"},
      {"empty object", [](json& v) { v = json::object(); }, "missing field `isSplatted`"},
      {"no degree", [](json& v) { v.erase("shDegree"); }, "missing field `shDegree`"},
      {"no georeferenced timings", [](json& v) { v.erase("splatEnuStepTimings"); },
       "missing field `splatEnuStepTimings`"},
      {"two wrong values", [](json& v) { v["shDegree"] = "4"; v["isSplatted"] = "yes"; },
       "invalid type: string \"yes\", expected a boolean"},
      {"null view", [](json& v) { v["splatView"] = nullptr; },
       "invalid type: null, expected struct SplatViewInfo"},
      {"text view", [](json& v) { v["splatEnuView"] = "view"; },
       "invalid type: string \"view\", expected struct SplatViewInfo"},
      {"null timings", [](json& v) { v["splatStepTimings"] = nullptr; },
       "invalid type: null, expected struct SplatStepTimings"},
      {"null partition", [](json& v) { v["splatView"]["partition"] = nullptr; }, "ok"},
      {"unknown key in a view", [](json& v) { v["splatView"]["future"] = {1, 2}; }, "ok"},
      {"iteration too large", [](json& v) { v["currentTrainingIter"] = 4294967296u; },
       "invalid value: integer `4294967296`, expected u32"},
      {"iteration as float", [](json& v) { v["currentTrainingIter"] = 30000.0; },
       "invalid type: floating point `30000.0`, expected u32"},
      {"iteration", [](json& v) { v["currentTrainingIter"] = 30000; }, "ok"},
      {"null in a path list", [](json& v) { v["generatedPlySplats"] = {"a.ply", nullptr}; },
       "invalid type: null, expected path string"},
      {"null path list", [](json& v) { v["generatedEnuLodPlySplats"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"block count as float", [](json& v) { v["splatView"]["blockCount"] = 2.0; },
       "invalid type: floating point `2.0`, expected u32"},
      {"timings in the array form", [](json& v) { v["splatStepTimings"] = {nullptr, nullptr, 3}; },
       "invalid length 3, expected struct SplatStepTimings with 5 elements"},
      {"tile without its core", [](json& v) {
         // The missing scale is allowed here, which leaves core as the one reason to fail.
         v["splatView"]["tiles"] = json::parse(
             R"([{"index": 0, "ply": "b.ply", "splatCount": 10, "lodStale": false}])");
       }, "missing field `core`"},
      {"tile with a null scale", [](json& v) {
         // The nulls inside core are valid open bounds, so the failure comes from scale alone: it
         // may be absent but not null.
         v["splatView"]["tiles"] = json::parse(
             R"([{"index": 0, "ply": "b.ply", "core": {"u": [null, 1], "v": [0, null]},
                  "splatCount": 10, "lodStale": false, "scale": null}])");
       }, "invalid type: null, expected f64"},
      {"core bounds of three", [](json& v) {
         // Too many elements gives a different text from too few; compare the partition with one
         // axis below.
         v["splatView"]["tiles"] = json::parse(
             R"([{"index": 0, "ply": "b.ply", "core": {"u": [null, 1, 2], "v": [0, null]},
                  "splatCount": 10, "lodStale": false}])");
       }, "invalid length 3, expected fewer elements in array"},
      {"partition with a null", [](json& v) {
         // The null is the last number of the second axis, two arrays deep, and the message
         // carries no path to it.
         v["splatView"]["partition"] = json::parse(R"({"axes": [[1, 0, 0], [0, 1, null]], "up": [0, 0, 1]})");
       }, "invalid type: null, expected f64"},
      {"partition with one axis", [](json& v) {
         // The single axis is well formed; it is the outer array, which needs two, that fails.
         v["splatView"]["partition"] = json::parse(R"({"axes": [[1, 0, 0]], "up": [0, 0, 1]})");
       }, "invalid length 1, expected an array of length 2"},
      {"stream piece without level", [](json& v) {
         v["splatEnuView"]["pendingStreamUpdate"] = json::parse(R"([{"block": 1}])");
       }, "missing field `level`"},
  };
  ExpectOutcomes<SplatInfo>(ValidSplatInfo(), changes);
}

// Covers the two ways to leave fields out: erasing keys from a map, and ending an array early.
TEST(SplatInfoTest, DefaultsOfTheMapAndArrayForms) {
  json value = ValidSplatInfo();
  // These seven keys are the defaulted rows of the SplatInfo table; erasing any other key would
  // make the read fail. A new defaulted row should be added here with its own check below.
  for (const char* key : {"lodLevels", "generatedLodPlySplats", "generatedEnuLodPlySplats",
                          "currentTrainingIter", "currentEnuTrainingIter", "splatView",
                          "splatEnuView"}) {
    value.erase(key);
  }
  const auto info = SplatInfo::from_json_value(value);
  // Stops the test before a failed read is dereferenced, and prints the reason.
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->lod_levels, 0u);
  EXPECT_TRUE(info->generated_lod_ply_splats.empty());
  EXPECT_TRUE(info->generated_enu_lod_ply_splats.empty());
  EXPECT_EQ(info->current_training_iter, 0u);
  EXPECT_EQ(info->current_enu_training_iter, 0u);
  EXPECT_EQ(info->splat_view, SplatViewInfo());
  EXPECT_EQ(info->splat_enu_view, SplatViewInfo());

  // The array form of 16 elements: both views take their defaults.
  const SplatInfo full = RecordFiller(32).Make<SplatInfo>();
  json array = json::array();
  // to_json writes an object in table order, and ordered_json keeps that order while iterating. A
  // plain json would sort the keys, and the values would land at the wrong positions.
  for (const auto& element : nlohmann::ordered_json::parse(full.to_json().value())) {
    // Printing and parsing again turns each ordered_json element into the plain json type. Nested
    // records stay objects, so this reads maps inside an array.
    array.push_back(json::parse(element.dump()));
  }
  // The higher index goes first. Erasing 16 first would move the last view down to 16 and leave 17
  // out of range.
  array.erase(17);
  array.erase(16);
  // Everything except the two views must match the filled record, which also proves that each
  // position reaches its own field.
  SplatInfo expected = full;
  expected.splat_view = SplatViewInfo();
  expected.splat_enu_view = SplatViewInfo();
  EXPECT_EQ(SplatInfo::from_json_value(array).value(), expected);
}

TEST(SplatInfoTest, RepeatedKeyKeepsItsLastValue) {
  const std::string text = PrintJson(ValidSplatInfo());
  // The appended value is the opposite of the valid one, so the result tells the last occurrence
  // from the middle one.
  const bool splatted = ValidSplatInfo()["isSplatted"].get<bool>();
  // A wrong first value is never looked at; the last one is read.
  const std::string repeated = "{\"isSplatted\":\"wrong\"," + text.substr(1, text.size() - 2) +
                               ",\"isSplatted\":" + (splatted ? "false" : "true") + "}";
  // It is json::parse that settles duplicates by keeping the last, so the record reader sees one
  // value per key.
  const auto info = SplatInfo::from_json_value(json::parse(repeated));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->is_splatted, !splatted);
}

TEST(SplatStepTimingsTest, FormsAndKeyOrders) {
  EXPECT_EQ(ReadTextOutcome<SplatStepTimings>("[]"),
            "invalid length 0, expected struct SplatStepTimings with 5 elements");
  // Four elements are enough because conversionSeconds falls back to empty.
  EXPECT_EQ(SplatStepTimings::from_json_value(json::parse("[null, null, null, null]")).value(),
            SplatStepTimings());
  EXPECT_EQ(SplatStepTimings::from_json_value(json::object()).value(), SplatStepTimings());

  SplatStepTimings timings;
  timings.dataset_preparation_seconds = 1.5;
  // An integer is assigned on purpose: the field is a double and is written as 7.0, not 7.
  timings.training_seconds = 7;
  EXPECT_EQ(SplatStepTimings().to_json().value(),
            R"({"datasetPreparationSeconds":null,"previewSeconds":null,"trainingSeconds":null,)"
            R"("cleaningSeconds":null,"conversionSeconds":null})");
  EXPECT_EQ(timings.to_json().value(),
            R"({"datasetPreparationSeconds":1.5,"previewSeconds":null,"trainingSeconds":7.0,)"
            R"("cleaningSeconds":null,"conversionSeconds":null})");
  // This path goes through nlohmann::json, which sorts keys, so cleaningSeconds comes first here
  // while to_json above keeps table order.
  EXPECT_EQ(PrintJson(timings.to_json_value().value()),
            R"({"cleaningSeconds":null,"conversionSeconds":null,"datasetPreparationSeconds":1.5,)"
            R"("previewSeconds":null,"trainingSeconds":7.0})");
  SplatStepTimings training_only;
  training_only.training_seconds = 7.0;
  EXPECT_EQ(SplatStepTimings::from_json_value(json::parse(R"({"trainingSeconds": 7})")).value(),
            training_only);
}

TEST(SplatViewInfoTest, DefaultedAsAWhole) {
  EXPECT_EQ(SplatViewInfo::from_json_value(json::object()).value(), SplatViewInfo());
  EXPECT_EQ(SplatViewInfo::from_json_value(json::array()).value(), SplatViewInfo());
  EXPECT_EQ(SplatViewInfo().to_json().value(),
            R"({"viewPath":"","viewStale":false,"blocksDir":"","blockCount":0,"lodLevels":0,)"
            R"("partition":null,"tiles":[],"pendingStreamUpdate":[]})");

  // Seven of the eight elements are given, with a null partition. The tile is an object, but its
  // core is in array form, so [[null, 4.5], [-1, null]] becomes u and then v.
  const auto view = SplatViewInfo::from_json_value(json::parse(
      R"(["view.sog", true, "blocks", 2, 3, null,
          [{"index": 1, "ply": "b1.ply", "core": [[null, 4.5], [-1, null]], "splatCount": 12,
            "lodStale": true}]])"));
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->view_path, "view.sog");
  EXPECT_FALSE(view->partition.has_value());
  // An assertion rather than an expectation, as the next lines index the first tile.
  ASSERT_EQ(view->tiles.size(), 1u);
  EXPECT_EQ(view->tiles[0].core.u[1], 4.5);
  EXPECT_FALSE(view->tiles[0].core.u[0].has_value());
  EXPECT_EQ(view->tiles[0].scale, 0.0);
  EXPECT_TRUE(view->pending_stream_update.empty());
  // Writing uses the map form whatever form was read, and spells out the defaults: scale appears
  // as 0.0 and the integer bound -1 as -1.0.
  EXPECT_EQ(view->to_json().value(),
            R"({"viewPath":"view.sog","viewStale":true,"blocksDir":"blocks","blockCount":2,)"
            R"("lodLevels":3,"partition":null,"tiles":[{"index":1,"ply":"b1.ply",)"
            R"("core":{"u":[null,4.5],"v":[-1.0,null]},"splatCount":12,"lodStale":true,)"
            R"("scale":0.0}],"pendingStreamUpdate":[]})");

  SplatViewInfo partitioned;
  // The optional must hold a value before its members can be assigned through the arrow.
  partitioned.partition.emplace();
  partitioned.partition->axes = {{{1, 0, 0}, {0, 1, 0}}};
  partitioned.partition->up = {0, 0, 1};
  partitioned.pending_stream_update.emplace_back();
  partitioned.pending_stream_update[0].block = 2;
  partitioned.pending_stream_update[0].level = 1;
  EXPECT_EQ(partitioned.to_json().value(),
            R"({"viewPath":"","viewStale":false,"blocksDir":"","blockCount":0,"lodLevels":0,)"
            R"("partition":{"axes":[[1.0,0.0,0.0],[0.0,1.0,0.0]],"up":[0.0,0.0,1.0]},)"
            R"("tiles":[],"pendingStreamUpdate":[{"block":2,"level":1}]})");
}

}  // namespace
}  // namespace corvane::common
