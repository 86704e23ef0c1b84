/*
 * Reads the splat info record from JSON in its object and array forms and checks the error text
 * for wrong lengths, kinds and ranges.
 */
#include "src/common/splat_file_info.h"

#include <gtest/gtest.h>

#include "src/common/project_chunk_testing.h"

namespace corvane::common {
namespace {

using nlohmann::json;
using testutil::Change;
using testutil::ExpectOutcomes;
using testutil::ExpectReadCases;

// The extra "bytes" key is unknown to the record and must be skipped, so it is absent from the
// expected written form.
constexpr const char* kAnswer =
    R"({"input": "/data/scene.sog", "format": "sog", "gaussian": true, "numGaussians": 120000,
        "numLods": 2, "lodCounts": [100000, 20000], "shBands": 3, "layers": ["base", "lod1"],
        "bytes": 4096})";

TEST(SplatFileInfoTest, ReadsTheObjectAndArrayForms) {
  const std::string kWritten =
      R"({"input":"/data/scene.sog","format":"sog","gaussian":true,"numGaussians":120000,)"
      R"("numLods":2,"lodCounts":[100000,20000],"shBands":3,"layers":["base","lod1"]})";
  // The object and array forms must both write back as the same object, with keys in row order.
  // The last case stops after shBands, so it has 7 of the 8 elements.
  ExpectReadCases<SplatFileInfo>({
      {kAnswer, "ok", kWritten},
      {R"(["/data/scene.sog", "sog", true, 120000, 2, [100000, 20000], 3, ["base", "lod1"]])", "ok",
       kWritten},
      {R"(["a.ply", "ply", true, 1, 1, [1], 0])",
       "invalid length 7, expected struct SplatFileInfo with 8 elements"},
  });
}

TEST(SplatFileInfoTest, ValuesOutOfKindOrRange) {
  // Each case changes one thing in a valid answer, so the message can only come from that change.
  // The numeric cases use the first value past the limit, such as 256 for a u8.
  ExpectOutcomes<SplatFileInfo>(
      json::parse(kAnswer),
      {
          {"bands beyond u8", [](json& v) { v["shBands"] = 256; },
           "invalid value: integer `256`, expected u8"},
          {"negative level count",
           [](json& v) {
             v["lodCounts"] = {1, -2};
           },
           "invalid value: integer `-2`, expected u64"},
          {"null level counts", [](json& v) { v["lodCounts"] = nullptr; },
           "invalid type: null, expected a sequence"},
          {"number as layer", [](json& v) { v["layers"] = {1}; },
           "invalid type: integer `1`, expected a string"},
          {"text flag", [](json& v) { v["gaussian"] = "true"; },
           "invalid type: string \"true\", expected a boolean"},
          {"levels beyond u32", [](json& v) { v["numLods"] = 4294967296u; },
           "invalid value: integer `4294967296`, expected u32"},
          {"no layers", [](json& v) { v.erase("layers"); }, "missing field `layers`"},
      });
}

}  // namespace
}  // namespace corvane::common
