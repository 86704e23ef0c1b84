#include "sfmkit/optim/vsac_randomness.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace sfmkit {

double EstimateRandomInlierCount(std::vector<size_t> inlier_counts,
                                 const double z, const size_t num_points,
                                 const size_t sample_size,
                                 const bool independent, size_t* bound) {
  if (inlier_counts.empty()) {
    if (bound != nullptr) {
      *bound = 0;
    }
    return 1;
  }
  std::sort(inlier_counts.begin(), inlier_counts.end());
  const size_t size = inlier_counts.size();
  const double median =
      size % 2 == 1 ? static_cast<double>(inlier_counts[size / 2])
                    : 0.5 * (static_cast<double>(inlier_counts[size / 2 - 1]) +
                             static_cast<double>(inlier_counts[size / 2]));
  double n_eff;
  if (independent) {
    const size_t d = num_points >= sample_size ? num_points - sample_size : 0;
    n_eff = d <= 1 ? 1.0 : static_cast<double>(d);
  } else {
    n_eff = num_points < 2 ? 1.0 : static_cast<double>(num_points);
  }
  const double sigma = std::sqrt(std::max(0.0, median * (1 - median / n_eff)));
  const double limit = median + z * sigma;
  double sum = 0;
  size_t num_taken = 0;
  for (const size_t count : inlier_counts) {
    if (!(static_cast<double>(count) < limit)) {
      break;
    }
    sum += static_cast<double>(count);
    ++num_taken;
  }
  const double mean = num_taken == 0 ? 1.0 : sum / num_taken;
  const double lambda = std::max(1.0, mean);
  if (bound != nullptr) {
    const double n_total = num_points < 2 ? 1.0 : static_cast<double>(num_points);
    const double v = std::max(0.0, lambda * (1 - lambda / n_total));
    *bound = static_cast<size_t>(lambda + 3.719 * std::sqrt(v)) + 1;
  }
  return lambda;
}

double PoissonCdf(const double lambda, const size_t n) {
  if (!(lambda > 0)) {
    return 1;
  }
  const double a = std::exp(-lambda);
  if (!(a > 0)) {
    return 0;
  }
  double sum = a;
  double term = 1;
  for (size_t i = 1; i <= n; ++i) {
    term = term * lambda / static_cast<double>(i);
    sum += term * a;
    if (!std::isfinite(sum)) {
      return 1;
    }
    if (std::abs(sum - 1) < std::numeric_limits<double>::epsilon()) {
      break;
    }
  }
  return std::min(sum, 1.0);
}

namespace internal {
size_t MoveSampleToEnd(const std::vector<size_t>& sample,
                       std::vector<size_t>* inliers) {
  size_t end = inliers->size();
  size_t pos = 0;
  while (pos < end) {
    if (std::find(sample.begin(), sample.end(), (*inliers)[pos]) !=
        sample.end()) {
      std::swap((*inliers)[pos], (*inliers)[end - 1]);
      --end;
    } else {
      ++pos;
    }
  }
  return end;
}
}  // namespace internal

namespace {
constexpr double kNullEpsilon = 2.220446049250313e-16;

bool IsNull(const Eigen::Vector3d& v) {
  return std::abs(v(0)) < kNullEpsilon && std::abs(v(1)) < kNullEpsilon &&
         std::abs(v(2)) < kNullEpsilon;
}

// Points of one image bucketed into square cells (cell lists in entry
// order, each entry's coordinates stored beside it so that a walk over the
// cells reads memory in order), for finding the entries near a point or
// near a line without scanning them all. Cells are at least `min_cell` wide
// and hold about a quarter of a point on average. Building again reuses the
// buffers.
class PointGrid {
 public:
  // False (and no grid) when a coordinate is not finite or the grid would
  // need too many cells.
  bool Build(const double* xs, const double* ys, const size_t num_points,
             const double min_cell) {
    if (num_points == 0 || !(min_cell > 0) || !std::isfinite(min_cell)) {
      return false;
    }
    double min_x = xs[0], max_x = xs[0], min_y = ys[0], max_y = ys[0];
    for (size_t i = 0; i < num_points; ++i) {
      if (!std::isfinite(xs[i]) || !std::isfinite(ys[i])) {
        return false;
      }
      min_x = std::min(min_x, xs[i]);
      max_x = std::max(max_x, xs[i]);
      min_y = std::min(min_y, ys[i]);
      max_y = std::max(max_y, ys[i]);
    }
    const double width = max_x - min_x;
    const double height = max_y - min_y;
    cell_ = std::max(min_cell, 0.5 * std::sqrt(width * height /
                                               static_cast<double>(num_points)));
    const double cols = std::floor(width / cell_) + 1;
    const double rows = std::floor(height / cell_) + 1;
    if (!(cols * rows <= 16.0 * static_cast<double>(num_points) + 64)) {
      return false;
    }
    inverse_cell_ = 1 / cell_;
    origin_x_ = min_x;
    origin_y_ = min_y;
    cols_ = static_cast<int64_t>(cols);
    rows_ = static_cast<int64_t>(rows);
    const size_t num_cells = static_cast<size_t>(cols_ * rows_);
    cells_.resize(num_points);
    for (size_t i = 0; i < num_points; ++i) {
      cells_[i] = CellIndex(Column(xs[i]), Row(ys[i]));
    }
    FillLists(cells_, num_cells, xs, ys, &rows_lists_);
    // The same cells column by column.
    for (size_t i = 0; i < num_points; ++i) {
      cells_[i] = Transposed(cells_[i]);
    }
    FillLists(cells_, num_cells, xs, ys, &columns_lists_);
    return true;
  }

