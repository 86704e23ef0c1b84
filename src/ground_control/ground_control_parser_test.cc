// The parsers of the engine's three GCP reports, their clean-up of
// non-finite values and the figures derived from their rows.
#include "src/ground_control/ground_control_parser.h"

#include <gtest/gtest.h>

#include "src/common/log.h"
#include "src/common/testing.h"

namespace corvane::ground_control {
namespace {

namespace fs = std::filesystem;
using common::GcpErrorReportRow;
using common::GcpTriangulationReportRow;
using Kind = GcpReportParseError::Kind;

// The tests hand the parsers real files, since each parser takes a path and reads it itself. The
// scratch directory belongs to the fixture, so a path from `Report` is usable only within the
// running test.
class ReportParserTest : public ::testing::Test {
 protected:
  // Every call writes to the same name, so a path from an earlier call then leads to the newer
  // text. Parse one report before making the next.
  fs::path Report(const std::string& text) {
    const fs::path path = scratch_.Path("report.txt");
    testutil::WriteFile(path, text);
    return path;
  }
  testutil::ScratchDir scratch_{"gcp_reports"};
};

constexpr std::string_view kTriangulationHeader =
    "# GCP triangulation report\n"
    "# gcp_id num_obs max_angle_deg min_angle_deg mean_angle_deg x_recon y_recon z_recon "
    "reproj_rmse_px reproj_max_px num_valid status\n";

TEST_F(ReportParserTest, TriangulationRows) {
  // Must exist before the parse, because the warnings counted below are logged while the rows are
  // read.
  log::Capture capture;
  // Besides plain values, the rows cover a CRLF ending, an empty line, a signed count ("+5"), an
  // exponent ("1e1"), NaN and infinities in mixed case, and a last line without a newline.
  auto rows = parse_triangulation_rows(Report(std::string(kTriangulationHeader) +
                                              "G1 3 20.5 10 15 1.5 -2 0.25 3 4.5 3 OK\r\n"
                                              "\n"
                                              "G2 4 0 0 0 0 0 0 NaN NaN 0 FAILED\n"
                                              "G3 +5 1e1 inf 2 0 0 0 4 -INF 5 OK"));
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0],
            (GcpTriangulationReportRow{{}, "G1", 3, 20.5, 10, 15, 1.5, -2, 0.25, 3, 4.5, 3, "OK"}));
  EXPECT_EQ((*rows)[1],
            (GcpTriangulationReportRow{{}, "G2", 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, "FAILED"}));
  // G3 came in as "OK": the two infinities become 0 and the status flips, while finite neighbours
  // such as the 4 px RMSE keep their values.
  EXPECT_EQ((*rows)[2],
            (GcpTriangulationReportRow{{}, "G3", 5, 10, 0, 2, 0, 0, 0, 4, 0, 5, "FAILED"}));
  // G2 has two NaN fields but gives a single warning; it is logged although the row already said
  // "FAILED".
  EXPECT_EQ(capture.Count(log::Level::kWarn,
                          "GCP 'G2' report row contains non-finite values; zeroing them and "
                          "marking the row FAILED"),
            1);
  // One for G2 and one for G3; the finite row G1 logs nothing.
  EXPECT_EQ(capture.Messages(log::Level::kWarn).size(), 2u);
  // Only G1 is still "OK"; two "OK" rows of 3 and 4 px give about 3.536.
  EXPECT_DOUBLE_EQ(triangulation_rmse_px(*rows), 3.0);
  (*rows)[2].status = "OK";
  // G2 stays "FAILED", so its zeroed RMSE is left out. Counting it would give sqrt((9 + 16 + 0) /
  // 3), about 2.887.
  EXPECT_NEAR(triangulation_rmse_px(*rows), 3.5355, 1e-4);
  EXPECT_EQ(triangulation_rmse_px({}), 0.0);
}

