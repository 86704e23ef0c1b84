/*
 * Sharpens step edges in a raster of heights and writes the heights beside them back.
 * ExtractDsmEdgeCells finds step cells with subcell positions, LinkEdgeChains orders them into
 * chains, and BuildEdgePolylines simplifies these into segments that carry evenly spaced samples.
 * PrepareImageEdges and SnapSearchInImage locate matching brightness edges along search lines in
 * images, giving pixel offsets. FitPolylineEdges takes per-sample offsets along the sample
 * normals, grouped by sample, and fits lines and smoothing curves that become RefinedEdge
 * polylines. RewriteEdgeBandColumns then moves cells on the wrong side of a refined edge to a
 * height from their own side. Throughout, edge normals point towards the higher side, and world y
 * grows upwards while rows grow downwards.
 */
#include "sfmkit/mvs/dsm_edge_refine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>
#include <opencv2/imgproc.hpp>

#include "sfmkit/optim/random_draw.h"
#include "sfmkit/util/logging.h"

namespace sfmkit {
namespace {

constexpr double kPi = 3.14159265358979323846;

double DegToRad(double deg) { return deg * kPi / 180.0; }

// Turns the vector a quarter turn counter-clockwise and keeps its length. Callers flip the sign
// afterwards where a particular side is wanted.
Eigen::Vector2d Perp(const Eigen::Vector2d& d) { return Eigen::Vector2d(-d.y(), d.x()); }

}  // namespace

// Guards the arithmetic further on: dsm_sigma and line_tol_gsd_mult end up as tolerances that must
// stay positive, and a shadow_penalty of at most 1 keeps the factor 1 - shadow_penalty from
// turning a score negative.
void DsmEdgeRefineOptions::Check() const {
  THROW_CHECK_GT(min_step, 0.0);
  THROW_CHECK_GE(min_length, 0.0);
  THROW_CHECK_GT(dsm_sigma, 0.0);
  THROW_CHECK_GT(search_sigma_mult, 0.0);
  THROW_CHECK_GT(max_angle_deg, 0.0);
  THROW_CHECK_LT(max_angle_deg, 90.0);
  THROW_CHECK_GT(canny_sigma, 0.0);
  // A quantile strictly between 0 and 1 keeps the target count in PrepareImageEdges below the
  // number of counted pixels, so the cumulative count can pass it.
  THROW_CHECK_GT(canny_high_quantile, 0.0);
  THROW_CHECK_LT(canny_high_quantile, 1.0);
  THROW_CHECK_GT(canny_low_ratio, 0.0);
  THROW_CHECK_LE(canny_low_ratio, 1.0);
  THROW_CHECK_GE(shadow_penalty, 0.0);
  THROW_CHECK_LE(shadow_penalty, 1.0);
  THROW_CHECK_GE(min_views, 1);
  THROW_CHECK_GT(line_tol_gsd_mult, 0.0);
}

// Integer c and r mean cell corners, so a cell's centre is at c + 0.5, r + 0.5. The row is
// subtracted from the height because row 0 is the top: with height 100, gsd 0.5 and origin_y 0, r
// = 0.5 gives y = 49.75.
Eigen::Vector2d CellToWorld(const DsmGridFrame& frame, double c, double r) {
  return Eigen::Vector2d(c * frame.gsd + frame.origin_x,
                         (static_cast<double>(frame.height) - r) * frame.gsd + frame.origin_y);
}

// Takes its argument by value because nth_element reorders it. For an even count this returns the
// upper of the two middle values, so {1, 2, 3, 4} gives 3; the result is therefore a value that
// occurs in the input.
float MedianOf(std::vector<float> values) {
  THROW_CHECK(!values.empty());
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid),
                   values.end());
  return values[mid];
}

// ---------------------------------------------------------------------------
// Edge extraction

namespace {

constexpr uint8_t kMeasured = 0;
constexpr uint8_t kFilled = 1;
constexpr uint8_t kVoid = 2;

// A private copy of the band in which voids may hold filled heights. The mask remembers which
// cells were measured, so filled values can support the gradient without being read as real
// heights.
struct WorkingBand {
  int width = 0;
  int rows = 0;
  std::vector<float> heights;
  std::vector<uint8_t> mask;

  // Bilinear lookup in which integer coordinates mean cell centres, half a cell off from
  // CellToWorld. It gives nothing when one of the four surrounding cells is not measured, or when
  // the right or lower neighbour would fall outside the band.
  std::optional<float> Sample(double c, double r) const {
    const double fc0 = std::floor(c);
    const double fr0 = std::floor(r);
    if (fc0 < 0 || fr0 < 0 || fc0 + 1 >= width || fr0 + 1 >= rows) return std::nullopt;
    const int c0 = static_cast<int>(fc0);
    const int r0 = static_cast<int>(fr0);
    const size_t i00 = static_cast<size_t>(r0) * width + c0;
    const size_t i10 = i00 + width;
    if (mask[i00] != kMeasured || mask[i00 + 1] != kMeasured || mask[i10] != kMeasured ||
        mask[i10 + 1] != kMeasured) {
      return std::nullopt;
    }
    const double fc = c - c0;
    const double fr = r - r0;
    const double v = (1 - fr) * (1 - fc) * heights[i00] + (1 - fr) * fc * heights[i00 + 1] +
                     fr * (1 - fc) * heights[i10] + fr * fc * heights[i10 + 1];
    return static_cast<float>(v);
  }
};

}  // namespace

