// How much the geometry of a calibration group's registered images constrains
// each intrinsic: spread of viewing directions, depth variation inside the
// images, how far out from the principal point the observations reach (also
// per image quadrant), the longest sparsely observed radial run, spread of
// image-plane rotations and the range of prior altitudes. The calibration
// schedule frees an intrinsic only when these say the data can determine it.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>

#include "sfmkit/hsfm/calib/calib_options.h"
#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

struct GroupObservability {
  // 1 minus the largest eigenvalue of the mean outer product of the unit
  // optical axes; 0 when all look the same way.
  double D_rot = 0;
  // Median over images of the sample standard deviation of log depths.
  double D_z = 0;
  // High order statistic of the normalised observation radii.
  double D_r = 0;
  // Radial extents per quadrant about the principal point: lower-right,
  // lower-left, upper-right, upper-left (image y pointing down).
  std::array<double, 4> quadrant_extents = {0, 0, 0, 0};
  // Longest run of normalised radius inside D_r covered only by sparse bands.
  double radial_gap = 0;
  // 1 minus the squared largest singular value of the mean camera x and y
  // axes; 0 for one heading, 1 for opposite headings in equal numbers.
  double D_pp = 0;
  // Inter-quantile range of the prior altitudes, metres.
  double altitude_range = 0;
  uint64_t num_altitudes = 0;
  uint64_t num_images = 0;
  uint64_t num_observations = 0;
};

// Fine radial bins of width 0.001 in normalised radius, 0 to 1.5.
inline constexpr int kNumRadialBins = 1500;
using RadialHistogram = std::array<uint32_t, kNumRadialBins>;

// One record per group with a registered image.
std::unordered_map<uint32_t, GroupObservability> ComputeGroupObservability(
    const Reconstruction& reconstruction, const CalibrationGroups& groups,
    const CalibGateOptions& options);

// The longest run of normalised radius inside D_r made of consecutive bands
// (of radial_gap_band_width) with too few observations; 1 when D_r <= 0.
double LongestRadialGap(const std::array<RadialHistogram, 4>& quadrants, double D_r,
                        const CalibGateOptions& options);

}  // namespace sfmkit