TEST_F(ReportParserTest, RejectedReports) {
  // Put before a bad row to show that rows already read do not rescue the report.
  const std::string ok_row = "G1 3 20.5 10 15 1.5 -2 0.25 3 4.5 3 OK\n";
  struct Case {
    std::string text;
    Kind kind;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {std::string(kTriangulationHeader) + "\nG1 3 20.5 10 15 1.5 -2 0.25 3 4.5 OK\n",
            Kind::kColumnCount, "GCP file line 4: expected 12 columns, found 11"},
           {ok_row + "G2 -1 1 1 1 0 0 0 1 1 3 OK\n", Kind::kNotANumber,
            "GCP file line 2: column 'num_obs' is not a number ('-1')"},
           {"G2 1.5 1 1 1 0 0 0 1 1 3 OK\n", Kind::kNotANumber,
            "GCP file line 1: column 'num_obs' is not a number ('1.5')"},
           {"G2 4294967296 1 1 1 0 0 0 1 1 3 OK\n", Kind::kNotANumber,
            "GCP file line 1: column 'num_obs' is not a number ('4294967296')"},
           {"G2 3 1 1 x 0 0 0 1 1 3 OK\n", Kind::kNotANumber,
            "GCP file line 1: column 'mean_angle_deg' is not a number ('x')"},
           {"G2 3 1 1 1 0 0 0 1 1 3x OK\n", Kind::kNotANumber,
            "GCP file line 1: column 'num_valid' is not a number ('3x')"}}) {
    auto rows = parse_triangulation_rows(Report(c.text));
    ASSERT_FALSE(rows.has_value()) << c.text;
    EXPECT_EQ(rows.error(), (GcpReportParseError{c.kind, c.message})) << c.text;
  }
  // A name that `Report` never writes, so opening the file fails.
  auto missing = parse_report_rows(scratch_.Path("missing.txt"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::kIo);
  EXPECT_EQ(missing.error().text(),
            "I/O error reading GCP file: No such file or directory (os error 2)");
  // A report without data rows is a success with an empty list, not an error.
  auto comments = parse_triangulation_rows(Report("# only\n\n# comments\n"));
  ASSERT_TRUE(comments.has_value());
  EXPECT_TRUE(comments->empty());
}

TEST_F(ReportParserTest, ErrorReportRowsAndCheckPointRmse) {
  // `in_sample` is read as an unsigned integer, so "+0" in C2 is accepted and means false. C2 also
  // has its non-finite errors zeroed, yet keeps its finite angle of 3.2.
  auto rows = parse_report_rows(Report(
      "# gcp_id role in_sample num_obs e_err_m n_err_m u_err_m total_err_m tri_angle_max_deg "
      "reproj_rmse_px reproj_max_px status\n"
      "O1 orientation 1 5 0.1 0.2 0.3 0.4 12 0.5 0.9 OK\n"
      "C1 control 0 4 0 0 0 3 9 0 0 OK\n"
      "C2 control +0 3 NaN NaN NaN NaN 3.2 NaN NaN FAILED\n"
      "C3 control 0 6 0 0 0 4 9 0 0 OK\n"));
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0],
            (GcpErrorReportRow{
                {}, "O1", "orientation", true, 5, 0.1, 0.2, 0.3, 0.4, 12, 0.5, 0.9, "OK"}));
  EXPECT_EQ((*rows)[2],
            (GcpErrorReportRow{{}, "C2", "control", false, 3, 0, 0, 0, 0, 3.2, 0, 0, "FAILED"}));
  // The check points C1 and C3: sqrt((9 + 16) / 2).
  EXPECT_NEAR(check_point_rmse(*rows), 3.5355, 1e-4);
  // With every row in the sample no check point is left, so the result must be 0 and not a
  // division by zero.
  for (GcpErrorReportRow& row : *rows) row.in_sample = true;
  EXPECT_EQ(check_point_rmse(*rows), 0.0);

  struct Case {
    std::string line, message;
  };
  for (const Case& c : std::vector<Case>{
           {"C1 control 1.5 4 0 0 0 3 9 0 0 OK",
            "GCP file line 1: column 'in_sample' is not a number ('1.5')"},
           {"C1 control 0 4 0 0 0 3 9 0 OK", "GCP file line 1: expected 12 columns, found 11"},
           {"C1 control 0 4 0 0 0 3 9 0 zero OK",
            "GCP file line 1: column 'reproj_max_px' is not a number ('zero')"}}) {
    auto bad = parse_report_rows(Report(c.line));
    ASSERT_FALSE(bad.has_value()) << c.line;
    EXPECT_EQ(bad.error().text(), c.message);
  }
}

