/*
 * Checks how gcp_section turns a chunk's points and last error report into rows, grades and notes.
 * Point builds the surveyed side and Report the error side; a test puts both into
 * ground_control_info, where they are joined by id. Each test then compares the returned section
 * and the notes that the call appended to the list.
 */
#include "src/export/report/model/ground_control.h"

#include <gtest/gtest.h>

namespace corvane::exports::report::model {
namespace {

using common::GcpErrorReportRow;
using common::GroundControlPoint;
using common::QualityClass;

// The id is copied rather than moved into the point because the name is built from it afterwards.
GroundControlPoint Point(std::string id) {
  GroundControlPoint point;
  point.id = id;
  point.name = "Point " + id;
  return point;
}

// The observation count is fixed at 1234 so that the display text needs a thousands separator. The
// triangulation angle is left unset, which a row must show as no text.
GcpErrorReportRow Report(std::string id, bool in_sample, double total) {
  GcpErrorReportRow row;
  row.gcp_id = std::move(id);
  row.in_sample = in_sample;
  row.total_error_meters = total;
  row.num_obs = 1234;
  row.status = "OK";
  return row;
}

TEST(GcpSectionTest, NoPointsOrNoReport) {
  common::ProjectChunk chunk;
  NoteList notes;
  EXPECT_FALSE(gcp_section(chunk, 0.01, notes));
  EXPECT_TRUE(notes.empty());
  // With points but no report rows there is still no section, but now a note carries the number of
  // points as text.
  chunk.georeference_info.ground_control_info.gcp_list = {Point("a"), Point("b")};
  EXPECT_FALSE(gcp_section(chunk, 0.01, notes));
  EXPECT_EQ(notes, (NoteList{note_with_params("note.gcpNoErrorReport", NoteSeverity::kInfo,
                                              ReportScope::kGcp, {{"count", "2"}})}));
}

TEST(GcpSectionTest, RowsAndRatings) {
  common::ProjectChunk chunk;
  auto& info = chunk.georeference_info.ground_control_info;
  GroundControlPoint projected = Point("p");
  // The point has both source coordinates and latitude and longitude; the source pair is the one
  // shown, with three decimals.
  projected.source_x = 2600000.1234;
  projected.source_y = 1200000.5;
  projected.lat = 47.0;
  projected.lon = 8.0;
  // Only two of the three deviations are set, and the missing one is expected as 0.000 in the
  // sigma text.
  projected.std_east = 0.01;
  projected.std_north = 0.02;
  projected.axis = common::GroundControlPointAxis::kUp;
  GroundControlPoint wgs = Point("w");
  // Without source coordinates the row falls back to latitude and longitude with seven decimals,
  // so 47.123456789 becomes 47.1234568.
  wgs.lat = 47.123456789;
  wgs.lon = -8.5;
  GroundControlPoint orient = Point("o");
  orient.kind = common::GroundControlPointKind::kOrientation;
  info.gcp_list = {projected, wgs, orient};
  info.error_estimation_stale = true;
  info.last_solve_rmse_meters = 0.0123;
  info.last_solve_rmse_pixels = 0.456;
  auto in_sample = Report("p", true, 0.01);
  in_sample.triangulation_angle_max_deg = 12.34;
  // The id "unknown" matches no point, so its row uses the id as name and lands among the
  // checkpoints. The two checkpoints of 0.05 give an RMSE of 0.050; counting the orientation
  // point's 0.5 as well would give about 0.29.
  info.last_error_report_list = {in_sample, Report("w", false, 0.05), Report("o", false, 0.5),
                                 Report("unknown", false, 0.05)};
  NoteList notes;
  const auto section = gcp_section(chunk, 0.01, notes);  // rated against 0.02
  ASSERT_TRUE(section);
  ASSERT_EQ(section->control.size(), 1u);
  ASSERT_EQ(section->checkpoints.size(), 2u);
  ASSERT_EQ(section->orientation.size(), 1u);
  const GcpRow& control = section->control[0];
  EXPECT_EQ(control.surveyed, "2600000.123 / 1200000.500");
  EXPECT_EQ(control.sigma, "0.010 / 0.020 / 0.000");
  EXPECT_EQ(control.axis_key, "gcp.axis.up");
  EXPECT_EQ(control.triangulation_angle, "12.3");
  EXPECT_EQ(control.observation_count_display, "1,234");
  EXPECT_EQ(control.quality_class, QualityClass::kUnrated);  // in the solve
  const GcpRow& checkpoint = section->checkpoints[0];
  EXPECT_EQ(checkpoint.surveyed, "47.1234568 / -8.5000000");
  EXPECT_FALSE(checkpoint.sigma);
  EXPECT_FALSE(checkpoint.triangulation_angle);
  EXPECT_EQ(checkpoint.quality_class, QualityClass::kGood);  // 0.05 / 0.02 = 2.5
  const GcpRow& unknown = section->checkpoints[1];
  EXPECT_EQ(unknown.name, "unknown");
  EXPECT_EQ(unknown.kind_key, "gcp.kind.control");
  EXPECT_FALSE(unknown.axis_key);
  EXPECT_FALSE(unknown.surveyed);
  EXPECT_EQ(section->orientation[0].kind_key, "gcp.kind.orientation");
  EXPECT_EQ(section->checkpoint_rmse, "0.050\u00a0m");
  EXPECT_EQ(section->checkpoint_class, QualityClass::kGood);
  EXPECT_EQ(section->solve_rmse_meters, "0.012\u00a0m");
  EXPECT_EQ(section->solve_rmse_pixels, "0.46");
  EXPECT_TRUE(section->stale);
  EXPECT_FALSE(section->source_crs);
  EXPECT_EQ(notes, (NoteList{caution_note("note.gcpStale", ReportScope::kGcp)}));

  // Without GSD rows nothing is rated.
  NoteList more;
  EXPECT_EQ(gcp_section(chunk, std::nullopt, more)->checkpoint_class, QualityClass::kUnrated);
}

TEST(GcpSectionTest, AllInSample) {
  common::ProjectChunk chunk;
  auto& info = chunk.georeference_info.ground_control_info;
  info.gcp_list = {Point("a")};
  // The only row was used in the solve, so there is no checkpoint to take an RMSE from or to
  // grade, even though a GSD is given.
  info.last_error_report_list = {Report("a", true, 0.01)};
  info.original_crs = common::GcpOriginalCrs{};
  info.original_crs->label = "CH1903+ / LV95";
  NoteList notes;
  const auto section = gcp_section(chunk, 0.01, notes);
  ASSERT_TRUE(section);
  EXPECT_FALSE(section->checkpoint_rmse);
  EXPECT_EQ(section->checkpoint_class, QualityClass::kUnrated);
  EXPECT_EQ(section->source_crs, "CH1903+ / LV95");
  EXPECT_EQ(notes, (NoteList{caution_note("note.gcpNoCheckpoints", ReportScope::kGcp)}));
}

}  // namespace
}  // namespace corvane::exports::report::model
