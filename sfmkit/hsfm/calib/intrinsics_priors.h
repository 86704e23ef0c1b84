// The intrinsics prior terms of a bundle adjustment that frees some
// intrinsics of a camera: the constant positions, a Gaussian prior and a box
// bound per freed parameter, a log-normal focal prior, a prior on the radial
// displacement at three radii and hinges that keep the radial mapping
// monotonic beyond the image edge. Priors come from the camera's calibration
// group; where the group carries a covariance from an earlier fusion, the
// group value with that (floored) sigma replaces the prior.
#pragma once

#include "sfmkit/estimators/bundle_adjustment.h"
#include "sfmkit/hsfm/calib/calib_options.h"
#include "sfmkit/hsfm/calib/calibration_group.h"
#include "sfmkit/hsfm/calib/layout.h"
#include "sfmkit/scene/camera.h"
#include "sfmkit/scene/reconstruction.h"

namespace sfmkit {

// The adjuster's per-camera record of constant sets, priors and bounds.
using CameraIntrinsicsPrior = CameraPriorOptions;

// The record for one camera being adjusted with the mask's intrinsics free.
// Pure. A current p1 or p2 outside the fixed tangential bound is logged once
// per camera as a warning (the solver then starts from a clamped value).
CameraIntrinsicsPrior AddIntrinsicsPriorTerms(const Camera& camera, const CalibrationGroup& group,
                                              const IntrinsicsFreeMask& mask,
                                              const CalibGateOptions& options);

// Relative radial displacement sum k(i+1) r^(2(i+1)) of the prior's first n
// coefficients (absent ones count 0).
double SeedRadialDisplacement(const CalibrationPrior& prior, size_t n, double r);
// Fisheye coefficient a2, a3, a4 (i = 0, 1, 2) from the prior, or the power
// series of r cot r (-1/3, 0, -1/45).
double FisheyeSeedCoefficient(const CalibrationPrior& prior, size_t i);
// g(r) - r g'(r) of the prior's fisheye polynomial over its first n terms.
double FisheyeMonotonicityFactor(const CalibrationPrior& prior, size_t n, double r);

// Holds the intrinsics of every camera of the configuration's images constant.
void SetConfiguredCamerasConstant(const Reconstruction& reconstruction,
                                  BundleAdjustmentConfig* config);

namespace hsfm {

// Mean reprojection error in pixels over every observation whose image exists
// and whose frame has a pose; 0 without such observations.
double MeanReprojectionError(const Reconstruction& reconstruction);

}  // namespace hsfm
}  // namespace sfmkit
