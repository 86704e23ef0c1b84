// How much of a synthetic scene's seen surface a point cloud covers, for the
// tests of the dense steps.
#pragma once

#include <vector>

#include <Eigen/Core>

#include "sfmkit/testing/synthetic_scene.h"

namespace sfmkit {

// The scene points seen at the centres of every step-th pixel (rows and
// columns, starting at step / 2) of every view, in view order.
std::vector<Eigen::Vector3d> SeenSurfaceSamples(const SyntheticScene& scene,
                                                const std::vector<SyntheticView>& views,
                                                int step);

// Share of the samples that have a point of the cloud within `radius`
// (0 without samples).
double CoveredShare(const std::vector<Eigen::Vector3d>& cloud,
                    const std::vector<Eigen::Vector3d>& samples, double radius);

}  // namespace sfmkit