// Runs a Canny detector on the heights, then checks each hit by sampling both sides of the step.
// The band may hold context rows around the core: core_begin and core_end count from the band's
// first row, while first_row turns band rows into raster rows. Results are appended to cells.
void ExtractDsmEdgeCells(const std::vector<float>& band, const int band_rows, const int first_row,
                         const int core_begin, const int core_end, const DsmGridFrame& frame,
                         const double min_step, std::vector<EdgeCell>* cells) {
  const int width = frame.width;
  THROW_CHECK(band.size() == static_cast<size_t>(band_rows) * width);
  // The 3x3 gradient and the bilinear sampling need a few rows and columns, so a tiny band yields
  // no cells.
  if (band_rows <= 2 || width <= 2) return;
  WorkingBand w;
  w.width = width;
  w.rows = band_rows;
  w.heights = band;
  w.mask.assign(band.size(), kMeasured);
  std::vector<size_t> voids;
  for (size_t i = 0; i < band.size(); ++i) {
    if (std::isnan(band[i])) {
      w.mask[i] = kVoid;
      voids.push_back(i);
    }
  }
  // Voids fill from their lowest neighbours, at most four passes.
  for (int pass = 0; pass < 4 && !voids.empty(); ++pass) {
    // New values are collected first and written after the pass, so a pass grows the fill by one
    // ring of cells and the result does not depend on the order of the voids.
    std::vector<std::pair<size_t, float>> scheduled;
    std::vector<size_t> remaining;
    for (const size_t i : voids) {
      const int r = static_cast<int>(i / width);
      const int c = static_cast<int>(i % width);
      float lowest = std::numeric_limits<float>::infinity();
      bool any = false;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          if (dr == 0 && dc == 0) continue;
          const int rr = r + dr;
          const int cc = c + dc;
          if (rr < 0 || rr >= band_rows || cc < 0 || cc >= width) continue;
          const float v = w.heights[static_cast<size_t>(rr) * width + cc];
          if (std::isnan(v)) continue;
          // Taking the lowest neighbour extends the lower surface into the void, which puts the
          // step at the void's border with the higher surface.
          lowest = any ? std::min(lowest, v) : v;
          any = true;
        }
      }
      if (any) {
        scheduled.emplace_back(i, lowest);
      } else {
        remaining.push_back(i);
      }
    }
    for (const auto& [i, v] : scheduled) {
      w.heights[i] = v;
      w.mask[i] = kFilled;
    }
    voids.swap(remaining);
  }
  // Voids that four passes could not reach get a placeholder, since NaN would spread through the
  // Sobel filter. Their mask stays kVoid, so Sample still refuses them.
  for (const size_t i : voids) w.heights[i] = 0.0f;

  const cv::Mat heights(band_rows, width, CV_32F, w.heights.data());
  cv::Mat dx, dy;
  cv::Sobel(heights, dx, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(heights, dy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
  // The placeholder zeros would look like steps of their own. A 3x3 Sobel kernel reads one cell
  // around, so clearing the 3x3 block about each remaining void removes every gradient they
  // touched.
  for (const size_t i : voids) {
    const int r = static_cast<int>(i / width);
    const int c = static_cast<int>(i % width);
    for (int rr = std::max(0, r - 1); rr <= std::min(band_rows - 1, r + 1); ++rr) {
      for (int cc = std::max(0, c - 1); cc <= std::min(width - 1, c + 1); ++cc) {
        dx.at<float>(rr, cc) = 0.0f;
        dy.at<float>(rr, cc) = 0.0f;
      }
    }
  }
  cv::Mat dx16, dy16, edge_map;
  // The factor ties thresholds to heights. A straight step of H along an axis gives a Sobel
  // response of 4H, since the kernel weights 1, 2, 1 sum to 4, and times 25 that is 100H. With
  // min_step 2, such a step stores 200 against a high threshold just under 200; the low threshold
  // corresponds to half the step.
  dx.convertTo(dx16, CV_16S, 25.0);
  dy.convertTo(dy16, CV_16S, 25.0);
  // The detector keeps only magnitudes above its thresholds; a hair below
  // them lets a clean step of exactly min_step through.
  constexpr double kInclusive = 1.0 - 1e-9;
  cv::Canny(dx16, dy16, edge_map, 50.0 * min_step * kInclusive, 100.0 * min_step * kInclusive,
            true);

  // Detection ran over the whole band, but cells are reported for core rows only. Bands that
  // overlap in context while their cores do not will therefore report a cell once.
  const int row_from = std::max(core_begin, 0);
  const int row_to = std::min(core_end, band_rows);
  static constexpr double kSideSteps[] = {1.5, 2.0, 2.5, 3.0, 3.5};
  for (int j = row_from; j < row_to; ++j) {
    for (int k = 0; k < width; ++k) {
      if (edge_map.at<uint8_t>(j, k) == 0) continue;
      const double gdx = dx.at<float>(j, k);
      const double gdy = dy.at<float>(j, k);
      const double mag = std::sqrt(gdx * gdx + gdy * gdy);
      if (mag < 1e-6) continue;
      // The unit gradient in column and row axes; it points uphill.
      const double ux = gdx / mag;
      const double uy = gdy / mag;
      // Reads heights from 1.5 to 3.5 cells away on both sides, clear of the blurred step itself.
      // At least two readable samples per side are required, so an edge next to a void or the
      // band's border can be dropped.
      std::vector<float> high, low;
      for (const double t : kSideSteps) {
        if (const auto v = w.Sample(k + t * ux, j + t * uy)) high.push_back(*v);
        if (const auto v = w.Sample(k - t * ux, j - t * uy)) low.push_back(*v);
      }
      if (high.size() < 2 || low.size() < 2) continue;
      const float zh = MedianOf(high);
      const float zl = MedianOf(low);
      // The detector reacts to local slope, so the difference between the two side medians is
      // tested again. This also drops cells where the height returns to its old level within a few
      // cells.
      if (static_cast<double>(zh) - zl < min_step) continue;
      const double mid = (static_cast<double>(zh) + zl) / 2.0;
      // Looks for the place where the profile climbs through the middle height, from -2 to 2 cells
      // in quarter steps, and keeps the crossing nearest the cell centre. If none is found, best_t
      // stays 0 and the centre is used.
      double best_t = 0;
      bool have_best = false;
      std::optional<float> previous;
      for (int step = 0;; ++step) {
        const double t = -2.0 + 0.25 * step;
        if (t > 2.000000001) break;
        const auto s = w.Sample(k + t * ux, j + t * uy);
        if (s && previous) {
          const double q = *previous;
          if (q < mid && mid <= *s) {
            // Linear interpolation between the two samples. With mid = 5, a sample of 4 at t =
            // 0.25 and one of 6 at t = 0.5, the crossing is 0.5 - 0.25 + 0.25 * 1/2 = 0.375.
            const double crossing = t - 0.25 + 0.25 * (mid - q) / (*s - q);
            if (!have_best || std::abs(crossing) < std::abs(best_t)) {
              best_t = crossing;
              have_best = true;
            }
          }
        }
        // An unreadable sample clears previous, so no crossing is interpolated across a gap.
        previous = s;
      }
      EdgeCell cell;
      cell.row = first_row + j;
      cell.col = k;
      // The added 0.5 goes from Sample's coordinates, with integers at cell centres, to those of
      // CellToWorld, with integers at cell corners.
      cell.xy = CellToWorld(frame, k + 0.5 + best_t * ux, cell.row + 0.5 + best_t * uy);
      // The row component changes sign because rows grow downwards and world y grows upwards. The
      // normal still points to the higher side.
      cell.normal = Eigen::Vector2d(ux, -uy);
      cell.z_high = zh;
      cell.z_low = zl;
      cells->push_back(cell);
    }
  }
}

// Treats cells as nodes of a graph, joins neighbours whose normals agree, cuts the graph at
// junctions, and walks the remaining paths and rings. Chains shorter than min_length are dropped.
std::vector<EdgeChain> LinkEdgeChains(const std::vector<EdgeCell>& cells,
                                      const DsmGridFrame& frame, const double min_length) {
  const int64_t width = frame.width;
  // Maps row * width + col to the cell's position in the input. The width is held as int64_t so
  // that the product cannot overflow int on large rasters.
  std::unordered_map<int64_t, int> index;
  index.reserve(cells.size() * 2);
  for (size_t i = 0; i < cells.size(); ++i) {
    index.emplace(cells[i].row * width + cells[i].col, static_cast<int>(i));
  }
  const auto find = [&](int row, int col) -> int {
    // The column bounds matter as much as the rows: without them column -1 would produce the key
    // of the last cell in the row above.
    if (row < 0 || row >= frame.height || col < 0 || col >= frame.width) return -1;
    const auto it = index.find(row * width + col);
    return it == index.end() ? -1 : it->second;
  };
  // Neighbours link when their normals differ by at most 60 degrees, which keeps opposite faces of
  // a thin wall apart even where their cells touch.
  const double min_dot = std::cos(kPi / 3.0);
  std::vector<std::vector<int>> neighbours(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    const EdgeCell& cell = cells[i];
    for (int dr = -1; dr <= 1; ++dr) {
      for (int dc = -1; dc <= 1; ++dc) {
        if (dr == 0 && dc == 0) continue;
        const int n = find(cell.row + dr, cell.col + dc);
        if (n < 0) continue;
        // A diagonal step is ignored when a cell beside both ends is present. Otherwise an L of
        // three cells would form a triangle and its cells would look more connected than the path
        // really is.
        if (dr != 0 && dc != 0 &&
            (find(cell.row + dr, cell.col) >= 0 || find(cell.row, cell.col + dc) >= 0)) {
          continue;
        }
        if (cell.normal.dot(cells[n].normal) >= min_dot) neighbours[i].push_back(n);
      }
    }
  }
  // A cell with more than two links is a branching point. Junctions are determined for all cells
  // before links are erased, because erasing them on the fly would lower the counts of cells
  // tested later.
  std::vector<uint8_t> junction(cells.size(), 0);
  for (size_t i = 0; i < cells.size(); ++i) junction[i] = neighbours[i].size() > 2 ? 1 : 0;
  for (auto& list : neighbours) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](int n) { return junction[n] != 0; }),
               list.end());
  }
  std::vector<uint8_t> visited(cells.size(), 0);
  std::vector<EdgeChain> chains;
  // Walks unvisited neighbours from start and marks cells as it goes, so a cell enters at most one
  // chain. Cells of a chain that is then rejected as too short stay marked and are not tried
  // again.
  const auto trace = [&](int start, bool closed) {
    EdgeChain chain;
    chain.closed = closed;
    int current = start;
    int previous = -1;
    while (visited[current] == 0) {
      visited[current] = 1;
      chain.cells.push_back(cells[current]);
      int next = -1;
      for (const int n : neighbours[current]) {
        if (n != previous && visited[n] == 0) {
          next = n;
          break;
        }
      }
      if (next < 0) break;
      previous = current;
      current = next;
    }
    double length = 0;
    for (size_t k = 1; k < chain.cells.size(); ++k) {
      length += (chain.cells[k].xy - chain.cells[k - 1].xy).norm();
    }
    // A ring does not repeat its first cell in the chain, so the closing gap has to be added to
    // the length separately.
    if (closed && chain.cells.size() >= 3) {
      length += (chain.cells.front().xy - chain.cells.back().xy).norm();
    }
    if (chain.cells.size() >= 2 && length >= min_length) chains.push_back(std::move(chain));
  };
  // With junctions cut out, a cell has at most two links. The first pass starts from cells with
  // one link and uses up the open paths; unvisited cells with two links then lie on rings, so the
  // second pass may trace them as closed. Swapping the passes would start open paths in their
  // middle.
  for (int pass = 1; pass <= 2; ++pass) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (junction[i] != 0 || visited[i] != 0) continue;
      if (neighbours[i].size() == static_cast<size_t>(pass)) trace(static_cast<int>(i), pass == 2);
    }
  }
  return chains;
}

// Recursive splitting in the manner of Douglas and Peucker, with an explicit stack instead of
// recursion. Returns the kept indices in ascending order, and the first and last point are always
// among them.
std::vector<int> SimplifyPolyline(const std::vector<Eigen::Vector2d>& points,
                                  const double tolerance) {
  if (points.empty()) return {};
  const int n = static_cast<int>(points.size());
  std::vector<uint8_t> marked(points.size(), 0);
  marked[0] = 1;
  marked[n - 1] = 1;
  std::vector<std::pair<int, int>> stack = {{0, n - 1}};
  while (!stack.empty()) {
    const auto [s, e] = stack.back();
    stack.pop_back();
    if (e - s <= 1) continue;
    const Eigen::Vector2d a = points[s];
    const Eigen::Vector2d d = points[e] - a;
    const double d2 = d.squaredNorm();
    double best = -1;
    int best_i = -1;
    for (int i = s + 1; i < e; ++i) {
      double dist;
      // When both ends coincide, as on a closed chain, there is no direction to project on.
      // Distance from the shared point is used instead, so a ring is split at its farthest point.
      if (d2 < 1e-18) {
        dist = (points[i] - a).norm();
      } else {
        // The projection is clamped to the segment, so a point beyond an end is measured to that
        // end and not to the infinite line. That preserves spikes running past the ends.
        const double t = std::clamp((points[i] - a).dot(d) / d2, 0.0, 1.0);
        dist = (points[i] - a - t * d).norm();
      }
      if (dist > best) {
        best = dist;
        best_i = i;
      }
    }
    // Both halves share best_i, and ranges without interior points are discarded when popped, so
    // the loop ends. A deviation equal to the tolerance is not split.
    if (best > tolerance) {
      marked[best_i] = 1;
      stack.emplace_back(s, best_i);
      stack.emplace_back(best_i, e);
    }
  }
  std::vector<int> kept;
  for (int i = 0; i < n; ++i) {
    if (marked[i] != 0) kept.push_back(i);
  }
  return kept;
}

// Compares travel directions and needs a turn of more than 30 degrees. The segments must be given
// in walking order and have nonzero length.
bool IsCorner(const EdgeSegment& p, const EdgeSegment& q) {
  const Eigen::Vector2d dp = (p.b - p.a).normalized();
  const Eigen::Vector2d dq = (q.b - q.a).normalized();
  return dp.dot(dq) < std::cos(DegToRad(30.0));
}

