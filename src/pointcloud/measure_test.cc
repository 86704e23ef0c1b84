/*
 * Tests the volume measurement on small generated clouds whose results can be worked out by hand.
 * The cases cover argument checks, a flat surface, the three kinds of base, and progress with
 * cancelling. Most write a cloud of one point per unit cell into a scratch directory, then compare
 * the returned figures, error texts or recorded callback calls.
 */
#include "src/pointcloud/measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "src/common/testing.h"
#include "src/pointcloud/cloud_testing.h"

namespace corvane::pointcloud {
namespace {

namespace fs = std::filesystem;
using testing::TestPoint;

common::VolumeBaseMode Fixed(double elevation) { return {common::FixedBase{{}, elevation}}; }
common::VolumeBaseMode Lowest() { return {common::LowestPointBase{}}; }
common::VolumeBaseMode BestFit() { return {common::BestFitPlaneBase{}}; }

// At a cell size of 1 this gives a 10 x 10 grid with all 100 centres inside, so volumes equal sums
// of height differences.
const Polygon kSquare = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};

// One point at the centre of every unit cell of the 10 x 10 square, at the
// height `z(x, y)`.
template <typename Height>
void WriteGridCloud(const fs::path& path, Height z) {
  std::vector<TestPoint> points;
  for (int row = 0; row < 10; ++row) {
    for (int column = 0; column < 10; ++column) {
      // Halves are exact in a float, so every point sits precisely on its cell's centre and never
      // on a cell border.
      const float x = column + 0.5f, y = row + 0.5f;
      points.push_back(TestPoint{x, y, static_cast<float>(z(x, y)), 1, 1, 1});
    }
  }
  testing::WriteBinaryCloud(path, points);
}

TEST(MeasureVolumeTest, RefusesBadOutlinesBeforeReading) {
  // With no file behind the path, getting an argument error shows that the check ran before any
  // attempt to open the cloud.
  const fs::path missing = "/nonexistent/cloud.ply";
  const double nan = std::nan("");
  // The first outline loses its closing vertex and the second its NaN vertex, leaving two points
  // each. The last one asks for 10,000 x 10,000 cells, and the suggested size is the square root
  // of 1,000,000 / 40,000,000, about 0.158.
  const struct {
    Polygon polygon;
    double gsd;
    std::string error;
  } cases[] = {
      {{{0, 0}, {1, 0}, {0, 0}}, 1, "A volume needs a polygon of at least three points"},
      {{{0, 0}, {1, nan}, {1, 1}}, 1, "A volume needs a polygon of at least three points"},
      {kSquare, 0, "The ground sampling distance must be a positive number"},
      {kSquare, -1, "The ground sampling distance must be a positive number"},
      {kSquare, nan, "The ground sampling distance must be a positive number"},
      {kSquare, INFINITY, "The ground sampling distance must be a positive number"},
      {{{3, 0}, {3, 5}, {3, 9}}, 1, "The polygon encloses no area"},
      {{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}},
       0.1,
       "A 1000.0 × 1000.0 area at a 0.100 cell size needs 100,000,000 cells, past the 40,000,000 "
       "this command will allocate. Use a cell size of at least 0.158."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(measure_volume(missing, c.polygon, Fixed(0), c.gsd, nullptr, nullptr).error(),
              c.error);
  }
  // Valid arguments get past the checks and reach the file, which proves the cases above were not
  // stopped by the path.
  EXPECT_EQ(measure_volume(missing, kSquare, Fixed(0), 1, nullptr, nullptr).error(),
            "Failed to open PLY /nonexistent/cloud.ply: No such file or directory (os error 2)");
}

TEST(MeasureVolumeTest, MeasuresAFlatTopAgainstAFixedBase) {
  const testutil::ScratchDir dir;
  const fs::path cloud = dir.Path("cloud.ply");
  WriteGridCloud(cloud, [](double, double) { return 5.0; });
  // The surface lies 1 above the base over 100 unit cells, so cut and net are 100. Comparing the
  // whole dump pins the key order as well.
  auto open = measure_volume(cloud, kSquare, Fixed(4), 1, nullptr, nullptr);
  ASSERT_TRUE(open.has_value()) << open.error();
  EXPECT_EQ(
      open->to_json().dump(),
      R"({"cut":100.0,"fill":0.0,"net":100.0,"area":100.0,"measuredArea":100.0,"cells":100,)"
      R"("filledCells":100,"voidCells":0,"baseElevation":4.0,"minElevation":5.0,"maxElevation":5.0,)"
      R"("gsd":1.0,"gridWidth":10,"gridHeight":10,"pointsInside":100,"method":"highest point per cell"})");
  // Closed, and with a vertex that is not a number: the same outline.
  Polygon closed = kSquare;
  // The NaN vertex goes in the middle and the repeated first vertex at the end, so both clean-up
  // steps are needed to get the square back.
  closed.insert(closed.begin() + 2, {std::nan(""), 3});
  closed.push_back(kSquare.front());
  auto same = measure_volume(cloud, closed, Fixed(4), 1, nullptr, nullptr);
  ASSERT_TRUE(same.has_value()) << same.error();
  EXPECT_EQ(same->to_json(), open->to_json());
  // Above the whole cloud: all fill.
  auto above = measure_volume(cloud, kSquare, Fixed(1000), 1, nullptr, nullptr).value();
  // Exact comparison works because no cell adds to cut, which leaves net as zero minus fill.
  EXPECT_EQ(above.cut, 0);
  EXPECT_EQ(above.net, -above.fill);
  // A slanted line: no cell centre inside.
  EXPECT_EQ(
      measure_volume(cloud, {{0, 0}, {5, 5}, {10, 10}}, Fixed(0), 1, nullptr, nullptr).error(),
      "No points fall inside the polygon. Check that it was drawn over the cloud and that the cell "
      "size is not finer than the point spacing.");
}

TEST(MeasureVolumeTest, Bases) {
  const testutil::ScratchDir dir;
  const fs::path cloud = dir.Path("cloud.ply");
  // A tilted plane with a bump in the middle.
  auto plane = [](double x, double y) { return 0.5 * x + 0.25 * y + 1; };
  // The centres 4.5 and 5.5 fall in the bump on both axes, so four cells are raised by 2.
  WriteGridCloud(cloud, [&](double x, double y) {
    return plane(x, y) + (x > 4 && x < 6 && y > 4 && y < 6 ? 2 : 0);
  });
  // The bump touches no edge cell, so the fit sees the undisturbed plane. The bump alone remains
  // above it: 4 cells x 2 = 8.
  auto fitted = measure_volume(cloud, kSquare, BestFit(), 1, nullptr, nullptr);
  ASSERT_TRUE(fitted.has_value()) << fitted.error();
  EXPECT_NEAR(fitted->cut, 4 * 2, 1e-4);
  EXPECT_NEAR(fitted->fill, 0, 1e-4);
  // The average of a plane over a symmetric grid is its value at the middle: 2.5 + 1.25 + 1 =
  // 4.75.
  EXPECT_NEAR(fitted->base_elevation, plane(5, 5), 1e-4);

  auto lowest = measure_volume(cloud, kSquare, Lowest(), 1, nullptr, nullptr);
  ASSERT_TRUE(lowest.has_value()) << lowest.error();
  EXPECT_EQ(lowest->fill, 0);
  EXPECT_EQ(lowest->net, lowest->cut);
  // The lowest corner is 0.25 + 0.125 + 1 = 1.375, which a float holds exactly, so no tolerance is
  // needed.
  EXPECT_EQ(lowest->base_elevation, plane(0.5, 0.5));
  EXPECT_EQ(lowest->min_elevation, plane(0.5, 0.5));

  // A triangle: points in cells whose centre is outside still count inside.
  const Polygon triangle = {{0, 0}, {10, 0}, {0, 10}};
  auto part = measure_volume(cloud, triangle, Lowest(), 1, nullptr, nullptr).value();
  // A centre is inside when column + row is at most 8, which gives 9 + 8 + ... + 1 = 45. The
  // centres on the slanted side count as outside, so the cells cover 45 while the outline's area
  // is 50.
  EXPECT_EQ(part.cells, 45u);
  EXPECT_EQ(part.void_cells, part.cells - part.filled_cells);
  EXPECT_EQ(part.measured_area, part.filled_cells * 1.0);
  EXPECT_EQ(part.area, 50);

  // A base elevation that is not a number fails after the whole scan.
  std::vector<std::uint64_t> reports;
  auto failed =
      measure_volume(cloud, kSquare, Fixed(std::nan("")), 1, nullptr,
                     [&](std::uint64_t points, std::uint64_t) { reports.push_back(points); });
  EXPECT_EQ(failed.error(), "The fixed base elevation is not a number");
  // A cloud of 100 points never reaches the progress step, so the single report is the closing
  // one. It arrives before the base is looked at.
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{100}));
}

