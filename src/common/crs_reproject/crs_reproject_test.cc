/*
 * Checks the reading of gdaltransform output, the local east-north-up conversion, and
 * reproject_points in its WGS84, local and EPSG modes. The first two tests call plain functions;
 * the others use a fixture that points an app handle at the real resource folder and a scratch
 * data folder. The UTM test makes its own input by running gdaltransform forwards, then checks
 * that reproject_points brings the points back. Failures are compared by their full text, so a
 * change of wording breaks these tests.
 */
#include "src/common/crs_reproject/crs_reproject.h"

#include <fcntl.h>

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/common/app_handle_testing.h"
#include "src/common/testing.h"
#include "src/gdal_tools/gdal_tools.h"
#include "src/process/process_registry.h"

namespace corvane::common {
namespace {

namespace pp = ::platform::process;

TEST(GdaltransformOutputTest, ReadsPointsAndNamesTheFaultyLine) {
  const std::vector<SourcePoint> two = {{1, 2, 10}, {3, 4, 20}};
  // Output lines carry longitude first while GeodeticPoint starts with latitude, so "8.5 47.25" is
  // expected as 47.25, 8.5. The last line has no height and takes 20 from the second source point.
  // The carriage return and the blank line add no point.
  auto read = read_gdaltransform_output("8.5 47.25 100\r\n\n9 48\n", two);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, (std::vector<GeodeticPoint>{{47.25, 8.5, 100}, {48, 9, 20}}));
  struct Case {
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"1 2 3\n", "gdaltransform returned 1 points but 2 were expected"},
      {"1 2\n3 4\n5 6\n", "gdaltransform returned 3 points but 2 were expected"},
      {"1 2\n\n3\n", "Missing lat in gdaltransform output line 2"},
      {"\n\nx 2\n", "Failed to parse lon on gdaltransform output line 2: invalid float literal"},
      {"1 y\n", "Failed to parse lat on gdaltransform output line 0: invalid float literal"},
      {"1 2 z\n", "Failed to parse alt on gdaltransform output line 0: invalid float literal"},
  };
  for (const Case& c : cases) {
    auto failed = read_gdaltransform_output(c.output, two);
    ASSERT_FALSE(failed.has_value()) << c.output;
    EXPECT_EQ(failed.error(), c.error) << c.output;
  }
}

TEST(LocalFrameTest, OffsetsFromTheOriginOnTheEquator) {
  EXPECT_EQ(local_enu_to_geodetic(0, 0, 0), (GeodeticPoint{0, 0, 0}));
  const GeodeticPoint up = local_enu_to_geodetic(0, 0, 100);
  EXPECT_EQ(up.latitude, 0.0);
  EXPECT_EQ(up.longitude, 0.0);
  EXPECT_NEAR(up.height, 100.0, 1e-9);
  const GeodeticPoint east = local_enu_to_geodetic(100, 0, 0);
  EXPECT_EQ(east.latitude, 0.0);
  EXPECT_GT(east.longitude, 0.0);
  // 100 m over the equatorial radius is about 1.568e-5 radians, or 0.000898 degrees. Arc and
  // tangent differ far below the tolerance at this distance.
  EXPECT_NEAR(east.longitude, 100.0 / 6378137.0 * 57.29577951308232, 1e-9);
}

// GoogleTest builds a new fixture object for each test, so a folder that one test replaces does
// not carry over to the next.
class CrsReprojectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->SetFolder(BaseFolder::kResource, CORVANE_RESOURCES);
    app_->SetFolder(BaseFolder::kAppData, scratch_.Path("data"));
  }
  // Without a code argument epsg_code stays empty, which the missing-code case relies on.
  static ImportSourceCrs Crs(ImportSourceCrsMode mode, std::optional<std::uint32_t> code = {}) {
    ImportSourceCrs crs;
    crs.mode = mode;
    crs.epsg_code = code;
    return crs;
  }
  // The WGS84 points in UTM zone 32N, by gdaltransform itself.
  std::vector<SourcePoint> ToUtm(const std::vector<SourcePoint>& lon_lat) {
    auto tools = gdal_tools::locate_gdal_tools(*app_).value();
    std::string input;
    // 17 significant digits let a double survive the trip through text unchanged. The points go
    // out longitude first.
    for (const SourcePoint& p : lon_lat) input += fmt::format("{:.17g} {:.17g} {:.17g}\n", p[0], p[1], p[2]);
    const auto in = scratch_.WriteText("in.txt", input);
    auto command = tools.command("gdaltransform", {"-s_srs", "EPSG:4326", "-t_srs", "EPSG:32632"});
    // The command receives only the raw descriptor number, so this object has to stay in scope
    // until process::output returns.
    pp::Fd file(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    command.stdin_mode = pp::Stdio::kFd;
    command.fds[0] = file.get();
    auto out = process::output(command);
    // ASSERT macros need a function returning void, so a failed run is only recorded here. The
    // caller's size check then stops the test.
    EXPECT_TRUE(out.has_value() && out->status.success());
    std::vector<SourcePoint> points;
    std::istringstream lines(out ? out->stdout_bytes : "");
    // Reading stops at the first incomplete or non-numeric triple.
    for (double x, y, z; lines >> x >> y >> z;) points.push_back({x, y, z});
    return points;
  }
  testutil::ScratchDir scratch_{"crs_reproject"};
  std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>();
};