// Simplifies each chain with dsm_sigma as the tolerance, then places samples along the segments.
// Samples of one polyline are contiguous and ordered by segment, which PolylineFitter depends on
// when it builds its segment index.
void BuildEdgePolylines(const std::vector<EdgeChain>& chains, const DsmGridFrame& frame,
                        const DsmEdgeRefineOptions& options, std::vector<EdgePolyline>* polylines,
                        std::vector<EdgeSample>* samples) {
  // Sample distance is two cells but at least 0.1. With gsd 0.5 it is 1.0, and a segment of length
  // 3.2 gets samples at 0.5, 1.5 and 2.5.
  const double spacing = std::max(0.1, 2.0 * frame.gsd);
  const double clearance = 2.0 * options.dsm_sigma;
  for (const EdgeChain& chain : chains) {
    std::vector<Eigen::Vector2d> points;
    std::vector<int> cell_of;
    for (size_t k = 0; k < chain.cells.size(); ++k) {
      points.push_back(chain.cells[k].xy);
      cell_of.push_back(static_cast<int>(k));
    }
    // Repeats the first cell's point at the end so that the closing stretch becomes a segment. The
    // parallel cell_of list sends that extra point back to cell 0, as chain.cells has no such
    // entry.
    if (chain.closed && !chain.cells.empty()) {
      points.push_back(chain.cells.front().xy);
      cell_of.push_back(0);
    }
    if (points.size() < 2) continue;
    const std::vector<int> kept = SimplifyPolyline(points, options.dsm_sigma);
    std::vector<EdgeSegment> segments;
    std::vector<std::pair<int, int>> ranges;
    for (size_t q = 0; q + 1 < kept.size(); ++q) {
      const int i0 = kept[q];
      const int i1 = kept[q + 1];
      const Eigen::Vector2d a = points[i0];
      const Eigen::Vector2d b = points[i1];
      const double length = (b - a).norm();
      // Coincident points give no direction. Skipping them here is why segments and ranges are
      // filled together: both keep the same index.
      if (length < 1e-9) continue;
      const Eigen::Vector2d dir = (b - a) / length;
      Eigen::Vector2d m = Perp(dir);
      // The cells vote on the side: their uphill normals are summed against m, and a negative sum
      // flips it. One badly oriented cell cannot turn the whole segment.
      double agreement = 0;
      for (int k = i0; k <= i1; ++k) agreement += m.dot(chain.cells[cell_of[k]].normal);
      if (agreement < 0) m = -m;
      segments.push_back({a, b, m});
      ranges.emplace_back(i0, i1);
    }
    if (segments.empty()) continue;
    const int num_segments = static_cast<int>(segments.size());
    const int polyline_index = static_cast<int>(polylines->size());
    const size_t first_sample = samples->size();
    for (int j = 0; j < num_segments; ++j) {
      const EdgeSegment& segment = segments[j];
      // The first and last segment meet only on a closed chain. On an open chain their outer ends
      // are free and are not corners.
      const bool corner_start = j == 0 ? (chain.closed && IsCorner(segments[num_segments - 1],
                                                                   segments[0]))
                                       : IsCorner(segments[j - 1], segment);
      const bool corner_end = j < num_segments - 1
                                  ? IsCorner(segment, segments[j + 1])
                                  : (chain.closed && IsCorner(segments[num_segments - 1],
                                                              segments[0]));
      const double length = (segment.b - segment.a).norm();
      const Eigen::Vector2d dir = (segment.b - segment.a) / length;
      const auto [i0, i1] = ranges[j];
      std::vector<double> along;
      // Positions of the chain's points along the segment, used to find the cells near a sample.
      for (int k = i0; k <= i1; ++k) along.push_back((points[k] - segment.a).dot(dir));
      for (int q = 0;; ++q) {
        const double t = spacing * (q + 0.5);
        if (!(t < length)) break;
        // Samples within two dsm_sigma of a sharp corner are left out, since a search across the
        // edge there could meet the other side of the corner. The counter q still advances, so the
        // remaining samples keep their grid.
        if (corner_start && t < clearance) continue;
        if (corner_end && length - t < clearance) continue;
        std::vector<float> high, low;
        for (int k = i0; k <= i1; ++k) {
          // Heights come from cells within three sample distances, so they follow gradual changes
          // along the edge. If that window holds no cell, the whole segment is used, which keeps
          // the medians from receiving an empty list.
          if (std::abs(along[k - i0] - t) <= 3 * spacing) {
            high.push_back(chain.cells[cell_of[k]].z_high);
            low.push_back(chain.cells[cell_of[k]].z_low);
          }
        }
        if (high.empty()) {
          for (int k = i0; k <= i1; ++k) {
            high.push_back(chain.cells[cell_of[k]].z_high);
            low.push_back(chain.cells[cell_of[k]].z_low);
          }
        }
        EdgeSample sample;
        sample.polyline = polyline_index;
        sample.segment = j;
        sample.pos = segment.a + t * dir;
        sample.normal = segment.normal;
        sample.dir = dir;
        sample.z_high = MedianOf(std::move(high));
        sample.z_low = MedianOf(std::move(low));
        samples->push_back(sample);
      }
    }
    // A polyline without samples is not stored. Its index was size() before the push, so the next
    // stored polyline gets the same number and the index in the samples stays correct.
    if (samples->size() == first_sample) continue;
    EdgePolyline polyline;
    polyline.segments = std::move(segments);
    polyline.closed = chain.closed;
    polyline.first_sample = static_cast<int32_t>(first_sample);
    polyline.num_samples = static_cast<int32_t>(samples->size() - first_sample);
    polylines->push_back(std::move(polyline));
  }
}

// ---------------------------------------------------------------------------
// Image edges and snapping

void PrepareImageEdges(const cv::Mat& gray, const DsmEdgeRefineOptions& options,
                       ImageEdgeMaps* maps) {
  // CV_8UC1 written out, so that the failure names the type code itself.
  THROW_CHECK(gray.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)));
  // Smooths and differentiates the image, picks the edge threshold from the image's own gradient
  // distribution, and runs Canny on the stored gradients. Snapping later reads gx, gy and edges
  // together, so the three must come from the same call.
  cv::Mat blurred;
  cv::GaussianBlur(gray, blurred, cv::Size(0, 0), options.canny_sigma, options.canny_sigma,
                   cv::BORDER_REPLICATE);
  cv::Sobel(blurred, maps->gx, CV_16S, 1, 0, 3, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(blurred, maps->gy, CV_16S, 0, 1, 3, 1, 0, cv::BORDER_REPLICATE);
  // One bin per unit of gradient magnitude. A 3x3 Sobel on 8-bit values reaches at most 4 * 255 =
  // 1020 per axis, so the magnitude stays below 1020 * sqrt(2), about 1442.5, and fits the bins.
  constexpr int kBins = 1444;
  std::vector<uint64_t> histogram(kBins, 0);
  uint64_t counted = 0;
  // Every second row and column is enough for a quantile and costs a quarter of the work.
  for (int r = 0; r < gray.rows; r += 2) {
    const int16_t* gx = maps->gx.ptr<int16_t>(r);
    const int16_t* gy = maps->gy.ptr<int16_t>(r);
    for (int c = 0; c < gray.cols; c += 2) {
      const double m = std::sqrt(static_cast<double>(gx[c]) * gx[c] +
                                 static_cast<double>(gy[c]) * gy[c]);
      const int bin = std::min(static_cast<int>(m), kBins - 1);
      ++histogram[bin];
      ++counted;
    }
  }
  const auto target = static_cast<uint64_t>(static_cast<double>(counted) *
                                            options.canny_high_quantile);
  int threshold_bin = kBins - 1;
  uint64_t running = 0;
  for (int b = 0; b < kBins - 1; ++b) {
    running += histogram[b];
    // Picks the first bin whose cumulative count exceeds the target. With 1000 counted pixels and
    // a quantile of 0.8, that is the bin holding the 801st smallest magnitude. If none before the
    // last bin qualifies, the last one stays.
    if (running > target) {
      threshold_bin = b;
      break;
    }
  }
  // In a nearly uniform image the quantile may fall in bin 0. The lower limit of 1 prevents a zero
  // high threshold, at which the faintest gradient would count as an edge.
  maps->high_threshold = std::max(static_cast<double>(threshold_bin), 1.0);
  maps->low_threshold = maps->high_threshold * options.canny_low_ratio;
  cv::Canny(maps->gx, maps->gy, maps->edges, maps->low_threshold, maps->high_threshold, true);
}

// Interpolates the two components and takes the length afterwards, so opposite gradients cancel as
// they would in the image. Coordinates outside are clamped to the border; the maps need at least
// two rows and columns.
double GradientMagnitudeAt(const ImageEdgeMaps& maps, double x, double y) {
  const int cols = maps.gx.cols;
  const int rows = maps.gx.rows;
  x = std::clamp(x, 0.0, static_cast<double>(cols - 1));
  y = std::clamp(y, 0.0, static_cast<double>(rows - 1));
  // Limiting the base index to cols - 2 keeps c0 + 1 inside. At x = cols - 1 the fraction becomes
  // 1 and the last column gets the full weight.
  const int c0 = std::min(static_cast<int>(std::floor(x)), cols - 2);
  const int r0 = std::min(static_cast<int>(std::floor(y)), rows - 2);
  const double fx = x - c0;
  const double fy = y - r0;
  const auto blend = [&](const cv::Mat& m) {
    return (1 - fy) * (1 - fx) * m.at<int16_t>(r0, c0) + (1 - fy) * fx * m.at<int16_t>(r0, c0 + 1) +
           fy * (1 - fx) * m.at<int16_t>(r0 + 1, c0) + fy * fx * m.at<int16_t>(r0 + 1, c0 + 1);
  };
  const double gx = blend(maps.gx);
  const double gy = blend(maps.gy);
  return std::sqrt(gx * gx + gy * gy);
}

