// The trainable splat set: per splat a mean, a rotation quaternion (w, x, y,
// z, not kept at unit length) and three log-scales in `transforms` [N, 10],
// SH colour coefficients [N, C, 3] (C = (d + 1)², d from 0 to 4), a raw
// opacity (logit) [N], an optional minimum world scale [N] and one render
// mode. All tensors share N ≥ 1.
//
// Records are replaced, not edited: the consuming operations return the
// successor, and every replacement of a parameter's value keeps its
// identifier, so per-parameter state elsewhere stays attached. Nothing here
// reads data back from the device.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "crates/marrel-error/error.h"
#include "crates/marrel-render/render_aux.h"
#include "platform/tensor/autodiff.h"

namespace marrel::render {

namespace pt = platform::tensor;

// The minimum-scale fold: an isotropic variance m² added to every axis, the
// opacity scaled by sqrt(det Σ / det Σ') and clamped into [1e-6, 0.999999].
// Differentiable in `transforms` and `raw_opacities`; `min_scale` is never
// trained.
std::pair<pt::Var, pt::Var> fold_min_scale(const pt::Var& transforms, const pt::Var& raw_opacities,
                                           const pt::Tensor& min_scale);

struct Splats {
  pt::Param transforms;
  pt::Param sh_coeffs;
  pt::Param raw_opacities;
  std::optional<pt::Tensor> min_scale;
  SplatRenderMode render_mode = SplatRenderMode::Default;

  // From host arrays of 3N means, 4N rotations, 3N log-scales, N·C·3 SH
  // values and N raw opacities. Zero splats is an error.
  static marrel::Result<Splats> from_raw(std::span<const float> means,
                                         std::span<const float> rotations,
                                         std::span<const float> log_scales,
                                         std::span<const float> sh_coeffs,
                                         std::span<const float> raw_opacities,
                                         SplatRenderMode mode, const pt::Device& device);
  // Means [N, 3], rotations [N, 4], log-scales [N, 3] are joined into
  // `transforms`; each parameter gets a fresh identifier and requires
  // gradients.
  static Splats from_tensors(const pt::Tensor& means, const pt::Tensor& rotations,
                             const pt::Tensor& log_scales, const pt::Tensor& sh_coeffs,
                             const pt::Tensor& raw_opacities, SplatRenderMode mode);

  uint64_t num_splats() const { return transforms.value().shape()[0]; }
  // The minimum scale and true, or a one-element zero and false.
  std::pair<pt::Tensor, bool> min_scale_or_zeros() const;
  // Effective transforms and raw opacities (folded when a minimum scale is
  // present); the record is unchanged.
  std::pair<pt::Var, pt::Var> apply_min_scale() const;
  Splats bake_min_scale() &&;
  // Means times f, log-scales plus ln f, a minimum scale times f.
  Splats scaled_by(float factor) &&;
  Splats with_sh_degree(uint32_t degree) &&;
  uint32_t sh_degree() const;
  // Parameters whose flag is set become gradient-graph leaves.
  Splats into_autodiff() &&;
  // Parameters as constants: values kept, history dropped.
  Splats detach() const;
  // Shares every tensor.
  Splats clone() const { return *this; }
};

}  // namespace marrel::render