TEST_F(ReportParserTest, VisibilitySections) {
  // "before.jpg" precedes any section and is dropped. The "# Header:" line mentions "# gcp_id" but
  // does not begin with it, so it opens nothing. A comment inside G2 does not end that section, a
  // row with five fields is skipped, and extra fields after the sixth are ignored.
  auto sections = parse_visibility_rows(
      Report("# GCP visibility\n"
             "# Header:  # gcp_id <id> enu <e> <n> <u> num_visible <N>\n"
             "# Row:     <image_name> <px> <py> <depth_m> <centrality> <score>\n"
             "before.jpg 1 2 3 4 5\n"
             "# gcp_id G1 enu 1.5 -2 0.25 num_visible 0\n"
             "# gcp_id G2 enu 0 0 0 num_visible 2\n"
             "a.jpg 10.5 20 30 0.5 0.9\n"
             "# a comment between rows\n"
             "short.jpg 1 2 3 4\n"
             "b.jpg 11 21 31 0.25 0.8 extra\n"
             "# gcp_id G3 enu 1 2 3\n"
             "ignored.jpg 1 2 3 4 5\n"
             "# gcp_id G4 enu 4 5 6 num_visible 1\n"
             "c.jpg 1 2 3 0 nan\n"));
  ASSERT_TRUE(sections.has_value()) << sections.error().text();
  // G1, G2 and G4. The G3 header lacks `num_visible`, so it opens no section.
  ASSERT_EQ(sections->size(), 3u);
  EXPECT_EQ((*sections)[0].gcp_id, "G1");
  EXPECT_EQ((*sections)[0].enu, (std::array<double, 3>{1.5, -2, 0.25}));
  EXPECT_TRUE((*sections)[0].ranked_images.empty());
  // "short.jpg" is missing, and "ignored.jpg" under the incomplete G3 header was not added to G2
  // either.
  ASSERT_EQ((*sections)[1].ranked_images.size(), 2u);
  EXPECT_EQ((*sections)[1].ranked_images[0],
            (common::GcpVisibilityEntry{{}, "a.jpg", 10.5, 20, 30, 0.5, 0.9}));
  EXPECT_EQ((*sections)[1].ranked_images[1].image_name, "b.jpg");
  EXPECT_EQ((*sections)[2].gcp_id, "G4");
  ASSERT_EQ((*sections)[2].ranked_images.size(), 1u);
  // Visibility values are not cleaned up as in the other two reports, so NaN reaches the caller.
  // It needs `isnan`, as NaN never compares equal to itself.
  EXPECT_TRUE(std::isnan((*sections)[2].ranked_images[0].score));

  struct Case {
    std::string text, message;
  };
  // Unlike a short row, a full row with a bad number rejects the report, as does a section header
  // with another frame or a bad coordinate.
  for (const Case& c :
       std::vector<Case>{{"\n# gcp_id G1 ecef 1 2 3 num_visible 0\n",
                          "GCP file line 2: expected coordinates in the 'enu' frame, found 'ecef'"},
                         {"# gcp_id G1 enu 1 x 3 num_visible 0\n",
                          "GCP file line 1: column 'enu_north' is not a number ('x')"},
                         {"# gcp_id G1 enu 1 2 3 num_visible 1\na.jpg 1 2 deep 4 5\n",
                          "GCP file line 2: column 'depth_m' is not a number ('deep')"}}) {
    auto bad = parse_visibility_rows(Report(c.text));
    ASSERT_FALSE(bad.has_value()) << c.text;
    EXPECT_EQ(bad.error().text(), c.message);
  }
}

TEST(GcpStatusTest, StatusesFromTheTriangulationRows) {
  using Status = common::GroundControlPointStatus;
  std::vector<common::GroundControlPoint> gcps(5);
  const char* ids[] = {"ok", "failed", "two", "none", "late"};
  const std::size_t observations[] = {3, 4, 2, 0, 3};
  // Only the number of observations matters here, so default entries are enough.
  for (std::size_t i = 0; i < gcps.size(); ++i) {
    gcps[i].id = ids[i];
    gcps[i].observation_list.resize(observations[i]);
  }
  // "two" and "none" get no row on purpose, to reach the fallback to the observation count.
  std::vector<GcpTriangulationReportRow> rows(4);
  rows[0].gcp_id = "ok";
  rows[0].status = "OK";
  rows[1].gcp_id = "failed";
  rows[1].status = "FAILED";
  rows[2].gcp_id = "late";
  rows[2].status = "FAILED";
  rows[3].gcp_id = "late";  // the later row wins
  rows[3].status = "OK";
  // Both passes use the same list, so the second also shows that statuses left by the first are
  // replaced: "ok" goes from used back to pending.
  for (const bool from_gcps : {true, false}) {
    update_gcp_statuses(gcps, rows, from_gcps);
    const Status triangulated = from_gcps ? Status::kUsed : Status::kPending;
    EXPECT_EQ(gcps[0].status, triangulated);
    EXPECT_EQ(gcps[1].status, Status::kFailed);
    // Two observations and no row give "identified" in both passes; the georeferencing flag has no
    // effect here.
    EXPECT_EQ(gcps[2].status, Status::kIdentified);
    EXPECT_EQ(gcps[3].status, Status::kUnused);
    EXPECT_EQ(gcps[4].status, triangulated);
  }
}

}  // namespace
}  // namespace corvane::ground_control
