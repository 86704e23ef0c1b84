/*
 * Scores how widely points spread over an image by counting them in grids of increasing
 * resolution. Adding and removing a point share one update, which finds the finest cell and walks
 * up to the coarsest grid, changing the score when a cell becomes occupied or empty.
 */
#include "sfmkit/scene/visibility_pyramid.h"

#include <algorithm>

#include "sfmkit/util/logging.h"

namespace sfmkit {

VisibilityPyramid::VisibilityPyramid(uint64_t num_levels, uint64_t width, uint64_t height)
    : width_(width), height_(height), score_(0), max_score_(0) {
  pyramid_.reserve(num_levels);
  for (uint64_t level = 0; level < num_levels; ++level) {
    const uint64_t dim = uint64_t{1} << (level + 1);
    pyramid_.push_back(Eigen::MatrixXi::Zero(dim, dim));
    // dim * dim cells, each worth dim * dim: 16 for the 2x2 grid, 256 for the 4x4 one.
    max_score_ += dim * dim * dim * dim;
  }
}

std::pair<uint64_t, uint64_t> VisibilityPyramid::CellOf(double x, double y) const {
  THROW_CHECK_GT(width_, 0);
  THROW_CHECK_GT(height_, 0);
  const int n = 1 << static_cast<int>(pyramid_.size());
  const uint64_t max_cell = static_cast<uint64_t>(n - 1);
  const uint64_t cx =
      std::min(static_cast<uint64_t>(n * x / static_cast<double>(width_)), max_cell);
  const uint64_t cy =
      std::min(static_cast<uint64_t>(n * y / static_cast<double>(height_)), max_cell);
  return {cx, cy};
}

void VisibilityPyramid::Update(double x, double y, int delta) {
  THROW_CHECK_GT(pyramid_.size(), 0);
  auto [cx, cy] = CellOf(x, y);
  for (int level = static_cast<int>(pyramid_.size()) - 1; level >= 0; --level) {
    Eigen::MatrixXi& grid = pyramid_[level];
    int& count = grid(static_cast<Eigen::Index>(cy), static_cast<Eigen::Index>(cx));
    count += delta;
    const uint64_t weight = static_cast<uint64_t>(grid.size());
    if (delta > 0 && count == 1) score_ += weight;
    if (delta < 0 && count == 0) score_ -= weight;
    // Halving the indices gives the parent cell one level up: column 5 of 8 becomes 2 of 4.
    cx >>= 1;
    cy >>= 1;
  }
  THROW_CHECK_LE(score_, max_score_);
}

void VisibilityPyramid::SetPoint(double x, double y) { Update(x, y, 1); }

void VisibilityPyramid::ResetPoint(double x, double y) { Update(x, y, -1); }

}  // namespace sfmkit
