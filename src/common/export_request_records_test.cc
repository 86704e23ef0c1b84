/*
 * Tests both export requests by starting from a small valid JSON value and changing one part of
 * it. MinimalExport and PackageRequest build these starting values, Set and Drop make the changes,
 * and ExpectOutcomes compares the result with "ok" or with an exact error message. Separate tests
 * read a request, check its members, write it and read it back, so that reading and writing are
 * held to the same form. The rule for picking the EPSG code is tested directly on
 * ExportCrsOptions, without JSON.
 */
#include "src/common/export_request_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "src/common/project_chunk_testing.h"

namespace corvane::common {
namespace {

using testutil::ExpectOutcomes;

// Taken from a default ProjectChunk rather than spelled out, so these tests need not change when
// the chunk's keys do.
nlohmann::json Chunk() { return ProjectChunk{}.to_json_value().value(); }

// A chunk export with only the required keys.
nlohmann::json MinimalExport() {
  // The empty list needs json::array(), because empty braces would not make a JSON array. The
  // doubled braces after "crs" make an object with one key, itself named "crs".
  return {{"projectChunk", Chunk()},
          {"destinationDir", "/exports"},
          {"dtm", nlohmann::json::array()},
          {"crs", {{"crs", "WGS84"}}}};
}

// "dtm" is given as an empty list because it has no default; the other format lists are left out
// and must come back empty too.
TEST(ExportRequestTest, DefaultsOfAMinimalRequest) {
  const auto request = ExportRequest::from_json_value(MinimalExport());
  // ASSERT rather than EXPECT, since the lines below dereference the request and must not run when
  // reading failed.
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->project_chunk, ProjectChunk{});
  EXPECT_EQ(request->destination_dir, "/exports");
  EXPECT_EQ(request->las_version, LasVersion::k1_4);
  EXPECT_TRUE(request->point_cloud.empty() && request->mesh.empty() && request->splat.empty() &&
              request->orthophoto.empty() && request->dsm.empty() && request->dtm.empty() &&
              request->hillshade.empty() && request->contours.empty());
  // The leading {} initialises the JsonRecord base, which comes before the members in aggregate
  // initialisation.
  EXPECT_EQ(request->crs, (ExportCrsOptions{{}, "WGS84", std::nullopt, std::nullopt}));
  EXPECT_EQ(request->report, std::nullopt);
}

TEST(ExportRequestTest, FullRequestWritesEveryKeyAndReadsBack) {
  nlohmann::json value = MinimalExport();
  // The formats are given out of enum order, so the checks below show that a list keeps the order
  // of the request and is not sorted.
  value["pointCloud"] = {"laz", "ply", "las"};
  value["lasVersion"] = "1.2";
  value["mesh"] = {"3dtiles", "obj", "glb"};
  value["splat"] = {"html", "sog", "ply"};
  value["orthophoto"] = {"geotiff"};
  // The same format twice: a repeat is kept and written twice, so code that walks the list has to
  // cope with duplicates.
  value["dtm"] = {"geotiff", "geotiff"};
  value["contours"] = {"shapefile", "dxf"};
  // The geoid model leaves out "verticalEpsg", which the written text below must show as an
  // explicit null.
  value["crs"] = {
      {"crs", "SPECIFIC_EPSG"},
      {"epsgCode", 2056},
      {"geoidModel", {{"id", "g"}, {"name", "G"}, {"fileName", "g.tif"}, {"builtin", false}}}};
  // Only the two required report keys; subtitle, branding, hero image and language must be filled
  // from their defaults.
  value["report"] = {{"projectName", "P"}, {"title", "T"}};
  const auto request = ExportRequest::from_json_value(value);
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->mesh, (std::vector{MeshFormat::k3dTiles, MeshFormat::kObj, MeshFormat::kGlb}));
  EXPECT_EQ(request->crs.specific_epsg(), 2056u);
  ASSERT_TRUE(request->report.has_value());
  EXPECT_EQ(request->report->language, "en");

