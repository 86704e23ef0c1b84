/*
 * Turns a dense point cloud into a gridded surface model, with an optional terrain model and
 * colour renderings. GenerateDsm drives the run: it loads and filters points in the local ENU
 * frame, converts them to UTM, sizes the grid, and passes everything to RasterizeDsm. That
 * function works through strips of tiles from north to south, estimating cells in parallel,
 * settling doubtful ones from their neighbours, filling voids from the terrain, and handing each
 * finished strip to a sink that writes it. Strip order matters, since a strip reads the settled
 * one above it. Outputs stay under temporary names until the last step commits them.
 */
#include "sfmkit/exe/rasterize_dsm.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>
#include <nanoflann.hpp>

#include "sfmkit/controllers/option_manager.h"
#include "sfmkit/exe/height_pyramid.h"
#include "sfmkit/exe/raster_internal.h"
#include "sfmkit/exe/rasterize_edges.h"
#include "sfmkit/geometry/gps.h"
#include "sfmkit/scene/reconstruction.h"
#include "sfmkit/util/file.h"
#include "sfmkit/util/logging.h"
#include "sfmkit/util/misc.h"
#include "sfmkit/util/ply.h"
#include "sfmkit/util/system_memory.h"
#include "sfmkit/util/threading.h"
#include "sfmkit/util/timer.h"

namespace sfmkit {

// --- Point index ---

struct PlanPointIndex::Tree {
  // Lets nanoflann read the points in place. The pointer is borrowed: the vector must neither move
  // nor change while the tree is in use.
  struct Adaptor {
    const std::vector<Eigen::Vector3d>* points;
    size_t kdtree_get_point_count() const { return points->size(); }
    // The tree is built with 2 dimensions, so dim is 0 or 1 and height never enters a distance.
    double kdtree_get_pt(size_t index, size_t dim) const { return (*points)[index][dim]; }
    // Returning false tells nanoflann to work out the bounding box itself.
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const {
      return false;
    }
  };
  using KdTree =
      nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Adaptor>, Adaptor,
                                          2, uint32_t>;

  explicit Tree(const std::vector<Eigen::Vector3d>* points)
      : adaptor{points}, tree(2, adaptor, nanoflann::KDTreeSingleIndexAdaptorParams(10)) {}

