// How well the observed keypoints of one image cover the image area.
//
// A stack of square occupancy grids, 2x2 cells at level 0 up to 2^L x 2^L at
// the finest level. An occupied cell of a grid with d cells per side adds d^2
// to the score, so spread-out points score higher than bunched ones.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace sfmkit {

class VisibilityPyramid {
 public:
  VisibilityPyramid() : VisibilityPyramid(0, 0, 0) {}
  VisibilityPyramid(uint64_t num_levels, uint64_t width, uint64_t height);

  // Counts a visible point at pixel (x, y); ResetPoint removes one counted
  // before at the same coordinates.
  void SetPoint(double x, double y);
  void ResetPoint(double x, double y);

  // The cell of (x, y) in the finest grid; points on the right or bottom
  // border fall into the last cell.
  std::pair<uint64_t, uint64_t> CellOf(double x, double y) const;

  uint64_t NumLevels() const { return pyramid_.size(); }
  uint64_t Width() const { return width_; }
  uint64_t Height() const { return height_; }
  uint64_t Score() const { return score_; }
  uint64_t MaxScore() const { return max_score_; }

 private:
  void Update(double x, double y, int delta);

  uint64_t width_;
  uint64_t height_;
  uint64_t score_;
  uint64_t max_score_;
  std::vector<Eigen::MatrixXi> pyramid_;
};

}  // namespace sfmkit