// Collects edge pixels near the line from low_point to far_point, refines them to subpixel
// positions, merges close ones and returns the strongest between low_point and high_point. The
// stretch up to far_point serves to recognise shadows. If nothing qualifies, the default result is
// returned.
SnapResult SnapSearchInImage(const ImageEdgeMaps& maps, const SnapSearch& search,
                             const DsmEdgeRefineOptions& options) {
  SnapResult result;
  const int cols = maps.edges.cols;
  const int rows = maps.edges.rows;
  if (rows <= 2 || cols <= 2) return result;
  const Eigen::Vector2d line = search.far_point - search.low_point;
  const double length = line.norm();
  if (length < 1.0) return result;
  const Eigen::Vector2d u = line / length;
  // The limits are signed distances from the centre along u, the same scale as the candidate
  // positions and the returned offset.
  const double c_low = (search.low_point - search.centre).dot(u);
  const double c_high = (search.high_point - search.centre).dot(u);
  const double c_far = (search.far_point - search.centre).dot(u);

  std::vector<int64_t> keys;
  // Walks in half-pixel steps and looks at the 2x2 pixels around each point. Neighbouring steps
  // see the same pixels again, hence the sort and unique below.
  for (double f = 0; f <= length; f += 0.5) {
    const Eigen::Vector2d g = search.low_point + f * u;
    const int col = static_cast<int>(std::floor(g.x()));
    const int row = static_cast<int>(std::floor(g.y()));
    for (int rr = row; rr <= row + 1; ++rr) {
      for (int cc = col; cc <= col + 1; ++cc) {
        // The outermost pixel rows and columns are left out, so the probes one pixel along the
        // gradient further down stay within the image.
        if (cc < 1 || cc > cols - 2 || rr < 1 || rr > rows - 2) continue;
        if (maps.edges.at<uint8_t>(rr, cc) == 0) continue;
        keys.push_back(static_cast<int64_t>(rr) * cols + cc);
      }
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  struct Candidate {
    double position;
    float strength;
    int polarity;
    bool shadow;
  };
  // The gradient of a matching edge is perpendicular to edge_dir. The sine limits its component
  // along edge_dir: with max_angle_deg = 20, that component may be at most 0.342.
  const double s_max = std::sin(DegToRad(options.max_angle_deg));
  std::vector<Candidate> candidates;
  for (const int64_t key : keys) {
    const int row = static_cast<int>(key / cols);
    const int col = static_cast<int>(key % cols);
    const double gx = maps.gx.at<int16_t>(row, col);
    const double gy = maps.gy.at<int16_t>(row, col);
    const double w = std::sqrt(gx * gx + gy * gy);
    if (w <= 0) continue;
    const Eigen::Vector2d A(gx / w, gy / w);
    if (std::abs(A.dot(search.edge_dir)) > s_max) continue;
    const double e_minus = GradientMagnitudeAt(maps, col - A.x(), row - A.y());
    const double e_plus = GradientMagnitudeAt(maps, col + A.x(), row + A.y());
    // Fits a parabola through the gradient magnitudes one pixel before, at and after the pixel,
    // and moves to its top. Magnitudes 80, 100, 90 give h = -30 and shift = 0.5 * (-10) / -30 =
    // 0.167, towards the larger side. Without a downward curve there is no peak and the shift
    // stays 0.
    const double h = e_minus - 2 * w + e_plus;
    double shift = 0;
    if (h < 0) shift = std::clamp(0.5 * (e_minus - e_plus) / h, -0.5, 0.5);
    const Eigen::Vector2d peak = Eigen::Vector2d(col, row) + shift * A;
    const double M = (peak - search.centre).dot(u);
    // The distance from the search line, tested with a limit of 2 pixels. Along the line, one
    // extra pixel is allowed at both ends; the strict range for the final choice comes later.
    const double off_line = (peak - search.centre - M * u).norm();
    if (off_line > 2.0 || M < c_low - 1 || M > c_far + 1) continue;
    candidates.push_back(
        {M, static_cast<float>(w), u.dot(Eigen::Vector2d(gx, gy)) > 0 ? 1 : -1, false});
  }
  if (candidates.empty()) return result;
  // Merging and the shadow test both depend on order along the line. The stable sort keeps equal
  // positions in pixel order, so the outcome is repeatable.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& l, const Candidate& r) { return l.position < r.position; });
  std::vector<Candidate> merged;
  for (const Candidate& c : candidates) {
    // Responses closer than one pixel to the last kept one count as the same edge, and the
    // stronger is kept. Replacing it also moves the position against which the next candidate is
    // compared.
    if (merged.empty() || c.position >= merged.back().position + 1.0) {
      merged.push_back(c);
    } else if (c.strength > merged.back().strength) {
      merged.back() = c;
    }
  }
  // Walking back from the far end, an edge that turns darker is marked when a later one turns
  // brighter again. The pair bounds a dark strip, as a cast shadow does, and the near side of the
  // strip is the suspect edge.
  bool brighter_beyond = false;
  for (auto it = merged.rbegin(); it != merged.rend(); ++it) {
    if (it->polarity < 0 && brighter_beyond) it->shadow = true;
    if (it->polarity > 0) brighter_beyond = true;
  }
  const Candidate* best = nullptr;
  double best_score = 0;
  for (const Candidate& c : merged) {
    // Candidates past high_point have played their part in the shadow test and cannot be chosen
    // themselves.
    if (c.position < c_low || c.position > c_high) continue;
    // With a penalty of 0.6 a shadow edge of strength 100 scores 40 and loses to an ordinary edge
    // of 50. A lone shadow edge can still win, and the strength returned is the unreduced one.
    const double score = c.strength * (c.shadow ? 1.0 - options.shadow_penalty : 1.0);
    if (best == nullptr || score > best_score) {
      best = &c;
      best_score = score;
    }
  }
  if (best == nullptr) return result;
  result.found = true;
  result.offset_px = best->position;
  result.strength = best->strength;
  return result;
}

// ---------------------------------------------------------------------------
// Robust fits

double WeightedMedian(std::vector<std::pair<double, double>> vw) {
  THROW_CHECK(!vw.empty());
  // Sorts by value and returns the first at which the running weight reaches half the total. For
  // values 1, 2, 3 with weights 1, 1, 3 the total is 5, the sums are 1, 2, 5, and the result is 3.
  std::sort(vw.begin(), vw.end());
  double total = 0;
  for (const auto& p : vw) total += p.second;
  double running = 0;
  for (const auto& p : vw) {
    running += p.second;
    if (running >= 0.5 * total) return p.first;
  }
  return vw.back().first;
}

// Spread as the median absolute value times 1.4826, which matches the standard deviation for
// normally distributed data. Deviations are taken from zero, not from their own median, so the
// input has to be residuals. The floor keeps cutoffs derived from it above zero when the residuals
// vanish.
double RobustSigma(const std::vector<double>& values, const double floor) {
  THROW_CHECK(!values.empty());
  std::vector<double> magnitudes(values.size());
  for (size_t i = 0; i < values.size(); ++i) magnitudes[i] = std::abs(values[i]);
  const size_t mid = magnitudes.size() / 2;
  std::nth_element(magnitudes.begin(), magnitudes.begin() + static_cast<std::ptrdiff_t>(mid),
                   magnitudes.end());
  return std::max(floor, 1.4826 * magnitudes[mid]);
}

// The rms covers the inliers alone, whereas the fraction is relative to all residuals. Without an
// inlier the default summary is returned, which callers recognise by its ok flag.
InlierSummary InlierStats(const std::vector<double>& residuals, const double c) {
  InlierSummary summary;
  double sum = 0;
  size_t count = 0;
  for (const double r : residuals) {
    if (std::abs(r) < c) {
      sum += r * r;
      ++count;
    }
  }
  if (count == 0) return summary;
  summary.ok = true;
  summary.rms = std::sqrt(sum / static_cast<double>(count));
  summary.fraction = static_cast<double>(count) / static_cast<double>(residuals.size());
  return summary;
}

// Fits y = a + b * x in two stages: random point pairs give a start that outliers cannot drag
// away, then reweighted least squares refines it. The outputs a_out and b_out are left untouched
// when there are fewer than two points.
InlierSummary FitRobustLine1D(const std::vector<double>& x, const std::vector<double>& y,
                              const std::vector<double>& weights, const double tol,
                              std::mt19937* engine, double* a_out, double* b_out) {
  const size_t n = x.size();
  if (n <= 1) return {};
  double a = 0;
  double b = 0;
  double best_score = -1;
  bool usable = false;
  for (int trial = 0; trial < 200; ++trial) {
    const size_t i = RandomUniformInteger(*engine, n - 1);
    const size_t j = RandomUniformInteger(*engine, n - 1);
    // Pairs that are too close in x, including a point drawn twice, would give a wild slope. They
    // still use up one of the 200 trials.
    if (std::abs(x[i] - x[j]) < 0.001) continue;
    usable = true;
    const double bt = (y[j] - y[i]) / (x[j] - x[i]);
    const double at = y[i] - bt * x[i];
    double score = 0;
    for (size_t k = 0; k < n; ++k) {
      // The score is the summed weight of the points within twice the tolerance, so strong
      // observations count for more than many faint ones.
      if (std::abs(y[k] - (at + bt * x[k])) <= 2 * tol) score += weights[k];
    }
    if (score > best_score) {
      best_score = score;
      a = at;
      b = bt;
    }
  }
  // No usable pair was drawn, typically because the points share nearly the same x. A slope cannot
  // be determined then, so the start is a level line through the weighted median.
  if (!usable) {
    std::vector<std::pair<double, double>> vw(n);
    for (size_t k = 0; k < n; ++k) vw[k] = {y[k], weights[k]};
    a = WeightedMedian(std::move(vw));
    b = 0;
  }
  std::vector<double> r(n);
  const auto residuals = [&] {
    for (size_t k = 0; k < n; ++k) r[k] = y[k] - (a + b * x[k]);
  };
  for (int iteration = 0; iteration < 10; ++iteration) {
    residuals();
    // The cutoff for Tukey's biweight, recomputed from the current residuals in each round. The
    // floor of half the tolerance keeps the cutoff at 2.34 * tol or more, so a near-perfect fit
    // does not begin to discard good points.
    const double c = 4.685 * RobustSigma(r, 0.5 * tol);
    double S = 0, Sx = 0, Sxx = 0, Sy = 0, Sxy = 0;
    for (size_t k = 0; k < n; ++k) {
      if (std::abs(r[k]) >= c) continue;
      // The weight falls smoothly to zero at the cutoff: a residual of c / 2 keeps (1 - 0.25)^2 =
      // 0.5625 of its weight.
      const double q = 1 - (r[k] / c) * (r[k] / c);
      const double wk = weights[k] * q * q;
      S += wk;
      Sx += wk * x[k];
      Sxx += wk * x[k] * x[k];
      Sy += wk * y[k];
      Sxy += wk * x[k] * y[k];
    }
    if (S <= 0) break;
    const double det = Sxx * S - Sx * Sx;
    // The determinant is compared with the size of its own terms, so the test does not depend on
    // the scale of the weights. When the points have almost no spread in x, the weighted mean
    // replaces the slope fit.
    if (std::abs(det) > 1e-12 * (Sxx * S + 1e-30)) {
      b = (Sxy * S - Sy * Sx) / det;
      a = (Sy - b * Sx) / S;
    } else {
      b = 0;
      a = Sy / S;
    }
  }
  // The last round changed a and b after its residuals were taken, so these are computed again
  // before the summary.
  residuals();
  *a_out = a;
  *b_out = b;
  return InlierStats(r, 4.685 * RobustSigma(r, 0.5 * tol));
}

// Expresses the points in a frame along the expected direction and fits the offset across it.
// direction_in must have unit length, and the resulting normal points to the side of
// reference_normal.
LineFit FitEdgeLine(const std::vector<ObservationPoint>& points, const Eigen::Vector2d& origin_in,
                    const Eigen::Vector2d& direction_in, const Eigen::Vector2d& reference_normal,
                    const double tol, std::mt19937* engine) {
  LineFit fit;
  Eigen::Vector2d origin = origin_in;
  Eigen::Vector2d direction = direction_in;
  Eigen::Vector2d n = Perp(direction);
  if (n.dot(reference_normal) < 0) n = -n;
  std::vector<double> xs(points.size()), ys(points.size()), ws(points.size());
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t k = 0; k < points.size(); ++k) {
      xs[k] = (points[k].xy - origin).dot(direction);
      ys[k] = (points[k].xy - origin).dot(n);
      ws[k] = points[k].weight;
    }
    double a = 0, b = 0;
    const InlierSummary summary = FitRobustLine1D(xs, ys, ws, tol, engine, &a, &b);
    if (!summary.ok) return fit;
    // Residuals are measured across the frame, not across the fitted line, which matters little up
    // to 5 degrees. For a steeper slope the frame is turned onto the line and the fit repeated
    // once; the second result is taken as it is.
    if (pass == 1 || std::abs(std::atan(b)) <= DegToRad(5.0)) {
      fit.line_point = origin + a * n;
      fit.line_dir = (direction + b * n).normalized();
      fit.line_normal = Perp(fit.line_dir);
      if (fit.line_normal.dot(n) < 0) fit.line_normal = -fit.line_normal;
      fit.rms = summary.rms;
      fit.accepted = summary.rms <= tol && summary.fraction >= 0.5;
      return fit;
    }
    origin = origin + a * n;
    // Uses the old n for the new direction, so n may be replaced only after this line.
    direction = (direction + b * n).normalized();
    Eigen::Vector2d next_n = Perp(direction);
    // Keeps the new normal on the same side as before, so the orientation from reference_normal
    // survives the turn.
    if (next_n.dot(n) < 0) next_n = -next_n;
    n = next_n;
  }
  return fit;
}

