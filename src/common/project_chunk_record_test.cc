/*
 * Checks the whole chunk record and the records nested in it against two stored files, one holding
 * the object form and one the array form of the same chunk. The round-trip test establishes that
 * both files read to one record and are written back as the stored text. Later tests take a parsed
 * copy of such a file, cut or change one place in it, and compare the outcome with "ok" or an
 * exact error message. The last tests read small records and enum names directly, without the
 * files. Changing a stored file can therefore affect several tests at once, since they address its
 * elements by index and by key.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/command_enums.h"
#include "src/common/json_text.h"
#include "src/common/project_chunk.h"
#include "src/common/project_chunk_testing.h"
#include "src/common/testing.h"

namespace corvane::common {
namespace {

using nlohmann::json;
using testutil::Change;
using testutil::ExpectOutcomes;
using testutil::ReadOutcome;
using testutil::ReadTextOutcome;

// A chunk with one camera of each model, images with and without a
// timestamp and a fisheye shape, two ground control points with their
// observations and reports (one failed row each), a geoid height reference
// and a splat view trained in blocks; the same chunk in the array form.
std::string GoldenText(const char* name) {
  return testutil::ReadFile(std::string(SUITE_SOURCE_DIR) + "/src/common/testdata/" + name);
}
// Reads the file once and keeps the text until the program ends, so callers may hold on to the
// reference.
const std::string& MapText() {
  static const std::string text = GoldenText("chunk_map.json");
  return text;
}
// Parses anew on each call, so a test can change its copy without affecting the others. The json
// type sorts keys, which loses the key order of the file; checks on that order have to use
// MapText.
json MapValue() { return json::parse(MapText()); }
json ArrayValue() { return json::parse(GoldenText("chunk_array.json")); }

// Writes through write_json into an ordered tree, which keeps keys in the order they were added; a
// plain json would sort them. The newline matches the one that ends the stored file. EXPECT_TRUE
// is used because the ASSERT macros work only in functions that return void.
std::string Indented(const ProjectChunk& chunk) {
  nlohmann::ordered_json tree;
  EXPECT_TRUE(chunk.write_json(tree).has_value());
  return PrintJson(tree, JsonLayout::kIndented) + "\n";
}

TEST(ProjectChunkTest, GoldenChunkRoundTrips) {
  // Stops the test on an empty text, because json::parse would throw on it in the loop below.
  ASSERT_FALSE(MapText().empty());
  // Both forms are held to the same map text, so this also proves that the array file describes
  // the same chunk.
  for (const json& form : {MapValue(), ArrayValue()}) {
    const auto chunk = ProjectChunk::from_json_value(form);
    ASSERT_TRUE(chunk.has_value()) << chunk.error();
    // The indented text is produced in two ways, by printing the tree from write_json and by
    // to_pretty_json, and both must equal the file byte for byte.
    EXPECT_EQ(Indented(*chunk), MapText());
    EXPECT_EQ(chunk->to_pretty_json().value() + "\n", MapText());
    // The expected text is parsed as ordered_json to keep the key order of the file. A plain json
    // would sort the keys and no longer match to_json, which writes them in field order.
    EXPECT_EQ(chunk->to_json().value(), PrintJson(nlohmann::ordered_json::parse(MapText())));
    // The value tree holds its keys in byte order at every level.
    EXPECT_EQ(PrintJson(chunk->to_json_value().value()), PrintJson(MapValue()));
    // Write then read gives the same record.
    EXPECT_EQ(ProjectChunk::from_json_value(json::parse(chunk->to_json().value())).value(),
              *chunk);
  }
  const ProjectChunk chunk = ProjectChunk::from_json_value(MapValue()).value();
  // Ties the stored chunk to the enum: a new camera model makes this fail until the stored files
  // contain a camera for it.
  EXPECT_EQ(chunk.camera_list.size(), EnumNames<CameraModel>::kNames.size());
  EXPECT_EQ(chunk.georeference_info.ground_control_info.original_crs->height_reference->kind,
            HeightReference::Kind::kGeoid);
  // The index is tied to the stored list: camera 7 is one that has an override, and the arrow on
  // the optional is valid only while that holds.
  EXPECT_EQ(chunk.camera_list[7].manual_timestamp_override->ToRfc3339(), "2024-05-01T08:20:30Z");
}

// The first `count` elements of `array`.
json Prefix(const json& array, std::size_t count) {
  // The count must not exceed the size of the array, or the end iterator would run past it.
  // Building from a vector gives a JSON array for small counts too: 0 gives [] and 1 gives an
  // array of one element.
  return json(std::vector<json>(array.begin(), array.begin() + static_cast<long>(count)));
}

// A short array is not refused for its length alone. Positions with a default are skipped, and the
// error gives the index of the first required position that is absent. A chunk of 5 lacks position
// 5, so it reports 5. A chunk of 8 lacks the make at position 8, which has a default, and the
// order type at position 9, so it reports 9 although it holds 8 elements.
TEST(ProjectChunkTest, ArrayFormLengths) {
  const json chunk = ArrayValue();
  // The indexes are field positions in the array form: 10 is the camera list, 11 the image list
  // and 14 the georeference record, whose own position 23 is the ground control record.
  const json camera = chunk[10][0];
  const json image = chunk[11][0];
  const json georeference = chunk[14];
  const json ground_control = georeference[23];
  // Returns a changed copy of the whole chunk, cut in a single nested array. The other three
  // helpers work the same way, so the length of one record is tested while the rest of the chunk
  // stays complete.
  auto with_camera = [&](std::size_t n) {
    json v = chunk;
    v[10][0] = Prefix(camera, n);
    return v;
  };
  auto with_image = [&](std::size_t n) {
    json v = chunk;
    v[11][0] = Prefix(image, n);
    return v;
  };
  auto with_georeference = [&](std::size_t n) {
    json v = chunk;
    v[14] = Prefix(georeference, n);
    return v;
  };
  auto with_ground_control = [&](std::size_t n) {
    json v = chunk;
    v[14][23] = Prefix(ground_control, n);
    return v;
  };
  // One element too many is an error even when it is null; extra positions are not ignored the way
  // unknown keys are in the object form.
  json longer = chunk;
  longer.push_back(nullptr);
  // The tail of a message names the record and its full number of positions, whatever the number
  // reported in front of it.
  const std::string chunk22 = "expected struct ProjectChunk with 22 elements";
  const std::string camera21 = "expected struct ChunkCamera with 21 elements";
  const std::string image30 = "expected struct ImageExtractedInformation with 30 elements";
  const std::string georeference26 = "expected struct GeoreferenceInfo with 26 elements";
  // The outcomes show where the defaults lie. A camera cut to 6 or 7 reports 8, so positions 6 and
  // 7 are optional; cut to 11 or 12 it reports 13. An image is complete from 23 positions on, a
  // ground control record from 7. A georeference of 23 reports 24: the ground control at 23 may be
  // absent, but position 24 may not.
  const struct {
    const char* what;
    json value;
    std::string outcome;
  } cases[] = {
      {"chunk of 22", chunk, "ok"},
      {"chunk of 23", longer, "invalid length 23, expected fewer elements in array"},
      {"chunk of 5", Prefix(chunk, 5), "invalid length 5, " + chunk22},
      {"chunk of 8: the make defaults", Prefix(chunk, 8), "invalid length 9, " + chunk22},
      {"camera of 6", with_camera(6), "invalid length 8, " + camera21},
      {"camera of 7", with_camera(7), "invalid length 8, " + camera21},
      {"camera of 11", with_camera(11), "invalid length 13, " + camera21},
      {"camera of 12", with_camera(12), "invalid length 13, " + camera21},
      {"camera of 13", with_camera(13), "invalid length 13, " + camera21},
      {"camera of 20", with_camera(20), "invalid length 20, " + camera21},
      {"image of 21", with_image(21), "invalid length 22, " + image30},
      {"image of 22", with_image(22), "invalid length 22, " + image30},
      {"image of 23", with_image(23), "ok"},
      {"image of 5", with_image(5), "invalid length 5, " + image30},
      {"georeference of 23", with_georeference(23), "invalid length 24, " + georeference26},
      {"georeference of 24", with_georeference(24), "invalid length 24, " + georeference26},
      {"georeference of 25", with_georeference(25), "ok"},
      {"ground control of 6", with_ground_control(6),
       "invalid length 6, expected struct GroundControlInfo with 13 elements"},
      {"ground control of 7", with_ground_control(7), "ok"},
      {"ground control of 9", with_ground_control(9), "ok"},
      {"ground control of 12", with_ground_control(12), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadOutcome<ProjectChunk>(c.value), c.outcome) << c.what;

  // Cut-off positions take their defaults.
  ProjectChunk expected = ProjectChunk::from_json_value(chunk).value();
  // The expected record is the full one with the cut fields set back to their defaults. Cutting
  // the image to 23 drops positions 23 to 29, but only three fields are reset, so the others must
  // already hold their defaults in the stored image.
  expected.image_extracted_information_list[0].camera_make.reset();
  expected.image_extracted_information_list[0].camera_model_name.reset();
  expected.image_extracted_information_list[0].drone_model.reset();
  expected.georeference_info.georeferenced_camera_intrinsic_list.clear();
  GroundControlInfo& control = expected.georeference_info.ground_control_info;
  // Seven of thirteen positions are kept, which drops six fields. Four are reset here;
  // visibilityStale and errorEstimationStale are not, so the stored chunk must already hold their
  // defaults.
  control.visibility_list.clear();
  control.last_visibility_report_file_path.clear();
  control.triangulation_stale = false;
  control.original_crs.reset();
  // Starts from the helper because it returns a copy of the complete chunk; the other two cuts are
  // then made in that same copy, so the three are tested together.
  json cut = with_ground_control(7);
  cut[11][0] = Prefix(image, 23);
  // Removes the last of the 26 georeference positions. The shortened ground control record at
  // position 23 keeps its place.
  cut[14].erase(25);
  // Stops here if the cut chunk does not read, so that value() below is not called on an error.
  ASSERT_EQ(ReadOutcome<ProjectChunk>(cut), "ok");
  EXPECT_EQ(ProjectChunk::from_json_value(cut).value(), expected);
}

// Changes one place at a time in the object form, from the chunk itself down to single report
// rows. Messages carry no path, so a fault deep inside reads just like one at the top, and the row
// label is what tells them apart.
TEST(ProjectChunkTest, MapFormFaults) {
  // These helpers return a reference into the tree they are given. The explicit json& matters:
  // with a deduced return type the lambda would return a copy, and the change would never reach
  // the value being tested.
  auto camera = [](json& v) -> json& { return v["cameraList"][0]; };
  // Uses the second image, because the shape rows below erase a key of priorFisheyeShape and so
  // need an image that has one.
  auto image = [](json& v) -> json& { return v["imageExtractedInformationList"][1]; };
  auto georeference = [](json& v) -> json& { return v["georeferenceInfo"]; };
  auto control = [](json& v) -> json& { return v["georeferenceInfo"]["groundControlInfo"]; };
  // Relies on the stored chunk having an original CRS with a geoid height reference; the rows
  // below change keys inside it.
  auto crs = [](json& v) -> json& {
    return v["georeferenceInfo"]["groundControlInfo"]["originalCrs"];
  };
  auto point = [](json& v) -> json& {
    return v["georeferenceInfo"]["groundControlInfo"]["gcpList"][0];
  };
  auto model = [crs](json& v) -> json& { return crs(v)["heightReference"]["model"]; };
  // With two wrong values the sorted key order decides: cameraList is reported before chunkId,
  // although chunkId has the earlier row in the field table. The bad UUID character is counted
  // from one, so the g at the end of the 36-character id is "at 36". Null is accepted where a
  // field is optional, as for epsgCode and originalCrs, but not for colorHex or maxAngleDeg. An
  // ellipsoidal height reference ignores a model that is still present.
  const std::vector<Change> changes = {
      {"as stored", [](json&) {}, "ok"},
      {"no make", [](json& v) { v.erase("imageOriginMake"); }, "ok"},
      {"no merge flag", [](json& v) { v.erase("isMergedChunk"); },
       "missing field `isMergedChunk`"},
      {"no name and no path", [](json& v) { v.erase("chunkPath"); v.erase("chunkName"); },
       "missing field `chunkName`"},
      {"bad camera list and bad id", [](json& v) { v["cameraList"] = 1; v["chunkId"] = "x"; },
       "invalid type: integer `1`, expected a sequence"},
      {"id too short", [](json& v) { v["chunkId"] = "abc"; },
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {"id with a bad character", [](json& v) { v["chunkId"] = "3f2504e0-4f89-41d3-9a0c-0305e82c330g"; },
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` "
       "followed by [0-9a-fA-F-], found `g` at 36"},
      {"simple id", [](json& v) { v["chunkId"] = "3f2504e04f8941d39a0c0305e82c3301"; }, "ok"},
      {"braced id", [](json& v) { v["chunkId"] = "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}"; }, "ok"},
      {"urn id", [](json& v) { v["chunkId"] = "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301"; },
       "ok"},
      {"parent id as a number", [](json& v) { v["mergedChunkParentIdList"][0] = 7; },
       "invalid type: integer `7`, expected a UUID string"},
      {"no parents", [](json& v) { v["mergedChunkParentIdList"] = json::array(); }, "ok"},
      {"version as float", [](json& v) { v["chunkFormatVersion"] = 1.0; },
       "invalid type: floating point `1.0`, expected u64"},
      {"version negative", [](json& v) { v["chunkFormatVersion"] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"device type in lower case", [](json& v) { v["imageOriginDeviceType"] = "rgbdrone"; },
       "unknown variant `rgbdrone`, expected one of `rgbDrone`, `rgbCamera`, `rgbSphere`, "
       "`rgbFisheye`"},
      {"order as sequence", [](json& v) { v["imageOrderType"] = "sequence"; },
       "unknown variant `sequence`, expected `unordered` or `videoSequence`"},
      {"order as an object", [](json& v) { v["imageOrderType"] = {{"videoSequence", nullptr}}; },
       "ok"},
      {"null reconstruction", [](json& v) { v["reconstructionInfo"] = nullptr; },
       "invalid type: null, expected struct ReconstructionInfo"},
      // Cameras.
      {"camera without name and width", [&](json& v) { camera(v).erase("cameraName"); camera(v).erase("width"); },
       "missing field `cameraName`"},
      {"camera with only the required keys", [&](json& v) {
         // Lists the keys a camera can do without. A key that becomes required has to leave this
         // list, and a new optional one belongs in it.
         for (const char* key : {"cameraMake", "cameraModelName", "cameraSerialNumber", "lensModel",
                                 "lensSerialNumber", "droneModel", "droneSerialNumber",
                                 "sourceVideoPath", "videoCreationTimestamp", "videoFrameRate",
                                 "manualTimestampOverride"}) {
           // Erasing by key does nothing when the key is absent, so the loop also works for a
           // camera that lacks some of them.
           camera(v).erase(key);
         }
       }, "ok"},
      {"frame rate as text", [&](json& v) { camera(v)["videoFrameRate"] = "30"; },
       "invalid type: string \"30\", expected f64"},
      {"override without time", [&](json& v) { camera(v)["manualTimestampOverride"] = "2024-05-01"; },
       "premature end of input"},
      {"width -1", [&](json& v) { camera(v)["width"] = -1; },
       "invalid value: integer `-1`, expected u32"},
      {"width 2^32", [&](json& v) { camera(v)["width"] = 4294967296; },
       "invalid value: integer `4294967296`, expected u32"},
      {"engine model name", [&](json& v) { camera(v)["model"] = "SIMPLE_RADIAL"; },
       "unknown variant `SIMPLE_RADIAL`, expected one of `simplePinhole`, `simpleRadial`, "
       "`radial`, `radialExtended`, `frameBrown`, `frameBrownFull`, `fullOpencv`, "
       "`sphereCamera`, `scaramuzza`"},
      {"empty params", [&](json& v) { camera(v)["params"] = json::array(); }, "ok"},
      {"rung c4", [&](json& v) { camera(v)["priorRung"] = "c4"; },
       "unknown variant `c4`, expected one of `c0`, `c1`, `c2`, `c3`"},
      {"null name", [&](json& v) { camera(v)["cameraName"] = nullptr; },
       "invalid type: null, expected a string"},
      // Images.
      {"image without path and make-model", [&](json& v) { image(v).erase("path"); image(v).erase("cameraMakeModel"); },
       "missing field `path`"},
      {"frame number as float", [&](json& v) { image(v)["frameNumber"] = 12.0; },
       "invalid type: floating point `12.0`, expected u64"},
      {"focal length of one", [&](json& v) { image(v)["priorFocalLength"] = {1.0}; },
       "invalid length 1, expected a tuple of size 2"},
      {"focal length of three", [&](json& v) { image(v)["priorFocalLength"] = {1.0, 2.0, 3.0}; },
       "invalid length 3, expected fewer elements in array"},
      {"radial distortion of two", [&](json& v) { image(v)["priorRadialDistortion"] = {1.0, 2.0}; },
       "invalid length 2, expected a tuple of size 4"},
      {"shape without e", [&](json& v) { image(v)["priorFisheyeShape"].erase("e"); },
       "missing field `e`"},
      {"shape as text", [&](json& v) { image(v)["priorFisheyeShape"] = "round"; },
       "invalid type: string \"round\", expected struct ScaramuzzaShape"},
      {"geo prior as 1", [&](json& v) { image(v)["hasGeoPrior"] = 1; },
       "invalid type: integer `1`, expected a boolean"},
      {"make as a number", [&](json& v) { image(v)["cameraMake"] = 5; },
       "invalid type: integer `5`, expected a string"},
      // Georeference.
      {"bad origin and bad mesh flag", [&](json& v) { georeference(v)["enuGeoOrigin"] = {1, 2}; georeference(v)["isMeshed"] = nullptr; },
       "invalid length 2, expected an array of length 3"},
      {"origin of four", [&](json& v) { georeference(v)["enuGeoOrigin"] = {1, 2, 3, 4}; },
       "invalid length 4, expected fewer elements in array"},
      {"origin in integers", [&](json& v) { georeference(v)["enuGeoOrigin"] = {48, 11, 500}; }, "ok"},
      {"origin capitalised", [&](json& v) { georeference(v)["geoInformationOrigin"] = "GcpAndExif"; },
       "unknown variant `GcpAndExif`, expected one of `nmea`, `imageAnchorExif`, "
       "`reconstructionImageExif`, `gcpFile`, `gcpAndExif`"},
      {"null path", [&](json& v) { georeference(v)["sparseEnuDirPath"] = nullptr; },
       "invalid type: null, expected path string"},
      {"no ground control, no intrinsics", [&](json& v) { georeference(v).erase("groundControlInfo"); georeference(v).erase("georeferencedCameraIntrinsicList"); },
       "ok"},
      {"no GSD list", [&](json& v) { georeference(v).erase("estimatedGsdList"); },
       "missing field `estimatedGsdList`"},
      {"correctly spelt trajectory key", [&](json& v) {
         // The accepted key is the one spelt "Degnerate". Moving its value to the other spelling
         // leaves an unknown key, which is ignored, and a missing required one. Changing the name
         // in the reader would therefore make stored chunks unreadable.
         json& pose = georeference(v)["georeferencedImagePoseList"][0];
         pose["taggingBasedOnDegenerateTrajectory"] = pose["taggingBasedOnDegnerateTrajectory"];
         pose.erase("taggingBasedOnDegnerateTrajectory");
       }, "missing field `taggingBasedOnDegnerateTrajectory`"},
      {"GPS quality 256", [&](json& v) { georeference(v)["georeferencedImagePoseList"][0]["gpsQuality"] = 256; },
       "invalid value: integer `256`, expected u8"},
      {"quaternion of three", [&](json& v) { georeference(v)["georeferencedImagePoseList"][0]["taggedQuaternion"] = {1, 0, 0}; },
       "invalid length 3, expected an array of length 4"},
      {"timestamp without offset", [&](json& v) { georeference(v)["georeferencedImagePoseList"][0]["originalTimestamp"] = "2024-05-01T10:20:30"; },
       "premature end of input"},
      // Ground control.
      {"ground control with the required keys only", [&](json& v) {
         // These six keys are the object-form counterpart of positions 7 to 12 in the array form,
         // where a ground control record of 7 elements already reads as "ok".
         for (const char* key : {"visibilityList", "lastVisibilityReportFilePath", "triangulationStale",
                                 "visibilityStale", "errorEstimationStale", "originalCrs"}) {
           control(v).erase(key);
         }
       }, "ok"},
      {"no solve RMSE", [&](json& v) { control(v).erase("lastSolveRmseMeters"); },
       "missing field `lastSolveRmseMeters`"},
      {"status with a capital", [&](json& v) { point(v)["status"] = "Used"; },
       "unknown variant `Used`, expected one of `unused`, `identified`, `pending`, `used`, `failed`"},
      {"status as an object", [&](json& v) { point(v)["status"] = {{"used", nullptr}}; }, "ok"},
      {"null kind", [&](json& v) { point(v)["kind"] = nullptr; },
       "invalid type: null, expected string or map"},
      {"null colour", [&](json& v) { point(v)["colorHex"] = nullptr; },
       "invalid type: null, expected a string"},
      {"no latitude", [&](json& v) { point(v).erase("lat"); }, "ok"},
      {"integer pixel", [&](json& v) { point(v)["observationList"][0]["pixelX"] = 12; }, "ok"},
      {"EPSG as float", [&](json& v) { crs(v)["epsgCode"] = 4326.0; },
       "invalid type: floating point `4326.0`, expected u32"},
      {"EPSG negative", [&](json& v) { crs(v)["epsgCode"] = -1; },
       "invalid value: integer `-1`, expected u32"},
      {"EPSG null", [&](json& v) { crs(v)["epsgCode"] = nullptr; }, "ok"},
      {"null CRS", [&](json& v) { crs(v) = nullptr; }, "ok"},
      {"CRS as text", [&](json& v) { crs(v) = "WGS84"; },
       "invalid type: string \"WGS84\", expected struct GcpOriginalCrs"},
      {"height reference as text", [&](json& v) { crs(v)["heightReference"] = "geoid"; },
       "invalid type: string \"geoid\", expected internally tagged enum HeightReference"},
      {"geoid without a model", [&](json& v) { crs(v)["heightReference"].erase("model"); },
       "missing field `model`"},
      {"height reference without kind", [&](json& v) { crs(v)["heightReference"].erase("kind"); },
       "missing field `kind`"},
      {"unknown height kind", [&](json& v) { crs(v)["heightReference"]["kind"] = "orthometric"; },
       "unknown variant `orthometric`, expected `ellipsoidal` or `geoid`"},
      {"ellipsoidal with a model", [&](json& v) { crs(v)["heightReference"]["kind"] = "ellipsoidal"; },
       "ok"},
      {"vertical EPSG -1", [&](json& v) { model(v)["verticalEpsg"] = -1; },
       "invalid value: integer `-1`, expected u32"},
      {"vertical EPSG 1.0", [&](json& v) { model(v)["verticalEpsg"] = 1.0; },
       "invalid type: floating point `1.0`, expected u32"},
      {"no vertical EPSG", [&](json& v) { model(v).erase("verticalEpsg"); }, "ok"},
      {"no builtin flag", [&](json& v) { model(v).erase("builtin"); },
       "missing field `builtin`"},
      // Reports.
      {"observations as float", [&](json& v) { control(v)["lastTriangulationReportList"][0]["numObs"] = 3.0; },
       "invalid type: floating point `3.0`, expected u32"},
      {"null angle of a failed row", [&](json& v) { control(v)["lastTriangulationReportList"][1]["maxAngleDeg"] = nullptr; },
       "invalid type: null, expected f64"},
      {"error row without role and sample flag", [&](json& v) {
         // Both keys may be left out, but a value that is present still has to fit: the next row
         // gives inSample as 1 and is refused.
         control(v)["lastErrorReportList"][0].erase("role");
         control(v)["lastErrorReportList"][0].erase("inSample");
       }, "ok"},
      {"sample flag as 1", [&](json& v) { control(v)["lastErrorReportList"][0]["inSample"] = 1; },
       "invalid type: integer `1`, expected a boolean"},
      {"visibility ENU of two", [&](json& v) { control(v)["visibilityList"][0]["enu"] = {1, 2}; },
       "invalid length 2, expected an array of length 3"},
      {"visibility entry without score", [&](json& v) { control(v)["visibilityList"][0]["rankedImages"][0].erase("score"); },
       "missing field `score`"},
  };
  ExpectOutcomes<ProjectChunk>(MapValue(), changes);
}

// Reads accepted but unusual input and checks what is kept and written: a default for an absent
// key, the normal spelling of a UUID, and a height reference without leftover content.
TEST(ProjectChunkTest, DefaultsAndNormalForms) {
  json value = MapValue();
  value.erase("imageOriginMake");
  // Upper-case digits are accepted on reading; the written form is lower case with hyphens.
  value["chunkId"] = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  json& crs = value["georeferenceInfo"]["groundControlInfo"]["originalCrs"];
  // A model that is not even an object does no harm here, because the kind is ellipsoidal and the
  // model is not read. It is not kept either, so the written form holds the kind alone.
  crs["heightReference"] = {{"kind", "ellipsoidal"}, {"model", 3}};
  const ProjectChunk chunk = ProjectChunk::from_json_value(value).value();
  EXPECT_EQ(chunk.image_origin_make, DeviceMake::kGenericFrameCamera);
  const json written = chunk.to_json_value().value();
  EXPECT_EQ(written["chunkId"], "3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  EXPECT_EQ(PrintJson(written["georeferenceInfo"]["groundControlInfo"]["originalCrs"]
                             ["heightReference"]),
            R"({"kind":"ellipsoidal"})");
}

// The kind selects which content is read. In the object form it is found by its key, and in the
// array form it is the first element, followed by the model for a geoid. An empty array lacks that
// first element, hence "expected tag".
TEST(HeightReferenceTest, Forms) {
  // Leaves out verticalEpsg, which is optional. The written form shows it as null, in its place
  // between fileName and builtin.
  const std::string model =
      R"({"id": "m", "name": "M", "fileName": "m.gtx", "builtin": false})";
  // The third column is the written JSON. It stays empty for rows that expect an error, since
  // there is no record to write.
  const struct {
    std::string text;
    std::string outcome;
    std::string written;
  } cases[] = {
      {R"({"model": )" + model + R"(, "kind": "geoid"})", "ok",
       R"({"kind":"geoid","model":{"id":"m","name":"M","fileName":"m.gtx","verticalEpsg":null,"builtin":false}})"},
      {R"({"kind": "ellipsoidal", "extra": 1})", "ok", R"({"kind":"ellipsoidal"})"},
      {R"(["geoid", ["m", "M", "m.gtx", 5773, true]])", "ok",
       R"({"kind":"geoid","model":{"id":"m","name":"M","fileName":"m.gtx","verticalEpsg":5773,"builtin":true}})"},
      {R"(["ellipsoidal"])", "ok", R"({"kind":"ellipsoidal"})"},
      {R"([])", "invalid length 0, expected tag", ""},
      {R"({"kind": 3})", "invalid type: integer `3`, expected variant identifier", ""},
      {R"({"kind": "geoid", "model": {"id": "m"}})", "missing field `name`", ""},
      {R"({"kind": "geoid", "model": null})", "invalid type: null, expected struct GeoidModel",
       ""},
  };
  for (const auto& c : cases) {
    const auto reference = HeightReference::from_json_value(json::parse(c.text));
    // The error is fetched only when the read failed, since a successful result has none to give.
    EXPECT_EQ(reference ? std::string("ok") : reference.error(), c.outcome) << c.text;
    if (reference) {
      EXPECT_EQ(reference->to_json().value(), c.written) << c.text;
    }
  }
}

// Compares a record whose fields are required with two whose keys may be left out. For the latter
// an empty or partial object is accepted, but a short array is not.
TEST(CameraPriorRecordsTest, ReadForms) {
  // All six shape values are required, and null is not a number. The array form needs exactly six:
  // five names the full size, while seven says that fewer were expected.
  const struct {
    const char* text;
    std::string outcome;
  } shapes[] = {
      {R"({"a2": 1, "a3": 2, "a4": 3, "c": 4, "e": 6})", "missing field `d`"},
      {R"({})", "missing field `a2`"},
      {R"({"a2": 1, "a3": 2, "a4": 3, "c": 4, "d": 5, "e": null})",
       "invalid type: null, expected f64"},
      {R"([1, 2, 3, 4, 5])", "invalid length 5, expected struct ScaramuzzaShape with 6 elements"},
      {R"([1, 2, 3, 4, 5, 6, 7])", "invalid length 7, expected fewer elements in array"},
      {R"([1, 2, 3, 4, 5, 6])", "ok"},
  };
  for (const auto& c : shapes) EXPECT_EQ(ReadTextOutcome<ScaramuzzaShape>(c.text), c.outcome);
  // The integers of the input come back as 1.0 to 6.0, because the fields are floating point.
  EXPECT_EQ(ScaramuzzaShape::from_json_value(json::parse("[1, 2, 3, 4, 5, 6]"))->to_json().value(),
            R"({"a2":1.0,"a3":2.0,"a4":3.0,"c":4.0,"d":5.0,"e":6.0})");

  EXPECT_EQ(CameraPriorInput::from_json_value(json::object()).value(), CameraPriorInput());
  // Only fx survives: fy is not a key of this record and is ignored, and a null k1 means the same
  // as no k1. The comparison with only_focal confirms that nothing else was set.
  const CameraPriorInput focal =
      CameraPriorInput::from_json_value(json::parse(R"({"fx": 2400, "fy": 1, "k1": null})"))
          .value();
  EXPECT_EQ(focal.fx, 2400.0);
  CameraPriorInput only_focal;
  only_focal.fx = 2400.0;
  EXPECT_EQ(focal, only_focal);
  EXPECT_EQ(ReadTextOutcome<CameraPriorInput>(R"({"k1": "0.1"})"),
            "invalid type: string \"0.1\", expected f64");
  // Optional keys do not make positions optional. One element out of 15 is refused here, unlike
  // the chunk records above, whose cut-off tails take their defaults.
  EXPECT_EQ(ReadTextOutcome<CameraPriorInput>("[1]"),
            "invalid length 1, expected struct CameraPriorInput with 15 elements");
  EXPECT_EQ(ReadTextOutcome<CameraPriorInput>("3"),
            "invalid type: integer `3`, expected struct CameraPriorInput");

  // The record does not know the key f, so the number is dropped without an error and the result
  // equals an empty set of priors.
  EXPECT_EQ(UserIntrinsicPriors::from_json_value(json::parse(R"({"f": 2400})")).value(),
            UserIntrinsicPriors());
  // For a repeated key the parser keeps the last value, so k1 is 0.1 and the earlier null leaves
  // no trace. The record reader sees a single key.
  EXPECT_EQ(UserIntrinsicPriors::from_json_value(json::parse(R"({"k1": null, "k1": 0.1})"))
                .value()
                .k1,
            0.1);
  EXPECT_EQ(ReadTextOutcome<UserIntrinsicPriors>(R"({"fx": "2400"})"),
            "invalid type: string \"2400\", expected f64");
  // Nulls count as elements: two are given, nine are expected, and the length is what gets
  // reported.
  EXPECT_EQ(ReadTextOutcome<UserIntrinsicPriors>("[null, null]"),
            "invalid length 2, expected struct UserIntrinsicPriors with 9 elements");
}

// Names must match in full. A different case, a leading space and a shortened form such as "walk"
// are refused, and the message repeats the input unchanged, space included.
TEST(EnumNameTest, ExactNamesOnly) {
  // A generic lambda, because the results differ in type from one enum to another; it reduces them
  // to a string so that one table can hold them.
  auto outcome = [](auto read) { return read ? std::string("ok") : read.error(); };
  // The calls run while the table is built, so the loop below only compares finished strings.
  const struct {
    std::string got, expected;
  } cases[] = {
      {outcome(enum_from_name<DeviceType>("rgbSphere")), "ok"},
      {outcome(enum_from_name<DeviceType>("RgbDrone")),
       "unknown variant `RgbDrone`, expected one of `rgbDrone`, `rgbCamera`, `rgbSphere`, "
       "`rgbFisheye`"},
      {outcome(enum_from_name<DeviceType>("rgbdrone")),
       "unknown variant `rgbdrone`, expected one of `rgbDrone`, `rgbCamera`, `rgbSphere`, "
       "`rgbFisheye`"},
      {outcome(enum_from_name<DeviceType>(" rgbDrone")),
       "unknown variant ` rgbDrone`, expected one of `rgbDrone`, `rgbCamera`, `rgbSphere`, "
       "`rgbFisheye`"},
      {outcome(enum_from_name<VideoMotionProfile>("walk")),
       "unknown variant `walk`, expected one of `walking`, `running`, `vehicle`"},
      {outcome(enum_from_variant<CameraPriorRung>("c2", nullptr)), "value is missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
  EXPECT_EQ(enum_from_name<VideoMotionProfile>("vehicle").value(), VideoMotionProfile::kVehicle);
  // A variant that carries content is refused.
  EXPECT_NE(outcome(enum_from_json_value<VideoMotionProfile>(json::parse(R"({"walking": 1})"))),
            "ok");
  // A default-constructed json is null. Passing its address means that content was given and is
  // null, which is accepted. Passing nullptr, as in the c2 row above, means that no content was
  // given at all, which yields "value is missing".
  const json null_value;
  EXPECT_EQ(enum_from_variant<CameraPriorRung>("c3", &null_value).value(),
            CameraPriorRung::kC3);
}

}  // namespace
}  // namespace corvane::common
