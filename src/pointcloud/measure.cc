/*
 * Measures cut and fill volumes by rasterising a point cloud into a grid of highest points and
 * summing each counted cell's distance to a base plane. Arguments are checked first, then the
 * cloud is streamed into the grid, the polygon mask is built, the base is chosen and the
 * differences are added up. The stages share one Grid and depend on that order, since the mask and
 * heights decide which cells reach the base fit and the sums. Failures and cancels travel back as
 * error texts, and the command handler at the end runs the measurement in a job and turns the
 * outcome into its reply.
 */
#include "src/pointcloud/measure.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <variant>

#include "src/common/log.h"
#include "src/pointcloud/job_call.h"
#include "src/pointcloud/ply.h"

namespace corvane::pointcloud {
namespace {

// Kept as a double because it is compared with a cell count that is also a double, before anything
// is narrowed to an integer.
constexpr double kCellLimit = 40000000.0;
constexpr std::uint64_t kProgressStep = 2000000;
constexpr std::size_t kMaskRowsPerCheck = 64;
constexpr std::string_view kProgressEvent = "pointcloud_volume_progress";

std::string Cancelled() { return std::string(kCancelled); }

// A whole number with a comma between groups of three digits.
std::string Grouped(double value) {
  // Commas go in from the right, so the positions still to be visited are not shifted. 100000000
  // gets one at 6, then one at 3, and the loop stops before a leading comma. An infinite count is
  // returned as text without grouping.
  std::string digits = fmt::format("{:.0f}", value);
  if (!std::isfinite(value)) return digits;
  const std::size_t first = digits.front() == '-' ? 1 : 0;
  for (std::size_t i = digits.size(); i > first + 3; i -= 3) digits.insert(i - 3, ",");
  return digits;
}

// Cells are stored row by row, with row 0 at min_y and column 0 at min_x. Both vectors must hold
// width * height entries before Filled is called; measure_volume sizes heights before the scan and
// inside after it.
struct Grid {
  double min_x = 0.0, min_y = 0.0;
  double cell = 0.0;
  std::uint32_t width = 0, height = 0;
  std::vector<float> heights;        // NaN: empty
  std::vector<std::uint8_t> inside;  // 1: centre inside the polygon

