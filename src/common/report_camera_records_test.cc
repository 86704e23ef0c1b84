/*
 * Checks the written form of the camera records against a stored text. TwoCameras builds one fully
 * filled entry and one sparse entry; the test writes each into an ordered JSON value, gathers them
 * in an array and compares the indented print with report_cameras.json. A change to a value, a key
 * or the order of the keys therefore needs the same change in that file.
 */
#include "src/common/report_camera_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "src/common/json_text.h"
#include "src/common/project_chunk_testing.h"

namespace corvane::common {
namespace {

// A calibrated camera whose residuals are rated poor, on a grid of two by
// two cells with one empty cell and one direction with a NaN component;
// and a camera without residual statistics.
std::vector<ReportCameraEntry> TwoCameras() {
  ReportCameraEntry rated;
  rated.camera_id = 1;
  rated.make_model = "DJI FC6310";
  rated.resolution = "5472 \xc3\x97 3648";
  rated.sensor_size = "13.2 \xc3\x97 8.8 mm";
  rated.image_count = 1204;
  rated.image_count_display = "1,204";
  rated.family_key = "camera.family.brown";
  // The leading {} initialises the JsonRecord base. The minus sign is a literal of its own because
  // a hex escape takes in all hex digits that follow, and "\x921" would be read as one character.
  rated.parameters = {
      {{},
       "param.f",
       "3,650.1",
       "3,648.2",
       "\xe2\x88\x92"
       "1.9",
       "\xe2\x88\x92"
       "0.05 %"},
      {{}, "param.k1", std::nullopt, "0.012", std::nullopt, std::nullopt},
  };
  ReportResidualSummary residuals;
  residuals.camera_id = 1;
  residuals.rms = "1.42 px";
  residuals.median = "1.1 px";
  residuals.p95 = "2.9 px";
  residuals.p99 = "4.0 px";
  residuals.observation_count = "52,311";
  residuals.quality_class = QualityClass::kPoor;
  // The centres of two equal cells per axis: 5472 / 4 = 1368 and 3 * 1368 = 4104, likewise 912 and
  // 2736 for the height of 3648.
  residuals.grid.xs = {1368.0, 4104.0};
  residuals.grid.ys = {912.0, 2736.0};
  residuals.grid.directions = {{std::array{0.5, -0.25}, std::nullopt},
                               {std::array{std::nan(""), 0.25}, std::array{-1.0, 0.0}}};
  // An empty cell and a NaN are different values here, yet both have to be written as null. The
  // first cell's 0.56 is the rounded length of (0.5, -0.25).
  residuals.grid.magnitudes = {{0.56, std::nullopt}, {std::nan(""), 1.0}};
  residuals.grid.max_magnitude = 1.0;
  residuals.grid.max_magnitude_label = "1.00 px";
  residuals.grid.arrow_scale = 250.0;
  residuals.grid.arrow_scale_label =
      "\xc3\x97"
      "250";
  residuals.grid.image_width = 5472;
  residuals.grid.image_height = 3648;
  rated.residuals = residuals;

  ReportCameraEntry bare;
  bare.camera_id = 2;
  bare.resolution = "4000 \xc3\x97 3000";
  bare.image_count = 3;
  bare.image_count_display = "3";
  return {rated, bare};
}

TEST(ReportCameraEntryTest, WrittenIndentedAsInTheReportModel) {
  nlohmann::ordered_json cameras = nlohmann::ordered_json::array();
  for (const ReportCameraEntry& camera : TwoCameras()) {
    nlohmann::ordered_json entry;
    // A failed write stops the test before a half-filled entry joins the array.
    ASSERT_TRUE(camera.write_json(entry).has_value());
    cameras.push_back(std::move(entry));
  }
  EXPECT_EQ(PrintJson(cameras, JsonLayout::kIndented) + "\n",
            testutil::TestDataText("report_cameras.json"));
}

}  // namespace
}  // namespace corvane::common
