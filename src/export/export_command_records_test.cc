/*
 * Checks the JSON text of the payloads and the arithmetic of the percentages. The tracker tests
 * build a request with a given number of point cloud entries, drive an `ExportProgress` against a
 * recording app handle and compare the captured payloads, so they cover the step count, the
 * rounding and the serialization together.
 */
#include "src/export/export_command_records.h"

#include <gtest/gtest.h>

#include <memory>

#include "src/common/app_handle_testing.h"

namespace corvane::exports {
namespace {

TEST(ExportCommandRecordsTest, PayloadsKeepTheirKeyOrderAndNulls) {
  // An empty list stays `[]` while an absent path becomes null; comparing the exact text also
  // fixes the key order.
  EXPECT_EQ((ExportResult{.export_folder = "/d/CORVANE_EXPORT_x",
                          .exported_files = {},
                          .pdf_path = std::nullopt,
                          .report_sections_omitted = {}})
                .serialize(),
            R"({"exportFolder":"/d/CORVANE_EXPORT_x","exportedFiles":[],"pdfPath":null,)"
            R"("reportSectionsOmitted":[]})");
  EXPECT_EQ((ExportResult{.export_folder = "/e",
                          .exported_files = {"a.ply", "tiles/tileset.json"},
                          .pdf_path = "/e/report/r.pdf",
                          .report_sections_omitted = {"cameras"}})
                .serialize(),
            R"({"exportFolder":"/e","exportedFiles":["a.ply","tiles/tileset.json"],)"
            R"("pdfPath":"/e/report/r.pdf","reportSectionsOmitted":["cameras"]})");
  EXPECT_EQ((ExportProgressEvent{"progress.done", std::nullopt, 100}).serialize(),
            R"({"stageKey":"progress.done","format":null,"percent":100})");
  EXPECT_EQ((ExportProgressEvent{"export.dsm", "geotiff", 7}).serialize(),
            R"({"stageKey":"export.dsm","format":"geotiff","percent":7})");
}

TEST(ExportCommandRecordsTest, ReprojectionProgressScalesOntoTheRest) {
  struct Case {
    double start, p;
    int expected;
  };
  // With start 70 and p 200 the result is 70 + 30 * 2 = 130: values over 100 are allowed here, and
  // the bounds are 0 and 255, as the -10 and 1000 cases show.
  const Case cases[] = {
      {0, 0, 0}, {0, 50, 50}, {50, 50, 75}, {25, 1, 26}, {33, 50, 67},  // 66.5 rounds up
      {100, 100, 100}, {70, 200, 130}, {0, 1000, 255}, {0, -10, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reprojection_percent(c.start, c.p), c.expected) << c.start << " " << c.p;
  }
}

common::ExportRequest request_with(std::size_t clouds, bool report) {
  common::ExportRequest request;
  request.point_cloud.assign(clouds, common::PointCloudFormat::kLas);
  // The first entry becomes PLY and the rest stay LAS, so 3 entries hold a duplicate and still 2
  // distinct formats.
  if (clouds > 1) request.point_cloud.front() = common::PointCloudFormat::kPly;
  if (report) request.report = common::ExportReportOptions{};
  return request;
}

std::vector<std::string> step_percents(const common::ExportRequest& request, int steps) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  ExportProgress progress(app, request);
  // The tracker doesn't check the key or format against the request, so one fixed pair serves for
  // all steps.
  for (int i = 0; i < steps; ++i) progress.step("export.pointCloudSparse", "ply");
  return app->Payloads("export_progress");
}

TEST(ExportCommandRecordsTest, StepsReportTheShareBeforeThem) {
  struct Case {
    std::size_t clouds;
    bool report;
    std::vector<int> percents;
  };
  // Two distinct cloud formats are four steps (sparse and dense each).
  const Case cases[] = {
      {2, false, {0, 25, 50, 75}},
      {2, true, {0, 18, 35, 53}},
      {3, false, {0, 25}},  // "ply", "las", "las": two distinct formats, four steps
  };
  // With a report the weight is 0.7 and the total 4, so a step adds 17.5: 17.5, 35 and 52.5 round
  // to 18, 35 and 53.
  for (const Case& c : cases) {
    const auto payloads =
        step_percents(request_with(c.clouds, c.report), static_cast<int>(c.percents.size()));
    // A wrong count ends the test here, before the loop could index past `percents`.
    ASSERT_EQ(payloads.size(), c.percents.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      EXPECT_EQ(payloads[i], R"({"stageKey":"export.pointCloudSparse","format":"ply","percent":)" +
                                 std::to_string(c.percents[i]) + "}");
    }
  }
}

TEST(ExportCommandRecordsTest, TheReportFillsWhatTheProductsLeave) {
  auto app = std::make_shared<common::RecordingAppHandle>();
  ExportProgress with_products(app, request_with(2, true));
  EXPECT_DOUBLE_EQ(with_products.weight(), 0.7);
  // The products own 0 to 70, so half of the report gives 70 + 30 * 0.5 = 85.
  with_products.report("progress.collecting", 0);
  with_products.report("progress.compiling", 50);
  with_products.report("progress.done", 100);
  ExportProgress alone(app, request_with(0, true));
  EXPECT_DOUBLE_EQ(alone.weight(), 0.0);
  // Without steps the total is held at 1, and weight 0 leaves the whole scale to the report: 45
  // stays 45.
  EXPECT_EQ(alone.total(), 1u);
  alone.report("progress.rasters", 45);
  EXPECT_EQ(app->Payloads("export_progress"),
            (std::vector<std::string>{
                R"({"stageKey":"progress.collecting","format":null,"percent":70})",
                R"({"stageKey":"progress.compiling","format":null,"percent":85})",
                R"({"stageKey":"progress.done","format":null,"percent":100})",
                R"({"stageKey":"progress.rasters","format":null,"percent":45})",
            }));
}

TEST(ExportCommandRecordsTest, FormatListsAreDistinctInCodeOrder) {
  using common::PointCloudFormat;
  // LAZ is listed first and twice, yet PLY leads the result because it has the lower code.
  EXPECT_EQ(normalized_formats(std::vector{PointCloudFormat::kLaz, PointCloudFormat::kPly,
                                           PointCloudFormat::kLaz}),
            (std::vector{PointCloudFormat::kPly, PointCloudFormat::kLaz}));
}

}  // namespace
}  // namespace corvane::exports
