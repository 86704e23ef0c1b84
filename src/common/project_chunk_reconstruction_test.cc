/*
 * Checks how the reconstruction, statistics, timing, pose and camera intrinsics records are read
 * from JSON and written back. Many of the checks start from a valid value tree and pass it to
 * ExpectOutcomes with a table of named changes, where a row expects either "ok" or an exact error
 * text. The remaining checks read or build a struct, look at its fields and compare the written
 * text character for character. Error wording, key order and number form (12.0 rather than 12) are
 * therefore part of the contract held here. The tests share no changeable state, so their order
 * does not matter.
 */
#include <functional>
#include <string>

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

// A read of a changed copy of a valid record's value tree.
json ValidInfo() { return RecordFiller(21).Make<ReconstructionInfo>().to_json_value().value(); }

// Shows which fault is named when there are several. A wrong value is reported ahead of a missing
// key: isMeshed = "no" wins over the absent dbPath. Among wrong values the first key in sorted
// order wins, so dbPath = 5 comes before densifyMode = "Fine". Missing keys go by field order
// instead: the empty object names isReconstructed, the first field written, although dbPath sorts
// ahead of it.
TEST(ReconstructionInfoTest, MapFormRules) {
  // A row holds a label, a change and the expected outcome. Keys are matched by exact case, so
  // "DbPath": null counts as one more unknown key and leaves the real dbPath untouched.
  const std::vector<Change> changes = {
      {"as written", [](json&) {}, "ok"},
      {"unknown keys", [](json& v) { v["extra"] = 42; v["DbPath"] = nullptr; v["zzz"] = {{"a", 1}}; }, "ok"},
      {"empty object", [](json& v) { v = json::object(); }, "missing field `isReconstructed`"},
      {"null path", [](json& v) { v["dbPath"] = nullptr; }, "invalid type: null, expected path string"},
      {"integer flag", [](json& v) { v["isMeshed"] = 1; },
       "invalid type: integer `1`, expected a boolean"},
      {"no statistics", [](json& v) { v.erase("reconstructionStatistics"); },
       "missing field `reconstructionStatistics`"},
      {"two missing", [](json& v) { v.erase("meshDirPath"); v.erase("dbPath"); },
       "missing field `dbPath`"},
      {"two wrong values", [](json& v) { v["densifyMode"] = "Fine"; v["dbPath"] = 5; },
       "invalid type: integer `5`, expected path string"},
      {"wrong value before a missing key", [](json& v) { v["isMeshed"] = "no"; v.erase("dbPath"); },
       "invalid type: string \"no\", expected a boolean"},
      {"enum name", [](json& v) { v["densifyMode"] = "Fine"; },
       "unknown variant `Fine`, expected `normal` or `fine`"},
      {"enum of two keys", [](json& v) { v["densifyMode"] = {{"fine", nullptr}, {"normal", nullptr}}; },
       "invalid value: map, expected map with a single key"},
      {"quality name", [](json& v) { v["densifyImageUndistortionQuality"] = "medium"; },
       "unknown variant `medium`, expected one of `low`, `normal`, `high`, `ultra`, `max`"},
      {"null list", [](json& v) { v["visualOdometryImagePoseList"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"empty lists", [](json& v) {
         // An empty array is a valid list. The row before this one shows that null for the same
         // key is refused, so null must not be used to mean "no poses".
         v["visualOdometryImagePoseList"] = json::array();
         v["reconstructionOptimizedCameraIntrinsicList"] = json::array();
       }, "ok"},
      {"null nested record", [](json& v) { v["reconstructionStepTimings"] = nullptr; },
       "invalid type: null, expected struct ReconstructionStepTimings"},
      {"bad camera in the list", [](json& v) {
         // A fault inside a list element comes out as the bare inner message, without the key or
         // the index. The value 4000.5 fails by its JSON type, before its size could matter.
         v["reconstructionOptimizedCameraIntrinsicList"] =
             json::parse(R"([{"cameraId": 1, "model": "frameBrown", "width": 4000.5, "height": 3000, "params": []}])");
       }, "invalid type: floating point `4000.5`, expected u32"},
      {"bad pose element", [](json& v) {
         // 4294967296 is 2^32, one more than a u32 can hold. The number has the right JSON type
         // but the wrong range, which gives "invalid value" where a float would give "invalid
         // type".
         v["visualOdometryImagePoseList"] = json::parse(
             R"([{"imageId": 4294967296, "imageName": "a", "cameraId": 1, "quaternion": [1, 0, 0, 0], "cameraCenter": [0, 0, 0]}])");
       }, "invalid value: integer `4294967296`, expected u32"},
      {"distribution as null", [](json& v) { v["reconstructionStatistics"]["trackLengthDistribution"] = nullptr; },
       "invalid type: null, expected struct DistributionStats"},
  };
  // The unchanged base has to read cleanly, which the "as written" row proves; without that, a
  // failure in another row could come from the base and not from its change.
  ExpectOutcomes<ReconstructionInfo>(ValidInfo(), changes);
}

// Feeds several alternative spellings in at once and checks that writing brings them to one form:
// the unknown key disappears, the enum object becomes a plain name and the timings array becomes
// an object with keys.
TEST(ReconstructionInfoTest, ValuesReadAndWrittenBack) {
  json value = ValidInfo();
  value["extra"] = 42;
  // An enum may also be given as an object with one key and a null value. It reads the same as the
  // bare name "fine" and is written back as that name.
  value["densifyMode"] = {{"fine", nullptr}};
  value["densifyImageUndistortionQuality"] = "max";
  value["densifyRefinement"] = "subpixel";
  // In the array form the position decides the field: extraction, matching, sparse reconstruction,
  // densification. The null leaves the matching time empty, and the integers 40 and 3 are read as
  // floating-point numbers.
  value["reconstructionStepTimings"] = json::parse("[12.5, null, 40, 3]");
  const auto info = ReconstructionInfo::from_json_value(value);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->densify_mode, DensifyMode::kFine);
  // Holds the number behind the name as well. The names run low, normal, high, ultra, max and
  // count from 0, which makes max 4; reordering the enumerators would break this even with the
  // names intact.
  EXPECT_EQ(static_cast<int>(info->densify_image_undistortion_quality), 4);
  EXPECT_EQ(info->densify_refinement, DensifyRefinement::kSubpixel);
  EXPECT_EQ(info->reconstruction_step_timings.feature_extraction_seconds, 12.5);
  EXPECT_FALSE(info->reconstruction_step_timings.feature_matching_seconds.has_value());
  EXPECT_EQ(info->reconstruction_step_timings.sparse_reconstruction_seconds, 40.0);
  EXPECT_EQ(info->reconstruction_step_timings.densification_seconds, 3.0);

  // to_json writes keys in field order, not sorted, so isReconstructed leads. With a start
  // position of 0, rfind can match only at the very beginning, which turns the next check into a
  // prefix test.
  const std::string text = info->to_json().value();
  EXPECT_EQ(text.rfind("{\"isReconstructed\":", 0), 0u) << text;
  EXPECT_EQ(text.find("extra"), std::string::npos);
  // Spans neighbouring keys in one search string, so their order is checked along with their
  // values. An empty timing is written as null; its key is not left out.
  EXPECT_NE(text.find("\"densifyImageUndistortionQuality\":\"max\",\"densifyMode\":\"fine\","
                      "\"densifyRefinement\":\"subpixel\",\"reconstructionStepTimings\":{"
                      "\"featureExtractionSeconds\":12.5,\"featureMatchingSeconds\":null,"
                      "\"sparseReconstructionSeconds\":40.0,\"densificationSeconds\":3.0},"
                      "\"meshifyStepTimings\":{"),
            std::string::npos)
      << text;
  // The statistics are the last field, so the text must end with their own JSON plus the closing
  // brace. This also requires a nested record to be written exactly as it would be on its own.
  const std::string statistics =
      ",\"reconstructionStatistics\":" + info->reconstruction_statistics.to_json().value() + "}";
  EXPECT_EQ(text.substr(text.size() - statistics.size()), statistics);
}

// Covers the object form, read by key, and the array form, read by position. The same bad count
// gives the same message in both.
TEST(ReconstructionStatisticsTest, RecordsOfStatisticsAndTimings) {
  const json stats = RecordFiller(4).Make<ReconstructionStatistics>().to_json_value().value();
  ExpectOutcomes<ReconstructionStatistics>(stats, {
      {"as written", [](json&) {}, "ok"},
      {"no median error", [](json& v) { v.erase("medianReprojectionError"); },
       "missing field `medianReprojectionError`"},
      {"distribution as an array", [](json& v) {
         // A nested record may use the array form while its parent is an object. The twelve
         // positions are ten numbers, from count to stdDev, followed by the bin edges and the bin
         // counts.
         v["trackLengthDistribution"] =
             json::parse("[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, [], []]");
       }, "ok"},
      {"negative count", [](json& v) { v["numPoints"] = -3; },
       "invalid value: integer `-3`, expected u64"},
  });

  const json distribution = RecordFiller(5).Make<DistributionStats>().to_json_value().value();
  // A number written with an exponent is parsed as floating point, so 1e3 is refused as a u64
  // despite being whole, and the message shows it as 1000.0.
  ExpectOutcomes<DistributionStats>(distribution, {
      {"fractional count in the list", [](json& v) { v["histogramCounts"] = {1, 2.5}; },
       "invalid type: floating point `2.5`, expected u64"},
      {"exponent count in the list", [](json& v) { v["histogramCounts"] = json::parse("[1e3]"); },
       "invalid type: floating point `1000.0`, expected u64"},
      {"null edges", [](json& v) { v["histogramBinEdges"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"null minimum", [](json& v) { v["min"] = nullptr; }, "invalid type: null, expected f64"},
      {"count -1 in the array form", [](json& v) {
         // Position 0 is count, a u64: -1 is an integer outside its range, hence "invalid value".
         v = json::parse("[-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, [], []]");
       }, "invalid value: integer `-1`, expected u64"},
      {"count 2.5 in the array form", [](json& v) {
         v = json::parse("[2.5, 0, 0, 0, 0, 0, 0, 0, 0, 0, [], []]");
       }, "invalid type: floating point `2.5`, expected u64"},
      {"count null in the array form", [](json& v) {
         v = json::parse("[null, 0, 0, 0, 0, 0, 0, 0, 0, 0, [], []]");
       }, "invalid type: null, expected u64"},
      {"minimum null in the array form", [](json& v) {
         // Position 0 is valid here so that reading gets as far as position 1, min, which does not
         // accept null.
         v = json::parse("[0, null, 0, 0, 0, 0, 0, 0, 0, 0, [], []]");
       }, "invalid type: null, expected f64"},
  });

  const json pose = RecordFiller(6).Make<VisualOdometryImagePose>().to_json_value().value();
  // Fixed-length arrays report the two kinds of wrong length differently. Three quaternion values
  // name the length needed, 4, while five values only say that fewer were expected. The largest id
  // accepted, 4294967295, is 2^32 - 1.
  ExpectOutcomes<VisualOdometryImagePose>(pose, {
      {"largest id", [](json& v) { v["imageId"] = 4294967295u; }, "ok"},
      {"id too large", [](json& v) { v["imageId"] = 4294967296u; },
       "invalid value: integer `4294967296`, expected u32"},
      {"short quaternion", [](json& v) { v["quaternion"] = {1, 0, 0}; },
       "invalid length 3, expected an array of length 4"},
      {"long quaternion", [](json& v) { v["quaternion"] = {1, 0, 0, 0, 0}; },
       "invalid length 5, expected fewer elements in array"},
      {"long centre", [](json& v) { v["cameraCenter"] = {0, 0, 0, 0}; },
       "invalid length 4, expected fewer elements in array"},
      {"centre as an object", [](json& v) { v["cameraCenter"] = json::object(); },
       "invalid type: map, expected an array of length 3"},
      {"text in the centre", [](json& v) { v["cameraCenter"] = {0, "0", 0}; },
       "invalid type: string \"0\", expected f64"},
      {"number as name", [](json& v) { v["imageName"] = 7; },
       "invalid type: integer `7`, expected a string"},
  });

  EXPECT_EQ(ReadTextOutcome<ReconstructionStepTimings>(R"({"featureMatchingSeconds": "12"})"),
            "invalid type: string \"12\", expected f64");
}

// Timings may all be absent: an empty object equals a default record, and the writer then prints
// null for the four keys.
TEST(ReconstructionStatisticsTest, TimingsDefaultsAndWrittenNulls) {
  const auto timings = ReconstructionStepTimings::from_json_value(json::object()).value();
  EXPECT_EQ(timings, ReconstructionStepTimings());
  EXPECT_EQ(timings.to_json().value(),
            R"({"featureExtractionSeconds":null,"featureMatchingSeconds":null,)"
            R"("sparseReconstructionSeconds":null,"densificationSeconds":null})");
  const auto meshify =
      MeshifyStepTimings::from_json_value(json::parse(R"({"delaunayMeshingSeconds": 12})")).value();
  EXPECT_EQ(meshify.delaunay_meshing_seconds, 12.0);
  EXPECT_EQ(meshify.to_json().value(),
            R"({"delaunayMeshingSeconds":12.0,"meshOptimizationSeconds":null,)"
            R"("meshDecimationSeconds":null,"meshTexturingSeconds":null,)"
            R"("meshDecimatedTexturingSeconds":null})");
  // Default statistics are written as zeros, not nulls. Only count appears without a decimal
  // point, because it is an integer field.
  EXPECT_EQ(DistributionStats().to_json().value(),
            R"({"count":0,"min":0.0,"q1":0.0,"median":0.0,"q3":0.0,"max":0.0,"p95":0.0,)"
            R"("p99":0.0,"mean":0.0,"stdDev":0.0,"histogramBinEdges":[],"histogramCounts":[]})");
  // The value tree sorts its keys, so cameraCenter leads here whatever the field order. The
  // default quaternion is 1, 0, 0, 0 and not four zeros.
  EXPECT_EQ(PrintJson(VisualOdometryImagePose().to_json_value().value()),
            R"({"cameraCenter":[0.0,0.0,0.0],"cameraId":0,"imageId":0,"imageName":"",)"
            R"("quaternion":[1.0,0.0,0.0,0.0]})");
}

// Writes one camera in both key orders: to_json follows the fields, with model before width, while
// to_json_value sorts the keys and puts height second.
TEST(CameraIntrinsicsTest, WrittenFormAndFailures) {
  CameraIntrinsics camera;
  camera.camera_id = 1;
  camera.model = CameraModel::kSimplePinhole;
  camera.width = 640;
  camera.height = 480;
  camera.params = {500.0, 320.0, 240.5};
  EXPECT_EQ(camera.to_json().value(),
            R"({"cameraId":1,"model":"simplePinhole","width":640,"height":480,)"
            R"("params":[500.0,320.0,240.5]})");
  EXPECT_EQ(PrintJson(camera.to_json_value().value()),
            R"({"cameraId":1,"height":480,"model":"simplePinhole","params":[500.0,320.0,240.5],)"
            R"("width":640})");

  const json valid = json::parse(
      R"({"cameraId": 1, "model": "frameBrown", "width": 4000, "height": 3000, "params": []})");
  // The base has an empty params list and still reads as "ok", so reading does not demand
  // parameters for frameBrown. A whole number in float form, such as 1.0, is refused for an id.
  // The array row takes the fields by position: id, model, width, height, params.
  ExpectOutcomes<CameraIntrinsics>(valid, {
      {"as given", [](json&) {}, "ok"},
      {"empty object", [](json& v) { v = json::object(); }, "missing field `cameraId`"},
      {"id 1.0", [](json& v) { v["cameraId"] = 1.0; },
       "invalid type: floating point `1.0`, expected u32"},
      {"id -1", [](json& v) { v["cameraId"] = -1; }, "invalid value: integer `-1`, expected u32"},
      {"id too large", [](json& v) { v["cameraId"] = 4294967296u; },
       "invalid value: integer `4294967296`, expected u32"},
      {"width -1", [](json& v) { v["width"] = -1; }, "invalid value: integer `-1`, expected u32"},
      {"unknown model", [](json& v) { v["model"] = "pinhole"; },
       "unknown variant `pinhole`, expected one of `simplePinhole`, `simpleRadial`, `radial`, "
       "`radialExtended`, `frameBrown`, `frameBrownFull`, `fullOpencv`, `sphereCamera`, "
       "`scaramuzza`"},
      {"null parameter", [](json& v) { v["params"] = {1.0, nullptr}; },
       "invalid type: null, expected f64"},
      {"array form", [](json& v) { v = json::parse(R"([2, "radial", 10, 20, [1, 2.5]])"); }, "ok"},
  });
}

}  // namespace
}  // namespace corvane::common
