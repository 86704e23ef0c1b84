/*
 * Checks matching and reconstruction progress through tables of input, outcome and, where the read
 * succeeds, written text. The inputs cover objects, arrays, wrong types and wrong lengths.
 */
#include "src/common/progress_records.h"

#include <gtest/gtest.h>

#include "src/common/project_chunk_testing.h"

namespace corvane::common {
namespace {

using testutil::ExpectReadCases;

// The first input has its keys in reverse and an extra "elapsed", yet must be written in
// declaration order without it.
TEST(MatchingProgressTest, ReadsAndWritesInKeyOrder) {
  const std::string kWritten =
      R"({"matching_type":"exhaustive","stage":"matching","stage_idx":1,"num_stages":2,)"
      R"("current":10,"total":100})";
  // Length errors have two wordings: five elements are too few and name the record with its 6
  // fields, seven are too many and ask for "fewer elements in array".
  ExpectReadCases<MatchingProgress>({
      {R"({"total": 100, "current": 10, "num_stages": 2, "stage_idx": 1, "stage": "matching",
           "matching_type": "exhaustive", "elapsed": 3.5})",
       "ok", kWritten},
      {R"(["exhaustive", "matching", 1, 2, 10, 100])", "ok", kWritten},
      {R"({"matching_type": "exhaustive", "stage": "matching", "stage_idx": 1, "num_stages": 2,
           "current": 10})",
       "missing field `total`"},
      {R"({"matching_type": "exhaustive", "stage": "matching", "stage_idx": 1, "num_stages": 2,
           "current": 10.0, "total": 100})",
       "invalid type: floating point `10.0`, expected u32"},
      {R"({"matching_type": null, "stage": "m", "stage_idx": 1, "num_stages": 2,
           "current": 1, "total": 1})",
       "invalid type: null, expected a string"},
      {R"(["exhaustive", "matching", 1, 2, 10])",
       "invalid length 5, expected struct MatchingProgress with 6 elements"},
      {R"(["exhaustive", "matching", 1, 2, 10, 100, 0])",
       "invalid length 7, expected fewer elements in array"},
      {R"("matching")", "invalid type: string \"matching\", expected struct MatchingProgress"},
  });
}

// Near misses of a key count as unknown keys. "Stage" and "sfm_type " with a trailing blank are
// skipped although their numbers would be invalid for text fields, and "Sfm_type" does not stand
// in for the required "sfm_type".
TEST(ReconstructionProgressTest, MatchesKeysExactly) {
  // The middle part shared by both expected texts, with its closing comma so that "progress" can
  // follow directly.
  const std::string kFields = R"("stage":"merge","stage_idx":2,"num_stages":3,)";
  // "progress" takes the integer 1 but neither the text "0.5" nor null.
  ExpectReadCases<ReconstructionProgress>({
      {R"({"sfm_type": "hierarchical", "stage": "merge", "stage_idx": 2, "num_stages": 3,
           "progress": 1, "done": 4, "total": 4, "Stage": 7, "sfm_type ": 1})",
       "ok", R"({"sfm_type":"hierarchical",)" + kFields + R"("progress":1.0,"done":4,"total":4})"},
      {R"(["global", "merge", 2, 3, 0.25, 1, 4])", "ok",
       R"({"sfm_type":"global",)" + kFields + R"("progress":0.25,"done":1,"total":4})"},
      {R"({"Sfm_type": "hierarchical", "stage": "merge", "stage_idx": 2, "num_stages": 3,
           "progress": 1, "done": 4, "total": 4})",
       "missing field `sfm_type`"},
      {R"({"sfm_type": "h", "stage": "merge", "stage_idx": 2, "num_stages": 3,
           "progress": "0.5", "done": 4, "total": 4})",
       "invalid type: string \"0.5\", expected f64"},
      {R"({"sfm_type": "h", "stage": "merge", "stage_idx": 2, "num_stages": 3,
           "progress": null, "done": 4, "total": 4})",
       "invalid type: null, expected f64"},
      {R"({"sfm_type": "h", "stage": "merge", "stage_idx": 2, "num_stages": 3,
           "progress": 0.5, "done": -1, "total": 4})",
       "invalid value: integer `-1`, expected u32"},
      {R"(["global", "merge", 2, 3, 0.25, 1])",
       "invalid length 6, expected struct ReconstructionProgress with 7 elements"},
  });
}

}  // namespace
}  // namespace corvane::common
