/*
 * Covers the codebook from its edge cases to a large input. A table of small inputs pins the end
 * entries and labels for equal, infinite and NaN values, the next tests check the filling of
 * unused entries and the nearest-entry rule, and the last calls the clustering directly with
 * sorted values.
 */
#include "sfmkit/exe/splat/sog_codebook.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace sfmkit {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

TEST(ScalarCodebookTest, Cases) {
  struct Case {
    const char* name;
    std::vector<float> values;
    float first, last;            // codebook entries 0 and 255
    std::vector<uint8_t> labels;  // of `values`
  };
  // Labels of 254 and 255 come from the repeated largest centre. With both infinities the table is
  // -19, 1, 3, ..., 3, 23: the value 3 passes every midpoint of 3 and stops at 254, because 3 is
  // below (3 + 23) / 2 = 13.
  const Case cases[] = {
      {"all equal", {2.5f, 2.5f, 2.5f}, 2.5f, 2.5f, {0, 0, 0}},
      {"empty after NaN", {kNan, kNan}, 0.f, 0.f, {0, 0}},
      {"two values", {0.f, 1.f}, 0.f, 1.f, {0, 255}},
      {"low infinity", {-kInf, 1.f, 3.f}, -19.f, 3.f, {0, 1, 255}},
      {"both infinities", {-kInf, 1.f, 3.f, kInf}, -19.f, 23.f, {0, 1, 254, 255}},
      {"only high infinity", {kInf, kInf}, 20.f, 20.f, {255, 255}},
      {"only low infinity", {-kInf}, -20.f, -20.f, {0}},
      {"NaN among values", {0.f, kNan, 1.f}, 0.f, 1.f, {0, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScalarCodebook book = BuildScalarCodebook({c.values}, 0.5);
    ASSERT_EQ(book.codebook.size(), 256u);
    EXPECT_EQ(book.codebook.front(), c.first);
    EXPECT_EQ(book.codebook.back(), c.last);
    EXPECT_TRUE(std::is_sorted(book.codebook.begin(), book.codebook.end()));
    EXPECT_EQ(book.labels.at(0), c.labels);
  }
}

TEST(ScalarCodebookTest, TwoValuesFillTheTopWithTheLargestCentre) {
  // Two channels of one value each must share a single table, yet keep separate label lists.
  const ScalarCodebook book = BuildScalarCodebook({{0.f}, {1.f}}, 0.5);
  EXPECT_EQ(book.codebook[0], 0.f);
  for (int i = 1; i < 256; ++i) ASSERT_EQ(book.codebook[i], 1.f);
  EXPECT_EQ(book.labels[0][0], 0);
  EXPECT_EQ(book.labels[1][0], 255);
}

TEST(ScalarCodebookTest, ManyValuesLabelTheNearestEntry) {
  std::vector<float> values;
  for (int i = 0; i < 5000; ++i) values.push_back(std::sin(i * 0.37f) * std::exp(i % 7 * 0.3f));
  const ScalarCodebook book = BuildScalarCodebook({values}, 0.5);
  std::vector<float> distinct = book.codebook;
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Repeated entries are adjacent in an ascending table, so the count after unique shows how many
  // differ.
  EXPECT_GT(distinct.size(), 200u);
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    const double chosen = std::abs(v - book.codebook[book.labels[0][i]]);
    // The slack is needed because labels are chosen against centres in double precision, while the
    // codebook holds them rounded to float.
    for (float entry : book.codebook) ASSERT_LE(chosen, std::abs(v - entry) + 1e-6) << v;
  }
}

TEST(ScalarCodebookTest, ClusterCentresAreAscendingAndAtMostK) {
  std::vector<float> values = {0, 0, 0, 1, 1, 5, 9, 9};
  const std::vector<double> centres = ClusterScalarsWeighted(values, 3, 0.5);
  ASSERT_EQ(centres.size(), 3u);
  EXPECT_TRUE(std::is_sorted(centres.begin(), centres.end()));
  // Bins follow the ranks here, so equal values can fill several bins; never
  // more centres than populated bins.
  const std::vector<double> many = ClusterScalarsWeighted(values, 10, 0.5);
  // The eight values fill five bins with means 0, 0.5, 1, 5 and 9, so five centres come back
  // although ten were allowed. The second bin holds a 0 and a 1.
  EXPECT_LE(many.size(), values.size());
  EXPECT_NEAR(many.front(), 0.0, 1e-12);
  EXPECT_NEAR(many.back(), 9.0, 1e-12);
}

}  // namespace
}  // namespace sfmkit
