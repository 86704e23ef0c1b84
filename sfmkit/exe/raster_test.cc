#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sfmkit/exe/raster_internal.h"
#include "sfmkit/exe/rasterize.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::HasSubstr;
using testutil::AnyThrownMessage;
using testutil::LogCapture;
using testutil::WriteFile;

std::vector<std::string> ProgressLines(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& message : log.Messages()) {
    if (message.rfind("QUENDAR: ", 0) == 0) lines.push_back(message);
  }
  return lines;
}

// The value of an integer or number key of a progress line.
double Field(const std::string& line, const std::string& key) {
  const size_t at = line.find("\"" + key + "\": ");
  EXPECT_NE(at, std::string::npos) << key;
  return std::stod(line.substr(at + key.size() + 4));
}

TEST(RasterStageReporterTest, LinesAtStageStartEveryPercentAndEnd) {
  LogCapture log;
  RasterStageReporter reporter("dsm", DsmRasterStages(), "raster_type");
  reporter.SkipStage();
  reporter.SkipStage();
  reporter.BeginStage(1000);
  for (uint64_t done = 1; done <= 1000; ++done) reporter.Update(done);
  reporter.FinishStage();
  const std::vector<std::string> lines = ProgressLines(log);
  ASSERT_EQ(lines.size(), 4u + 1 + 98 + 1);
  EXPECT_EQ(lines[0],
            "QUENDAR: {\"raster_type\": \"dsm\", \"stage\": \"load\", \"stage_idx\": 1, "
            "\"num_stages\": 10, \"progress\": 0.0000, \"done\": 0, \"total\": 0}");
  EXPECT_THAT(lines[1], HasSubstr("\"progress\": 1.0000, \"done\": 0, \"total\": 0}"));
  EXPECT_THAT(lines[4], HasSubstr("\"stage\": \"dtm\", \"stage_idx\": 3"));
  const std::vector<double> first_done = {Field(lines[5], "done"), Field(lines[6], "done"),
                                          Field(lines[7], "done"), Field(lines[8], "done"),
                                          Field(lines[9], "done")};
  EXPECT_EQ(first_done, (std::vector<double>{10, 20, 31, 41, 52}));
  EXPECT_EQ(Field(lines[lines.size() - 2], "done"), 998);
  EXPECT_THAT(lines.back(), HasSubstr("\"progress\": 1.0000, \"done\": 1000, \"total\": 1000}"));
}

TEST(RasterStageReporterTest, EdgeCasesOfTheCounts) {
  LogCapture log;
  RasterStageReporter reporter("classify_ground", ClassifyGroundStages(), "task");
  reporter.BeginStage(0);
  reporter.Update(5);  // No total: ignored.
  reporter.FinishStage();
  reporter.BeginStage(100000);
  reporter.Update(99995);
  reporter.Update(100000);  // p = 1 prints nothing before the finish.
  reporter.Update(5);       // Backwards: ignored.
  reporter.BeginStage(10);
  reporter.Update(50);  // Above the total: stored as the total, p = 1.
  reporter.FinishStage();
  const std::vector<std::string> lines = ProgressLines(log);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], HasSubstr("{\"task\": \"classify_ground\", \"stage\": \"load\""));
  EXPECT_THAT(lines[1], HasSubstr("\"progress\": 1.0000, \"done\": 0, \"total\": 0}"));
  EXPECT_THAT(lines[3], HasSubstr("\"progress\": 0.9999, \"done\": 99995, \"total\": 100000}"));
  EXPECT_THAT(lines[5], HasSubstr("\"stage\": \"classify\", \"stage_idx\": 3, \"num_stages\": 4, "
                                  "\"progress\": 1.0000, \"done\": 10, \"total\": 10}"));

  RasterStageReporter ten("dsm", DsmRasterStages(), "raster_type");
  for (int i = 0; i < 10; ++i) ten.SkipStage();
  EXPECT_THAT(AnyThrownMessage([&] { ten.BeginStage(1); }),
              HasSubstr("stage_ < static_cast<int>(stages_.size())"));
}

TEST(RasterStageReporterTest, ConcurrentUpdatesNeverGoBackwards) {
  LogCapture log;
  RasterStageReporter reporter("ortho", OrthoRasterStages(), "raster_type");
  reporter.BeginStage(8000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&reporter, t] {
      for (uint64_t done = t; done <= 8000; done += 8) reporter.Update(done);
    });
  }
  for (std::thread& thread : threads) thread.join();
  reporter.FinishStage();
  double last = -1;
  for (const std::string& line : ProgressLines(log)) {
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          "QUENDAR: \\{\"raster_type\": \"ortho\", \"stage\": \"load\", "
                          "\"stage_idx\": 1, \"num_stages\": 6, \"progress\": [0-9.]+, "
                          "\"done\": [0-9]+, \"total\": 8000\\}"));
    EXPECT_GE(Field(line, "done"), last);
    last = Field(line, "done");
  }
  EXPECT_EQ(last, 8000);
}

