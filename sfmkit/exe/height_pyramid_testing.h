// Test and benchmark support for the height pyramid: a DSM held whole in
// memory, cut into tile rows on request, and the plain full-resolution
// march that the hierarchical occlusion queries are checked against.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "sfmkit/exe/height_pyramid.h"

namespace sfmkit::testing_dsm {

struct MemoryDsm {
  RasterGrid grid;
  // Row-major, row 0 north; NaN without data.
  std::vector<float> cells;

  MemoryDsm(int width, int height, double gsd, float value = 0) {
    grid.width = width;
    grid.height = height;
    grid.gsd = gsd;
    cells.assign(static_cast<size_t>(width) * height, value);
  }

  float& At(int row, int col) { return cells[static_cast<size_t>(row) * grid.width + col]; }
  float At(int row, int col) const { return cells[static_cast<size_t>(row) * grid.width + col]; }

  // Sets the rectangle of cells [row0, row0 + rows) x [col0, col0 + cols).
  void Fill(int row0, int col0, int rows, int cols, float value) {
    for (int r = std::max(0, row0); r < std::min(grid.height, row0 + rows); ++r) {
      for (int c = std::max(0, col0); c < std::min(grid.width, col0 + cols); ++c) At(r, c) = value;
    }
  }

  // World position of a cell centre at the given height.
  Eigen::Vector3d CellPoint(int row, int col, double z) const {
    return Eigen::Vector3d(grid.west + (col + 0.5) * grid.gsd,
                           grid.south + (grid.height - row - 0.5) * grid.gsd, z);
  }

  std::vector<std::vector<float>> TileRow(int tile_row) const {
    std::vector<std::vector<float>> tiles(
        grid.NumTileCols(),
        std::vector<float>(kDsmTileCells, std::numeric_limits<float>::quiet_NaN()));
    for (int y = 0; y < kDsmTileSize; ++y) {
      const int r = tile_row * kDsmTileSize + y;
      if (r >= grid.height) break;
      for (int c = 0; c < grid.width; ++c) {
        const size_t at = static_cast<size_t>(y) * kDsmTileSize + c % kDsmTileSize;
        tiles[c / kDsmTileSize][at] = At(r, c);
      }
    }
    return tiles;
  }

  HeightPyramid Pyramid() const {
    HeightPyramid pyramid(grid);
    for (int t = 0; t < grid.NumTileRows(); ++t) pyramid.AddTileRow(t, TileRow(t));
    pyramid.BuildUpperLevels();
    return pyramid;
  }

  DsmTileRowLoader Loader() const {
    return [this](int tile_row, std::vector<std::vector<float>>* tiles) {
      *tiles = TileRow(tile_row);
      return true;
    };
  }
};

// The smallest clearance (segment height + tolerance - cell height) over
// every full-resolution cell the segment from `from` to `to` crosses, the
// point's own cell left out, each cell taken at the height where the
// segment enters it. The march ends where the segment leaves the DSM or
// reaches the camera. +infinity when nothing is crossed; -infinity when the
// camera is not above the point.
inline double BruteForceClearance(const MemoryDsm& dsm, const Eigen::Vector3d& from,
                                  const Eigen::Vector3d& to, double tolerance) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const RasterGrid& grid = dsm.grid;
  const auto [c0, r0] = grid.WorldToPixel(from.x(), from.y());
  const auto [c1, r1] = grid.WorldToPixel(to.x(), to.y());
  const double dz = to.z() - from.z();
  if (dz <= 0) return -kInf;
  const double L = std::hypot(c1 - c0, r1 - r0);
  if (L < 1e-9) return kInf;
  const double uc = (c1 - c0) / L;
  const double ur = (r1 - r0) / L;
  if (c0 < 0 || r0 < 0 || c0 >= grid.width || r0 >= grid.height) return kInf;
  int col = static_cast<int>(c0);
  int row = static_cast<int>(r0);
  const int step_c = uc > 0 ? 1 : -1;
  const int step_r = ur > 0 ? 1 : -1;
  const double delta_c = uc != 0 ? 1 / std::abs(uc) : kInf;
  const double delta_r = ur != 0 ? 1 / std::abs(ur) : kInf;
  double next_c = uc > 0 ? (col + 1 - c0) / uc : (uc < 0 ? (col - c0) / uc : kInf);
  double next_r = ur > 0 ? (row + 1 - r0) / ur : (ur < 0 ? (row - r0) / ur : kInf);
  double clearance = kInf;
  while (true) {
    double t;
    if (next_c < next_r) {
      t = next_c;
      col += step_c;
      next_c += delta_c;
    } else {
      t = next_r;
      row += step_r;
      next_r += delta_r;
    }
    if (t >= L || col < 0 || row < 0 || col >= grid.width || row >= grid.height) break;
    const float h = dsm.At(row, col);
    if (std::isnan(h)) continue;
    clearance = std::min(clearance, from.z() + t * dz / L + tolerance - h);
  }
  return clearance;
}

// A DSM of gently rolling ground (about `relief` metres up and down) with
// flat-roofed boxes, single-cell spikes and patches without data, drawn from
// the seed.
inline MemoryDsm MakeBuildingsDsm(int width, int height, double gsd, int num_boxes,
                                  int num_spikes, int num_voids, uint32_t seed,
                                  double relief = 1) {
  MemoryDsm dsm(width, height, gsd);
  std::mt19937 random(seed);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      dsm.At(r, c) = static_cast<float>(relief * (1.5 * std::sin(r * 0.013) + std::cos(c * 0.009)));
    }
  }
  std::uniform_int_distribution<int> row_at(0, height - 1);
  std::uniform_int_distribution<int> col_at(0, width - 1);
  std::uniform_int_distribution<int> box_side(4, std::max(5, std::min(width, height) / 12));
  std::uniform_real_distribution<float> box_height(3, 30);
  for (int i = 0; i < num_boxes; ++i) {
    const int row = row_at(random), col = col_at(random);
    const int rows = box_side(random), cols = box_side(random);
    dsm.Fill(row, col, rows, cols, box_height(random));
  }
  std::uniform_real_distribution<float> spike_height(10, 50);
  for (int i = 0; i < num_spikes; ++i) {
    const int row = row_at(random), col = col_at(random);
    dsm.At(row, col) = spike_height(random);
  }
  std::uniform_int_distribution<int> void_side(1, 12);
  for (int i = 0; i < num_voids; ++i) {
    const int row = row_at(random), col = col_at(random);
    const int rows = void_side(random), cols = void_side(random);
    dsm.Fill(row, col, rows, cols, std::numeric_limits<float>::quiet_NaN());
  }
  return dsm;
}

}  // namespace sfmkit::testing_dsm