// Intersects two fitted lines and accepts the point if it lies within tolerance of both
// references. On false the corner is left unwritten.
bool IntersectEdgeLines(const LineFit& line1, const LineFit& line2,
                        const Eigen::Vector2d& reference1, const Eigen::Vector2d& reference2,
                        const double tolerance, Eigen::Vector2d* corner) {
  // Below 20 degrees the crossing point reacts strongly to small errors in direction. The absolute
  // value lets lines running in opposite directions count as parallel too.
  if (std::abs(line1.line_dir.dot(line2.line_dir)) > std::cos(DegToRad(20.0))) return false;
  const double cross =
      line1.line_dir.x() * line2.line_dir.y() - line1.line_dir.y() * line2.line_dir.x();
  if (std::abs(cross) < 1e-9) return false;
  const Eigen::Vector2d w = line2.line_point - line1.line_point;
  // Solves p1 + t * d1 = p2 + s * d2 for t by taking the cross product with d2, which removes s.
  const double t = (w.x() * line2.line_dir.y() - w.y() * line2.line_dir.x()) / cross;
  const Eigen::Vector2d d = line1.line_point + t * line1.line_dir;
  if ((d - reference1).norm() > tolerance || (d - reference2).norm() > tolerance) return false;
  *corner = d;
  return true;
}

// Returns the span k and the weights of the controls k to k + 3, so a spline of n spans needs n +
// 3 controls. The weights sum to 1; at the start of a span they are 1/6, 4/6, 1/6, 0. Positions
// outside are held at the ends, and the far end falls into the last span with f = 1.
std::pair<int, std::array<double, 4>> CubicBSplineBasis(const double s, const double s0,
                                                         const double spacing, const int spans) {
  const double u = (s - s0) / spacing;
  const int k = std::clamp(static_cast<int>(std::floor(u)), 0, spans - 1);
  const double f = std::clamp(u - k, 0.0, 1.0);
  const double f2 = f * f;
  const double f3 = f2 * f;
  return {k,
          {(1 - f) * (1 - f) * (1 - f) / 6.0, (3 * f3 - 6 * f2 + 4) / 6.0,
           (-3 * f3 + 3 * f2 + 3 * f + 1) / 6.0, f3 / 6.0}};
}

// ---------------------------------------------------------------------------
// Refined edge fitting

bool IsClosedEdge(const RefinedEdge& edge) {
  // Closure is expressed by a repeated first point. Four points are the minimum, a triangle plus
  // its repeat, so a short line going back on itself does not count.
  return edge.points.size() >= 4 && (edge.points.front() - edge.points.back()).norm() <= 1e-6;
}

// Turns per-point values into per-segment values, so an edge of n points has n - 1 normals and
// height pairs. The point lists must have equal length.
RefinedEdge ToRefinedEdge(const std::vector<Eigen::Vector2d>& points,
                          const std::vector<Eigen::Vector2d>& normals,
                          const std::vector<float>& z_high, const std::vector<float>& z_low) {
  RefinedEdge edge;
  for (size_t i = 0; i < points.size(); ++i) {
    if (!edge.points.empty()) {
      // Drops points that repeat the previous one, which would give a segment without direction.
      if ((points[i] - edge.points.back()).norm() < 1e-6) continue;
      const Eigen::Vector2d dir = (points[i] - edge.points.back()).normalized();
      Eigen::Vector2d normal = Perp(dir);
      // The direction comes from the geometry, while the sum of both end normals only selects the
      // side. At a corner between two lines, each line's normal still has a non-negative product
      // with that sum, so either side of the corner is oriented correctly.
      if (normal.dot(normals[i - 1] + normals[i]) < 0) normal = -normal;
      edge.normal.push_back(normal);
      edge.z_high.push_back((z_high[i - 1] + z_high[i]) / 2);
      edge.z_low.push_back((z_low[i - 1] + z_low[i]) / 2);
    }
    edge.points.push_back(points[i]);
  }
  return edge;
}

namespace {

// Fits one polyline: lines where they hold, smoothing curves over the remaining segments, then
// joined edges. It keeps references to its inputs, so these must outlive it, and Run depends on
// the tables that the constructor fills.
class PolylineFitter {
 public:
  // Observations of the same sample must stand next to each other, since a group ends where the
  // sample number changes. Groups belonging to other polylines are skipped. Seeding with the
  // polyline index makes the random draws repeatable and independent of the order in which
  // polylines are fitted.
  PolylineFitter(int polyline_index, const EdgePolyline& polyline,
                 const std::vector<EdgeSample>& samples,
                 const std::vector<EdgeObservation>& observations, const DsmGridFrame& frame,
                 const DsmEdgeRefineOptions& options)
      : polyline_(polyline),
        samples_(samples),
        options_(options),
        tol_(options.line_tol_gsd_mult * frame.gsd),
        engine_(static_cast<std::mt19937::result_type>(polyline_index)) {
    const int num = polyline.num_samples;
    points_.resize(num);
    observed_.assign(num, 0);
    for (size_t g = 0; g < observations.size();) {
      size_t end = g;
      while (end < observations.size() && observations[end].sample == observations[g].sample) {
        ++end;
      }
      const int64_t local = static_cast<int64_t>(observations[g].sample) - polyline.first_sample;
      if (local >= 0 && local < num) GatherSample(observations, g, end, static_cast<int>(local));
      g = end;
    }
    const int num_segments = static_cast<int>(polyline.segments.size());
    // seg_first_[k] is the first sample of segment k and seg_first_[k + 1] its end. Counting i
    // down leaves the smallest index, and the second loop gives empty segments the start of their
    // successor. Samples in segments 0, 0, 2 yield {0, 2, 2, 3}, so segment 1 is the empty range
    // from 2 to 2.
    seg_first_.assign(num_segments + 1, num);
    for (int i = num - 1; i >= 0; --i) {
      const int segment = Sample(i).segment;
      if (segment >= 0 && segment < num_segments) seg_first_[segment] = i;
    }
    for (int k = num_segments - 1; k >= 0; --k) {
      seg_first_[k] = std::min(seg_first_[k], seg_first_[k + 1]);
    }
  }

  // Lines claim their segments first, and each run of unclaimed segments becomes one curve. Parts
  // are sorted along the polyline before they are finished, because Assemble joins neighbours in
  // the list. One summary per part is appended, failed parts included.
  void Run(std::vector<RefinedEdge>* refined, std::vector<EdgePartSummary>* summaries) {
    const int num_segments = static_cast<int>(polyline_.segments.size());
    std::vector<EdgePart> parts = FitLines();
    std::vector<uint8_t> used(num_segments, 0);
    for (const EdgePart& part : parts) {
      for (int k = part.first_segment; k <= part.last_segment; ++k) used[k] = 1;
    }
    for (int k = 0; k < num_segments;) {
      if (used[k] != 0) {
        ++k;
        continue;
      }
      int end = k;
      while (end + 1 < num_segments && used[end + 1] == 0) ++end;
      EdgePart part;
      part.kind = EdgePartKind::kCurve;
      part.first_segment = k;
      part.last_segment = end;
      parts.push_back(part);
      k = end + 1;
    }
    std::stable_sort(parts.begin(), parts.end(), [](const EdgePart& l, const EdgePart& r) {
      return l.first_segment < r.first_segment;
    });
    for (EdgePart& part : parts) {
      if (part.kind == EdgePartKind::kLine) {
        FinishLine(&part);
      } else {
        FitCurve(&part);
      }
      summaries->push_back({part.kind, part.status});
    }
    Assemble(parts, refined);
  }

 private:
  struct Assembly {
    std::vector<Eigen::Vector2d> points;
    std::vector<Eigen::Vector2d> normals;
    std::vector<float> z_high;
    std::vector<float> z_low;
    int first_part = -1;
    int last_part = -1;
  };

  const EdgeSample& Sample(int local) const { return samples_[polyline_.first_sample + local]; }

