/*
 * Pins the exact behaviour of the report's helpers: which views are scored, which three count as
 * worst, how a number is spelled, and the serialized text byte for byte. The cases lean on edges
 * such as equal scores, NaN of either sign, an empty view list and quotes in an image name. No
 * training or rendering is run; the reports are built by hand or by Summarize from made-up views.
 */
#include "crates/marrel-process/quality_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace marrel::process {
namespace {

// The ordering cases need this NaN to have a clear sign bit, so that -kNaN is the same value with
// the bit set and sorts at the other end.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(QualityReportTest, SpacedIndices) {
  std::vector<uint64_t> all24(24), every_other(24);
  for (uint64_t i = 0; i < 24; ++i) {
    all24[i] = i;
    every_other[i] = 2 * i;
  }
  // With i * 25 / 24 the last index is 23 * 25 / 24 = 23, so the one view left out is the final
  // one, 24.
  EXPECT_EQ(SpacedViewIndices(25, 24), all24);
  EXPECT_EQ(SpacedViewIndices(48, 24), every_other);
  EXPECT_EQ(SpacedViewIndices(3, 3), (std::vector<uint64_t>{0, 1, 2}));
  // A count of zero gives an empty list, and no index is computed that would divide by zero.
  EXPECT_TRUE(SpacedViewIndices(0, 0).empty());
}

// Reduces a summary to its image names, so a case states only the expected order.
std::vector<std::string> WorstNames(std::vector<ViewQuality> views) {
  std::vector<std::string> names;
  for (const auto& v : Summarize({}, std::move(views)).worst_views) names.push_back(v.image);
  return names;
}

TEST(QualityReportTest, WorstViews) {
  auto v = [](const char* name, float psnr) { return ViewQuality{name, psnr, 0.5f, kNaN, 1}; };
  struct Case {
    std::vector<ViewQuality> views;
    std::vector<std::string> want;
  };
  std::vector<ViewQuality> many;
  // The PSNR is 24 where i % 7 is 6, which among 0 to 24 happens at 6, 13 and 20. These three tie
  // for the lowest place and must come out in input order. The name is copied into the view's
  // string before the temporary from to_string dies.
  for (int i = 0; i < 25; ++i) many.push_back(v(std::to_string(i).c_str(), 30.0f - i % 7));
  const std::vector<Case> cases = {
      {{v("a", kNaN)}, {"a"}},
      {{v("a", 20), v("b", 10)}, {"b", "a"}},
      {{v("a", 20), v("b", 10), v("c", 10)}, {"b", "c", "a"}},
      // A positive NaN sorts after every number.
      {{v("a", kNaN), v("b", 10), v("c", 12)}, {"b", "c", "a"}},
      {{v("a", -kNaN), v("b", 10), v("c", 12)}, {"a", "b", "c"}},
      {many, {"6", "13", "20"}},
  };
  for (const Case& c : cases) EXPECT_EQ(WorstNames(c.views), c.want);
  const QualityReport r = Summarize({}, {v("a", 10), v("b", 20)});
  EXPECT_EQ(r.num_views, 2u);
  EXPECT_FLOAT_EQ(r.psnr, 15);
  // One NaN is enough to make the mean NaN; views without a score are not skipped.
  EXPECT_TRUE(std::isnan(r.lpips));
}

TEST(QualityReportTest, Floats) {
  struct Case {
    double value;
    bool f32;
    const char* want;
  };
  const std::vector<Case> cases = {
      {100, true, "100.0"},     {0.5, true, "0.5"},          {1e-7, true, "1e-7"},
      {-2.5e-6, true, "-2.5e-6"}, {0.0001, true, "0.0001"},  {0, true, "0.0"},
      {1e13, true, "1e13"},     {12.25, false, "12.25"},     {kNaN, true, "null"},
      {std::numeric_limits<double>::infinity(), false, "null"}, {0.1, true, "0.1"},
      {3.0, false, "3.0"},
  };
  // The flag picks the width whose shortest digits are wanted. A float 0.1 widened to double would
  // otherwise print as 0.10000000149011612.
  for (const Case& c : cases) EXPECT_EQ(ReportFloat(c.value, c.f32), c.want) << c.value;
}

TEST(QualityReportTest, Bytes) {
  QualityReport r;
  r.splat_file = "export_300.ply";
  r.iterations = 300;
  r.num_splats = 1234;
  r.sh_degree = 3;
  r.training_seconds = 12.5;
  r.view_set = ViewSet::kTrain;
  r.num_views = 1;
  r.psnr = 25;
  // Widened to double this is about 1.00000001e-7, so the short form expected below appears only
  // when the field is written with float digits.
  r.ssim = 1e-7f;
  r.lpips = kNaN;
  r.mean_alpha = 0.75f;
  EXPECT_EQ(SerializeQualityReport(r),
            "{\n"
            "  \"splat_file\": \"export_300.ply\",\n"
            "  \"iterations\": 300,\n"
            "  \"num_splats\": 1234,\n"
            "  \"sh_degree\": 3,\n"
            "  \"training_seconds\": 12.5,\n"
            "  \"view_set\": \"train\",\n"
            "  \"num_views\": 1,\n"
            "  \"psnr\": 25.0,\n"
            "  \"ssim\": 1e-7,\n"
            "  \"lpips\": null,\n"
            "  \"lpips_net\": \"vgg\",\n"
            "  \"mean_alpha\": 0.75,\n"
            "  \"worst_views\": []\n"
            "}");
  r.worst_views = {{"images/a \"b\".png", 25, 0.5f, kNaN, 1}, {"c.png", 26, 0.25f, 0.125f, 0.5f}};
  // The list is the last key of the object, so the tail from its name also checks the closing
  // brace and the missing final line feed.
  EXPECT_EQ(SerializeQualityReport(r).substr(SerializeQualityReport(r).find("\"worst_views\"")),
            "\"worst_views\": [\n"
            "    {\n"
            "      \"image\": \"images/a \\\"b\\\".png\",\n"
            "      \"psnr\": 25.0,\n"
            "      \"ssim\": 0.5,\n"
            "      \"lpips\": null,\n"
            "      \"mean_alpha\": 1.0\n"
            "    },\n"
            "    {\n"
            "      \"image\": \"c.png\",\n"
            "      \"psnr\": 26.0,\n"
            "      \"ssim\": 0.25,\n"
            "      \"lpips\": 0.125,\n"
            "      \"mean_alpha\": 0.5\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace marrel::process
