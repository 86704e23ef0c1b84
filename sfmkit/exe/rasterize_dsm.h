// Surface models (DSM) from a fused dense cloud: the point filters, the
// rasterisation of heights one tile row at a time, and the "generate_dsm"
// command that writes the surface model, its terrain model, their colour
// renderings and the height-pyramid sidecar.
//
// Rasterisation. A cell's height comes from the points nearest to its centre
// in plan (a 2-D k-d tree over easting and northing). When those points form
// two surfaces (a roof edge over the ground), the neighbourhood is split by
// height at its largest step (or at its median when it spans a large range
// without a clear step) and one surface is chosen: the one whose points lie
// more around the cell centre. Cells where neither surface clearly wins are
// settled afterwards by the median of their 5 x 5 neighbourhood. With a
// terrain model, neighbourhoods that lie on the terrain are averaged without
// a split, and cells left empty take the terrain height where the terrain
// saw ground.
//
// Coordinates: the rasteriser works on "shifted" points (easting - west,
// northing - south, height) of the grid of rasterize.h (row 0 north, pixel
// centres at half cells). Heights are metres as f32, NaN where there is no
// data.
//
// Results do not depend on the number of threads: tasks write only their own
// tiles and lists, and the shared statistics are minima, maxima and counts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/exe/rasterize.h"
#include "sfmkit/mvs/dsm_edge_refine.h"
#include "sfmkit/mvs/dsm_terrain.h"

namespace sfmkit {

class HeightPyramid;
class RasterStageReporter;

// A 2-D k-d tree (leaf size 10, squared Euclidean distance) over the first
// two coordinates of the points it owns. Built once; searches may run on
// many threads at once.
class PlanPointIndex {
 public:
  explicit PlanPointIndex(std::vector<Eigen::Vector3d> points);
  ~PlanPointIndex();
  PlanPointIndex(const PlanPointIndex&) = delete;
  PlanPointIndex& operator=(const PlanPointIndex&) = delete;

  const std::vector<Eigen::Vector3d>& points() const { return points_; }
  size_t size() const { return points_.size(); }

  // The up to `k` points nearest to (x, y) by ascending squared plan
  // distance; returns how many were found (0 for an empty index).
  size_t Nearest(double x, double y, size_t k, uint32_t* indices, double* squared) const;
  // Every point strictly closer than sqrt(squared_radius), nearest first, as
  // (index, squared distance).
  void WithinRadius(double x, double y, double squared_radius,
                    std::vector<std::pair<uint32_t, double>>* found) const;

