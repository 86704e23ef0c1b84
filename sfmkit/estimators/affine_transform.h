// Estimation of the 2D affine transformation between two point sets: exact
// from three correspondences, least squares from more.
#pragma once

#include <vector>

#include <Eigen/Core>

namespace sfmkit {

// [[a11, a12, tx], [a21, a22, ty]]: tgt = A * src + t.
using Affine2dModel = Eigen::Matrix<double, 2, 3>;

// Clears tgt_from_src and appends the one model mapping src onto tgt, or
// nothing when the configuration is degenerate (rank below 6 for more than
// three pairs, a NaN solution for three). Needs at least three pairs of
// equal-length lists.
void EstimateAffine2d(const std::vector<Eigen::Vector2d>& src,
                      const std::vector<Eigen::Vector2d>& tgt,
                      std::vector<Affine2dModel>* tgt_from_src);

}  // namespace sfmkit
