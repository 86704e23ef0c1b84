/*
 * Tests the refinement of height steps in a raster, one stage after another: option checks,
 * extraction of edge cells, linking into chains, polylines with samples, snapping to image edges,
 * robust fits, refined edges and the rewrite of the raster. The stages mostly run on small
 * synthetic inputs built by helpers here, so a failure points at one stage; the polyline tests are
 * the exception and feed linked chains into the next stage. Rows count down from the north while y
 * grows to the north, a NaN cell is a void, and edge normals point to the high side. Expected
 * numbers follow from that geometry.
 */
#include "sfmkit/mvs/dsm_edge_refine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace sfmkit {
namespace {

using ::testing::HasSubstr;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Turns the outcome of Check() into text, so that accepted and rejected options can share one
// table. An empty result means no exception; an exception of a type other than
// std::invalid_argument passes through and fails the test.
std::string CheckMessage(const DsmEdgeRefineOptions& options) {
  try {
    options.Check();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(DsmEdgeRefineOptionsTest, ChecksInOrder) {
  struct Case {
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*change)(DsmEdgeRefineOptions*);
    std::string message;  // Empty: accepted.
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Static storage lets the captureless lambdas read the NaN without capturing it. A NaN makes
  // comparisons such as x > 0.0 false, so the checks must be written in the positive form to
  // reject it.
  static double s_nan;
  s_nan = nan;
  const std::vector<Case> cases = {
      {[](DsmEdgeRefineOptions*) {}, ""},
      {[](DsmEdgeRefineOptions* o) { o->min_step = s_nan; }, "Check failed: min_step > 0.0"},
      {[](DsmEdgeRefineOptions* o) { o->canny_sigma = s_nan; }, "Check failed: canny_sigma > 0.0"},
      {[](DsmEdgeRefineOptions* o) { o->shadow_penalty = s_nan; }, "shadow_penalty >= 0.0"},
      {[](DsmEdgeRefineOptions* o) { o->max_angle_deg = 90; },
       "Check failed: max_angle_deg < 90.0 (90 vs. 90)"},
      {[](DsmEdgeRefineOptions* o) { o->canny_high_quantile = 1; },
       "Check failed: canny_high_quantile < 1.0"},
      {[](DsmEdgeRefineOptions* o) { o->canny_low_ratio = 1; }, ""},
      {[](DsmEdgeRefineOptions* o) { o->shadow_penalty = 0; }, ""},
      {[](DsmEdgeRefineOptions* o) { o->shadow_penalty = 1; }, ""},
      {[](DsmEdgeRefineOptions* o) { o->min_length = 0; }, ""},
      {[](DsmEdgeRefineOptions* o) { o->min_views = 0; }, "Check failed: min_views >= 1 (0 vs. 1)"},
      {[](DsmEdgeRefineOptions* o) { o->line_tol_gsd_mult = 0; }, "line_tol_gsd_mult > 0.0"},
      // Two faults: the earlier field is named.
      {[](DsmEdgeRefineOptions* o) {
         // min_views is set first, yet the message must name dsm_sigma: the order of the checks
         // decides, not the order of the assignments.
         o->min_views = 0;
         o->dsm_sigma = 0;
       },
       "Check failed: dsm_sigma > 0.0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Fresh defaults for each case, so that a change made by one case cannot cause the message of
    // the next.
    DsmEdgeRefineOptions options;
    cases[i].change(&options);
    const std::string message = CheckMessage(options);
    // Accepted cases need an exact comparison, because HasSubstr("") matches any text and would
    // let an unexpected error pass.
    if (cases[i].message.empty()) {
      EXPECT_EQ(message, "") << "case " << i;
    } else {
      EXPECT_THAT(message, HasSubstr(cases[i].message)) << "case " << i;
    }
  }
}

TEST(DsmEdgeRefineRecordsTest, MedianAndCellToWorld) {
  // With an even count the upper of the two middle values is returned, not their mean: sorted 1,
  // 2, 3, 4 gives 3. The result is thus a value that occurs in the input.
  EXPECT_EQ(MedianOf({4, 1, 3, 2}), 3);
  EXPECT_EQ(MedianOf({5}), 5);
  EXPECT_EQ(MedianOf({2, 9, 1}), 2);
  EXPECT_THROW(MedianOf({}), std::invalid_argument);
  DsmGridFrame frame;
  frame.width = 30;
  frame.height = 20;
  frame.origin_x = 500;
  frame.origin_y = 1000;
  frame.gsd = 0.5;
  // The arguments are column, then row, in cell units, and the origin is the south-west corner.
  // Row 20 of 20 is the south border, y = 1000; row 0 is the north border, y = 1000 + 20 x 0.5 =
  // 1010; column 30 gives x = 500 + 30 x 0.5 = 515.
  EXPECT_TRUE(CellToWorld(frame, 0, 20).isApprox(Eigen::Vector2d(500, 1000)));
  EXPECT_TRUE(CellToWorld(frame, 30, 0).isApprox(Eigen::Vector2d(515, 1010)));
  // A half index is a cell centre: the south-west cell has its centre a quarter metre from both
  // borders.
  EXPECT_TRUE(CellToWorld(frame, 0.5, 19.5).isApprox(Eigen::Vector2d(500.25, 1000.25)));
}

// --- Extraction ---

struct TestDsm {
  DsmGridFrame frame;
  std::vector<float> cells;

  TestDsm(int width, int height, double gsd, float value) {
    frame.width = width;
    frame.height = height;
    frame.gsd = gsd;
    // The cast comes before the product, so the size is computed in size_t and not in int.
    cells.assign(static_cast<size_t>(width) * height, value);
  }
  // Row-major access without a bounds check; callers keep row and col inside the frame.
  float& At(int row, int col) { return cells[static_cast<size_t>(row) * frame.width + col]; }
  void Fill(int row0, int col0, int rows, int cols, float value) {
    for (int r = row0; r < row0 + rows; ++r) {
      for (int c = col0; c < col0 + cols; ++c) At(r, c) = value;
    }
  }
  // Runs the extraction on the whole raster as one band: the buffer starts at raster row 0 and all
  // its rows may emit, so there are no context rows.
  std::vector<EdgeCell> Extract(double min_step) const {
    std::vector<EdgeCell> cells_out;
    ExtractDsmEdgeCells(cells, frame.height, 0, 0, frame.height, frame, min_step, &cells_out);
    return cells_out;
  }
};

TEST(DsmEdgeExtractionTest, CleanStepsEmitOnTheMidHeightLine) {
  struct Case {
    bool east;        // rising to the east, else to the north
    float step;       // height of the high side over the low one
    bool emits;
  };
  // The threshold is inclusive: a step of exactly 1.5 emits and one of 1.4 does not.
  const double min_step = 1.5;
  for (const Case& c : std::vector<Case>{{true, 1.5f, true},
                                         {false, 1.5f, true},
                                         {true, 1.4f, false},
                                         {false, 0.0f, false}}) {
    TestDsm dsm(40, 30, 0.5, 2.0f);
    if (c.east) {
      dsm.Fill(0, 20, 30, 20, 2.0f + c.step);
    } else {
      // Rows 0 to 14 are the northern half, so raising them gives a step that rises to the north,
      // with normal (0, 1).
      dsm.Fill(0, 0, 15, 40, 2.0f + c.step);
    }
    const std::vector<EdgeCell> cells = dsm.Extract(min_step);
    if (!c.emits) {
      EXPECT_TRUE(cells.empty()) << c.east << " " << c.step;
      continue;
    }
    // Without a minimum count the loop below would pass on an empty result.
    ASSERT_GT(cells.size(), 10u);
    const Eigen::Vector2d normal = c.east ? Eigen::Vector2d(1, 0) : Eigen::Vector2d(0, 1);
    for (const EdgeCell& cell : cells) {
      EXPECT_FLOAT_EQ(cell.z_high - cell.z_low, 1.5f);
      EXPECT_TRUE(cell.normal.isApprox(normal)) << cell.normal.transpose();
      // The boundary between the two areas: x = 20 gsd, or y = (30 - 15) gsd.
      if (c.east) {
        EXPECT_NEAR(cell.xy.x(), 10.0, 1e-6);
      } else {
        EXPECT_NEAR(cell.xy.y(), 7.5, 1e-6);
      }
    }
  }
}

TEST(DsmEdgeExtractionTest, VoidsFillOrSilenceTheirBorder) {
  struct Case {
    int size;  // side of a square void in a flat area 4 m high
  };
  // Three sizes of void, 1.5 m, 4 m and 10 m wide at this gsd. The surroundings are flat, so a
  // cell emitted here could come only from the void itself.
  for (const int size : {3, 8, 20}) {
    TestDsm dsm(50, 50, 0.5, 4.0f);
    dsm.Fill(10, 10, size, size, kNaN);
    EXPECT_TRUE(dsm.Extract(1.5).empty()) << size;
  }
  // A void next to a step is filled from below and does not stop the step.
  TestDsm dsm(40, 30, 0.5, 0.0f);
  dsm.Fill(0, 20, 30, 20, 3.0f);
  // The void covers columns 10 to 13, on the low side and six columns clear of the step at column
  // 20, which must stay at x = 20 x 0.5 = 10.
  dsm.Fill(0, 10, 30, 4, kNaN);
  const std::vector<EdgeCell> cells = dsm.Extract(1.5);
  EXPECT_GT(cells.size(), 10u);
  for (const EdgeCell& cell : cells) EXPECT_NEAR(cell.xy.x(), 10.0, 1e-6);
}

TEST(DsmEdgeExtractionTest, BandsWithContextEmitEachCellOnce) {
  // A rotated box: edges at every angle, crossing the band border.
  TestDsm dsm(60, 60, 0.5, 0.0f);
  for (int r = 0; r < 60; ++r) {
    for (int c = 0; c < 60; ++c) {
      // u and v are cell offsets from the centre, turned by the unit vector (0.8, 0.6), about 37
      // degrees. The box is 30 by 20 cells and reaches 0.6 x 15 + 0.8 x 10 = 17 rows either side
      // of row 30, so splits 13 and 47 touch its ends and split 30 cuts its middle.
      const double u = 0.8 * (c - 30) + 0.6 * (r - 30);
      const double v = -0.6 * (c - 30) + 0.8 * (r - 30);
      if (std::abs(u) < 15 && std::abs(v) < 10) dsm.At(r, c) = 5.0f;
    }
  }
  const std::vector<EdgeCell> whole = dsm.Extract(1.5);
  ASSERT_GT(whole.size(), 50u);
  for (const int split : {13, 30, 47}) {
    std::vector<EdgeCell> banded;
    for (const auto& [first, last] :
         std::vector<std::pair<int, int>>{{0, split}, {split, 60}}) {
      // Each band carries up to 16 context rows on either side, clipped to the raster. For split
      // 30 the second band holds rows 14 to 59 and may emit from its own rows 16 to 45, which are
      // raster rows 30 to 59.
      const int top = std::max(0, first - 16);
      const int bottom = std::min(60, last + 16);
      const std::vector<float> band(dsm.cells.begin() + top * 60, dsm.cells.begin() + bottom * 60);
      // The row range is given relative to the buffer, while the third argument is the raster row
      // at which the buffer starts; the emitted rows must come out as raster rows. Both bands
      // append to the same vector.
      ExtractDsmEdgeCells(band, bottom - top, top, first - top, last - top, dsm.frame, 1.5,
                          &banded);
    }
    // The comparison goes index by index, so bands run from north to south must reproduce not just
    // the same cells but also their order.
    ASSERT_EQ(banded.size(), whole.size()) << split;
    std::set<std::pair<int, int>> seen;
    for (size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(banded[i].row, whole[i].row);
      EXPECT_EQ(banded[i].col, whole[i].col);
      EXPECT_TRUE(banded[i].xy.isApprox(whole[i].xy));
      // insert() reports false in its second member for a pair already present, which catches a
      // cell emitted by both bands.
      EXPECT_TRUE(seen.insert({banded[i].row, banded[i].col}).second);
    }
  }
  // Context rows alone emit nothing.
  std::vector<EdgeCell> none;
  // The range to emit starts where the 60 rows of the buffer end.
  ExtractDsmEdgeCells(dsm.cells, 60, 0, 60, 70, dsm.frame, 1.5, &none);
  EXPECT_TRUE(none.empty());
  // Ten values cannot fill 3 rows of 60 columns; the size mismatch must be refused before any cell
  // is read.
  EXPECT_THROW(ExtractDsmEdgeCells(std::vector<float>(10), 3, 0, 0, 3, dsm.frame, 1.5, &none),
               std::invalid_argument);
}

// Builds an edge cell with its position at the cell centre and a fixed step from 1 to 5 m. The
// normal is scaled to unit length, so callers may pass any direction except zero.
EdgeCell Cell(int row, int col, Eigen::Vector2d normal, const DsmGridFrame& frame) {
  EdgeCell cell;
  cell.row = row;
  cell.col = col;
  cell.xy = CellToWorld(frame, col + 0.5, row + 0.5);
  cell.normal = normal.normalized();
  cell.z_high = 5;
  cell.z_low = 1;
  return cell;
}

DsmGridFrame Frame(int size, double gsd) {
  DsmGridFrame frame;
  frame.width = frame.height = size;
  frame.gsd = gsd;
  return frame;
}

TEST(DsmEdgeChainTest, JunctionsLoopsAndWallFaces) {
  const DsmGridFrame frame = Frame(40, 0.5);
  {
    // A T: the meeting cell drops out, three arms remain.
    std::vector<EdgeCell> cells;
    for (int c = 0; c <= 20; ++c) cells.push_back(Cell(10, c, {0, 1}, frame));
    // The stem's normal is about 37 degrees off that of the bar (the cosine is 0.8), near enough
    // to link. If the stem did not link, the bar would stay whole and two chains would come out
    // instead of three.
    for (int r = 11; r <= 20; ++r) cells.push_back(Cell(r, 10, {0.6, 0.8}, frame));
    const std::vector<EdgeChain> chains = LinkEdgeChains(cells, frame, 2.0);
    ASSERT_EQ(chains.size(), 3u);
    for (const EdgeChain& chain : chains) {
      EXPECT_FALSE(chain.closed);
      for (const EdgeCell& cell : chain.cells) EXPECT_FALSE(cell.row == 10 && cell.col == 10);
    }
  }
  {
    // The two faces of a thin wall never link.
    std::vector<EdgeCell> cells;
    for (int c = 0; c < 20; ++c) cells.push_back(Cell(10, c, {0, 1}, frame));
    // The rows are direct neighbours, so distance alone would join them; only the opposite normals
    // keep the two faces apart.
    for (int c = 0; c < 20; ++c) cells.push_back(Cell(11, c, {0, -1}, frame));
    const std::vector<EdgeChain> chains = LinkEdgeChains(cells, frame, 2.0);
    ASSERT_EQ(chains.size(), 2u);
    for (const EdgeChain& chain : chains) {
      // Each chain must stay on the row of its first cell.
      for (const EdgeCell& cell : chain.cells) EXPECT_EQ(cell.row, chain.cells[0].row);
    }
  }
  {
    // Too short, or a single cell: nothing.
    std::vector<EdgeCell> cells = {Cell(5, 5, {0, 1}, frame), Cell(5, 6, {0, 1}, frame),
                                   Cell(20, 20, {1, 0}, frame)};
    EXPECT_TRUE(LinkEdgeChains(cells, frame, 2.0).empty());
    // The two neighbouring cells have centres 0.5 m apart, so they just meet a minimum length of
    // 0.5 and fail one of 2.0. The lone cell at (20, 20) gives no chain under either limit.
    EXPECT_EQ(LinkEdgeChains(cells, frame, 0.5).size(), 1u);
  }
}

// The cells of a square ring, the high side inside, starting at a corner.
std::vector<EdgeCell> SquareRing(int first, int last, const DsmGridFrame& frame) {
  // Walks round the ring with half-open loops, so each corner is added once: 4 x (last - first)
  // cells, 80 for a ring from 10 to 30. Row `first` is the north side, hence its inward normal (0,
  // -1).
  std::vector<EdgeCell> cells;
  for (int c = first; c < last; ++c) cells.push_back(Cell(first, c, {0, -1}, frame));
  for (int r = first; r < last; ++r) cells.push_back(Cell(r, last, {-1, 0}, frame));
  for (int c = last; c > first; --c) cells.push_back(Cell(last, c, {0, 1}, frame));
  for (int r = last; r > first; --r) cells.push_back(Cell(r, first, {1, 0}, frame));
  // Corner cells point to the centre, so that both sides link to them.
  const Eigen::Vector2d centre = CellToWorld(frame, (first + last + 1) / 2.0, (first + last + 1) / 2.0);
  for (EdgeCell& cell : cells) {
    if ((cell.row == first || cell.row == last) && (cell.col == first || cell.col == last)) {
      // A corner normal lies at 45 degrees to both sides. With the normal of one side it would be
      // 90 degrees off the other, and the loop could break there.
      cell.normal = (centre - cell.xy).normalized();
    }
  }
  return cells;
}

TEST(DsmEdgePolylineTest, SquareLoopGivesFourSegmentsClearOfTheCorners) {
  const DsmGridFrame frame = Frame(40, 0.5);
  DsmEdgeRefineOptions options;
  const std::vector<EdgeChain> chains = LinkEdgeChains(SquareRing(10, 30, frame), frame, 2.0);
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_TRUE(chains[0].closed);
  std::vector<EdgePolyline> polylines;
  std::vector<EdgeSample> samples;
  BuildEdgePolylines(chains, frame, options, &polylines, &samples);
  ASSERT_EQ(polylines.size(), 1u);
  const EdgePolyline& polyline = polylines[0];
  EXPECT_TRUE(polyline.closed);
  ASSERT_EQ(polyline.segments.size(), 4u);
  // A closed polyline comes back to its start: the last segment ends at the point where the first
  // begins.
  EXPECT_TRUE(polyline.segments.front().a.isApprox(polyline.segments.back().b));
  EXPECT_EQ(polyline.first_sample, 0);
  EXPECT_EQ(polyline.num_samples, static_cast<int>(samples.size()));
  const Eigen::Vector2d centre = CellToWorld(frame, 20.5, 20.5);
  for (const EdgeSample& sample : samples) {
    const EdgeSegment& segment = polyline.segments[sample.segment];
    // Distance of the sample along its segment. Samples keep 2 x dsm_sigma clear of both ends,
    // since the smoothed surface rounds off near a corner; the 1e-9 only absorbs rounding.
    const double t = (sample.pos - segment.a).dot(sample.dir);
    EXPECT_GE(t, 2 * options.dsm_sigma - 1e-9);
    EXPECT_GE((segment.b - segment.a).norm() - t, 2 * options.dsm_sigma - 1e-9);
    // Normals point inward, to the high side.
    EXPECT_GT(sample.normal.dot(centre - sample.pos), 0);
  }
}

TEST(DsmEdgePolylineTest, StraightRunSamplesEverySpacing) {
  const DsmGridFrame frame = Frame(40, 0.5);
  std::vector<EdgeCell> cells;
  // 29 cells have 28 gaps between their centres, so the run is 28 x 0.5 = 14 m long.
  for (int c = 2; c <= 30; ++c) cells.push_back(Cell(10, c, {0, 1}, frame));
  std::vector<EdgePolyline> polylines;
  std::vector<EdgeSample> samples;
  BuildEdgePolylines(LinkEdgeChains(cells, frame, 2.0), frame, DsmEdgeRefineOptions(), &polylines,
                     &samples);
  ASSERT_EQ(polylines.size(), 1u);
  ASSERT_EQ(polylines[0].segments.size(), 1u);
  const EdgeSegment& segment = polylines[0].segments[0];
  const double length = (segment.b - segment.a).norm();
  EXPECT_NEAR(length, 14.0, 1e-9);
  ASSERT_FALSE(samples.empty());
  const double spacing = 1.0;  // 2 gsd
  for (size_t i = 0; i < samples.size(); ++i) {
    // Samples sit in the middle of their intervals: 0.5, 1.5, 2.5 m and so on from the start of
    // the segment.
    EXPECT_NEAR((samples[i].pos - segment.a).norm(), spacing * (i + 0.5), 1e-9);
    EXPECT_FLOAT_EQ(samples[i].z_high, 5);
    EXPECT_FLOAT_EQ(samples[i].z_low, 1);
  }
  const double last = (samples.back().pos - segment.a).norm();
  // The last sample lies before the end and at most one spacing from it, so no whole interval is
  // left unsampled.
  EXPECT_GT(length - last, 0);
  EXPECT_LE(length - last, spacing);
  // The result holds indices of kept vertices, not points. Vertex 2 is 0.63 from the chord between
  // the ends and stays; vertex 1 is then 0.1 from the line between vertices 0 and 2, below 0.3,
  // and drops out.
  EXPECT_THAT(SimplifyPolyline({{0, 0}, {1, 0.1}, {2, 0}, {3, 1}}, 0.3),
              ::testing::ElementsAre(0, 2, 3));
}

// --- Image edges and snapping ---

// A vertical edge at x = edge (pixel centres at integers), grey levels left
// and right, with area coverage on the straddling column; extra edges at
// further positions give bands.
cv::Mat StepImage(const std::vector<std::pair<double, int>>& steps, int first_level) {
  cv::Mat image(64, 64, CV_8U);
  for (int c = 0; c < 64; ++c) {
    double level = first_level;
    int previous = first_level;
    for (const auto& [x, next] : steps) {
      // Column c covers c - 0.5 to c + 0.5, and this is the share of it right of the edge. For an
      // edge at 30.3 and levels 50 and 200, column 30 is covered by 0.2 and gets 50 + 0.2 x 150 =
      // 80; column 29 stays at 50 and column 31 is 200. The sub-pixel position is coded in that
      // one grey value.
      const double cover = std::clamp(c + 0.5 - x, 0.0, 1.0);
      // Steps are given as absolute levels but added as differences from the level before, which
      // lets several edges add up in one pass.
      level += cover * (next - previous);
      previous = next;
    }
    image.col(c).setTo(static_cast<int>(std::lround(level)));
  }
  return image;
}

// A horizontal search along image row 32, with the low side on the left. The far point lies as far
// beyond the high point as the high point lies from the centre. Offsets count from the centre and
// are positive toward the high side.
SnapSearch Search(double centre_x, double half, Eigen::Vector2d edge_dir) {
  SnapSearch search;
  search.centre = Eigen::Vector2d(centre_x, 32);
  search.low_point = Eigen::Vector2d(centre_x - half, 32);
  search.high_point = Eigen::Vector2d(centre_x + half, 32);
  search.far_point = Eigen::Vector2d(centre_x + 2 * half, 32);
  search.edge_dir = edge_dir.normalized();
  return search;
}

TEST(DsmEdgeSnapTest, FindsAStepAtItsSubPixelPosition) {
  DsmEdgeRefineOptions options;
  struct Case {
    double edge;
    double angle_deg;  // of edge_dir against the true edge direction
    bool found;
  };
  // The search runs from 27 over the centre 31 to the high point 35, with the far point at 39. The
  // edge at 38.0 therefore lies before the far point but is still not a candidate. With the
  // default options, a direction 10 degrees off is accepted and one 20 degrees off is not.
  for (const Case& c : std::vector<Case>{{30.3, 0, true},
                                         {31.75, 0, true},
                                         {29.5, 10, true},
                                         {30.3, 20, false},
                                         {38.0, 0, false}}) {  // beyond the high point
    ImageEdgeMaps maps;
    PrepareImageEdges(StepImage({{c.edge, 200}}, 50), options, &maps);
    const double a = c.angle_deg * M_PI / 180;
    // At angle zero the direction is (0, 1), along the vertical edge; a larger angle tilts it
    // away.
    const SnapResult result =
        SnapSearchInImage(maps, Search(31, 4, {std::sin(a), std::cos(a)}), options);
    ASSERT_EQ(result.found, c.found) << c.edge << " " << c.angle_deg;
    if (c.found) {
      EXPECT_NEAR(result.offset_px, c.edge - 31, 0.1) << c.edge;
      EXPECT_GT(result.strength, 0);
    }
  }
}

TEST(DsmEdgeSnapTest, FlatImagesAndShortSearchesFindNothing) {
  DsmEdgeRefineOptions options;
  ImageEdgeMaps flat;
  PrepareImageEdges(cv::Mat(40, 40, CV_8U, cv::Scalar(90)), options, &flat);
  // With no gradient at all the high threshold stops at 1 instead of falling to 0, and the low one
  // follows as its ratio to the high one. A threshold of 0 could turn flat areas into edges.
  EXPECT_EQ(flat.high_threshold, 1);
  EXPECT_DOUBLE_EQ(flat.low_threshold, options.canny_low_ratio);
  EXPECT_EQ(cv::countNonZero(flat.edges), 0);
  EXPECT_FALSE(SnapSearchInImage(flat, Search(20, 4, {0, 1}), options).found);
  ImageEdgeMaps step;
  PrepareImageEdges(StepImage({{30.3, 200}}, 50), options, &step);
  // The search is centred on the edge, so its short length of 0.6 pixels is the reason that
  // nothing is found.
  EXPECT_FALSE(SnapSearchInImage(step, Search(30.3, 0.3, {0, 1}), options).found);
  try {
    PrepareImageEdges(cv::Mat(10, 10, CV_16U), options, &step);
    // Reached only if no exception came, so a silent acceptance fails the test.
    ADD_FAILURE() << "a 16-bit image was taken";
  } catch (const std::invalid_argument& error) {
    // The text holds the expansion of OpenCV's CV_8UC1 macro, since the check prints its condition
    // after macro expansion. A different spelling of the macro or of the condition changes this
    // string.
    EXPECT_THAT(error.what(),
                HasSubstr("Check failed: gray.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))"));
  }
}

// A cast shadow: ground, a dark band, then the roof toward the high side.
TEST(DsmEdgeSnapTest, ShadowBordersArePenalised) {
  struct Case {
    int ground, shadow, roof;
    double penalty;
    double expected;  // offset of the chosen edge
  };
  for (const Case& c : std::vector<Case>{
           {100, 20, 200, 0.7, 4.0},   // the brightening roof edge wins
           {100, 20, 200, 0.0, 4.0},   // stronger anyway
           {255, 0, 60, 0.7, -3.0},    // the darkening edge, marked, still 255 x 0.3 > 60
           {255, 0, 60, 1.0, 4.0},     // a full penalty leaves nothing of it
       }) {
    DsmEdgeRefineOptions options;
    options.shadow_penalty = c.penalty;
    ImageEdgeMaps maps;
    // The edges lie at 29 and 36 and the search centre is 32, which gives the offsets -3 and 4.
    // Both are inside the range from 26 to 38, so strength and penalty decide between them.
    PrepareImageEdges(StepImage({{29.0, c.shadow}, {36.0, c.roof}}, c.ground), options, &maps);
    const SnapResult result = SnapSearchInImage(maps, Search(32, 6, {0, 1}), options);
    ASSERT_TRUE(result.found);
    EXPECT_NEAR(result.offset_px, c.expected, 0.3) << c.ground << " " << c.penalty;
  }
}

// Two edge pixels half a pixel apart along the search: the stronger one
// stays, at equal strength the one at the smaller position.
TEST(DsmEdgeSnapTest, CloseCandidatesMerge) {
  struct Case {
    int16_t first, second;  // strengths at positions 0 and 0.5
    double expected;
  };
  for (const Case& c : std::vector<Case>{{100, 150, 0.5}, {100, 100, 0.0}, {150, 100, 0.0}}) {
    // The maps are filled by hand rather than by PrepareImageEdges, which fixes the gradient
    // strengths and the edge pixels exactly.
    ImageEdgeMaps maps;
    maps.gx = cv::Mat::zeros(20, 20, CV_16S);
    maps.gy = cv::Mat::zeros(20, 20, CV_16S);
    maps.edges = cv::Mat::zeros(20, 20, CV_8U);
    // Row 10: a symmetric peak at column 10. Row 11: a plateau over columns
    // 10 and 11, whose peak lies half a pixel east of column 10.
    maps.gx.at<int16_t>(10, 9) = 10;
    // Equal neighbours of 10 on both sides keep the peak exactly on the pixel, at position 0.
    maps.gx.at<int16_t>(10, 10) = c.first;
    maps.gx.at<int16_t>(10, 11) = 10;
    // The values 0, s, s across columns 9 to 11 are symmetric about 10.5, so a parabola through
    // them peaks half a pixel east.
    maps.gx.at<int16_t>(11, 10) = c.second;
    maps.gx.at<int16_t>(11, 11) = c.second;
    maps.edges.at<uint8_t>(10, 10) = 255;
    maps.edges.at<uint8_t>(11, 10) = 255;
    SnapSearch search;
    // y = 10.5 runs midway between rows 10 and 11, so both edge pixels are equally far from the
    // search line and neither is favoured.
    search.centre = {10, 10.5};
    search.low_point = {6, 10.5};
    search.high_point = {14, 10.5};
    search.far_point = {18, 10.5};
    search.edge_dir = {0, 1};
    const SnapResult result = SnapSearchInImage(maps, search, DsmEdgeRefineOptions());
    ASSERT_TRUE(result.found);
    EXPECT_NEAR(result.offset_px, c.expected, 1e-9) << c.first << " " << c.second;
    EXPECT_EQ(result.strength, std::max(c.first, c.second));
  }
}

TEST(DsmEdgeSnapTest, GradientMagnitudeIsBilinearAndClamped) {
  ImageEdgeMaps maps;
  maps.gx = (cv::Mat_<int16_t>(2, 2) << 0, 10, 0, 10);
  maps.gy = cv::Mat::zeros(2, 2, CV_16S);
  // Arguments are x, then y. Between the columns 0 and 10, x = 0.25 gives 0.25 x 10 = 2.5.
  EXPECT_DOUBLE_EQ(GradientMagnitudeAt(maps, 0.25, 0.5), 2.5);
  // Positions outside are moved to the nearest border pixel: (7, -3) reads column 1, row 0, and
  // (-1, 1) reads column 0.
  EXPECT_DOUBLE_EQ(GradientMagnitudeAt(maps, 7, -3), 10);
  EXPECT_DOUBLE_EQ(GradientMagnitudeAt(maps, -1, 1), 0);
}

// --- Robust fits ---

TEST(DsmEdgeRobustTest, Statistics) {
  // Here the lower middle value wins, as the running weight reaches half of the total (2 of 4) at
  // value 2. MedianOf takes the upper one for the same numbers.
  EXPECT_EQ(WeightedMedian({{1, 1}, {2, 1}, {3, 1}, {4, 1}}), 2);
  EXPECT_EQ(WeightedMedian({{5, 0.1}, {1, 10}}), 1);
  // Comparisons with a NaN weight are false, so the half is never seen to be reached; the result
  // is then the largest value, not an error or a read past the end.
  EXPECT_EQ(WeightedMedian({{3, std::nan("")}, {7, std::nan("")}}), 7);
  EXPECT_THROW(WeightedMedian({}), std::invalid_argument);
  // The second argument is a lower bound. The median absolute residual 0.1 gives 1.4826 x 0.1 =
  // 0.148, below 0.5, so the bound is returned; with a bound of 0 the estimate itself comes out.
  EXPECT_DOUBLE_EQ(RobustSigma({0.1, -0.1, 0.1}, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(RobustSigma({0.1, -0.1, 0.1}, 0), 1.4826 * 0.1);
  EXPECT_THROW(RobustSigma({}, 0), std::invalid_argument);
  // The limit 2 keeps 1 and -1 and drops 10. The rms covers inliers only, sqrt((1 + 1) / 2) = 1,
  // while the fraction counts all three values.
  const InlierSummary stats = InlierStats({1, -1, 10}, 2);
  EXPECT_TRUE(stats.ok);
  EXPECT_DOUBLE_EQ(stats.rms, 1);
  EXPECT_DOUBLE_EQ(stats.fraction, 2.0 / 3);
  // Without a single inlier there is no rms to form, and ok is false.
  EXPECT_FALSE(InlierStats({5, 6}, 2).ok);

  double sum = 0;
  // With three intervals of length 1 the positions 0 to 3 are covered; 9.5 lies far beyond and
  // must still give weights that sum to 1 and an interval index of at most 2.
  for (const double s : {0.0, 0.3, 1.0, 2.7, 9.5}) {
    const auto [k, w] = CubicBSplineBasis(s, 0, 1.0, 3);
    sum = w[0] + w[1] + w[2] + w[3];
    EXPECT_NEAR(sum, 1, 1e-12) << s;
    EXPECT_LE(k, 2);
  }
  // A position on a knot belongs to the interval that starts there, so 1.0 gives interval 1 with
  // local position 0 and the weights 1/6, 4/6, 1/6, 0.
  const auto [k0, w0] = CubicBSplineBasis(1.0, 0, 1.0, 3);
  EXPECT_EQ(k0, 1);
  EXPECT_NEAR(w0[0], 1.0 / 6, 1e-12);
  EXPECT_NEAR(w0[1], 4.0 / 6, 1e-12);
  EXPECT_NEAR(w0[2], 1.0 / 6, 1e-12);
  EXPECT_NEAR(w0[3], 0, 1e-12);
  const auto [k_end, w_end] = CubicBSplineBasis(9.5, 0, 1.0, 3);
  EXPECT_EQ(k_end, 2);
  EXPECT_NEAR(w_end[3], 1.0 / 6, 1e-12);  // f clamped to 1
}

TEST(DsmEdgeRobustTest, RobustLineFits) {
  std::mt19937 engine(7);
  double a = 42, b = 43;
  // One point cannot fix a line: the fit reports failure and leaves both outputs as they were, so
  // callers may keep earlier values in them.
  EXPECT_FALSE(FitRobustLine1D({1}, {2}, {1}, 0.1, &engine, &a, &b).ok);
  EXPECT_EQ(a, 42);
  EXPECT_EQ(b, 43);
  // All x equal: slope 0, a the reweighted mean of y.
  EXPECT_TRUE(FitRobustLine1D({2, 2, 2}, {1.0, 1.1, 1.2}, {1, 1, 1}, 0.5, &engine, &a, &b).ok);
  EXPECT_EQ(b, 0);
  EXPECT_NEAR(a, 1.1, 1e-9);

  // 30 % gross outliers: the true line y = 0.3 + 0.05 x holds, and a fixed
  // seed repeats the result bit for bit.
  std::vector<double> x, y, w;
  std::mt19937 noise(3);
  std::uniform_real_distribution<double> jitter(-0.02, 0.02);
  for (int i = 0; i < 40; ++i) {
    x.push_back(i * 0.25);
    // The first three of every ten points are outliers, 12 of 40, shifted upward by 1.5 to 3.1.
    // All lie on one side, so a plain least-squares fit would be pulled up. The remaining 28 give
    // the expected inlier fraction 28 / 40 = 0.7.
    const bool outlier = i % 10 < 3;
    y.push_back(0.3 + 0.05 * x.back() + (outlier ? 1.5 + i * 0.05 : jitter(noise)));
    w.push_back(1);
  }
  double results[2][2];
  for (int run = 0; run < 2; ++run) {
    // The engine is seeded anew inside the loop, because a fit that draws random numbers advances
    // its state and a second run would start elsewhere.
    std::mt19937 seeded(11);
    const InlierSummary summary = FitRobustLine1D(x, y, w, 0.1, &seeded, &a, &b);
    EXPECT_TRUE(summary.ok);
    EXPECT_NEAR(a, 0.3, 0.02);
    EXPECT_NEAR(b, 0.05, 0.005);
    EXPECT_NEAR(summary.fraction, 0.7, 1e-9);
    results[run][0] = a;
    results[run][1] = b;
  }
  // Exact equality on purpose: the same seed and input must give identical bits, not just close
  // values.
  EXPECT_EQ(results[0][0], results[1][0]);
  EXPECT_EQ(results[0][1], results[1][1]);
}

TEST(DsmEdgeRobustTest, EdgeLinesAndCorners) {
  for (const double angle : {3.0, 10.0}) {
    const double r = angle * M_PI / 180;
    std::vector<ObservationPoint> points;
    for (int i = 0; i < 20; ++i) {
      ObservationPoint p;
      p.xy = Eigen::Vector2d(5, 1) + i * 0.3 * Eigen::Vector2d(std::cos(r), std::sin(r));
      points.push_back(p);
    }
    std::mt19937 engine(1);
    // The reference direction is (1, 0) and the reference normal (0, -1), so the points are 3 or
    // 10 degrees off the expected line, and both angles must be accepted.
    const LineFit fit = FitEdgeLine(points, {5, 1}, {1, 0}, {0, -1}, 0.1, &engine);
    EXPECT_TRUE(fit.accepted) << angle;
    // atan2 also checks the sense: a line direction opposite to the reference would be off by 180
    // degrees.
    EXPECT_NEAR(std::atan2(fit.line_dir.y(), fit.line_dir.x()), r, 1e-6) << angle;
    EXPECT_LT(fit.line_normal.y(), 0);  // toward the reference side
    EXPECT_LT((fit.line_point - Eigen::Vector2d(5, 1)).norm(), 1e-6);
  }
  LineFit horizontal, steep, vertical;
  horizontal.line_point = {0, 0};
  horizontal.line_dir = {1, 0};
  steep.line_point = {4, 0};
  steep.line_dir = {std::cos(15 * M_PI / 180), std::sin(15 * M_PI / 180)};
  vertical.line_point = {4, 3};
  vertical.line_dir = {0, 1};
  Eigen::Vector2d corner;
  // Both end points lie exactly on the crossing, so only the shallow angle of 15 degrees can cause
  // the refusal.
  EXPECT_FALSE(IntersectEdgeLines(horizontal, steep, {4, 0}, {4, 0}, 1, &corner));
  // The lines cross at (4, 0), and both given ends are 0.5 away, within the limit of 1. In the
  // last case the first end (2, 0) is 2 away, which is enough to refuse the corner although the
  // other end is near.
  ASSERT_TRUE(IntersectEdgeLines(horizontal, vertical, {3.5, 0}, {4, 0.5}, 1, &corner));
  EXPECT_TRUE(corner.isApprox(Eigen::Vector2d(4, 0)));
  EXPECT_FALSE(IntersectEdgeLines(horizontal, vertical, {2, 0}, {4, 0.5}, 1, &corner));
}

// --- Refined edges ---

// A polyline through the vertices with samples every 0.5 m along each
// segment, each seen by `views` images at offset `offset` (metres along the
// normal); `sparse` segments get only two samples.
struct PolylineCase {
  EdgePolyline polyline;
  std::vector<EdgeSample> samples;
  std::vector<EdgeObservation> observations;
};

// Builds the input of the fit directly, without extraction or snapping. The vertices are the ends
// of consecutive segments, so a closed polyline must repeat its first vertex at the end; the flag
// alone adds no closing segment.
PolylineCase MakePolyline(const std::vector<Eigen::Vector2d>& vertices, bool closed,
                          Eigen::Vector2d inside, double offset, int views,
                          const std::set<int>& sparse = {}) {
  PolylineCase c;
  c.polyline.closed = closed;
  for (size_t k = 0; k + 1 < vertices.size(); ++k) {
    EdgeSegment segment;
    segment.a = vertices[k];
    segment.b = vertices[k + 1];
    const Eigen::Vector2d dir = (segment.b - segment.a).normalized();
    segment.normal = Eigen::Vector2d(-dir.y(), dir.x());
    // The rotated direction can point to either side; it is flipped so that it faces `inside`,
    // which stands for the high side.
    if (segment.normal.dot(inside - segment.a) < 0) segment.normal = -segment.normal;
    const int segment_index = static_cast<int>(c.polyline.segments.size());
    c.polyline.segments.push_back(segment);
    const double length = (segment.b - segment.a).norm();
    // The count is rounded down, so samples are at least 0.5 m apart. A segment shorter than 0.5 m
    // gets none, and the loop with the division by count is then not entered.
    const int count = sparse.count(segment_index) ? 2 : static_cast<int>(length / 0.5);
    for (int i = 0; i < count; ++i) {
      EdgeSample sample;
      sample.segment = segment_index;
      sample.pos = segment.a + (i + 0.5) * (length / count) * dir;
      sample.normal = segment.normal;
      sample.dir = dir;
      sample.z_high = 6;
      sample.z_low = 1;
      const uint32_t index = static_cast<uint32_t>(c.samples.size());
      c.samples.push_back(sample);
      for (int v = 0; v < views; ++v) {
        // Each view reports the same offset for the sample, so a correct fit lies exactly `offset`
        // along the normal from the polyline.
        c.observations.push_back({index, static_cast<uint32_t>(v), static_cast<float>(offset),
                                  1.0f, 0.05f});
      }
    }
  }
  c.polyline.num_samples = static_cast<int>(c.samples.size());
  return c;
}

struct FitOutput {
  std::vector<RefinedEdge> refined;
  std::vector<EdgePartSummary> summaries;
};

// Fits one polyline, numbered 0, and collects both outputs. The samples begin at index 0, which
// matches the indices stored in the observations.
FitOutput Fit(const PolylineCase& c, const DsmEdgeRefineOptions& options = {}) {
  FitOutput out;
  FitPolylineEdges(0, c.polyline, c.samples, c.observations, Frame(100, 0.1), options,
                   &out.refined, &out.summaries);
  return out;
}

TEST(DsmEdgeFitTest, StraightAndRectangularPolylines) {
  {
    // The vertices wobble by only 0.02 m, so the three segments must merge into a single line. The
    // normals face (4, 5), upward, and the offset of 0.2 moves the line to about y = 0.2.
    const FitOutput out = Fit(MakePolyline({{0, 0}, {3, 0.02}, {6, -0.02}, {9, 0}}, false,
                                           {4, 5}, 0.2, 2));
    ASSERT_EQ(out.summaries.size(), 1u);
    EXPECT_EQ(out.summaries[0].kind, EdgePartKind::kLine);
    EXPECT_EQ(out.summaries[0].status, 0);
    ASSERT_EQ(out.refined.size(), 1u);
    const RefinedEdge& edge = out.refined[0];
    ASSERT_EQ(edge.points.size(), 2u);
    EXPECT_LT((edge.points[0] - Eigen::Vector2d(0, 0.2)).norm(), 0.03);
    EXPECT_LT((edge.points[1] - Eigen::Vector2d(9, 0.2)).norm(), 0.03);
    EXPECT_GT(edge.normal[0].y(), 0.99);
    EXPECT_FLOAT_EQ(edge.z_high[0], 6);
    EXPECT_FLOAT_EQ(edge.z_low[0], 1);
    EXPECT_FALSE(IsClosedEdge(edge));
  }
  {
    // A rectangle: four lines meeting at their corners, one closed edge.
    const std::vector<Eigen::Vector2d> corners = {{0, 0}, {10, 0}, {10, 6}, {0, 6}, {0, 0}};
    const FitOutput out = Fit(MakePolyline(corners, true, {5, 3}, 0.0, 3));
    ASSERT_EQ(out.summaries.size(), 4u);
    for (const EdgePartSummary& s : out.summaries) {
      EXPECT_EQ(s.kind, EdgePartKind::kLine);
      EXPECT_EQ(s.status, 0);
    }
    ASSERT_EQ(out.refined.size(), 1u);
    const RefinedEdge& edge = out.refined[0];
    // Four corners and the first one repeated, by which the closed edge is recognised.
    ASSERT_EQ(edge.points.size(), 5u);
    EXPECT_TRUE(IsClosedEdge(edge));
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_LT((edge.points[i] - corners[i]).norm(), 1e-6) << i;
    }
  }
  {
    // Seen in one image only: with min_views 2 nothing is observed.
    const FitOutput out = Fit(MakePolyline({{0, 0}, {9, 0}}, false, {4, 5}, 0.2, 1));
    EXPECT_TRUE(out.refined.empty());
    DsmEdgeRefineOptions one;
    one.min_views = 1;
    EXPECT_EQ(Fit(MakePolyline({{0, 0}, {9, 0}}, false, {4, 5}, 0.2, 1), one).refined.size(), 1u);
  }
}

TEST(DsmEdgeFitTest, TurnsAndShortCurvesSplitTheParts) {
  {
    // A turn of 20.5 degrees: two lines, never one.
    const double r = 20.5 * M_PI / 180;
    // The second segment is 6 m long as well, so length does not set the two parts apart, only the
    // turn.
    const Eigen::Vector2d bend = Eigen::Vector2d(6, 0) + 6 * Eigen::Vector2d(std::cos(r), std::sin(r));
    const FitOutput out = Fit(MakePolyline({{0, 0}, {6, 0}, bend}, false, {6, 10}, 0.0, 2));
    ASSERT_EQ(out.summaries.size(), 2u);
    EXPECT_EQ(out.summaries[0].kind, EdgePartKind::kLine);
    EXPECT_EQ(out.summaries[1].kind, EdgePartKind::kLine);
    ASSERT_EQ(out.refined.size(), 1u);
    // The two lines share one corner, so they form a single edge of three points rather than two
    // edges.
    EXPECT_EQ(out.refined[0].points.size(), 3u);
  }
  {
    // A short zig between two lines, with two samples: a rejected curve that
    // splits the refined edges.
    const FitOutput out = Fit(MakePolyline({{0, 0}, {6, 0}, {6.5, 0.6}, {12.5, 0.6}}, false,
                                           {6, 10}, 0.0, 2, {1}));
    ASSERT_EQ(out.summaries.size(), 3u);
    EXPECT_EQ(out.summaries[0].kind, EdgePartKind::kLine);
    EXPECT_EQ(out.summaries[1].kind, EdgePartKind::kCurve);
    EXPECT_EQ(out.summaries[1].status, 1);
    EXPECT_EQ(out.summaries[2].kind, EdgePartKind::kLine);
    EXPECT_EQ(out.refined.size(), 2u);
  }
  {
    // An arc fitted as a smoothing spline.
    std::vector<Eigen::Vector2d> arc;
    for (int i = 0; i <= 12; ++i) {
      // Steps of 7.5 degrees over a quarter circle of radius 8. Each chord is about 1.05 m long
      // and turns little against the next, so the bend shows only over several segments.
      const double t = i * M_PI / 24;
      arc.emplace_back(8 * std::cos(t), 8 * std::sin(t));
    }
    const FitOutput out = Fit(MakePolyline(arc, false, {0, 0}, 0.0, 2));
    bool curve = false;
    for (const EdgePartSummary& s : out.summaries) {
      curve = curve || (s.kind == EdgePartKind::kCurve && s.status == 0);
    }
    EXPECT_TRUE(curve);
    ASSERT_FALSE(out.refined.empty());
    for (const RefinedEdge& edge : out.refined) {
      // The chords themselves leave the circle by no more than about 0.02 m, so 0.15 leaves room
      // for smoothing but not for a shortcut across the arc.
      for (const Eigen::Vector2d& p : edge.points) EXPECT_NEAR(p.norm(), 8, 0.15);
    }
  }
}

// --- Rewrite ---

struct RewriteScene {
  TestDsm dsm{40, 40, 0.5, 0.0f};
  std::vector<RefinedEdge> edges;
  std::vector<int> selected;
  ClothGroundResult terrain;

  RewriteScene() {
    // A refined edge along x = 10 m from y = 5 to 15 m, high to the east.
    edges.push_back(ToRefinedEdge({{10, 5}, {10, 15}}, {{1, 0}, {1, 0}}, {5, 5}, {0, 0}));
    selected = {0};
    terrain.grid.width = terrain.grid.height = 30;
    terrain.grid.res = 1;
    // 30 x 30 cells of 1 m, which is more than the 20 m of the raster, all at 0.2 m. That height
    // differs from the 0 and 5 used in the raster, so terrain shows up in the output.
    terrain.heights.assign(900, 0.2f);
  }

  // Rewrites the whole raster in column strips. The input points into this scene and reads the
  // unchanged cells, while results go to a copy, so one strip does not see what another has
  // written.
  std::vector<float> Run(int splits, EdgeRewriteCounters* counters, bool with_terrain) const {
    EdgeBandInput input;
    input.edges = &edges;
    input.selected = &selected;
    input.frame = dsm.frame;
    input.stacked = &dsm.cells;
    input.stack_rows = 40;
    input.band_rows = 40;
    input.terrain = with_terrain ? &terrain : nullptr;
    std::vector<float> out = dsm.cells;
    // Rounded up so that the strips cover all 40 columns: 3 splits give a step of 14 and strips of
    // 14, 14 and 12 columns. The same counters go to each strip and add up.
    const int step = (40 + splits - 1) / splits;
    for (int c0 = 0; c0 < 40; c0 += step) {
      RewriteEdgeBandColumns(input, DsmEdgeRefineOptions(), c0, std::min(40, c0 + step), &out,
                             counters);
    }
    return out;
  }
};

TEST(DsmEdgeRewriteTest, WallsMoveOntoTheRefinedEdge) {
  struct Case {
    int wall_col;  // first high column; the edge lies at column 20
    uint64_t raised, lowered;
  };
  // Rows 10 ... 29 lie along the edge (y = 5 ... 15 m).
  for (const Case& c : std::vector<Case>{{21, 20, 0}, {19, 0, 20}, {20, 0, 0}}) {
    RewriteScene scene;
    scene.dsm.Fill(0, c.wall_col, 40, 40 - c.wall_col, 5.0f);
    // A pit on the high side beyond the margin stays.
    scene.dsm.At(20, 30) = 0.0f;
    EdgeRewriteCounters counters;
    const std::vector<float> out = scene.Run(1, &counters, false);
    EXPECT_EQ(counters.raised, c.raised) << c.wall_col;
    EXPECT_EQ(counters.lowered, c.lowered) << c.wall_col;
    EXPECT_EQ(counters.voids_filled, 0u);
    EXPECT_EQ(counters.unresolved, 0u);
    for (int r = 0; r < 40; ++r) {
      for (int col = 0; col < 40; ++col) {
        const float before = scene.dsm.At(r, col);
        const float after = out[r * 40 + col];
        const bool along = r >= 10 && r < 30;
        // Cells before or after the edge's ends, or more than three columns from it, must keep
        // their value exactly. Closer cells take the height of their side, split at column 20.
        if (!along || std::abs(col - 20) > 3) {
          EXPECT_EQ(after, before) << r << "," << col;
        } else {
          EXPECT_EQ(after, col >= 20 ? 5.0f : 0.0f) << r << "," << col << " wall " << c.wall_col;
        }
      }
    }
    // Any column split gives the same band.
    for (const int splits : {2, 3, 7}) {
      EdgeRewriteCounters split_counters;
      // The vectors are compared value by value, which works because this scene has no voids; a
      // NaN would not equal itself.
      EXPECT_EQ(scene.Run(splits, &split_counters, false), out) << splits;
      EXPECT_EQ(split_counters.raised, counters.raised);
      EXPECT_EQ(split_counters.lowered, counters.lowered);
    }
  }
}

TEST(DsmEdgeRewriteTest, VoidsTerrainAndUnresolvedCells) {
  {
    RewriteScene scene;
    scene.dsm.Fill(0, 20, 40, 20, 5.0f);
    // The voids fill column 19 along the edge, on its low side, 20 cells in all. They must take
    // the low height 0 and count as filled, not as raised or lowered.
    scene.dsm.Fill(10, 19, 20, 1, kNaN);
    EdgeRewriteCounters counters;
    const std::vector<float> out = scene.Run(1, &counters, false);
    EXPECT_EQ(counters.voids_filled, 20u);
    EXPECT_EQ(counters.raised + counters.lowered, 0u);
    EXPECT_EQ(out[15 * 40 + 19], 0.0f);
  }
  {
    // The low side is all roof height near the edge: no donor within reach.
    RewriteScene scene;
    scene.dsm.Fill(0, 0, 40, 40, 5.0f);
    EdgeRewriteCounters with;
    const std::vector<float> out = scene.Run(1, &with, true);
    EXPECT_GT(with.terrain, 0u);
    // A cell that takes the terrain height is counted twice, as terrain and as lowered, so the two
    // counters agree when there is no other low donor.
    EXPECT_EQ(with.terrain, with.lowered);
    EXPECT_EQ(with.unresolved, 0u);
    EXPECT_FLOAT_EQ(out[15 * 40 + 19], 0.2f);
    EdgeRewriteCounters without;
    // Without terrain the same cells are left as they were and counted as unresolved instead.
    EXPECT_EQ(scene.Run(1, &without, false), scene.dsm.cells);
    EXPECT_EQ(without.unresolved, with.terrain);
    EXPECT_EQ(without.lowered + without.terrain, 0u);
  }
  {
    // A high side without a donor never takes the terrain.
    RewriteScene scene;
    EdgeRewriteCounters counters;
    // The scene is flat at 0, so the high side finds no roof height to copy. Terrain is offered
    // but must not stand in for a roof; the cells stay unchanged.
    EXPECT_EQ(scene.Run(1, &counters, true), scene.dsm.cells);
    EXPECT_GT(counters.unresolved, 0u);
    EXPECT_EQ(counters.terrain, 0u);
    EXPECT_EQ(counters.raised, 0u);
  }
}

TEST(DsmEdgeRewriteTest, SignedDistanceToEdge) {
  const RefinedEdge edge =
      ToRefinedEdge({{0, 0}, {4, 0}, {4, 4}}, {{0, 1}, {-1, 1}, {-1, 0}}, {5, 5, 5}, {0, 0, 0});
  // Three points have two segments, and one unit normal is kept for each. The given normal (-1, 1)
  // at the middle point does not appear in the result.
  ASSERT_EQ(edge.normal.size(), 2u);
  EXPECT_TRUE(edge.normal[0].isApprox(Eigen::Vector2d(0, 1)));
  EXPECT_TRUE(edge.normal[1].isApprox(Eigen::Vector2d(-1, 0)));
  // The indices 0 and 1 are the first and last segment to search, both included. The nearest
  // segment gives the distance and its normal the sign: (2, 1) is 1 from the first segment on its
  // high side, while (5, 2) is 1 from the second one on its low side.
  EXPECT_NEAR(SignedDistanceToEdge(edge, false, 0, 1, {2, 1}), 1, 1e-12);
  EXPECT_NEAR(SignedDistanceToEdge(edge, false, 0, 1, {2, -1}), -1, 1e-12);
  EXPECT_NEAR(SignedDistanceToEdge(edge, false, 0, 1, {5, 2}), -1, 1e-12);
  // Beyond the open ends.
  EXPECT_TRUE(std::isnan(SignedDistanceToEdge(edge, false, 0, 0, {-1, 0.5})));
  // With the flag set, the end point itself counts: from (-1, 0.5) to (0, 0) the distance is
  // sqrt(1 + 0.25), positive because the point lies on the normal's side. Without the flag the
  // same point gives NaN.
  EXPECT_NEAR(SignedDistanceToEdge(edge, true, 0, 0, {-1, 0.5}), std::sqrt(1.25), 1e-12);
  // A segment index of -1 stands for no segment, and the result is NaN even though the point lies
  // next to the edge.
  EXPECT_TRUE(std::isnan(SignedDistanceToEdge(edge, false, -1, -1, {2, 1})));
}

}  // namespace
}  // namespace sfmkit