  // Calls visit(entry, x, y) for the entries of the cells within one cell
  // of the point's cell (every entry closer than the cell width in both
  // coordinates); stops and returns true once visit does.
  template <typename Visit>
  bool AnyNear(const double x, const double y, const Visit& visit) const {
    const int64_t cx = Column(x), cy = Row(y);
    for (int64_t r = std::max<int64_t>(0, cy - 1);
         r <= std::min(rows_ - 1, cy + 1); ++r) {
      if (AnyInRow(r, std::max<int64_t>(0, cx - 1),
                   std::min(cols_ - 1, cx + 1), visit)) {
        return true;
      }
    }
    return false;
  }

  // Calls visit(entry, x, y) for the entries of every cell that comes within
  // `distance` of the line a x + b y + c = 0 (a^2 + b^2 = 1, up to
  // rounding), and possibly of a few more; stops and returns true once
  // visit does.
  template <typename Visit>
  bool AnyNearLine(const double a, const double b, const double c,
                   const double distance, const Visit& visit) const {
    // A margin far beyond the rounding of the coordinates.
    const double margin = 1e-3 + 1e-9 * (std::abs(origin_x_) +
                                         std::abs(origin_y_) +
                                         cell_ * static_cast<double>(
                                                     cols_ + rows_));
    // Walk the rows for shallow lines (y = slope x + offset) and the
    // columns for steep ones (x = slope y + offset, on the transposed
    // grid): each row (column) the line's band meets is one range of
    // neighbouring cells.
    const bool shallow = std::abs(b) >= std::abs(a);
    const double major = shallow ? b : a;
    const double minor = shallow ? a : b;
    const double half = (distance + margin) / std::abs(major);
    const double slope = -minor / major;
    const double offset = -c / major;
    // Only the cell range of each row (column) comes from it, and that is
    // widened by a cell either side, so a product by the reciprocal serves
    // as well as a division.
    const double inverse_slope = 1 / slope;
    const double origin_minor = shallow ? origin_x_ : origin_y_;
    const double origin_major = shallow ? origin_y_ : origin_x_;
    const int64_t num_minor = shallow ? cols_ : rows_;
    const int64_t num_major = shallow ? rows_ : cols_;
    const auto to_cell = [&](const double v, const double origin,
                             const int64_t count) {
      return Clamp((v - origin) * inverse_cell_, count);
    };
    // The line over the whole grid, widened by half.
    const double v_start = slope * origin_minor + offset;
    const double v_end =
        v_start + slope * cell_ * static_cast<double>(num_minor);
    const int64_t m0 = std::max<int64_t>(
        0, to_cell(std::min(v_start, v_end) - half, origin_major, num_major));
    const int64_t m1 = std::min(
        num_major - 1,
        to_cell(std::max(v_start, v_end) + half, origin_major, num_major));
    for (int64_t m = m0; m <= m1; ++m) {
      int64_t k0 = 0, k1 = num_minor - 1;
      if (slope != 0) {
        // Where the line is inside the band of cell row (column) m, plus
        // one cell either side for rounding.
        const double lo = origin_major + cell_ * static_cast<double>(m) - half;
        const double hi = lo + cell_ + 2 * half;
        const double u0 = (lo - offset) * inverse_slope;
        const double u1 = (hi - offset) * inverse_slope;
        k0 = std::max<int64_t>(
            0, to_cell(std::min(u0, u1), origin_minor, num_minor) - 1);
        k1 = std::min(num_minor - 1,
                      to_cell(std::max(u0, u1), origin_minor, num_minor) + 1);
      }
      if (k0 > k1) {
        continue;
      }
      const bool hit = shallow ? AnyInRow(m, k0, k1, visit)
                               : AnyInColumn(m, k0, k1, visit);
      if (hit) {
        return true;
      }
    }
    return false;
  }

