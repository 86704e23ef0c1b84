/*
 * Checks the package records against exact JSON texts: what is read, what is written back and
 * which error each bad input gives. The manifest tests start from one valid text, kManifest, and
 * either restate it in another form or damage one spot of it. The project tests do the same with
 * small literal texts read directly from text. A last test builds both records in code and
 * compares the indented output byte for byte, so a change to key order, defaults or error wording
 * shows up here.
 */
#include "src/common/package_manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/common/project_chunk_testing.h"

namespace corvane::common {
namespace {

using nlohmann::json;
using testutil::Change;
using testutil::ExpectOutcomes;

// A manifest with one linked and one copied segment, in its written form.
constexpr const char* kManifest =
    R"({"bundleFormatVersion":1,"appVersion":"0.9.5","createdAt":1700000000,)"
    R"("projectId":"p-1","projectName":"Quarry","segmentPath":"georeferenced",)"
    R"("imageMode":"link","selectedProducts":["geo-sparse","splat"],"segments":[)"
    R"({"chunkId":"c-1","chunkName":"North","chunkFormatVersion":3,)"
    R"("exportedProducts":["sparse","geo-sparse","splat"],"imageCount":2,"linkedImages":)"
    R"({"originalFolderName":"img","originalFolderPath":"/data/img","images":)"
    R"([{"name":"a.jpg","size":1024},{"name":"b.jpg","size":null}]}},)"
    R"({"chunkId":"c-2","chunkName":"South","chunkFormatVersion":3,"exportedProducts":[],)"
    R"("imageCount":0,"linkedImages":null}],)"
    R"("files":[{"path":"c-1/recon/model.ply","size":18446744073709551615,)"
    R"("mtime":-9223372036854775808}]})";

// Reads the same manifest twice, once as written and once with arrays in place of most objects,
// and expects one result. The second text also covers an enum given as a one-key object with null,
// a linked image cut to `["b.jpg"]`, a segment with its keys in reverse order and an unknown
// "extra" key. Size and time sit at the ends of their ranges, the largest u64 and the smallest
// i64, so a detour through double would lose digits.
TEST(BundleManifestTest, ReadsAndWritesBothForms) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"written form", kManifest},
      {"array forms and one-key enums",
       R"([1,"0.9.5",1700000000,"p-1","Quarry",{"georeferenced":null},"link",)"
       R"(["geo-sparse","splat"],[["c-1","North",3,["sparse","geo-sparse","splat"],2,)"
       R"(["img","/data/img",[["a.jpg",1024],["b.jpg"]]]],)"
       R"({"imageCount":0,"exportedProducts":[],"chunkFormatVersion":3,"chunkName":"South",)"
       R"("chunkId":"c-2","extra":{"x":1}}],)"
       R"([["c-1/recon/model.ply",18446744073709551615,-9223372036854775808]]])"},
  };
  for (const auto& c : cases) {
    const auto manifest = BundleManifest::from_json_value(json::parse(c.text));
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(manifest.has_value()) << c.what << ": " << manifest.error();
    // Both inputs must come out as the object form, whichever form they were read from.
    EXPECT_EQ(manifest->to_json().value(), kManifest) << c.what;
    // Comparing with a fresh read of kManifest checks the members themselves, not just their
    // written text.
    EXPECT_EQ(BundleManifest::from_json_value(json::parse(kManifest)).value(), *manifest);
  }
}