  // Drops the outlying offsets of one sample and turns the others into world points along the
  // sample's normal. The sample counts as observed if at least min_views of them remain.
  void GatherSample(const std::vector<EdgeObservation>& observations, size_t begin, size_t end,
                    int local) {
    std::vector<std::pair<double, double>> vw;
    std::vector<float> mpp;
    for (size_t k = begin; k < end; ++k) {
      // The lower limit on strength keeps the total weight positive, which the weighted median and
      // the later fits divide by or compare with.
      vw.emplace_back(observations[k].offset_m, std::max(observations[k].strength, 0.001f));
      mpp.push_back(observations[k].metres_per_pixel);
    }
    const double centre = WeightedMedian(vw);
    std::vector<std::pair<double, double>> deviations;
    for (const auto& [value, weight] : vw) deviations.emplace_back(std::abs(value - centre), weight);
    const double spread = 1.4826 * WeightedMedian(deviations);
    // The gate is at least 2.5 pixels wide in world units. For offsets 0.10, 0.12, 0.50 of equal
    // strength and 0.05 per pixel, the centre is 0.12, the spread 0.03 and the gate 0.125, so 0.50
    // is dropped. Without the pixel limit, nearly identical offsets would shrink the gate to
    // almost nothing.
    const double gate = 2.5 * std::max(spread, static_cast<double>(MedianOf(mpp)));
    const EdgeSample& sample = Sample(local);
    for (size_t k = begin; k < end; ++k) {
      if (std::abs(observations[k].offset_m - centre) > gate) continue;
      ObservationPoint point;
      point.xy = sample.pos + static_cast<double>(observations[k].offset_m) * sample.normal;
      point.weight = std::max(observations[k].strength, 0.001f);
      point.sample = local;
      points_[local].push_back(point);
    }
    observed_[local] =
        points_[local].size() >= static_cast<size_t>(std::max(options_.min_views, 1)) ? 1 : 0;
  }

  // Gathers the points of the observed samples in the range. The count is of samples, not points,
  // so one sample with many observations cannot stand in for coverage along the edge.
  std::vector<ObservationPoint> ObservedPoints(int first_sample, int end_sample,
                                               int* num_observed) const {
    std::vector<ObservationPoint> points;
    *num_observed = 0;
    for (int i = first_sample; i < end_sample; ++i) {
      if (observed_[i] == 0) continue;
      ++*num_observed;
      points.insert(points.end(), points_[i].begin(), points_[i].end());
    }
    return points;
  }

  // Fits one line to segments k0 to k1, both included, if at least three samples and half of the
  // range are observed. The fit may be overwritten even when the result is false. The call
  // advances the shared random engine, so reordering calls changes later draws.
  bool FitSegmentRange(int k0, int k1, LineFit* fit) {
    const int first = seg_first_[k0];
    const int end = seg_first_[k1 + 1];
    int observed = 0;
    const std::vector<ObservationPoint> points = ObservedPoints(first, end, &observed);
    if (observed < 3 || 2 * observed < end - first) return false;
    const Eigen::Vector2d origin = polyline_.segments[k0].a;
    const Eigen::Vector2d d = polyline_.segments[k1].b - origin;
    // The chord from the first to the last corner serves as the starting direction. Over a whole
    // closed polyline it has no length, so that range is refused.
    if (d.norm() < 1e-9) return false;
    *fit = FitEdgeLine(points, origin, d / d.norm(), polyline_.segments[k0].normal, tol_,
                       &engine_);
    return fit->accepted;
  }

  bool SegmentsSmooth(int i, int j) const {
    const EdgeSegment& si = polyline_.segments[i];
    const EdgeSegment& sj = polyline_.segments[j];
    return (si.b - si.a).normalized().dot((sj.b - sj.a).normalized()) >=
           std::cos(DegToRad(20.0));
  }

  // Grows lines greedily, starting from the longest segments because their direction is the most
  // reliable. A line grows by one segment at a time to either side and is fitted afresh over the
  // full range, so the stored fit matches left to right exactly. Growth does not wrap round a
  // closed polyline; Assemble handles that seam.
  std::vector<EdgePart> FitLines() {
    const int num_segments = static_cast<int>(polyline_.segments.size());
    std::vector<int> order(num_segments);
    for (int k = 0; k < num_segments; ++k) order[k] = k;
    const auto length = [&](int k) {
      return (polyline_.segments[k].b - polyline_.segments[k].a).norm();
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](int l, int r) { return length(l) > length(r); });
    std::vector<uint8_t> used(num_segments, 0);
    std::vector<EdgePart> parts;
    for (const int k : order) {
      if (used[k] != 0) continue;
      LineFit fit;
      if (!FitSegmentRange(k, k, &fit)) continue;
      int left = k;
      int right = k;
      bool grew = true;
      while (grew) {
        grew = false;
        LineFit candidate;
        // A candidate is copied only on success, as a refused fit may have left its values in it.
        // The smoothness test comes first because it is cheap and avoids a fit across a corner.
        if (left > 0 && used[left - 1] == 0 && SegmentsSmooth(left - 1, left) &&
            FitSegmentRange(left - 1, right, &candidate)) {
          --left;
          fit = candidate;
          grew = true;
        }
        if (right + 1 < num_segments && used[right + 1] == 0 && SegmentsSmooth(right, right + 1) &&
            FitSegmentRange(left, right + 1, &candidate)) {
          ++right;
          fit = candidate;
          grew = true;
        }
      }
      for (int s = left; s <= right; ++s) used[s] = 1;
      EdgePart part;
      part.kind = EdgePartKind::kLine;
      part.first_segment = left;
      part.last_segment = right;
      part.fit = fit;
      parts.push_back(part);
    }
    return parts;
  }

  // Projects the outer corners of the range onto the fitted line, which gives the part its two
  // points. Both carry the medians of the heights over the line's samples, so a line has one
  // height on either side.
  void FinishLine(EdgePart* part) const {
    const int first = seg_first_[part->first_segment];
    const int end = seg_first_[part->last_segment + 1];
    std::vector<float> high, low;
    for (int i = first; i < end; ++i) {
      high.push_back(Sample(i).z_high);
      low.push_back(Sample(i).z_low);
    }
    if (high.empty()) {
      part->status = 1;
      return;
    }
    const float zh = MedianOf(high);
    const float zl = MedianOf(low);
    const LineFit& fit = part->fit;
    for (const Eigen::Vector2d& end_point : {polyline_.segments[part->first_segment].a,
                                             polyline_.segments[part->last_segment].b}) {
      const Eigen::Vector2d projected =
          fit.line_point + (end_point - fit.line_point).dot(fit.line_dir) * fit.line_dir;
      part->points.push_back(projected);
      part->normals.push_back(fit.line_normal);
      part->z_high.push_back(zh);
      part->z_low.push_back(zl);
    }
  }