  const auto text = request->to_json().value();
  // The comparison starts after the chunk, so the expected text does not depend on the chunk's own
  // keys. If the key were not found, substr would throw std::out_of_range and the test would fail.
  EXPECT_EQ(text.substr(text.find(R"(,"destinationDir")")),
            R"(,"destinationDir":"/exports","pointCloud":["laz","ply","las"],"lasVersion":"1.2",)"
            R"("mesh":["3dtiles","obj","glb"],"splat":["html","sog","ply"],)"
            R"("orthophoto":["geotiff"],"dsm":[],"dtm":["geotiff","geotiff"],"hillshade":[],)"
            R"("contours":["shapefile","dxf"],"crs":{"crs":"SPECIFIC_EPSG","epsgCode":2056,)"
            R"("geoidModel":{"id":"g","name":"G","fileName":"g.tif","verticalEpsg":null,)"
            R"("builtin":false}},"report":{"projectName":"P","title":"T","subtitle":null,)"
            R"("branding":{"company":{"name":"","street":"","postalCode":"","city":"",)"
            R"("country":"","email":null,"web":null,"vatId":null},"titleLogoPath":null,)"
            R"("headerLogoPath":null},"heroImagePath":null,"language":"en"}})");
  // The written text now spells out the nulls and defaults that the input left out; reading it
  // must still give an equal request.
  EXPECT_EQ(ExportRequest::from_json_text(text).value(), *request);
}

// A change that sets `key` to the JSON text `value`, in which $chunk stands
// for a chunk record; an empty key replaces the whole request.
std::function<void(nlohmann::json&)> Set(std::string key, std::string value) {
  const std::string chunk = Chunk().dump();
  // Searches from the start after each replacement, so the loop ends only as long as the chunk's
  // own text does not contain "$chunk". The 6 below is the length of that marker.
  for (auto at = value.find("$chunk"); at != std::string::npos; at = value.find("$chunk")) {
    value.replace(at, 6, chunk);
  }
  // Parsing happens here, when the case is built, so malformed JSON in a case throws before any
  // request is read. The parsed value is kept in the closure and copied in; request[key] adds a
  // key that is not there yet, which is how "app" gets in.
  return [key, parsed = nlohmann::json::parse(value)](nlohmann::json& request) {
    (key.empty() ? request : request[key]) = parsed;
  };
}

std::function<void(nlohmann::json&)> Drop(std::string key) {
  // Erasing a key that an object does not hold does nothing, so a misspelt key would leave the
  // request valid and show up as an unexpected "ok".
  return [key](nlohmann::json& request) { request.erase(key); };
}