TEST(RasterEnuFrameTest, RotationAndExactConversion) {
  const GPSTransform gps(GPSTransform::WGS84);
  const RasterEnuFrame equator = MakeRasterEnuFrame(gps, 0, 0, 0);
  EXPECT_TRUE(equator.ecef_to_enu.isApprox(
      (Eigen::Matrix3d() << 0, 1, 0, 0, 0, 1, 1, 0, 0).finished(), 1e-15));
  EXPECT_TRUE(UtmToRasterEnu(equator, gps, {}, 32, true).empty());

  const double lat = 47.3, lon = 8.5, alt = 420;
  const RasterEnuFrame frame = MakeRasterEnuFrame(gps, lat, lon, alt);
  const auto [utm, zone] = gps.EllipsoidToUTM({Eigen::Vector3d(lat, lon, alt + 10)});
  const std::vector<Eigen::Vector3d> points = {utm[0], utm[0] + Eigen::Vector3d(100, 0, 0)};
  const std::vector<Eigen::Vector3d> enu = UtmToRasterEnu(frame, gps, points, zone, true);
  ASSERT_EQ(enu.size(), 2u);
  EXPECT_LT((enu[0] - Eigen::Vector3d(0, 0, 10)).norm(), 1e-3);
  // 100 m east in UTM is about 100 m east locally (grid convergence turns it).
  EXPECT_NEAR(enu[1].head<2>().norm(), 100, 0.1);
  EXPECT_THROW(UtmToRasterEnu(frame, gps, points, 61, true), std::invalid_argument);
}

class RasterFilesTest : public testutil::ScratchDirTest {};

TEST_F(RasterFilesTest, WorldFileTextAndProjectionPerZone) {
  const std::string raster = (dir_ / "dsm.tif").string();
  ASSERT_TRUE(WriteWorldFiles(raster, 0.5, 100, 200, 100, 33, true));
  EXPECT_EQ(ReadText((dir_ / "dsm.tfw").string()),
            "0.5000000000\n0.0000000000\n0.0000000000\n-0.5000000000\n100.2500000000\n"
            "249.7500000000\n");
  const std::string prj33 = ReadText((dir_ / "dsm.prj").string());
  EXPECT_EQ(prj33.rfind("PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"GCS_WGS_1984\",", 0), 0u);
  EXPECT_THAT(prj33, HasSubstr("PARAMETER[\"central_meridian\",15],"));
  EXPECT_THAT(prj33, HasSubstr("PARAMETER[\"false_northing\",0],UNIT[\"Metre\",1]]"));
  EXPECT_NE(prj33.back(), '\n');

  struct ZoneCase {
    int zone;
    bool north;
    const char* meridian;
    const char* false_northing;
  };
  for (const ZoneCase& c : {ZoneCase{1, true, "-177", "0"}, ZoneCase{60, false, "177", "10000000"}}) {
    ASSERT_TRUE(WriteWorldFiles(raster, 2, 500000, 4000000, 7, c.zone, c.north));
    const std::string prj = ReadText((dir_ / "dsm.prj").string());
    EXPECT_THAT(prj, HasSubstr(std::string("PARAMETER[\"central_meridian\",") + c.meridian));
    EXPECT_THAT(prj, HasSubstr(std::string("PARAMETER[\"false_northing\",") + c.false_northing));
    double gsd = 0, west = 0, south = 0;
    int zone = 0;
    bool north = !c.north;
    ASSERT_TRUE(ReadWorldFiles(raster, &gsd, &west, &south, 7, &zone, &north));
    EXPECT_EQ(gsd, 2);
    EXPECT_NEAR(west, 500000, 1e-9);
    EXPECT_NEAR(south, 4000000, 1e-9);
    EXPECT_EQ(zone, c.zone);
    EXPECT_EQ(north, c.north);
  }
}

TEST_F(RasterFilesTest, WorldFileWriteFailureIsReported) {
  LogCapture log;
  const std::string raster = (dir_ / "missing" / "dsm.tif").string();
  EXPECT_FALSE(WriteWorldFiles(raster, 1, 0, 0, 1, 33, true));
  EXPECT_TRUE(log.Has(google::GLOG_ERROR,
                      "Cannot write world file: " + (dir_ / "missing" / "dsm.tfw").string()));
}

