/*
 * Runs tables of JSON texts through the tagged readers and compares the outcome, either "ok" or
 * the exact error message. Clean steps are also written and read back, which pins key order,
 * left-out settings and number format. A separate test covers NaN and infinity, which JSON cannot
 * express as numbers. Summary lines are tested for reading only.
 */
#include "src/common/tagged_records.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "src/common/project_chunk_testing.h"

namespace corvane::common {
namespace {

using nlohmann::json;

using testutil::ReadTextOutcome;

// Covers both input forms, object and array, with the tag at any place among an object's keys.
// Unknown keys are ignored, even near misses such as "kind2", whereas a wrongly spelled tag value
// such as "filterNan" is an error that lists the known names.
TEST(CleanActionTest, ReadsByKind) {
  const struct {
    const char* text;
    // The full error message is compared, so rewording one in the shared reader breaks these rows.
    std::string outcome;
    // The expected compact text, with the tag first and fields in row order whatever the input
    // order; it is empty for rows that fail.
    std::string written;
  } cases[] = {
      {R"({"kind": "filterNaN", "extra": 1})", "ok", R"({"kind":"filterNaN"})"},
      {R"({"value": 0.1, "comparator": "gte", "kind": "filterByValue", "columnName": "opacity"})",
       "ok", R"({"kind":"filterByValue","columnName":"opacity","comparator":"gte","value":0.1})"},
      {R"(["filterBox", [0, 0, 0], {"z": 3, "x": 1, "y": 2.5}])", "ok",
       R"({"kind":"filterBox","min":{"x":0.0,"y":0.0,"z":0.0},"max":{"x":1.0,"y":2.5,"z":3.0}})"},
      {R"({"kind": "filterBands", "value": 2})", "ok", R"({"kind":"filterBands","value":2})"},
      {R"({"kind": "filterFloaters", "opacityCutoff": null})", "ok", R"({"kind":"filterFloaters"})"},
      {R"({"kind": "filterFloaters"})", "ok", R"({"kind":"filterFloaters"})"},
      {R"({"minContribution": 0.5, "kind": "filterFloaters", "voxelResolution": 1})", "ok",
       R"({"kind":"filterFloaters","voxelResolution":1.0,"minContribution":0.5})"},
      {R"({"kind": "filterCluster", "seed": [1, 2, 3]})", "ok",
       R"({"kind":"filterCluster","seed":{"x":1.0,"y":2.0,"z":3.0}})"},
      {R"({"kind": "filterCluster", "opacityCutoff": 0.25, "voxelResolution": 0.5,)"
       R"( "minContribution": 2, "seed": null})",
       "ok",
       R"({"kind":"filterCluster","voxelResolution":0.5,"opacityCutoff":0.25,)"
       R"("minContribution":2.0})"},
      {R"({"kind": "decimate", "percent": 50})", "ok",
       R"({"kind":"decimate","count":null,"percent":50.0})"},
      {R"({"kind": "decimate"})", "ok", R"({"kind":"decimate","count":null,"percent":null})"},
      {R"({"kind": "decimate", "count": 4294967295, "percent": null})", "ok",
       R"({"kind":"decimate","count":4294967295,"percent":null})"},
      {R"({"kind": "filterBands", "value": 0})", "ok", R"({"kind":"filterBands","value":0})"},
      {R"({"kind": "filterBands", "value": 255, "other": [1]})", "ok",
       R"({"kind":"filterBands","value":255})"},
      {R"({"kind": "filterNaN", "value": 3, "columnName": "x", "min": null, "kind2": {}})", "ok",
       R"({"kind":"filterNaN"})"},
      {R"({"kind": "filterByValue", "columnName": "opacity", "comparator": "neq", "value": null})",
       "invalid type: null, expected f32", ""},
      {R"({"kind": "filterBands", "value": -1})", "invalid value: integer `-1`, expected u8", ""},
      {R"({"kind": "decimate", "count": 4294967296})",
       "invalid value: integer `4294967296`, expected u32", ""},
      {R"({"columnName": "x"})", "missing field `kind`", ""},
      {R"([])", "missing field `kind`", ""},
      {R"("filterNaN")", "invalid type: string \"filterNaN\", expected internally tagged enum "
                         "CleanAction", ""},
      {R"({"kind": "filterNan"})",
       "unknown variant `filterNan`, expected one of `filterNaN`, `filterByValue`, `filterBox`, "
       "`filterBands`, `filterFloaters`, `filterCluster`, `decimate`", ""},
      {R"({"kind": "filterByValue", "columnName": "x", "comparator": "le", "value": 1})",
       "unknown variant `le`, expected one of `lt`, `lte`, `gt`, `gte`, `eq`, `neq`", ""},
      {R"({"kind": "filterByValue", "columnName": "x", "comparator": "lt"})",
       "missing field `value`", ""},
      {R"(["filterBox", [0, 0, 0]])",
       "invalid length 1, expected struct variant CleanAction::FilterBox with 2 elements", ""},
      {R"({"kind": "filterBox", "min": [0, 0], "max": [0, 0, 0]})",
       "invalid length 2, expected struct Vec3Json with 3 elements", ""},
      {R"({"kind": "filterBox", "min": {"x": 0, "y": 0}, "max": [0, 0, 0]})",
       "missing field `z`", ""},
      {R"({"kind": "filterBands", "value": 256})", "invalid value: integer `256`, expected u8",
       ""},
      {R"({"kind": "decimate", "count": 1.5})",
       "invalid type: floating point `1.5`, expected u32", ""},
      {R"({"kind": "decimate", "percent": "half"})",
       "invalid type: string \"half\", expected f32", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadTextOutcome<CleanAction>(c.text), c.outcome) << c.text;
    // Rows that fail have no value to unwrap, so writing is checked only for "ok".
    if (c.outcome == "ok") {
      const CleanAction action = CleanAction::from_json_value(json::parse(c.text)).value();
      EXPECT_EQ(action.to_json().value(), c.written) << c.text;
      // Reading the written text must give an equal step. This holds although unset settings are
      // written in two ways: a floater filter leaves the key out, decimate writes null, and both
      // read back as unset.
      EXPECT_EQ(CleanAction::from_json_value(json::parse(c.written)).value(), action);
    }
  }
}

// A non-finite number becomes null in the text whether its field is required, optional or nested.
// The cases differ in whether the key stays and whether the text can be read again.
TEST(CleanActionTest, NonFiniteValuesAreWrittenAsNull) {
  FilterFloaters floaters;
  // Written as 0.05, the shortest text for the 32-bit value; widened to double it would print as
  // 0.05000000074505806.
  floaters.voxel_resolution = 0.05f;
  // This optional is set, though to NaN, so its key stays as null, while the untouched
  // min_contribution disappears from the text.
  floaters.opacity_cutoff = std::nanf("");
  FilterByValue by_value;
  by_value.column_name = "scale_0";
  // The comparator keeps its default, kLt, which is the "lt" in the expected text.
  by_value.value = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(CleanAction{floaters}.to_json().value(),
            R"({"kind":"filterFloaters","voxelResolution":0.05,"opacityCutoff":null})");
  EXPECT_EQ(CleanAction{by_value}.to_json().value(),
            R"({"kind":"filterByValue","columnName":"scale_0","comparator":"lt","value":null})");
  // The reading side refuses what a non-finite required value was written as.
  EXPECT_FALSE(CleanAction::from_json_value(json::parse(CleanAction{by_value}.to_json().value()))
                   .has_value());
  // Only two coordinates of min are changed; the rest keep their zero defaults and are written as
  // 0.0.
  FilterBox box;
  box.min.x = std::numeric_limits<float>::infinity();
  box.min.z = std::nanf("");
  FilterCluster cluster;
  // The seed must be set before its y can be assigned. Only the filter's own settings are
  // candidates for removal, so a null inside the nested point stays.
  cluster.seed = Vec3Json{};
  cluster.seed->y = std::nanf("");
  Decimate decimate;
  // Both keys come out as null for different reasons: count is unset, percent is infinite. The
  // text cannot tell them apart, and reading it would leave both unset.
  decimate.percent = std::numeric_limits<float>::infinity();
  EXPECT_EQ(CleanAction{box}.to_json().value(),
            R"({"kind":"filterBox","min":{"x":null,"y":0.0,"z":null},)"
            R"("max":{"x":0.0,"y":0.0,"z":0.0}})");
  EXPECT_EQ(CleanAction{cluster}.to_json().value(),
            R"({"kind":"filterCluster","seed":{"x":0.0,"y":null,"z":0.0}})");
  EXPECT_EQ(CleanAction{decimate}.to_json().value(),
            R"({"kind":"decimate","count":null,"percent":null})");
}

// In the array form the tag is not counted: ["hierarchical_start", 1, 2] reports length 2 against
// the 3 fields expected. With only two variants, the unknown-tag message says "expected a or b"
// instead of "expected one of".
TEST(ReconstructionSummaryTest, ReadsByPhase) {
  const struct {
    const char* text;
    std::string outcome;
  } cases[] = {
      {R"({"total_images": 20, "phase": "hierarchical_start", "total_clusters": 2,
           "total_frames": 0, "note": "x"})", "ok"},
      {R"(["merge_complete", 18, 4000])", "ok"},
      {R"({"phase": "merge_complete", "total_images_registered": 18})",
       "missing field `total_points3D`"},
      {R"({"total_clusters": 2})", "missing field `phase`"},
      {R"({"phase": "start"})",
       "unknown variant `start`, expected `hierarchical_start` or `merge_complete`"},
      {R"(["hierarchical_start", 1, 2])", "invalid length 2, expected struct variant "
                                          "ReconstructionSummary::HierarchicalStart with 3 "
                                          "elements"},
      {R"({"phase": "merge_complete", "total_images_registered": -1, "total_points3D": 1})",
       "invalid value: integer `-1`, expected u32"},
      {R"(3)", "invalid type: integer `3`, expected internally tagged enum ReconstructionSummary"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadTextOutcome<ReconstructionSummary>(c.text), c.outcome);
  }
  // Depends on the first row staying a valid hierarchical_start line with 20 images.
  const auto start = ReconstructionSummary::from_json_value(json::parse(cases[0].text)).value();
  // The input gives total_images before total_clusters, so 20 here shows that object fields are
  // matched by key and not by position; std::get throws if another alternative was chosen.
  EXPECT_EQ(std::get<HierarchicalStart>(start.event).total_images, 20u);
}

}  // namespace
}  // namespace corvane::common
