/*
 * Checks the overview through build_overview and, for the date text, the PLY header and the area,
 * through the functions themselves. Tests share a fixture that fixes the time zone, and two
 * helpers that supply a minimal request and a constant version and clock, so each test sets only
 * the fields it is about. Most cases sit in tables whose rows pick out a limit or a precedence.
 * Files are written to scratch directories, where a later write replaces an earlier one.
 */
#include "src/export/report/model/overview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <string>

#include "src/common/model_files_testing.h"
#include "src/common/testing.h"

namespace corvane::exports::report::model {
namespace {

using common::QualityClass;

// The local zone is UTC while a test of this file runs.
class OverviewTest : public ::testing::Test {
 protected:
  // zone_ is a member and so is constructed before SetUp runs. tzset then makes the C library read
  // TZ again, which localtime_r by itself is not required to do.
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
  testutil::ScopedEnv zone_{"TZ", "UTC"};
};

// The images are default entries, since only their number matters. The stamp is not zero, which
// keeps LastModified from asking the file system about a folder that does not exist.
ReportBuildRequest RequestWithImages(std::size_t images) {
  ReportBuildRequest request;
  request.chunk.chunk_name = "Quarry";
  request.chunk.chunk_last_modification_unix_timestamp = 1'700'000'000;
  request.chunk.image_extracted_information_list.resize(images);
  return request;
}

// The fixed instant is 2023-11-14 22:13:20 UTC, the same as the stamp in the request, so the
// expected dates do not depend on the day of the run.
ReportOverview Build(const ReportBuildRequest& request,
                     const common::ReconstructionStatistics& statistics, NoteList& notes) {
  return build_overview(request, "0.9.5", statistics, notes, common::DateTime{1'700'000'000, 0});
}

// The rows stand on both sides of the 0.98 limit, and 0 of 0 shows that the percentage and the
// grade treat an undefined share differently.
TEST_F(OverviewTest, RegistrationShareAndReprojection) {
  const struct Case {
    std::size_t total;
    std::uint64_t registered;
    std::string percent;
    QualityClass grade;
  } cases[] = {
      {100, 98, "98.0%", QualityClass::kExcellent},
      {100, 97, "97.0%", QualityClass::kGood},
      {0, 0, "0.0%", QualityClass::kUnrated},
  };
  for (const Case& c : cases) {
    common::ReconstructionStatistics statistics;
    statistics.num_registered_images = c.registered;
    NoteList notes;
    const ReportOverview overview = Build(RequestWithImages(c.total), statistics, notes);
    EXPECT_EQ(overview.registered_percent, c.percent) << c.total << " " << c.registered;
    EXPECT_EQ(overview.registration_class, c.grade) << c.total << " " << c.registered;
    // No errors were counted in these statistics, so there must be no summary at all, rather than
    // one full of zeros.
    EXPECT_FALSE(overview.reprojection);
  }

  common::ReconstructionStatistics statistics;
  // The root of 0.25 + 0.16 is about 0.6403, which is shown as "0.64" and lies just past the 0.6
  // limit for excellent.
  statistics.reprojection_error_distribution.count = 1234;
  statistics.reprojection_error_distribution.mean = 0.5;
  statistics.reprojection_error_distribution.std_dev = 0.4;
  NoteList notes;
  const ReportOverview overview = Build(RequestWithImages(1), statistics, notes);
  ASSERT_TRUE(overview.reprojection);
  EXPECT_EQ(overview.reprojection->rms, "0.64");
  EXPECT_EQ(overview.reprojection->point_count, "1,234");
  EXPECT_EQ(overview.reprojection->quality_class, QualityClass::kGood);
}

TEST_F(OverviewTest, DatesRuntimeAndFirstNote) {
  // The second stamp is above the threshold and is divided by 1000, giving the same minute as the
  // first. The third equals the threshold, so it pins that the comparison is strict.
  const struct Case {
    std::uint64_t stamp;
    std::optional<std::string> text;
  } cases[] = {
      {1'700'000'000, "2023-11-14 22:13"},
      {1'700'000'000'123, "2023-11-14 22:13"},
      {100'000'000'000, "5138-11-16 09:46"},  // still seconds
  };
  for (const Case& c : cases) {
    ReportBuildRequest request = RequestWithImages(1);
    request.chunk.chunk_last_modification_unix_timestamp = c.stamp;
    NoteList notes;
    const ReportOverview overview = Build(request, {}, notes);
    EXPECT_EQ(overview.last_modified, c.text) << c.stamp;
    EXPECT_EQ(overview.report_date, "2023-11-14");
    ASSERT_FALSE(notes.empty());
    // The timestamp note is added unconditionally and before the others, so its place at the front
    // is part of what is checked.
    EXPECT_EQ(notes.front().code, "note.lastModifiedTimestamp");
    // No step time at all: an empty runtime totalling negative zero.
    EXPECT_TRUE(overview.runtime.steps.empty());
    // 0.0 and -0.0 compare equal, so this line alone would accept either; the sign is tested
    // separately.
    EXPECT_EQ(overview.runtime.total_seconds, 0.0);
    EXPECT_TRUE(std::signbit(overview.runtime.total_seconds));
  }
  EXPECT_EQ(format_local_datetime(0), "1970-01-01 00:00");
  // Instants before 1970 are valid for the formatter, though LastModified refuses a negative
  // folder time.
  EXPECT_EQ(format_local_datetime(-1), "1969-12-31 23:59");
}

TEST_F(OverviewTest, GsdHeadline) {
  // A no-break space separates number and unit, while the dash of a range has ordinary spaces
  // around it.
  const std::string nb = "\u00a0";
  // The first row loses 0.0004, which is below the 0.0005 minimum, and NaN, so one row remains and
  // the headline is a single figure. The second lists the coarser value first to show that the
  // headline is ordered by size. In the third both values read 2.0, so the range collapses.
  const struct Case {
    std::vector<double> gsds;
    std::size_t rows;
    std::optional<std::string> headline;
  } cases[] = {
      {{0.0004, NAN, 0.03}, 1, "3.0" + nb + "cm/px"},
      {{0.05, 0.02}, 2, "2.0" + nb + "cm/px \u2013 5.0" + nb + "cm/px"},
      {{0.02, 0.02001}, 2, "2.0" + nb + "cm/px"},
      {{0.0004}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    ReportBuildRequest request = RequestWithImages(1);
    for (double gsd : c.gsds) {
      common::GsdEstimate entry;
      entry.camera_id = 1;
      entry.meters_per_pixel = gsd;
      request.chunk.georeference_info.estimated_gsd_list.push_back(entry);
    }
    NoteList notes;
    const ReportOverview overview = Build(request, {}, notes);
    EXPECT_EQ(overview.gsd_list.size(), c.rows);
    EXPECT_EQ(overview.gsd_headline, c.headline);
    const bool noted = std::any_of(notes.begin(), notes.end(),
                                   [](const ReportNote& n) { return n.code == "note.gsdFromModel"; });
    EXPECT_EQ(noted, c.rows > 0);
    if (c.rows > 0) {
      // The request lists no cameras, so the label is the fallback made from the camera id.
      EXPECT_EQ(overview.gsd_list.front().camera_label, "Camera 1");
    }
  }
}

TEST_F(OverviewTest, CoordinateReferenceTexts) {
  common::GeoidModel geoid;
  geoid.name = "EGM2008";
  // Each row pins one precedence: a local segment ignores the export CRS and geoid, control in a
  // local frame beats the EPSG code and discards the geoid, and control without heights names its
  // own frame but still brings the caution.
  const struct Case {
    std::string label;
    bool georeferenced;
    std::optional<std::uint32_t> epsg;
    std::optional<common::GeoidModel> geoid;
    std::optional<std::string> gcp_mode;
    std::string horizontal, vertical;
    std::map<std::string, std::string> vertical_params;
    bool datum_note;
  } cases[] = {
      {"local segment", false, 25832, geoid, std::nullopt, "crs.sfmLocal", "crs.sfmLocal", {},
       false},
      {"WGS84 without control", true, std::nullopt, std::nullopt, std::nullopt, "crs.enu",
       "crs.vertical.ellipsoidal", {}, true},
      {"EPSG with geoid", true, 25832, geoid, std::nullopt, "crs.epsg", "crs.vertical.geoid",
       {{"model", "EGM2008"}}, false},
      {"EPSG, control in a local frame", true, 25832, geoid, "LOCAL", "crs.local",
       "crs.vertical.ellipsoidal", {}, true},
      {"control in an EPSG frame without heights", true, std::nullopt, std::nullopt,
       "SPECIFIC_EPSG", "crs.enu", "crs.vertical.fromGcp", {{"label", "ETRS89 / UTM 32N"}}, true},
  };
  for (const Case& c : cases) {
    ReportBuildRequest request = RequestWithImages(1);
    request.chunk.georeference_info.is_georeferenced = c.georeferenced;
    if (c.epsg) {
      request.export_crs.crs = "SPECIFIC_EPSG";
      request.export_crs.epsg_code = c.epsg;
    }
    request.export_crs.geoid_model = c.geoid;
    if (c.gcp_mode) {
      common::GcpOriginalCrs original;
      original.mode = *c.gcp_mode;
      original.label = "ETRS89 / UTM 32N";
      request.chunk.georeference_info.ground_control_info.original_crs = original;
    }
    NoteList notes;
    const ReportOverview overview = Build(request, {}, notes);
    EXPECT_EQ(overview.horizontal_crs.key, c.horizontal) << c.label;
    EXPECT_EQ(overview.vertical_reference.key, c.vertical) << c.label;
    EXPECT_EQ(overview.vertical_reference.params, c.vertical_params) << c.label;
    // The datum note is the last one build_overview can add, so looking at the back is enough. The
    // list is never empty here, because the timestamp note is always present.
    EXPECT_EQ(notes.back().code == "note.verticalDatumEllipsoidal", c.datum_note) << c.label;
    EXPECT_EQ(overview.georeference_origin_key.has_value(), c.georeferenced) << c.label;
  }
  // The table compares only the key of the horizontal text, so its code parameter is checked here.
  ReportBuildRequest request = RequestWithImages(1);
  request.chunk.georeference_info.is_georeferenced = true;
  request.export_crs.crs = "SPECIFIC_EPSG";
  request.export_crs.epsg_code = 25832;
  NoteList notes;
  EXPECT_EQ(Build(request, {}, notes).horizontal_crs.params,
            (std::map<std::string, std::string>{{"code", "25832"}}));
}

TEST_F(OverviewTest, DensePointCountFromPlyHeader) {
  const testutil::ScratchDir dir;
  const std::string lines63 = [] {
    std::string text;
    for (int i = 0; i < 63; ++i) text += "comment padding line\n";
    return text;
  }();
  // The rows also cover blanks and "\r" around the count, and a number one above the largest
  // unsigned 64-bit value, which must give none instead of wrapping to 0.
  const struct Case {
    std::string label;
    std::string text;
    std::optional<std::uint64_t> count;
  } cases[] = {
      {"face before vertex", "ply\nformat ascii 1.0\nelement face 2\n  element vertex 1234567  \r\n"
                             "end_header\n",
       1234567},
      {"plus sign", "ply\nelement vertex +12\nend_header\n", 12},
      {"end of header first", "ply\nend_header\nelement vertex 12\n", std::nullopt},
      {"line 64", "ply\n" + lines63.substr(21) + "element vertex 5\n", 5},
      {"past 64 lines", "ply\n" + lines63 + "element vertex 5\n", std::nullopt},
      {"not a number", "ply\nelement vertex 12a\n", std::nullopt},
      {"overflow", "ply\nelement vertex 18446744073709551616\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ply_vertex_count(dir.WriteText("dense.ply", c.text)), c.count) << c.label;
  }
  EXPECT_EQ(ply_vertex_count(dir.Path("missing.ply")), std::nullopt);

  ReportBuildRequest request = RequestWithImages(1);
  request.chunk.reconstruction_info.is_dense_reconstructed = true;
  request.chunk.reconstruction_info.dense_reconstruction_ply_file_path =
      dir.WriteText("fused.ply", "ply\nelement vertex 1234567\nend_header\n").string();
  NoteList notes;
  EXPECT_EQ(Build(request, {}, notes).dense_points_display, "1,234,567");
  // The same request now looks for the georeferenced cloud, whose path was not set. The count must
  // vanish rather than fall back to the local file, which still exists.
  request.chunk.georeference_info.is_georeferenced = true;  // the ENU cloud is not there
  EXPECT_EQ(Build(request, {}, notes).dense_points_display, std::nullopt);
}

TEST_F(OverviewTest, AreaFromPoints) {
  const testutil::ScratchDir dir;
  // Replaces points3D.bin on each call, so each check below sees only the points written last.
  const auto write = [&](std::vector<std::array<double, 3>> xyz) {
    std::vector<testutil::TestPoint3D> points;
    for (std::size_t i = 0; i < xyz.size(); ++i) {
      testutil::TestPoint3D point;
      point.id = i + 1;
      point.xyz = xyz[i];
      points.push_back(point);
    }
    dir.WriteText("points3D.bin", testutil::PointsFile(points));
  };
  // Both points lie in the same unit square, and their different heights do not matter, so the
  // area is 1.
  write({{0.1, 0.2, 0}, {0.9, 0.7, 5}});
  auto area = area_from_points(dir.path(), false);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->value, "1");
  EXPECT_EQ(area->unit_key, "unit.u2");
  EXPECT_EQ(area->source_key, "overview.areaFromPoints");
  // -0.5 and 0.5 must fall into different squares; cutting off the decimals would put both into 0
  // and give 2 in all. The huge but finite X counts as a square of its own, and the NaN point is
  // left out, which makes 3.
  write({{-0.5, 0, 0}, {0.5, 0, 0}, {1e300, 1, 0}, {NAN, 2, 0}});
  area = area_from_points(dir.path(), true);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->value, "3");
  EXPECT_EQ(area->unit_key, "unit.m2");
  // The file is readable but neither point has both X and Y finite, so the result is none, not an
  // area of 0. The missing folder below ends the same way through the failed read.
  write({{NAN, 0, 0}, {0, INFINITY, 0}});
  EXPECT_EQ(area_from_points(dir.path(), true), std::nullopt);
  EXPECT_EQ(area_from_points(dir.Path("nowhere"), true), std::nullopt);
}

}  // namespace
}  // namespace corvane::exports::report::model