  // Fits a smooth offset curve around a smoothed version of the samples. The status tells why a
  // part fails: 1 for too short, 2 for too few observed samples, 3 for a failed fit or too few
  // inliers, 4 for too much scatter. Parts with a nonzero status are left out by Assemble.
  void FitCurve(EdgePart* part) const {
    const int first = seg_first_[part->first_segment];
    const int end = seg_first_[part->last_segment + 1];
    const int K = end - first;
    double total_length = 0;
    for (int k = part->first_segment; k <= part->last_segment; ++k) {
      total_length += (polyline_.segments[k].b - polyline_.segments[k].a).norm();
    }
    if (total_length < options_.min_length || K < 3) {
      part->status = 1;
      return;
    }
    int V = 0;
    for (int i = first; i < end; ++i) V += observed_[i];
    if (2 * V < K) {
      part->status = 2;
      return;
    }
    std::vector<Eigen::Vector2d> centre(K), normal(K);
    for (int i = 0; i < K; ++i) {
      Eigen::Vector2d sum = Eigen::Vector2d::Zero();
      double weights = 0;
      // Gaussian smoothing with a deviation of three samples, cut off at three deviations.
      // Dividing by the weights actually used handles the ends, where part of the window is
      // missing.
      for (int j = std::max(0, i - 9); j <= std::min(K - 1, i + 9); ++j) {
        const double m = (j - i) / 3.0;
        const double g = std::exp(-0.5 * m * m);
        sum += g * Sample(first + j).pos;
        weights += g;
      }
      centre[i] = sum / weights;
    }
    for (int i = 0; i < K; ++i) {
      // The tangent spans both neighbours, or one at the ends. If the points coincide, the
      // sample's own normal is used, and the sign follows that normal in either case so that
      // offsets keep their meaning.
      const Eigen::Vector2d T = centre[std::min(i + 1, K - 1)] - centre[std::max(i - 1, 0)];
      const Eigen::Vector2d& sample_normal = Sample(first + i).normal;
      normal[i] = T.norm() > 1e-9 ? Eigen::Vector2d(Perp(T) / T.norm()) : sample_normal;
      if (normal[i].dot(sample_normal) < 0) normal[i] = -normal[i];
    }
    std::vector<double> arc(K, 0.0);
    for (int i = 1; i < K; ++i) arc[i] = arc[i - 1] + (centre[i] - centre[i - 1]).norm();
    const double P = arc[K - 1];
    if (P < 1e-6) {
      part->status = 1;
      return;
    }
    // Observations become pairs of arc length and offset from the smoothed centre line. This
    // reduces the curve to a function of one variable, which the spline can fit linearly.
    std::vector<double> s, r, w;
    for (int i = 0; i < K; ++i) {
      if (observed_[first + i] == 0) continue;
      for (const ObservationPoint& point : points_[first + i]) {
        s.push_back(arc[i]);
        r.push_back((point.xy - centre[i]).dot(normal[i]));
        w.push_back(point.weight);
      }
    }
    // Spans are at most half a unit long. An arc of 3.2 gives ceil(6.4) = 7 spans of 0.457 and 10
    // controls.
    const int U = std::max(1, static_cast<int>(std::ceil(2 * P)));
    const double h = P / U;
    const int num_controls = U + 3;
    double weight_sum = 0;
    for (const double wk : w) weight_sum += wk;
    // The smoothing strength follows the total weight, so multiplying all strengths by a constant
    // leaves the curve unchanged.
    const double lambda = weight_sum / num_controls;
    const auto evaluate = [&](const Eigen::VectorXd& controls, double at) {
      const auto [k, basis] = CubicBSplineBasis(at, 0.0, h, U);
      double v = 0;
      for (int q = 0; q < 4; ++q) v += basis[q] * controls[k + q];
      return v;
    };
    std::vector<double> current = w;
    std::optional<Eigen::VectorXd> controls;
    std::vector<double> residuals(s.size(), 0.0);
    double c_t = 0;
    // Each round solves the penalised least squares with the current weights and then reweights by
    // residual, as in FitRobustLine1D. The weights are derived from the original w, not from the
    // last round, so a point once rejected can return.
    for (int iteration = 0; iteration < 10; ++iteration) {
      std::vector<Eigen::Triplet<double>> triplets;
      Eigen::VectorXd rhs = Eigen::VectorXd::Zero(num_controls);
      for (size_t q = 0; q < s.size(); ++q) {
        const auto [k, basis] = CubicBSplineBasis(s[q], 0.0, h, U);
        for (int a = 0; a < 4; ++a) {
          rhs[k + a] += current[q] * basis[a] * r[q];
          for (int b = 0; b < 4; ++b) {
            // Contributions to the same matrix entry are repeated as triplets; setFromTriplets
            // adds them up.
            triplets.emplace_back(k + a, k + b, current[q] * basis[a] * basis[b]);
          }
        }
      }
      // Penalises the second differences of the controls, which are zero for evenly rising values.
      // Spans without observations are thus bridged smoothly, where the data term alone would
      // leave their controls undetermined.
      static constexpr double kSecondDifference[3] = {1, -2, 1};
      for (int j = 2; j <= U + 2; ++j) {
        for (int a = 0; a < 3; ++a) {
          for (int b = 0; b < 3; ++b) {
            triplets.emplace_back(j - 2 + a, j - 2 + b,
                                  lambda * kSecondDifference[a] * kSecondDifference[b]);
          }
        }
      }
      Eigen::SparseMatrix<double> matrix(num_controls, num_controls);
      matrix.setFromTriplets(triplets.begin(), triplets.end());
      Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver(matrix);
      if (solver.info() != Eigen::Success) break;
      Eigen::VectorXd solution = solver.solve(rhs);
      if (solver.info() != Eigen::Success) break;
      // Stored only after a successful solve. If a later round fails, the controls, residuals and
      // cutoff of the last good round still belong together.
      controls = std::move(solution);
      for (size_t q = 0; q < s.size(); ++q) residuals[q] = r[q] - evaluate(*controls, s[q]);
      c_t = 4.685 * RobustSigma(residuals, 0.5 * tol_);
      for (size_t q = 0; q < s.size(); ++q) {
        if (std::abs(residuals[q]) < c_t) {
          const double e = 1 - (residuals[q] / c_t) * (residuals[q] / c_t);
          current[q] = w[q] * e * e;
        } else {
          current[q] = 0;
        }
      }
    }
    const InlierSummary summary =
        controls ? InlierStats(residuals, c_t) : InlierSummary{};
    if (!summary.ok || summary.fraction < 0.5) {
      part->status = 3;
      return;
    }
    // A curve may scatter three times as much as a line, whose rms has to stay within the
    // tolerance itself.
    if (summary.rms > 3 * tol_) {
      part->status = 4;
      return;
    }
    int first_observed = -1;
    int last_observed = -1;
    for (int i = 0; i < K; ++i) {
      if (observed_[first + i] == 0) continue;
      if (first_observed < 0) first_observed = i;
      last_observed = i;
    }
    // Points run from the first to the last observed sample, so the curve is not extended into
    // unobserved ends. Unobserved samples in between are kept and take their offset from the
    // spline.
    for (int i = first_observed; i >= 0 && i <= last_observed; ++i) {
      part->points.push_back(centre[i] + evaluate(*controls, arc[i]) * normal[i]);
      part->normals.push_back(normal[i]);
      part->z_high.push_back(Sample(first + i).z_high);
      part->z_low.push_back(Sample(first + i).z_low);
    }
    if (part->points.size() < 2) part->status = 2;
  }

  // Offers a corner only between two lines, and only if their intersection lies within three
  // dsm_sigma of both existing end points. Otherwise the ends stay as they are and get connected
  // directly.
  bool Corner(const std::vector<EdgePart>& parts, int last_part, int next_part,
              const Eigen::Vector2d& last_point, const Eigen::Vector2d& next_point,
              Eigen::Vector2d* corner) const {
    const EdgePart& a = parts[last_part];
    const EdgePart& b = parts[next_part];
    return a.kind == EdgePartKind::kLine && b.kind == EdgePartKind::kLine &&
           IntersectEdgeLines(a.fit, b.fit, last_point, next_point, 3 * options_.dsm_sigma,
                              corner);
  }

  static void AppendPoints(const EdgePart& part, size_t from, Assembly* assembly) {
    for (size_t i = from; i < part.points.size(); ++i) {
      assembly->points.push_back(part.points[i]);
      assembly->normals.push_back(part.normals[i]);
      assembly->z_high.push_back(part.z_high[i]);
      assembly->z_low.push_back(part.z_low[i]);
    }
  }

  // Joins neighbouring parts into runs, breaking at failed parts, and then closes or reconnects
  // the ends of a closed polyline. Parts must be sorted by segment.
  void Assemble(const std::vector<EdgePart>& parts, std::vector<RefinedEdge>* refined) const {
    std::vector<Assembly> assemblies;
    Assembly open;
    const auto store = [&] {
      if (!open.points.empty()) assemblies.push_back(std::move(open));
      // Resets the moved-from run explicitly, since its first_part and last_part would otherwise
      // carry over.
      open = Assembly();
    };
    for (int p = 0; p < static_cast<int>(parts.size()); ++p) {
      const EdgePart& part = parts[p];
      if (part.status != 0) {
        store();
        continue;
      }
      if (open.points.empty()) {
        open.first_part = p;
        AppendPoints(part, 0, &open);
      } else {
        Eigen::Vector2d corner;
        size_t from = 0;
        // The corner replaces the end of the run, and the next part's first point is skipped, so
        // the two lines share one vertex.
        if (Corner(parts, open.last_part, p, open.points.back(), part.points.front(), &corner)) {
          open.points.back() = corner;
          from = 1;
        }
        AppendPoints(part, from, &open);
      }
      open.last_part = p;
    }
    store();
    const int last_segment = static_cast<int>(polyline_.segments.size()) - 1;
    // The seam may be joined only if successful parts reach both the first and the last segment.
    // If either end failed, the gap stays open.
    if (polyline_.closed && !assemblies.empty() &&
        parts[assemblies.front().first_part].first_segment == 0 &&
        parts[assemblies.back().last_part].last_segment == last_segment) {
      // One run covers the whole ring. Setting both ends to the corner, or repeating the first
      // point, produces the equal end points by which IsClosedEdge recognises a closed edge.
      if (assemblies.size() == 1) {
        Assembly& only = assemblies.front();
        Eigen::Vector2d corner;
        if (Corner(parts, only.last_part, only.first_part, only.points.back(),
                   only.points.front(), &corner)) {
          only.points.front() = corner;
          only.points.back() = corner;
        } else {
          only.points.push_back(only.points.front());
          only.normals.push_back(only.normals.front());
          only.z_high.push_back(only.z_high.front());
          only.z_low.push_back(only.z_low.front());
        }
      } else {
        // With several runs, the last one continues across the seam into the first. It goes in
        // front so that the points stay in walking order, and the result replaces the first run.
        Assembly joined = std::move(assemblies.back());
        assemblies.pop_back();
        const Assembly& head = assemblies.front();
        Eigen::Vector2d corner;
        size_t from = 0;
        if (Corner(parts, joined.last_part, head.first_part, joined.points.back(),
                   head.points.front(), &corner)) {
          joined.points.back() = corner;
          from = 1;
        }
        for (size_t i = from; i < head.points.size(); ++i) {
          joined.points.push_back(head.points[i]);
          joined.normals.push_back(head.normals[i]);
          joined.z_high.push_back(head.z_high[i]);
          joined.z_low.push_back(head.z_low[i]);
        }
        joined.last_part = head.last_part;
        assemblies.front() = std::move(joined);
      }
    }
    for (const Assembly& assembly : assemblies) {
      RefinedEdge edge =
          ToRefinedEdge(assembly.points, assembly.normals, assembly.z_high, assembly.z_low);
      if (edge.points.size() >= 2) refined->push_back(std::move(edge));
    }
  }

  const EdgePolyline& polyline_;
  const std::vector<EdgeSample>& samples_;
  const DsmEdgeRefineOptions& options_;
  const double tol_;
  std::mt19937 engine_;
  std::vector<std::vector<ObservationPoint>> points_;
  std::vector<uint8_t> observed_;
  std::vector<int> seg_first_;
};

}  // namespace

void FitPolylineEdges(const int polyline_index, const EdgePolyline& polyline,
                      const std::vector<EdgeSample>& samples,
                      const std::vector<EdgeObservation>& observations, const DsmGridFrame& frame,
                      const DsmEdgeRefineOptions& options, std::vector<RefinedEdge>* refined,
                      std::vector<EdgePartSummary>* summaries) {
  if (polyline.segments.empty() || polyline.num_samples <= 0) return;
  PolylineFitter fitter(polyline_index, polyline, samples, observations, frame, options);
  fitter.Run(refined, summaries);
}

// ---------------------------------------------------------------------------
// DSM rewrite

void EdgeRewriteCounters::Add(const EdgeRewriteCounters& other) {
  // Sums counters from separate calls, for instance over different column ranges. A cell filled
  // from terrain is counted under terrain and also as lowered or as a filled void, so the fields
  // do not add up to a number of cells.
  raised += other.raised;
  lowered += other.lowered;
  voids_filled += other.voids_filled;
  unresolved += other.unresolved;
  terrain += other.terrain;
}

// The search distance in whole cells plus two. With search_sigma_mult 3, dsm_sigma 0.5 and gsd
// 0.25 this is 6 + 2 = 8.
int EdgeRewriteMargin(const DsmGridFrame& frame, const DsmEdgeRefineOptions& options) {
  return static_cast<int>(std::ceil(options.search_sigma_mult * options.dsm_sigma / frame.gsd)) +
         2;
}