  // Declared before the tree, which keeps a reference to it: members are constructed in this
  // order, and moving a Tree would leave that reference behind.
  Adaptor adaptor;
  KdTree tree;
};

// The tree receives the address of points_ itself, not of the argument, so points_ has to be
// filled before tree_ is made and must stay untouched afterwards.
PlanPointIndex::PlanPointIndex(std::vector<Eigen::Vector3d> points)
    : points_(std::move(points)), tree_(std::make_unique<Tree>(&points_)) {}

// Defined here because destroying the tree needs the complete Tree type, which only this source
// file has.
PlanPointIndex::~PlanPointIndex() = default;

// Returns how many points were written, fewer than k when the index is smaller. Results come
// nearest first with squared plan distances, and InterpolateCell relies on that order. Both arrays
// need room for k entries.
size_t PlanPointIndex::Nearest(double x, double y, size_t k, uint32_t* indices,
                               double* squared) const {
  if (points_.empty() || k == 0) return 0;
  const double query[2] = {x, y};
  return tree_->tree.knnSearch(query, k, indices, squared);
}

// The radius is given squared, as nanoflann's L2 metric compares squared distances, and the
// distances returned are squared too. The list is cleared first, so a caller can reuse one vector
// over many queries.
void PlanPointIndex::WithinRadius(double x, double y, double squared_radius,
                                  std::vector<std::pair<uint32_t, double>>* found) const {
  found->clear();
  if (points_.empty()) return;
  const double query[2] = {x, y};
  nanoflann::SearchParams params;
  // Nearest first, so that a scan which stops at the first hit meets the closest points early.
  params.sorted = true;
  tree_->tree.radiusSearch(query, squared_radius, *found, params);
}

// --- Cell estimates ---

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Compared with squared distances: 1e-12 square metres is a distance of one micrometre.
constexpr double kZeroDistance = 1e-12;
// A radius of 2 gives a 5 x 5 window, 24 cells without the centre.
constexpr int kMedianRadius = 2;

double Radians(double degrees) { return degrees * (M_PI / 180.0); }

// Contiguous index ranges [begin, end) of ceil(n / tasks) indices, run as one
// task each; all are waited for before the first failure is rethrown.
void ParallelForRanges(int n, int num_tasks, const std::function<void(int, int)>& body) {
  if (n <= 0) return;
  const int tasks = std::max(1, num_tasks);
  // Rounding up can leave fewer ranges than tasks: 10 indices over 4 tasks give chunks of 3, 3, 3
  // and 1, while 5 over 4 give only three ranges of 2, 2 and 1.
  const int chunk = (n + tasks - 1) / tasks;
  std::vector<std::future<void>> futures;
  for (int begin = 0; begin < n; begin += chunk) {
    const int end = std::min(n, begin + chunk);
    // The body is captured by reference, which holds because this function does not return before
    // every future has finished.
    futures.push_back(std::async(std::launch::async, [&body, begin, end] { body(begin, end); }));
  }
  std::exception_ptr failure;
  for (std::future<void>& future : futures) {
    try {
      // Each future is collected even after a failure, since the remaining tasks still use the
      // caller's data. Only the first failure in range order is kept.
      future.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Linear interpolation at fraction p of the sorted heights [first, first + n).
double QuantileHeight(const DsmNeighbour* records, int first, int n, double p) {
  // Here p is a position between 0 and n - 1, not a fraction of 1. For 4 heights and quantile 0.75
  // the caller passes 2.25, which gives 0.75 * z[2] + 0.25 * z[3]. The min below keeps p = n - 1
  // from reading past the last record.
  const int i = static_cast<int>(std::floor(p));
  const double f = p - i;
  return (1 - f) * records[first + i].z + f * records[first + std::min(i + 1, n - 1)].z;
}

}  // namespace

void ParallelForChunks(int n, int num_tasks, const std::function<void(int)>& body) {
  // Neighbouring indices share a task, and an exception in one index skips the rest of its range
  // only; the other ranges still run to their end.
  ParallelForRanges(n, num_tasks, [&body](int begin, int end) {
    for (int i = begin; i < end; ++i) body(i);
  });
}

// Weights are the inverse of the squared distance. Heights 10 and 20 at squared distances 1 and 4
// weigh 1 and 0.25, giving (10 + 5) / 1.25 = 12. An empty range gives NaN.
float WeightedMeanHeight(const DsmNeighbour* records, int start, int end) {
  if (start >= end) return kNaN;
  double sum = 0;
  double weights = 0;
  for (int i = start; i < end; ++i) {
    // The floor caps the weight at 1e12, so a point exactly at the cell centre dominates the mean
    // instead of dividing by zero.
    const double w = 1.0 / std::max(kZeroDistance, records[i].d2);
    sum += w * records[i].z;
    weights += w;
  }
  if (!(weights > 0)) return kNaN;
  return static_cast<float>(sum / weights);
}

// Gathers the nearest points, sorts them by height and looks for two surfaces among them, such as
// roof and ground. One surface gives a distance-weighted mean; two give a height for each, a
// choice between them, and a flag when that choice is doubtful. The query must be in the index's
// own coordinates, while terrain_height is NaN when there is no terrain to compare with.
CellEstimate InterpolateCell(const PlanPointIndex& index, double qx, double qy,
                             const DsmCellOptions& options, float terrain_height,
                             double terrain_tolerance) {
  CellEstimate estimate;
  if (index.size() == 0) return estimate;
  // Clamped again here because the arrays below have exactly kDsmMaxNeighbours entries.
  const size_t k = static_cast<size_t>(std::clamp(options.k_neighbors, 1, kDsmMaxNeighbours));
  std::array<uint32_t, kDsmMaxNeighbours> ids;
  std::array<double, kDsmMaxNeighbours> squared;
  const int found = static_cast<int>(index.Nearest(qx, qy, k, ids.data(), squared.data()));
  // The first distance is the smallest, so this one test decides whether the cell is too far from
  // all data; it then returns the default estimate.
  if (found == 0 || squared[0] > options.max_nn_distance * options.max_nn_distance) {
    return estimate;
  }

  // The neighbourhood: the points inside the cluster radius, or all found
  // when too few lie inside it.
  const double cluster2 = options.cluster_radius * options.cluster_radius;
  // Distances ascend, so the points within the radius are a prefix. With squared distances 0.01,
  // 0.04 and 0.30 and a radius of 0.25, the limit is 0.0625 and count is 2.
  int count = 0;
  while (count < found && squared[count] <= cluster2) ++count;
  // Also covers a count of zero, provided min_cluster_k is at least 1, which GenerateDsm enforces.
  // The code below reads the first and last record and needs one to exist.
  if (count < options.min_cluster_k) count = found;

  std::array<DsmNeighbour, kDsmMaxNeighbours> records;
  const std::vector<Eigen::Vector3d>& points = index.points();
  for (int i = 0; i < count; ++i) {
    const Eigen::Vector3d& p = points[ids[i]];
    // Height, squared distance and plan offset from the cell centre; the offsets later show on
    // which side of the cell a surface lies.
    records[i] = {p.z(), squared[i], p.x() - qx, p.y() - qy};
  }
  // Insertion sort by height: stable and without allocation.
  for (int i = 1; i < count; ++i) {
    const DsmNeighbour record = records[i];
    int j = i;
    // The strict comparison leaves equal heights in their order of distance.
    while (j > 0 && records[j - 1].z > record.z) {
      records[j] = records[j - 1];
      --j;
    }
    records[j] = record;
  }

  // The widest step between consecutive heights marks the border of two surfaces, and gap is the
  // first index above it. Heights 1, 1.2, 5 and 5.1 have their widest step, 3.8, at gap = 2. Of
  // equal steps the lowest wins.
  double largest_step = 0;
  int gap = 0;
  for (int i = 1; i < count; ++i) {
    const double step = records[i].z - records[i - 1].z;
    if (step > largest_step) {
      largest_step = step;
      gap = i;
    }
  }

  enum class Split { kNone, kQuantile, kMean } split = Split::kNone;
  // The records are sorted, so testing the lowest and the highest puts the whole neighbourhood
  // within tolerance of the terrain. A NaN terrain height never passes.
  const bool on_terrain = !std::isnan(terrain_height) &&
                          records[0].z >= terrain_height - terrain_tolerance &&
                          terrain_height + terrain_tolerance >= records[count - 1].z;
  // Points that agree with the terrain are one surface, even where a steep slope spreads their
  // heights enough to look like a step.
  if (!on_terrain) {
    if (largest_step >= kDsmGapThreshold) {
      split = Split::kQuantile;
    } else if (records[count - 1].z - records[0].z >= options.discontinuity_range) {
      // A wide spread without one clear step has no natural border, so the records are cut in the
      // middle: 5 points give 2 below and 3 above.
      split = Split::kMean;
      gap = count / 2;
    }
  }

  // A border at either end would leave one side empty, for instance a lone point cut at 1 / 2 = 0;
  // that is handled as a single surface.
  if (split == Split::kNone || gap <= 0 || gap >= count) {
    double sum = 0;
    double weights = 0;
    for (int i = 0; i < count; ++i) {
      // A point at the cell centre gives its own height unblended, which also keeps the division
      // below away from zero. Of several such points the lowest wins, as the records ascend in
      // height.
      if (records[i].d2 < kZeroDistance) {
        estimate.value = static_cast<float>(records[i].z);
        estimate.ground = on_terrain;
        return estimate;
      }
      sum += records[i].z / records[i].d2;
      weights += 1.0 / records[i].d2;
    }
    estimate.value = weights > 0 ? static_cast<float>(sum / weights) : kNaN;
    // Agreement with the terrain always leads to this single-surface branch, so a cell that was
    // split is never counted as ground.
    estimate.ground = on_terrain;
    return estimate;
  }

  // Lower surface [0, gap), upper surface [gap, count).
  const int n_lo = gap;
  const int n_up = count - gap;
  // For each side, the total weight and the weighted centroid of the offsets. A surface that
  // surrounds the cell has offsets that cancel, so its centroid is near zero; one that lies to a
  // side has a centroid far out.
  double w_lo = 0, w_up = 0;
  Eigen::Vector2d c_lo = Eigen::Vector2d::Zero();
  Eigen::Vector2d c_up = Eigen::Vector2d::Zero();
  for (int i = 0; i < count; ++i) {
    const double w = 1.0 / std::max(kZeroDistance, records[i].d2);
    const Eigen::Vector2d offset(records[i].dx, records[i].dy);
    if (i < gap) {
      w_lo += w;
      c_lo += w * offset;
    } else {
      w_up += w;
      c_up += w * offset;
    }
  }
  if (w_lo > 0) c_lo /= w_lo;
  if (w_up > 0) c_up /= w_up;
  const double a_lo = c_lo.squaredNorm();
  const double a_up = c_up.squaredNorm();

  float upper = kNaN;
  float lower = kNaN;
  // After an even cut the halves belong to one spread of heights, so each is averaged. After a
  // real step the upper side takes quantile q and the lower side 1 - q, each leaning away from the
  // gap: with q = 0.9 and 3 points a side the positions are 1.8 above and 0.2 below.
  if (split == Split::kMean) {
    upper = WeightedMeanHeight(records.data(), gap, count);
    lower = WeightedMeanHeight(records.data(), 0, gap);
  } else {
    const double q = options.cluster_quantile;
    upper = static_cast<float>(n_up == 1 ? records[gap].z
                                         : QuantileHeight(records.data(), gap, n_up,
                                                          (n_up - 1) * q));
    lower = static_cast<float>(n_lo == 1 ? records[0].z
                                         : QuantileHeight(records.data(), 0, n_lo,
                                                          (1 - q) * (n_lo - 1)));
  }

  bool take_upper;
  // The side whose centroid is nearer the cell centre wins, with a tie going to the lower one. The
  // centroid of a lone point says only where that point is, so a side with two or more points
  // beats it; between two lone points the heavier, thus nearer, one is taken.
  if (n_lo >= 2 && n_up >= 2) {
    take_upper = a_lo > a_up;
  } else if (n_lo >= 2) {
    take_upper = false;
  } else if (n_up >= 2) {
    take_upper = true;
  } else {
    take_upper = w_up > w_lo;
  }
  const float chosen = take_upper ? upper : lower;

  const double a_max = std::max(a_lo, a_up);
  // Undoes the squaring, so the ratio compares distances: 0.01 against 0.09 gives 1 / 3. It runs
  // from 0, one surface clearly closer, to 1, no difference; two centroids both at the centre
  // count as 1.
  const double ratio = a_max > kZeroDistance ? std::sqrt(std::min(a_lo, a_up) / a_max) : 1.0;
  // Doubtful when the centroids are about equally far, or when neither side holds enough of the
  // weight. Weights 3 and 1 give the heavier side a share of 0.75, which is ambiguous at an
  // ambiguity_ratio of 0.8.
  const bool ambiguous =
      ratio > options.ambiguity_ratio ||
      std::max(w_lo, w_up) / std::max(kZeroDistance, w_lo + w_up) < options.ambiguity_ratio;

  // NaN marks the cell as unsettled, so that neighbours leave it out of their medians. The two
  // candidate heights and the tentative choice travel along for ResolveAmbiguousCell.
  estimate.value = ambiguous ? kNaN : chosen;
  estimate.upper = upper;
  estimate.lower = lower;
  estimate.chosen = chosen;
  estimate.ambiguous = ambiguous;
  return estimate;
}

// Takes the median of the finite cells in the window around one cell of the strip, crossing tile
// borders sideways and reaching up into the strip above. Returns NaN when no neighbour has a
// value.
float NeighbourhoodMedian(int strip, int tile_col, int row, int column, int tiles_x, int width,
                          int height, const std::vector<std::vector<float>>& current,
                          const std::vector<std::vector<float>>& previous) {
  const int strip_top = strip * kDsmTileSize;
  const int strip_end = strip_top + kDsmTileSize;
  const int r0 = strip_top + row;
  const int c0 = tile_col * kDsmTileSize + column;
  std::array<float, kDsmMaxNeighbours> values;
  int n = 0;
  for (int dr = -kMedianRadius; dr <= kMedianRadius; ++dr) {
    for (int dc = -kMedianRadius; dc <= kMedianRadius; ++dc) {
      if (dr == 0 && dc == 0) continue;
      const int r = r0 + dr;
      const int c = c0 + dc;
      // Rows of the next strip are not computed yet.
      if (r < 0 || r >= height || r >= strip_end || c < 0 || c >= width) continue;
      const int tile = c / kDsmTileSize;
      if (tile >= tiles_x) continue;
      const size_t offset = static_cast<size_t>(c % kDsmTileSize);
      float value;
      if (r >= strip_top) {
        // In the current strip, ambiguous cells are still NaN and drop out, whereas the strip
        // above is complete, with its settled and terrain-filled values.
        value = current[tile][static_cast<size_t>(r - strip_top) * kDsmTileSize + offset];
      } else {
        // Without a strip above, its rows simply do not take part.
        if (previous.empty()) continue;
        // Rows above the strip count from the bottom of the previous one: for strip 1, raster row
        // 255 gives 255 - 256 + 256 = 255, its last row.
        value = previous[tile][static_cast<size_t>(r - strip_top + kDsmTileSize) * kDsmTileSize +
                               offset];
      }
      if (std::isnan(value) || n >= kDsmMaxNeighbours) continue;
      values[n++] = value;
    }
  }
  if (n == 0) return kNaN;
  std::sort(values.begin(), values.begin() + n);
  // For an even count this is the upper of the two middle values, so the result is always a height
  // that occurs: with 4 neighbours it is the third smallest.
  return values[n / 2];
}

float ResolveAmbiguousCell(const AmbiguousCell& cell, float median) {
  // With no neighbour to ask, the choice InterpolateCell made by centroid and weight stands.
  if (std::isnan(median)) return cell.chosen;
  // The surface nearer the median wins, and the upper one on a tie: a median of 9 between 12 and 5
  // is 3 away from the upper and 4 from the lower, so the cell becomes 12.
  return std::abs(median - cell.upper) <= std::abs(median - cell.lower) ? cell.upper
                                                                        : cell.lower;
}

// --- Rasterisation ---

namespace {

void MergeStats(std::mutex* mutex, DsmRasterStats* stats, float min_height, float max_height,
                uint64_t ground, uint64_t filled) {
  // Tasks collect their figures in locals and come here once per tile, so the lock is not taken
  // per cell. A tile without values passes the largest float and its negative, which change
  // neither extreme.
  std::lock_guard<std::mutex> lock(*mutex);
  stats->min_height = std::min(stats->min_height, min_height);
  stats->max_height = std::max(stats->max_height, max_height);
  stats->ground_cells += ground;
  stats->filled_cells += filled;
}

// What the tile tasks of one strip read and write: each task writes only
// its own tile and list, and the shared statistics under the mutex.
struct StripContext {
  const DsmRasterizeInput* input = nullptr;
  const PlanPointIndex* index = nullptr;
  int strip = 0;
  std::vector<std::vector<float>>* tiles = nullptr;
  std::vector<std::vector<AmbiguousCell>>* ambiguous = nullptr;
  std::mutex* mutex = nullptr;
  DsmRasterStats* stats = nullptr;

  int Rows() const { return input->grid.TileRowHeight(strip); }
  int Columns(int tile_col) const {
    // The last tile column may be narrower: width 600 leaves 600 - 512 = 88 columns in tile 2.
    return std::min(kDsmTileSize, input->grid.width - kDsmTileSize * tile_col);
  }
  // UTM centre of cell (row i, column n) of tile `tile_col`.
  Eigen::Vector2d Centre(int tile_col, int i, int n) const {
    const RasterGrid& grid = input->grid;
    // Rows count down from the north while northings grow, hence the subtraction. In a raster of
    // 600 rows at gsd 0.5, the first row of strip 1 is centred (600 - 256 - 0.5) * 0.5 = 171.75 m
    // above south.
    return Eigen::Vector2d(
        (kDsmTileSize * tile_col + n + 0.5) * grid.gsd + grid.west,
        (grid.height - (kDsmTileSize * strip + i) - 0.5) * grid.gsd + grid.south);
  }
};

// The estimates of one tile of the strip; ambiguous cells are listed for
// settling.
void RasterizeStripTile(const StripContext& strip, int tile_col) {
  const DsmRasterizeInput& input = *strip.input;
  const RasterGrid& grid = input.grid;
  float local_min = std::numeric_limits<float>::max();
  float local_max = -local_min;
  uint64_t ground = 0;
  std::vector<float>& tile = (*strip.tiles)[tile_col];
  std::vector<AmbiguousCell>& ambiguous = (*strip.ambiguous)[tile_col];
  const int rows = strip.Rows();
  const int cols = strip.Columns(tile_col);
  for (int i = 0; i < rows; ++i) {
    for (int n = 0; n < cols; ++n) {
      const Eigen::Vector2d xy = strip.Centre(tile_col, i, n);
      // The terrain is asked in UTM coordinates; without terrain the NaN switches off the ground
      // test in InterpolateCell.
      const float t = input.terrain != nullptr ? input.terrain->HeightAt(xy.x(), xy.y()) : kNaN;
      // The index holds points relative to the grid's south-west corner, so the query has to be
      // shifted in the same way.
      const CellEstimate e = InterpolateCell(*strip.index, xy.x() - grid.west,
                                             xy.y() - grid.south, input.cell, t,
                                             input.terrain_tolerance);
      tile[static_cast<size_t>(i) * kDsmTileSize + n] = e.value;
      if (e.ambiguous) {
        // Left out of the height range for now, as the value may still change; RasterizeDsm merges
        // it once it is settled.
        ambiguous.push_back({i, n, e.upper, e.lower, e.chosen});
      } else if (!std::isnan(e.value)) {
        local_min = std::min(local_min, e.value);
        local_max = std::max(local_max, e.value);
      }
      if (e.ground) ++ground;
    }
  }
  MergeStats(strip.mutex, strip.stats, local_min, local_max, ground, 0);
}

// Empty cells of one tile whose nearest terrain node saw ground (or hidden
// ground) take the terrain height.
void FillStripTileFromDtm(const StripContext& strip, int tile_col) {
  const ClothGroundResult& terrain = *strip.input->terrain;
  const ClothGrid& cloth = terrain.grid;
  float local_min = std::numeric_limits<float>::max();
  float local_max = -local_min;
  uint64_t filled = 0;
  std::vector<float>& tile = (*strip.tiles)[tile_col];
  const int rows = strip.Rows();
  const int cols = strip.Columns(tile_col);
  for (int i = 0; i < rows; ++i) {
    for (int n = 0; n < cols; ++n) {
      float& cell = tile[static_cast<size_t>(i) * kDsmTileSize + n];
      // Cells measured from points are never overwritten.
      if (!std::isnan(cell)) continue;
      const Eigen::Vector2d xy = strip.Centre(tile_col, i, n);
      // The nearest node decides whether filling is allowed: 2.6 cells east of the origin rounds
      // to column 3. Clamping before rounding keeps the index valid, and cells outside the lattice
      // use its edge node.
      const long col = std::lround(std::clamp((xy.x() - cloth.origin_x) / cloth.res, 0.0,
                                              static_cast<double>(cloth.width - 1)));
      const long row = std::lround(std::clamp((xy.y() - cloth.origin_y) / cloth.res, 0.0,
                                              static_cast<double>(cloth.height - 1)));
      const ClothNodeClass node_class = terrain.classes[static_cast<size_t>(row) * cloth.width + col];
      // Voids under or beside objects, and nodes outside the data, do not vouch for ground, so
      // such cells remain empty.
      if (node_class != ClothNodeClass::kGround && node_class != ClothNodeClass::kHiddenGround) {
        continue;
      }
      cell = terrain.HeightAt(xy.x(), xy.y());
      local_min = std::min(local_min, cell);
      local_max = std::max(local_max, cell);
      ++filled;
    }
  }
  MergeStats(strip.mutex, strip.stats, local_min, local_max, 0, filled);
}

}  // namespace

// Estimates the grid strip by strip, updates stats and the pyramid, and gives each finished strip
// to the sink. Only two strips of heights are held at a time. Returns false as soon as the sink
// does, with the pyramid and stats then covering only part of the grid. The caller must still
// build the pyramid's upper levels after success.
bool RasterizeDsm(const DsmRasterizeInput& input, HeightPyramid* pyramid,
                  std::vector<float>* edge_samples, const DsmTileRowSink& sink,
                  RasterStageReporter* reporter, DsmRasterStats* stats) {
  const RasterGrid& grid = input.grid;
  const int tiles_x = grid.NumTileCols();
  const int tiles_y = grid.NumTileRows();
  const int threads = std::max(1, input.num_threads);

  LOG(INFO) << "Building KD-tree...";
  std::vector<Eigen::Vector3d> shifted;
  shifted.reserve(input.points->size());
  for (const Eigen::Vector3d& p : *input.points) {
    // Shifted to the grid's south-west corner; every query on this index has to subtract west and
    // south too.
    shifted.emplace_back(p.x() - grid.west, p.y() - grid.south, p.z());
  }
  const PlanPointIndex index(std::move(shifted));

  LOG(INFO) << "IDW interpolation (" << threads << " threads), " << "writing tiles...";
  LOG(INFO) << "Discontinuity gap: " << kDsmGapThreshold << " m";
  LOG(INFO) << "Cluster quantile: " << input.cell.cluster_quantile << " / "
            << (1 - input.cell.cluster_quantile);

  std::mutex mutex;
  std::vector<std::vector<float>> previous;
  // Strips must run in ascending order: the medians of strip s read rows that strip s - 1 has
  // settled.
  for (int s = 0; s < tiles_y; ++s) {
    // Full tiles of NaN, so cells beyond the clipped eastern and southern edges reach the file and
    // the pyramid as empty.
    std::vector<std::vector<float>> tiles(tiles_x, std::vector<float>(kDsmTileCells, kNaN));
    std::vector<std::vector<AmbiguousCell>> ambiguous(tiles_x);
    StripContext strip;
    strip.input = &input;
    strip.index = &index;
    strip.strip = s;
    strip.tiles = &tiles;
    strip.ambiguous = &ambiguous;
    strip.mutex = &mutex;
    strip.stats = stats;

    // Returns only when all tiles of the strip are done, so the code below may read across tile
    // borders without a lock.
    ParallelForChunks(tiles_x, threads, [&strip](int k) { RasterizeStripTile(strip, k); });

    // Ambiguous cells: every median first, so that none sees another's
    // settled value.
    std::vector<std::vector<float>> medians(tiles_x);
    size_t num_ambiguous = 0;
    for (int k = 0; k < tiles_x; ++k) {
      for (const AmbiguousCell& cell : ambiguous[k]) {
        medians[k].push_back(NeighbourhoodMedian(s, k, cell.row, cell.column, tiles_x,
                                                 grid.width, grid.height, tiles, previous));
      }
      num_ambiguous += ambiguous[k].size();
    }
    if (num_ambiguous > 0) {
      float local_min = std::numeric_limits<float>::max();
      float local_max = -local_min;
      for (int k = 0; k < tiles_x; ++k) {
        for (size_t j = 0; j < ambiguous[k].size(); ++j) {
          const AmbiguousCell& cell = ambiguous[k][j];
          const float value = ResolveAmbiguousCell(cell, medians[k][j]);
          // Row and column are relative to the tile, as RasterizeStripTile stored them.
          tiles[k][static_cast<size_t>(cell.row) * kDsmTileSize + cell.column] = value;
          if (!std::isnan(value)) {
            local_min = std::min(local_min, value);
            local_max = std::max(local_max, value);
          }
        }
      }
      MergeStats(&mutex, stats, local_min, local_max, 0, 0);
    }

    if (input.terrain != nullptr) {
      // Runs after the settling: filled any earlier, terrain heights would count as neighbours in
      // the medians and ambiguous cells, still NaN, would be mistaken for voids.
      ParallelForChunks(tiles_x, threads, [&strip](int k) { FillStripTileFromDtm(strip, k); });
    }

    // From here on the strip is final, so the pyramid, the samples and the sink all see the same
    // heights.
    pyramid->AddTileRow(s, tiles);
    // Every fourth tile of every fourth strip, and within it every 8th pixel each way: at most 32
    // * 32 = 1024 samples from one tile in 16, which keeps the list small on large grids.
    if (edge_samples != nullptr && s % 4 == 0) {
      for (int k = 0; k < tiles_x; k += 4) SampleTileHeights(tiles[k], edge_samples);
    }
    if (!sink(s, tiles)) return false;
    if (reporter != nullptr) reporter->Update(static_cast<uint64_t>(s + 1) * tiles_x);
    // Kept for the medians of the next strip; the strip before it is released here.
    previous = std::move(tiles);
  }
  return true;
}

// --- Point filters ---

namespace {

// Little-endian reads from a file whose size bounds every count.
class VisibilityReader {
 public:
  // The file size becomes the budget for all later reads. If it cannot be determined the budget is
  // 0, and the first read fails as if the file were cut short.
  explicit VisibilityReader(const std::string& path) : file_(path, std::ios::binary) {
    if (!file_) return;
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    left_ = error ? 0 : static_cast<uint64_t>(size);
  }
  bool is_open() const { return static_cast<bool>(file_); }

  bool ReadU64(uint64_t* value) {
    uint8_t bytes[8];
    if (!ReadBytes(bytes, 8)) return false;
    *value = 0;
    // Built from the last byte down, which yields the little-endian value whatever the byte order
    // of the machine.
    for (int b = 7; b >= 0; --b) *value = (*value << 8) | bytes[b];
    return true;
  }
  bool ReadU32(uint32_t* value) {
    uint8_t bytes[4];
    if (!ReadBytes(bytes, 4)) return false;
    *value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
             static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return true;
  }
  // `count` u32 values, refused at once when the file cannot hold them.
  bool ReadU32s(uint32_t count, std::vector<uint32_t>* values) {
    // Tested before anything is allocated, since a damaged count could otherwise ask for up to 16
    // GB. The product is formed in 64 bits, where it cannot wrap.
    if (static_cast<uint64_t>(count) * 4 > left_) return false;
    buffer_.resize(static_cast<size_t>(count) * 4);
    values->resize(count);
    if (!ReadBytes(buffer_.data(), buffer_.size())) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* b = buffer_.data() + 4 * static_cast<size_t>(i);
      (*values)[i] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
    return true;
  }

 private:
  bool ReadBytes(uint8_t* out, size_t n) {
    // Reads all n bytes or fails; the budget shrinks only after success.
    if (n > left_) return false;
    if (!file_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n))) return false;
    left_ -= n;
    return true;
  }

  std::ifstream file_;
  uint64_t left_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace

// Flags the points seen by at least min_views cameras from nearly overhead. The file holds a
// 64-bit point count, then for each point a 32-bit view count and that many 32-bit image indices,
// in the order of `points`. An index is a position in `centers`. On success largest_index is the
// highest index met, or -1 if no point lists a view; on failure `keep` may be half filled and must
// not be used.
bool NadirVisibilityFilter(const std::string& path, const std::vector<Eigen::Vector3d>& points,
                           const std::vector<Eigen::Vector3f>& centers, double max_nadir_deg,
                           int min_views, std::vector<uint8_t>* keep, int64_t* largest_index) {
  *largest_index = -1;
  VisibilityReader reader(path);
  if (!reader.is_open()) {
    LOG(ERROR) << "Cannot open visibility file: " << path;
    return false;
  }
  const auto truncated = [&path](uint64_t point) {
    LOG(ERROR) << "Visibility file " << path << " is truncated at point " << point;
    return false;
  };
  uint64_t count = 0;
  if (!reader.ReadU64(&count)) return truncated(0);
  // Records carry no point id and are matched by position alone, so any difference in count makes
  // the whole file unusable.
  if (count != points.size()) {
    LOG(ERROR) << "Visibility file point count " << count << " does not match PLY point count "
               << points.size() << " — reconstruction and PLY may be out of sync.";
    return false;
  }
  // Cosines are compared instead of angles, which saves an arccosine per ray. A steeper ray has
  // the larger cosine, hence the >= below.
  const float cos_limit = static_cast<float>(std::cos(Radians(max_nadir_deg)));
  keep->assign(points.size(), 0);
  std::vector<uint32_t> views;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t num_views = 0;
    if (!reader.ReadU32(&num_views) || !reader.ReadU32s(num_views, &views)) return truncated(i);
    const Eigen::Vector3f point = points[i].cast<float>();
    int nadir_views = 0;
    for (const uint32_t view : views) {
      if (view >= centers.size()) {
        LOG(ERROR) << "Visibility image index " << view << " out of range (reconstruction has "
                   << centers.size() << " registered images). "
                   << "reconstruction_path is probably not the sparse model "
                   << "the dense workspace was built from.";
        return false;
      }
      *largest_index = std::max<int64_t>(*largest_index, view);
      // The ray runs from camera to point, so it has a negative z when the camera is above. For d
      // = (3, 0, -4) the cosine to straight down is 4 / 5 = 0.8, about 37 degrees, and passes a
      // limit of 60 degrees, whose cosine is 0.5.
      const Eigen::Vector3f d = point - centers[view];
      const float norm = d.norm();
      // The length test comes first, so a point at the camera centre is not divided by zero and
      // does not count as a view.
      if (norm >= 1e-6f && -d.z() / norm >= cos_limit) ++nadir_views;
    }
    (*keep)[i] = nadir_views >= min_views ? 1 : 0;
  }
  return true;
}

// Drops a point when another within the plan radius rises above a cone that starts z_tol over it
// and widens with the allowed slope. This removes points beneath roofs or canopies while those on
// a plain incline survive.
void OcclusionFilter(const std::vector<Eigen::Vector3d>& points, double radius, double z_tol,
                     double max_slope_deg, int num_threads, std::vector<uint8_t>* keep) {
  keep->assign(points.size(), 1);
  if (points.empty()) return;
  // The index takes its own copy, so the points are in memory twice while the filter runs.
  const PlanPointIndex index(points);
  const double slope = std::tan(Radians(max_slope_deg));
  const double squared_radius = radius * radius;
  // Tasks write separate bytes of `keep`, which is sound for uint8_t but would not be for the
  // packed std::vector<bool>. The test reads the points and never the flags, so the result does
  // not depend on the number of threads.
  ParallelForRanges(static_cast<int>(points.size()), num_threads, [&](int begin, int end) {
    std::vector<std::pair<uint32_t, double>> found;
    for (int i = begin; i < end; ++i) {
      const Eigen::Vector3d& p = points[i];
      index.WithinRadius(p.x(), p.y(), squared_radius, &found);
      for (const auto& [j, d2] : found) {
        if (static_cast<int>(j) == i) continue;
        // With z_tol 0.5 and a slope of 60 degrees, a neighbour 1 m away must be more than 0.5 +
        // 1.732 = 2.232 m higher to hide the point; one directly above needs only 0.5 m.
        if (points[j].z() > p.z() + z_tol + std::sqrt(d2) * slope) {
          (*keep)[i] = 0;
          break;
        }
      }
    }
  });
}

// --- Grid ---

DsmGridExtent ComputeDsmGridExtent(const std::vector<Eigen::Vector3d>& utm_points, double gsd) {
  // Starting from infinities lets the first point set all four bounds. With no points the size
  // comes out as minus infinity, which CheckDsmGridFits refuses.
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = min_x;
  double max_x = -min_x;
  double max_y = -min_x;
  for (const Eigen::Vector3d& p : utm_points) {
    min_x = std::min(min_x, p.x());
    min_y = std::min(min_y, p.y());
    max_x = std::max(max_x, p.x());
    max_y = std::max(max_y, p.y());
  }
  DsmGridExtent extent;
  // A margin of two cells on each side: points from 0 to 10 at gsd 1 span -2 to 12 and give a
  // width of 14.
  extent.west = min_x - 2 * gsd;
  extent.south = min_y - 2 * gsd;
  const double east = max_x + 2 * gsd;
  const double north = max_y + 2 * gsd;
  // Kept as a double, because one stray point can push the size beyond what an int holds;
  // CheckDsmGridFits has to pass before it is cast.
  extent.width = std::ceil((east - extent.west) / gsd);
  extent.height = std::ceil((north - extent.south) / gsd);
  return extent;
}

double DsmGridWorkingBytes(double width, double height) {
  // Computed in doubles, so that absurd sizes do not overflow. A grid of 10000 x 10000 gives 8.3
  // million + 20.5 million bytes, about 27 MB.
  return width * height / 12.0 + 2048.0 * width;
}

// Returns an empty string when the grid is acceptable, otherwise the message to log. At most half
// of the machine's memory may be used.
std::string CheckDsmGridFits(const DsmGridExtent& extent, double gsd, uint64_t memory_bytes) {
  const double needed = DsmGridWorkingBytes(extent.width, extent.height);
  const double allowed = static_cast<double>(memory_bytes / 2);
  // All four comparisons are false for NaN, so a degenerate extent is refused as well.
  const bool fits_int = extent.width >= 1 && extent.height >= 1 && extent.width <= INT_MAX &&
                        extent.height <= INT_MAX;
  // A memory size of 0 counts as unknown and leaves only the integer limits in force.
  if (fits_int && (memory_bytes == 0 || needed <= allowed)) return "";
  std::ostringstream message;
  message << "DSM grid of " << FormatString("%.0f", extent.width) << " x "
          << FormatString("%.0f", extent.height) << " cells at " << gsd << " m needs about "
          << FormatString("%.0f", std::floor(needed / 1048576.0)) << " MB, more than the "
          << (memory_bytes / 2 >> 20)
          << " MB this machine allows; check the cloud for stray points or raise "
             "ground_sampling_distance";
  return message.str();
}

// --- The command ---

namespace {

namespace fs = std::filesystem;

// The edge refinement of the finished surface model: refines the temporary
// raster at `dsm_path` in place (its world files and ".hpyr" with it) on the
// five edge stages of `reporter`, returning the new height range.
bool RefineSurfaceModelEdges(const std::string& dsm_path, const RasterGrid& grid,
                             const GenerateDsmOptions& o, const HeightPyramid& pyramid,
                             double ground_reference, const ClothGroundResult* terrain,
                             RasterStageReporter* reporter, float* min_height,
                             float* max_height) {
  return RefineDsmEdges(dsm_path, grid, grid.zone, grid.north,
                        Eigen::Vector3d(o.origin_lat, o.origin_lon, o.origin_alt), pyramid,
                        ground_reference, o.edge, terrain, o.cloth.class_threshold, reporter,
                        min_height, max_height);
}

// The temporary sibling of an output: ".tmp" before the extension, so that
// its world files and pyramid get temporary names of their own.
std::string TemporarySibling(const std::string& path) {
  fs::path temp(path);
  // "out/dsm.tif" becomes "out/dsm.tmp.tif", whose world file is then "out/dsm.tmp.tfw". Staying
  // in the same folder keeps the later rename within one file system.
  temp.replace_filename(temp.stem().string() + ".tmp" + temp.extension().string());
  return temp.string();
}

// The outputs of one run under their temporary names. Commit renames each
// into place; until then (and on any failure) destruction removes the
// temporaries, so final names change only when the run succeeded.
class StagedRasterOutputs {
 public:
  StagedRasterOutputs() = default;
  // Not copyable: the destructor of a copy would delete temporaries that the original still has to
  // commit.
  StagedRasterOutputs(const StagedRasterOutputs&) = delete;
  StagedRasterOutputs& operator=(const StagedRasterOutputs&) = delete;
  ~StagedRasterOutputs() {
    if (committed_) return;
    // Some entries may never have been written or were already renamed, so existence is tested
    // first. The error-code overloads are used because a destructor must not throw.
    for (const auto& [final_path, temp_path] : files_) {
      std::error_code error;
      if (fs::is_regular_file(temp_path, error)) fs::remove(temp_path, error);
    }
  }

  // Stages a raster with its ".tfw" and ".prj"; returns the raster's
  // temporary path.
  std::string AddRaster(const std::string& final_path) {
    const std::string temp = TemporarySibling(final_path);
    files_.emplace_back(final_path, temp);
    // The sidecar names derive from the temporary raster name, exactly as WriteWorldFiles derives
    // them when it is given that path; the two must stay in step.
    for (const char* extension : {".tfw", ".prj"}) {
      files_.emplace_back(RasterSidecarPath(final_path, extension),
                          RasterSidecarPath(temp, extension));
    }
    return temp;
  }
  std::string AddFile(const std::string& final_path) {
    files_.emplace_back(final_path, TemporarySibling(final_path));
    return files_.back().second;
  }

  // The final names that a folder blocks; logged, false when any is.
  bool CheckFinalPaths() const {
    for (const auto& [final_path, temp_path] : files_) {
      // Temporary names are tested as well, since a folder there would only show up once the
      // writing has begun.
      for (const std::string& path : {final_path, temp_path}) {
        std::error_code error;
        if (fs::is_directory(path, error)) {
          LOG(ERROR) << "Cannot write " << path << ": a folder of that name is in the way";
          return false;
        }
      }
    }
    return true;
  }

  // Renames in the order of staging, a raster before its sidecars. On a failure the files already
  // renamed keep their final names, and as committed_ stays false the destructor clears the
  // remaining temporaries.
  bool Commit() {
    for (const auto& [final_path, temp_path] : files_) {
      try {
        ReplaceFileAtomically(final_path, temp_path);
      } catch (const fs::filesystem_error& error) {
        LOG(ERROR) << "Cannot put " << final_path << " in place: " << error.what();
        return false;
      }
    }
    committed_ = true;
    return true;
  }

 private:
  std::vector<std::pair<std::string, std::string>> files_;
  bool committed_ = false;
};

std::string WithSuffix(const std::string& path, const std::string& suffix) {
  fs::path result(path);
  // "out/dsm.tif" with "_dtm" becomes "out/dsm_dtm.tif".
  result.replace_filename(result.stem().string() + suffix + result.extension().string());
  return result.string();
}

std::string Percentage(uint64_t part, uint64_t total) {
  // A total of zero prints as 0.0 instead of dividing: 1 of 8 prints as 12.5.
  return FormatString("%.1f", total == 0 ? 0.0 : 100.0 * static_cast<double>(part) /
                                                     static_cast<double>(total));
}

// Keeps the entries whose flag is set, in order.
template <typename T>
void Compact(const std::vector<uint8_t>& keep, std::vector<T>* values) {
  // The write position never passes the read position, so no unread entry is overwritten. `keep`
  // needs a flag for every entry as it stands now, which is why each filter's flags are applied
  // before the next filter runs.
  size_t kept = 0;
  for (size_t i = 0; i < values->size(); ++i) {
    if (keep[i]) (*values)[kept++] = std::move((*values)[i]);
  }
  values->resize(kept);
}

// Writes the colour rendering of a height raster tile by tile; `tile_at`
// gives the height tile at a pixel and `row_done` is told each finished tile
// row.
bool WriteColoredRaster(const std::string& path, int width, int height, float min_height,
                        float range, const std::function<bool(int, int, std::vector<float>*)>& tile_at,
                        const std::function<void(int)>& row_done) {
  std::unique_ptr<OIIO::ImageOutput> output;
  WriteGeoTiff(&output, path, width, height, 3, OIIO::TypeDesc::UINT8, "lzw");
  if (!output) return false;
  std::vector<float> heights;
  std::vector<uint8_t> colors;
  for (int y0 = 0, row = 0; y0 < height; y0 += kDsmTileSize, ++row) {
    for (int x0 = 0; x0 < width; x0 += kDsmTileSize) {
      if (!tile_at(x0, y0, &heights)) {
        output->close();
        return false;
      }
      ColorizeHeightTile(heights, min_height, range, &colors);
      if (!output->write_tile(x0, y0, 0, OIIO::TypeDesc::UINT8, colors.data())) {
        LOG(ERROR) << "Failed writing color tile: " << output->geterror();
        output->close();
        return false;
      }
    }
    row_done(row);
  }
  // Closing writes out what is still buffered, so a late disk error appears only here and must
  // count as a failure.
  if (!output->close()) {
    LOG(ERROR) << "Failed writing color tile: " << output->geterror();
    return false;
  }
  return true;
}

}  // namespace

// Binds command-line names straight to the fields of GenerateDsmOptions, whose initial values
// serve as the defaults. Range checks and clamping happen in GenerateDsm, so direct callers of
// that function get them too.
int RunGenerateDsm(int argc, char** argv) {
  GenerateDsmOptions o;

  OptionManager options;
  options.AddRequiredOption("dense_ply_path", &o.dense_ply_path);
  options.AddRequiredOption("output_path", &o.output_path);
  for (const auto& [name, value] : {std::pair<const char*, double*>{"origin_lat", &o.origin_lat},
                                    {"origin_lon", &o.origin_lon},
                                    {"origin_alt", &o.origin_alt}}) {
    options.AddDefaultOption(name, value);
    // Marked as required afterwards, so that a run cannot silently place the model at the default
    // origin.
    options.app->get_option(std::string("--") + name)->required();
  }
  options.AddDefaultOption("ground_sampling_distance", &o.gsd);
  options.AddDefaultOption("colored_height_map", &o.colored_height_map);
  options.AddDefaultOption("k_neighbors", &o.cell.k_neighbors);
  options.AddDefaultOption("max_nn_distance", &o.cell.max_nn_distance);
  options.AddDefaultOption("cluster_radius", &o.cell.cluster_radius);
  options.AddDefaultOption("min_cluster_k", &o.cell.min_cluster_k);
  options.AddDefaultOption("discontinuity_range", &o.cell.discontinuity_range);
  options.AddDefaultOption("ambiguity_ratio", &o.cell.ambiguity_ratio);
  options.AddDefaultOption("cluster_quantile", &o.cell.cluster_quantile);
  options.AddDefaultOption("reconstruction_path", &o.reconstruction_path);
  options.AddDefaultOption("visibility_path", &o.visibility_path);
  options.AddDefaultOption("max_nadir_deg", &o.max_nadir_deg);
  options.AddDefaultOption("min_nadir_views", &o.min_nadir_views);
  options.AddDefaultOption("occlusion_radius_gsd_mult", &o.occlusion_radius_gsd_mult);
  options.AddDefaultOption("occlusion_z_tol", &o.occlusion_z_tol);
  options.AddDefaultOption("occlusion_max_slope_deg", &o.occlusion_max_slope_deg);
  options.AddDefaultOption("refine_edges", &o.refine_edges);
  options.AddDefaultOption("image_path", &o.edge.image_path);
  options.AddDefaultOption("edge_min_step", &o.edge.min_step);
  options.AddDefaultOption("edge_min_length", &o.edge.min_length);
  options.AddDefaultOption("edge_dsm_sigma", &o.edge.dsm_sigma);
  options.AddDefaultOption("edge_search_sigma_mult", &o.edge.search_sigma_mult);
  options.AddDefaultOption("edge_max_angle_deg", &o.edge.max_angle_deg);
  options.AddDefaultOption("edge_canny_sigma", &o.edge.canny_sigma);
  options.AddDefaultOption("edge_canny_high_quantile", &o.edge.canny_high_quantile);
  options.AddDefaultOption("edge_canny_low_ratio", &o.edge.canny_low_ratio);
  options.AddDefaultOption("edge_shadow_penalty", &o.edge.shadow_penalty);
  options.AddDefaultOption("edge_min_views", &o.edge.min_views);
  options.AddDefaultOption("edge_line_tol_gsd_mult", &o.edge.line_tol_gsd_mult);
  options.AddDefaultOption("edge_max_nadir_deg", &o.edge.max_nadir_deg);
  options.AddDefaultOption("edge_max_views", &o.edge.max_views);
  options.AddDefaultOption("edge_image_memory_gb", &o.edge.image_memory_gb);
  options.AddDefaultOption("view_occlusion_tol", &o.edge.view_occlusion_tol);
  options.AddDefaultOption("occlusion_window_m", &o.edge.occlusion_window_m);
  options.AddDefaultOption("generate_dtm", &o.generate_dtm);
  options.AddDtmOptions(&o.cloth);
  options.AddDefaultOption("dtm_void_fill_max_width", &o.cloth.void_fill_max_width);
  if (!options.Parse(argc, argv)) return 1;

  return GenerateDsm(o);
}

// Takes the options by value because it clamps them and copies the reconstruction path into the
// edge options. Returns 0 on success and 1 after a logged failure; failed checks and unreadable
// inputs may also throw. In either case the staged outputs are cleaned up on the way out.
int GenerateDsm(GenerateDsmOptions o) {
  o.cell.k_neighbors = std::clamp(o.cell.k_neighbors, 1, kDsmMaxNeighbours);
  o.cell.min_cluster_k = std::max(o.cell.min_cluster_k, 1);
  // At 0.5 or more, the upper surface's quantile never falls below the one used for the lower
  // surface.
  o.cell.cluster_quantile = std::clamp(o.cell.cluster_quantile, 0.5, 1.0);
  // Stops short of 90 degrees, where the tangent in OcclusionFilter grows without bound.
  o.occlusion_max_slope_deg = std::clamp(o.occlusion_max_slope_deg, 0.0, 89.0);
  const std::string output_path = o.output_path.string();

  // Written as a negation so that NaN fails too.
  if (!(o.gsd > 0) || !std::isfinite(o.gsd)) {
    LOG(ERROR) << "ground_sampling_distance must be > 0, got " << o.gsd;
    return 1;
  }
  if (o.refine_edges) {
    if (o.reconstruction_path.empty()) {
      LOG(ERROR) << "refine_edges needs reconstruction_path: the edge snapping projects into the "
                    "source images.";
      return 1;
    }
    o.edge.reconstruction_path = o.reconstruction_path;
    o.edge.Check();
    THROW_CHECK(o.edge.max_views >= 1);
    THROW_CHECK(o.edge.image_memory_gb > 0.0);
    THROW_CHECK(o.edge.view_occlusion_tol >= 0.0);
    THROW_CHECK(o.edge.occlusion_window_m > 0.0);
  }
  if (o.generate_dtm) o.cloth.Check();

  // Every output of the run, staged under temporary names.
  StagedRasterOutputs staged;
  const std::string dsm_temp = staged.AddRaster(output_path);
  const std::string hpyr_temp = staged.AddFile(HeightPyramidSidecarPath(output_path));
  const std::string dtm_path = WithSuffix(output_path, "_dtm");
  const std::string colored_path = WithSuffix(output_path, "_colored");
  const std::string dtm_colored_path = WithSuffix(output_path, "_dtm_colored");
  const std::string dtm_temp = o.generate_dtm ? staged.AddRaster(dtm_path) : "";
  const std::string colored_temp = o.colored_height_map ? staged.AddRaster(colored_path) : "";
  const std::string dtm_colored_temp =
      o.colored_height_map && o.generate_dtm ? staged.AddRaster(dtm_colored_path) : "";
  // Tested before the long stages, so that a blocked name does not cost a whole run.
  if (!staged.CheckFinalPaths()) return 1;

  // Stages are numbered in a fixed order. One that is not needed has to be skipped explicitly, or
  // the later ones would report under the wrong name.
  RasterStageReporter reporter("dsm", DsmRasterStages(), "raster_type");
  const int threads = GetEffectiveNumThreads(-1);

  // The run's UTM zone is the origin's.
  const GPSTransform gps(GPSTransform::WGS84);
  const int utm_zone =
      gps.EllipsoidToUTM({Eigen::Vector3d(o.origin_lat, o.origin_lon, o.origin_alt)}).second;
  const bool north = o.origin_lat >= 0;
  LOG(INFO) << "ENU origin (LLA): " << o.origin_lat << ", " << o.origin_lon << ", " << o.origin_alt;
  LOG(INFO) << "UTM zone: " << utm_zone << (north ? "N" : "S");

  // Stage "load".
  reporter.BeginStage(0);
  LOG(INFO) << "Reading dense point cloud...";
  std::vector<Eigen::Vector3d> points = ReadPlyPositions(o.dense_ply_path);
  LOG(INFO) << "Loaded " << points.size() << " points";
  if (points.empty()) {
    LOG(ERROR) << "Empty point cloud";
    return 1;
  }
  reporter.FinishStage();

  // Stage "filter".
  const bool visibility_filter = !o.reconstruction_path.empty();
  const bool occlusion_filter = o.occlusion_radius_gsd_mult > 0;
  reporter.BeginStage(static_cast<uint64_t>(visibility_filter) + occlusion_filter);
  uint64_t filters_run = 0;
  // Must come before any other filter: the sidecar lists points by position, so it fits only the
  // cloud exactly as loaded.
  if (visibility_filter) {
    LOG(INFO) << "Loading reconstruction for visibility filter: " << o.reconstruction_path;
    Reconstruction reconstruction;
    reconstruction.Read(o.reconstruction_path);
    std::vector<Eigen::Vector3f> centers;
    // The order of RegImageIds() is what gives a visibility index its meaning; sorting or skipping
    // images here would attach rays to the wrong cameras.
    for (const image_t image_id : reconstruction.RegImageIds()) {
      centers.push_back(reconstruction.Image(image_id).ProjectionCenter().cast<float>());
    }
    // The suffix is added to the full name: "fused.ply" gives "fused.ply.vis".
    const std::string vis_path =
        o.visibility_path.empty() ? o.dense_ply_path.string() + ".vis" : o.visibility_path;
    LOG(INFO) << "Visibility sidecar: " << vis_path;
    std::vector<uint8_t> keep;
    int64_t largest = -1;
    if (!NadirVisibilityFilter(vis_path, points, centers, o.max_nadir_deg, o.min_nadir_views, &keep,
                               &largest)) {
      return 1;
    }
    const uint64_t total = points.size();
    Compact(keep, &points);
    LOG(INFO) << "Visibility filter: kept " << points.size() << " of " << total << " points ("
              << Percentage(points.size(), total) << "%) [≥" << o.min_nadir_views
              << " observers with ray within " << o.max_nadir_deg << "° of nadir]";
    // Indices start at 0, so with 120 images and a largest index of 99 the test is 100 < 120 and
    // the warning appears. It does not stop the run.
    if (largest + 1 < static_cast<int64_t>(centers.size())) {
      LOG(WARNING) << "Visibility sidecar references at most image index " << largest
                   << " but the reconstruction has " << centers.size()
                   << " registered images. This is expected if some registered images "
                      "contributed no fused points, but a large gap means reconstruction_path "
                      "is not the sparse model the dense workspace was built from — indices "
                      "are positions into that model's RegImageIds(), so the filter would "
                      "silently use the wrong cameras.";
    }
    if (points.empty()) {
      LOG(ERROR) << "Visibility filter removed all points; try relaxing max_nadir_deg or "
                    "min_nadir_views.";
      return 1;
    }
    reporter.Update(++filters_run);
  }
  if (occlusion_filter) {
    // Scales with the cell size: a factor of 4 at 0.05 m per cell searches 0.2 m around each
    // point.
    const double radius = o.occlusion_radius_gsd_mult * o.gsd;
    LOG(INFO) << "Occlusion filter: radius = " << radius << " m (= " << o.occlusion_radius_gsd_mult
              << " × GSD), z-tol = " << o.occlusion_z_tol
              << " m, max slope = " << o.occlusion_max_slope_deg << "°";
    std::vector<uint8_t> keep;
    OcclusionFilter(points, radius, o.occlusion_z_tol, o.occlusion_max_slope_deg, threads, &keep);
    const uint64_t total = points.size();
    Compact(keep, &points);
    LOG(INFO) << "Occlusion filter: kept " << points.size() << " of " << total << " points ("
              << Percentage(points.size(), total) << "%)";
    if (points.empty()) {
      LOG(ERROR) << "Occlusion filter removed all points; try raising occlusion_z_tol or "
                    "lowering radius.";
      return 1;
    }
    reporter.Update(++filters_run);
  }

  LOG(INFO) << "Converting points from ENU to UTM...";
  std::vector<Eigen::Vector3d> utm_points;
  {
    // From the local frame through latitude and longitude to UTM, using the origin's hemisphere so
    // that a site on the equator does not mix two false northings.
    auto [utm, pts_zone_value] =
        gps.EllipsoidToUTM(gps.ENUToEllipsoid(points, o.origin_lat, o.origin_lon, o.origin_alt), north);
    // One raster can carry only one zone; coordinates from another zone would be written under the
    // wrong projection.
    THROW_CHECK(pts_zone_value == utm_zone)
        << "Point cloud projected into UTM zone " << pts_zone_value
        << " but the ENU origin is in zone " << utm_zone
        << ". The site straddles a zone boundary with the origin in the minority zone — move the "
           "origin into the zone holding most of the points.";
    utm_points = std::move(utm);
  }
  // Swapping with an empty vector really frees the memory, which clear() would not do, before the
  // grid and the terrain need theirs.
  std::vector<Eigen::Vector3d>().swap(points);

  const DsmGridExtent extent = ComputeDsmGridExtent(utm_points, o.gsd);
  LOG(INFO) << "DSM grid: " << FormatString("%.0f", extent.width) << " x "
            << FormatString("%.0f", extent.height) << " cells";
  const uint64_t memory_bytes = PhysicalMemoryBytes();
  const std::string refusal = CheckDsmGridFits(extent, o.gsd, memory_bytes);
  if (!refusal.empty()) {
    LOG(ERROR) << refusal;
    return 1;
  }
  RasterGrid grid;
  // These casts are in range because CheckDsmGridFits has accepted the extent.
  grid.width = static_cast<int>(extent.width);
  grid.height = static_cast<int>(extent.height);
  grid.west = extent.west;
  grid.south = extent.south;
  grid.gsd = o.gsd;
  grid.zone = utm_zone;
  grid.north = north;
  reporter.FinishStage();

  // Stage "dtm".
  std::optional<ClothGroundResult> terrain;
  if (!o.generate_dtm) {
    reporter.SkipStage();
  } else {
    // The lattice is laid over the same ground as the raster but has its own resolution, so
    // terrain and surface rasters usually differ in pixel count.
    const ClothGrid cloth_grid = MakeClothGrid(grid.west, grid.south, grid.width * o.gsd,
                                               grid.height * o.gsd, o.cloth.cloth_resolution);
    reporter.BeginStage(static_cast<uint64_t>(o.cloth.NumProgressSteps()));
    const uint64_t estimate_mb = cloth_grid.MemoryEstimateBytes() >> 20;
    LOG(INFO) << "DTM: cloth of " << cloth_grid.width << " x " << cloth_grid.height
              << " particles at " << cloth_grid.res << " m (about " << estimate_mb << " MB)";
    // Refused before the simulation allocates anything; an unknown memory size of 0 passes.
    if (memory_bytes > 0 && cloth_grid.MemoryEstimateBytes() > memory_bytes / 2) {
      LOG(ERROR) << "Cloth of " << cloth_grid.width << " x " << cloth_grid.height
                 << " particles needs about " << estimate_mb << " MB, more than the "
                 << (memory_bytes / 2 >> 20)
                 << " MB this machine allows; raise dtm_cloth_resolution";
      return 1;
    }
    Timer timer;
    timer.Start();
    terrain = ClothGroundFilter(utm_points, cloth_grid, o.cloth, threads, [&reporter](int64_t n) {
      reporter.Update(static_cast<uint64_t>(n));
    });
    std::array<uint64_t, 5> classes{};
    for (const ClothNodeClass node_class : terrain->classes) {
      // Counts by enum value, with anything from 4 upwards gathered in the last counter so that
      // the index stays within the array.
      ++classes[std::min<size_t>(static_cast<size_t>(node_class), 4)];
    }
    LOG(INFO) << "DTM: " << terrain->iterations << " iterations"
              << (terrain->converged ? "" : " (did not settle; raise dtm_max_iterations)")
              << " in " << timer.ElapsedSeconds() << " s; particles: " << classes[0]
              << " ground, " << classes[1] << " object, " << classes[2] << " hidden ground, "
              << classes[3] << " other voids, " << classes[4] << " outside";
    std::unique_ptr<OIIO::ImageOutput> output;
    WriteGeoTiff(&output, dtm_temp, cloth_grid.width, cloth_grid.height, 1,
                 OIIO::TypeDesc::FLOAT, "lzw");
    if (!output) {
      LOG(ERROR) << "Failed to create output TIFF: " << dtm_path;
      return 1;
    }
    if (!WriteDtmTiles(output.get(), *terrain)) {
      output->close();
      return 1;
    }
    if (!output->close()) {
      LOG(ERROR) << "Failed writing DTM tile: " << output->geterror();
      return 1;
    }
    if (!WriteDtmWorldFiles(dtm_temp, cloth_grid, utm_zone, north)) return 1;
    // The log names the final path, although the file holds its temporary name until Commit.
    LOG(INFO) << "DTM written to " << dtm_path;
    reporter.FinishStage();
  }

  // Stage "rasterize".
  const int tiles_x = grid.NumTileCols();
  const int tiles_y = grid.NumTileRows();
  reporter.BeginStage(static_cast<uint64_t>(tiles_x) * tiles_y);
  DsmRasterizeInput input;
  // Borrowed, like the terrain pointer below: both objects must stay alive and unchanged until
  // RasterizeDsm returns.
  input.points = &utm_points;
  input.grid = grid;
  input.cell = o.cell;
  input.terrain = terrain ? &*terrain : nullptr;
  // The tolerance that classified points as ground in the cloth filter also decides here when a
  // cell lies on the terrain.
  input.terrain_tolerance = o.cloth.class_threshold;
  input.num_threads = threads;
  DsmRasterStats stats;
  HeightPyramid pyramid(grid);
  std::vector<float> edge_samples;
  {
    // The inner scope destroys the output before the raster is measured, refined or reopened.
    std::unique_ptr<OIIO::ImageOutput> output;
    WriteGeoTiff(&output, dsm_temp, grid.width, grid.height, 1, OIIO::TypeDesc::FLOAT, "lzw");
    if (!output) {
      LOG(ERROR) << "Failed to create output TIFF: " << output_path;
      return 1;
    }
    OIIO::ImageOutput* out = output.get();
    // Called on this thread, once per strip and in order, so the image output needs no lock
    // although the estimates run in parallel.
    const DsmTileRowSink sink = [out](int tile_row,
                                      const std::vector<std::vector<float>>& tiles) {
      for (size_t k = 0; k < tiles.size(); ++k) {
        if (!out->write_tile(static_cast<int>(k) * kDsmTileSize, tile_row * kDsmTileSize, 0,
                             OIIO::TypeDesc::FLOAT, tiles[k].data())) {
          LOG(ERROR) << "Failed writing DSM tile: " << out->geterror();
          return false;
        }
      }
      return true;
    };
    // Samples are gathered only for the edge stages, which need them for the ground reference.
    if (!RasterizeDsm(input, &pyramid, o.refine_edges ? &edge_samples : nullptr, sink, &reporter,
                      &stats)) {
      output->close();
      return 1;
    }
    if (!output->close()) {
      LOG(ERROR) << "Failed writing DSM tile: " << output->geterror();
      return 1;
    }
  }
  if (!WriteWorldFiles(dsm_temp, o.gsd, grid.west, grid.south, static_cast<uint64_t>(grid.height),
                       utm_zone, north)) {
    return 1;
  }
  // Allowed only now that every tile row has been added, since the upper levels are built from the
  // complete base.
  pyramid.BuildUpperLevels();
  if (!o.refine_edges) {
    std::error_code size_error;
    // Measured after the close, when the file has its final length; the pyramid is written
    // together with this size. With edge refinement on, the raster still changes, so its pyramid
    // is not written here.
    const uint64_t dsm_bytes = fs::file_size(dsm_temp, size_error);
    if (size_error || !pyramid.Write(hpyr_temp, dsm_bytes)) {
      if (size_error) LOG(ERROR) << "Cannot write height pyramid: " << hpyr_temp;
      return 1;
    }
  }
  if (terrain) {
    LOG(INFO) << "DTM refinement: " << stats.ground_cells
              << " cells interpolated as ground without a surface split, " << stats.filled_cells
              << " void cells filled from the DTM";
  }
  LOG(INFO) << "DSM written to " << output_path;
  reporter.FinishStage();

  // Edge stages.
  if (o.refine_edges) {
    // A low percentile instead of the minimum, so that a few stray low points do not set the
    // ground level. Without samples, which GroundPlanePercentile does not accept, the minimum has
    // to do.
    const double ground_reference = edge_samples.empty()
                                        ? static_cast<double>(stats.min_height)
                                        : GroundPlanePercentile(edge_samples);
    float min_height = stats.min_height;
    float max_height = stats.max_height;
    if (!RefineSurfaceModelEdges(dsm_temp, grid, o, pyramid, ground_reference,
                                 terrain ? &*terrain : nullptr, &reporter, &min_height,
                                 &max_height)) {
      return 1;
    }
    // Refinement may have changed the extremes, and the colour scale below is built from them.
    stats.min_height = min_height;
    stats.max_height = max_height;
    LOG(INFO) << "Refined DSM written to " << output_path;
  } else {
    // One skip for each of the five edge stages, so that the coloured map keeps its own stage
    // number.
    for (int stage = 0; stage < 5; ++stage) reporter.SkipStage();
  }

  // Stage "colored_map".
  if (!o.colored_height_map) {
    reporter.SkipStage();
  } else {
    const int terrain_tile_rows =
        terrain ? (terrain->grid.height + kDsmTileSize - 1) / kDsmTileSize : 0;
    // Both renderings share one stage: progress runs through the surface rows first and then the
    // terrain rows.
    reporter.BeginStage(static_cast<uint64_t>(tiles_y) + terrain_tile_rows);
    LOG(INFO) << "Generating colored height map...";
    // A flat model, or one without any value, would give a zero or negative range; 1 keeps the
    // colour division meaningful.
    const float range =
        stats.max_height > stats.min_height ? stats.max_height - stats.min_height : 1.0f;
    // Read back from disk because the tiles were not kept in memory and refinement may have
    // altered the file. It still has its temporary name here.
    std::unique_ptr<OIIO::ImageInput> input_dsm = OIIO::ImageInput::open(dsm_temp);
    if (!input_dsm) {
      LOG(ERROR) << "Cannot reopen DSM: " << OIIO::geterror();
      return 1;
    }
    const bool written = WriteColoredRaster(
        colored_temp, grid.width, grid.height, stats.min_height, range,
        [&](int x0, int y0, std::vector<float>* tile) {
          if (ReadDsmTile(input_dsm.get(), x0, y0, grid.width, grid.height, tile)) return true;
          LOG(ERROR) << "Failed reading DSM tile at " << x0 << "," << y0
                     << " for the colored height map";
          return false;
        },
        [&reporter](int row) { reporter.Update(static_cast<uint64_t>(row) + 1); });
    input_dsm->close();
    // The sidecars are written only if the raster itself is complete.
    if (!written ||
        !WriteWorldFiles(colored_temp, o.gsd, grid.west, grid.south,
                         static_cast<uint64_t>(grid.height), utm_zone, north)) {
      return 1;
    }
    LOG(INFO) << "Colored height map written to " << colored_path;
    if (terrain) {
      const ClothGroundResult& dtm = *terrain;
      // Uses the surface model's minimum and range, so a colour stands for the same height in both
      // pictures; terrain outside that range is clamped to the end colours.
      if (!WriteColoredRaster(
              dtm_colored_temp, dtm.grid.width, dtm.grid.height, stats.min_height, range,
              [&dtm](int x0, int y0, std::vector<float>* tile) {
                ExtractDtmTile(dtm, x0, y0, tile);
                return true;
              },
              [&reporter, tiles_y](int row) {
                // Continues after the surface rows: with 5 surface tile rows, the first terrain
                // row reports 5 + 0 + 1 = 6.
                reporter.Update(static_cast<uint64_t>(tiles_y) + row + 1);
              }) ||
          !WriteDtmWorldFiles(dtm_colored_temp, dtm.grid, utm_zone, north)) {
        return 1;
      }
      LOG(INFO) << "Colored DTM written to " << dtm_colored_path;
    }
    reporter.FinishStage();
  }

  // Last of all, once every file is written and closed; until this point earlier results under the
  // final names are untouched.
  if (!staged.Commit()) return 1;
  LOG(INFO) << "DSM generation complete.";
  return 0;
}

}  // namespace sfmkit
