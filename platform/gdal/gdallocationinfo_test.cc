// The resampling gdallocationinfo on small grids made by gdal_translate.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace pp = ::platform::process;

// `code` stays -1 when the child did not start, so a check for exit code 0 or 1 fails.
struct ToolRun {
  int code = -1;
  std::string out, err;
};

// Runs `program args...` with `input` on standard input.
ToolRun Start(const std::string& program, const std::vector<std::string>& args,
          const std::string& input) {
  pp::Command command;
  command.program = program;
  command.args = args;
  command.stdin_mode = command.stdout_mode = command.stderr_mode = pp::Stdio::kPipe;
  auto child = pp::Spawn(command);
  EXPECT_TRUE(child.has_value());
  if (!child) return {};
  // Small inputs and outputs fit the pipes.
  EXPECT_EQ(write(child->stdin_pipe().get(), input.data(), input.size()),
            static_cast<ssize_t>(input.size()));
  // Closing the write end gives the child its end of file; a tool that reads locations until then
  // would wait for more, and the reads below would wait with it.
  child->stdin_pipe().reset();
  ToolRun run;
  // Standard output is read to its end before standard error, and both before `Wait`; a read that
  // returns 0 or an error ends its loop.
  for (auto [fd, text] : {std::pair{child->stdout_pipe().get(), &run.out},
                          std::pair{child->stderr_pipe().get(), &run.err}}) {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text->append(buffer, n);
  }
  run.code = child->Wait()->code;
  return run;
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and the tests of one run out of each
    // other's folders.
    folder_ = fs::temp_directory_path() / ("gdal_standin_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A GeoTIFF in WGS84 made from the ASCII grid `text`.
  std::string Grid(const std::string& name, const std::string& text) {
    const fs::path asc = folder_ / (name + ".asc");
    // The unnamed stream is closed at the end of this statement, so the whole grid is written out
    // before gdal_translate opens it.
    std::ofstream(asc) << text;
    const std::string tif = (folder_ / (name + ".tif")).string();
    // The grid text names no reference system, so one is assigned here; the lookups with -wgs84
    // need it to place longitudes and latitudes.
    const ToolRun made =
        Start("gdal_translate", {"-q", "-a_srs", "EPSG:4326", asc.string(), tif}, "");
    EXPECT_EQ(made.code, 0) << made.err;
    return tif;
  }

  fs::path folder_;
};

TEST_F(StandinTest, BilinearNearestEdgesAndGaps) {
  // Cell centres at longitudes 10.5, 11.5, 12.5 and latitudes 51.5, 50.5;
  // the value is 10 × column + 100 × row, except the gap at (1, 2).
  const std::string grid = Grid("plane",
                                "ncols 3\nnrows 2\nxllcorner 10\nyllcorner 50\ncellsize 1\n"
                                "NODATA_value -9999\n0 10 20\n100 110 -9999\n");
  // Each input line yields one output line, left empty when there is no cell to report. At 11 51
  // the four centres weigh the same: (0 + 10 + 100 + 110) / 4 = 55. For nearest, 11.9 50.2 falls
  // in the cell from 11 to 12 and 50 to 51, which holds 110.
  const struct Case {
    std::string method, input, output;
  } cases[] = {
      {"bilinear", "10.5 51.5\n", "0\n"},           // a cell centre
      {"bilinear", "11 51.5\n", "5\n"},             // between two centres
      {"bilinear", "11 51\n", "55\n"},              // between four centres
      {"bilinear", "10.1 51.9\n", "0\n"},           // beyond the outer centres: held
      {"bilinear", "9.9 51\n", "\n"},               // off the raster
      {"bilinear", "11 49\n", "\n"},
      {"bilinear", "12 51\n", "nan\n"},             // the gap is a neighbour
      {"bilinear", "lon lat\n\n", "\n\n"},          // not two numbers
      {"nearest", "11.9 50.2\n10.2 51.9\n", "110\n0\n"},
      {"nearest", "12.5 50.5\n", "nan\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Start(GDALLOCATIONINFO, {"-valonly", "-wgs84", "-r", c.method, grid}, c.input);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, c.output) << c.method << " " << c.input;
  }
  // The refused method must produce exactly this message, while the missing raster below only has
  // to be named somewhere in its own.
  const ToolRun bad = Start(GDALLOCATIONINFO, {"-valonly", "-wgs84", "-r", "cubic", grid}, "");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "gdallocationinfo: unsupported resampling method 'cubic'\n");
  const ToolRun missing =
      Start(GDALLOCATIONINFO, {"-valonly", "-wgs84", "-r", "bilinear", "/nonexistent.tif"}, "");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("/nonexistent.tif"), std::string::npos) << missing.err;
}

TEST_F(StandinTest, WholeLongitudeRangeWrapsAround) {
  // Four 90° columns centred at -135, -45, 45, 135.
  const std::string grid = Grid("world",
                                "ncols 4\nnrows 1\nxllcorner -180\nyllcorner -90\ncellsize 90\n"
                                "0 10 20 30\n");
  // The last centre is 135, so without wrapping 180 would be held at 30 instead of giving (30 + 0)
  // / 2 = 15. The one row spans latitudes -90 to 0, so latitude 0 is its upper edge and the row's
  // values are held there.
  const ToolRun run = Start(GDALLOCATIONINFO, {"-valonly", "-wgs84", "-r", "bilinear", grid},
                        "180 0\n-180 0\n-135 0\n360 0\n");
  EXPECT_EQ(run.code, 0) << run.err;
  // ±180 lie halfway between 135 (30) and 225 = -135 (0); 360 is 0°,
  // halfway between -45 (10) and 45 (20).
  EXPECT_EQ(run.out, "15\n15\n0\n15\n");
}

TEST_F(StandinTest, OtherArgumentListsRunTheSystemTool) {
  const std::string grid =
      Grid("probe", "ncols 2\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 1\n-32767 4\n");
  const ToolRun run = Start(GDALLOCATIONINFO, {"-valonly", grid, "0", "0"}, "");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "-32767\n");
}

}  // namespace
