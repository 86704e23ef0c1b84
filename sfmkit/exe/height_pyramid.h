// The maximum-height hierarchy of a surface model (DSM) and the occlusion
// queries over it.
//
// A DSM is never held whole. Two structures stand in for it:
//  - HeightPyramid: per 8 x 8 DSM cells the highest height (level 0), and
//    every further level the maximum of 2 x 2 cells of the one below, up to a
//    single cell with the highest point of the DSM. It is built tile row by
//    tile row while the DSM is produced and stored beside the DSM as a
//    ".hpyr" sidecar.
//  - DsmTileWindow: a ring of full-resolution tile rows around the row being
//    worked on, each with its 2 x 2 and 4 x 4 maxima, loaded on demand.
// Together they give one hierarchy, "combined level" k covering 2^k x 2^k
// DSM cells: 0, 1, 2 from the window, 3 + i from pyramid level i.
//
// Cell coordinates: a world position (x, y) lies at col = (x - west) / gsd,
// row = height - (y - south) / gsd; cell (r, c) covers [c, c + 1) x
// [r, r + 1), row 0 is the northern edge. Heights are metres; NaN DSM cells
// carry no surface and count as negative infinity.
//
// Broken preconditions (empty grid, tiles of the wrong count or size, a null
// pyramid, reading a row that is not resident) fail a THROW_CHECK. The file
// operations report through the log and their result. Neither structure
// locks: changes run on one thread, the queries may run on many at once
// between two EnsureResident calls.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/exe/rasterize.h"

namespace sfmkit {

// The DSM's path with its last extension replaced by ".hpyr" (appended when
// it has none).
std::string HeightPyramidSidecarPath(const std::string& dsm_path);

class HeightPyramid {
 public:
  // Sizes every level for the grid and fills it with negative infinity.
  explicit HeightPyramid(const RasterGrid& grid);

  // Folds one tile row (NumTileCols tiles of 256 x 256 heights) into level
  // 0, overwriting its cells; rows may come in any order.
  void AddTileRow(int tile_row, const std::vector<std::vector<float>>& tiles);
  // Computes levels 1 and up from level 0, once all rows are in.
  void BuildUpperLevels();

  // Writes the sidecar in place (little-endian):
  //   "QDHPYR01", u32 version 1, u64 width, u64 height, f64 gsd, f64 west,
  //   f64 south, u64 dsm_bytes, u32 block shift 3, u32 level count, then per
  //   level u32 width, u32 height and its cells as f32, row 0 north.
  // False, with the reason logged, when the file cannot be opened or written.
  bool Write(const std::string& path, uint64_t dsm_bytes) const;
  // Reads a sidecar and checks it against the DSM's grid and file size;
  // nothing, with the reason and a hint logged, on any mismatch or damage.
  static std::optional<HeightPyramid> Read(const std::string& path, const RasterGrid& grid,
                                           uint64_t dsm_bytes);

  const RasterGrid& grid() const { return grid_; }
  int NumLevels() const { return static_cast<int>(levels_.size()); }
  int LevelWidth(int level) const { return widths_[level]; }
  int LevelHeight(int level) const { return heights_[level]; }
  // Row-major cells of a level, row 0 north.
  const std::vector<float>& Level(int level) const { return levels_[level]; }
  float Cell(int level, int row, int col) const {
    return levels_[level][static_cast<size_t>(row) * widths_[level] + col];
  }
  // The highest height of the DSM (negative infinity without data).
  float Top() const { return levels_.back()[0]; }

