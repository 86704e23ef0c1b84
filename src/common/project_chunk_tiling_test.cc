/*
 * Checks how the raster products state is read from JSON and written back. One test edits a valid
 * value case by case and compares the outcome or the exact error text; the other follows defaults,
 * number conversion, array input and repeated keys through a read and a write. Both start from the
 * same filled record, so a failure comes from the edit and not from an incomplete input.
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
using testutil::ExpectOutcomes;
using testutil::RecordFiller;

// The record is filled in memory and then written out, so the keys come from the field table
// itself and follow it when rows are added.
json ValidTilingInfo() { return RecordFiller(41).Make<TilingInfo>().to_json_value().value(); }

TEST(TilingInfoTest, MapFormRules) {
  // A case holds a label, an edit and the expected result, which is "ok" or the full error
  // message. Changing the order of the table rows can change which of two errors is expected.
  ExpectOutcomes<TilingInfo>(ValidTilingInfo(), {
      {"as written", [](json&) {}, "ok"},
      {"unknown key", [](json& v) { v["hasCesiumTilesV2"] = "x"; }, "ok"},
      {"no tiles folder", [](json& v) { v.erase("cesiumTilesDirPath"); },
       "missing field `cesiumTilesDirPath`"},
      {"no tiles folder nor GSD", [](json& v) { v.erase("cesiumTilesDirPath"); v.erase("orthophotoGsd"); },
       "missing field `orthophotoGsd`"},
      {"no timings", [](json& v) { v.erase("tilingStepTimings"); }, "missing field `tilingStepTimings`"},
      {"null timings", [](json& v) { v["tilingStepTimings"] = nullptr; },
       "invalid type: null, expected struct TilingStepTimings"},
      {"null interval", [](json& v) { v["contourInterval"] = nullptr; },
       "invalid type: null, expected f64"},
      {"null GSD", [](json& v) { v["orthophotoGsd"] = nullptr; }, "invalid type: null, expected f64"},
      {"two wrong values", [](json& v) { v["tilingStepTimings"] = 1; v["hasOrthophoto"] = 1; },
       "invalid type: integer `1`, expected a boolean"},
      {"short timings", [](json& v) { v["tilingStepTimings"] = {nullptr, 12.5}; },
       "invalid length 2, expected struct TilingStepTimings with 3 elements"},
      {"text path as number", [](json& v) { v["hillshadeFilePath"] = 3; },
       "invalid type: integer `3`, expected path string"},
  });
}

TEST(TilingInfoTest, DefaultsNumbersAndRepeatedKeys) {
  json value = ValidTilingInfo();
  for (const char* key :
       {"hasHillshade", "hillshadeFilePath", "hasContours", "contoursFilePath", "contourInterval"}) {
    // Removes the five defaulted keys, so the values checked below can only come from the
    // defaults.
    value.erase(key);
  }
  // An integer is accepted for a floating-point field; it is written back as 5.0 further down.
  value["orthophotoGsd"] = 5;
  value["tilingStepTimings"] = json::parse("[null, 12.5, null]");
  const auto info = TilingInfo::from_json_value(value);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_FALSE(info->has_hillshade);
  EXPECT_EQ(info->hillshade_file_path, "");
  EXPECT_FALSE(info->has_contours);
  EXPECT_EQ(info->contours_file_path, "");
  EXPECT_EQ(info->contour_interval, 0.0);
  EXPECT_EQ(info->orthophoto_gsd, 5.0);
  TilingStepTimings dsm_only;
  dsm_only.dsm_seconds = 12.5;
  EXPECT_EQ(info->tiling_step_timings, dsm_only);
  const std::string text = info->to_json().value();
  EXPECT_NE(text.find(",\"orthophotoGsd\":5.0,"), std::string::npos) << text;
  EXPECT_NE(text.find(",\"contourInterval\":0.0,\"cesiumTilesDirPath\":"), std::string::npos);
  // The second closing brace ends the outer record, so the comparison also shows that the timings
  // are the last key.
  const std::string timings =
      R"("tilingStepTimings":{"cubicProjectionExportSeconds":null,"dsmSeconds":12.5,)"
      R"("orthorectificationSeconds":null}})";
  EXPECT_EQ(text.substr(text.size() - timings.size()), timings);

  EXPECT_EQ(TilingStepTimings::from_json_value(json::object()).value(), TilingStepTimings());

  const std::string printed = PrintJson(ValidTilingInfo());
  // The closing brace is cut off to append the key twice more. json::parse keeps the last value of
  // a repeated key, so false wins over true.
  const auto twice = TilingInfo::from_json_value(json::parse(
      printed.substr(0, printed.size() - 1) + ",\"hasContours\":true,\"hasContours\":false}"));
  ASSERT_TRUE(twice.has_value()) << twice.error();
  EXPECT_FALSE(twice->has_contours);
}

}  // namespace
}  // namespace corvane::common