TEST(ExportRequestTest, RefusedAndAcceptedRequests) {
  // A case is a label, a change to the minimal request and the outcome. Quoting decides what a
  // case tests: Set("lasVersion", "1.4") puts in a number and is refused for its type, while a
  // quoted "1.3" is a text and fails as an unknown variant. For the EPSG code, 4294967295 is the
  // largest u32 and passes; one more is an invalid value, and 2056.5 an invalid type. Setting
  // "crs" replaces the whole object, so a case has to repeat the mode unless its absence is the
  // point.
  ExpectOutcomes<ExportRequest>(
      MinimalExport(),
      {
          {"no dtm, though no raster is wanted", Drop("dtm"), "missing field `dtm`"},
          {"no chunk", Drop("projectChunk"), "missing field `projectChunk`"},
          {"no folder", Drop("destinationDir"), "missing field `destinationDir`"},
          {"no crs", Drop("crs"), "missing field `crs`"},
          {"extra keys", Set("app", "{}"), "ok"},
          {"null dsm", Set("dsm", "null"), "invalid type: null, expected a sequence"},
          {"upper-case format", Set("pointCloud", R"(["ply", "LAS"])"),
           "unknown variant `LAS`, expected one of `ply`, `las`, `laz`"},
          {"las version as a number", Set("lasVersion", "1.4"),
           "invalid type: floating point `1.4`, expected string or map"},
          {"unknown las version", Set("lasVersion", R"("1.3")"),
           "unknown variant `1.3`, expected `1.2` or `1.4`"},
          {"unknown raster format", Set("dtm", R"(["tiff"])"),
           "unknown variant `tiff`, expected `geotiff`"},
          {"unknown mesh format", Set("mesh", R"(["3DTiles"])"),
           "unknown variant `3DTiles`, expected one of `obj`, `glb`, `3dtiles`"},
          {"unknown vector format", Set("contours", R"(["shp"])"),
           "unknown variant `shp`, expected `dxf` or `shapefile`"},
          {"a format as a one-key object", Set("splat", R"([{"sog": null}, "ply"])"), "ok"},
          {"a format list as a text", Set("hillshade", R"("geotiff")"),
           "invalid type: string \"geotiff\", expected a sequence"},
          {"a bad chunk", Set("projectChunk", "5"),
           "invalid type: integer `5`, expected struct ProjectChunk"},
          {"folder as a number", Set("destinationDir", "1"),
           "invalid type: integer `1`, expected a string"},
          {"epsg above 32 bits", Set("crs", R"({"crs": "SPECIFIC_EPSG", "epsgCode": 4294967296})"),
           "invalid value: integer `4294967296`, expected u32"},
          {"negative epsg", Set("crs", R"({"crs": "SPECIFIC_EPSG", "epsgCode": -1})"),
           "invalid value: integer `-1`, expected u32"},
          {"fractional epsg", Set("crs", R"({"crs": "SPECIFIC_EPSG", "epsgCode": 2056.5})"),
           "invalid type: floating point `2056.5`, expected u32"},
          {"largest epsg", Set("crs", R"({"crs": "SPECIFIC_EPSG", "epsgCode": 4294967295})"), "ok"},
          {"crs without mode", Set("crs", R"({"epsgCode": 2056, "geoidModel": null})"),
           "missing field `crs`"},
          {"crs as a text", Set("crs", R"("WGS84")"),
           "invalid type: string \"WGS84\", expected struct ExportCrsOptions"},
          {"crs array without its last place", Set("crs", R"(["WGS84", null])"),
           "invalid length 2, expected struct ExportCrsOptions with 3 elements"},
          {"crs in array form", Set("crs", R"(["SPECIFIC_EPSG", 2056, null])"), "ok"},
          {"bad geoid model", Set("crs", R"({"crs": "WGS84", "geoidModel": {"id": "g"}})"),
           "missing field `name`"},
          {"null report", Set("report", "null"), "ok"},
          {"report without title", Set("report", R"({"projectName": "P"})"),
           "missing field `title`"},
          {"report as a text", Set("report", R"("yes")"),
           "invalid type: string \"yes\", expected struct ExportReportOptions"},
          {"the array form",
           Set("", R"([$chunk, "/e", ["ply"], "1.4", [], [], [], [], [], [], [],)"
                   R"( ["WGS84", null, null], null])"),
           "ok"},
          {"the array form without the report's place",
           Set("",
               R"([$chunk, "/e", [], "1.4", [], [], [], [], [], [], [], ["WGS84", null, null]])"),
           "invalid length 12, expected struct ExportRequest with 13 elements"},
          {"the array form ending before dtm", Set("", R"([$chunk, "/e"])"),
           "invalid length 8, expected struct ExportRequest with 13 elements"},
          {"the array form with a place too many",
           Set("", R"([$chunk, "/e", [], "1.4", [], [], [], [], [], [], [], ["WGS84", null, null],)"
                   R"( null, 0])"),
           "invalid length 14, expected fewer elements in array"},
          {"the request as a number", Set("", "3"),
           "invalid type: integer `3`, expected struct ExportRequest"},
      });
}

// The code is returned only for the exact mode text, and even then it may be absent. With "WGS84"
// and 4326 the result is none: a code sent along with another mode is ignored, not refused.
TEST(ExportCrsOptionsTest, OnlyTheExactSpecificModeGivesTheCode) {
  const struct {
    const char* crs;
    std::optional<std::uint32_t> code, specific;
  } cases[] = {
      {"SPECIFIC_EPSG", 2056, 2056},
      {"SPECIFIC_EPSG", std::nullopt, std::nullopt},
      {"specific_epsg", 2056, std::nullopt},
      {"WGS84", 4326, std::nullopt},
      {"", 4326, std::nullopt},
  };
  for (const auto& c : cases) {
    // The mode is printed on failure because the cases share this one check; the first two have
    // the same mode and differ only in the code.
    EXPECT_EQ((ExportCrsOptions{{}, c.crs, c.code, std::nullopt}).specific_epsg(), c.specific)
        << c.crs;
  }
}

