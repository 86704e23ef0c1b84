// The world-space minimum scale of every splat: sqrt(min_scale_factor)
// times the world size of one pixel at the splat's distance, at the
// training camera whose pixels are finest there (the 3D filter of
// Mip-Splatting). Every camera counts, whether the splat is in its view or
// not; it is never optimised.
#pragma once

#include <span>

#include "crates/marrel-error/error.h"
#include "crates/marrel-train/op_frame.h"

namespace marrel::train {

// One training view: camera centre in world coordinates and its focal
// length in pixels along x at the trained resolution.
struct FloorCamera {
  float x = 0, y = 0, z = 0;
  float fx = 0;
};

// The floor per splat, f32 [N], on the device of `means` ([N, 3], plain or
// tracked; the result is never tracked). A focal length of at most 1e-6, or
// NaN, counts as 1e-6. An empty camera list is an error.
marrel::Result<Tensor> min_scale_floor(const Var& means, std::span<const FloorCamera> cameras,
                                       float min_scale_factor);

// The operation behind it: `cams` [C ≥ 1, 4] holds x, y, z and 1 / fx² per
// camera. Computes on the inputs' values, so tracked inputs are accepted;
// the result records no backward step.
Tensor min_scale_floor_op(const Var& means, const Var& cams, float sqrt_factor);

}  // namespace marrel::train
