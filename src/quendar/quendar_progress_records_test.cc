// The progress lines of the sparse steps as one table: the text after the
// tag, what the step's handler answers, and the payload it sends.
#include <gtest/gtest.h>

#include "src/common/json_text.h"
#include "src/quendar/quendar_feature_extraction.h"
#include "src/quendar/quendar_matching.h"
#include "src/quendar/quendar_progress.h"
#include "src/quendar/quendar_sparse_reconstruction.h"

namespace corvane::quendar {
namespace {

using Kind = process::LineAnswer::Kind;

// Runs sample texts through the line handlers of feature extraction, matching and mapping and
// checks how they answer: an update with its JSON payload, a parse error, a recognised line that
// sends nothing, or a line the handler does not know. The rows share one loop, so a new case needs
// only a handler, a text, the expected kind and the payload. A second test reads a bundle
// adjustment record and checks the key names it is sent with and its integer range.
TEST(ProgressLineTest, HandlersAndPayloads) {
  const auto extraction = [](std::string_view text) {
    return quendar_feature_extraction::handle_progress_line(text);
  };
  // The matching handler is also told the matching type of the running step. A record of another
  // type, such as the "vocab_tree" row, is recognised but gives no update.
  const auto matching = [](std::string_view text) {
    return handle_matching_progress("exhaustive", text);
  };
  const auto mapping = [](std::string_view text) {
    return quendar_sparse_reconstruction::handle_progress_line(text);
  };
  struct Case {
    std::function<process::LineAnswer(std::string_view)> handler;
    std::string text;
    Kind kind;
    std::string payload;  // the update's JSON text, or a part of the error
  };
  // The number rows sit on type edges: 4294967296 is 2^32, one past the largest u32, and 2.0 is
  // refused because it is not written as an integer. 129 brackets are one level over the limit of
  // 128. A repeated `current_image` is an error for extraction, while matching keeps the last
  // `current`, 5 and not 4. An unknown key is skipped, however deep its value. A mapping progress
  // of 1 is sent as 1.0, since the field is a floating-point number.
  const std::vector<Case> cases = {
      {extraction, R"( {"current_image": 3, "total_images": 10, "features_per_image": 8000})",
       Kind::kUpdate, R"({"current_image":3,"total_images":10,"features_per_image":8000})"},
      {extraction, "{\"current_image\":1,\"total_images\":2,\"features_per_image\":3}  \r\n",
       Kind::kUpdate, R"({"current_image":1,"total_images":2,"features_per_image":3})"},
      {extraction, R"({"current_image":1,"total_images":2,"features_per_image":3} x)",
       Kind::kParseError, "Failed to parse progress JSON: "},
      {extraction, "", Kind::kParseError, "Failed to parse progress JSON: "},
      {extraction, R"({"current_image":1,"total_images":2,"features_per_image":4294967296})",
       Kind::kParseError, "u32"},
      {extraction, R"({"current_image":2.0,"total_images":2,"features_per_image":3})",
       Kind::kParseError, "u32"},
      {extraction, R"({"current_image":1,"current_image":1,"total_images":2,"features_per_image":3})",
       Kind::kParseError, "duplicate field `current_image`"},
      {extraction,
       R"({"extra":{"deep":[1,{"x":null}]},"current_image":1,"total_images":2,"features_per_image":3})",
       Kind::kUpdate, R"({"current_image":1,"total_images":2,"features_per_image":3})"},
      {extraction, std::string(129, '[') + std::string(129, ']'), Kind::kParseError,
       "nesting deeper than 128 levels"},
      {extraction, R"({"current_image":1,"total_images":2})", Kind::kParseError,
       "missing field `features_per_image`"},
      {matching,
       R"({"matching_type":"exhaustive","stage":"match","stage_idx":1,"num_stages":2,"current":4,"current":5,"total":9})",
       Kind::kUpdate,
       R"({"matching_type":"exhaustive","stage":"match","stage_idx":1,"num_stages":2,"current":5,"total":9})"},
      {matching,
       R"({"matching_type":"vocab_tree","stage":"m","stage_idx":1,"num_stages":2,"current":4,"total":9})",
       Kind::kRecognised, ""},
      {matching, R"({"sfm_type":"x"})", Kind::kNotRecognised, ""},
      {matching, R"({"matching_type":"exhaustive","stage":"m"})", Kind::kParseError,
       "Failed to parse progress JSON: "},
      {matching, "[1,2]", Kind::kNotRecognised, ""},
      {mapping,
       R"({"sfm_type":"hierarchical","stage":"register","stage_idx":2,"num_stages":4,"progress":0.9999,"done":3,"total":12})",
       Kind::kUpdate,
       R"({"sfm_type":"hierarchical","stage":"register","stage_idx":2,"num_stages":4,"progress":0.9999,"done":3,"total":12})"},
      {mapping,
       R"({"sfm_type":"h","stage":"s","stage_idx":0,"num_stages":1,"progress":1,"done":0,"total":1})",
       Kind::kUpdate,
       R"({"sfm_type":"h","stage":"s","stage_idx":0,"num_stages":1,"progress":1.0,"done":0,"total":1})"},
      {mapping, R"({"phase":"merge_complete","total_images_registered":120,"total_points3D":5000000000})",
       Kind::kRecognised, ""},
      {mapping, R"({"phase":"hierarchical_start","total_clusters":2,"total_images":9,"total_frames":9})",
       Kind::kRecognised, ""},
      {mapping, R"({"phase":"other"})", Kind::kParseError, "Failed to parse summary JSON: "},
      {mapping, R"({"matching_type":"x"})", Kind::kNotRecognised, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const process::LineAnswer answer = c.handler(c.text);
    // A wrong kind ends the whole test, because the payload checks below would then read the wrong
    // part of the answer.
    ASSERT_EQ(answer.kind, c.kind) << answer.message;
    // Only these two kinds look at the payload, so the rows for the other two leave it empty.
    if (c.kind == Kind::kUpdate) {
      // Compares the exact text, so key order and the spelling of numbers count as well.
      EXPECT_EQ(common::PrintJson(answer.update.payload), c.payload);
    } else if (c.kind == Kind::kParseError) {
      EXPECT_NE(answer.message.find(c.payload), std::string::npos) << answer.message;
    }
  }
}

TEST(ProgressLineTest, BundleAdjustmentIsSentInCamelCase) {
  const auto record = read_progress_text<BundleAdjustmentProgress>(
      R"({"current_ba_iteration": 3, "max_ba_iterations": 50})");
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(common::PrintJson(bundle_adjustment_update(*record).payload),
            R"({"currentBaIteration":3,"maxBaIterations":50})");
  // 2147483648 is 2^31, one past the largest signed 32-bit integer, so the read has to fail and
  // not wrap to a negative count.
  EXPECT_FALSE(
      read_progress_text<BundleAdjustmentProgress>(R"({"current_ba_iteration": 2147483648, "max_ba_iterations": 1})")
          .has_value());
}

}  // namespace
}  // namespace corvane::quendar