// A package export of one segment.
nlohmann::json PackageRequest() {
  // "dense" appears twice on purpose, so that reading has a duplicate to keep. The image mode is
  // "link" because kCopy is the member's initial value and would not show that the key was read.
  return {{"project",
           {{"projectId", "p1"},
            {"projectName", "Bridge"},
            {"projectCreateUnixTimestamp", 1},
            {"projectLastModifiedUnixTimestamp", 2}}},
          {"projectChunks", {Chunk()}},
          {"products", {"dense", "sparse", "dense"}},
          {"imageMode", "link"},
          {"destination", "/out/bridge.zip"}};
}

TEST(ExportProjectPackageRequestTest, ReadsEveryKey) {
  const auto request = ExportProjectPackageRequest::from_json_value(PackageRequest());
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->project.project_id, "p1");
  EXPECT_EQ(request->project.project_last_modified_unix_timestamp, 2u);
  // One value-initialised chunk, which is what Chunk() was written from, so this also checks that
  // a default chunk survives being written and read.
  EXPECT_EQ(request->project_chunks, std::vector<ProjectChunk>(1));
  EXPECT_EQ(request->products,
            (std::vector{BundleProduct::kDense, BundleProduct::kSparse, BundleProduct::kDense}));
  EXPECT_EQ(request->image_mode, ImageMode::kLink);
  EXPECT_EQ(request->destination, "/out/bridge.zip");
  // Reading the written text back must give an equal request, with the repeated product still in
  // place.
  EXPECT_EQ(ExportProjectPackageRequest::from_json_text(request->to_json().value()).value(),
            *request);
}

TEST(ExportProjectPackageRequestTest, RefusedAndAcceptedRequests) {
  // For arrays, the order of checks decides the message. "[{}, []]" fails inside its first value,
  // with the project's missing "projectId", before the array is found to be too short. With a
  // complete project in array form, reading gets as far as index 2, the missing products, and
  // reports length 2.
  ExpectOutcomes<ExportProjectPackageRequest>(
      PackageRequest(),
      {
          {"extra keys", Set("app", "1"), "ok"},
          {"no segments, no products",
           [](nlohmann::json& request) {
             // Written as its own lambda because the case empties two keys, while Set changes one.
             // Empty lists pass here, whereas the cases that drop either key are refused.
             request["projectChunks"] = nlohmann::json::array();
             request["products"] = nlohmann::json::array();
           },
           "ok"},
          {"no project", Drop("project"), "missing field `project`"},
          {"no chunks", Drop("projectChunks"), "missing field `projectChunks`"},
          {"no products", Drop("products"), "missing field `products`"},
          {"no image mode", Drop("imageMode"), "missing field `imageMode`"},
          {"no destination", Drop("destination"), "missing field `destination`"},
          {"project without its name", Set("project", R"({"projectId": "p"})"),
           "missing field `projectName`"},
          {"a chunk that is no record", Set("projectChunks", "[$chunk, true]"),
           "invalid type: boolean `true`, expected struct ProjectChunk"},
          {"chunks as one record", Set("projectChunks", R"("c")"),
           "invalid type: string \"c\", expected a sequence"},
          {"unknown product", Set("products", R"(["Dense"])"),
           "unknown variant `Dense`, expected one of `sparse`, `geo-sparse`, `dense`, `splat`, "
           "`raster`, `mesh`"},
          {"unknown image mode", Set("imageMode", R"("move")"),
           "unknown variant `move`, expected `copy` or `link`"},
          {"destination as null", Set("destination", "null"),
           "invalid type: null, expected a string"},
          {"the request as a text", Set("", R"("x")"),
           "invalid type: string \"x\", expected struct ExportProjectPackageRequest"},
          {"the array form",
           Set("",
               R"([{"projectId": "p", "projectName": "P", "projectCreateUnixTimestamp": 0,)"
               R"( "projectLastModifiedUnixTimestamp": 0}, [$chunk], ["mesh"], "copy", "/p.zip"])"),
           "ok"},
          {"a short array", Set("", "[{}, []]"), "missing field `projectId`"},
          {"a short array", Set("", R"([["p", "P", 0, 0], []])"),
           "invalid length 2, expected struct ExportProjectPackageRequest with 5 elements"},
      });
}

}  // namespace
}  // namespace corvane::common
