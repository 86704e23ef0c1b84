// Robust extent of a point set: the bounding box between two percentiles of
// each coordinate and the centroid of the values between them.
#pragma once

#include <tuple>
#include <vector>

#include <Eigen/Core>

namespace sfmkit {

// Returns (minimum, maximum, centroid). With n = size - 1 the minimum per
// axis is the value ranked min(floor(n * min_percentile), n), the maximum the
// one ranked min(ceil(n * max_percentile), n), and the centroid the mean of
// the values ranked between them (inclusive). Axes are ranked independently.
// The lists must be non-empty and of equal length, the percentiles in [0, 1]
// and ordered.
std::tuple<Eigen::Vector3d, Eigen::Vector3d, Eigen::Vector3d> NormalizePointsPercentile(
    double min_percentile, double max_percentile, std::vector<double> coords_x,
    std::vector<double> coords_y, std::vector<double> coords_z);

}  // namespace sfmkit
