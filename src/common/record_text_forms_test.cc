// How records that other modules own look as text: a device type as a JSON
// value, the report language a request leaves out, the reading of the
// engine's merge summary and the manifest's last two lists.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/common/export_report_records.h"
#include "src/common/package_manifest.h"
#include "src/common/project_chunk.h"
#include "src/common/tagged_records.h"

namespace corvane::common {
namespace {

// The report language of a request, or its reading error.
std::string Language(const char* text) {
  // A language and a reading error both come back as one string, so the table can check either
  // with a plain comparison; the "error: " prefix keeps the two apart.
  auto options = ExportReportOptions::from_json_text(text);
  return options ? options->language : "error: " + options.error();
}

// A merge summary as "images points", or its reading error.
std::string Merge(const char* text) {
  // parse throws on text that is not JSON, so every text in the table has to be well formed; what
  // comes back as "error: ..." is then the record's own refusal of its members.
  auto summary = ReconstructionSummary::from_json_value(nlohmann::json::parse(text));
  if (!summary) return "error: " + summary.error();
  // get_if gives null when the event holds another alternative, so the counts are read only after
  // the phase has been settled.
  const auto* merged = std::get_if<MergeComplete>(&summary->event);
  if (merged == nullptr) return "another phase";
  return std::to_string(merged->total_images_registered) + " " +
         std::to_string(merged->total_points3d);
}

// The indented manifest from its "segments" member on.
std::string ManifestTail(const BundleManifest& manifest) {
  const std::string text = manifest.to_pretty_json().value();
  // If the member is missing, find returns npos and substr throws, so the test fails instead of
  // comparing some other stretch of text.
  return text.substr(text.find("  \"segments\""));
}

// Puts the matcher's answer into words: 0 and 1 are the positions of the two counts, and any other
// answer means the key is skipped.
std::string Key(std::string_view key) {
  switch (MergeComplete::field_from_key(key)) {
    case 0:
      return "total_images_registered";
    case 1:
      return "total_points3D";
    default:
      return "ignore";
  }
}

TEST(RecordTextFormsTest, EdgeCases) {
  // The outcome is a closure, so nothing is read or printed until the loop at the end calls it;
  // "what" labels the case in a failure message.
  struct Case {
    std::string what;
    std::function<std::string()> outcome;
    std::string expected;
  };
  // The last case captures this manifest by reference, so it has to outlive the table. Members not
  // set here keep their defaults, which is why the expected text shows an mtime of 0.
  BundleManifest one;
  one.segments.emplace_back();
  one.segments[0].chunk_id = "c";
  one.files.push_back({});
  one.files[0].path = "a/b.bin";
  one.files[0].size = 3;
  const std::vector<Case> cases = {
      {"device types in order",
       [] {
         std::string text;
         for (DeviceType type : {DeviceType::kRgbDrone, DeviceType::kRgbCamera,
                                 DeviceType::kRgbSphere, DeviceType::kRgbFisheye}) {
           // dump keeps the JSON quotes, and a blank follows each name, including the last one;
           // the expected text therefore ends in a blank.
           text += enum_to_json_value(type).dump() + " ";
         }
         return text;
       },
       R"("rgbDrone" "rgbCamera" "rgbSphere" "rgbFisheye" )"},
      {"fisheye is ten characters",
       [] { return std::to_string(enum_to_json_value(DeviceType::kRgbFisheye).get<std::string>().size()); },
       "10"},
      {"language left out of the object", [] { return Language(R"({"projectName":"p","title":"t"})"); },
       "en"},
      {"language given", [] { return Language(R"({"projectName":"p","title":"t","language":"de"})"); },
       "de"},
      {"language null",
       [] { return Language(R"({"projectName":"p","title":"t","language":null})"); },
       "error: invalid type: null, expected a string"},
      {"language a number", [] { return Language(R"({"projectName":"p","title":"t","language":7})"); },
       "error: invalid type: integer `7`, expected a string"},
      {"array of five", [] { return Language(R"(["p","t",null,{"company":{}},null])"); }, "en"},
      {"array of six", [] { return Language(R"(["p","t",null,{"company":{}},null,"fr"])"); }, "fr"},
      {"merge summary",
       [] { return Merge(R"({"phase":"merge_complete","total_images_registered":20,"total_points3D":900})"); },
       "20 900"},
      {"keys the other way round, an extra key",
       [] {
         // The two adjacent raw literals join into one text. The phase comes after a count and a
         // nested unknown member, so neither order nor extra keys may matter.
         return Merge(R"({"total_points3D":900,"extra":{"a":[1,null]},"phase":"merge_complete",)"
                      R"("total_images_registered":20})");
       },
       "20 900"},
      {"last letter in lower case",
       [] { return Merge(R"({"phase":"merge_complete","total_images_registered":20,"total_points3d":900})"); },
       "error: missing field `total_points3D`"},
      {"both missing: images first", [] { return Merge(R"({"phase":"merge_complete"})"); },
       "error: missing field `total_images_registered`"},
      {"images beyond 32 bits",
       [] {
         // 4294967296 is 2^32, one more than the largest 32-bit value, so the image count is
         // refused.
         return Merge(R"({"phase":"merge_complete","total_images_registered":4294967296,)"
                      R"("total_points3D":1})");
       },
       "error: invalid value: integer `4294967296`, expected u32"},
      {"points beyond 32 bits",
       [] {
         // The same number is accepted as a point count, because that field is 64 bits wide.
         return Merge(R"({"phase":"merge_complete","total_images_registered":1,)"
                      R"("total_points3D":4294967296})");
       },
       "1 4294967296"},
      {"negative points",
       [] { return Merge(R"({"phase":"merge_complete","total_images_registered":1,"total_points3D":-1})"); },
       "error: invalid value: integer `-1`, expected u64"},
      {"points with a decimal point",
       [] { return Merge(R"({"phase":"merge_complete","total_images_registered":1,"total_points3D":2.0})"); },
       "error: invalid type: floating point `2.0`, expected u64"},
      {"key matcher",
       [] {
         // Matching is exact: a lower-case d or a leading blank is enough to miss. "phase" selects
         // the alternative and is not a field of the record, so it is ignored too.
         return Key("total_points3D") + " " + Key("total_images_registered") + " " +
                Key("total_points3d") + " " + Key(" total_points3D") + " " + Key("phase");
       },
       "total_points3D total_images_registered ignore ignore ignore"},
      {"empty lists on one line", [] { return ManifestTail(BundleManifest{}); },
       "  \"segments\": [],\n  \"files\": []\n}"},
      {"one element each, four blanks deeper",
       [&one] {
         // Keeps the text up to the line end after "chunkId" and resumes at "files". The segment's
         // remaining members are cut out and replaced by " ... ", so this case does not depend on
         // them.
         const std::string tail = ManifestTail(one);
         return tail.substr(0, tail.find('\n', tail.find("\"chunkId\""))) + " ... " +
                tail.substr(tail.find("  \"files\""));
       },
       "  \"segments\": [\n    {\n      \"chunkId\": \"c\", ... "
       "  \"files\": [\n    {\n      \"path\": \"a/b.bin\",\n      \"size\": 3,\n"
       "      \"mtime\": 0\n    }\n  ]\n}"},
  };
  // EXPECT_EQ records a mismatch and goes on, so one run reports every case that differs.
  for (const Case& c : cases) EXPECT_EQ(c.outcome(), c.expected) << c.what;
}

}  // namespace
}  // namespace corvane::common
