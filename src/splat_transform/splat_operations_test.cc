/*
 * Pins down the texts and JSON that the splat operations expose: error messages and codes, output
 * paths, result records and conversion options. The checks compare whole strings, so a change of
 * wording, key order or number format shows up as a failure. No tool is started; errors and
 * records are built in place or parsed from JSON literals.
 */
#include "src/splat_transform/splat_operations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/common/json_text.h"

namespace corvane::splat_transform {
namespace {

using Kind = SplatTransformError::Kind;
using common::SplatOutputFormat;

// The display text and the record of every kind.
TEST(SplatTransformError, TextsAndRecords) {
  // The system error is ENOENT, which is where "No such file or directory (os error 2)" in the
  // last row comes from.
  process::SubprocessError spawn{
      process::SubprocessError::Kind::kSpawnError,
      process::IoError::FromSystem(std::make_error_code(std::errc::no_such_file_or_directory)),
      {},
      "",
      "",
      ""};
  struct Case {
    SplatTransformError error;
    std::string text;
    std::string code;
  };
  // Five kinds share the code 29STE, so the code alone does not tell them apart; the text does.
  // kNoResult and kCancelled have fixed texts and need no detail, while kRunner takes its text
  // from the subprocess error. Later checks pick rows 2 and 4 by index, so add new rows at the
  // end.
  const std::vector<Case> cases = {
      {{Kind::kSidecarNotFound, "/opt/st", {}},
       "splat-transform sidecar not found: /opt/st",
       "11STE"},
      {{Kind::kPreparation, "cannot create /o: denied", {}},
       "failed to prepare the job: cannot create /o: denied",
       "29STE"},
      {{Kind::kInvalidJob, "merge needs at least one input", {}},
       "invalid job: merge needs at least one input",
       "15STE"},
      {{Kind::kNoGpu, "no adapter", {}}, "GPU unavailable: no adapter", "21STE"},
      {{Kind::kGpuFailure, "device lost", {}}, "GPU failure: device lost", "25STE"},
      {{Kind::kInputUnreadable, "/a.ply does not exist", {}},
       "input could not be read: /a.ply does not exist",
       "27STE"},
      {{Kind::kToolFailure, "bad header", {}}, "splat-transform failed: bad header", "29STE"},
      {{Kind::kNoResult, "", {}}, "splat-transform exited without reporting a result", "29STE"},
      {{Kind::kCancelled, "", {}}, "operation cancelled by the user", "29STE"},
      {{Kind::kRunner, "", spawn},
       "Failed to spawn subprocess: No such file or directory (os error 2)",
       "29STE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    const common::FrontendErrorMessage record =
        c.error.into_frontend_error(common::ErrorContext::kSplatConversion);
    EXPECT_EQ(record.error_code, c.code) << c.text;
    EXPECT_TRUE(record.is_fatal);
    EXPECT_FALSE(record.is_warning);
    EXPECT_EQ(record.user_friendly_context, "Splat Conversion");
    EXPECT_EQ(record.context_code, "splatConversion");
    // Only the GPU failure, 25STE, carries a parameter: the detail that its user message quotes.
    EXPECT_EQ(record.params.size(), c.code == "25STE" ? 1u : 0u) << c.text;
  }
  // Row 4 is the GPU failure. Comparing the full text fixes the key order as well as the values.
  EXPECT_EQ(cases[4].error.into_frontend_error(common::ErrorContext::kSplatConversion).serialize(),
            R"({"isFatal":true,"isWarning":false,"userFriendlyMessage":"The GPU failed while )"
            R"(processing the splat, so the operation was stopped rather than write a corrupted )"
            R"(result. Details: device lost","userFriendlyContext":"Splat Conversion",)"
            R"("errorCode":"25STE","params":{"detail":"device lost"},)"
            R"("contextCode":"splatConversion"})");
  // Row 2 is the invalid job. Its user message leaves out the detail "merge needs at least one
  // input" and points to the logs instead.
  EXPECT_EQ(cases[2]
                .error.into_frontend_error(common::ErrorContext::kSplatConversion)
                .user_friendly_message,
            "The splat operation was rejected as invalid. Please check the logs for details.");
}

TEST(SplatOperations, OutputNamePerFormat) {
  // The two folder formats put a fixed file name into a folder named after the stem, so there the
  // stem shows up in the folder and not in the file.
  const std::vector<std::pair<SplatOutputFormat, std::string>> cases = {
      {SplatOutputFormat::kSog, "/out/s.sog"},
      {SplatOutputFormat::kSogUnbundled, "/out/s_sog/meta.json"},
      {SplatOutputFormat::kStreamedSog, "/out/s_sog_stream/lod-meta.json"},
      {SplatOutputFormat::kCompressedPly, "/out/s.compressed.ply"},
      {SplatOutputFormat::kVoxel, "/out/s.voxel.json"},
      {SplatOutputFormat::kHtml, "/out/s.html"},
  };
  for (const auto& [format, path] : cases) EXPECT_EQ(output_name("/out", "s", format), path);
}

TEST(SplatRecords, ResultsWrittenInKeyOrderAndRead) {
  CleanResult clean;
  clean.input = "/a.ply";
  clean.output = "/b.ply";
  clean.input_gaussians = 1000;
  clean.output_gaussians = 1250;
  // More gaussians out than in gives a negative count, 1000 - 1250 = -250, which the signed field
  // has to write and read back unchanged.
  clean.removed_gaussians = -250;
  EXPECT_EQ(clean.to_json().value(),
            R"({"input":"/a.ply","output":"/b.ply","inputGaussians":1000,)"
            R"("outputGaussians":1250,"removedGaussians":-250,"usedGpu":false})");
  // Read back with an extra key, which is dropped.
  auto value = nlohmann::json::parse(clean.to_json().value());
  // Equality with the original record shows that the unknown key neither fails the read nor alters
  // a field.
  value["extra"] = 1;
  EXPECT_EQ(CleanResult::from_json_value(value).value(), clean);
  // The same JSON now breaks the unsigned range; the read reports the value and the expected type
  // instead of wrapping it round.
  value["inputGaussians"] = -1;
  EXPECT_EQ(CleanResult::from_json_value(value).error(),
            "invalid value: integer `-1`, expected u64");

  // 256 is one above the largest u8, 255, so this tests the upper bound where the case before
  // tested the lower one.
  const auto info = SplatFileInfo::from_json_value(nlohmann::json::parse(
      R"({"input":"/a.sog","format":"sog","gaussian":true,"numGaussians":5,"numLods":1,)"
      R"("lodCounts":[5],"shBands":256,"layers":[]})"));
  EXPECT_EQ(info.error(), "invalid value: integer `256`, expected u8");
}

TEST(OutputOptions, ReadFromTheArgumentAndWrittenWithOnlyTheSetKeys) {
  // Three keys test three rules: a null "iterations" counts as not set, the unknown "x" is
  // dropped, and the nested viewer settings pass through unchanged.
  const auto read = common::OutputOptions::from_json_value(nlohmann::json::parse(
      R"({"unbundled":true,"iterations":null,"viewerSettingsJson":{"b":[1,2]},"x":7})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(common::PrintJson(read->job_json()),
            R"({"unbundled":true,"viewerSettingsJson":{"b":[1,2]}})");
  // With nothing set the job JSON is an empty object: no defaults are written out.
  EXPECT_EQ(common::PrintJson(common::OutputOptions{}.job_json()), "{}");
  EXPECT_EQ(common::OutputOptions::from_json_value(nlohmann::json::parse(R"({"lodChunkCount":-2})"))
                .error(),
            "invalid value: integer `-2`, expected u32");
}

}  // namespace
}  // namespace corvane::splat_transform