 private:
  // Cell coordinates clamped to [-1, count] so that far positions and NaN
  // stay outside the grid.
  int64_t Column(const double x) const {
    return Clamp((x - origin_x_) * inverse_cell_, cols_);
  }
  int64_t Row(const double y) const {
    return Clamp((y - origin_y_) * inverse_cell_, rows_);
  }
  static int64_t Clamp(const double v, const int64_t count) {
    if (!(v >= 0)) {
      return -1;
    }
    if (!(v < static_cast<double>(count))) {
      return count;
    }
    return static_cast<int64_t>(v);
  }
  size_t Transposed(const size_t cell) const {
    const size_t cols = static_cast<size_t>(cols_);
    return (cell % cols) * static_cast<size_t>(rows_) + cell / cols;
  }
  size_t CellIndex(const int64_t col, const int64_t row) const {
    return static_cast<size_t>(std::min(row, rows_ - 1) * cols_ +
                               std::min(col, cols_ - 1));
  }
  // Entries of the cells of row `row` from column col0 to col1.
  template <typename Visit>
  bool AnyInRow(const int64_t row, const int64_t col0, const int64_t col1,
                const Visit& visit) const {
    return AnyInLine(rows_lists_, row, rows_, cols_, col0, col1, visit);
  }
  // Entries of the cells of column `col` from row0 to row1.
  template <typename Visit>
  bool AnyInColumn(const int64_t col, const int64_t row0, const int64_t row1,
                   const Visit& visit) const {
    return AnyInLine(columns_lists_, col, cols_, rows_, row0, row1, visit);
  }
  // Cell lists laid out cell after cell: offsets into the entries, and the
  // entries in entry order within each cell with their coordinates.
  struct CellLists {
    std::vector<size_t> starts;
    std::vector<size_t> entries;
    std::vector<double> xs;
    std::vector<double> ys;
  };
  // Entries of cells first to last of line `line` (of num_lines, each
  // line_length cells long) of cell lists laid out line after line.
  template <typename Visit>
  static bool AnyInLine(const CellLists& lists, const int64_t line,
                        const int64_t num_lines, const int64_t line_length,
                        const int64_t first, const int64_t last,
                        const Visit& visit) {
    if (line < 0 || line >= num_lines || first > last) {
      return false;
    }
    const size_t begin =
        lists.starts[static_cast<size_t>(line * line_length + first)];
    const size_t end =
        lists.starts[static_cast<size_t>(line * line_length + last) + 1];
    for (size_t k = begin; k < end; ++k) {
      if (visit(lists.entries[k], lists.xs[k], lists.ys[k])) {
        return true;
      }
    }
    return false;
  }
  // Cell lists of entries with the given cells and coordinates.
  void FillLists(const std::vector<size_t>& cells, const size_t num_cells,
                 const double* xs, const double* ys, CellLists* lists) {
    std::vector<size_t>& starts = lists->starts;
    starts.assign(num_cells + 1, 0);
    for (const size_t cell : cells) {
      ++starts[cell + 1];
    }
    for (size_t c = 1; c < starts.size(); ++c) {
      starts[c] += starts[c - 1];
    }
    const size_t num_points = cells.size();
    lists->entries.resize(num_points);
    lists->xs.resize(num_points);
    lists->ys.resize(num_points);
    fill_.assign(starts.begin(), starts.end() - 1);
    for (size_t i = 0; i < num_points; ++i) {
      const size_t k = fill_[cells[i]]++;
      lists->entries[k] = i;
      lists->xs[k] = xs[i];
      lists->ys[k] = ys[i];
    }
  }

  double origin_x_ = 0, origin_y_ = 0, cell_ = 1, inverse_cell_ = 1;
  int64_t cols_ = 0, rows_ = 0;
  CellLists rows_lists_;
  CellLists columns_lists_;
  // Scratch of Build.
  std::vector<size_t> cells_;
  std::vector<size_t> fill_;
};
}  // namespace

Eigen::Vector3d FirstEpipole(const Eigen::Matrix3d& F) {
  Eigen::Vector3d e = F.row(0).transpose().cross(F.row(2).transpose());
  if (IsNull(e)) {
    e = F.row(1).transpose().cross(F.row(2).transpose());
  }
  return e;
}