  std::size_t Index(std::size_t row, std::size_t column) const { return row * width + column; }
  double CentreX(std::size_t column) const {
    return min_x + (static_cast<double>(column) + 0.5) * cell;
  }
  double CentreY(std::size_t row) const { return min_y + (static_cast<double>(row) + 0.5) * cell; }
  // A cell can hold a height while its centre is outside the polygon, because points are tested by
  // their own position. Such a cell is left out of the base and the sums.
  bool Filled(std::size_t i) const { return inside[i] != 0 && !std::isnan(heights[i]); }
};

using Plane = std::array<double, 3>;

// Returns {a, b, c} for the level a * x + b * y + c; the flat bases have a = b = 0. The caller
// passes the lowest filled height, which also serves as the last fallback of the plane fit.
std::expected<Plane, std::string> FitBase(const common::VolumeBaseMode& base, const Grid& grid,
                                          double lowest) {
  if (std::holds_alternative<common::LowestPointBase>(base.base)) return Plane{0.0, 0.0, lowest};
  if (const auto* fixed = std::get_if<common::FixedBase>(&base.base)) {
    if (!std::isfinite(fixed->elevation)) {
      return std::unexpected(std::string("The fixed base elevation is not a number"));
    }
    return Plane{0.0, 0.0, fixed->elevation};
  }
  // A plane through the filled cells on the outline's edge.
  struct Sample {
    double x, y, z;
  };
  std::vector<Sample> samples;
  const std::size_t w = grid.width, h = grid.height;
  for (std::size_t row = 0; row < h; ++row) {
    for (std::size_t column = 0; column < w; ++column) {
      const std::size_t i = grid.Index(row, column);
      if (!grid.Filled(i)) continue;
      // The border tests come first so that the neighbour lookups after them cannot leave the grid
      // or wrap into another row. A neighbour without points does not make an edge; one outside
      // the mask does.
      const bool edge = row == 0 || column == 0 || row + 1 == h || column + 1 == w ||
                        !grid.inside[i - 1] || !grid.inside[i + 1] || !grid.inside[i - w] ||
                        !grid.inside[i + w];
      if (edge) samples.push_back(Sample{grid.CentreX(column), grid.CentreY(row), grid.heights[i]});
    }
  }
  // Three unknowns need at least three samples. With fewer, the mean height below is used.
  if (samples.size() > 2) {
    // Coordinates are taken relative to the first sample. Large map coordinates would otherwise
    // give huge squares whose rounding errors swamp the small differences the fit depends on.
    const double x0 = samples[0].x, y0 = samples[0].y;
    double sxx = 0, sxy = 0, sx = 0, syy = 0, sy = 0, n = 0, sxz = 0, syz = 0, sz = 0;
    for (const Sample& s : samples) {
      const double dx = s.x - x0, dy = s.y - y0;
      sxx += dx * dx;
      sxy += dx * dy;
      sx += dx;
      syy += dy * dy;
      sy += dy;
      n += 1;
      sxz += dx * s.z;
      syz += dy * s.z;
      sz += s.z;
    }
    // | sxx sxy sx | |a|   |sxz|
    // | sxy syy sy | |b| = |syz|
    // | sx  sy  n  | |c|   |sz |
    auto det3 = [](double a, double b, double c, double d, double e, double f, double g, double k,
                   double l) {
      return a * (e * l - f * k) - b * (d * l - f * g) + c * (d * k - e * g);
    };
    // Cramer's rule: the same determinant is the divisor for a, b and c, each of which replaces
    // one column with the right-hand side.
    const double det = det3(sxx, sxy, sx, sxy, syy, sy, sx, sy, n);
    const double scale =
        std::max({1.0, n, std::abs(sxx), std::abs(sxy), std::abs(sx), std::abs(syy), std::abs(sy)});
    // Samples on one line determine no unique plane and give a determinant near zero. The
    // determinant is a sum of products of three entries, so the tolerance grows with the cube of
    // the largest one.
    if (std::isfinite(det) && std::abs(det) > 1e-12 * scale * scale * scale) {
      const double a = det3(sxz, sxy, sx, syz, syy, sy, sz, sy, n) / det;
      const double b = det3(sxx, sxz, sx, sxy, syz, sy, sx, sz, n) / det;
      const double c = det3(sxx, sxy, sxz, sxy, syy, syz, sx, sy, sz) / det;
      if (std::isfinite(a) && std::isfinite(b) && std::isfinite(c)) {
        // Undoes the shift: a * (x - x0) + b * (y - y0) + c has the constant term c - a * x0 - b *
        // y0.
        return Plane{a, b, c - a * x0 - b * y0};
      }
    }
  }
  // Too few or collinear samples still give a level base at their mean height.
  if (!samples.empty()) {
    double sum = 0.0;
    for (const Sample& s : samples) sum += s.z;
    return Plane{0.0, 0.0, sum / static_cast<double>(samples.size())};
  }
  // Reached when the filled cells all lie in the interior and no edge cell has a point.
  return Plane{0.0, 0.0, lowest};
}

}  // namespace

// An ordered_json keeps the insertion order, so reordering these lines changes the text sent to
// the front end.
nlohmann::ordered_json VolumeResult::to_json() const {
  nlohmann::ordered_json out;
  out["cut"] = cut;
  out["fill"] = fill;
  out["net"] = net;
  out["area"] = area;
  out["measuredArea"] = measured_area;
  out["cells"] = cells;
  out["filledCells"] = filled_cells;
  out["voidCells"] = void_cells;
  out["baseElevation"] = base_elevation;
  out["minElevation"] = min_elevation;
  out["maxElevation"] = max_elevation;
  out["gsd"] = gsd;
  out["gridWidth"] = grid_width;
  out["gridHeight"] = grid_height;
  out["pointsInside"] = points_inside;
  out["method"] = method;
  return out;
}

Polygon finite_vertices(const Polygon& polygon) {
  Polygon kept;
  for (const auto& v : polygon) {
    if (std::isfinite(v[0]) && std::isfinite(v[1])) kept.push_back(v);
  }
  return kept;
}

// The sign of the sum depends on the winding direction, so it is dropped. The square (0,0),
// (10,0), (10,10), (0,10) sums to -200, giving 100. Lobes of a self-crossing outline with opposite
// winding cancel each other here.
double polygon_area(const Polygon& polygon) {
  if (polygon.empty()) return 0.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const auto& prev = polygon[i == 0 ? polygon.size() - 1 : i - 1];
    sum += (prev[1] - polygon[i][1]) * (prev[0] + polygon[i][0]);
  }
  return std::abs(sum) / 2.0;
}