TEST_F(RasterFilesTest, ReadingTheSidecarsBack) {
  const std::string raster = (dir_ / "r.tif").string();
  const std::string tfw = (dir_ / "r.tfw").string();
  const std::string prj = (dir_ / "r.prj").string();
  struct Case {
    const char* prj;
    bool ok;
    int zone;
    bool north;
  };
  const Case cases[] = {
      {"PROJCS[\"WGS 84 / UTM zone 7S\",...]", true, 7, false},
      {"WGS 84 / UTM zone 33", true, 33, false},
      {"WGS 84 / UTM zone 33N", true, 33, true},
      {"WGS 84 / Transverse Mercator", false, 0, false},
      {"UTM zone ", false, 0, false},
      {"UTM zone abc", false, 0, false},
      {"UTM zone 99999999999", false, 0, false},
  };
  WriteFile(tfw, "1\n0\n0\n-1\n0.5\n9.5\n");
  for (const Case& c : cases) {
    WriteFile(prj, c.prj);
    LogCapture log;
    double gsd, west, south;
    int zone = 0;
    bool north = !c.north;
    EXPECT_EQ(ReadWorldFiles(raster, &gsd, &west, &south, 10, &zone, &north), c.ok) << c.prj;
    if (c.ok) {
      EXPECT_EQ(zone, c.zone) << c.prj;
      EXPECT_EQ(north, c.north) << c.prj;
      EXPECT_EQ(south, 0);
    } else {
      EXPECT_TRUE(log.Has(google::GLOG_ERROR, "Cannot parse UTM zone from PRJ file")) << c.prj;
    }
  }
  WriteFile(tfw, "1\n0\n0\n-1\n");
  LogCapture log;
  double gsd, west, south;
  int zone;
  bool north;
  EXPECT_FALSE(ReadWorldFiles(raster, &gsd, &west, &south, 10, &zone, &north));
  EXPECT_TRUE(log.Has(google::GLOG_ERROR, "Cannot parse world file: " + tfw));
  std::remove(tfw.c_str());
  EXPECT_FALSE(ReadWorldFiles(raster, &gsd, &west, &south, 10, &zone, &north));
  EXPECT_TRUE(log.Has(google::GLOG_ERROR, "Cannot open world file: " + tfw));
}

TEST_F(RasterFilesTest, TiledRasterWrittenAndReadBack) {
  const std::string path = (dir_ / "dsm.tif").string();
  std::unique_ptr<OIIO::ImageOutput> output;
  WriteGeoTiff(&output, path, 300, 10, 1, OIIO::TypeDesc::FLOAT, "lzw");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->spec().tile_width, 256);
  for (int tx = 0; tx < 2; ++tx) {
    std::vector<float> tile(kDsmTileCells, std::numeric_limits<float>::quiet_NaN());
    for (int r = 0; r < 10; ++r) {
      for (int c = 0; c < 256; ++c) tile[r * 256 + c] = static_cast<float>(1000 * r + c + 256 * tx);
    }
    ASSERT_TRUE(output->write_tile(256 * tx, 0, 0, OIIO::TypeDesc::FLOAT, tile.data()));
  }
  ASSERT_TRUE(output->close());
  ASSERT_TRUE(WriteWorldFiles(path, 0.25, 1000, 2000, 10, 32, true));

  RasterGrid grid;
  ASSERT_TRUE(ReadDsmGrid(path, &grid));
  EXPECT_EQ(grid.width, 300);
  EXPECT_EQ(grid.height, 10);
  EXPECT_EQ(grid.NumTileCols(), 2);
  EXPECT_EQ(grid.TileRowHeight(0), 10);
  EXPECT_NEAR(grid.west, 1000, 1e-9);
  EXPECT_NEAR(grid.south, 2000, 1e-9);
  EXPECT_EQ(grid.zone, 32);
  const auto [col, row] = grid.WorldToPixel(1000.3, 2002.4);
  EXPECT_NEAR(col, 1.2, 1e-9);
  EXPECT_NEAR(row, 0.4, 1e-9);

  std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open(path);
  ASSERT_TRUE(input);
  std::vector<std::vector<float>> tiles;
  ASSERT_TRUE(ReadDsmTileRow(input.get(), 0, 300, 10, &tiles));
  ASSERT_EQ(tiles.size(), 2u);
  const std::vector<float>& east = tiles[1];
  EXPECT_EQ(east[0], 256);
  EXPECT_EQ(east[9 * 256 + 43], 9000 + 299);
  EXPECT_TRUE(std::isnan(east[44]));
  EXPECT_TRUE(std::isnan(east[10 * 256]));
  EXPECT_EQ(tiles[0][5 * 256 + 7], 5007);

  LogCapture log;
  RasterGrid missing;
  EXPECT_FALSE(ReadDsmGrid((dir_ / "none.tif").string(), &missing));
  EXPECT_THAT(log.Errors().at(0), HasSubstr("Cannot open DSM: "));
}

TEST(ColorizeHeightTileTest, RampFromBlueToRed) {
  std::vector<float> heights(kDsmTileCells, std::numeric_limits<float>::quiet_NaN());
  const float samples[] = {0, 0.25f, 0.5f, 0.75f, 1, 2};
  for (int i = 0; i < 6; ++i) heights[i] = samples[i];
  std::vector<uint8_t> colors;
  ColorizeHeightTile(heights, 0, 1, &colors);
  ASSERT_EQ(colors.size(), 3 * kDsmTileCells);
  const std::vector<std::vector<int>> expected = {{0, 0, 255},   {0, 255, 255}, {0, 255, 0},
                                                  {255, 255, 0}, {255, 0, 0},   {255, 0, 0},
                                                  {0, 0, 0}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((std::vector<int>{colors[3 * i], colors[3 * i + 1], colors[3 * i + 2]}), expected[i])
        << i;
  }
}

}  // namespace
}  // namespace sfmkit
