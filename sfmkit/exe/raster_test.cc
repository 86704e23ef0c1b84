/*
 * Pins the results of the raster commands' building blocks: progress lines, coordinate frames,
 * raster files with their sidecars, view selection and the per-tile view index. Many inputs encode
 * their own position in their value, so a shifted row or column shows up as a wrong number. The
 * file tests write into a scratch folder, read the result back and, where GDAL is installed, ask
 * its tools as well. The view tests build small models from LookDown and ViewModel, and the last
 * test compares the index with what a synthetic survey says each camera sees.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sfmkit/exe/raster_internal.h"
#include "sfmkit/exe/rasterize.h"
#include "sfmkit/exe/test_utils.h"
#include "sfmkit/scene/test_model.h"
#include "sfmkit/testing/synthetic_survey.h"
#include "sfmkit/util/testing.h"

namespace sfmkit {
namespace {

using ::testing::HasSubstr;
using exe_test::CommandOutput;
using testutil::AnyThrownMessage;
using testutil::LogCapture;
using testutil::WriteFile;

// Other messages in the capture are dropped and the order of logging is kept, so tests can address
// progress lines by index.
std::vector<std::string> ProgressLines(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& message : log.Messages()) {
    // rfind limited to position 0 can match only at the start, which makes it a prefix test.
    if (message.rfind("QUENDAR: ", 0) == 0) lines.push_back(message);
  }
  return lines;
}

// The value of an integer or number key of a progress line.
double Field(const std::string& line, const std::string& key) {
  const size_t at = line.find("\"" + key + "\": ");
  EXPECT_NE(at, std::string::npos) << key;
  // The four characters skipped beyond the key are its two quotes, the colon and the space. stod
  // stops at the comma or brace after the number, so this suits unquoted values only.
  return std::stod(line.substr(at + key.size() + 4));
}

TEST(RasterStageReporterTest, LinesAtStageStartEveryPercentAndEnd) {
  LogCapture log;
  RasterStageReporter reporter("dsm", DsmRasterStages(), "raster_type");
  // Two skipped stages print two lines each, so the third stage, dtm, begins at lines[4].
  reporter.SkipStage();
  reporter.SkipStage();
  reporter.BeginStage(1000);
  for (uint64_t done = 1; done <= 1000; ++done) reporter.Update(done);
  reporter.FinishStage();
  const std::vector<std::string> lines = ProgressLines(log);
  // Four lines from the skipped stages, one at the start, 98 during the updates and one at the
  // end. There are 98 and not 99 because some steps need an eleventh unit before they count as a
  // full percentage point.
  ASSERT_EQ(lines.size(), 4u + 1 + 98 + 1);
  EXPECT_EQ(lines[0],
            "QUENDAR: {\"raster_type\": \"dsm\", \"stage\": \"load\", \"stage_idx\": 1, "
            "\"num_stages\": 10, \"progress\": 0.0000, \"done\": 0, \"total\": 0}");
  EXPECT_THAT(lines[1], HasSubstr("\"progress\": 1.0000, \"done\": 0, \"total\": 0}"));
  EXPECT_THAT(lines[4], HasSubstr("\"stage\": \"dtm\", \"stage_idx\": 3"));
  const std::vector<double> first_done = {Field(lines[5], "done"), Field(lines[6], "done"),
                                          Field(lines[7], "done"), Field(lines[8], "done"),
                                          Field(lines[9], "done")};
  // In doubles 0.03 - 0.02 comes out just under 0.01, so the line expected at 30 waits for 31. The
  // next distance is measured from 31 and gives 41, and rounding then delays 51 to 52.
  EXPECT_EQ(first_done, (std::vector<double>{10, 20, 31, 41, 52}));
  // 998 is the last count printed by an update: 999 is less than a point beyond it, and 1000 is
  // progress 1, which is left to the finish.
  EXPECT_EQ(Field(lines[lines.size() - 2], "done"), 998);
  EXPECT_THAT(lines.back(), HasSubstr("\"progress\": 1.0000, \"done\": 1000, \"total\": 1000}"));
}

// Feeds counts that must be ignored, capped or clamped, then runs past the end of the stage list.
TEST(RasterStageReporterTest, EdgeCasesOfTheCounts) {
  LogCapture log;
  RasterStageReporter reporter("classify_ground", ClassifyGroundStages(), "task");
  reporter.BeginStage(0);
  reporter.Update(5);  // No total: ignored.
  reporter.FinishStage();
  reporter.BeginStage(100000);
  // 99995 of 100000 is 0.99995, which could round to 1.0000 at four decimals. The cap makes the
  // line read 0.9999 while done keeps the true count.
  reporter.Update(99995);
  reporter.Update(100000);  // p = 1 prints nothing before the finish.
  reporter.Update(5);       // Backwards: ignored.
  // The second stage never gets a FinishStage. The next begin resets the counts all the same, so
  // the 10 here is not compared with the old 100000.
  reporter.BeginStage(10);
  reporter.Update(50);  // Above the total: stored as the total, p = 1.
  reporter.FinishStage();
  const std::vector<std::string> lines = ProgressLines(log);
  // Start and finish of the first stage, start and 0.9999 of the second, start and finish of the
  // third.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], HasSubstr("{\"task\": \"classify_ground\", \"stage\": \"load\""));
  EXPECT_THAT(lines[1], HasSubstr("\"progress\": 1.0000, \"done\": 0, \"total\": 0}"));
  EXPECT_THAT(lines[3], HasSubstr("\"progress\": 0.9999, \"done\": 99995, \"total\": 100000}"));
  EXPECT_THAT(lines[5], HasSubstr("\"stage\": \"classify\", \"stage_idx\": 3, \"num_stages\": 4, "
                                  "\"progress\": 1.0000, \"done\": 10, \"total\": 10}"));

  RasterStageReporter ten("dsm", DsmRasterStages(), "raster_type");
  // Ten skipped stages leave stage_ at 9, the last index. One more begin raises it to 10 and fails
  // the check before a line is printed.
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
      // Thread t reports t, t + 8, t + 16 and so on, so together the threads cover the counts up
      // to 8000 and can overtake one another. Thread 0 ends on 8000 itself.
      for (uint64_t done = t; done <= 8000; done += 8) reporter.Update(done);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Finishing only after the joins keeps this the last line, with no update still running.
  reporter.FinishStage();
  double last = -1;
  for (const std::string& line : ProgressLines(log)) {
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          "QUENDAR: \\{\"raster_type\": \"ortho\", \"stage\": \"load\", "
                          "\"stage_idx\": 1, \"num_stages\": 6, \"progress\": [0-9.]+, "
                          "\"done\": [0-9]+, \"total\": 8000\\}"));
    // A thread arriving late with a smaller count must have been ignored under the lock, otherwise
    // done would drop from one line to the next.
    EXPECT_GE(Field(line, "done"), last);
    last = Field(line, "done");
  }
  EXPECT_EQ(last, 8000);
}

TEST(RasterEnuFrameTest, RotationAndExactConversion) {
  const GPSTransform gps(GPSTransform::WGS84);
  // At latitude and longitude 0 the ECEF x axis points up, y east and z north, so the rows for
  // east, north and up pick out y, z and x.
  const RasterEnuFrame equator = MakeRasterEnuFrame(gps, 0, 0, 0);
  EXPECT_TRUE(equator.ecef_to_enu.isApprox(
      (Eigen::Matrix3d() << 0, 1, 0, 0, 0, 1, 1, 0, 0).finished(), 1e-15));
  // An empty batch comes back empty and is not an error.
  EXPECT_TRUE(UtmToRasterEnu(equator, gps, {}, 32, true).empty());

  const double lat = 47.3, lon = 8.5, alt = 420;
  const RasterEnuFrame frame = MakeRasterEnuFrame(gps, lat, lon, alt);
  const auto [utm, zone] = gps.EllipsoidToUTM({Eigen::Vector3d(lat, lon, alt + 10)});
  // The second point is moved in grid metres. Close to the central meridian the UTM scale is about
  // 0.9996, so 100 grid metres are about 100.04 m on the ground, inside the 0.1 m allowed below.
  const std::vector<Eigen::Vector3d> points = {utm[0], utm[0] + Eigen::Vector3d(100, 0, 0)};
  const std::vector<Eigen::Vector3d> enu = UtmToRasterEnu(frame, gps, points, zone, true);
  ASSERT_EQ(enu.size(), 2u);
  // The point lies 10 m straight above the frame's origin, so the way through UTM, ellipsoid and
  // ECEF must end at (0, 0, 10) to within a millimetre.
  EXPECT_LT((enu[0] - Eigen::Vector3d(0, 0, 10)).norm(), 1e-3);
  // 100 m east in UTM is about 100 m east locally (grid convergence turns it).
  EXPECT_NEAR(enu[1].head<2>().norm(), 100, 0.1);
  EXPECT_THROW(UtmToRasterEnu(frame, gps, points, 61, true), std::invalid_argument);
}

class RasterFilesTest : public testutil::ScratchDirTest {};

TEST_F(RasterFilesTest, WorldFileTextAndProjectionPerZone) {
  const std::string raster = (dir_ / "dsm.tif").string();
  // The numbers are cell size, west edge, south edge, height in cells and zone, followed by the
  // hemisphere.
  ASSERT_TRUE(WriteWorldFiles(raster, 0.5, 100, 200, 100, 33, true));
  // The last two numbers are the centre of the top left cell: 100 + 0.25 east and 200 + 100 * 0.5
  // - 0.25 = 249.75 north. The fourth is negative because rows run southward.
  EXPECT_EQ(ReadText((dir_ / "dsm.tfw").string()),
            "0.5000000000\n0.0000000000\n0.0000000000\n-0.5000000000\n100.2500000000\n"
            "249.7500000000\n");
  const std::string prj33 = ReadText((dir_ / "dsm.prj").string());
  EXPECT_EQ(prj33.rfind("PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"GCS_WGS_1984\",", 0), 0u);
  // The central meridian of a zone is 6 * zone - 183 degrees, here 198 - 183 = 15.
  EXPECT_THAT(prj33, HasSubstr("PARAMETER[\"central_meridian\",15],"));
  EXPECT_THAT(prj33, HasSubstr("PARAMETER[\"false_northing\",0],UNIT[\"Metre\",1]]"));
  EXPECT_NE(prj33.back(), '\n');

  struct ZoneCase {
    int zone;
    bool north;
    const char* meridian;
    const char* false_northing;
  };
  // The first and last zones give the outermost meridians, -177 and 177, and the southern case
  // brings in the false northing of 10000000 m.
  for (const ZoneCase& c : {ZoneCase{1, true, "-177", "0"}, ZoneCase{60, false, "177", "10000000"}}) {
    ASSERT_TRUE(WriteWorldFiles(raster, 2, 500000, 4000000, 7, c.zone, c.north));
    const std::string prj = ReadText((dir_ / "dsm.prj").string());
    EXPECT_THAT(prj, HasSubstr(std::string("PARAMETER[\"central_meridian\",") + c.meridian));
    EXPECT_THAT(prj, HasSubstr(std::string("PARAMETER[\"false_northing\",") + c.false_northing));
    double gsd = 0, west = 0, south = 0;
    int zone = 0;
    // Starts as the opposite of the expected value, so the check passes only if the reader really
    // sets it.
    bool north = !c.north;
    // The height of 7 must match the one used for writing. The world file places only the top left
    // cell, and the south edge is derived from it by counting rows down.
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
  // The folder "missing" is never created, so the sidecar cannot be opened for writing.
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
  // A zone without a hemisphere letter is expected to read as south. The failing cases lack the
  // zone text, lack a number after it, or carry a number too large for an int.
  const Case cases[] = {
      {"PROJCS[\"WGS 84 / UTM zone 7S\",...]", true, 7, false},
      {"WGS 84 / UTM zone 33", true, 33, false},
      {"WGS 84 / UTM zone 33N", true, 33, true},
      {"WGS 84 / Transverse Mercator", false, 0, false},
      {"UTM zone ", false, 0, false},
      {"UTM zone abc", false, 0, false},
      {"UTM zone 99999999999", false, 0, false},
  };
  // Cells of 1 m with the top left centre at (0.5, 9.5) put the top edge at 10, so ten rows bring
  // the south edge to 0.
  WriteFile(tfw, "1\n0\n0\n-1\n0.5\n9.5\n");
  for (const Case& c : cases) {
    WriteFile(prj, c.prj);
    // A new capture for each case keeps the error of an earlier case from satisfying the check of
    // a later one.
    LogCapture log;
    double gsd, west, south;
    int zone = 0;
    // Set to the wrong answer beforehand, so a reader that leaves it alone fails the case.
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
  // Only four of the six numbers are present. The two that place the raster are missing, so the
  // file has to be rejected as a whole.
  WriteFile(tfw, "1\n0\n0\n-1\n");
  LogCapture log;
  double gsd, west, south;
  int zone;
  bool north;
  EXPECT_FALSE(ReadWorldFiles(raster, &gsd, &west, &south, 10, &zone, &north));
  EXPECT_TRUE(log.Has(google::GLOG_ERROR, "Cannot parse world file: " + tfw));
  // With the world file gone the message changes from a parse error to an open error, which tells
  // the user which of the two happened.
  std::remove(tfw.c_str());
  EXPECT_FALSE(ReadWorldFiles(raster, &gsd, &west, &south, 10, &zone, &north));
  EXPECT_TRUE(log.Has(google::GLOG_ERROR, "Cannot open world file: " + tfw));
}

TEST_F(RasterFilesTest, TiledRasterWrittenAndReadBack) {
  const std::string path = (dir_ / "dsm.tif").string();
  std::unique_ptr<OIIO::ImageOutput> output;
  // 300 columns need two tiles, of which the second holds only 44 real columns, and the 10 rows
  // fill just the top of one tile row.
  WriteGeoTiff(&output, path, 300, 10, 1, OIIO::TypeDesc::FLOAT, "lzw");
  ASSERT_TRUE(output);
  EXPECT_EQ(output->spec().tile_width, 256);
  for (int tx = 0; tx < 2; ++tx) {
    std::vector<float> tile(kDsmTileCells, std::numeric_limits<float>::quiet_NaN());
    for (int r = 0; r < 10; ++r) {
      // Each value is 1000 * row + raster column. In the second tile the loop also fills columns
      // past 299, outside the raster, and the read below must return those as voids.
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
  // The top edge is 2000 + 10 * 0.25 = 2002.5. The point is therefore 0.3 / 0.25 = 1.2 columns
  // from the west edge and 0.1 / 0.25 = 0.4 rows below the top.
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
  // Column 43 of the second tile is raster column 256 + 43 = 299, the last real one. The cell
  // after it and the row after the tenth must be NaN.
  EXPECT_EQ(east[9 * 256 + 43], 9000 + 299);
  EXPECT_TRUE(std::isnan(east[44]));
  EXPECT_TRUE(std::isnan(east[10 * 256]));
  EXPECT_EQ(tiles[0][5 * 256 + 7], 5007);

  LogCapture log;
  RasterGrid missing;
  EXPECT_FALSE(ReadDsmGrid((dir_ / "none.tif").string(), &missing));
  EXPECT_THAT(log.Errors().at(0), HasSubstr("Cannot open DSM: "));
}

// A terrain of 300 x 3 nodes whose height names the node: 1000 row + col.
ClothGroundResult NumberedTerrain() {
  ClothGroundResult terrain;
  terrain.grid.origin_x = 500;
  terrain.grid.origin_y = 700;
  terrain.grid.res = 2;
  terrain.grid.width = 300;
  terrain.grid.height = 3;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 300; ++col) {
      // Nodes are stored west to east starting with the southernmost row, so node (row, col) sits
      // at index 300 * row + col.
      terrain.heights.push_back(static_cast<float>(1000 * row + col));
      terrain.classes.push_back(ClothNodeClass::kGround);
    }
  }
  // One outside node falls into each of the two tiles. The three other classes stand side by side
  // in the middle row, to show that they do not void a height.
  terrain.classes[0 * 300 + 5] = ClothNodeClass::kOutside;
  terrain.classes[2 * 300 + 260] = ClothNodeClass::kOutside;
  terrain.classes[1 * 300 + 6] = ClothNodeClass::kOtherVoid;
  terrain.classes[1 * 300 + 7] = ClothNodeClass::kHiddenGround;
  terrain.classes[1 * 300 + 8] = ClothNodeClass::kObject;
  return terrain;
}

TEST(ExtractDtmTileTest, NorthUpWithOutsideNodesVoid) {
  const ClothGroundResult terrain = NumberedTerrain();
  std::vector<float> west;
  std::vector<float> east;
  // The two numbers are the raster column and row of the tile's top left cell. With three node
  // rows, raster row r shows node row 2 - r.
  ExtractDtmTile(terrain, 0, 0, &west);
  ExtractDtmTile(terrain, 256, 0, &east);
  ASSERT_EQ(west.size(), kDsmTileCells);
  ASSERT_EQ(east.size(), kDsmTileCells);
  // Raster row 0 is the northernmost node row (2).
  EXPECT_EQ(west[0], 2000);
  // Raster row 2 is node row 0, so node 4 keeps its height of 4 right beside the void at node 5.
  EXPECT_EQ(west[2 * 256 + 4], 4);
  EXPECT_TRUE(std::isnan(west[2 * 256 + 5]));  // outside
  // Every other class keeps its height.
  EXPECT_EQ(west[1 * 256 + 6], 1006);
  EXPECT_EQ(west[1 * 256 + 7], 1007);
  EXPECT_EQ(west[1 * 256 + 8], 1008);
  // The second tile carries on at column 256 of node row 2, hence 2000 + 256.
  EXPECT_EQ(east[0], 2256);
  EXPECT_TRUE(std::isnan(east[4]));  // node (260, 2) is outside
  // The last node of the southern row: column 256 + 43 = 299 with nothing added for row 0.
  EXPECT_EQ(east[2 * 256 + 43], 299);
  EXPECT_TRUE(std::isnan(east[44]));        // beyond the lattice's east edge
  EXPECT_TRUE(std::isnan(east[3 * 256]));   // beyond its south edge
  EXPECT_TRUE(std::isnan(west[3 * 256 + 1]));
}

TEST_F(RasterFilesTest, DtmRasterWrittenAndReadBack) {
  const ClothGroundResult terrain = NumberedTerrain();
  const std::string path = (dir_ / "dtm.tif").string();
  std::unique_ptr<OIIO::ImageOutput> output;
  WriteGeoTiff(&output, path, terrain.grid.width, terrain.grid.height, 1, OIIO::TypeDesc::FLOAT,
               "lzw");
  ASSERT_TRUE(output);
  ASSERT_TRUE(WriteDtmTiles(output.get(), terrain));
  ASSERT_TRUE(output->close());
  // Grid coordinates name node positions, while a raster is placed by its cell edges. The sidecars
  // therefore shift by half a spacing: 500 - 1 = 499 west and 700 - 1 = 699 south.
  ASSERT_TRUE(WriteDtmWorldFiles(path, terrain.grid, 33, false));

  RasterGrid grid;
  ASSERT_TRUE(ReadDsmGrid(path, &grid));
  EXPECT_EQ(grid.width, 300);
  EXPECT_EQ(grid.height, 3);
  EXPECT_NEAR(grid.gsd, 2, 1e-9);
  EXPECT_NEAR(grid.west, 499, 1e-9);
  EXPECT_NEAR(grid.south, 699, 1e-9);
  EXPECT_EQ(grid.zone, 33);
  EXPECT_FALSE(grid.north);
  // The pixel holding a node's position is that node.
  const auto [col, row] = grid.WorldToPixel(500 + 2 * 7, 700 + 2 * 1);
  // The node at (514, 702) gives column (514 - 499) / 2 = 7.5 and row (705 - 702) / 2 = 1.5, the
  // middle of its cell, so truncation is not at risk from rounding.
  EXPECT_EQ(static_cast<int>(col), 7);
  EXPECT_EQ(static_cast<int>(row), 1);

  std::unique_ptr<OIIO::ImageInput> input = OIIO::ImageInput::open(path);
  ASSERT_TRUE(input);
  std::vector<std::vector<float>> tiles;
  ASSERT_TRUE(ReadDsmTileRow(input.get(), 0, 300, 3, &tiles));
  ASSERT_EQ(tiles.size(), 2u);
  std::vector<float> expected;
  for (int x0 : {0, 256}) {
    // The extracted tile serves as the reference because ExtractDtmTileTest checks it against
    // worked values. What is tested here is the way through the file.
    ExtractDtmTile(terrain, x0, 0, &expected);
    const std::vector<float>& got = tiles[x0 / 256];
    for (size_t i = 0; i < kDsmTileCells; ++i) {
      // NaN does not equal itself, so two voids match only through isnan on both sides.
      ASSERT_TRUE(got[i] == expected[i] || (std::isnan(got[i]) && std::isnan(expected[i])))
          << x0 << " " << i;
    }
  }
}

// What the GDAL tools report of a written raster and its sidecars.
struct GdalView {
  std::string size;
  std::string origin;
  std::string pixel_size;
  std::string epsg;
  // Pixel (col, row) and the value gdallocationinfo prints for it.
  std::vector<std::tuple<int, int, std::string>> values;
};

// Runs the GDAL command line tools and compares their text, so origin and cell size have to be
// given with the fifteen decimals gdalinfo prints. The coordinate system is asked of the .prj file
// on its own.
void ExpectGdalSees(const std::string& path, const GdalView& view) {
  const std::string info = CommandOutput("gdalinfo '" + path + "' 2>&1");
  EXPECT_THAT(info, HasSubstr("Size is " + view.size));
  EXPECT_THAT(info, HasSubstr("Origin = (" + view.origin + ")"));
  EXPECT_THAT(info, HasSubstr("Pixel Size = (" + view.pixel_size + ")"));
  EXPECT_THAT(info, HasSubstr("Block=256x256 Type=Float32"));
  const std::string prj = RasterSidecarPath(path, ".prj");
  EXPECT_THAT(CommandOutput("gdalsrsinfo -o epsg '" + prj + "' 2>&1"), HasSubstr(view.epsg));
  for (const auto& [col, row, value] : view.values) {
    // The tool takes the column before the row and ends its answer with a newline. Errors are
    // merged into the output, so a failure shows up in the comparison.
    EXPECT_EQ(CommandOutput("gdallocationinfo -valonly '" + path + "' " + std::to_string(col) +
                            " " + std::to_string(row) + " 2>&1"),
              value + "\n")
        << col << "," << row;
  }
}

TEST_F(RasterFilesTest, DtmRasterAsGdalSeesIt) {
  // The tools are optional on a machine, so their absence skips the test instead of failing it.
  if (!std::filesystem::exists("/usr/bin/gdalinfo")) GTEST_SKIP() << "gdal-bin not installed";
  const ClothGroundResult terrain = NumberedTerrain();
  const std::string path = (dir_ / "dtm.tif").string();
  std::unique_ptr<OIIO::ImageOutput> output;
  WriteGeoTiff(&output, path, 300, 3, 1, OIIO::TypeDesc::FLOAT, "lzw");
  ASSERT_TRUE(output);
  ASSERT_TRUE(WriteDtmTiles(output.get(), terrain));
  ASSERT_TRUE(output->close());
  ASSERT_TRUE(WriteDtmWorldFiles(path, terrain.grid, 33, false));
  // The top edge is 699 + 3 * 2 = 705, and zone 33 south is EPSG 32700 + 33. Pixel (5, 2) is the
  // outside node of the southern row, while its neighbour (4, 2) keeps height 4.
  ExpectGdalSees(path, {"300, 3", "499.000000000000000,705.000000000000000",
                        "2.000000000000000,-2.000000000000000", "EPSG:32733",
                        {{4, 2, "4"}, {5, 2, "nan"}}});
}

// A surface model of 600 x 300 cells of 0.25 m (3 x 2 tiles, the last ones
// clipped) in zone 33N whose height rises 0.5 m per column, with one void.
TEST_F(RasterFilesTest, DsmRasterAsGdalSeesIt) {
  if (!std::filesystem::exists("/usr/bin/gdalinfo")) GTEST_SKIP() << "gdal-bin not installed";
  const std::string path = (dir_ / "site_dsm.tif").string();
  std::unique_ptr<OIIO::ImageOutput> output;
  WriteGeoTiff(&output, path, 600, 300, 1, OIIO::TypeDesc::FLOAT, "lzw");
  ASSERT_TRUE(output);
  for (int ty = 0; ty < 2; ++ty) {
    for (int tx = 0; tx < 3; ++tx) {
      std::vector<float> tile(kDsmTileCells, std::numeric_limits<float>::quiet_NaN());
      // The second condition stops at the raster's edge: the last tile row has 300 - 256 = 44 rows
      // and the last tile column 600 - 512 = 88 columns. The remaining cells stay NaN.
      for (int r = 0; r < kDsmTileSize && 256 * ty + r < 300; ++r) {
        for (int c = 0; c < kDsmTileSize && 256 * tx + c < 600; ++c) {
          tile[r * 256 + c] = 100 + 0.5f * (256 * tx + c);
        }
      }
      // Raster cell (300, 270) lies in this tile at column 44 and row 14.
      if (tx == 1 && ty == 1) {
        tile[(270 - 256) * 256 + (300 - 256)] = std::numeric_limits<float>::quiet_NaN();
      }
      ASSERT_TRUE(output->write_tile(256 * tx, 256 * ty, 0, OIIO::TypeDesc::FLOAT, tile.data()));
    }
  }
  ASSERT_TRUE(output->close());
  ASSERT_TRUE(WriteWorldFiles(path, 0.25, 500000, 4000000, 300, 33, true));
  // The top edge is 4000000 + 300 * 0.25 = 4000075, and zone 33 north is EPSG 32600 + 33. Column
  // 300 has height 100 + 150 = 250 and column 599 has 100 + 299.5 = 399.5.
  ExpectGdalSees(path, {"600, 300", "500000.000000000000000,4000075.000000000000000",
                        "0.250000000000000,-0.250000000000000", "EPSG:32633",
                        {{300, 150, "250"}, {599, 299, "399.5"}, {300, 270, "nan"}}});
}

TEST_F(RasterFilesTest, DtmWorldFilesFailureIsReported) {
  LogCapture log;
  ClothGrid grid;
  grid.width = 4;
  grid.height = 4;
  // The grid has a size, so the absent folder is what makes this fail. The message is the same one
  // WriteWorldFiles logs.
  EXPECT_FALSE(WriteDtmWorldFiles((dir_ / "missing" / "dtm.tif").string(), grid, 32, true));
  EXPECT_THAT(log.Errors().at(0), HasSubstr("Cannot write world file: "));
}

TEST(ColorizeHeightTileTest, RampFromBlueToRed) {
  std::vector<float> heights(kDsmTileCells, std::numeric_limits<float>::quiet_NaN());
  const float samples[] = {0, 0.25f, 0.5f, 0.75f, 1, 2};
  for (int i = 0; i < 6; ++i) heights[i] = samples[i];
  std::vector<uint8_t> colors;
  // The ramp runs from 0 to 1. Each quarter moves one colour channel through its full range, from
  // blue over cyan, green and yellow to red, and the height of 2 is held at red.
  ColorizeHeightTile(heights, 0, 1, &colors);
  ASSERT_EQ(colors.size(), 3 * kDsmTileCells);
  // The seventh entry belongs to a cell left at NaN, which comes out black.
  const std::vector<std::vector<int>> expected = {{0, 0, 255},   {0, 255, 255}, {0, 255, 0},
                                                  {255, 255, 0}, {255, 0, 0},   {255, 0, 0},
                                                  {0, 0, 0}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((std::vector<int>{colors[3 * i], colors[3 * i + 1], colors[3 * i + 2]}), expected[i])
        << i;
  }
}

// A camera over (x, y, z) looking down, then tilted by `tilt_deg` about the
// east axis.
Rigid3d LookDown(const Eigen::Vector3d& center, double tilt_deg) {
  // World from camera: x east, y south, z down (the quaternion is exact).
  Eigen::Quaterniond world_from_cam(0, 1, 0, 0);
  if (tilt_deg != 0) {
    // Multiplying from the left turns the camera about the world's east axis after it has been
    // pointed down, so its angle from world-down is the size of tilt_deg.
    world_from_cam = Eigen::AngleAxisd(tilt_deg * M_PI / 180, Eigen::Vector3d::UnitX()) *
                     world_from_cam;
  }
  const Eigen::Quaterniond cam_from_world = world_from_cam.conjugate();
  // The translation follows from the rule that the camera centre maps to zero in camera
  // coordinates: R * center + t = 0.
  return Rigid3d(cam_from_world, -(cam_from_world * center));
}

// One PINHOLE camera (320 x 240, focal 400) in a rig; image i + 1 with the
// given pose (none: unposed), named "view<i>.jpg".
Reconstruction ViewModel(const std::vector<std::optional<Rigid3d>>& poses) {
  Reconstruction model;
  model.AddCamera(Camera::CreateFromModelId(1, CameraModelId::kPinhole, 400, 320, 240));
  Rig rig;
  rig.SetRigId(1);
  rig.AddRefSensor(sensor_t(SensorType::CAMERA, 1));
  model.AddRig(rig);
  for (size_t i = 0; i < poses.size(); ++i) {
    // Image and frame share the id i + 1 while the file name keeps i, so image 5 is view4.jpg.
    const image_t id = static_cast<image_t>(i + 1);
    Frame frame = test::MakeFrame(id, 1, {test::CameraData(1, id)});
    // An image without a pose is still added to the model, but its frame gets no pose and is not
    // registered. Selection has to recognise and count such images.
    if (poses[i]) frame.SetRigFromWorld(*poses[i]);
    model.AddFrame(frame);
    model.AddImage(test::MakeImage(id, 1, id, "view" + std::to_string(i) + ".jpg", 0));
    if (poses[i]) model.RegisterFrame(id);
  }
  return model;
}

class RasterViewsTest : public testutil::ScratchDirTest {
 protected:
  // The files hold one letter instead of a picture, because the tests need them only to exist.
  // Views numbered from count upward have no file.
  void TouchImages(int count) {
    std::filesystem::create_directories(dir_ / "images");
    for (int i = 0; i < count; ++i) {
      WriteFile((dir_ / "images" / ("view" + std::to_string(i) + ".jpg")).string(), "x");
    }
  }
};

TEST_F(RasterViewsTest, ImageFolderResolution) {
  const std::filesystem::path sparse = dir_ / "sparse";
  std::filesystem::create_directories(sparse);
  // An explicit folder is returned as given, although nothing here creates it.
  EXPECT_EQ(ResolveImageDir(sparse.string(), "/given"), "/given");
  // No folder inside: the sibling is used even though it does not exist.
  EXPECT_EQ(ResolveImageDir(sparse.string(), ""), (dir_ / "images").string());
  // From now on the model folder has its own images folder, and that one wins over the sibling.
  std::filesystem::create_directories(sparse / "images");
  EXPECT_EQ(ResolveImageDir(sparse.string(), ""), (sparse / "images").string());
}

TEST_F(RasterViewsTest, NadirGateKeepsTheThresholdAndDropsMore) {
  TouchImages(5);
  const Eigen::Vector3d c(1, 2, 50);
  // Straight down, tilts around the 10 degree gate, and one unposed image;
  // image 6 has no file.
  const Reconstruction model = ViewModel(
      {LookDown(c, 0), LookDown(c, 9.99), LookDown(c, 10.01), std::nullopt, LookDown(c, -9.9),
       LookDown(c, 0)});
  LogCapture log;
  // Starts with three entries, so the call has to replace them. Appending would leave six.
  std::vector<RasterView> views(3);
  ASSERT_TRUE(SelectNadirViews(model, (dir_ / "images").string(), 10, &views));
  // Image 4 has no pose and image 6 no file. Of the four that remain, image 3 at 10.01 degrees is
  // dropped, while image 5 at -9.9 stays because only the size of the tilt counts.
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].image_id, 1u);
  EXPECT_EQ(views[1].image_id, 2u);
  EXPECT_EQ(views[2].image_id, 5u);
  EXPECT_LT((views[0].center - c).norm(), 1e-9);
  // The view points at the model's camera instead of holding a copy, so the model must outlive its
  // views.
  EXPECT_EQ(views[0].camera, &model.Camera(1));
  EXPECT_EQ(views[2].image_path, (dir_ / "images" / "view4.jpg").string());
  // Selection leaves the UTM centres at zero; CheckViewUtmZone fills them in a later step.
  EXPECT_EQ(views[2].utm_center, Eigen::Vector3d::Zero());
  EXPECT_TRUE(log.Has(google::GLOG_WARNING,
                      "Image not found: " + (dir_ / "images" / "view5.jpg").string()));
  EXPECT_TRUE(log.Has(google::GLOG_INFO,
                      "Nadir gate (\u2264" "10\u00b0 from world-down): kept 3 of 4 images "
                      "(filtered 1 oblique views)"));
  EXPECT_TRUE(log.Has(google::GLOG_INFO, "Found 3 usable near-nadir images"));

  // Exactly at the gate stays: straight down at a gate of 0 degrees; a hair
  // more goes.
  const Reconstruction edge = ViewModel({LookDown(c, 0), LookDown(c, 1e-3)});
  // The rotation without tilt consists of zeros and ones, so its angle comes out as exactly 0 and
  // does not fail a gate of 0 through rounding.
  ASSERT_TRUE(SelectNadirViews(edge, (dir_ / "images").string(), 0, &views));
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].image_id, 1u);
}

TEST_F(RasterViewsTest, AllObliqueFailsWithTheCounts) {
  TouchImages(3);
  const Eigen::Vector3d c(0, 0, 40);
  // Covers each way to lose an image: 30 and 50 degrees are too oblique, the second has no pose,
  // and the fourth has no file because only view0 to view2 exist. Its straight-down pose must not
  // rescue the run.
  const Reconstruction model =
      ViewModel({LookDown(c, 30), std::nullopt, LookDown(c, 50), LookDown(c, 0)});
  LogCapture log;
  std::vector<RasterView> views;
  EXPECT_FALSE(SelectNadirViews(model, (dir_ / "images").string(), 5, &views));
  EXPECT_TRUE(views.empty());
  EXPECT_TRUE(log.Has(google::GLOG_ERROR,
                      "No usable images. 1 unposed, 1 missing from the image directory, and all "
                      "2 remaining were more than 5\u00b0 from world-down. Raise max_nadir_deg "
                      "if this survey has no true nadir pass."));
}

TEST(RasterViewZoneTest, UtmCentresAndZoneMismatch) {
  const GPSTransform gps(GPSTransform::WGS84);
  // Just west of the 9 degree boundary between zones 32 and 33.
  const double lat = 47, lon = 8.999, alt = 400;
  std::vector<RasterView> views(3);
  views[0].center = Eigen::Vector3d(0, 0, 50);
  views[1].center = Eigen::Vector3d(-30, 10, 60);
  views[2].center = Eigen::Vector3d(200, 0, 50);  // across the boundary
  const auto [expected, zone] = gps.EllipsoidToUTM(
      gps.ENUToEllipsoid({views[0].center, views[1].center, views[2].center}, lat, lon, alt), true);
  ASSERT_EQ(zone, 32);
  CheckViewUtmZone(gps, lat, lon, alt, 32, true, &views);
  // Equality instead of a tolerance: the stored centres must be exactly what the direct conversion
  // of the same three points gives.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(views[i].utm_center, expected[i]) << i;
  // Over some 30 m the earth's curvature changes the height by less than a tenth of a millimetre,
  // so the 10 m between the two cameras survives the conversion.
  EXPECT_NEAR(views[1].utm_center.z() - views[0].utm_center.z(), 10, 0.01);

  std::vector<RasterView> moved(1);
  const std::string message = AnyThrownMessage([&] {
    // The same origin still projects into zone 32, so expecting zone 33 has to throw.
    CheckViewUtmZone(gps, lat, lon, alt, 33, true, &moved);
  });
  EXPECT_THAT(message, HasSubstr("cam_zone_value == expected_zone"));
  EXPECT_THAT(message, HasSubstr("Cameras projected into UTM zone 32 but the DSM is georeferenced "
                                 "in zone 33. Move the ENU origin into the zone holding most of "
                                 "the site and regenerate the DSM."));
  // The zone is checked before the centres are stored, so a failed call leaves utm_center as it
  // was.
  EXPECT_EQ(moved[0].utm_center, Eigen::Vector3d::Zero());
}

TEST(GroundPlaneTest, SamplesAndPercentile) {
  std::vector<float> tile(kDsmTileCells, std::numeric_limits<float>::quiet_NaN());
  tile[0] = 5;
  tile[8] = -std::numeric_limits<float>::infinity();
  tile[7] = 100;             // not a sampled column
  tile[8 * 256 + 248] = 3;   // last sampled position of row 8
  tile[255 * 256] = 1;       // not a sampled row
  std::vector<float> samples = {42};
  // Rows and columns 0, 8, up to 248 are sampled. The values are appended row by row after the 42
  // already there; NaN is skipped, but minus infinity is kept.
  SampleTileHeights(tile, &samples);
  EXPECT_EQ(samples, (std::vector<float>{42, 5, -std::numeric_limits<float>::infinity(), 3}));

  // k = floor((n - 1) * 0.01): the smallest up to 100 samples, then the second.
  std::vector<float> hundred;
  // Filled from high to low, so the function has to order the values itself.
  for (int i = 100; i >= 1; --i) hundred.push_back(static_cast<float>(i));
  EXPECT_EQ(GroundPlanePercentile(hundred), 1);
  // Now n = 101 and k = floor(100 * 0.01) = 1, so the new smallest value 0.5 is passed over and
  // the second, 1, is returned.
  hundred.push_back(0.5f);
  EXPECT_EQ(GroundPlanePercentile(hundred), 1);
  EXPECT_EQ(GroundPlanePercentile({7}), 7);
}

// Views straight down at 50 m over a flat ground at 0; the footprint of the
// 320 x 240, focal 400 camera reaches 20 m east-west and 15 m north-south.
TEST(TileViewIndexTest, EveryTileListsTheViewsThatSeeItNearestFirst) {
  const Camera camera = Camera::CreateFromModelId(1, CameraModelId::kPinhole, 400, 320, 240);
  RasterGrid grid;
  grid.width = 1000;  // 4 x 3 tiles of 32 m, the last ones clipped
  grid.height = 700;
  grid.west = 500000;
  grid.south = 5000000;
  grid.gsd = 0.125;
  // Metres east and north of the raster's south-west corner, one entry per view. Entry 6 lies far
  // outside the raster, entries 4 and 5 make a tie, and entry 7 becomes the camera below the
  // ground.
  const std::vector<Eigen::Vector2d> offsets = {
      {10, 10}, {50, 40}, {30, 60}, {90, 20}, {62, 39.5}, {34, 39.5}, {300, 300}, {20, 50}};
  std::vector<RasterView> views;
  for (const Eigen::Vector2d& offset : offsets) {
    RasterView view;
    view.camera = &camera;
    view.center = Eigen::Vector3d(offset.x(), offset.y(), 50);
    view.cam_from_world = LookDown(view.center, 0);
    // UTM is taken as the local offset plus the corner, without scale or convergence, so distances
    // agree in both systems and the expected lists can be worked out from the offsets.
    view.utm_center = Eigen::Vector3d(grid.west + offset.x(), grid.south + offset.y(), 450);
    views.push_back(view);
  }
  // A camera below the ground keeps a footprint of 1 m height.
  views.back().center.z() = -5;
  // The pose has to be rebuilt because its translation contains the camera centre.
  views.back().cam_from_world = LookDown(views.back().center, 0);

  // The number of tasks may change how the work is split but not the lists.
  for (int tasks : {1, 2, 5}) {
    const TileViewIndex index = BuildTileViewIndex(views, grid, 0, 3.7320508075688776, tasks,
                                                   nullptr);
    ASSERT_EQ(index.size(), 12u);
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 4; ++col) {
        const double ce = (256 * col + 128) * grid.gsd;
        // Tile rows count from the north. Tile (1, 1) has its centre at 384 * 0.125 = 48 east and
        // (700 - 256 - 128) * 0.125 = 39.5 north. Clipped tiles use the centre of the full tile
        // here too.
        const double cn = (700 - 256 * row - 128) * grid.gsd;
        const std::vector<uint64_t>& list = index[row * 4 + col];
        // Stops before the last view, the one below the ground, which is checked separately
        // further down.
        for (size_t v = 0; v + 1 < views.size(); ++v) {
          const bool sees = std::abs(ce - offsets[v].x()) <= 20 &&
                            std::abs(cn - offsets[v].y()) <= 15;
          // Tested in one direction only: a view that sees the centre must be listed, but extra
          // candidates are allowed.
          if (sees) {
            EXPECT_NE(std::find(list.begin(), list.end(), v), list.end())
                << "tile " << row << "," << col << " view " << v;
          }
        }
        // Far outside the raster: in no list.
        EXPECT_EQ(std::find(list.begin(), list.end(), 6u), list.end());
        for (size_t k = 0; k + 1 < list.size(); ++k) {
          // Lists are ordered by the distance from the tile centre to the camera's ground
          // position. Equal distances fall back to the view index, which makes the order unique.
          const double a = (offsets[list[k]] - Eigen::Vector2d(ce, cn)).squaredNorm();
          const double b = (offsets[list[k + 1]] - Eigen::Vector2d(ce, cn)).squaredNorm();
          EXPECT_TRUE(a < b || (a == b && list[k] < list[k + 1])) << row << "," << col;
        }
      }
    }
    // Views 4 and 5 lie 14 m east and west of the centre (48, 39.5) of tile (1, 1):
    // the lower index first.
    const std::vector<uint64_t>& middle = index[1 * 4 + 1];
    // 62 - 48 and 48 - 34 are both 14, so the squared distances tie at 196 without rounding.
    const auto at4 = std::find(middle.begin(), middle.end(), 4u);
    const auto at5 = std::find(middle.begin(), middle.end(), 5u);
    ASSERT_NE(at4, middle.end());
    ASSERT_NE(at5, middle.end());
    EXPECT_LT(at4, at5);
    // The buried camera's footprint shrinks to half a metre around (20, 50);
    // with one tile of margin it touches the two western tile columns only.
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 4; ++col) {
        const std::vector<uint64_t>& list = index[row * 4 + col];
        const bool listed = std::find(list.begin(), list.end(), 7u) != list.end();
        // At a height of 1 m the half sizes are 0.4 m and 0.3 m. With 32 m of margin the reach
        // east ends near 52 m, short of column 2 at 64 m, while north it spans about 18 to 82 m
        // and meets all three rows.
        EXPECT_EQ(listed, col <= 1) << row << "," << col;
      }
    }
  }

  LogCapture log;
  RasterGrid empty = grid;
  empty.width = 0;
  // No columns means no tiles, and the logged average must then come out as 0 although there is
  // nothing to divide by.
  EXPECT_TRUE(BuildTileViewIndex(views, empty, 0, 3.7, 2, nullptr).empty());
  EXPECT_TRUE(log.Has(google::GLOG_INFO, "Spatial index: avg 0 candidates/tile (vs 8 total images)"));
}

// On the synthetic survey: every view that truly sees the surface at a
// tile's centre is listed for that tile.
TEST_F(RasterViewsTest, TilesOfTheSurveyListTheViewsThatSeeThem) {
  const SyntheticSurvey survey = SyntheticSurvey::Make({});
  SurveyCloudOptions cloud;
  cloud.spacing = 2;
  const SyntheticSurveyFiles files = WriteSyntheticSurvey(survey, cloud, dir_ / "survey");
  std::vector<RasterView> views;
  ASSERT_TRUE(SelectNadirViews(files.model, files.images.string(), 10, &views));
  ASSERT_EQ(views.size(), 12u);

  const GPSTransform gps(GPSTransform::WGS84);
  const Eigen::Vector3d origin = survey.Options().origin;
  const auto [utm, zone] = gps.EllipsoidToUTM({origin});
  // Selected views come without UTM centres, so these are filled in before the index is built over
  // a UTM grid.
  CheckViewUtmZone(gps, origin.x(), origin.y(), origin.z(), zone, true, &views);
  // 4800 x 4800 cells of 1 cm (19 x 19 tiles, the last ones clipped): 48 m
  // around the origin, wider than the 30 m survey.
  RasterGrid grid;
  grid.width = grid.height = 4800;
  grid.gsd = 0.01;
  // 24 m is half of 4800 * 0.01 = 48 m, which centres the raster on the survey's origin.
  grid.west = utm[0].x() - 24;
  grid.south = utm[0].y() - 24;
  grid.zone = zone;
  const TileViewIndex index = BuildTileViewIndex(views, grid, 0, 3.7320508075688776, 2, nullptr);
  const int tiles = grid.NumTileCols();
  ASSERT_EQ(index.size(), static_cast<size_t>(tiles * tiles));
  const RasterEnuFrame frame = MakeRasterEnuFrame(gps, origin.x(), origin.y(), origin.z());
  int seen = 0;
  size_t shortest = views.size();
  for (int row = 0; row < tiles; ++row) {
    for (int col = 0; col < tiles; ++col) {
      const double x0 = 256 * col, y0 = 256 * row;
      // A full tile has its centre 128 cells in. The last one starts at 18 * 256 = 4608 with 192
      // cells left, so the minimum picks 96 and the point stays inside the raster.
      const double ce = grid.west + (x0 + std::min(128.0, (4800 - x0) / 2)) * grid.gsd;
      const double cn = grid.south + (4800 - y0 - std::min(128.0, (4800 - y0) / 2)) * grid.gsd;
      Eigen::Vector3d centre =
          UtmToRasterEnu(frame, gps, {Eigen::Vector3d(ce, cn, origin.z())}, zone, true)[0];
      // The conversion is needed for local east and north only. Its height is replaced by the
      // survey's surface at that spot, the point a camera would really look at.
      centre.z() = survey.SurfaceHeight(centre.x(), centre.y());
      const std::vector<uint64_t>& list = index[row * tiles + col];
      // An index that names all views for each tile would pass the visibility check without
      // selecting anything, so the shortest list is tracked as well.
      shortest = std::min(shortest, list.size());
      for (size_t v = 0; v < views.size(); ++v) {
        // Ties view v to the survey's camera v. Without this match Sees would answer for a
        // different camera.
        ASSERT_EQ(views[v].image_id, v + 1);  // view k is image k + 1
        if (!survey.Sees(v, centre)) continue;
        ++seen;
        EXPECT_NE(std::find(list.begin(), list.end(), v), list.end())
            << "tile " << row << "," << col << " view " << v;
      }
    }
  }
  // Views miss the outer tiles; the inner ones are seen by many.
  EXPECT_LT(shortest, views.size());
  // Keeps the loop from passing with nothing to check: of 361 * 12 = 4332 pairs of tile and view,
  // more than 500 must have been seen and looked up.
  EXPECT_GT(seen, 500);
}

}  // namespace
}  // namespace sfmkit