 private:
  struct Tree;
  std::vector<Eigen::Vector3d> points_;
  std::unique_ptr<Tree> tree_;
};

// Neighbours searched per cell at most.
inline constexpr int kDsmMaxNeighbours = 64;
// Height step that splits a neighbourhood into two surfaces, metres.
inline constexpr double kDsmGapThreshold = 0.25;

struct DsmCellOptions {
  // Neighbours per cell, 1 ... 64.
  int k_neighbors = 16;
  // A cell whose nearest point lies farther stays empty, metres.
  double max_nn_distance = 1.0;
  // Radius of the neighbourhood that is split into surfaces, metres.
  double cluster_radius = 0.3;
  // Fewest points inside cluster_radius; with fewer, all neighbours count.
  int min_cluster_k = 4;
  // Height range that forces a split at the median, metres.
  double discontinuity_range = 2.0;
  double ambiguity_ratio = 0.6;
  // Quantile read inside the upper surface (its complement in the lower).
  double cluster_quantile = 0.85;
};

struct CellEstimate {
  // NaN when empty or ambiguous.
  float value = std::numeric_limits<float>::quiet_NaN();
  float upper = std::numeric_limits<float>::quiet_NaN();
  float lower = std::numeric_limits<float>::quiet_NaN();
  // The surface taken; NaN when no split was made.
  float chosen = std::numeric_limits<float>::quiet_NaN();
  bool ambiguous = false;
  // Averaged as terrain without a split.
  bool ground = false;
};

// One neighbour of a cell: height, squared plan distance and plan offset
// from the cell centre.
struct DsmNeighbour {
  double z = 0;
  double d2 = 0;
  double dx = 0;
  double dy = 0;
};

// Σ w z / Σ w over records [start, end) with w = 1 / max(1e-12, d2); NaN
// for an empty range or no weight.
float WeightedMeanHeight(const DsmNeighbour* records, int start, int end);

// The estimate of the cell centred at shifted (qx, qy). `terrain_height` is
// the terrain model's height there (NaN without one) and
// `terrain_tolerance` the ground classification threshold.
CellEstimate InterpolateCell(const PlanPointIndex& index, double qx, double qy,
                             const DsmCellOptions& options, float terrain_height,
                             double terrain_tolerance);

// A cell of a strip whose surface is settled after the strip's estimates.
struct AmbiguousCell {
  int32_t row = 0;     // within the strip
  int32_t column = 0;  // within the tile
  float upper = 0;
  float lower = 0;
  float chosen = 0;
};

// The median of the valid heights among the 24 neighbours of the cell at
// (row, column) of tile `tile_col` in strip `strip`: cells outside the
// raster and in tile rows below the strip are skipped; rows above the strip
// come from `previous` (the strip before, empty for none). NaN when none;
// otherwise the element at n / 2 of the sorted values.
float NeighbourhoodMedian(int strip, int tile_col, int row, int column, int tiles_x, int width,
                          int height, const std::vector<std::vector<float>>& current,
                          const std::vector<std::vector<float>>& previous);

// The surface an ambiguous cell takes given its neighbourhood median: the
// chosen one when the median is NaN, else the nearer of upper and lower
// (the upper on a tie).
float ResolveAmbiguousCell(const AmbiguousCell& cell, float median);

// Runs body(i) for i in [0, n) as up to `num_tasks` tasks on contiguous
// chunks of ceil(n / num_tasks) indices, and returns when all have finished.
// The first exception of a task is rethrown after all have finished.
void ParallelForChunks(int n, int num_tasks, const std::function<void(int)>& body);

// Running statistics of a rasterisation.
struct DsmRasterStats {
  // Start at the largest finite float and its negative.
  float min_height = std::numeric_limits<float>::max();
  float max_height = -std::numeric_limits<float>::max();
  // Cells averaged as ground without a split.
  uint64_t ground_cells = 0;
  // Empty cells filled from the terrain model.
  uint64_t filled_cells = 0;
};

// Receives each finished tile row (NumTileCols tiles) in order; false stops
// the rasterisation.
using DsmTileRowSink =
    std::function<bool(int tile_row, const std::vector<std::vector<float>>& tiles)>;

struct DsmRasterizeInput {
  // UTM points (easting, northing, height).
  const std::vector<Eigen::Vector3d>* points = nullptr;
  RasterGrid grid;
  DsmCellOptions cell;
  // Optional terrain model; its class_threshold is the terrain tolerance.
  const ClothGroundResult* terrain = nullptr;
  double terrain_tolerance = 0.5;
  int num_threads = 1;
};

// The "rasterize" work after the raster was opened: the index, every tile
// row estimated, settled and (with a terrain model) filled, folded into
// `pyramid`, sampled into `edge_samples` every 4th tile row and tile (when
// set), handed to `sink`, and counted on `reporter` (when set). False when
// the sink refuses a row.
bool RasterizeDsm(const DsmRasterizeInput& input, HeightPyramid* pyramid,
                  std::vector<float>* edge_samples, const DsmTileRowSink& sink,
                  RasterStageReporter* reporter, DsmRasterStats* stats);

// --- Point filters ---

// Reads the visibility file (u64 count, then per point a u32 count and that
// many u32 indices into `centers`) and marks in `keep` the points seen by at
// least `min_views` centres (1 kept, 0 dropped) from within max_nadir_deg of straight above.
// False, with the reason logged, when the file cannot be opened, holds
// another count than `points`, refers to a centre that does not exist or is
// truncated. `largest_index` receives the largest index met (-1 for none).
bool NadirVisibilityFilter(const std::string& path, const std::vector<Eigen::Vector3d>& points,
                           const std::vector<Eigen::Vector3f>& centers, double max_nadir_deg,
                           int min_views, std::vector<uint8_t>* keep, int64_t* largest_index);

// Marks in `keep` (1 kept, 0 dropped) the points without a neighbour closer than `radius` in
// plan that rises above them by more than z_tol + distance * tan(slope).
void OcclusionFilter(const std::vector<Eigen::Vector3d>& points, double radius, double z_tol,
                     double max_slope_deg, int num_threads, std::vector<uint8_t>* keep);

// --- Grid ---

// The grid around the points, two cells beyond them on every side, as
// 64-bit (floating) counts so that a stray point cannot overflow them.
struct DsmGridExtent {
  double west = 0;
  double south = 0;
  double width = 0;
  double height = 0;
};
DsmGridExtent ComputeDsmGridExtent(const std::vector<Eigen::Vector3d>& utm_points, double gsd);

// Bytes the rasterisation holds for a grid beyond the points: the height
// pyramid (about width x height / 12) and two tile rows (2 KiB per column).
double DsmGridWorkingBytes(double width, double height);

// Empty when the grid fits 32-bit sizes and half of `memory_bytes` (0: not
// known, no limit); otherwise the refusal to log.
std::string CheckDsmGridFits(const DsmGridExtent& extent, double gsd, uint64_t memory_bytes);

// --- The command ---

// One surface-model run; each field is the command-line option of its name
// (gsd: "ground_sampling_distance", cell: the per-cell options).
struct GenerateDsmOptions {
  std::filesystem::path dense_ply_path;
  // Surface-model raster; its extension chooses the format and names the
  // siblings (stem + "_dtm", "_colored", "_dtm_colored", ".hpyr").
  std::filesystem::path output_path;
  // WGS84 origin of the cloud's east-north-up frame, degrees and metres.
  double origin_lat = 0;
  double origin_lon = 0;
  double origin_alt = 0;
  double gsd = 0.1;
  bool colored_height_map = false;
  // k_neighbors is taken in [1, 64], min_cluster_k at least 1 and
  // cluster_quantile in [0.5, 1].
  DsmCellOptions cell;
  // Enables the visibility filter.
  std::string reconstruction_path;
  // Empty: dense_ply_path + ".vis".
  std::string visibility_path;
  double max_nadir_deg = 25.0;
  int32_t min_nadir_views = 2;
  // 0 or less: no occlusion filter.
  double occlusion_radius_gsd_mult = 1.0;
  double occlusion_z_tol = 0.05;
  // Taken in [0, 89].
  double occlusion_max_slope_deg = 55.0;
  bool refine_edges = false;
  // The edge refinement's settings (options "edge_*", "image_path",
  // "view_occlusion_tol", "occlusion_window_m").
  DsmEdgeRefineOptions edge;
  bool generate_dtm = false;
  ClothGroundFilterOptions cloth;
};

// The whole run on a parsed record: 0 on success, 1 on a refused input or a
// failed write (the reason logged), progress as the ten "dsm" stage lines.
// Every output goes under a temporary sibling name (".tmp" before the
// extension) and is renamed into place only once the whole run has
// succeeded; a failed run leaves the earlier products as they were.
int GenerateDsm(GenerateDsmOptions options);

// The "generate_dsm" command handler: registers the options in their
// order, parses them (a failed parse exits 1) and runs GenerateDsm.
int RunGenerateDsm(int argc, char** argv);

}  // namespace sfmkit