Eigen::Vector3d SecondEpipole(const Eigen::Matrix3d& F) {
  Eigen::Vector3d e = F.col(0).cross(F.col(2));
  if (IsNull(e)) {
    e = F.col(1).cross(F.col(2));
  }
  return e;
}

size_t CountIndependentInliersEpipolar(
    const EpipolarIndependenceSettings& settings,
    const std::vector<Eigen::Vector2d>& X, const std::vector<Eigen::Vector2d>& Y,
    const Eigen::Matrix3d& F, const std::vector<size_t>& sample,
    std::vector<size_t>* inliers) {
  if (sample.size() >= inliers->size()) {
    return 0;
  }
  const Eigen::Vector3d e1 = FirstEpipole(F);
  const Eigen::Vector3d e2 = SecondEpipole(F);
  const bool e1_finite = std::abs(e1.z()) >= kNullEpsilon;
  const bool e2_finite = std::abs(e2.z()) >= kNullEpsilon;
  const Eigen::Vector2d e1_pos =
      e1_finite ? Eigen::Vector2d(e1.head<2>() / e1.z()) : Eigen::Vector2d();
  const Eigen::Vector2d e2_pos =
      e2_finite ? Eigen::Vector2d(e2.head<2>() / e2.z()) : Eigen::Vector2d();

  const size_t count = internal::MoveSampleToEnd(sample, inliers);
  if (count == 0) {
    return 0;
  }
  const std::vector<size_t>& list = *inliers;
  const size_t num_entries = list.size();
  const double D = settings.independence_distance;
  const double T = settings.line_distance;

  const auto sign = [&](const size_t i) {
    return OrientedEpipolarSign(F, e1, X[i], Y[i]);
  };

  // Orientation reference: the first of the leading entries that disagrees
  // with fewer than half of the others.
  const size_t n = std::min<size_t>(count, 15);
  bool has_reference = false;
  size_t reference = 0;
  for (size_t r = 0; r < n && !has_reference; ++r) {
    const double sr = sign(list[r]);
    size_t num_opposite = 0;
    for (size_t o = 0; o < n; ++o) {
      if (o != r && sr * sign(list[o]) < 0) {
        ++num_opposite;
      }
    }
    if (num_opposite < n / 2) {
      has_reference = true;
      reference = r;
    }
  }
  const double reference_sign = has_reference ? sign(list[reference]) : 0.0;

  struct PassResult {
    size_t count;
    size_t num_near_epipole;
    size_t num_orientation_violations;
  };
  // The coordinates of the list's entries side by side.
  std::vector<double> coords(4 * num_entries);
  double* const x1 = coords.data();
  double* const y1 = x1 + num_entries;
  double* const x2 = y1 + num_entries;
  double* const y2 = x2 + num_entries;
  for (size_t q = 0; q < num_entries; ++q) {
    const size_t j = list[q];
    x1[q] = X[j].x();
    y1[q] = X[j].y();
    x2[q] = Y[j].x();
    y2[q] = Y[j].y();
  }
  // Entry q after p depends on p when it lies closer than D to p in either
  // image, or within T of both epipolar lines of p (normalised, l1 in image
  // 1 and l2 in image 2).
  const auto near1 = [&](const size_t p, const size_t q) {
    return std::abs(x1[p] - x1[q]) + std::abs(y1[p] - y1[q]) < D;
  };
  const auto near2 = [&](const size_t p, const size_t q) {
    return std::abs(x2[p] - x2[q]) + std::abs(y2[p] - y2[q]) < D;
  };
  // With entry q's coordinates in image 2 given.
  const auto on_lines = [&](const size_t q, const double qx2, const double qy2,
                            const Eigen::Vector3d& l1,
                            const Eigen::Vector3d& l2) {
    return std::abs(l2.x() * qx2 + l2.y() * qy2 + l2.z()) < T &&
           std::abs(l1.x() * x1[q] + l1.y() * y1[q] + l1.z()) < T;
  };
  // Grids of both images with cells wider than D (so that the neighbouring
  // cells hold every entry within D), when the points allow them; without
  // them every later entry is tested.
  PointGrid grid1, grid2;
  const double min_cell = D * (1 + 1e-6);
  const bool use_grids = T >= 0 && std::isfinite(T) &&
                         grid1.Build(x1, y1, num_entries, min_cell) &&
                         grid2.Build(x2, y2, num_entries, min_cell);
  const auto has_later_dependent = [&](const size_t p, const Eigen::Vector3d& l1,
                                       const Eigen::Vector3d& l2) {
    if (!use_grids || !(l2.head<2>().squaredNorm() > 0.5)) {
      for (size_t q = p + 1; q < num_entries; ++q) {
        if (near1(p, q) || near2(p, q) || on_lines(q, x2[q], y2[q], l1, l2)) {
          return true;
        }
      }
      return false;
    }
    const auto near = [&](const double px, const double py) {
      return [&, px, py](const size_t q, const double qx, const double qy) {
        return q > p && std::abs(px - qx) + std::abs(py - qy) < D;
      };
    };
    return grid1.AnyNear(x1[p], y1[p], near(x1[p], y1[p])) ||
           grid2.AnyNear(x2[p], y2[p], near(x2[p], y2[p])) ||
           grid2.AnyNearLine(l2.x(), l2.y(), l2.z(), T,
                             [&](const size_t q, const double qx,
                                 const double qy) {
                               return q > p && on_lines(q, qx, qy, l1, l2);
                             });
  };

  const auto pass = [&](const bool epipole_test, const bool orientation_test) {
    PassResult result{count, 0, 0};
    for (size_t p = 0; p < count; ++p) {
      const size_t i = list[p];
      const Eigen::Vector3d x(X[i].x(), X[i].y(), 1);
      const Eigen::Vector3d y(Y[i].x(), Y[i].y(), 1);
      Eigen::Vector3d l2 = F * x;
      Eigen::Vector3d l1 = F.transpose() * y;
      if (epipole_test &&
          ((e1_finite && L1Distance(X[i], e1_pos) < D) ||
           (e2_finite && L1Distance(Y[i], e2_pos) < D) ||
           l2.squaredNorm() < settings.epipole_norm_bound ||
           l1.squaredNorm() < settings.epipole_norm_bound)) {
        ++result.num_near_epipole;
        --result.count;
        continue;
      }
      if (orientation_test && has_reference && p != reference &&
          sign(i) * reference_sign < 0) {
        ++result.num_orientation_violations;
        --result.count;
        continue;
      }
      const double n2 = l2.head<2>().norm();
      if (n2 > 0) l2 /= n2;
      const double n1 = l1.head<2>().norm();
      if (n1 > 0) l1 /= n1;
      if (has_later_dependent(p, l1, l2)) {
        --result.count;
      }
    }
    return result;
  };

  const PassResult first = pass(true, has_reference);
  const double M = static_cast<double>(num_entries);
  const double ratio_orientation = first.num_orientation_violations / M;
  const double ratio_epipole = first.num_near_epipole / M;
  if (ratio_orientation < 0.6 && ratio_epipole < 0.6) {
    return first.count;
  }
  return pass(ratio_epipole < 0.6, has_reference && ratio_orientation < 0.6)
      .count;
}