bool inside_polygon(const Polygon& polygon, double px, double py) {
  bool inside = false;
  // For an empty polygon j wraps around, but the loop body never runs and the answer is false.
  for (std::size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const double xi = polygon[i][0], yi = polygon[i][1];
    const double xj = polygon[j][0], yj = polygon[j][1];
    // The half-open comparison counts a vertex lying exactly at py once when the outline passes
    // through that height. It also skips horizontal edges, so the division by yj - yi never meets
    // zero.
    if ((yi > py) != (yj > py) && px < (py - yi) * (xj - xi) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

std::expected<VolumeResult, std::string> measure_volume(
    const std::filesystem::path& cloud, const Polygon& polygon, const common::VolumeBaseMode& base,
    double cell_size, const CancelCheck& cancelled, const VolumeProgress& progress) {
  auto is_cancelled = [&cancelled] { return cancelled && cancelled(); };
  // Non-finite vertices go first, so that a closing copy of the first vertex is recognised even
  // when one of them stood at an end.
  Polygon outline = finite_vertices(polygon);
  while (outline.size() >= 2 && outline.back() == outline.front()) outline.pop_back();
  if (outline.size() < 3)
    return std::unexpected(std::string("A volume needs a polygon of at least three points"));
  // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
  if (!(cell_size > 0.0) || !std::isfinite(cell_size)) {
    return std::unexpected(std::string("The ground sampling distance must be a positive number"));
  }
  double min_x = outline[0][0], max_x = min_x, min_y = outline[0][1], max_y = min_y;
  for (const auto& v : outline) {
    min_x = std::min(min_x, v[0]);
    max_x = std::max(max_x, v[0]);
    min_y = std::min(min_y, v[1]);
    max_y = std::max(max_y, v[1]);
  }
  const double width = max_x - min_x, height = max_y - min_y;
  if (!(width > 0.0 && height > 0.0))
    return std::unexpected(std::string("The polygon encloses no area"));
  // Rounding up lets the last column and row overhang the box: a width of 10 at a cell size of 3
  // gives 4 columns.
  const double columns = std::max(std::ceil(width / cell_size), 1.0);
  const double rows = std::max(std::ceil(height / cell_size), 1.0);
  // Multiplied as doubles, so an enormous request is refused below instead of wrapping to a small
  // integer. Passing the limit also means both dimensions fit the casts to 32 bits.
  const double cells = columns * rows;
  if (!std::isfinite(cells) || cells > kCellLimit) {
    return std::unexpected(
        fmt::format("A {:.1f} × {:.1f} area at a {:.3f} cell size needs {} cells, past the {} this "
                    "command will "
                    "allocate. Use a cell size of at least {:.3f}.",
                    width, height, cell_size, Grouped(cells), Grouped(kCellLimit),
                    std::sqrt(width * height / kCellLimit)));
  }
  // Opened after the argument checks, so a bad outline or cell size is reported even when the file
  // cannot be read.
  auto ply = read_point_cloud(cloud);
  if (!ply) return std::unexpected(ply.error());

  Grid grid;
  grid.min_x = min_x;
  grid.min_y = min_y;
  grid.cell = cell_size;
  grid.width = static_cast<std::uint32_t>(columns);
  grid.height = static_cast<std::uint32_t>(rows);
  const std::size_t total = static_cast<std::size_t>(cells);
  grid.heights.assign(total, std::numeric_limits<float>::quiet_NaN());
  std::uint64_t read = 0, points_inside = 0, next_mark = kProgressStep;
  auto scanned = read_points_streaming(*ply, [&](std::span<const CloudPoint> chunk) -> PlyStatus {
    if (is_cancelled()) return std::unexpected(Cancelled());
    for (const CloudPoint& p : chunk) {
      const double x = p.x, y = p.y;
      // The cheap box test spares most distant points the walk round the outline. A NaN coordinate
      // fails it too, and the casts below never see a negative offset.
      if (!(min_x <= x && x <= max_x && min_y <= y && y <= max_y)) continue;
      if (!inside_polygon(outline, x, y)) continue;
      ++points_inside;
      // The quotient can round up to the grid's width for a point just under max_x, so it is
      // clamped to the last column. Rows are treated alike.
      const std::size_t column =
          std::min<std::size_t>(static_cast<std::size_t>((x - min_x) / cell_size), grid.width - 1);
      const std::size_t row =
          std::min<std::size_t>(static_cast<std::size_t>((y - min_y) / cell_size), grid.height - 1);
      float& cell = grid.heights[grid.Index(row, column)];
      // NaN marks an empty cell, so the first point is stored whatever its height. A point whose z
      // is NaN never replaces a real height, though it is still counted in points_inside.
      if (std::isnan(cell) || cell < p.z) cell = p.z;
    }
    read += chunk.size();
    // Checked per chunk, so a report comes at the first chunk end at or past the mark, and the
    // next mark is counted from there.
    if (read >= next_mark) {
      if (progress) progress(read, ply->vertex_count);
      next_mark = read + kProgressStep;
    }
    return {};
  });
  if (!scanned) return std::unexpected(scanned.error());
  if (progress) progress(ply->vertex_count, ply->vertex_count);
  // Catches a cancel that arrived after the last chunk was checked, before the mask is built.
  if (is_cancelled()) return std::unexpected(Cancelled());

  grid.inside.assign(total, 0);
  std::uint64_t cells_inside = 0;
  for (std::size_t row = 0; row < grid.height; ++row) {
    if (row % kMaskRowsPerCheck == 0 && is_cancelled()) return std::unexpected(Cancelled());
    for (std::size_t column = 0; column < grid.width; ++column) {
      if (inside_polygon(outline, grid.CentreX(column), grid.CentreY(row))) {
        grid.inside[grid.Index(row, column)] = 1;
        ++cells_inside;
      }
    }
  }

  std::uint64_t filled = 0;
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < total; ++i) {
    if (!grid.Filled(i)) continue;
    ++filled;
    lowest = std::min(lowest, static_cast<double>(grid.heights[i]));
    highest = std::max(highest, static_cast<double>(grid.heights[i]));
  }
  // Stopping here also keeps the infinite starting values of lowest and highest out of the result
  // and prevents a division by zero in the average base level.
  if (filled == 0) {
    return std::unexpected(
        std::string("No points fall inside the polygon. Check that it was drawn over the cloud and "
                    "that the cell "
                    "size is not finer than the point spacing."));
  }
  auto plane = FitBase(base, grid, lowest);
  if (!plane) return std::unexpected(plane.error());

  double cut = 0.0, fill = 0.0, base_sum = 0.0;
  for (std::size_t row = 0; row < grid.height; ++row) {
    for (std::size_t column = 0; column < grid.width; ++column) {
      const std::size_t i = grid.Index(row, column);
      if (!grid.Filled(i)) continue;
      const double level =
          (*plane)[0] * grid.CentreX(column) + (*plane)[1] * grid.CentreY(row) + (*plane)[2];
      // Surface above the base is cut and surface below it is fill, both summed as positive
      // heights. A cell exactly at the base adds nothing.
      const double d = grid.heights[i] - level;
      if (d > 0) {
        cut += d;
      } else {
        fill += -d;
      }
      base_sum += level;
    }
  }
  const double cell_area = cell_size * cell_size;
  VolumeResult result;
  result.cut = cut * cell_area;
  result.fill = fill * cell_area;
  result.net = result.cut - result.fill;
  // This is the exact area of the outline, while measured_area counts whole filled cells, so the
  // two differ along slanted edges and over voids.
  result.area = polygon_area(outline);
  result.measured_area = static_cast<double>(filled) * cell_area;
  result.cells = cells_inside;
  result.filled_cells = filled;
  // Cannot wrap below zero, because a filled cell is by definition one of the cells inside.
  result.void_cells = cells_inside - filled;
  result.base_elevation = base_sum / static_cast<double>(filled);
  result.min_elevation = lowest;
  result.max_elevation = highest;
  result.gsd = cell_size;
  result.grid_width = grid.width;
  result.grid_height = grid.height;
  result.points_inside = points_inside;
  result.method = "highest point per cell";
  return result;
}

void pointcloud_measure_volume(const common::AppHandleRef& app, ::platform::webview::Call& call,
                               command::DecodedArgs& args) {
  const std::string ply_path = args.get<std::string>("plyPath");
  const Polygon polygon = args.get<Polygon>("polygon");
  const common::VolumeBaseMode base = args.get<common::VolumeBaseMode>("baseMode");
  const double gsd = args.get<double>("gsd");
  answer_in_job(
      app, process::JobKind::kPointCloud, ply_path, call,
      [&](process::JobGuard& job) -> std::expected<nlohmann::ordered_json, std::string> {
        // The callback holds its own shared pointer to the job, so the flag it reads stays alive
        // as long as the callback does.
        const std::shared_ptr<process::Job> flag = job.job();
        auto result = measure_volume(
            ply_path, polygon, base, gsd, [flag] { return flag->cancelled.load(); },
            [app](std::uint64_t points, std::uint64_t total) {
              nlohmann::ordered_json payload;
              payload["stage"] = "volumeScan";
              payload["points"] = points;
              payload["totalPoints"] = total;
              (void)app->Emit(kProgressEvent, payload.dump());  // a failed send is dropped
            });
        if (!result) {
          // A cancel comes back as an ordinary error text, and comparing it is what keeps it from
          // being logged as a failure. Changing that text on the way here would break the
          // distinction.
          if (result.error() == kCancelled) {
            log::Info(kMeasureTarget, "Volume measurement cancelled");
          } else {
            log::Error(kMeasureTarget, "Volume measurement failed: {}", result.error());
          }
          return std::unexpected(result.error());
        }
        log::Info(kMeasureTarget,
                  "Volume over {}: cut {:.3f}, fill {:.3f}, net {:.3f} across {} cells ({} void)",
                  ply_path, result->cut, result->fill, result->net, result->cells,
                  result->void_cells);
        // Must come before the return: answer_in_job destroys the guard before it replies, and the
        // error path above leaves the job unmarked.
        job.mark_finished();
        return result->to_json();
      });
}

}  // namespace corvane::pointcloud