TEST(MeasureVolumeTest, ReportsProgressAndStopsOnACancel) {
  const testutil::ScratchDir dir;
  const fs::path cloud = dir.Path("cloud.ply");
  // All points share one place, which keeps the grid trivial while the count is high enough to
  // cross the progress step twice.
  std::vector<TestPoint> points(5000000, TestPoint{5, 5, 1, 0, 0, 0});
  testing::WriteBinaryCloud(cloud, points, false);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  auto measured = measure_volume(cloud, kSquare, Fixed(0), 1, nullptr,
                                 [&](std::uint64_t points, std::uint64_t total) {
                                   reports.push_back({points, total});
                                 });
  ASSERT_TRUE(measured.has_value()) << measured.error();
  EXPECT_EQ(measured->points_inside, 5000000u);
  // Reports fall on chunk ends. After 2,031,616 the next mark is 4,031,616, first passed at
  // 4,063,232; the one after that would be 6,063,232, beyond the cloud, so the closing report
  // follows.
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                         {2031616, 5000000}, {4063232, 5000000}, {5000000, 5000000}}));

  int checks = 0;
  reports.clear();
  auto cancelled = measure_volume(
      cloud, kSquare, Fixed(0), 1, [&] { return ++checks == 3; },
      [&](std::uint64_t points, std::uint64_t total) {
        reports.push_back({points, total});
      });
  EXPECT_EQ(cancelled.error(), kCancelled);
  // No further check after the third shows that the scan stopped at once. By then too few points
  // had been read for a progress report, and the closing report is skipped on a cancel.
  EXPECT_EQ(checks, 3);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace corvane::pointcloud