 private:
  RasterGrid grid_;
  std::vector<int> widths_;
  std::vector<int> heights_;
  std::vector<std::vector<float>> levels_;
};

// Tile rows on each side of the current one that keep `distance` metres
// resident: ceil(distance / (256 gsd)), at least 1.
int TileRowRadius(double distance, const RasterGrid& grid);

// A rectangle of DSM cells for the footprint test.
struct DsmBlock {
  int first_row = 0;
  int first_col = 0;
  int num_rows = 0;
  int num_cols = 0;
  // Combined level searched for blockers, clamped to 3 ... levels + 2. The
  // answer is sound when the block fits in one cell of this level (a block
  // of 2^level cells aligned to it).
  int level = 3;
  // Lowest and highest DSM height in the block; min_height > max_height for
  // a block without data.
  float min_height = 0;
  float max_height = 0;
};

// Counters of a caller's occlusion tests, never shared between threads. The
// first four are counted by the callers around IsFootprintClear, the last
// three by IsOccluded.
struct OcclusionStats {
  uint64_t tiles_clear = 0;
  uint64_t tiles_not_clear = 0;
  uint64_t blocks_clear = 0;
  uint64_t blocks_not_clear = 0;
  uint64_t rays_tested = 0;
  uint64_t rays_occluded = 0;
  // Occlusions decided on the 8 x 8 maxima because the row was not resident.
  uint64_t rays_occluded_coarse = 0;
};

// A convex polygon of up to five vertices in cell coordinates, counter-
// clockwise, the first not repeated.
struct FootprintPolygon {
  std::array<Eigen::Vector2d, 5> vertices;
  int count = 1;
};

// Convex hull of five points (Andrew's monotone chain); collinear points are
// dropped.
FootprintPolygon ConvexHull5(const std::array<Eigen::Vector2d, 5>& points);

// Whether the polygon and the rectangle [x0, x1] x [y0, y1] overlap or touch.
bool ConvexPolygonOverlapsRect(const FootprintPolygon& polygon, double x0, double y0, double x1,
                               double y1);

// Fills `tiles` with the NumTileCols tiles of one tile row; false when the
// raster cannot be read.
using DsmTileRowLoader = std::function<bool(int tile_row, std::vector<std::vector<float>>* tiles)>;

class DsmTileWindow {
 public:
  // `pyramid` (not owned) must outlive the window; a negative radius counts
  // as 0. The window starts empty.
  DsmTileWindow(const HeightPyramid* pyramid, int radius);

  // Makes the tile rows within `radius` of `tile_row` (clipped to the DSM)
  // resident, loading the missing ones in increasing order into slot
  // row mod (2 radius + 1). False at the first failed load; that row's slot
  // stays empty, rows loaded before stay resident.
  bool EnsureResident(int tile_row, const DsmTileRowLoader& loader);
  bool IsResident(int tile_row) const;
  // The full-resolution tiles of a resident row.
  const std::vector<std::vector<float>>& Level0Row(int trow) const;

  int radius() const { return radius_; }
  int NumSlots() const { return static_cast<int>(slots_.size()); }
  // The tile row a slot holds, -1 when empty.
  int SlotTileRow(int slot) const { return slots_[slot].tile_row; }

  // Whether the DSM blocks the segment from the surface point `from` up to
  // the camera centre `to` (x, y, z in the DSM's frame) by more than
  // `tolerance` metres; also true when the camera is not above the point.
  // The point's own cell is never tested, and the march ends where the
  // segment leaves the DSM. Rows outside the window are judged on the 8 x 8
  // maxima (counted in rays_occluded_coarse).
  bool IsOccluded(const Eigen::Vector3d& from, const Eigen::Vector3d& to, double tolerance,
                  OcclusionStats* stats) const;

  // True only when no DSM cell can block a sight line from any cell centre
  // of the block to the camera by more than `tolerance`. False proves
  // nothing.
  bool IsFootprintClear(const DsmBlock& block, const Eigen::Vector3d& camera,
                        double tolerance) const;

 private:
  struct TileSlot {
    int tile_row = -1;
    std::vector<std::vector<float>> level0;
    std::vector<std::vector<float>> level1;
    std::vector<std::vector<float>> level2;
  };

  const TileSlot* SlotFor(int tile_row) const;

  const HeightPyramid* pyramid_;
  int radius_;
  std::vector<TileSlot> slots_;
};

}  // namespace sfmkit