// Pairs one edit of a valid manifest with the exact error it must cause. The edits go from the top
// level down into segments, linked images and file entries, showing that a nested error is
// reported with the nested record's own name.
TEST(BundleManifestTest, ReadingFailures) {
  const json valid = json::parse(kManifest);
  // Returns a reference into the document passed in, so an edit through it changes that document
  // and not a copy.
  auto segment = [](json& m) -> json& { return m["segments"][0]; };
  // The numeric limits are missed by one: 4294967296 is 2^32, just above the largest u32, and
  // 9223372036854775808 is 2^63, just above the largest i64. That second literal carries the u
  // suffix because it fits no signed 64-bit type. Out of range integers give "invalid value",
  // while 1.5 has the wrong kind and gives "invalid type".
  const std::vector<Change> changes = {
      {"version above u32", [](json& m) { m["bundleFormatVersion"] = 4294967296; },
       "invalid value: integer `4294967296`, expected u32"},
      {"no files", [](json& m) { m.erase("files"); }, "missing field `files`"},
      {"enum case", [](json& m) { m["imageMode"] = "Copy"; },
       "unknown variant `Copy`, expected `copy` or `link`"},
      {"unknown product", [](json& m) { m["selectedProducts"] = {"ortho"}; },
       "unknown variant `ortho`, expected one of `sparse`, `geo-sparse`, `dense`, `splat`, "
       "`raster`, `mesh`"},
      {"short manifest array",
       [](json& m) {
         // Two elements fill the version fields and leave "createdAt" without a value.
         m = json::array({1, "0.9.5"});
       },
       "invalid length 2, expected struct BundleManifest with 10 elements"},
      {"manifest text", [](json& m) { m = "manifest"; },
       "invalid type: string \"manifest\", expected struct BundleManifest"},
      {"segment without image count", [&](json& m) { segment(m).erase("imageCount"); },
       "missing field `imageCount`"},
      {"segment number", [&](json& m) { segment(m) = 7; },
       "invalid type: integer `7`, expected struct BundleSegment"},
      {"short segment array",
       [&](json& m) {
         // Four elements end just before "imageCount", which is required. The message still says
         // 6, as it counts the defaulted "linkedImages" too.
         segment(m) = json::array({"c", "n", 1, json::array()});
       },
       "invalid length 4, expected struct BundleSegment with 6 elements"},
      {"short linked images",
       [&](json& m) {
         // The folder name and path are present but the image list is not. An array is a valid
         // form for this field, so the error concerns its length and not its type.
         segment(m)["linkedImages"] = json::array({"img", "/data/img"});
       },
       "invalid length 2, expected struct LinkedImages with 3 elements"},
      {"empty linked image",
       [&](json& m) { segment(m)["linkedImages"]["images"][0] = json::array(); },
       "invalid length 0, expected struct LinkedImage with 2 elements"},
      {"linked images text", [&](json& m) { segment(m)["linkedImages"] = "img"; },
       "invalid type: string \"img\", expected struct LinkedImages"},
      {"short file entry",
       [](json& m) {
         // Leaves out the third element, the modification time.
         m["files"][0] = json::array({"a", 1});
       },
       "invalid length 2, expected struct BundleFileEntry with 3 elements"},
      {"mtime above i64", [](json& m) { m["files"][0]["mtime"] = 9223372036854775808u; },
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"fractional mtime", [](json& m) { m["files"][0]["mtime"] = 1.5; },
       "invalid type: floating point `1.5`, expected i64"},
      {"negative size", [](json& m) { m["files"][0]["size"] = -1; },
       "invalid value: integer `-1`, expected u64"},
  };
  // The cases depend on starting from an undamaged manifest each time: after `m = "manifest"` the
  // document is a plain string, and looking up "segments" in it would throw.
  ExpectOutcomes<BundleManifest>(valid, changes);
}

// Shows what a project holds when optional keys are left out, and the full text it is then written
// as. The object and array forms with just the four required values give identical output: empty
// lists, an empty map, nulls and false. The third case sets every key and gives "zeta" before
// "alpha", which come out sorted, while the value 1.0 inside "pipelineSchema" keeps its fraction.
TEST(BundleProjectTest, DefaultsAndWrittenForm) {
  const struct {
    const char* what;
    const char* text;
    std::string written;
  } cases[] = {
      {"four required keys",
       R"({"projectName":"Q","projectId":"p","projectCreateUnixTimestamp":1,)"
       R"("projectLastModifiedUnixTimestamp":2})",
       R"({"projectId":"p","projectName":"Q","projectCreateUnixTimestamp":1,)"
       R"("projectLastModifiedUnixTimestamp":2,"tags":[],"chunkIdList":[],)"
       R"("selectedChunkIdList":[],"chunkReconstructionInfo":{},"pipelineSchemaName":null,)"
       R"("pipelineEnabled":false,"pipelineSchema":null})"},
      {"array form with four elements", R"(["p","Q",1,2])",
       R"({"projectId":"p","projectName":"Q","projectCreateUnixTimestamp":1,)"
       R"("projectLastModifiedUnixTimestamp":2,"tags":[],"chunkIdList":[],)"
       R"("selectedChunkIdList":[],"chunkReconstructionInfo":{},"pipelineSchemaName":null,)"
       R"("pipelineEnabled":false,"pipelineSchema":null})"},
      {"every key, info keys descending",
       R"({"projectId":"p","projectName":"Q","projectCreateUnixTimestamp":1,)"
       R"("projectLastModifiedUnixTimestamp":2,"tags":["t"],"chunkIdList":["c1","c2"],)"
       R"("selectedChunkIdList":["c2"],"chunkReconstructionInfo":{"zeta":[1,2.5],)"
       R"("alpha":{"done":true,"n":null}},"pipelineSchemaName":"s",)"
       R"("pipelineEnabled":true,"pipelineSchema":{"steps":["a"],"v":1.0}})",
       R"({"projectId":"p","projectName":"Q","projectCreateUnixTimestamp":1,)"
       R"("projectLastModifiedUnixTimestamp":2,"tags":["t"],"chunkIdList":["c1","c2"],)"
       R"("selectedChunkIdList":["c2"],"chunkReconstructionInfo":{"alpha":{"done":true,)"
       R"("n":null},"zeta":[1,2.5]},"pipelineSchemaName":"s","pipelineEnabled":true,)"
       R"("pipelineSchema":{"steps":["a"],"v":1.0}})"},
  };
  for (const auto& c : cases) {
    const auto project = BundleProject::from_json_text(c.text);
    ASSERT_TRUE(project.has_value()) << c.what << ": " << project.error();
    // The written text contains all eleven keys even when the input had four.
    EXPECT_EQ(project->to_json().value(), c.written) << c.what;
    // Reading the written text again must give an equal record, so writing out the defaults loses
    // nothing and adds nothing.
    EXPECT_EQ(BundleProject::from_json_text(c.written).value(), *project) << c.what;
  }
}