namespace {

// The side normal of segment k at parameter t: averaged with the previous or
// the next segment's normal beyond the segment's ends.
Eigen::Vector2d SideNormal(const RefinedEdge& edge, bool closed, int k, double t) {
  // Beyond a segment's end the nearest point is the shared vertex, and the two adjoining segments
  // could disagree about the side. The averaged normal gives both the same answer. At the free end
  // of an open edge the segment's own normal is used.
  const int n = static_cast<int>(edge.normal.size());
  Eigen::Vector2d normal = edge.normal[k];
  int other = -1;
  if (t <= 0 && (k > 0 || closed)) {
    other = (k + n - 1) % n;
  } else if (t >= 1 && (k + 1 < n || closed)) {
    other = (k + 1) % n;
  }
  if (other >= 0) {
    normal = edge.normal[k] + edge.normal[other];
    if (normal.norm() > 0) normal.normalize();
  }
  return normal;
}

}  // namespace

// Distance to the nearest of the segments k_from to k_to, positive on the side the normals point
// to. Returns NaN when no segment applies, which callers must test for.
double SignedDistanceToEdge(const RefinedEdge& edge, const bool closed, const int k_from,
                            const int k_to, const Eigen::Vector2d& p) {
  const int n = static_cast<int>(edge.normal.size());
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  double best = std::numeric_limits<double>::infinity();
  double signed_best = std::numeric_limits<double>::quiet_NaN();
  for (int a = k_from; a <= k_to; ++a) {
    if (!closed && (a < 0 || a >= n)) continue;
    // Wraps indices on closed edges: with five segments, -1 becomes 4 and 5 becomes 0. On open
    // edges the line above has already skipped such values.
    const int i = (n + a % n) % n;
    const Eigen::Vector2d c = edge.points[i];
    const Eigen::Vector2d d = edge.points[i + 1] - c;
    const double d2 = d.squaredNorm();
    if (d2 < 1e-12) continue;
    const double t = (p - c).dot(d) / d2;
    // A point past the free end of an open edge lies beside no part of it, so it has no side
    // there.
    if (!closed && ((i == 0 && t < 0) || (i == n - 1 && t > 1))) continue;
    const Eigen::Vector2d q = c + std::clamp(t, 0.0, 1.0) * d;
    const double h = (p - q).norm();
    if (h >= best) continue;
    best = h;
    const Eigen::Vector2d normal = SideNormal(edge, closed, i, t);
    signed_best = normal.dot(p - q) >= 0 ? h : -h;
  }
  return signed_best;
}

// First finds the nearest edge segment for each cell, then corrects cells whose height contradicts
// their side. Heights are read from stacked and written to out_band, so a changed cell does not
// influence others. Writes stay within columns c0 to c1 - 1; stacked must cover the band's rows
// and span the full width.
void RewriteEdgeBandColumns(const EdgeBandInput& input, const DsmEdgeRefineOptions& options,
                            const int c0, const int c1, std::vector<float>* out_band,
                            EdgeRewriteCounters* counters) {
  if (c1 <= c0 || input.band_rows <= 0) return;
  const DsmGridFrame& frame = input.frame;
  const int margin = EdgeRewriteMargin(frame, options);
  const double reach = margin * frame.gsd;
  const int cols = c1 - c0;
  const int band_last = input.band_first + input.band_rows - 1;
  struct Nearest {
    float distance = std::numeric_limits<float>::infinity();
    float signed_distance = 0;
    int32_t edge = -1;
    int32_t segment = -1;
    float nx = 0;
    float ny = 0;
  };
  std::vector<Nearest> nearest(static_cast<size_t>(input.band_rows) * cols);
  // The inverse of CellToWorld, giving column and row as real numbers.
  const auto cell_of = [&](const Eigen::Vector2d& p) {
    return std::pair<double, double>((p.x() - frame.origin_x) / frame.gsd,
                                     frame.height - (p.y() - frame.origin_y) / frame.gsd);
  };
  for (const int e : *input.selected) {
    const RefinedEdge& edge = (*input.edges)[e];
    const int n = static_cast<int>(edge.normal.size());
    if (n == 0) continue;
    const bool closed = IsClosedEdge(edge);
    for (int k = 0; k < n; ++k) {
      const Eigen::Vector2d a = edge.points[k];
      const Eigen::Vector2d d = edge.points[k + 1] - a;
      const double d2 = d.squaredNorm();
      if (d2 < 1e-12) continue;
      const auto [ca, ra] = cell_of(a);
      const auto [cb, rb] = cell_of(edge.points[k + 1]);
      // Visits only the cells in the segment's bounding box widened by the margin, cut to the band
      // and the column range. Farther cells would fail the reach test anyway.
      const int row_from =
          std::max(input.band_first, static_cast<int>(std::floor(std::min(ra, rb))) - margin);
      const int row_to =
          std::min(band_last, static_cast<int>(std::floor(std::max(ra, rb))) + margin);
      const int col_from = std::max(c0, static_cast<int>(std::floor(std::min(ca, cb))) - margin);
      const int col_to = std::min(c1 - 1, static_cast<int>(std::floor(std::max(ca, cb))) + margin);
      for (int row = row_from; row <= row_to; ++row) {
        for (int col = col_from; col <= col_to; ++col) {
          const Eigen::Vector2d p = CellToWorld(frame, col + 0.5, row + 0.5);
          const double t = (p - a).dot(d) / d2;
          if (!closed && ((k == 0 && t < 0) || (k == n - 1 && t > 1))) continue;
          const Eigen::Vector2d q = a + std::clamp(t, 0.0, 1.0) * d;
          const double dist = (p - q).norm();
          Nearest& record =
              nearest[static_cast<size_t>(row - input.band_first) * cols + (col - c0)];
          // Keeps the closest segment over all selected edges, so near two edges a cell is judged
          // by the nearer one.
          if (dist > reach || !(dist < record.distance)) continue;
          const Eigen::Vector2d normal = SideNormal(edge, closed, k, t);
          record.distance = static_cast<float>(dist);
          record.signed_distance =
              static_cast<float>((p - q).dot(normal) < 0 ? -dist : dist);
          record.edge = e;
          record.segment = k;
          record.nx = static_cast<float>(normal.x());
          record.ny = static_cast<float>(normal.y());
        }
      }
    }
  }

  const int width = frame.width;
  const int stack_last = input.stack_first + input.stack_rows - 1;
  for (int row = input.band_first; row <= band_last; ++row) {
    for (int col = c0; col < c1; ++col) {
      const Nearest& record =
          nearest[static_cast<size_t>(row - input.band_first) * cols + (col - c0)];
      if (record.edge < 0) continue;
      const RefinedEdge& edge = (*input.edges)[record.edge];
      const int n = static_cast<int>(edge.normal.size());
      const int k = record.segment;
      const bool closed = IsClosedEdge(edge);
      // The middle height separates the two sides. A cell that is already above it on the high
      // side, or not above it on the low side, is left as it is; voids are always processed.
      const float mid = (edge.z_high[k] + edge.z_low[k]) / 2;
      const float h = (*input.stacked)[static_cast<size_t>(row - input.stack_first) * width + col];
      const bool high = record.signed_distance > 0;
      if (!std::isnan(h) && (mid < h) == high) continue;
      const double sgn = high ? 1.0 : -1.0;
      // The direction used to judge the side is tried first, then the normals of the adjoining
      // segments. Near a corner, walking along the first may cross the other face, while a
      // neighbour's normal may lead to usable cells.
      std::vector<Eigen::Vector2d> directions = {Eigen::Vector2d(record.nx, record.ny)};
      if (k - 1 >= 0 || closed) directions.push_back(edge.normal[(k - 1 + n) % n]);
      if (k + 1 < n || closed) directions.push_back(edge.normal[(k + 1) % n]);
      std::optional<float> value;
      for (const Eigen::Vector2d& D : directions) {
        // Walks away from the edge on the cell's own side in half-cell steps, up to twice the
        // margin, and stops at the first acceptable height. Leaving the raster or the stacked rows
        // ends this direction only.
        for (double s = 0.5; s <= 2.0 * margin && !value; s += 0.5) {
          // The row uses the opposite sign from the column because D is in world axes, where y
          // grows upwards.
          const int probe_row = static_cast<int>(std::floor(row + 0.5 - sgn * D.y() * s));
          const int probe_col = static_cast<int>(std::floor(col + 0.5 + sgn * D.x() * s));
          if (probe_row < input.stack_first || probe_row > stack_last || probe_col < 0 ||
              probe_col >= width) {
            break;
          }
          const float v =
              (*input.stacked)[static_cast<size_t>(probe_row - input.stack_first) * width +
                               probe_col];
          // Passes over voids and cells on the wrong side of the middle height, among them cells
          // that are as misplaced as the one being corrected.
          if (std::isnan(v) || (mid < v) != high) continue;
          const double distance =
              SignedDistanceToEdge(edge, closed, k - 1, k + 1,
                                   CellToWorld(frame, probe_col + 0.5, probe_row + 0.5));
          // The source must lie at least one cell from the edge on the same side, because cells
          // right at the edge may mix both heights. The distance looks at the adjoining segments
          // too, so a walk round a corner does not count as the right side.
          if (!std::isnan(distance) && sgn * distance >= frame.gsd) value = v;
        }
        if (value) break;
      }
      // Terrain is a fallback for the low side only, and only where the edge's lower height agrees
      // with the ground within terrain_tolerance; a low roof beside a higher one keeps its cells.
      // A NaN ground height fails the comparison and is not used.
      if (!value && !high && input.terrain != nullptr) {
        const Eigen::Vector2d centre = CellToWorld(frame, col + 0.5, row + 0.5);
        const float ground = input.terrain->HeightAt(centre.x(), centre.y());
        if (std::abs(static_cast<double>(edge.z_low[k]) - ground) < input.terrain_tolerance) {
          value = ground;
          ++counters->terrain;
        }
      }
      // Without a source the cell keeps what out_band held on entry, so the caller has to fill
      // out_band beforehand.
      if (!value) {
        ++counters->unresolved;
        continue;
      }
      (*out_band)[static_cast<size_t>(row - input.band_first) * width + col] = *value;
      if (std::isnan(h)) {
        ++counters->voids_filled;
      } else if (!high) {
        ++counters->lowered;
      } else {
        ++counters->raised;
      }
    }
  }
}

}  // namespace sfmkit