bool CheckOrientedEpipolarConstraint(const Eigen::Matrix3d& F,
                                     const std::vector<Eigen::Vector2d>& X,
                                     const std::vector<Eigen::Vector2d>& Y,
                                     const std::vector<size_t>& sample) {
  if (sample.empty()) {
    return true;
  }
  const Eigen::Vector3d e1 = FirstEpipole(F);
  const double sign0 = OrientedEpipolarSign(F, e1, X[sample[0]], Y[sample[0]]);
  for (size_t j = 1; j < sample.size(); ++j) {
    if (sign0 * OrientedEpipolarSign(F, e1, X[sample[j]], Y[sample[j]]) < 0) {
      return false;
    }
  }
  return true;
}

bool CheckFourPointSample(const bool enabled,
                          const std::vector<Eigen::Vector2d>& X,
                          const std::vector<Eigen::Vector2d>& Y,
                          const std::vector<size_t>& sample) {
  if (!enabled || sample.size() != 4) {
    return true;
  }
  const auto area = [](const Eigen::Vector2d& p, const Eigen::Vector2d& q,
                       const Eigen::Vector2d& r) {
    return (q.x() - p.x()) * (r.y() - p.y()) - (q.y() - p.y()) * (r.x() - p.x());
  };
  constexpr double kMinArea = 1.0 / (1 << 22);
  const int triangles[4][3] = {{0, 1, 2}, {0, 1, 3}, {0, 2, 3}, {1, 2, 3}};
  for (const auto& t : triangles) {
    const double ax = area(X[sample[t[0]]], X[sample[t[1]]], X[sample[t[2]]]);
    const double ay = area(Y[sample[t[0]]], Y[sample[t[1]]], Y[sample[t[2]]]);
    if (ax * ay < 0 || std::abs(ax) < kMinArea || std::abs(ay) < kMinArea) {
      return false;
    }
  }
  return true;
}

}  // namespace sfmkit
