/*
 * Pins the default values of the SIFT extraction and matching options and the verdict and message
 * of their Check(). Each table row edits freshly defaulted options, runs Check() and compares the
 * captured error lines with the expected text. Because the other fields keep their defaults, a
 * row's result comes from its own edit; the unchanged first row of each table proves that the
 * defaults pass. The expected texts quote the checked expression and both operands, so renaming a
 * field or rewriting a condition has to be followed here.
 */
#include "sfmkit/feature/sift.h"

#include <functional>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

template <typename Options>
struct Case {
  std::function<void(Options*)> change;
  // Empty: the check passes without a message.
  std::string message;
};

// Options must be named at the call: it cannot be deduced from a braced list of lambdas.
template <typename Options>
void ExpectCases(const std::vector<Case<Options>>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Options options;
    cases[i].change(&options);
    // Starts capturing after the edit, so the lines belong to this row's Check() alone.
    testutil::LogCapture log;
    const bool ok = options.Check();
    const std::vector<std::string> lines = log.Errors();
    if (cases[i].message.empty()) {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_FALSE(ok);
      // Check() must log one line and no second one. ASSERT leaves the function here, since
      // lines[0] does not exist when nothing was logged.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], cases[i].message);
    }
  }
}

TEST(SiftOptions, Defaults) {
  const SiftExtractionOptions extraction;
  EXPECT_EQ(extraction.gpu_index, "-1");
  EXPECT_EQ(extraction.max_image_size, 3200);
  EXPECT_EQ(extraction.max_num_features, 8192);
  EXPECT_EQ(extraction.octave_resolution, 3);
  // Exact equality holds for a double field; a float one would fail, as 0.01f widened to double is
  // not 0.01.
  EXPECT_EQ(extraction.peak_threshold, 0.01);
  EXPECT_EQ(extraction.edge_threshold, 10.0);
  EXPECT_EQ(extraction.sphere_max_latitude_deg, 80.0);
  EXPECT_EQ(extraction.max_num_orientations, 2);
  EXPECT_TRUE(extraction.domain_size_pooling);
  EXPECT_EQ(extraction.normalization, SiftExtractionOptions::Normalization::L1_ROOT);
  EXPECT_EQ(static_cast<int>(SiftExtractionOptions::Normalization::L2), 1);
  const SiftMatchingOptions matching;
  EXPECT_EQ(matching.gpu_index, "-1");
  EXPECT_EQ(matching.max_ratio, 0.8);
  EXPECT_EQ(matching.max_distance, 0.7);
  EXPECT_TRUE(matching.cross_check);
  EXPECT_EQ(matching.max_num_matches, 32768);
  EXPECT_FALSE(matching.guided_matching);
  EXPECT_EQ(matching.max_num_image1_features, 0);
}

TEST(SiftOptions, ExtractionCheck) {
  // One unparsable element empties the whole list, so "0,a" counts 0 elements like "" and "a", not
  // 1.
  const std::string size_rule =
      "Check failed: CSVToVector<int>(gpu_index).size() > 0 (0 vs. 0)";
  ExpectCases<SiftExtractionOptions>({
      {[](auto*) {}, ""},
      {[](auto* o) { o->gpu_index = "0;1"; }, ""},
      {[](auto* o) { o->sphere_max_latitude_deg = 90.0; }, ""},
      {[](auto* o) {
         // Neither a negative thread count nor L2 is refused.
         o->num_threads = -8;
         o->normalization = SiftExtractionOptions::Normalization::L2;
       },
       ""},
      {[](auto* o) { o->gpu_index = ""; }, size_rule},
      {[](auto* o) { o->gpu_index = "a"; }, size_rule},
      {[](auto* o) { o->gpu_index = "0,a"; }, size_rule},
      {[](auto* o) { o->max_image_size = 0; },
       "Check failed: max_image_size > 0 (0 vs. 0)"},
      {[](auto* o) { o->max_num_features = -1; },
       "Check failed: max_num_features > 0 (-1 vs. 0)"},
      {[](auto* o) { o->octave_resolution = 0; },
       "Check failed: octave_resolution > 0 (0 vs. 0)"},
      {[](auto* o) { o->peak_threshold = 0; },
       "Check failed: peak_threshold > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto* o) { o->edge_threshold = -1.5; },
       "Check failed: edge_threshold > 0.0 (-1.500000 vs. 0.000000)"},
      {[](auto* o) { o->sphere_max_latitude_deg = 0; },
       "Check failed: sphere_max_latitude_deg > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto* o) { o->sphere_max_latitude_deg = 90.000001; },
       "Check failed: sphere_max_latitude_deg <= 90.0 (90.000001 vs. 90.000000)"},
      {[](auto* o) { o->max_num_orientations = 0; },
       "Check failed: max_num_orientations > 0 (0 vs. 0)"},
  });
}

TEST(SiftOptions, MatchingCheck) {
  ExpectCases<SiftMatchingOptions>({
      {[](auto*) {}, ""},
      {[](auto* o) {
         o->cross_check = false;
         o->guided_matching = true;
         // Unlike max_num_matches, this field may be negative.
         o->max_num_image1_features = -4;
       },
       ""},
      {[](auto* o) { o->gpu_index = " ; "; },
       "Check failed: CSVToVector<int>(gpu_index).size() > 0 (0 vs. 0)"},
      {[](auto* o) { o->max_ratio = 0; },
       "Check failed: max_ratio > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto* o) { o->max_distance = 0; },
       "Check failed: max_distance > 0.0 (0.000000 vs. 0.000000)"},
      {[](auto* o) { o->max_num_matches = 0; },
       "Check failed: max_num_matches > 0 (0 vs. 0)"},
  });
}

}  // namespace
}  // namespace sfmkit