// Uses arrays to aim at single fields by position. The eighth element is
// "chunkReconstructionInfo", so `[]` there fails as a sequence where a map is expected. In the
// last array the ninth element, "pipelineSchemaName", accepts null, and the tenth,
// "pipelineEnabled", does not. Three elements are one short of the required four, yet the message
// counts all 11.
TEST(BundleProjectTest, ReadingFailures) {
  const struct {
    const char* text;
    std::string outcome;
  } cases[] = {
      {R"({"projectId":"p","projectName":"Q","projectCreateUnixTimestamp":1})",
       "missing field `projectLastModifiedUnixTimestamp`"},
      {R"(["p","Q",1])", "invalid length 3, expected struct BundleProject with 11 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct BundleProject"},
      {R"(["p","Q",1,2,[],[],[],[]])", "invalid type: sequence, expected a map"},
      {R"(["p","Q",1,2,[3]])", "invalid type: integer `3`, expected a string"},
      {R"(["p","Q",1,2,[],[],[],{},null,null])", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    const auto project = BundleProject::from_json_text(c.text);
    // A read that succeeds by mistake shows up as "ok" against the expected error, so error() is
    // not called on a good result.
    EXPECT_EQ(project ? std::string("ok") : project.error(), c.outcome) << c.text;
  }
  // For text that is not complete JSON only the failure is checked, not its wording.
  EXPECT_FALSE(BundleProject::from_json_text("{\"projectId\":").has_value());
}

// Fixes the indented layout of both package files: two blanks per level, filled lists and objects
// spread over lines, empty ones kept as `[]` or `{}`. Members left unset are written too, as zero,
// empty text or null.
TEST(PackageFilesTest, PrettyText) {
  BundleManifest manifest;
  manifest.bundle_format_version = 1;
  manifest.app_version = "0.9.5";
  manifest.project_id = "p";
  manifest.project_name = "Q";
  manifest.image_mode = ImageMode::kLink;
  manifest.selected_products = {BundleProduct::kDense};
  BundleSegment segment;
  segment.chunk_id = "c";
  // The leading `{}` in each braced list initialises the JsonRecord base, which comes before the
  // members in aggregate initialisation; without it the values would not line up with the members.
  segment.linked_images = LinkedImages{{}, "img", "/i", {LinkedImage{{}, "a.jpg", std::nullopt}}};
  manifest.segments = {segment};
  EXPECT_EQ(manifest.to_pretty_json().value(),
            "{\n"
            "  \"bundleFormatVersion\": 1,\n"
            "  \"appVersion\": \"0.9.5\",\n"
            "  \"createdAt\": 0,\n"
            "  \"projectId\": \"p\",\n"
            "  \"projectName\": \"Q\",\n"
            "  \"segmentPath\": \"standard\",\n"
            "  \"imageMode\": \"link\",\n"
            "  \"selectedProducts\": [\n"
            "    \"dense\"\n"
            "  ],\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"chunkId\": \"c\",\n"
            "      \"chunkName\": \"\",\n"
            "      \"chunkFormatVersion\": 0,\n"
            "      \"exportedProducts\": [],\n"
            "      \"imageCount\": 0,\n"
            "      \"linkedImages\": {\n"
            "        \"originalFolderName\": \"img\",\n"
            "        \"originalFolderPath\": \"/i\",\n"
            "        \"images\": [\n"
            "          {\n"
            "            \"name\": \"a.jpg\",\n"
            "            \"size\": null\n"
            "          }\n"
            "        ]\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"files\": []\n"
            "}");

  BundleProject project;
  project.project_id = "p";
  // Inserted as "b" then "a"; the std::map member sorts them, so the expected text has "a" first.
  project.chunk_reconstruction_info = {{"b", json::object()}, {"a", 1}};
  EXPECT_EQ(project.to_pretty_json().value(),
            "{\n"
            "  \"projectId\": \"p\",\n"
            "  \"projectName\": \"\",\n"
            "  \"projectCreateUnixTimestamp\": 0,\n"
            "  \"projectLastModifiedUnixTimestamp\": 0,\n"
            "  \"tags\": [],\n"
            "  \"chunkIdList\": [],\n"
            "  \"selectedChunkIdList\": [],\n"
            "  \"chunkReconstructionInfo\": {\n"
            "    \"a\": 1,\n"
            "    \"b\": {}\n"
            "  },\n"
            "  \"pipelineSchemaName\": null,\n"
            "  \"pipelineEnabled\": false,\n"
            "  \"pipelineSchema\": null\n"
            "}");
}

}  // namespace
}  // namespace corvane::common