TEST_F(CrsReprojectTest, Wgs84PassesThroughAndLocalIgnoresTheGeoid) {
  // In WGS84 mode the source point is already latitude, longitude, height, unlike the
  // longitude-first points given to ToUtm.
  const std::vector<SourcePoint> points = {{48.1, 11.5, 520}};
  auto wgs84 = reproject_points(*app_, points, Crs(ImportSourceCrsMode::kWgs84));
  ASSERT_TRUE(wgs84.has_value());
  EXPECT_EQ(*wgs84, (std::vector<GeodeticPoint>{{48.1, 11.5, 520}}));
  ImportSourceCrs local = Crs(ImportSourceCrsMode::kLocal);
  // A geoid reference is set on purpose: the height must still come back as 100.
  local.height_reference.kind = HeightReference::Kind::kGeoid;
  local.height_reference.model.file_name = "missing.tif";
  auto converted = reproject_points(*app_, std::vector<SourcePoint>{{0, 0, 100}}, local);
  ASSERT_TRUE(converted.has_value());
  EXPECT_NEAR(converted->front().height, 100.0, 1e-9);
}

TEST_F(CrsReprojectTest, EpsgCodesAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::optional<std::uint32_t> code;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, "SPECIFIC_EPSG source CRS chosen but no EPSG code provided"},
      // Amersfoort / RD New + NAP height.
      {7415, "EPSG:7415 is a compound CRS with a vertical CRS of its own. Choose its horizontal "
             "CRS and declare the heights with a geoid model instead."},
  };
  for (const Case& c : cases) {
    // A count of 0 shows that the code is checked even when there is nothing to convert.
    for (std::size_t count : {0u, 1u}) {
      const std::vector<SourcePoint> points(count, SourcePoint{500000, 5300000, 0});
      auto failed = reproject_points(*app_, points, Crs(ImportSourceCrsMode::kSpecificEpsg, c.code));
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().text(), c.error);
    }
  }
  // With a usable code, an empty list succeeds and gives an empty list.
  auto empty = reproject_points(*app_, {}, Crs(ImportSourceCrsMode::kSpecificEpsg, 32632));
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_TRUE(empty->empty());
}

TEST_F(CrsReprojectTest, UtmComesBackThroughGdaltransform) {
  const std::vector<SourcePoint> wgs84 = {{9.1, 47.3, 412.5}, {8.25, 46.75, 0}, {11.0, 48.0, -3}};
  const std::vector<SourcePoint> utm = ToUtm(wgs84);
  ASSERT_EQ(utm.size(), wgs84.size());
  auto back = reproject_points(*app_, utm, Crs(ImportSourceCrsMode::kSpecificEpsg, 32632));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  ASSERT_EQ(back->size(), wgs84.size());
  for (std::size_t i = 0; i < wgs84.size(); ++i) {
    // 1e-8 degrees is about a millimetre on the ground.
    EXPECT_NEAR((*back)[i].longitude, wgs84[i][0], 1e-8) << i;
    EXPECT_NEAR((*back)[i].latitude, wgs84[i][1], 1e-8) << i;
    EXPECT_NEAR((*back)[i].height, wgs84[i][2], 1e-6) << i;
  }
}

TEST_F(CrsReprojectTest, AMissingGdalToolFailsAsAMessage) {
  // A GDAL folder without gdaltransform.
  const auto resources = scratch_.Path("resources");
  // The tool folder exists but is empty, so the failure comes from starting a program. The message
  // names gdalsrsinfo, so that tool is started before gdaltransform.
  std::filesystem::create_directories(resources / "binaries/gdal-linux-x86_64");
  app_->SetFolder(BaseFolder::kResource, resources);
  ImportSourceCrs crs = Crs(ImportSourceCrsMode::kSpecificEpsg, 32632);
  auto failed = reproject_points(*app_, std::vector<SourcePoint>{{500000, 5300000, 0}}, crs);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, CrsReprojectError::Kind::kMessage);
  EXPECT_EQ(failed.error().text(),
            "Failed to execute gdalsrsinfo: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvane::common
